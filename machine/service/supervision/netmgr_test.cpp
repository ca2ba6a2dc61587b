// The firewall's iptables runs, recorded by a stand-in "/usr/sbin/iptables" under a temporary board
// root that writes each argument vector as one line (arguments separated by "|").
#include "netmgr.h"

#include "parameter.h"
#include "parameter_accessors.h"
#include "rtos.h"
#include "testsupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

const Lines OPEN = {"-P|INPUT|ACCEPT|", "-P|OUTPUT|ACCEPT|", "-P|FORWARD|ACCEPT|", "-F|"};
const Lines LOOPBACK_AND_CLOUD = {
    "-A|INPUT|-i|lo|-j|ACCEPT|",
    "-A|OUTPUT|-o|lo|-j|ACCEPT|",
    "-A|OUTPUT|-p|tcp|-m|tcp|--dport|53|-j|ACCEPT|",
    "-A|OUTPUT|-p|udp|-m|udp|--dport|53|-j|ACCEPT|",
    "-A|OUTPUT|-p|icmp|-m|icmp|--icmp-type|8|-j|ACCEPT|",
    "-A|OUTPUT|-p|udp|-m|udp|--dport|123|-j|ACCEPT|",
    "-A|OUTPUT|-p|tcp|-m|tcp|--dport|8883|-j|ACCEPT|",
    "-A|OUTPUT|-p|tcp|-m|tcp|--dport|443|-j|ACCEPT|",
    "-A|OUTPUT|-p|tcp|-m|tcp|--dport|5671|-j|ACCEPT|",
};
const Lines WEB_PAGE = {"-A|INPUT|-p|tcp|-m|tcp|--dport|80|-j|ACCEPT|"};
const Lines REMOTE_LOG = {"-A|OUTPUT|-p|udp|-m|udp|--dport|5140|-j|ACCEPT|"};
const Lines CLOSE = {
    "-A|INPUT|-m|state|--state|RELATED,ESTABLISHED|-j|ACCEPT|",
    "-A|OUTPUT|-m|state|--state|RELATED,ESTABLISHED|-j|ACCEPT|",
    "-P|INPUT|DROP|",
    "-P|OUTPUT|DROP|",
    "-P|FORWARD|DROP|",
};

Lines join(std::initializer_list<Lines> parts)
{
    Lines all;
    for (const Lines &part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

class Firewall : public ::testing::Test {
protected:
    void SetUp() override
    {
        make_dirs(root.path("/mnt/data"));
        make_dirs(root.path("/tmp"));
        ASSERT_EQ(parameter_Init(), 0);
        root.script("/usr/sbin/iptables", "printf '%s|' \"$@\" >> \"$BOARD_ROOT/tmp/iptables.log\"\n"
                                          "echo >> \"$BOARD_ROOT/tmp/iptables.log\"\n");
    }
    void TearDown() override { parameter_Deinit(); }

    Lines runs()
    {
        Lines lines;
        std::string text = root.read("/tmp/iptables.log");
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            lines.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        return lines;
    }

    TempBoardRoot root;
};

TEST_F(Firewall, RuleSetsByParameters)
{
    const struct {
        const char *name;
        bool firewall;
        bool web_page;
        const char *remote_log_ip;
        Lines expected;
    } cases[] = {
        {"firewall off: everything open", false, true, "10.0.0.9", OPEN},
        {"firewall on", true, false, "0.0.0.0", join({OPEN, LOOPBACK_AND_CLOUD, CLOSE})},
        {"with the web page", true, true, "0.0.0.0", join({OPEN, LOOPBACK_AND_CLOUD, WEB_PAGE, CLOSE})},
        {"with remote logging", true, false, "10.0.0.9", join({OPEN, LOOPBACK_AND_CLOUD, REMOTE_LOG, CLOSE})},
        {"with both", true, true, "10.0.0.9", join({OPEN, LOOPBACK_AND_CLOUD, WEB_PAGE, REMOTE_LOG, CLOSE})},
    };
    ASSERT_EQ(parameter_Set_RemoteLogPort(5140), PARAMETER_OK);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        remove_tree(root.path("/tmp/iptables.log"));
        ASSERT_EQ(parameter_Set_Firewall(c.firewall), PARAMETER_OK);
        ASSERT_EQ(parameter_Set_ZorboWebpage(c.web_page), PARAMETER_OK);
        ASSERT_EQ(parameter_Set_RemoteLogIP(c.remote_log_ip), PARAMETER_OK);
        netmgr_Firewall_Apply();
        EXPECT_EQ(runs(), c.expected);
    }
}

TEST_F(Firewall, TaskRunsOnceThenSwitchesItsSlotOff)
{
    rtos_Reset();
    rtos_Task_t &slot = rtos_Task_Table()[RTOS_SLOT_NETMGR];
    slot.watched.store(1); // as start-up leaves a thread slot
    NETMgr_Task();         // returns: the thread ends
    EXPECT_EQ(slot.watched.load(), 0u);
    EXPECT_EQ(slot.enabled.load(), 0u);
    EXPECT_EQ(runs(), join({OPEN, LOOPBACK_AND_CLOUD, CLOSE})); // the default: firewall on
}

// A fifo under the board root that the test holds open for reading and writing, so that neither
// the scripts' opens nor the test's writes wait for the other side.
class Fifo {
public:
    explicit Fifo(const std::string &path)
    {
        if (mkfifo(path.c_str(), 0600) == 0) {
            fd_ = open(path.c_str(), O_RDWR | O_CLOEXEC);
        }
    }
    ~Fifo()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    bool ok() const { return fd_ >= 0; }
    void put_line() const { EXPECT_EQ(write(fd_, "\n", 1), 1); }
    // Takes one line, waiting at most limit_ms for it.
    bool take_line(int limit_ms) const
    {
        pollfd ready = {fd_, POLLIN, 0};
        char c = 0;
        while (c != '\n') {
            if (poll(&ready, 1, limit_ms) != 1 || read(fd_, &c, 1) != 1) {
                return false;
            }
        }
        return true;
    }

private:
    int fd_ = -1;
};

// Each iptables run may take up to its limit, and a board's first start can be slow: the slot
// checks in after every rule, so the software watchdog sees the thread alive however long the
// rules take together. Each stand-in run says it started, then waits for the test's go.
TEST_F(Firewall, TaskChecksInAfterEveryRule)
{
    const int LIMIT_MS = 60000;
    rtos_Reset();
    rtos_Task_t &slot = rtos_Task_Table()[RTOS_SLOT_NETMGR];
    slot.watched.store(1);
    Fifo started(root.path("/tmp/started"));
    Fifo go(root.path("/tmp/go"));
    ASSERT_TRUE(started.ok() && go.ok());
    root.script("/usr/sbin/iptables", "printf '%s|' \"$@\" >> \"$BOARD_ROOT/tmp/iptables.log\"\n"
                                      "echo >> \"$BOARD_ROOT/tmp/iptables.log\"\n"
                                      "echo > \"$BOARD_ROOT/tmp/started\"\n"
                                      "read line < \"$BOARD_ROOT/tmp/go\"\n");
    const Lines expected = join({OPEN, LOOPBACK_AND_CLOUD, CLOSE});
    std::thread task(NETMgr_Task);
    struct Ender {
        const Fifo &go;
        std::thread &task;
        ~Ender()
        {
            if (!task.joinable()) {
                return;
            }
            for (int i = 0; i < 64; ++i) { // enough for every rule left when an assertion ended the test
                go.put_line();
            }
            task.join();
        }
    } ender{go, task};

    ASSERT_TRUE(started.take_line(LIMIT_MS));
    EXPECT_EQ(slot.checkin.load(), 0u); // the first rule runs
    for (size_t rule = 1; rule < expected.size(); ++rule) {
        go.put_line();
        ASSERT_TRUE(started.take_line(LIMIT_MS)) << rule;
        EXPECT_EQ(slot.checkin.load(), 1u) << "after rule " << rule;
        slot.checkin.store(0); // as a complete pass of the watchdog does
    }
    go.put_line();
    task.join();
    EXPECT_EQ(slot.checkin.load(), 1u) << "after the last rule";
    EXPECT_EQ(slot.watched.load(), 0u);
    EXPECT_EQ(runs(), expected);
}

} // namespace

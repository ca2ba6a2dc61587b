// The firewall's iptables runs, recorded by a stand-in "/usr/sbin/iptables" under a temporary board
// root that writes each argument vector as one line (arguments separated by "|").
#include "netmgr.h"

#include "parameter.h"
#include "parameter_accessors.h"
#include "rtos.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <string>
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
    EXPECT_EQ(slot.checkin.load(), 0u);
    EXPECT_EQ(runs(), join({OPEN, LOOPBACK_AND_CLOUD, CLOSE})); // the default: firewall on
}

} // namespace

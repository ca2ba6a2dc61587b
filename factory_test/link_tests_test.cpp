// The link tests on the fake board: the serial exchanges over pseudo-terminals with a far end
// played by a thread (a modem that echoes, a loopback plug, a device that goes away), silence and
// missing devices on the fake clock; the CAN test over a socket pair; the USB test against the
// fake board's controller state and gadget files; the wifi power-up as the board's stand-ins
// record it.
#include "link_tests.h"

#include "clock.h"
#include "console_fixture.h"
#include "fakeboard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace fct_test;

namespace {

const uint64_t SECOND_NS = 1000000000ull;
const int FAR_END_WAIT_MS = 30000; // only a broken exchange gets this far

class LinkTest : public ::testing::Test {
protected:
    void SetUp() override { board.add_factory_test_extras(); }
    void TearDown() override
    {
        clock_Fake_Disable();
        can_test_socket = open_can0_socket;
    }

    std::string run(Menu &node)
    {
        ConsoleCapture console;
        node.run();
        return console.output();
    }

    // The board's command log, the board's folder taken off the programs' paths.
    std::string commands()
    {
        std::istringstream log(board.get("/tmp/commands.log"));
        std::string lines;
        for (std::string line; std::getline(log, line);) {
            lines += (line.compare(0, board.folder().size(), board.folder()) == 0 ? line.substr(board.folder().size())
                                                                                  : line) +
                     "\n";
        }
        return lines;
    }

    FakeBoard board;
};

// The far end of a serial line, in a thread: takes the request and then answers, echoes it back
// or hangs the line up (closes the controlling side).
class FarEnd {
public:
    enum Action { ANSWERS, ECHOES, HANGS_UP };

    FarEnd(int master, size_t request_size, Action action, const std::string &answer)
        : thread_([this, master, request_size, action, answer] {
              while (request_.size() < request_size) {
                  pollfd p{master, POLLIN, 0};
                  char chunk[256];
                  ssize_t got = poll(&p, 1, FAR_END_WAIT_MS) > 0 ? read(master, chunk, sizeof chunk) : -1;
                  if (got <= 0) {
                      return;
                  }
                  request_.append(chunk, size_t(got));
              }
              if (action == HANGS_UP) {
                  close(master);
                  return;
              }
              const std::string &reply = action == ECHOES ? request_ : answer;
              EXPECT_EQ(write(master, reply.data(), reply.size()), ssize_t(reply.size()));
          })
    {
    }
    ~FarEnd() { join(); }
    FarEnd(const FarEnd &) = delete;
    FarEnd &operator=(const FarEnd &) = delete;

    const std::string &request()
    {
        join();
        return request_;
    }

private:
    void join()
    {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    std::string request_;
    std::thread thread_;
};

// The terminal side has been closed by everyone: the controlling side sees the hang-up.
bool terminal_closed(int master)
{
    pollfd p{master, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
}

TEST_F(LinkTest, SerialTestsPrintTheReplyAsItCame)
{
    MenuModemTest modem("Test Cellular Modem");
    MenuRs232Read loopback("RS-232 Check");
    const struct {
        const char *name;
        Menu *test;
        const char *device;
        speed_t speed;
        const char *request;
        FarEnd::Action action;
        std::string answer;
        const char *printed;
    } cases[] = {
        {"a modem that echoes", &modem, "/dev/pts/0", B921600, "AT\r", FarEnd::ANSWERS, "AT\r\r\nOK\r\n",
         "Modem responds: AT\r\r\nOK\r\n\n"},
        {"the loopback plug", &loopback, "/dev/ttyS4", B19200, "OK", FarEnd::ECHOES, "", "Loopback test: OK\n"},
        {"a reply up to its zero byte", &loopback, "/dev/ttyS4", B19200, "OK", FarEnd::ANSWERS,
         std::string("OK\0noise", 8), "Loopback test: OK\n"},
        {"the device goes away", &modem, "/dev/pts/0", B921600, "AT\r", FarEnd::HANGS_UP, "",
         "Modem responds: ERROR\n"},
    };
    for (const auto &c : cases) {
        int master = board.add_pseudo_terminal(c.device);
        std::string printed;
        std::string request;
        {
            FarEnd far_end(master, strlen(c.request), c.action, c.answer);
            printed = run(*c.test);
            request = far_end.request();
        }
        EXPECT_EQ(printed, c.printed) << c.name;
        EXPECT_EQ(request, c.request) << c.name;
        if (c.action == FarEnd::HANGS_UP) {
            continue;
        }
        // The port as the exchange left it: raw 8N1 at the line's speed, reads of half a second.
        termios port{};
        ASSERT_EQ(tcgetattr(master, &port), 0) << c.name;
        EXPECT_EQ(cfgetospeed(&port), c.speed) << c.name;
        EXPECT_EQ(cfgetispeed(&port), c.speed) << c.name;
        EXPECT_EQ(port.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS | CLOCAL | CREAD), tcflag_t(CS8 | CLOCAL | CREAD))
            << c.name;
        EXPECT_EQ(port.c_iflag & (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON), 0u) << c.name;
        EXPECT_EQ(port.c_oflag & OPOST, 0u) << c.name;
        EXPECT_EQ(port.c_lflag & (ECHO | ECHONL | ICANON | ISIG | IEXTEN), 0u) << c.name;
        EXPECT_EQ(port.c_cc[VMIN], 0) << c.name;
        EXPECT_EQ(port.c_cc[VTIME], 5) << c.name;
        EXPECT_TRUE(terminal_closed(master)) << c.name;
        close(master);
    }
}

TEST_F(LinkTest, AHungUpPortEndsTheExchangeAsAFailure)
{
    int master = board.add_pseudo_terminal("/dev/pts/0");
    FarEnd far_end(master, 3, FarEnd::HANGS_UP, "");
    std::string reply = "stale";
    EXPECT_EQ(serial_exchange("/dev/pts/0", B921600, "AT\r", &reply), -1);
    EXPECT_EQ(reply, "");
}

TEST_F(LinkTest, SilenceAndMissingDevicesOnTheFakeClock)
{
    const struct {
        const char *name;
        const char *device; // "pty": a silent pseudo-terminal; "file": a plain file; nullptr: none
        int result;
        uint64_t waited_ns;
    } cases[] = {
        {"nothing comes back", "pty", 1, 10 * SECOND_NS},
        {"no device: four tries a second apart", nullptr, -1, 3 * SECOND_NS},
        {"a plain file reads empty at once", "file", -1, 0},
    };
    for (const auto &c : cases) {
        unlink(board.root().path("/dev/ttyS4").c_str());
        int master = -1;
        if (c.device && std::string(c.device) == "pty") {
            master = board.add_pseudo_terminal("/dev/ttyS4");
        } else if (c.device) {
            board.root().write("/dev/ttyS4", "");
        }
        clock_Fake_Enable(0);
        std::string reply;
        EXPECT_EQ(serial_exchange("/dev/ttyS4", B19200, "OK", &reply), c.result) << c.name;
        EXPECT_EQ(clock_Monotonic_ns(), c.waited_ns) << c.name;
        EXPECT_EQ(reply, "") << c.name;

        clock_Fake_Set_ns(0);
        MenuRs232Read loopback("RS-232 Check");
        EXPECT_EQ(run(loopback), "Loopback test: ERROR\n") << c.name;
        EXPECT_EQ(clock_Monotonic_ns(), c.waited_ns) << c.name;
        if (master >= 0) {
            EXPECT_TRUE(terminal_closed(master)) << c.name;
            close(master);
        }
    }
}

// The CAN test's socket: one end of a socket pair made by the test, or none.
int can_socket = -1;
int test_can_socket()
{
    return can_socket;
}

TEST_F(LinkTest, CanBusFrameSilenceAndNoSocket)
{
    const struct {
        const char *name;
        bool socket;
        bool frame;
        const char *printed;
        uint64_t waited_ns;
    } cases[] = {
        {"a frame from another node", true, true, "Read CAN bus: OK\n", 0},
        {"a silent bus", true, false, "Read CAN bus: TIMEOUT\n", 3 * SECOND_NS},
        {"no socket", false, false, "Read CAN bus: ERROR\n", 0},
    };
    can_test_socket = test_can_socket;
    for (const auto &c : cases) {
        unlink(board.root().path("/tmp/commands.log").c_str());
        int pair[2] = {-1, -1};
        can_socket = -1;
        if (c.socket) {
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
            can_socket = pair[0];
        }
        if (c.frame) {
            const unsigned char frame[16] = {0x81, 0x07, 0, 0, 1, 0, 0, 0, 0x05};
            ASSERT_EQ(send(pair[1], frame, sizeof frame, 0), ssize_t(sizeof frame));
        }
        clock_Fake_Enable(0);
        MenuCanbusRead can("Test CAN Bus");
        EXPECT_EQ(run(can), c.printed) << c.name;
        EXPECT_EQ(clock_Monotonic_ns(), c.waited_ns) << c.name;
        EXPECT_EQ(commands(), "/sbin/ip link set can0 down\n"
                              "/sbin/ip link set can0 up type can bitrate 125000 triple-sampling on\n")
            << c.name;
        if (c.socket) {
            // The test closed its socket: the far end sees the pair hung up.
            pollfd p{pair[1], POLLIN, 0};
            EXPECT_EQ(poll(&p, 1, 0), 1) << c.name;
            EXPECT_TRUE(p.revents & POLLHUP) << c.name;
            close(pair[1]);
        }
    }
}

TEST(CanSocket, WithoutCan0TheBoardsSocketIsRefused)
{
    if (if_nametoindex("can0") != 0) {
        GTEST_SKIP() << "this host has a can0";
    }
    EXPECT_EQ(open_can0_socket(), -1);
}

TEST_F(LinkTest, UsbConfiguredOrTimeoutByTheControllersState)
{
    const std::string state = "/sys/class/udc/musb-hdrc.0.auto/state";
    const struct {
        const char *name;
        const char *state; // nullptr: no controller listed
        const char *printed;
        uint64_t waited_ns;
        const char *bound;
    } cases[] = {
        {"a host configures the gadget", "configured\n", "USB test: OK\n", 1 * SECOND_NS, "musb-hdrc.0.auto\n"},
        {"no host attached", "not attached\n", "USB test: TIMEOUT\n", 10 * SECOND_NS, "musb-hdrc.0.auto\n"},
        {"a host that has not configured it yet", "addressed\n", "USB test: TIMEOUT\n", 10 * SECOND_NS,
         "musb-hdrc.0.auto\n"},
        {"no controller", nullptr, "USB Test=FAILED: no USB device controller in /sys/class/udc\n", 0, "\n"},
    };
    const std::string gadget = "/sys/kernel/config/usb_gadget/g1";
    MenuUsbTest usb("USB Test");
    for (const auto &c : cases) {
        remove_tree(board.root().path("/sys/class/udc"));
        make_dirs(board.root().path("/sys/class/udc"));
        if (c.state) {
            board.root().write(state, c.state);
        }
        board.root().write(gadget + "/UDC", "old-controller\n");
        board.root().write(gadget + "/functions/mass_storage.0/lun.0/file", "/dev/mmcblk0p5\n");
        board.root().write("/tmp/usb_test", "an older backing file");
        clock_Fake_Enable(0);
        EXPECT_EQ(run(usb), c.printed) << c.name;
        EXPECT_EQ(clock_Monotonic_ns(), c.waited_ns) << c.name;
        EXPECT_EQ(board.get(gadget + "/UDC"), c.bound) << c.name;
        EXPECT_EQ(board.get(gadget + "/functions/mass_storage.0/lun.0/file"), "/tmp/usb_test\n") << c.name;
        EXPECT_EQ(board.get("/tmp/usb_test"), std::string(1024 * 1024, '\0')) << c.name;
    }
}

TEST_F(LinkTest, AGadgetThatCannotBeBoundFailsWithoutWaitingForAHost)
{
    // The controller still reports the configuration of an earlier binding: it must not count.
    const std::string gadget = "/sys/kernel/config/usb_gadget/g1";
    const struct {
        const char *name;
        const char *missing;
        const char *printed;
    } cases[] = {
        {"no gadget", "/UDC", "USB Test=FAILED: cannot write " "/sys/kernel/config/usb_gadget/g1/UDC: No such file or directory\n"},
        {"no mass-storage unit", "/functions/mass_storage.0/lun.0/file",
         "USB Test=FAILED: cannot write /sys/kernel/config/usb_gadget/g1/functions/mass_storage.0/lun.0/file: No such "
         "file or directory\n"},
    };
    MenuUsbTest usb("USB Test");
    for (const auto &c : cases) {
        board.root().write(gadget + "/UDC", "");
        board.root().write(gadget + "/functions/mass_storage.0/lun.0/file", "");
        unlink(board.root().path(gadget + c.missing).c_str());
        clock_Fake_Enable(0);
        EXPECT_EQ(run(usb), c.printed) << c.name;
        EXPECT_EQ(clock_Monotonic_ns(), 0u) << c.name;
    }
}

TEST_F(LinkTest, TheUsbBackingFileReplacesALinkInsteadOfWritingThroughIt)
{
    board.root().write("/mnt/data/precious", "kept");
    ASSERT_EQ(symlink(board.root().path("/mnt/data/precious").c_str(), board.root().path("/tmp/usb_test").c_str()), 0);
    clock_Fake_Enable(0);
    MenuUsbTest usb("USB Test");
    EXPECT_EQ(run(usb), "USB test: OK\n");
    EXPECT_EQ(board.get("/mnt/data/precious"), "kept");
    struct stat status {};
    ASSERT_EQ(lstat(board.root().path("/tmp/usb_test").c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_size, 1024 * 1024);
}

TEST_F(LinkTest, WifiPowerUpSequenceAndItsState)
{
    // The driver's load records the power line as it was then.
    board.root().script("/sbin/modprobe", "echo \"$0 $* gpio28=$(cat \"$BOARD_ROOT/sys/class/gpio/gpio28/value\" "
                                          "2>/dev/null)\" >> \"$BOARD_ROOT/tmp/commands.log\"\n");
    const struct {
        const char *name;
        bool exported;
        const char *state; // nullptr: no wlan0
        const char *printed;
    } cases[] = {
        {"up", true, "up\n", "Wifi responds: OK\n"},
        {"dormant", true, "dormant\n", "Wifi responds: OK\n"},
        {"unknown", true, "unknown\n", "Wifi responds: OK\n"},
        {"down", true, "down\n", "Wifi responds: ERROR\n"},
        {"no interface", true, nullptr, "Wifi responds: ERROR\n"},
        {"the power line not exported yet", false, "up\n", "Wifi responds: OK\n"},
    };
    MenuWifiTest wifi("Test Wifi Modem");
    for (const auto &c : cases) {
        unlink(board.root().path("/tmp/commands.log").c_str());
        board.root().write("/sys/class/gpio/export", "");
        board.remove_gpio(28);
        if (c.exported) {
            board.add_gpio(28, "out", "0");
        }
        unlink(board.root().path("/sys/class/net/wlan0/operstate").c_str());
        if (c.state) {
            board.root().write("/sys/class/net/wlan0/operstate", c.state);
        }
        clock_Fake_Enable(0);
        EXPECT_EQ(run(wifi), c.printed) << c.name;
        EXPECT_EQ(clock_Monotonic_ns(), 2 * SECOND_NS) << c.name;
        if (c.exported) {
            EXPECT_EQ(commands(), "/sbin/modprobe wilc-spi gpio28=1\n/sbin/ip link set dev wlan0 up\n") << c.name;
            EXPECT_EQ(board.gpio_value(28), "1") << c.name;
            EXPECT_EQ(board.get("/sys/class/gpio/export"), "") << c.name;
        } else {
            // Exported first; without a kernel here no line appears, so its files are skipped.
            EXPECT_EQ(commands(), "/sbin/modprobe wilc-spi gpio28=\n/sbin/ip link set dev wlan0 up\n") << c.name;
            EXPECT_EQ(board.get("/sys/class/gpio/export"), "28") << c.name;
            EXPECT_FALSE(board.root().exists("/sys/class/gpio/gpio28")) << c.name;
        }
    }
}

} // namespace

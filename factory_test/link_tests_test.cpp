// The link tests on the fake board: the serial exchanges over pseudo-terminals with a far end
// played by a thread (a modem that echoes or refuses, a loopback plug, other bytes, too many or
// too few, bytes left on the line from before, a device that goes away), silence, input from
// before and ports that are none on the fake clock; the CAN test over a socket pair; the USB test
// against the fake board's controller state and gadget files; the wifi power-up as the board's
// stand-ins record it.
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

// Fixture for the link tests. Each test gets an object of its own and so a board of its own, but
// the clock seam and can_test_socket are process-wide, which is why TearDown puts both back: a
// fake clock or test socket left in place would reach the next test.
class LinkTest : public ::testing::Test {
protected:
    void SetUp() override { board.add_factory_test_extras(); }
    // Runs after a failed ASSERT too, so tests may return early, or end with the fake clock still
    // on, without cleaning up themselves.
    void TearDown() override
    {
        clock_Fake_Disable();
        can_test_socket = open_can0_socket;
    }

    // The capture lives for this one call, so the string holds what a single run printed. The
    // tests compare it whole, which also catches a second result line or a missing prefix.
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

// The terminal side has been closed by everyone: the controlling side sees the hang-up.
bool terminal_closed(int master)
{
    // POLLHUP is reported whether asked for or not, and the zero timeout makes this a look rather
    // than a wait. A descriptor the exchange forgot to close would keep the terminal side open and
    // make the result false.
    pollfd p{master, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
}

// The loopback's ten bytes.
const std::string PATTERN("OK\x55\xAA\x00\xFF\r\n\x11\x13", 10);

// Runs on the real clock, because the far end is a thread that answers in real time. The case with
// part of the pattern therefore really takes its 10 s.
TEST_F(LinkTest, SerialTestsPassOnlyOnTheExpectedAnswer)
{
    MenuModemTest modem("Test Cellular Modem");
    MenuRs232Read loopback("RS-232 Check");
    const struct {
        const char *name;
        Menu *test;
        const char *device;
        speed_t speed;
        std::string request;
        FarEnd::Action action;
        std::string answer;
        const char *printed;
        std::string waiting = ""; // bytes on the line before the exchange
    } cases[] = {
        {"a modem that echoes", &modem, "/dev/pts/0", B921600, "AT\r", FarEnd::ANSWERS, "AT\r\r\nOK\r\n",
         "Modem responds: OK\n"},
        {"a modem without echo", &modem, "/dev/pts/0", B921600, "AT\r", FarEnd::ANSWERS, "\r\nOK\r\n",
         "Modem responds: OK\n"},
        {"a modem that refuses", &modem, "/dev/pts/0", B921600, "AT\r", FarEnd::ANSWERS, "AT\r\r\nERROR\r\n",
         "Modem responds: ERROR: the modem answered \"ERROR\"\n"},
        {"a modem with its error code", &modem, "/dev/pts/0", B921600, "AT\r", FarEnd::ANSWERS,
         "\r\n+CME ERROR: 10\r\n", "Modem responds: ERROR: the modem answered \"+CME ERROR: 10\"\n"},
        {"the loopback plug", &loopback, "/dev/ttyS4", B19200, PATTERN, FarEnd::ECHOES, "", "Loopback test: OK\n"},
        {"other bytes come back", &loopback, "/dev/ttyS4", B19200, PATTERN, FarEnd::ANSWERS, "noise from nowhere",
         "Loopback test: ERROR: the bytes that came back differ from those sent: \"noise from nowhere\"\n"},
        {"the pattern with a byte changed", &loopback, "/dev/ttyS4", B19200, PATTERN, FarEnd::ANSWERS,
         std::string("OK\x55\xAA\x00\x7F\r\n\x11\x13", 10),
         "Loopback test: ERROR: the bytes that came back differ from those sent: \"OKU???\"\n"},
        {"the device goes away", &modem, "/dev/pts/0", B921600, "AT\r", FarEnd::HANGS_UP, "",
         "Modem responds: ERROR: /dev/pts/0 went away\n"},
        // What waits on the line from before is thrown away: only the answer to this request counts.
        {"noise waiting, then the plug's echo", &loopback, "/dev/ttyS4", B19200, PATTERN, FarEnd::ECHOES, "",
         "Loopback test: OK\n", "noise" + PATTERN},
        {"an old OK waiting, then a refusal", &modem, "/dev/pts/0", B921600, "AT\r", FarEnd::ANSWERS,
         "AT\r\r\nERROR\r\n", "Modem responds: ERROR: the modem answered \"ERROR\"\n", "AT\r\r\nOK\r\n"},
        // Exactly what was sent, no more and no less.
        {"the pattern twice", &loopback, "/dev/ttyS4", B19200, PATTERN, FarEnd::ANSWERS, PATTERN + PATTERN,
         "Loopback test: ERROR: 20 bytes came back for the 10 sent: \"OKU???\"\n"},
        {"part of the pattern (the whole wait)", &loopback, "/dev/ttyS4", B19200, PATTERN, FarEnd::ANSWERS, "OK",
         "Loopback test: ERROR: only 2 of the 10 bytes sent came back within 10 s\n"},
    };
    for (const auto &c : cases) {
        int master = board.add_pseudo_terminal(c.device);
        if (!c.waiting.empty()) {
            // Written before the far end starts and before the exchange opens the port, so these
            // bytes are input from before the request. If they were not thrown away, the old "OK"
            // would turn the modem's refusal into a pass.
            ASSERT_EQ(write(master, c.waiting.data(), c.waiting.size()), ssize_t(c.waiting.size())) << c.name;
        }
        std::string printed;
        std::string request;
        {
            // The far end is given the request's length, 3 bytes for "AT\r" and 10 for the
            // pattern, to know when the request is whole. What it received is fetched inside this
            // block, while the object still exists.
            FarEnd far_end(master, c.request.size(), c.action, c.answer);
            printed = run(*c.test);
            request = far_end.request();
        }
        EXPECT_EQ(printed, c.printed) << c.name;
        EXPECT_EQ(request, c.request) << c.name;
        // A hang-up leaves no terminal to ask for its settings, so the checks below and the close
        // of master are passed over.
        if (c.action == FarEnd::HANGS_UP) {
            continue;
        }
        // The port as the exchange left it: raw 8N1 at the line's speed, reads of half a second.
        termios port{};
        // On Linux the controlling side of a pseudo-terminal reads the terminal side's settings,
        // and they outlast the exchange's own descriptor as long as master stays open.
        ASSERT_EQ(tcgetattr(master, &port), 0) << c.name;
        // A pseudo-terminal records a speed without keeping to it, so a wrong speed would not
        // disturb the bytes above. These two checks are what would show it.
        EXPECT_EQ(cfgetospeed(&port), c.speed) << c.name;
        EXPECT_EQ(cfgetispeed(&port), c.speed) << c.name;
        // The mask picks out the bits that matter, since c_cflag can also hold the speed. Eight
        // data bits must be set, with parity, second stop bit and RTS/CTS off; CLOCAL ignores the
        // modem lines and CREAD lets input in.
        EXPECT_EQ(port.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS | CLOCAL | CREAD), tcflag_t(CS8 | CLOCAL | CREAD))
            << c.name;
        // Each of these would alter some input. ICRNL would turn the pattern's CR into LF, IXON
        // would swallow 0x11 and 0x13 as flow control, and ISTRIP would cut 0xAA to 0x2A and 0xFF
        // to 0x7F.
        EXPECT_EQ(port.c_iflag & (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON), 0u) << c.name;
        // With output processing on, the terminal could send LF as CR LF, and the far end would
        // receive more than the ten bytes of the pattern.
        EXPECT_EQ(port.c_oflag & OPOST, 0u) << c.name;
        // ECHO would send the far end's answer back to it, and ICANON would hold input until a
        // line end, so a reply without one would not arrive.
        EXPECT_EQ(port.c_lflag & (ECHO | ECHONL | ICANON | ISIG | IEXTEN), 0u) << c.name;
        // configure_port leaves VMIN 1 and VTIME 1, so 0 and 5 here show that set_read_timeout was
        // applied after it, without blocking.
        EXPECT_EQ(port.c_cc[VMIN], 0) << c.name;
        EXPECT_EQ(port.c_cc[VTIME], 5) << c.name;
        EXPECT_TRUE(terminal_closed(master)) << c.name;
        close(master);
    }
}

// Holds from the first LF on, wherever it stands, and ignores what was sent. For "AT\r\r\nOK\r\n"
// that is already the fifth byte, before the "OK".
bool whole_line(const std::string &, const std::string &reply)
{
    return reply.find('\n') != std::string::npos;
}

TEST_F(LinkTest, TheExchangeCollectsTheReplyUntilItIsComplete)
{
    // The answer comes in three parts; the exchange takes them all, up to the end the caller asks
    // for.
    int master = board.add_pseudo_terminal("/dev/pts/0");
    std::thread far_end([master] {
        char request[3];
        size_t got = 0;
        while (got < sizeof request) {
            pollfd p{master, POLLIN, 0};
            // The request may come in pieces, so reads go on until 3 bytes are in. The poll has a
            // limit so that a request that does not come ends the thread and join() below returns.
            ssize_t n = poll(&p, 1, FAR_END_WAIT_MS) > 0 ? read(master, request + got, sizeof request - got) : -1;
            if (n <= 0) {
                return;
            }
            got += size_t(n);
        }
        // The cuts put the first LF at the start of the third part: after "AT" and "\r\r"
        // whole_line is still false, so an exchange that stopped at its first read would fail
        // here.
        for (const char *part : {"AT", "\r\r", "\nOK\r\n"}) {
            EXPECT_EQ(write(master, part, strlen(part)), ssize_t(strlen(part)));
            tcdrain(master);
            usleep(20000); // parts apart, as a slow modem sends them
        }
    });
    std::string reply;
    std::string failure;
    EXPECT_EQ(serial_exchange("/dev/pts/0", B921600, "AT\r", whole_line, &reply, &failure), 0);
    // Joined before master is closed, because the thread still writes to it. The checks before
    // this point are EXPECTs, which do not return: leaving the test with the thread unjoined would
    // end the whole program.
    far_end.join();
    // Compares up to the LF that makes the reply complete: 2 + 2 + 1 = 5 bytes. What follows it
    // depends on timing and is left open.
    EXPECT_EQ(reply.substr(0, 5), "AT\r\r\n");
    EXPECT_EQ(failure, "");
    close(master);
}

TEST_F(LinkTest, AHungUpPortEndsTheExchangeAsAFailure)
{
    int master = board.add_pseudo_terminal("/dev/pts/0");
    FarEnd far_end(master, 3, FarEnd::HANGS_UP, "");
    // Starts filled, to show that the exchange empties the reply even when it fails and does not
    // leave the caller an old one.
    std::string reply = "stale";
    std::string failure;
    EXPECT_EQ(serial_exchange("/dev/pts/0", B921600, "AT\r", whole_line, &reply, &failure), -1);
    EXPECT_EQ(reply, "");
    EXPECT_EQ(failure, "/dev/pts/0 went away");
}

TEST_F(LinkTest, SilenceInputFromBeforeAndPortsThatAreNoneOnTheFakeClock)
{
    const struct {
        const char *name;
        const char *device; // "pty": a pseudo-terminal; "file": a plain file; "folder"; nullptr: none
        std::string waiting; // bytes waiting on the pseudo-terminal (or in the file) before the exchange
        int result;
        uint64_t waited_ns;
        const char *printed;
    } cases[] = {
        {"nothing comes back", "pty", "", 1, 10 * SECOND_NS, "Loopback test: ERROR: nothing came back within 10 s\n"},
        // An earlier run's echo (or a plug pulled since) is no answer to this run's pattern.
        {"the pattern waiting from before, then nothing", "pty", PATTERN, 1, 10 * SECOND_NS,
         "Loopback test: ERROR: nothing came back within 10 s\n"},
        {"part of the pattern waiting from before", "pty", "OK", 1, 10 * SECOND_NS,
         "Loopback test: ERROR: nothing came back within 10 s\n"},
        {"no device: four tries a second apart", nullptr, "", -1, 3 * SECOND_NS,
         "Loopback test: ERROR: cannot open /dev/ttyS4: No such file or directory\n"},
        {"a folder in the port's place", "folder", "", -1, 3 * SECOND_NS,
         "Loopback test: ERROR: cannot open /dev/ttyS4: Is a directory\n"},
        {"a plain file that holds the pattern", "file", PATTERN + PATTERN, -1, 0,
         "Loopback test: ERROR: /dev/ttyS4 is no serial port: Inappropriate ioctl for device\n"},
    };
    for (const auto &c : cases) {
        // Clears what the case before left at this path, be it a terminal, a folder or a file; the
        // case without a device relies on nothing being there.
        remove_tree(board.root().path("/dev/ttyS4"));
        int master = -1;
        const std::string device = c.device ? c.device : "";
        if (device == "pty") {
            master = board.add_pseudo_terminal("/dev/ttyS4");
        } else if (device == "file") {
            // The file holds the pattern twice for a reason: writing ten bytes would overwrite the
            // first copy and leave the offset at 10, and a read would then return the second copy,
            // a perfect echo. The refusal has to come from the missing line settings.
            board.root().write("/dev/ttyS4", c.waiting);
        } else if (device == "folder") {
            make_dirs(board.root().path("/dev/ttyS4"));
        }
        // Round 0 calls the exchange itself for its result, reply and failure text; round 1 goes
        // through the menu node for the printed line. Both must take the same time on the fake
        // clock.
        for (int round = 0; round < 2; ++round) {
            if (master >= 0 && !c.waiting.empty()) {
                // Repeated in each round, as the round before has thrown its waiting bytes away.
                ASSERT_EQ(write(master, c.waiting.data(), c.waiting.size()), ssize_t(c.waiting.size())) << c.name;
            }
            clock_Fake_Enable(0);
            if (round == 0) {
                std::string reply;
                std::string failure;
                // The pattern contains an LF, so whole_line would accept a waiting copy of it and
                // the result would be 0. A result of 1 with an empty reply shows the old bytes
                // were discarded.
                EXPECT_EQ(serial_exchange("/dev/ttyS4", B19200, PATTERN, whole_line, &reply, &failure), c.result)
                    << c.name;
                EXPECT_EQ(reply, "") << c.name;
                // The failure text goes with -1 alone. Running out of time (1) is an outcome for
                // the caller to word and leaves it empty.
                EXPECT_EQ(failure.empty(), c.result >= 0) << c.name << ": " << failure;
            } else {
                MenuRs232Read loopback("RS-232 Check");
                EXPECT_EQ(run(loopback), c.printed) << c.name;
            }
            // Four tries have three pauses between them, hence 3 s and not 4. The plain file opens
            // at the first try and is refused at once, so no time passes.
            EXPECT_EQ(clock_Monotonic_ns(), c.waited_ns) << c.name;
            clock_Fake_Disable();
        }
        if (master >= 0) {
            EXPECT_TRUE(terminal_closed(master)) << c.name;
            close(master);
        }
    }
}

// The CAN test's socket: one end of a socket pair made by the test, or none.
int can_socket = -1;
// can_test_socket is a plain function pointer and can carry no state, so the descriptor travels
// through can_socket, which each case sets before its run.
int test_can_socket()
{
    return can_socket;
}

TEST_F(LinkTest, CanBusFrameSilenceAndNoSocket)
{
    const struct {
        const char *name;
        const char *socket; // "pair": a socket pair; "file": a plain file; nullptr: none
        bool frame;
        // An ip error is printed only beside a failure: with a frame waiting, the same refusal
        // still ends in "OK", because the frame proves the bus works.
        const char *ip_refusal; // ip's error when it brings can0 up; nullptr: it does
        const char *printed;
        uint64_t waited_ns;
    } cases[] = {
        {"a frame from another node", "pair", true, nullptr, "Read CAN bus: OK\n", 0},
        {"a silent bus", "pair", false, nullptr, "Read CAN bus: TIMEOUT: no frame from another node within 3 s\n",
         3 * SECOND_NS},
        {"no socket", nullptr, false, nullptr, "Read CAN bus: ERROR: no CAN socket on can0: No such device\n", 0},
        {"ip refuses and the bus is silent", "pair", false, "RTNETLINK answers: Operation not permitted",
         "Read CAN bus: TIMEOUT: no frame from another node within 3 s; ip link set can0 up ended with status 2: "
         "\"RTNETLINK answers: Operation not permitted\"\n",
         3 * SECOND_NS},
        {"ip refuses but a frame comes", "pair", true, "RTNETLINK answers: Device or resource busy",
         "Read CAN bus: OK\n", 0},
        {"a file in the socket's place", "file", false, nullptr,
         "Read CAN bus: ERROR: can0 gave no frame: Socket operation on non-socket\n", 0},
    };
    can_test_socket = test_can_socket;
    for (const auto &c : cases) {
        unlink(board.root().path("/tmp/commands.log").c_str());
        board.root().script("/sbin/ip", std::string("echo \"$0 $*\" >> \"$BOARD_ROOT/tmp/commands.log\"\n") +
                                            (c.ip_refusal ? std::string("case \"$*\" in *' up '*) echo '") +
                                                                c.ip_refusal + "' >&2; exit 2 ;; esac\n"
                                                          : std::string()));
        int pair[2] = {-1, -1};
        can_socket = -1;
        const std::string socket = c.socket ? c.socket : "";
        if (socket == "pair") {
            // SOCK_SEQPACKET keeps message boundaries, so one send is taken as one whole frame, as
            // on a CAN socket; a byte stream would not promise that.
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
            // The run takes over this end and closes it, which the hang-up check below confirms.
            // The test itself closes just pair[1].
            can_socket = pair[0];
        } else if (socket == "file") {
            // Sixteen bytes are the size of a whole classic CAN frame, so a plain read would
            // succeed and look like traffic. The expected error shows that the frame is taken with
            // a socket call.
            board.root().write("/tmp/frames", std::string(16, '\x01'));
            can_socket = open(board.root().path("/tmp/frames").c_str(), O_RDONLY | O_CLOEXEC);
        }
        if (c.frame) {
            // Laid out as SocketCAN's struct can_frame on a little-endian machine: identifier
            // 0x781 in four bytes, length 1, three bytes of padding, then the data, whose first
            // byte is 5.
            const unsigned char frame[16] = {0x81, 0x07, 0, 0, 1, 0, 0, 0, 0x05};
            // Sent before the run, so the frame is already waiting and the expected time is 0.
            ASSERT_EQ(send(pair[1], frame, sizeof frame, 0), ssize_t(sizeof frame));
        }
        clock_Fake_Enable(0);
        MenuCanbusRead can("Test CAN Bus");
        EXPECT_EQ(run(can), c.printed) << c.name;
        EXPECT_EQ(clock_Monotonic_ns(), c.waited_ns) << c.name;
        // The same two commands are expected in each case, even when ip refuses or there is no
        // socket. Down comes first because a CAN interface takes a new bit rate only while it is
        // down.
        EXPECT_EQ(commands(), "/sbin/ip link set can0 down\n"
                              "/sbin/ip link set can0 up type can bitrate 125000 triple-sampling on\n")
            << c.name;
        if (socket == "pair") {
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
    // Asks the real kernel, not the fake board. On a host that has a can0 the bind could succeed,
    // and the -1 expected below would not hold.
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
        // A state that reads "configured" from the start still costs 1 s, so the first look that
        // counts comes after a pause. An unreadable state does not end the wait early: it is tried
        // for the full 10 s, then reported.
        uint64_t waited_ns;
        // With no controller the file ends up holding a bare newline: the old binding has been
        // released and no new one made.
        const char *bound;
    } cases[] = {
        {"a host configures the gadget", "configured\n", "USB test: OK\n", 1 * SECOND_NS, "musb-hdrc.0.auto\n"},
        {"no host attached", "not attached\n",
         "USB test: TIMEOUT: the controller's state was \"not attached\", not \"configured\", after 10 s\n",
         10 * SECOND_NS, "musb-hdrc.0.auto\n"},
        {"a host that has not configured it yet", "addressed\n",
         "USB test: TIMEOUT: the controller's state was \"addressed\", not \"configured\", after 10 s\n",
         10 * SECOND_NS, "musb-hdrc.0.auto\n"},
        {"a controller without its state", "-",
         "USB test: TIMEOUT: cannot read /sys/class/udc/musb-hdrc.0.auto/state: No such file or directory\n",
         10 * SECOND_NS, "musb-hdrc.0.auto\n"},
        {"no controller", nullptr, "USB Test=FAILED: no USB device controller in /sys/class/udc\n", 0, "\n"},
    };
    const std::string gadget = "/sys/kernel/config/usb_gadget/g1";
    MenuUsbTest usb("USB Test");
    for (const auto &c : cases) {
        remove_tree(board.root().path("/sys/class/udc"));
        make_dirs(board.root().path("/sys/class/udc"));
        if (c.state && std::string(c.state) == "-") {
            make_dirs(board.root().path("/sys/class/udc/musb-hdrc.0.auto")); // listed, no state file
        } else if (c.state) {
            board.root().write(state, c.state);
        }
        // The old controller name, disk and backing file stand for a gadget already in use, so the
        // checks below show that each value was really replaced.
        board.root().write(gadget + "/UDC", "old-controller\n");
        board.root().write(gadget + "/functions/mass_storage.0/lun.0/file", "/dev/mmcblk0p5\n");
        board.root().write("/tmp/usb_test", "an older backing file");
        clock_Fake_Enable(0);
        EXPECT_EQ(run(usb), c.printed) << c.name;
        EXPECT_EQ(clock_Monotonic_ns(), c.waited_ns) << c.name;
        EXPECT_EQ(board.get(gadget + "/UDC"), c.bound) << c.name;
        // Holds for the case without a controller too, so the backing file and the unit are
        // prepared before that failure ends the run.
        EXPECT_EQ(board.get(gadget + "/functions/mass_storage.0/lun.0/file"), "/tmp/usb_test\n") << c.name;
        // The size is 1024 * 1024 = 1048576 zero bytes, and comparing all of them also shows that
        // nothing of the older, shorter content is left.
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
        // Both files are put back in each round, so that just the one unlinked below is missing
        // and the error names it.
        board.root().write(gadget + "/UDC", "");
        board.root().write(gadget + "/functions/mass_storage.0/lun.0/file", "");
        // The run must open these files without creating them. A write that created the missing
        // file would succeed on this plain folder and hide the failure.
        unlink(board.root().path(gadget + c.missing).c_str());
        clock_Fake_Enable(0);
        EXPECT_EQ(run(usb), c.printed) << c.name;
        // No time may pass: the binding failure ends the run before the wait for a host begins.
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
    // lstat looks at the path itself. With stat, a link left in place would be followed to the
    // regular file behind it and pass the next check.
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
        const char *state; // nullptr: no wlan0; "/": a folder in the state's place
        const char *printed;
    } cases[] = {
        {"up", true, "up\n", "Wifi responds: OK\n"},
        {"dormant", true, "dormant\n", "Wifi responds: OK\n"},
        {"unknown", true, "unknown\n", "Wifi responds: OK\n"},
        {"down", true, "down\n", "Wifi responds: ERROR: wlan0 is down\n"},
        {"an empty state", true, "\n", "Wifi responds: ERROR: /sys/class/net/wlan0/operstate names no state\n"},
        {"a folder in the state's place", true, "/",
         "Wifi responds: ERROR: cannot read /sys/class/net/wlan0/operstate: Is a directory\n"},
        {"no interface", true, nullptr,
         "Wifi responds: ERROR: cannot read /sys/class/net/wlan0/operstate: No such file or directory; ip link set "
         "dev wlan0 up ended with status 1: \"Cannot find device \"wlan0\"\"\n"},
        {"the power line not exported yet", false, "up\n", "Wifi responds: OK\n"},
    };
    MenuWifiTest wifi("Test Wifi Modem");
    for (const auto &c : cases) {
        unlink(board.root().path("/tmp/commands.log").c_str());
        board.root().write("/sys/class/gpio/export", "");
        board.remove_gpio(28);
        if (c.exported) {
            // The line starts low, so "gpio28=1" in the log can only come from the run raising it
            // before the driver was loaded.
            board.add_gpio(28, "out", "0");
        }
        // The state may be a file or a folder from the case before, so the whole tree at that path
        // goes; the case without an interface needs nothing there.
        remove_tree(board.root().path("/sys/class/net/wlan0/operstate"));
        // ip finds no wlan0 where the kernel shows none.
        board.root().script("/sbin/ip", std::string("echo \"$0 $*\" >> \"$BOARD_ROOT/tmp/commands.log\"\n") +
                                            (c.state ? "" : "echo 'Cannot find device \"wlan0\"' >&2\nexit 1\n"));
        if (c.state && std::string(c.state) == "/") {
            make_dirs(board.root().path("/sys/class/net/wlan0/operstate"));
        } else if (c.state) {
            board.root().write("/sys/class/net/wlan0/operstate", c.state);
        }
        clock_Fake_Enable(0);
        EXPECT_EQ(run(wifi), c.printed) << c.name;
        // The pauses add up to 2 s in each case, whatever the state turns out to be, so a failure
        // takes as long as a pass.
        EXPECT_EQ(clock_Monotonic_ns(), 2 * SECOND_NS) << c.name;
        if (c.exported) {
            EXPECT_EQ(commands(), "/sbin/modprobe wilc-spi gpio28=1\n/sbin/ip link set dev wlan0 up\n") << c.name;
            EXPECT_EQ(board.gpio_value(28), "1") << c.name;
            // A line that is already exported must not be exported again: on a real kernel that
            // second write is refused as busy.
            EXPECT_EQ(board.get("/sys/class/gpio/export"), "") << c.name;
        } else {
            // Exported first; without a kernel here no line appears, so its files are skipped.
            EXPECT_EQ(commands(), "/sbin/modprobe wilc-spi gpio28=\n/sbin/ip link set dev wlan0 up\n") << c.name;
            // Here the export file is a plain file, so the number written to it simply stays and
            // can be read back.
            EXPECT_EQ(board.get("/sys/class/gpio/export"), "28") << c.name;
            EXPECT_FALSE(board.root().exists("/sys/class/gpio/gpio28")) << c.name;
        }
    }
}

} // namespace

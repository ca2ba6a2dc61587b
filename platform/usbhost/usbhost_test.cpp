// The host side of the USB link: the cable program (usbcable) lending the HID device of a board
// folder, the library borrowing it, and the usbhost program against a board played by the test on
// the device side of the pseudo-terminal.
#include "usbhost.h"

#include "testsupport.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

const int WAIT_MS = 10000; // only a broken test waits this long

typedef UsbHost::Record Record;

// A child process with its standard input and output on pipes.
struct Child {
    pid_t pid = -1;
    int in = -1;  // its standard input
    int out = -1; // its standard output
};

Child spawn(const std::vector<std::string> &args)
{
    int in[2];
    int out[2];
    Child child;
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        return child;
    }
    const Parent_Link link = parent_link();
    child.pid = fork();
    if (child.pid == 0) {
        end_with_parent(link, SIGTERM);
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        std::vector<char *> argv;
        for (const std::string &arg : args) {
            argv.push_back(const_cast<char *>(arg.c_str()));
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    child.in = in[1];
    child.out = out[0];
    return child;
}

// One line of the child's output (without its newline); "" at its end or the deadline.
std::string read_line(int fd)
{
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
    char c;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) {
            continue;
        }
        if (read(fd, &c, 1) != 1 || c == '\n') {
            break;
        }
        line.push_back(c);
    }
    return line;
}

// Everything the child prints until it ends, and its exit status.
std::string finish(Child &child, int *status)
{
    if (child.in >= 0) {
        close(child.in);
        child.in = -1;
    }
    std::string output;
    char buffer[256];
    ssize_t n;
    while ((n = read(child.out, buffer, sizeof buffer)) > 0) {
        output.append(buffer, static_cast<size_t>(n));
    }
    close(child.out);
    int raw = 0;
    waitpid(child.pid, &raw, 0);
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return output;
}

class Cable : public ::testing::Test {
protected:
    void SetUp() override
    {
        make_dirs(root.path("/dev"));
        cable = spawn({USBCABLE_PROGRAM, root.root()});
        ASSERT_GT(cable.pid, 0);
        ASSERT_EQ(read_line(cable.out), "usbcable: serving " + root.path("/dev/hidg0"));
        board = open(root.path("/dev/hidg0").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(board, 0);
    }
    void TearDown() override
    {
        if (board >= 0) {
            close(board);
        }
        kill(cable.pid, SIGTERM);
        int status = 0;
        finish(cable, &status);
        EXPECT_EQ(status, 0);
        EXPECT_FALSE(root.exists("/dev/hidg0"));
    }

    // The board's side: one whole record from the host (assembled from what arrives).
    bool board_receive(Record *record)
    {
        size_t got = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
        while (got < record->size() && std::chrono::steady_clock::now() < deadline) {
            pollfd p{board, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) {
                continue;
            }
            ssize_t n = read(board, record->data() + got, record->size() - got);
            if (n <= 0) {
                return false;
            }
            got += static_cast<size_t>(n);
        }
        return got == record->size();
    }
    bool board_send(const Record &record)
    {
        return write(board, record.data(), record.size()) == static_cast<ssize_t>(record.size());
    }

    TempBoardRoot root;
    Child cable;
    int board = -1;
};

TEST_F(Cable, LendsTheHostEndToOneBorrowerAtATimeAndDropsWhatNobodyReads)
{
    // Nobody holds the cable: the board's records go nowhere and its writes never block, however
    // many there are (far more than a pseudo-terminal buffers).
    for (int i = 0; i < 3000; i++) {
        ASSERT_TRUE(board_send(UsbHost::record(8, {0xEE})));
    }
    std::string error;
    std::unique_ptr<UsbHost> first = UsbHost::borrow(root.root(), &error);
    ASSERT_NE(first, nullptr) << error;
    ASSERT_TRUE(board_send(UsbHost::record(0, {2, 1, 48})));
    Record r;
    do {
        ASSERT_TRUE(first->receive(&r, WAIT_MS));
    } while (r == UsbHost::record(8, {0xEE})); // what was still on its way
    EXPECT_EQ(r, UsbHost::record(0, {2, 1, 48}));
    ASSERT_TRUE(first->send(UsbHost::record(48, {3, 1, 3})));
    ASSERT_TRUE(board_receive(&r));
    EXPECT_EQ(r, UsbHost::record(48, {3, 1, 3}));

    // A second borrower waits while the first holds the cable, and gets it when the first goes.
    EXPECT_EQ(UsbHost::borrow(root.root(), &error, 300), nullptr);
    EXPECT_NE(error.find("the cable was not lent"), std::string::npos) << error;
    first.reset();
    std::unique_ptr<UsbHost> second = UsbHost::borrow(root.root(), &error);
    ASSERT_NE(second, nullptr) << error;
    ASSERT_TRUE(board_send(UsbHost::record(49, {4, 3, 1, 32})));
    ASSERT_TRUE(second->receive(&r, WAIT_MS));
    EXPECT_EQ(r, UsbHost::record(49, {4, 3, 1, 32}));
}

TEST_F(Cable, ARecordThatArrivesInPiecesIsReceivedWhole)
{
    std::string error;
    std::unique_ptr<UsbHost> host = UsbHost::borrow(root.root(), &error);
    ASSERT_NE(host, nullptr) << error;
    Record sent = UsbHost::record(16, {3, 28, 'S', 'N'});
    ASSERT_EQ(write(board, sent.data(), 10), 10);
    Record r;
    EXPECT_FALSE(host->receive(&r, 0));
    ASSERT_EQ(write(board, sent.data() + 10, sent.size() - 10), static_cast<ssize_t>(sent.size() - 10));
    ASSERT_TRUE(host->receive(&r, WAIT_MS));
    EXPECT_EQ(r, sent);
}

// A node's parameter whose late answer never comes (the node went offline): the board's timeout
// is the reply once the wait is over; an id in no range is not waited for.
TEST_F(Cable, ANodesParameterIsAwaitedAfterTheTimeoutUntilTheWaitEnds)
{
    std::string error;
    std::unique_ptr<UsbHost> host = UsbHost::borrow(root.root(), &error);
    ASSERT_NE(host, nullptr) << error;
    const struct {
        uint32_t id;
        int wait_ms;
        bool awaited;
    } rows[] = {{1250, 400, true}, {2600, WAIT_MS, false}};
    for (const auto &row : rows) {
        const auto before = std::chrono::steady_clock::now();
        ASSERT_TRUE(board_send(UsbHost::record(48, {4, 0x60})));
        UsbHost::Param_Reply reply;
        ASSERT_TRUE(host->param_get(row.id, &reply, row.wait_ms)) << row.id;
        const auto waited = std::chrono::steady_clock::now() - before;
        EXPECT_EQ(reply.status, 6) << row.id;
        // The tool's waits count whole milliseconds: half the wait tells the two apart.
        EXPECT_EQ(waited >= std::chrono::milliseconds(row.wait_ms / 2), row.awaited) << row.id;
        Record request;
        ASSERT_TRUE(board_receive(&request));
    }
    EXPECT_TRUE(UsbHost::param_forwarded(500));
    EXPECT_TRUE(UsbHost::param_forwarded(2499));
    EXPECT_FALSE(UsbHost::param_forwarded(499));
    EXPECT_FALSE(UsbHost::param_forwarded(2500));
}

TEST_F(Cable, TheProgramSendsEachCommandsRecordsAndPrintsTheReply)
{
    const struct {
        std::vector<std::string> args;
        Record request;
        std::vector<Record> replies;
        int status;
        std::string output;
    } rows[] = {
        {{"open"}, UsbHost::record(0, {1, 0, 1}), {UsbHost::record(0, {2, 2, 49, 48})}, 0,
         "link open, channels: 49 48\n"},
        {{"open"}, UsbHost::record(0, {1, 0, 1}), {UsbHost::record(0, {0xFF, 2, 0, 1})}, 1,
         "error on channel 0: code 1\n"},
        {{"param", "get", "3"},
         UsbHost::record(48, {3, 1, 3, 0, 0, 0}),
         {UsbHost::record(48, {4, 0x01, 3, 0, 0, 0, 4, 0x18, 0x03, 0, 0})},
         0,
         "3 = 792 (4 bytes: 18 03 00 00)\n"},
        {{"param", "get", "1250"},
         UsbHost::record(48, {3, 1, 0xE2, 0x04, 0, 0}),
         {UsbHost::record(48, {4, 0x50}), UsbHost::record(48, {4, 0x60})},
         1,
         "1250: status 5, busy\n"},
        // A node's parameter: the board's timeout, then the node's answer on its own.
        {{"param", "get", "1250"},
         UsbHost::record(48, {3, 1, 0xE2, 0x04, 0, 0}),
         {UsbHost::record(48, {4, 0x60}), UsbHost::record(48, {4, 0x01, 0xE2, 0x04, 0, 0, 2, 40, 0})},
         0,
         "1250 = 40 (2 bytes: 28 00)\n"},
        {{"param", "set", "700", "5"},
         UsbHost::record(48, {1, 1, 0xBC, 0x02, 0, 0, 4, 5, 0, 0, 0}),
         {UsbHost::record(48, {4, 0x60}), UsbHost::record(48, {4, 0x90})},
         1,
         "700: status 9, the exchange with the node failed\n"},
        // The board's own parameter has no late answer: its timeout is the reply.
        {{"param", "get", "3"},
         UsbHost::record(48, {3, 1, 3, 0, 0, 0}),
         {UsbHost::record(48, {4, 0x60}), UsbHost::record(48, {4, 0x01, 3, 0, 0, 0, 4, 0x18, 0x03, 0, 0})},
         1,
         "3: status 6, timeout\n"},
        {{"param", "set", "2", "SN1234"},
         UsbHost::record(48, {1, 1, 2, 0, 0, 0, 6, 'S', 'N', '1', '2', '3', '4'}),
         {UsbHost::record(48, {4, 0x01, 2, 0, 0, 0, 6, 'S', 'N', '1', '2', '3', '4'})},
         0,
         "2 = \"SN1234\" (6 bytes: 53 4E 31 32 33 34)\n"},
        {{"param", "set", "3", "-2"},
         UsbHost::record(48, {1, 1, 3, 0, 0, 0, 4, 0xFE, 0xFF, 0xFF, 0xFF}),
         {UsbHost::record(48, {4, 0x10})},
         1,
         "3: status 1, set failed\n"},
        {{"param", "set-text", "2", "42"},
         UsbHost::record(48, {1, 1, 2, 0, 0, 0, 2, '4', '2'}),
         {UsbHost::record(48, {4, 0x01, 2, 0, 0, 0, 2, '4', '2'})},
         0,
         "2 = \"42\" (2 bytes: 34 32)\n"},
        {{"tag", "read", "8049"},
         UsbHost::record(49, {2, 0x71, 0x1F, 0}),
         {UsbHost::record(49, {4, 2, 1, 0x71, 0x1F, 0xD2, 0x04})},
         0,
         "tag 8049 = 1234 (done)\n"},
        {{"tag", "write", "8049", "3", "0"},
         UsbHost::record(49, {1, 0x71, 0x1F, 3, 0, 0}),
         {UsbHost::record(49, {4, 1, 0, 0x71, 0x1F, 3, 0})},
         1,
         "tag 8049 = 3 (failed)\n"},
        {{"tag", "error"}, UsbHost::record(49, {3}), {UsbHost::record(49, {4, 3, 1, 32, 0, 0, 0})}, 0,
         "tag 32 = 0 (done)\n"},
        {{"send", "7", "1", "0x02"}, UsbHost::record(7, {1, 2}), {UsbHost::record(0, {0xFF, 2, 7, 3})}, 0,
         "channel 0: FF 02 07 03\n"},
        {{"command", "150", "1", "1900"},
         UsbHost::record(64, {0, 0, 0, 0, 0x96, 0, 1, 1, 0x6C, 0x07, 0, 0}),
         {UsbHost::record(64, {0, 5, 0, 0, 0x96, 0, 1})},
         0,
         "command 150 action 1: done (status 0)\n"},
        // The reply to an earlier command of another id is passed over; arguments are 32-bit signed.
        {{"command", "40032", "2", "5", "3", "-1"},
         UsbHost::record(64, {0, 0, 0, 0, 0x60, 0x9C, 2, 3, 5, 0, 0, 0, 3, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}),
         {UsbHost::record(64, {0, 5, 0, 0, 0x97, 0, 1}), UsbHost::record(64, {0, 5, 16, 0, 0x60, 0x9C, 2})},
         1,
         "command 40032 action 2: busy (status 16)\n"},
        {{"command", "7", "1"},
         UsbHost::record(64, {0, 0, 0, 0, 7, 0, 1, 0}),
         {UsbHost::record(64, {0, 5, 4, 0, 7, 0, 1})},
         1,
         "command 7 action 1: unrecognised command (status 4)\n"},
        // A record of another object first (passed over), then the propel drive's: plain numbers,
        // scaled ones (negative too), an unfilled one.
        {{"object", "40010"},
         UsbHost::record(80, {0xFA, 0, 0, 0, 0x4A, 0x9C}),
         {UsbHost::record(80, {1, 11, 0, 13, 0x5C, 0xC3, 0xFF}),
          UsbHost::record(80, {1, 32, 0, 9, 0x4A, 0x9C, 0x34, 0x12, 1, 1, 1, 0xF6, 0xFF, 0xFF, 0xFF, 1, 0xE8, 3, 0, 0, 0,
                               0xFF, 0xFF, 0xFF, 0xFF, 1, 0xF4, 1, 0, 0, 0, 0, 0, 0})},
         0,
         "object 40010 (format 9, 34 bytes)\n  error = 4660\n  forward = 1\n  active = 1\n"
         "  throttle = -1.0 (scale 1)\n  pwm = 100.0 (scale 1)\n  byte 20 = -1 (scale 0)\n"
         "  speed_limit = 50.0 (scale 1)\n"
         "channel 80: 01 20 00 09 4A 9C 34 12 01 01 01 F6 FF FF FF 01 E8 03 00 00 00 FF FF FF FF 01 F4 01\n"},
        // 16-bit scaled values, a serial number kept last byte first, and the head position control's
        // scale byte with upper bits.
        {{"object", "35002"},
         UsbHost::record(80, {0xFA, 0, 0, 0, 0xBA, 0x88}),
         {UsbHost::record(80, {1, 27, 0, 17, 0xBA, 0x88, 2, 0x7B, 0, 2, 0xC8, 0, 4, 3, 2, 1, '2', '4', '0', '0', '0',
                               '0', '0', '-', 'K', 'C', 'A', 'P', 3})},
         0,
         "object 35002 (format 17, 29 bytes)\n  software = 1.23 (scale 2)\n  hardware = 2.00 (scale 2)\n"
         "  date_code = 16909060\n  serial = \"PACK-0000042\" (32 34 30 30 30 30 30 2D 4B 43 41 50)\n"
         "  modules = 3\n"
         "channel 80: 01 1B 00 11 BA 88 02 7B 00 02 C8 00 04 03 02 01 32 34 30 30 30 30 30 2D 4B 43 41 50 03\n"},
        {{"storage", "expose", "1"}, UsbHost::record(32, {5, 0, 1, 0, 1, 1, 0, 0, 0}),
         {UsbHost::record(32, {4, 2, 5, 0x01})}, 0, "storage expose 1: done\n"},
        {{"storage", "release", "0"}, UsbHost::record(32, {5, 0, 1, 0, 2, 0, 0, 0, 0}),
         {UsbHost::record(32, {4, 2, 6, 0x01}), UsbHost::record(32, {4, 2, 5, 0x20})}, 1,
         "storage release 0: refused\n"},
    };
    for (const auto &row : rows) {
        std::vector<std::string> args = {USBHOST_PROGRAM, root.root()};
        args.insert(args.end(), row.args.begin(), row.args.end());
        Child child = spawn(args);
        Record request;
        ASSERT_TRUE(board_receive(&request)) << row.args[0];
        EXPECT_EQ(request, row.request) << row.output;
        for (const Record &reply : row.replies) {
            ASSERT_TRUE(board_send(reply));
        }
        int status = -1;
        EXPECT_EQ(finish(child, &status), row.output);
        EXPECT_EQ(status, row.status) << row.output;
    }
}

// A set of the board's own parameter goes as its kind holds it (the board refuses any other
// width); a value the kind cannot hold is refused by the tool and nothing is sent. Each sent row's
// record is the first the board receives after the rows before it, so a refused row sent nothing.
TEST_F(Cable, TheProgramTypesASetByTheBoardsParameter)
{
    const std::vector<uint8_t> none;
    const struct {
        std::vector<std::string> args;
        std::vector<uint8_t> sent; // the request's payload; empty: nothing is sent
        int status;
    } rows[] = {
        {{"param", "set", "153", "false"}, {1, 1, 153, 0, 0, 0, 1, 0}, 0},
        {{"param", "set", "153", "TRUE"}, {1, 1, 153, 0, 0, 0, 1, 1}, 0},
        {{"param", "set", "153", "5"}, none, 2},
        {{"param", "set", "153", "yes"}, none, 2},
        {{"param", "set", "21", "0"}, {1, 1, 21, 0, 0, 0, 1, 0}, 0},
        {{"param", "set", "3", "0x318"}, {1, 1, 3, 0, 0, 0, 4, 0x18, 0x03, 0, 0}, 0},
        {{"param", "set", "3", "4294967295"}, none, 2},
        {{"param", "set", "3", "12abc"}, none, 2},
        {{"param", "set", "3", "-2147483648"}, {1, 1, 3, 0, 0, 0, 4, 0, 0, 0, 0x80}, 0},
        {{"param", "set", "2", "1"}, {1, 1, 2, 0, 0, 0, 1, '1'}, 0},
        {{"param", "set", "154", "BG95"}, {1, 1, 154, 0, 0, 0, 4, 'B', 'G', '9', '5'}, 0},
        // The set-text form sends the text whatever the kind (the board refuses it).
        {{"param", "set-text", "153", "false"}, {1, 1, 153, 0, 0, 0, 5, 'f', 'a', 'l', 's', 'e'}, 1},
        // A node's parameter: its kind is the node's, a number goes as 32 bits.
        {{"param", "set", "700", "true"}, {1, 1, 0xBC, 0x02, 0, 0, 4, 't', 'r', 'u', 'e'}, 1},
        {{"param", "set", "700", "4294967295"}, {1, 1, 0xBC, 0x02, 0, 0, 4, 0xFF, 0xFF, 0xFF, 0xFF}, 1},
    };
    for (const auto &row : rows) {
        std::vector<std::string> args = {USBHOST_PROGRAM, root.root()};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const std::string name = row.args[1] + " " + row.args[2] + " " + row.args[3];
        Child child = spawn(args);
        std::vector<uint8_t> answer = row.sent;
        if (!row.sent.empty()) {
            Record request;
            ASSERT_TRUE(board_receive(&request)) << name;
            EXPECT_EQ(request, UsbHost::record(48, row.sent)) << name;
            answer[0] = 4;
            ASSERT_TRUE(board_send(row.status == 0 ? UsbHost::record(48, answer) : UsbHost::record(48, {4, 0x10})));
        }
        int status = -1;
        std::string output = finish(child, &status);
        EXPECT_EQ(status, row.status) << name << ": " << output;
    }
}

TEST_F(Cable, AValueLongerThanOneRecordGoesInTwoAndComesBackInTwo)
{
    std::string text(60, 'q');
    Child child = spawn({USBHOST_PROGRAM, root.root(), "param", "set", "2", text});
    Record first;
    Record second;
    ASSERT_TRUE(board_receive(&first));
    ASSERT_TRUE(board_receive(&second));
    std::vector<uint8_t> a = {1, 0x00, 2, 0, 0, 0, 60};
    a.insert(a.end(), 54, 'q');
    std::vector<uint8_t> b = {2, 0x01, 0, 0, 0, 0, 0};
    b.insert(b.end(), 6, 'q');
    EXPECT_EQ(first, UsbHost::record(48, a));
    EXPECT_EQ(second, UsbHost::record(48, b));
    a[0] = 4;
    b[0] = 5;
    b[2] = 2;
    ASSERT_TRUE(board_send(UsbHost::record(48, a)));
    ASSERT_TRUE(board_send(UsbHost::record(48, b)));
    int status = -1;
    std::string hex;
    for (int i = 0; i < 60; i++) {
        hex += i ? " 71" : "71";
    }
    EXPECT_EQ(finish(child, &status), "2 = \"" + text + "\" (60 bytes: " + hex + ")\n");
    EXPECT_EQ(status, 0);
}

TEST_F(Cable, TheConsoleModeSendsTypedLinesAndShowsTheConsolesText)
{
    Child child = spawn({USBHOST_PROGRAM, root.root(), "console"});
    const char typed[] = "help\n";
    ASSERT_EQ(write(child.in, typed, sizeof typed - 1), static_cast<ssize_t>(sizeof typed - 1));
    Record line;
    ASSERT_TRUE(board_receive(&line));
    EXPECT_EQ(line, UsbHost::record(8, {1, 6, 0, 'h', 'e', 'l', 'p', '\r'}));
    ASSERT_TRUE(board_send(UsbHost::record(8, {2, 4, 0, 'o', 'k', '\n'})));
    EXPECT_EQ(read_line(child.out), "ok");
    int status = -1;
    EXPECT_EQ(finish(child, &status), ""); // the input ended: the program ends once it is quiet
    EXPECT_EQ(status, 0);
}

// Piped lines go one at a time: the next only once the console's prompt has come.
TEST_F(Cable, PipedConsoleLinesWaitForThePrompt)
{
    Child child = spawn({USBHOST_PROGRAM, root.root(), "console"});
    const char typed[] = "a\nb\n";
    ASSERT_EQ(write(child.in, typed, sizeof typed - 1), static_cast<ssize_t>(sizeof typed - 1));
    Record line;
    ASSERT_TRUE(board_receive(&line));
    EXPECT_EQ(line, UsbHost::record(8, {1, 3, 0, 'a', '\r'}));
    ASSERT_TRUE(board_send(UsbHost::record(8, {2, 6, 0, 'a', '\r', '\r', '\n', 'x'})));
    EXPECT_EQ(read_line(child.out), "a\r\r"); // the answer has begun, the prompt has not come
    pollfd waiting{board, POLLIN, 0};
    EXPECT_EQ(poll(&waiting, 1, 0), 0) << "the second line went before the prompt";
    ASSERT_TRUE(board_send(UsbHost::record(8, {2, 4, 0, '\r', '\n', '>'})));
    ASSERT_TRUE(board_receive(&line));
    EXPECT_EQ(line, UsbHost::record(8, {1, 3, 0, 'b', '\r'}));
    ASSERT_TRUE(board_send(UsbHost::record(8, {2, 6, 0, 'b', '\r', '\r', '\n', '>'})));
    int status = -1;
    EXPECT_EQ(finish(child, &status), "x\r\n>b\r\r\n>");
    EXPECT_EQ(status, 0);
}

// On a terminal the keys go to the board as they are typed (the console echoes them; the terminal
// does not), an echoed erase wipes the character on the screen, Ctrl-D ends the mode and the
// terminal gets its settings back.
TEST_F(Cable, OnATerminalTheConsoleModeSendsKeysAsTyped)
{
    int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(grantpt(terminal), 0);
    ASSERT_EQ(unlockpt(terminal), 0);
    int keyboard = open(ptsname(terminal), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(keyboard, 0);
    // No echo and no line editing from the start, so that keys typed before the program has the
    // terminal are not held back; carriage returns turned into line feeds, as a terminal does.
    termios before;
    ASSERT_EQ(tcgetattr(keyboard, &before), 0);
    cfmakeraw(&before);
    before.c_iflag |= ICRNL;
    ASSERT_EQ(tcsetattr(keyboard, TCSANOW, &before), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(keyboard, STDIN_FILENO);
        dup2(keyboard, STDOUT_FILENO);
        execl(USBHOST_PROGRAM, USBHOST_PROGRAM, root.root().c_str(), "console", static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);

    // Keys arrive as typed, not held for a line.
    ASSERT_EQ(write(terminal, "ab\x7f", 3), 3);
    std::string keys;
    Record r;
    while (keys.size() < 3 && board_receive(&r)) {
        ASSERT_EQ(r[0], 8);
        keys += std::string(reinterpret_cast<const char *>(r.data()) + 4, r[2] - 1u);
    }
    EXPECT_EQ(keys, "ab\x7f");
    // Enter reaches the board as the carriage return the console ends its lines with.
    ASSERT_EQ(write(terminal, "\r", 1), 1);
    ASSERT_TRUE(board_receive(&r));
    EXPECT_EQ(r, UsbHost::record(8, {1, 2, 0, '\r'}));

    // The board's echo, with the erase wiping the b.
    ASSERT_TRUE(board_send(UsbHost::record(8, {2, 5, 0, 'a', 'b', 0x7f, '\r'})));
    std::string shown;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
    while (shown.size() < 6 && std::chrono::steady_clock::now() < deadline) {
        pollfd p{terminal, POLLIN, 0};
        char buffer[64];
        ssize_t n = poll(&p, 1, 200) > 0 ? read(terminal, buffer, sizeof buffer) : 0;
        if (n > 0) {
            shown.append(buffer, static_cast<size_t>(n));
        }
    }
    EXPECT_EQ(shown, "ab\b \b\r");

    ASSERT_EQ(write(terminal, "\x04", 1), 1);
    int raw = 0;
    ASSERT_EQ(waitpid(pid, &raw, 0), pid);
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << raw;
    termios after;
    ASSERT_EQ(tcgetattr(keyboard, &after), 0);
    EXPECT_EQ(after.c_iflag & ICRNL, static_cast<tcflag_t>(ICRNL));
    close(keyboard);
    close(terminal);
}

TEST(UsbHostProgram, WithoutACableItSaysWhatIsMissing)
{
    TempBoardRoot root;
    Child child = spawn({USBHOST_PROGRAM, root.root(), "open"});
    int status = -1;
    EXPECT_EQ(finish(child, &status), "");
    EXPECT_EQ(status, 1);
}

TEST_F(Cable, TheProgramSendsAFirmwareFileAndPrintsTheBoardsVerdict)
{
    std::string image;
    for (int i = 0; i < 60; i++) {
        image.push_back(static_cast<char>(i));
    }
    root.write("/host/node.bin", image);
    uint32_t crc = UsbHost::firmware_check(2, std::vector<uint8_t>(image.begin(), image.end()));
    uint32_t sum = UsbHost::firmware_check(1, std::vector<uint8_t>(image.begin(), image.end()));
    EXPECT_EQ(sum, 1770u);
    const struct {
        std::vector<std::string> args;
        uint8_t target, kind, type;
        uint32_t check;
        uint8_t verdict;
        std::string output;
    } rows[] = {
        {{"node", "2", root.path("/host/node.bin")}, 2, 2, 2, crc, 0x01, "node 2: 60 bytes, crc 0x"},
        {{"node", "11", root.path("/host/node.bin"), "sum"}, 11, 1, 2, sum, 0x80, "node 11: 60 bytes, sum 0x06EA: failed\n"},
        {{"rootfs", root.path("/host/node.bin")}, 1, 2, 3, crc, 0x01, "board: 60 bytes, crc 0x"},
    };
    for (const auto &row : rows) {
        std::vector<std::string> args = {USBHOST_PROGRAM, root.root(), "firmware"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        Child child = spawn(args);
        Record r;
        ASSERT_TRUE(board_receive(&r));
        EXPECT_EQ(r, UsbHost::record(32, {1, 0, row.target, row.kind, row.type, 60, 0, 0, 0, 0, 0, 0, 0,
                                          static_cast<uint8_t>(row.check), static_cast<uint8_t>(row.check >> 8), 0, 0,
                                          0, 0, 0, 0}));
        ASSERT_TRUE(board_send(UsbHost::record(32, {4, 2, 1, 0x01})));
        // Two data commands, 57 bytes and 3, each sent once the last was answered.
        for (size_t at : {0u, 57u}) {
            ASSERT_TRUE(board_receive(&r));
            size_t count = std::min<size_t>(57, image.size() - at);
            std::vector<uint8_t> data = {2, static_cast<uint8_t>(count + 2), 0, 0};
            data.insert(data.end(), image.begin() + static_cast<long>(at), image.begin() + static_cast<long>(at + count));
            EXPECT_EQ(r, UsbHost::record(32, data)) << at;
            ASSERT_TRUE(board_send(UsbHost::record(32, {4, 2, 2, 0x01})));
        }
        ASSERT_TRUE(board_receive(&r));
        EXPECT_EQ(r, UsbHost::record(32, {3, 0, 0, row.kind, static_cast<uint8_t>(row.check),
                                          static_cast<uint8_t>(row.check >> 8), 0, 0}));
        ASSERT_TRUE(board_send(UsbHost::record(32, {4, 2, 3, row.verdict})));
        int status = -1;
        std::string output = finish(child, &status);
        EXPECT_EQ(output.substr(0, row.output.size()), row.output);
        EXPECT_EQ(status, row.verdict == 0x01 ? 0 : 1);
    }

    // A refused request ends the transfer.
    Child child = spawn({USBHOST_PROGRAM, root.root(), "firmware", "node", "13", root.path("/host/node.bin")});
    Record r;
    ASSERT_TRUE(board_receive(&r));
    ASSERT_TRUE(board_send(UsbHost::record(32, {4, 2, 1, 0x20})));
    int status = -1;
    char expected[96];
    std::snprintf(expected, sizeof expected, "node 13: 60 bytes, crc 0x%04X: refused\n(the board answered command 1)\n",
                  crc);
    EXPECT_EQ(finish(child, &status), expected);
    EXPECT_EQ(status, 1);
}

} // namespace

// The factory_test program as a process on a fake board, driven through its standard input: first
// against the real machine application (Kestrin started as a process, its web service on a free
// loopback port, found in its log), then how its input's end and failure end it.
#include "board_processes.h"
#include "cmdrun.h"
#include "fakeboard.h"
#include "fakekeys.h"
#include "testsupport.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const int WAIT_MS = 30000; // only a broken program reaches this

class FactoryTestProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        board.add_host_run_extras();
        board.add_factory_test_extras();
        // The key device as on the board: a pipe, held open here as the host run does, so that a
        // read waits until a key goes down.
        ASSERT_TRUE(processes.hold_key_device());
        ASSERT_TRUE(processes.open_log());
    }
    void TearDown() override
    {
        processes.end_children();
        if (tool_in >= 0) {
            close(tool_in);
        }
        if (tool_out >= 0) {
            close(tool_out);
        }
    }

    // The machine application where the board keeps it: a board process the tool may stop.
    pid_t start_kestrin()
    {
        const std::string program = board.folder() + "/opt/vrd/Kestrin";
        copy_file(KESTRIN_PROGRAM, program);
        return processes.start_kestrin(program);
    }

    // The first log line that matches the expression (its first group), "" at the deadline.
    std::string wait_log(const std::regex &expression)
    {
        std::string found;
        processes.wait_line([&](const std::string &line) {
            std::smatch match;
            if (std::regex_search(line, match, expression)) {
                found = match[1];
                return true;
            }
            return false;
        });
        return found;
    }

    // Starts the tool with pipes on its standard input and output; port "" leaves the variable
    // unset. close_input starts it with its standard input closed.
    pid_t start_tool(const std::string &port, bool close_input = false)
    {
        int in[2], out[2];
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        const Parent_Link link = parent_link();
        pid_t pid = fork();
        if (pid == 0) {
            end_with_parent(link, SIGTERM);
            if (close_input) {
                close(STDIN_FILENO);
            } else {
                dup2(in[0], STDIN_FILENO);
            }
            dup2(out[1], STDOUT_FILENO);
            if (!port.empty()) {
                setenv("KESTRIN_WEB_PORT", port.c_str(), 1);
            }
            setenv("TZ", "EST5EDT", 1);
            execl(FACTORY_TEST_PROGRAM, "factory_test", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        tool_in = in[1];
        tool_out = out[0];
        processes.keep(pid);
        return pid;
    }

    void type(const std::string &text)
    {
        ASSERT_EQ(write(tool_in, text.data(), text.size()), ssize_t(text.size()));
    }

    // Reads the tool's output until it holds the text at or after the position (true) or the output
    // ends or the deadline passes (false).
    bool read_until(const std::string &text, size_t from = 0)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
        while (output.find(text, from) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{tool_out, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) {
                return false;
            }
            char chunk[4096];
            ssize_t got = read(tool_out, chunk, sizeof chunk);
            if (got <= 0) {
                return false;
            }
            output.append(chunk, size_t(got));
        }
        return true;
    }

    // Waits for a process's end: its exit status, or 128 + the signal that ended it.
    int wait_exit(pid_t pid) { return processes.wait_exit(pid); }

    std::vector<std::string> commands()
    {
        std::istringstream log(board.get("/tmp/commands.log"));
        std::vector<std::string> found;
        for (std::string line; std::getline(log, line);) {
            found.push_back(line.substr(0, board.folder().size()) == board.folder() ? line.substr(board.folder().size())
                                                                                    : line);
        }
        return found;
    }

    FakeBoard board;
    BoardProcesses processes{board.folder(), WAIT_MS};
    int tool_in = -1;
    int tool_out = -1;
    std::string output;
};

TEST_F(FactoryTestProgram, SavesTheParametersStopsTheMachineApplicationAndRunsTheTests)
{
    pid_t kestrin = start_kestrin();
    std::string port = wait_log(std::regex("web service running on port ([0-9]+)"));
    ASSERT_FALSE(port.empty());
    // What the service answers once the application's start-up has set its parameters, read the
    // way the tool reads it.
    ASSERT_FALSE(wait_log(std::regex("application transition from '(startup)'")).empty());
    std::string expected;
    ASSERT_EQ(cmd_Run({"/bin/curl", "-s", "127.0.0.1:" + port + "/parameters"}, 10000, &expected), 0);
    ASSERT_EQ(expected.rfind("{\"error\":null,\"data\":{", 0), 0u) << expected;

    pid_t tool = start_tool(port);
    ASSERT_TRUE(read_until("\nWait for board first boot (max 60s)."));
    ASSERT_TRUE(read_until("  21) Q\n\nSelect option: \r\n#:")) << output;
    // The machine application ended on the tool's SIGTERM: its orderly end, the watchdog closed
    // with its magic character.
    EXPECT_EQ(wait_exit(kestrin), 0);
    std::string watchdog = board.get("/dev/watchdog");
    EXPECT_TRUE(!watchdog.empty() && watchdog.back() == 'V');
    std::string saved = board.get("/tmp/fct-shadow.json");
    std::regex boot_time("\"BootTime\":\"[^\"]*\"");
    EXPECT_EQ(std::regex_replace(saved, boot_time, ""), std::regex_replace(expected, boot_time, ""));
    std::vector<std::string> ran = commands();
    // killall is looked up on the board's search path (the fake board lays it in /bin).
    auto killall = std::find_if(ran.begin(), ran.end(), [](const std::string &line) {
        return line == "/bin/killall rcS" || line == "/usr/bin/killall rcS";
    });
    auto agent = std::find(ran.begin(), ran.end(), "/etc/init.d/S70telemetry stop");
    EXPECT_TRUE(killall != ran.end() && killall < agent) << board.get("/tmp/commands.log");

    type("3\n4\n"); // line 33: a switch at rest reads high
    ASSERT_TRUE(read_until("Read SW2_uC\nInput is HIGH\n--------------------------------\n")) << output;
    type("M\n4\n1\n");
    ASSERT_TRUE(read_until("Read KEYSWITCH_PWR_MONITOR\n25281.2mV\n---")) << output;
    type("M\n5\n12\n");
    ASSERT_TRUE(read_until("Turn on LED12_uC_MEMBRANE\nTurn on LED12_uC_MEMBRANE=OK\n---")) << output;
    EXPECT_EQ(board.led_brightness("membrane:led14"), "255");
    type("M\n7\n");
    ASSERT_TRUE(read_until("Press a button on the membrane keypad: ")) << output;
    std::string error;
    ASSERT_EQ(fakekeys_Run("press one-step", 0, &error), 0) << error;
    ASSERT_TRUE(read_until("Press a button on the membrane keypad: 1,3\n---")) << output;
    // The revisions with the versions the machine application published, as saved at start-up.
    std::smatch version;
    ASSERT_TRUE(std::regex_search(saved, version, std::regex("\"MachineAppVersion\":\"([^\"]*)\""))) << saved;
    type("M\n14\n");
    ASSERT_TRUE(read_until("Read Revision Numbers\n"
                           "Telemetry board revision: 0000\n"
                           "UI board revision:        0000\n"
                           "Machine app revision:     " +
                           version[1].str() + "\n"))
        << output;
    // The clock set and read back in UTC, in a process whose zone is five hours behind; the
    // board's clock is the record under the board root, the hardware clock's write recorded.
    type("M\n8\n60\n59\n23\n31\n12\n2029\n");
    ASSERT_TRUE(read_until("Year (2000-2069): Set time to 2030-01-01T00:00:00Z\n---")) << output;
    EXPECT_EQ(board.get("/tmp/system-clock").rfind("1893456000 ", 0), 0u);
    EXPECT_EQ(commands().back(), "/sbin/hwclock -w");
    size_t before_read = output.size();
    type("M\n9\n");
    const std::string shown = "#:Read Clock (RTC)\n"; // after the prompt answered: clear prints nothing here
    ASSERT_TRUE(read_until(shown, before_read)) << output;
    size_t heading = output.find(shown, before_read) + shown.size();
    ASSERT_TRUE(read_until("\n---", heading)) << output;
    std::string clock_line = output.substr(heading, 21);
    // Well within the run's time limit of the time set.
    EXPECT_TRUE(std::regex_match(clock_line, std::regex("2030-01-01T00:0[0-9]:[0-5][0-9]Z\n"))) << clock_line;
    type("q\n");
    EXPECT_EQ(wait_exit(tool), 0);
}

TEST_F(FactoryTestProgram, TheEndOrFailureOfItsInputEndsIt)
{
    // A stand-in web service: curl answers at once.
    board.root().script("/bin/curl", "while [ \"$1\" != -o ]; do shift; done\n"
                                     "printf '{\"error\":null,\"data\":{}}' > \"$2\"\n");
    const struct {
        const char *name;
        const char *input; // nullptr: standard input closed
        int status;
    } cases[] = {
        {"end of input at once", "", 0},
        {"end of input in a submenu", "3\n\n", 0},
        {"no standard input", nullptr, 1},
    };
    for (const auto &c : cases) {
        output.clear();
        pid_t tool = start_tool("", c.input == nullptr);
        if (c.input) {
            type(c.input);
        }
        close(tool_in);
        tool_in = -1;
        read_until("never printed");
        close(tool_out);
        tool_out = -1;
        EXPECT_EQ(wait_exit(tool), c.status) << c.name;
        EXPECT_EQ(output.rfind("\nSelect option: \r\n#:"), output.size() - 20) << c.name << "\n" << output;
    }
}

} // namespace

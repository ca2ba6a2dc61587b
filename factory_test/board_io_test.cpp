// Board files and outside programs of the factory test tool, on a temporary board root.
#include "board_io.h"

#include "clock.h"
#include "cmdrun.h"
#include "console_fixture.h"
#include "fakeboard.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

TEST(BoardFiles, OnlyExistingFilesAreWrittenAndNumbersRead)
{
    TempBoardRoot root;
    root.write("/sys/attr", "old text that is longer\n");
    EXPECT_TRUE(write_board_file("/sys/attr", "42"));
    EXPECT_EQ(root.read("/sys/attr"), "42");
    EXPECT_FALSE(write_board_file("/sys/missing", "1"));
    EXPECT_FALSE(root.exists("/sys/missing"));

    const struct {
        const char *content;
        bool read;
        long value;
    } cases[] = {{"1400\n", true, 1400}, {"  -3 x", true, -3}, {"", false, 0}, {"x1", false, 0}};
    for (const auto &c : cases) {
        root.write("/sys/value", c.content);
        long value = 0;
        EXPECT_EQ(read_board_int("/sys/value", &value), c.read) << c.content;
        EXPECT_EQ(value, c.value) << c.content;
    }
    long untouched = 5;
    EXPECT_FALSE(read_board_int("/sys/none", &untouched));
}

TEST(BoardFiles, ReadGpioMakesTheLineAnInput)
{
    FakeBoard board;
    board.add_factory_test_extras();
    board.add_gpio(497, "out", "1");
    EXPECT_EQ(read_gpio(497), 1);
    EXPECT_EQ(board.gpio_direction(497), "in");
    EXPECT_EQ(board.get("/sys/class/gpio/unexport"), "497");
    EXPECT_EQ(board.get("/sys/class/gpio/export"), "497");
    board.remove_gpio(497);
    EXPECT_EQ(read_gpio(497), 0);
}

// Points descriptor fd at a file while it lives.
class Redirect {
public:
    Redirect(int fd, const std::string &path) : fd_(fd), saved_(dup(fd))
    {
        int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        dup2(file, fd);
        close(file);
    }
    ~Redirect()
    {
        dup2(saved_, fd_);
        close(saved_);
    }

private:
    int fd_;
    int saved_;
};

TEST(Commands, AQuietCommandsOutputIsThrownAwayAndTheToolsOwnComesBack)
{
    TempBoardRoot root;
    root.script("/bin/noisy", "echo out; echo err >&2; echo \"$1\" > \"$BOARD_ROOT/ran\"");
    {
        Redirect out(STDOUT_FILENO, root.path("/stdout"));
        Redirect err(STDERR_FILENO, root.path("/stderr"));
        run_command_quietly({"noisy", "quietly"});
        ASSERT_EQ(write(STDOUT_FILENO, "mine\n", 5), 5);
        ASSERT_EQ(write(STDERR_FILENO, "mine too\n", 9), 9);
        run_command({"noisy", "aloud"});
    }
    EXPECT_EQ(root.read("/stdout"), "mine\nout\n");
    EXPECT_EQ(root.read("/stderr"), "mine too\nerr\n");
    EXPECT_EQ(root.read("/ran"), "aloud\n");
}

TEST(Commands, ACaughtCommandGivesItsOutputAndErrorInOrderAndItsStatus)
{
    TempBoardRoot root;
    root.script("/sbin/talker", "echo one; echo two >&2; printf three; exit \"$1\"");
    const struct {
        const char *name;
        std::vector<std::string> argv;
        int status;
        const char *output;
    } cases[] = {
        {"success", {"/sbin/talker", "0"}, 0, "one\ntwo\nthree"},
        {"a failure status", {"/sbin/talker", "3"}, 3, "one\ntwo\nthree"},
        {"no such program", {"/sbin/absent"}, CMD_NOT_STARTED, ""},
    };
    struct stat out_before {}, err_before {};
    fstat(STDOUT_FILENO, &out_before);
    fstat(STDERR_FILENO, &err_before);
    for (const auto &c : cases) {
        std::string output = "stale";
        EXPECT_EQ(run_command_output(c.argv, &output), c.status) << c.name;
        EXPECT_EQ(output, c.output) << c.name;
        // The tool's own standard output and error are back where they were.
        struct stat out_after {}, err_after {};
        ASSERT_EQ(fstat(STDOUT_FILENO, &out_after), 0) << c.name;
        ASSERT_EQ(fstat(STDERR_FILENO, &err_after), 0) << c.name;
        EXPECT_TRUE(out_after.st_ino == out_before.st_ino && out_after.st_dev == out_before.st_dev) << c.name;
        EXPECT_TRUE(err_after.st_ino == err_before.st_ino && err_after.st_dev == err_before.st_dev) << c.name;
    }
    EXPECT_EQ(run_command_quietly({"/sbin/talker", "4"}), 4);
    std::string output;
    std::string errors;
    EXPECT_EQ(run_command_limited({"/sbin/talker", "5"}, &output, &errors), 5);
    EXPECT_EQ(output, "one\nthree");
    EXPECT_EQ(errors, "two\n");
}

// Tools that flood their output or error (a p11tool or fw_printenv gone wrong): each capture stops
// at CMD_OUTPUT_MAX while the tool runs and the tool is ended by the closed pipe, long before its
// limit (a tool left to write into a file until then would have filled it with gigabytes); the
// failure line still names the tool with its first line.
TEST(Commands, AToolThatFloodsIsCutAtTheBoundWhileItRuns)
{
    TempBoardRoot root;
    const struct {
        const char *name;
        const char *script;
        size_t output_size;
        size_t errors_size;
        const char *failure;
    } cases[] = {
        {"its error output", "echo 'Token list failed' >&2\nexec yes 'p11tool: error' >&2\n", 0, CMD_OUTPUT_MAX,
         "flood ended with status 141: \"Token list failed\""},
        {"its output", "echo 'started'\nexec yes 'line'\n", CMD_OUTPUT_MAX, 0,
         "flood ended with status 141: \"started\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        root.script("/sbin/flood", c.script);
        std::string output;
        std::string errors;
        const int status = run_command_limited({"/sbin/flood"}, &output, &errors);
        EXPECT_EQ(status, 128 + SIGPIPE);
        EXPECT_EQ(output.size(), c.output_size);
        EXPECT_EQ(errors.size(), c.errors_size);
        EXPECT_EQ(tool_failure("flood", status, output, errors), c.failure);
    }
}

// A program that never ends, and a child of its own that would outlive it: each way of running a
// program ends both at the limit and comes back with CMD_TIMED_OUT. The two hold a pipe's writing
// end: it reads as ended once neither is left.
TEST(Commands, EveryRunnerEndsAHungProgramAndWhatItStartedAtTheLimit)
{
    TempBoardRoot root;
    root.script("/sbin/stuck", "sleep 600 &\necho started\nexec sleep 600\n");
    const int LIMIT_S = 1; // the runners' limit in seconds: a short one, since each run waits it out
    const struct {
        const char *name;
        std::function<int()> run;
    } runners[] = {
        {"run_command", [&] { return run_command({"/sbin/stuck"}, LIMIT_S); }},
        {"run_command_quietly", [&] { return run_command_quietly({"/sbin/stuck"}, LIMIT_S); }},
        {"run_command_output",
         [&] {
             std::string output;
             int status = run_command_output({"/sbin/stuck"}, &output, LIMIT_S);
             EXPECT_EQ(output, "started\n");
             return status;
         }},
        {"run_command_limited",
         [&] {
             std::string output;
             std::string errors;
             int status = run_command_limited({"/sbin/stuck"}, &output, &errors, LIMIT_S);
             EXPECT_EQ(output, "started\n");
             return status;
         }},
    };
    for (const auto &runner : runners) {
        SCOPED_TRACE(runner.name);
        int alive[2];
        ASSERT_EQ(pipe(alive), 0); // inherited by the program and its child
        fcntl(alive[0], F_SETFD, FD_CLOEXEC);
        const auto started = std::chrono::steady_clock::now();
        {
            Redirect out(STDOUT_FILENO, root.path("/stdout"));
            EXPECT_EQ(runner.run(), CMD_TIMED_OUT);
        }
        const auto waited = std::chrono::steady_clock::now() - started;
        close(alive[1]);
        EXPECT_GE(waited, std::chrono::seconds(LIMIT_S));
        ASSERT_TRUE(fct_test::holders_gone(alive[0])) << "the program or its child";
    }
    EXPECT_EQ(command_failure("/sbin/i2cget", CMD_TIMED_OUT), "/sbin/i2cget: no answer within 10 s");
    EXPECT_EQ(command_failure("ts_test", CMD_TIMED_OUT, OPERATOR_WAIT_S), "ts_test: no answer within 120 s");
}

TEST(Waits, OnTheFakeClockWhatIsReadableAtOnceCountsElseTheWholeTimePasses)
{
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    clock_Fake_Enable(0);
    EXPECT_EQ(wait_readable(fds[0], 3000), 0);
    EXPECT_EQ(clock_Monotonic_ns(), 3000000000ull);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    EXPECT_EQ(wait_readable(fds[0], 3000), 1);
    char c;
    ASSERT_EQ(read(fds[0], &c, 1), 1);
    close(fds[1]);
    EXPECT_EQ(wait_readable(fds[0], 3000), 1); // the end is there to read
    EXPECT_EQ(clock_Monotonic_ns(), 3000000000ull);
    close(fds[0]);
    EXPECT_EQ(wait_readable(fds[0], 3000), -1); // no such descriptor any more
    clock_Fake_Disable();
    EXPECT_EQ(wait_readable(fds[0], 3000), -1);
}

TEST(Waits, OnTheRealClockAWriterWakesTheWait)
{
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    std::thread writer([&] { EXPECT_EQ(write(fds[1], "x", 1), 1); });
    EXPECT_EQ(wait_readable(fds[0], 60000), 1);
    writer.join();
    EXPECT_EQ(wait_readable(fds[1], 0), 0); // the writing end never reads
    close(fds[0]);
    close(fds[1]);
}

} // namespace

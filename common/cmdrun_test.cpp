#include "cmdrun.h"

#include "testsupport.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(CmdRun, RunsScriptUnderBoardRootWithArgumentsVerbatim)
{
    TempBoardRoot root;
    root.script("/usr/sbin/echoargs", "for a in \"$@\"; do echo \"[$a]\"; done\n");
    std::string out;
    // Shell metacharacters reach the program as plain text: there is no shell in between.
    int rc = cmd_Run({"echoargs", "a b", "$(reboot)", ";", "*"}, 0, &out);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "[a b]\n[$(reboot)]\n[;]\n[*]\n");
}

TEST(CmdRun, EnvironmentAdditionsReachTheCommandOnly)
{
    TempBoardRoot root;
    root.script("/usr/sbin/showenv", "echo \"[$COUNTRY][$KEEP]\"\n");
    setenv("KEEP", "kept", 1);
    setenv("COUNTRY", "old", 1);
    std::string out;
    EXPECT_EQ(cmd_Run_Env({"showenv"}, {"COUNTRY=DE; reboot"}, 0, &out), 0);
    EXPECT_EQ(out, "[DE; reboot][kept]\n");
    // The caller's own environment is left as it was.
    EXPECT_STREQ(getenv("COUNTRY"), "old");
    EXPECT_EQ(cmd_Run_Env({"showenv"}, {"=x"}, 0, &out), CMD_NOT_STARTED);
    EXPECT_EQ(cmd_Run_Env({"showenv"}, {"NOVALUE"}, 0, &out), CMD_NOT_STARTED);
    unsetenv("KEEP");
    unsetenv("COUNTRY");
}

// The input arrives whole on standard input, which then ends (a command reading to the end
// finishes); it is never on the command line.
TEST(CmdRun, InputReachesStandardInputAndEnds)
{
    TempBoardRoot root;
    root.script("/usr/sbin/readall", "echo \"args:$#\"; cat; echo '<end>'\n");
    const struct {
        const char *name;
        std::string input;
        int status;
        std::string out;
    } rows[] = {
        {"a line", "secret pass\n", 0, "args:0\nsecret pass\n<end>\n"},
        {"nothing: an ended input", "", 0, "args:0\n<end>\n"},
        {"the most it takes", std::string(CMD_INPUT_MAX, 'x'), 0, "args:0\n" + std::string(CMD_INPUT_MAX, 'x') + "<end>\n"},
        {"a byte more runs nothing", std::string(CMD_INPUT_MAX + 1, 'x'), CMD_NOT_STARTED, ""},
    };
    for (const auto &row : rows) {
        std::string out;
        EXPECT_EQ(cmd_Run_Input({"readall"}, row.input, 10000, &out), row.status) << row.name;
        EXPECT_EQ(out, row.out) << row.name;
    }
    // A command that ends without reading its input is no harm to the caller.
    root.script("/bin/deaf", "exit 3\n");
    EXPECT_EQ(cmd_Run_Input({"deaf"}, "unread\n", 5000), 3);
}

TEST(CmdRun, AbsolutePathResolvedUnderRoot)
{
    TempBoardRoot root;
    root.script("/etc/init.d/S70telemetry", "echo \"$1\" > \"$BOARD_ROOT/tmp/called\"\n");
    make_dirs(root.path("/tmp"));
    EXPECT_EQ(cmd_Run({"/etc/init.d/S70telemetry", "restart"}), 0);
    EXPECT_EQ(root.read("/tmp/called"), "restart\n");
}

TEST(CmdRun, HostProgramsAreNeverReachedUnderARoot)
{
    TempBoardRoot root;
    EXPECT_EQ(cmd_Resolve("true"), "");
    EXPECT_EQ(cmd_Resolve("/bin/true"), "");
    EXPECT_EQ(cmd_Run({"reboot"}), CMD_NOT_STARTED);
    EXPECT_EQ(cmd_Run({"/sbin/reboot"}), CMD_NOT_STARTED);
    EXPECT_EQ(cmd_Run({"bin/true"}), CMD_NOT_STARTED);
    EXPECT_EQ(cmd_Spawn({"reboot"}), CMD_NOT_STARTED);
    EXPECT_EQ(cmd_Run({}), CMD_NOT_STARTED);
}

TEST(CmdRun, ExitStatusAndSignalAreReported)
{
    TempBoardRoot root;
    root.script("/bin/fail3", "exit 3\n");
    root.script("/bin/killself", "kill -TERM $$\n");
    root.write("/bin/notexec", "#!/bin/sh\nexit 0\n", 0644);
    EXPECT_EQ(cmd_Run({"fail3"}), 3);
    EXPECT_EQ(cmd_Run({"killself"}), 128 + SIGTERM);
    EXPECT_EQ(cmd_Run({"notexec"}), CMD_NOT_STARTED);
}

TEST(CmdRun, TimeLimitKillsTheCommand)
{
    TempBoardRoot root;
    root.script("/bin/hang", "exec sleep 60\n");
    std::string out;
    EXPECT_EQ(cmd_Run({"hang"}, 100, &out), CMD_TIMED_OUT);
    EXPECT_EQ(cmd_Run({"hang"}, 100), CMD_TIMED_OUT);
}

// At the time limit a command is first asked to end (SIGTERM, which sudo passes on to the
// command it runs, where a SIGKILL of sudo would leave that command running); one that stays is
// killed after the grace time. Either way the call returns with the command gone.
TEST(CmdRun, AtTheTimeLimitTheCommandIsAskedToEndFirst)
{
    TempBoardRoot root;
    const struct {
        const char *name;
        const char *script;
        const char *ended; // what the command wrote when it ended
    } rows[] = {
        {"a command that ends on the request",
         "trap 'kill $!; echo asked > \"$BOARD_ROOT/ended\"; exit 0' TERM\n"
         "sleep 60 &\necho $$ > \"$BOARD_ROOT/pid\"\nwait\n",
         "asked\n"},
        {"a command that stays", "trap '' TERM\necho $$ > \"$BOARD_ROOT/pid\"\nexec sleep 60\n", ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        root.write("/ended", "");
        root.script("/bin/limited", row.script);
        root.write("/pid", "");
        // The limit leaves the shell time to set its trap (then it writes its pid), also on a
        // loaded machine.
        EXPECT_EQ(cmd_Run({"limited"}, 3000), CMD_TIMED_OUT);
        EXPECT_EQ(root.read("/ended"), row.ended);
        const std::string written = root.read("/pid");
        ASSERT_FALSE(written.empty()) << "the command was ended before it started";
        EXPECT_EQ(kill(static_cast<pid_t>(std::stol(written)), 0), -1) << "the command is still there";
        EXPECT_EQ(errno, ESRCH);
    }
}

TEST(CmdRun, ATimeLimitEndsTheWholeGroupOnlyWhenAskedTo)
{
    TempBoardRoot root;
    // The command starts a child of its own that would outlive it, and hangs.
    root.script("/bin/parent", "sleep 60 &\necho $! > \"$BOARD_ROOT/child.pid\"\nexec sleep 60\n");
    const struct {
        const char *name;
        bool group;
        bool child_outlives;
    } rows[] = {
        {"the command alone", false, true},
        {"the command's group", true, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // The limit must leave the shell time to start its child and write the pid first, also on
        // a loaded machine (a 300 ms limit now and then ended it before that).
        EXPECT_EQ(row.group ? cmd_Run_Group({"parent"}, 3000) : cmd_Run({"parent"}, 3000), CMD_TIMED_OUT);
        const std::string written = root.read("/child.pid");
        ASSERT_FALSE(written.empty()) << "the command was ended before it started its child";
        pid_t child = static_cast<pid_t>(std::stol(written));
        int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
        ASSERT_GE(pidfd, 0);
        // An ended child reads as ready at once; a living one stays quiet for the whole wait.
        pollfd ready{pidfd, POLLIN, 0};
        int polled = poll(&ready, 1, row.child_outlives ? 200 : 10000);
        EXPECT_EQ(polled, row.child_outlives ? 0 : 1);
        close(pidfd);
        kill(child, SIGKILL);
    }
}

// A merged capture takes the command's standard error beside its standard output, in the order
// written, and leaves the caller's own standard error alone; at the limit the whole group ends.
TEST(CmdRun, AMergedCaptureTakesBothStreamsInOrderAndEndsTheGroupAtTheLimit)
{
    TempBoardRoot root;
    root.script("/bin/talker", "echo one; echo two >&2; printf three; exit 3\n");
    root.script("/bin/parent", "sleep 60 &\necho $! > \"$BOARD_ROOT/child.pid\"\necho started >&2\nexec sleep 60\n");
    const int saved_errors = dup(STDERR_FILENO);
    const int errors = open(root.path("/errors").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(errors, 0);
    dup2(errors, STDERR_FILENO);
    close(errors);
    std::string said;
    const int status = cmd_Run_Group_Merged({"talker"}, 10000, &said);
    std::string hung;
    // The limit leaves the shell time to start its child and write its pid, also on a loaded machine.
    const int hung_status = cmd_Run_Group_Merged({"parent"}, 3000, &hung);
    dup2(saved_errors, STDERR_FILENO);
    close(saved_errors);
    EXPECT_EQ(status, 3);
    EXPECT_EQ(said, "one\ntwo\nthree");
    EXPECT_EQ(hung_status, CMD_TIMED_OUT);
    EXPECT_EQ(hung, "started\n");
    EXPECT_EQ(root.read("/errors"), "");
    const std::string written = root.read("/child.pid");
    ASSERT_FALSE(written.empty()) << "the command was ended before it started its child";
    pid_t child = static_cast<pid_t>(std::stol(written));
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    ASSERT_GE(pidfd, 0);
    pollfd ended{pidfd, POLLIN, 0};
    EXPECT_EQ(poll(&ended, 1, 10000), 1) << "the command's child outlived it";
    close(pidfd);
    kill(child, SIGKILL);
}

// A command in a group of its own no longer takes a terminal's Ctrl-C with its caller: when the
// caller dies before the command ends, the command ends too instead of running on unwatched.
TEST(CmdRun, AGroupCommandEndsWhenItsCallerDies)
{
    TempBoardRoot root;
    const std::string fifo = root.path("/started");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    root.script("/bin/holder", "echo $$ > \"$BOARD_ROOT/started\"\nexec sleep 600\n");
    pid_t caller = fork();
    ASSERT_GE(caller, 0);
    if (caller == 0) {
        cmd_Run_Group({"holder"}, 600000);
        _exit(0);
    }
    // Opening the FIFO waits for the command to open it: its pid is then on the way.
    FILE *started = fopen(fifo.c_str(), "r");
    ASSERT_NE(started, nullptr);
    long command = 0;
    ASSERT_EQ(fscanf(started, "%ld", &command), 1);
    fclose(started);
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(command), 0));
    ASSERT_GE(pidfd, 0);
    pollfd ended{pidfd, POLLIN, 0};
    EXPECT_EQ(poll(&ended, 1, 0), 0) << "the command ended before its caller";
    ASSERT_EQ(kill(caller, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(caller, &status, 0), caller);
    EXPECT_EQ(poll(&ended, 1, 30000), 1) << "the command outlived its caller";
    close(pidfd);
    kill(static_cast<pid_t>(command), SIGKILL);
}

TEST(CmdRun, AsAnotherUserTheCommandHasItsIds)
{
    TempBoardRoot root;
    chmod(root.root().c_str(), 0755); // reachable by the other user
    root.script("/bin/ids", "echo \"$(id -u) $(id -g) $(id -G)\"\n");
    std::string out;
    EXPECT_EQ(cmd_Run_As({"ids"}, getuid(), getgid(), 10000, &out), 0);
    std::string own = std::to_string(getuid()) + " " + std::to_string(getgid()) + " ";
    EXPECT_EQ(out.rfind(own, 0), 0u) << out;
    // Another user: only root may become one; anybody else's child runs nothing.
    out.clear();
    int status = cmd_Run_As({"ids"}, 65534, 65534, 10000, &out);
    if (geteuid() == 0) {
        EXPECT_EQ(status, 0);
        EXPECT_EQ(out, "65534 65534 65534\n"); // no supplementary group of the caller kept
    } else {
        EXPECT_EQ(status, 127);
        EXPECT_EQ(out, "");
    }
}

TEST(CmdRun, OutputCaptureStopsAtItsLimit)
{
    TempBoardRoot root;
    const struct {
        const char *name;
        std::string script;
        int status; // -1: either (what is left may fit into the pipe before it closes)
    } cases[] = {
        {"more than the limit", "head -c " + std::to_string(CMD_OUTPUT_MAX + 4096) + " /dev/zero | tr '\\0' x\n", -1},
        // The command ends when it writes on into the closed pipe; the time limit only bounds a
        // broken capture.
        {"output without end", "exec tr '\\0' x < /dev/zero\n", 128 + SIGPIPE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        root.script("/bin/flood", c.script);
        std::string out;
        int status = cmd_Run({"flood"}, 60000, &out);
        if (c.status >= 0) {
            EXPECT_EQ(status, c.status);
        } else {
            EXPECT_TRUE(status == 0 || status == 128 + SIGPIPE) << status;
        }
        EXPECT_EQ(out.size(), size_t{CMD_OUTPUT_MAX});
        EXPECT_EQ(out.find_first_not_of('x'), std::string::npos);
    }
    // Up to the limit nothing is cut.
    root.script("/bin/fill", "head -c " + std::to_string(CMD_OUTPUT_MAX) + " /dev/zero | tr '\\0' x\n");
    std::string out;
    EXPECT_EQ(cmd_Run({"fill"}, 60000, &out), 0);
    EXPECT_EQ(out.size(), size_t{CMD_OUTPUT_MAX});
}

// Output and error caught apart, each read while the command runs: each stream keeps its own
// text, and one that floods is cut at CMD_OUTPUT_MAX and its command ended by SIGPIPE long before
// its time limit, whichever stream it floods; nothing of the excess is kept anywhere.
TEST(CmdRun, ACaptureApartKeepsEachStreamAndBoundsBoth)
{
    TempBoardRoot root;
    root.script("/bin/talker", "echo one; echo two >&2; printf three; exit 3\n");
    std::string out;
    std::string errors;
    EXPECT_EQ(cmd_Run_Group_Apart({"talker"}, 10000, &out, &errors), 3);
    EXPECT_EQ(out, "one\nthree");
    EXPECT_EQ(errors, "two\n");

    const struct {
        const char *name;
        const char *script;
        std::string out;
        std::string errors;
    } cases[] = {
        {"errors without end", "echo said\nexec tr '\\0' x < /dev/zero >&2\n", "said\n",
         std::string(CMD_OUTPUT_MAX, 'x')},
        {"output without end", "echo warned >&2\nexec tr '\\0' x < /dev/zero\n", std::string(CMD_OUTPUT_MAX, 'x'),
         "warned\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        root.script("/bin/flood", c.script);
        // The limit only bounds a broken capture: the flood ends by the closed pipe.
        EXPECT_EQ(cmd_Run_Group_Apart({"flood"}, 600000, &out, &errors), 128 + SIGPIPE);
        EXPECT_EQ(out.size(), c.out.size());
        EXPECT_TRUE(out == c.out) << out.substr(0, 80);
        EXPECT_EQ(errors.size(), c.errors.size());
        EXPECT_TRUE(errors == c.errors) << errors.substr(0, 80);
    }
}

TEST(CmdRun, SpawnDoesNotWaitAndLeavesNoChild)
{
    TempBoardRoot root;
    std::string fifo = root.path("/tmp/fifo");
    make_dirs(root.path("/tmp"));
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The command writes only after the caller has returned and opened the fifo for reading.
    root.script("/bin/later", "echo \"$1\" > \"$BOARD_ROOT/tmp/fifo\"\n");
    ASSERT_EQ(cmd_Spawn({"later", "done"}), 0);
    int fd = open(fifo.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char buffer[16] = {};
    ssize_t got = read(fd, buffer, sizeof buffer - 1);
    close(fd);
    EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<size_t>(got) : 0), "done\n");
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1); // nothing left to reap
}

TEST(CmdRun, StartedChildIsReapedByTheCaller)
{
    TempBoardRoot root;
    make_dirs(root.path("/tmp"));
    std::string fifo = root.path("/tmp/gate");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    root.script("/bin/gated", "read line < \"$BOARD_ROOT/tmp/gate\"\nexit 4\n");
    int pid = cmd_Start({"gated"});
    ASSERT_GT(pid, 0);
    int status = -9;
    EXPECT_FALSE(cmd_Finished(pid, &status)); // blocked on the gate
    int fd = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "go\n", 3), 3);
    close(fd);
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0); // ended, not reaped
    EXPECT_TRUE(cmd_Finished(pid, &status));
    EXPECT_EQ(status, 4);
    EXPECT_EQ(cmd_Start({"missing"}), CMD_NOT_STARTED);
}

// Waiting for a started child has a limit: a child blocked on its gate is still running at the
// limit and left so, and a later wait reaps it once it has ended.
TEST(CmdRun, StartedChildIsAwaitedWithinALimit)
{
    TempBoardRoot root;
    make_dirs(root.path("/tmp"));
    std::string fifo = root.path("/tmp/gate");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    root.script("/bin/gated", "read line < \"$BOARD_ROOT/tmp/gate\"\nexit 5\n");
    int pid = cmd_Start({"gated"});
    ASSERT_GT(pid, 0);
    int status = -9;
    EXPECT_FALSE(cmd_Wait(pid, 200, &status));
    EXPECT_EQ(status, -9);
    EXPECT_EQ(kill(pid, 0), 0); // left running, not ended by the wait
    int fd = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "go\n", 3), 3);
    close(fd);
    EXPECT_TRUE(cmd_Wait(pid, 20000, &status));
    EXPECT_EQ(status, 5);
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1); // reaped
}

} // namespace

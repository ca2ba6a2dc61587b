// The syslog stand-in as a process: datagrams sent to its socket in a temporary board root, its
// standard output read through a pipe, its log file read back.
#include "testsupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const int WAIT_MS = 10000; // only a broken program reaches this

// pid and out keep -1 until start() has a child and a pipe, so TearDown() cleans up correctly even
// when a test stops early.
class LogSink : public ::testing::Test {
protected:
    void SetUp() override
    {
        make_dirs(board.path("/dev"));
        make_dirs(board.path("/mnt/media/log"));
    }
    void TearDown() override
    {
        // A test that has already reaped its child sets pid back to -1; otherwise this could
        // signal a process number that is in use again.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0) {
            close(out);
        }
    }

    // Starts the program with the arguments before the socket path and waits until it listens.
    void start(const std::vector<std::string> &arguments)
    {
        // The watch exists before the fork, so a socket created between the access() check and the
        // poll() still leaves an event to wake on.
        int watch = inotify_init1(IN_CLOEXEC);
        ASSERT_GE(inotify_add_watch(watch, board.path("/dev").c_str(), IN_CREATE), 0);
        int pipe_fds[2];
        ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
        std::vector<std::string> argv_text = {"logsink"};
        argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
        argv_text.push_back(socket_path());
        const Parent_Link link = parent_link();
        pid = fork();
        if (pid == 0) {
            end_with_parent(link, SIGTERM);
            // dup2 leaves descriptor 1 without the close-on-exec flag, so the write end survives
            // the exec as standard output.
            dup2(pipe_fds[1], 1);
            std::vector<char *> argv;
            for (std::string &text : argv_text) {
                // execv wants writable character pointers; these point into argv_text, which must
                // stay unchanged until the exec.
                argv.push_back(&text[0]);
            }
            argv.push_back(nullptr);
            execv(LOGSINK_PROGRAM, argv.data());
            _exit(127);
        }
        // While the parent held this end, line() would never see end of file after the program has
        // ended.
        close(pipe_fds[1]);
        out = pipe_fds[0];
        bool listening = false;
        // For a datagram socket, bind() creates the path and lets it queue datagrams, so the
        // path's existence is enough. It is checked again after each event, because another new
        // name in /dev wakes the poll too; WAIT_MS limits each wait, not the whole loop.
        while (!(listening = access(socket_path().c_str(), F_OK) == 0)) {
            pollfd p{watch, POLLIN, 0};
            if (poll(&p, 1, WAIT_MS) <= 0) {
                break;
            }
            // Draining the queued events keeps the next poll() from returning at once for an old
            // one.
            char events[4096];
            ssize_t ignored = read(watch, events, sizeof events);
            (void)ignored;
        }
        close(watch);
        ASSERT_TRUE(listening);
    }

    std::string socket_path() const { return board.path("/dev/log"); }
    std::string log_file() const { return board.path("/mnt/media/log/kestrin.log"); }

    void send(const std::string &datagram)
    {
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = socket_path();
        // copy() adds no terminating null; the zeroed address supplies it.
        path.copy(address.sun_path, path.size());
        EXPECT_EQ(sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&address),
                         sizeof address),
                  static_cast<ssize_t>(datagram.size()));
        close(fd);
    }

    // The next line of the standard output ("" at the deadline or the end).
    std::string line()
    {
        std::string text;
        char c = 0;
        for (;;) {
            pollfd p{out, POLLIN, 0};
            // Reading single bytes leaves the following lines in the pipe for the next call.
            if (poll(&p, 1, WAIT_MS) <= 0 || read(out, &c, 1) != 1 || c == '\n') {
                return text;
            }
            text.push_back(c);
        }
    }

    TempBoardRoot board;
    pid_t pid = -1;
    int out = -1;
};

// The number in angle brackets is facility * 8 + severity: 135 = 16 * 8 + 7 gives "debug", 11 = 1
// * 8 + 3 gives "err".
struct SinkRow {
    const char *datagram;
    const char *line;
    bool on_terminal;
};

// LED lines quieted as tools/run asks by default: they reach the file, not the terminal; every
// other line reaches both, in the order sent.
const SinkRow rows[] = {
    {"<135>Kestrin: LED on: CAN", "debug Kestrin: LED on: CAN", false},
    {"<134>Kestrin: application transition from 'startup' to 'normal'\n",
     "info Kestrin: application transition from 'startup' to 'normal'", true},
    {"<135>Kestrin: LED off: ABW", "debug Kestrin: LED off: ABW", false},
    {"<131>Kestrin: unknown Li Ion battery type", "err Kestrin: unknown Li Ion battery type", true},
    {"<135>Kestrin: turn LED off later", "debug Kestrin: turn LED off later", true},
    {"<11>LED on: no ident", "err LED on: no ident", true},
};

TEST_F(LogSink, QuietLinesGoToTheFileOnly)
{
    start({"--file", log_file(), "--quiet", "LED on: ", "--quiet", "LED off: "});
    for (const SinkRow &row : rows) {
        send(row.datagram);
    }
    // This also shows that the quieted lines are absent: a printed one would come out in place of
    // the next expected line.
    for (const SinkRow &row : rows) {
        if (row.on_terminal) {
            EXPECT_EQ(line(), row.line);
        }
    }
    // The file is written before the terminal: it holds every line by now, each after its time.
    std::string file = board.read("/mnt/media/log/kestrin.log");
    size_t at = 0;
    for (const SinkRow &row : rows) {
        size_t end = file.find('\n', at);
        ASSERT_NE(end, std::string::npos) << file;
        std::string stamped = file.substr(at, end - at);
        ASSERT_GT(stamped.size(), 20u) << stamped;
        EXPECT_EQ(stamped[4], '-');
        EXPECT_EQ(stamped[10], 'T');
        // The 20 characters cut off are the time and its separator: a form like
        // 2021-03-04T05:06:07 takes 19, with '-' at index 4 and 'T' at 10.
        EXPECT_EQ(stamped.substr(20), row.line);
        at = end + 1;
    }
    // Nothing may follow the last expected line.
    EXPECT_EQ(at, file.size());

    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    pid = -1;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

TEST_F(LogSink, WithoutSwitchesEveryLineReachesTheTerminal)
{
    start({});
    for (const SinkRow &row : rows) {
        send(row.datagram);
    }
    for (const SinkRow &row : rows) {
        EXPECT_EQ(line(), row.line);
    }
    EXPECT_FALSE(board.exists("/mnt/media/log/kestrin.log"));
}

TEST_F(LogSink, FileThatCannotBeOpenedIsReported)
{
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // start() would wait for a socket, but here the program is expected to exit first, and it is
    // standard error that gets captured.
    pid_t child = fork();
    if (child == 0) {
        dup2(fds[1], 2);
        std::string file = board.path("/no/such/folder/kestrin.log");
        execl(LOGSINK_PROGRAM, "logsink", "--file", file.c_str(), socket_path().c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    // The read loop below ends only when no process holds the write end, so the parent's copy has
    // to go first.
    close(fds[1]);
    std::string error;
    char buffer[256];
    ssize_t got;
    while ((got = read(fds[0], buffer, sizeof buffer)) > 0) {
        error.append(buffer, static_cast<size_t>(got));
    }
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    // The child's own 127 would mean that the exec failed, so 1 can only come from the program.
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(error.find("no/such/folder/kestrin.log: No such file or directory"), std::string::npos) << error;
}

} // namespace

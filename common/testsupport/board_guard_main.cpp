// board_guard: ends the programs that a test leaves running on its board folder when the test
// ends without ending them itself (killed with SIGKILL, crashed, stopped at CTest's time limit).
//
//   board_guard <board-folder> <test-pid>
//
// The process fixture starts it with its standard input on a socket whose other end only the test
// holds. It blocks in poll on two things: the test's end (its pidfd) or the end of its input
// without the fixture's word before it ("e"), after either of which it ends every program that runs
// for the folder (see board_sweep.h: SIGTERM, SIGKILL after 5 s, at most 30 s in all) and names
// each on standard error; or the end of its input after that word, the fixture's orderly end (it
// ends its own children): then there is nothing to do. Daemons that left the test's process tree,
// and the children of programs ended by SIGKILL, are what it is for; the test's direct children
// already end with it (the parent-death signal).
//
// The signals of a terminal or of a process group (SIGINT, SIGTERM, SIGHUP, SIGQUIT) are ignored,
// so that a stop of the test's whole group still leaves the guard to sweep; its own waits bound it.
// Exit status 0 when nothing of the folder runs any more, 1 when something outlived the sweep, 2
// for a wrong command line.
#include "board_sweep.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

const int TERM_GRACE_MS = 5000;
const int SWEEP_LIMIT_MS = 30000;
// What the fixture writes before it closes the guard's input at its orderly end.
const char ORDERLY_END = 'e';

std::string g_folder;

void say(const std::string &line)
{
    std::fprintf(stderr, "board_guard: %s: %s\n", g_folder.c_str(), line.c_str());
}

// True when the test has ended; false when the fixture said so before its input ended (its
// orderly end). The end of the input alone says nothing: a killed test's descriptors close before
// its end shows on its pidfd.
bool wait_for_the_test(pid_t test)
{
    const int ended = static_cast<int>(syscall(SYS_pidfd_open, test, 0));
    if (ended < 0 || getppid() != test) {
        return true; // already gone (or never ours)
    }
    bool told = false;
    for (;;) {
        pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {ended, POLLIN, 0}};
        if (poll(watched, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (watched[1].revents != 0) {
            break;
        }
        if (watched[0].revents != 0) {
            char buffer[64];
            ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
            if (got > 0) {
                told = told || std::memchr(buffer, ORDERLY_END, static_cast<size_t>(got)) != nullptr;
            } else if (got == 0 || errno != EINTR) {
                close(ended);
                return !told;
            }
        }
    }
    close(ended);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3 || argv[1][0] != '/') {
        std::fprintf(stderr, "usage: board_guard <board-folder> <test-pid>\n");
        return 2;
    }
    for (int ignored : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
        signal(ignored, SIG_IGN);
    }
    g_folder = argv[1];
    const pid_t test = static_cast<pid_t>(std::atol(argv[2]));
    if (!wait_for_the_test(test)) {
        return 0;
    }
    const std::vector<pid_t> left = sweep_board(g_folder, {getpid()}, TERM_GRACE_MS, SWEEP_LIMIT_MS, say);
    for (pid_t pid : left) {
        say("pid " + std::to_string(pid) + " still runs: " + command_line_of(pid));
    }
    return left.empty() ? 0 : 1;
}

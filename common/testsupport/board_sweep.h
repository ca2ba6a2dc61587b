// The programs that run for a board folder, found on the host and ended: what a killed test leaves
// behind must not run on and take the next test's ports, lines and files.
//
// A process runs for a board folder when its environment (as it started) holds BOARD_ROOT set to
// that folder, when its program lies in the folder, or when one of its command-line arguments is
// the folder or a path inside it ("--config=<folder>/tmp/x" counts too). Every program a test starts on a board, and every
// program those start (daemons, scripts, the agent), carries one or the other; other tests'
// folders never match. A process that has ended but is not yet reaped (a zombie) has neither, so
// it never counts.
//
// sweep_board ends them: SIGTERM (and SIGCONT, for a stopped one) to each when first found, SIGKILL
// to what still runs after term_grace_ms, looking again after every end (a dying program may
// start another) until none is found or the whole wait is over. It waits on the processes' pidfds,
// never in short sleeps.
//
// Used by the board guard program and by tests that check what a killed fixture left. Any thread;
// no state.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// The processes that run for the folder, without those in except.
std::vector<pid_t> board_root_processes(const std::string &folder, const std::vector<pid_t> &except = {});

// A process's command line with its arguments separated by spaces ("" for a zombie or a gone one).
std::string command_line_of(pid_t pid);

// Ends what runs for the folder (see above). Each program ended is reported through the report
// function's line when one is given. The processes still running at the end of wait_ms: empty when
// every one ended.
std::vector<pid_t> sweep_board(const std::string &folder, const std::vector<pid_t> &except, int term_grace_ms,
                               int wait_ms, void (*report)(const std::string &line) = nullptr);

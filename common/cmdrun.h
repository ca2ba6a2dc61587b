// Command runner: the one way the programs run other programs (init scripts, ip, sync, reboot,
// boot-loader tools ...).
//
// A command is an argv vector executed directly, never through a shell, so no argument can change
// what runs. The program is found through the board root: with BOARD_ROOT set, an absolute path is
// resolved under it and a bare name is looked up only in $BOARD_ROOT/{sbin,bin,usr/sbin,usr/bin};
// the host's own programs are never reached, so a test or a host run cannot reboot or reconfigure
// the machine it runs on. On the board a bare name is looked up in /sbin, /bin, /usr/sbin, /usr/bin.
//
// Callable from any thread. The child gets an empty signal mask, SIGPIPE at its default action and
// the caller's environment.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

enum {
    CMD_NOT_STARTED = -1, // the program was not found or could not be started
    CMD_TIMED_OUT = -2,   // the time limit passed; the child was ended
};

// At its time limit (read on the clock seam, clock.h) a command gets SIGTERM, which sudo passes
// on to the command it runs (so a root command under sudo ends too, which a SIGKILL of sudo never
// reaches), and SIGKILL when it is still there this much real time later.
enum { CMD_GRACE_MS = 2000 };

// The most output a capture takes: far more than any command the programs read prints.
enum : unsigned { CMD_OUTPUT_MAX = 1024 * 1024 };

// Runs the command and waits for it. timeout_ms 0 means no limit. When output is given it
// receives what the command wrote to its standard output, up to CMD_OUTPUT_MAX bytes: there the
// capture stops and its pipe is closed, so a command that writes on ends by SIGPIPE (as it would
// in "command | head -c"); a capture of exactly CMD_OUTPUT_MAX bytes may have been cut. The
// capture is read while the command runs, never gathered in a file first. Returns the exit status
// (0 to 255), 128 + the signal number when a signal ended the command, or CMD_NOT_STARTED /
// CMD_TIMED_OUT.
int cmd_Run(const std::vector<std::string> &argv, int timeout_ms = 0, std::string *output = nullptr);

// cmd_Run as another user: the child takes the user's uid and gid (and no supplementary groups)
// before the program starts; a child that cannot ends with status 127 and runs nothing.
int cmd_Run_As(const std::vector<std::string> &argv, uid_t uid, gid_t gid, int timeout_ms = 0,
               std::string *output = nullptr);

// cmd_Run with the command in a process group of its own: at the time limit the whole group (the
// command and whatever it started) is ended, not the command alone.
int cmd_Run_Group(const std::vector<std::string> &argv, int timeout_ms, std::string *output = nullptr);

// cmd_Run_Group with the command's standard error caught in the output as well, the two in the
// order they were written (a shell's "2>&1" into the capture).
int cmd_Run_Group_Merged(const std::vector<std::string> &argv, int timeout_ms, std::string *output);

// The most input cmd_Run_Input hands over: it fits a pipe whole.
enum : unsigned { CMD_INPUT_MAX = 4096 };

// cmd_Run_Group with the command's standard output caught in output and its standard error in
// errors, each read while the command runs and each bounded as the output of cmd_Run is: a capture
// that reaches CMD_OUTPUT_MAX bytes closes its pipe, so a command that floods either stream is
// ended by SIGPIPE rather than held whole anywhere.
int cmd_Run_Group_Apart(const std::vector<std::string> &argv, int timeout_ms, std::string *output,
                        std::string *errors);

// cmd_Run with the input on the command's standard input, which ends after it: for a secret a
// program can read there, so that it never stands on a command line (which every local process
// can read). Input longer than CMD_INPUT_MAX runs nothing (CMD_NOT_STARTED).
int cmd_Run_Input(const std::vector<std::string> &argv, const std::string &input, int timeout_ms,
                  std::string *output = nullptr);

// cmd_Run with the caller's environment plus the given entries ("NAME=value", each replacing the
// caller's variable of that name), for tools that read a setting from their environment. An entry
// without a name and "=" runs nothing (CMD_NOT_STARTED).
int cmd_Run_Env(const std::vector<std::string> &argv, const std::vector<std::string> &environment,
                int timeout_ms = 0, std::string *output = nullptr);

// Starts the command without waiting for it (a trailing "&" in a shell). The command is detached
// (it is not left as a child to reap). Returns 0 when it was started, CMD_NOT_STARTED otherwise.
int cmd_Spawn(const std::vector<std::string> &argv);

// Starts the command as a child without waiting; returns its pid (> 0) or CMD_NOT_STARTED. The
// caller reaps it with cmd_Finished.
int cmd_Start(const std::vector<std::string> &argv);

// Without waiting: true (and the status as cmd_Run gives it) when the child has ended.
bool cmd_Finished(int pid, int *status);

// Waits at most timeout_ms of real time for a child of cmd_Start to end: true (the child reaped,
// its status as cmd_Run gives it) when it ended in time, false when it still runs (left running,
// for a later cmd_Finished or cmd_Wait).
bool cmd_Wait(int pid, int timeout_ms, int *status);

// The path that would be executed for a program name, or "" when there is none.
std::string cmd_Resolve(const std::string &program);

#include "cmdrun.h"

#include "boardroot.h"
#include "clock.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

const char *const search_dirs[] = {"/sbin", "/bin", "/usr/sbin", "/usr/bin"};

bool is_executable(const std::string &path)
{
    return !path.empty() && access(path.c_str(), X_OK) == 0;
}

std::vector<char *> c_argv(const std::vector<std::string> &argv)
{
    std::vector<char *> out;
    out.reserve(argv.size() + 1);
    for (const std::string &arg : argv) {
        out.push_back(const_cast<char *>(arg.c_str()));
    }
    out.push_back(nullptr);
    return out;
}

// What the child takes on before the program starts.
struct Child_Options {
    bool as_user = false; // the user's uid and gid, no supplementary groups
    uid_t uid = 0;
    gid_t gid = 0;
    bool own_group = false; // a process group of its own, killed whole at the time limit
    pid_t parent = 0;       // the caller's pid, set before the fork
    bool errors_to_output = false; // standard error into the output's capture too
    std::string *errors = nullptr;  // standard error caught apart from the output
    int stderr_fd = -1;             // set by run_command: the write end of the errors' pipe
    const std::string *input = nullptr; // written to the child's standard input, which then ends
    int stdin_fd = -1;                  // set by run_command: the read end of the input's pipe
};

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void exec_child(const char *path, char *const *args, int stdout_fd, char *const *envp = environ,
                             const Child_Options &options = Child_Options())
{
    if (options.own_group) {
        setpgid(0, 0);
    }
    if (options.as_user) {
        if ((geteuid() == 0 && setgroups(0, nullptr) != 0) || setgid(options.gid) != 0 ||
            setuid(options.uid) != 0) {
            _exit(127);
        }
    }
    if (options.own_group) {
        // Out of the caller's group, a terminal's Ctrl-C no longer reaches the command: should the
        // caller die before the command ends, the command goes with it rather than run on unwatched.
        // (Set after the change of user, which would clear it; the thread that forked waits for the
        // command, so the signal does not come early.)
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != options.parent) {
            _exit(127);
        }
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // An ignored SIGPIPE would stay ignored across exec: a command whose output capture has
    // stopped could then write on for ever.
    struct sigaction pipe_default {};
    pipe_default.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &pipe_default, nullptr);
    if (stdout_fd >= 0) {
        dup2(stdout_fd, STDOUT_FILENO);
        if (options.errors_to_output) {
            dup2(stdout_fd, STDERR_FILENO);
        }
        close(stdout_fd);
    }
    if (options.stderr_fd >= 0) {
        dup2(options.stderr_fd, STDERR_FILENO);
        close(options.stderr_fd);
    }
    if (options.stdin_fd >= 0) {
        dup2(options.stdin_fd, STDIN_FILENO);
        if (options.stdin_fd != STDIN_FILENO) {
            close(options.stdin_fd);
        }
    }
    execve(path, args, envp);
    _exit(127);
}

int decode_status(int status)
{
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return CMD_NOT_STARTED;
}

// The clock seam's monotonic time in ms: what a command's time limit is read on.
uint64_t limit_clock_ms()
{
    return clock_Monotonic_ns() / 1000000u;
}

// The real monotonic clock in ms: the grace time after a SIGTERM is real time, since only the
// process's own reaction ends it (the seam's fake clock could stand still for ever).
uint64_t real_clock_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

// Milliseconds left until the deadline (a reading of the clock given), -1 for no deadline.
int remaining_ms(uint64_t deadline_ms, uint64_t (*clock_ms)() = limit_clock_ms)
{
    if (deadline_ms == 0) {
        return -1;
    }
    const uint64_t now = clock_ms();
    return now >= deadline_ms ? 0 : static_cast<int>(deadline_ms - now);
}

int open_pidfd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// Waits up to left ms (-1: no limit) for the child to end: on its pidfd, or on kernels without
// pidfd 10 ms before the caller looks at the child's state again.
void sleep_on_child(int pidfd, int left)
{
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        poll(&p, 1, left);
    } else {
        timespec wait{0, 10 * 1000 * 1000};
        nanosleep(&wait, nullptr);
    }
}

// Waits until the child has ended (without reaping it) or the real clock's deadline passes.
void await_end(pid_t pid, int pidfd, uint64_t deadline_ms)
{
    for (;;) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
            return;
        }
        const int left = remaining_ms(deadline_ms, real_clock_ms);
        if (left == 0) {
            return;
        }
        sleep_on_child(pidfd, left);
    }
}

// Ends a child whose time is up (with its process group when it leads one): SIGTERM first, which
// a command can end on cleanly and which sudo passes on to the command it runs (a SIGKILL of sudo
// never reaches that command, which would run on), then SIGKILL to whatever is left after the
// grace time. The child is reaped.
void end_child(pid_t pid, int pidfd, bool whole_group)
{
    const pid_t target = whole_group ? -pid : pid;
    kill(target, SIGTERM);
    // The ended child stays a zombie until reaped below, so its pid, and the group's id, cannot
    // name another process meanwhile.
    await_end(pid, pidfd, real_clock_ms() + CMD_GRACE_MS);
    kill(target, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Waits for the child until the deadline; ends it when the deadline passes.
int wait_child(pid_t pid, uint64_t deadline_ms, bool whole_group = false)
{
    int status = 0;
    int pidfd = open_pidfd(pid);
    for (;;) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            break;
        }
        if (done < 0 && errno != EINTR) {
            status = -1;
            break;
        }
        int left = remaining_ms(deadline_ms);
        if (left == 0) {
            end_child(pid, pidfd, whole_group);
            if (pidfd >= 0) {
                close(pidfd);
            }
            return CMD_TIMED_OUT;
        }
        sleep_on_child(pidfd, left);
    }
    if (pidfd >= 0) {
        close(pidfd);
    }
    return status < 0 ? CMD_NOT_STARTED : decode_status(status);
}

// The program's path and the exec argument vector; false when there is nothing to run.
bool prepare(const std::vector<std::string> &argv, std::string *path, std::vector<char *> *args)
{
    if (argv.empty()) {
        return false;
    }
    *path = cmd_Resolve(argv[0]);
    if (path->empty()) {
        return false;
    }
    *args = c_argv(argv);
    return true;
}

} // namespace

std::string cmd_Resolve(const std::string &program)
{
    if (program.empty()) {
        return "";
    }
    if (program[0] == '/') {
        std::string path = boardroot_Path(program);
        return is_executable(path) ? path : "";
    }
    if (program.find('/') != std::string::npos) {
        return ""; // relative paths depend on the working directory: never run them
    }
    for (const char *dir : search_dirs) {
        std::string path = boardroot_Path(std::string(dir) + "/" + program);
        if (is_executable(path)) {
            return path;
        }
    }
    return "";
}

namespace {

// The caller's environment with the additions ("NAME=value") in place of its entries of the same
// names; the texts stay owned by the caller's vector and the process environment.
std::vector<char *> merged_environment(const std::vector<std::string> &additions)
{
    std::vector<char *> out;
    for (char **entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string text(*entry);
        std::string name = text.substr(0, text.find('=') + 1);
        bool replaced = false;
        for (const std::string &addition : additions) {
            if (addition.compare(0, name.size(), name) == 0) {
                replaced = true;
            }
        }
        if (!replaced) {
            out.push_back(*entry);
        }
    }
    for (const std::string &addition : additions) {
        out.push_back(const_cast<char *>(addition.c_str()));
    }
    out.push_back(nullptr);
    return out;
}

void close_pipes(int (&pipes)[2][2])
{
    for (auto &ends : pipes) {
        for (int &fd : ends) {
            if (fd >= 0) {
                close(fd);
                fd = -1;
            }
        }
    }
}

// Reads the command's streams into their captures while it runs, until each has ended, is full or
// the deadline passes; every descriptor given is closed on return. A capture keeps at most
// CMD_OUTPUT_MAX bytes: once full its pipe is closed, and a command that writes on there ends by
// SIGPIPE. Nothing beyond the captures is ever held.
void capture_streams(int (&fds)[2], std::string *const (&captures)[2], uint64_t deadline_ms)
{
    char chunk[4096];
    for (;;) {
        pollfd polled[2];
        int streams[2];
        nfds_t count = 0;
        for (int stream = 0; stream < 2; ++stream) {
            if (fds[stream] >= 0) {
                polled[count] = pollfd{fds[stream], POLLIN, 0};
                streams[count++] = stream;
            }
        }
        if (count == 0) {
            break;
        }
        int left = remaining_ms(deadline_ms);
        if (left == 0) {
            break;
        }
        int ready = poll(polled, count, left);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;
        }
        for (nfds_t at = 0; at < count; ++at) {
            if (polled[at].revents == 0) {
                continue;
            }
            const int stream = streams[at];
            std::string &capture = *captures[stream];
            ssize_t got = read(fds[stream], chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            size_t room = CMD_OUTPUT_MAX - capture.size();
            if (got > 0) {
                capture.append(chunk, std::min(static_cast<size_t>(got), room));
            }
            if (got <= 0 || static_cast<size_t>(got) >= room) {
                close(fds[stream]); // ended, failed or full
                fds[stream] = -1;
            }
        }
    }
    for (int &fd : fds) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
}

int run_command(const std::vector<std::string> &argv, char *const *envp, int timeout_ms, std::string *output,
                Child_Options options = Child_Options())
{
    std::string path;
    std::vector<char *> args;
    if (!prepare(argv, &path, &args)) {
        return CMD_NOT_STARTED;
    }
    if (options.input && options.input->size() > CMD_INPUT_MAX) {
        return CMD_NOT_STARTED;
    }

    // The input fits the pipe whole (a pipe holds at least one page), so writing it before the
    // child reads never waits.
    int input_fds[2] = {-1, -1};
    if (options.input) {
        if (pipe2(input_fds, O_CLOEXEC) != 0) {
            return CMD_NOT_STARTED;
        }
        ssize_t wrote = options.input->empty() ? 0 : write(input_fds[1], options.input->data(), options.input->size());
        close(input_fds[1]);
        if (wrote != static_cast<ssize_t>(options.input->size())) {
            close(input_fds[0]);
            return CMD_NOT_STARTED;
        }
        options.stdin_fd = input_fds[0];
    }
    // One pipe for each stream caught: [0] the output, [1] the errors.
    std::string *captures[2] = {output, options.errors};
    int pipes[2][2] = {{-1, -1}, {-1, -1}};
    for (int stream = 0; stream < 2; ++stream) {
        if (captures[stream] && pipe2(pipes[stream], O_CLOEXEC) != 0) {
            close_pipes(pipes);
            if (options.input) {
                close(input_fds[0]);
            }
            return CMD_NOT_STARTED;
        }
    }
    options.stderr_fd = pipes[1][1];
    uint64_t deadline_ms = 0;
    if (timeout_ms > 0) {
        deadline_ms = limit_clock_ms() + static_cast<uint64_t>(timeout_ms);
    }

    options.parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        close_pipes(pipes);
        if (options.input) {
            close(input_fds[0]);
        }
        return CMD_NOT_STARTED;
    }
    if (pid == 0) {
        for (auto &ends : pipes) {
            if (ends[0] >= 0) {
                close(ends[0]);
            }
        }
        exec_child(path.c_str(), args.data(), pipes[0][1], envp, options);
    }
    if (options.own_group) {
        setpgid(pid, pid); // also here: the group exists before any kill of it
    }
    if (options.input) {
        close(input_fds[0]);
    }
    int reading[2] = {pipes[0][0], pipes[1][0]};
    for (auto &ends : pipes) {
        if (ends[1] >= 0) {
            close(ends[1]);
        }
    }
    for (std::string *capture : captures) {
        if (capture) {
            capture->clear();
        }
    }
    capture_streams(reading, captures, deadline_ms);
    return wait_child(pid, deadline_ms, options.own_group);
}

} // namespace

int cmd_Run(const std::vector<std::string> &argv, int timeout_ms, std::string *output)
{
    return run_command(argv, environ, timeout_ms, output);
}

int cmd_Run_As(const std::vector<std::string> &argv, uid_t uid, gid_t gid, int timeout_ms, std::string *output)
{
    Child_Options options;
    options.as_user = true;
    options.uid = uid;
    options.gid = gid;
    return run_command(argv, environ, timeout_ms, output, options);
}

int cmd_Run_Group(const std::vector<std::string> &argv, int timeout_ms, std::string *output)
{
    Child_Options options;
    options.own_group = true;
    return run_command(argv, environ, timeout_ms, output, options);
}

int cmd_Run_Group_Merged(const std::vector<std::string> &argv, int timeout_ms, std::string *output)
{
    Child_Options options;
    options.own_group = true;
    options.errors_to_output = true;
    return run_command(argv, environ, timeout_ms, output, options);
}

int cmd_Run_Group_Apart(const std::vector<std::string> &argv, int timeout_ms, std::string *output, std::string *errors)
{
    Child_Options options;
    options.own_group = true;
    options.errors = errors;
    return run_command(argv, environ, timeout_ms, output, options);
}

int cmd_Run_Input(const std::vector<std::string> &argv, const std::string &input, int timeout_ms, std::string *output)
{
    Child_Options options;
    options.input = &input;
    return run_command(argv, environ, timeout_ms, output, options);
}

int cmd_Run_Env(const std::vector<std::string> &argv, const std::vector<std::string> &environment, int timeout_ms,
                std::string *output)
{
    for (const std::string &entry : environment) {
        if (entry.empty() || entry.find('=') == std::string::npos || entry[0] == '=') {
            return CMD_NOT_STARTED;
        }
    }
    std::vector<char *> envp = merged_environment(environment);
    return run_command(argv, envp.data(), timeout_ms, output);
}

int cmd_Spawn(const std::vector<std::string> &argv)
{
    std::string path;
    std::vector<char *> args;
    if (!prepare(argv, &path, &args)) {
        return CMD_NOT_STARTED;
    }

    // The intermediate child starts the command and ends at once, so the command is adopted by
    // init and never left behind as a zombie of ours.
    pid_t pid = fork();
    if (pid < 0) {
        return CMD_NOT_STARTED;
    }
    if (pid == 0) {
        setsid();
        pid_t grandchild = fork();
        if (grandchild == 0) {
            exec_child(path.c_str(), args.data(), -1);
        }
        _exit(grandchild < 0 ? 1 : 0);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return CMD_NOT_STARTED;
        }
    }
    return (WIFEXITED(status) && WEXITSTATUS(status) == 0) ? 0 : CMD_NOT_STARTED;
}

int cmd_Start(const std::vector<std::string> &argv)
{
    std::string path;
    std::vector<char *> args;
    if (!prepare(argv, &path, &args)) {
        return CMD_NOT_STARTED;
    }
    pid_t pid = fork();
    if (pid < 0) {
        return CMD_NOT_STARTED;
    }
    if (pid == 0) {
        exec_child(path.c_str(), args.data(), -1);
    }
    return static_cast<int>(pid);
}

bool cmd_Finished(int pid, int *status)
{
    int raw = 0;
    pid_t done = waitpid(static_cast<pid_t>(pid), &raw, WNOHANG);
    if (done == 0) {
        return false;
    }
    if (status) {
        *status = done < 0 ? CMD_NOT_STARTED : decode_status(raw);
    }
    return true;
}

bool cmd_Wait(int pid, int timeout_ms, int *status)
{
    const int pidfd = open_pidfd(static_cast<pid_t>(pid));
    await_end(static_cast<pid_t>(pid), pidfd, real_clock_ms() + static_cast<uint64_t>(timeout_ms > 0 ? timeout_ms : 1));
    if (pidfd >= 0) {
        close(pidfd);
    }
    return cmd_Finished(pid, status);
}

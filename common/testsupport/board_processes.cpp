#include "board_processes.h"

#include "testsupport.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// The test's environment with the additions in place of variables of the same name.
std::vector<std::string> child_environment(const Child_Environment &additions)
{
    std::vector<std::string> entries;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        if (std::none_of(additions.begin(), additions.end(), [&](const auto &added) { return added.first == name; })) {
            entries.push_back(text);
        }
    }
    for (const auto &added : additions) {
        entries.push_back(added.first + "=" + added.second);
    }
    return entries;
}

std::vector<char *> pointers(const std::vector<std::string> &texts)
{
    std::vector<char *> result;
    for (const std::string &text : texts) {
        result.push_back(const_cast<char *>(text.c_str()));
    }
    result.push_back(nullptr);
    return result;
}

} // namespace

pid_t spawn_child(const std::string &program, const std::vector<std::string> &argv,
                  const Child_Environment &environment, const std::string &output_file)
{
    const std::vector<std::string> entries = child_environment(environment);
    std::vector<char *> args = pointers(argv);
    std::vector<char *> envp = pointers(entries);
    const Parent_Link link = parent_link();
    pid_t pid = fork();
    if (pid == 0) {
        end_with_parent(link, SIGTERM);
        if (!output_file.empty()) {
            int fd = open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) {
                _exit(127);
            }
        }
        execve(program.c_str(), args.data(), envp.data());
        _exit(127);
    }
    return pid;
}

int reap_child(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Program_Output run_program(const std::string &program, const std::vector<std::string> &argv,
                           const std::string &input, const Child_Environment &environment)
{
    int out[2];
    int in[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return {-1, "no pipe"};
    }
    if (pipe2(in, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return {-1, "no pipe"};
    }
    const std::vector<std::string> entries = child_environment(environment);
    std::vector<char *> args = pointers(argv);
    std::vector<char *> envp = pointers(entries);
    const Parent_Link link = parent_link();
    pid_t pid = fork();
    if (pid == 0) {
        end_with_parent(link, SIGTERM);
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        execve(program.c_str(), args.data(), envp.data());
        _exit(127);
    }
    close(out[1]);
    close(in[0]);
    if (pid < 0) {
        close(out[0]);
        close(in[1]);
        return {-1, "no child"};
    }
    bool written = input.empty() || write(in[1], input.data(), input.size()) == static_cast<ssize_t>(input.size());
    close(in[1]);
    std::string text = read_to_end(out[0]);
    close(out[0]);
    int status = reap_child(pid);
    if (!written) {
        text = "the input did not reach the program\n" + text;
    }
    return {status, text};
}

bool wait_in_folder(const std::string &folder, const std::function<bool()> &holds, int wait_ms)
{
    int watch = inotify_init1(IN_CLOEXEC);
    if (watch < 0 || inotify_add_watch(watch, folder.c_str(), IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_CREATE) < 0) {
        if (watch >= 0) {
            close(watch);
        }
        return holds();
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    bool found = false;
    while (!(found = holds())) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd p{watch, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) < 0) {
            break;
        }
        if (p.revents & POLLIN) {
            char events[4096];
            ssize_t ignored = read(watch, events, sizeof events);
            (void)ignored;
        }
    }
    close(watch);
    return found;
}

Ready_Child::Ready_Child(const std::vector<std::string> &argv, int wait_ms)
{
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        return;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char *> args = pointers(argv);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
        pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    std::string line;
    char c = 0;
    pollfd p{from_, POLLIN, 0};
    while (pid_ > 0 && poll(&p, 1, wait_ms) > 0 && read(from_, &c, 1) == 1 && c != '\n') {
        line.push_back(c);
    }
    ready_ = line == "ready";
    drain_ = std::thread([this] {
        char buffer[4096];
        while (read(from_, buffer, sizeof buffer) > 0) {
        }
    });
}

Ready_Child::~Ready_Child()
{
    if (to_ >= 0) {
        close(to_); // end of input: the program ends
    }
    if (pid_ > 0) {
        waitpid(pid_, nullptr, 0);
    }
    if (drain_.joinable()) {
        drain_.join();
    }
    if (from_ >= 0) {
        close(from_);
    }
}

bool Ready_Child::say(const std::string &line)
{
    const std::string text = line + "\n";
    return write(to_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

BoardProcesses::BoardProcesses(std::string board_folder, int wait_ms)
    : folder_(std::move(board_folder)), wait_ms_(wait_ms)
{
}

BoardProcesses::~BoardProcesses()
{
    end_children();
    end_guard();
    if (reader_.joinable()) {
        shutdown(log_fd_, SHUT_RDWR); // the reader's recv returns
        reader_.join();
    }
    if (log_fd_ >= 0) {
        close(log_fd_);
    }
    if (key_fd_ >= 0) {
        close(key_fd_);
    }
}

void BoardProcesses::guard_board()
{
    if (guard_pid_ > 0) {
        return;
    }
    // A socket rather than a pipe, so that telling a guard that has gone never raises SIGPIPE here.
    int input[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0) {
        return;
    }
    const std::string test = std::to_string(getpid());
    std::vector<std::string> argv = {BOARD_GUARD_PROGRAM, folder_, test};
    std::vector<char *> args = pointers(argv);
    guard_pid_ = fork();
    if (guard_pid_ == 0) {
        dup2(input[0], STDIN_FILENO);
        execv(args[0], args.data());
        _exit(127);
    }
    close(input[0]);
    if (guard_pid_ < 0) {
        close(input[1]);
        return;
    }
    guard_input_ = input[1];
}

void BoardProcesses::end_guard()
{
    if (guard_pid_ <= 0) {
        return;
    }
    // The orderly end, said before the input ends: the guard ends without sweeping. (A killed
    // test's input ends without it.)
    const char orderly_end = 'e';
    ssize_t said = send(guard_input_, &orderly_end, 1, MSG_NOSIGNAL);
    (void)said;
    close(guard_input_);
    guard_input_ = -1;
    waitpid(guard_pid_, nullptr, 0);
    guard_pid_ = -1;
}

bool BoardProcesses::open_log()
{
    guard_board();
    log_fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = folder_ + "/dev/log";
    if (log_fd_ < 0 || path.size() >= sizeof address.sun_path) {
        return false;
    }
    path.copy(address.sun_path, path.size());
    if (bind(log_fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        return false;
    }
    reader_ = std::thread([this] {
        char buffer[8192];
        for (;;) {
            ssize_t got = recv(log_fd_, buffer, sizeof buffer, 0);
            if (got <= 0) {
                return; // the socket was shut down
            }
            std::string line(buffer, static_cast<size_t>(got));
            while (!line.empty() && line.back() == '\n') {
                line.pop_back();
            }
            std::lock_guard<std::mutex> guard(lines_mutex_);
            lines_.push_back(line);
            lines_changed_.notify_all();
        }
    });
    return true;
}

bool BoardProcesses::hold_key_device()
{
    const std::string keys = folder_ + "/dev/input/event0";
    unlink(keys.c_str());
    if (mkfifo(keys.c_str(), 0600) != 0) {
        return false;
    }
    if (key_fd_ >= 0) {
        close(key_fd_);
    }
    key_fd_ = open(keys.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    return key_fd_ >= 0;
}

pid_t BoardProcesses::start(const std::string &program, const std::vector<std::string> &argv,
                            const Child_Environment &environment)
{
    guard_board();
    pid_t pid = spawn_child(program, argv, environment);
    if (pid > 0) {
        children_.push_back(pid);
    }
    return pid;
}

pid_t BoardProcesses::start_kestrin(const std::string &program, const Child_Environment &environment)
{
    // Programs of tests that run in parallel never share the web service's port.
    Child_Environment all = {{"KESTRIN_WEB_PORT", "0"}};
    all.insert(all.end(), environment.begin(), environment.end());
    return start(program, {"Kestrin"}, all);
}

int BoardProcesses::wait_exit(pid_t pid)
{
    int status = reap_child(pid);
    children_.erase(std::remove(children_.begin(), children_.end(), pid), children_.end());
    return status;
}

void BoardProcesses::end_children()
{
    for (pid_t pid : children_) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    children_.clear();
    // A test that waits for every child of its process afterwards must not wait for the guard; the
    // next start brings it back.
    end_guard();
}

std::vector<std::string> BoardProcesses::lines() const
{
    std::lock_guard<std::mutex> guard(lines_mutex_);
    return lines_;
}

size_t BoardProcesses::line_count() const
{
    std::lock_guard<std::mutex> guard(lines_mutex_);
    return lines_.size();
}

void BoardProcesses::clear_lines()
{
    std::lock_guard<std::mutex> guard(lines_mutex_);
    lines_.clear();
}

bool BoardProcesses::wait_line(const std::function<bool(const std::string &)> &match, std::string *found, size_t after,
                               size_t *index)
{
    return wait_lines([&](const std::vector<std::string> &lines) {
        for (size_t i = after; i < lines.size(); ++i) {
            if (match(lines[i])) {
                if (found != nullptr) {
                    *found = lines[i];
                }
                if (index != nullptr) {
                    *index = i;
                }
                return true;
            }
        }
        return false;
    });
}

bool BoardProcesses::wait_lines(const std::function<bool(const std::vector<std::string> &)> &done)
{
    std::unique_lock<std::mutex> lock(lines_mutex_);
    return lines_changed_.wait_for(lock, std::chrono::milliseconds(wait_ms_), [&] { return done(lines_); });
}

int BoardProcesses::web_port()
{
    const std::string running = "web service running on port ";
    int port = 0;
    wait_lines([&](const std::vector<std::string> &lines) {
        for (const std::string &line : lines) {
            size_t at = line.find(running);
            if (at != std::string::npos) {
                port = std::atoi(line.c_str() + at + running.size());
            }
        }
        return port > 0;
    });
    return port;
}

bool line_ends_with(const std::string &line, const std::string &text)
{
    return line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0;
}

bool line_contains(const std::string &line, const std::string &text)
{
    return line.find(text) != std::string::npos;
}

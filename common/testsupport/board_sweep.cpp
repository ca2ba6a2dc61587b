#include "board_sweep.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <set>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// A /proc file of the process read whole (its NUL-separated entries); "" when it cannot be read.
std::string proc_file(pid_t pid, const char *name)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return "";
    }
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
        if (got > 0) {
            text.append(buffer, static_cast<size_t>(got));
        }
    }
    close(fd);
    return text;
}

std::vector<std::string> entries(const std::string &text)
{
    std::vector<std::string> result;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\0', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        result.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

// The folder itself or a path inside it appears in the text.
bool names_folder(const std::string &text, const std::string &folder)
{
    for (size_t at = text.find(folder); at != std::string::npos; at = text.find(folder, at + 1)) {
        const size_t end = at + folder.size();
        if (end == text.size() || text[end] == '/') {
            return true;
        }
    }
    return false;
}

bool runs_for(pid_t pid, const std::vector<std::string> &folders)
{
    for (const std::string &entry : entries(proc_file(pid, "environ"))) {
        for (const std::string &folder : folders) {
            if (entry == "BOARD_ROOT=" + folder || entry == "BOARD_ROOT=" + folder + "/") {
                return true;
            }
        }
    }
    std::vector<std::string> texts = entries(proc_file(pid, "cmdline"));
    char program[PATH_MAX];
    const ssize_t length = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), program, sizeof program - 1);
    if (length > 0) {
        texts.emplace_back(program, static_cast<size_t>(length));
    }
    for (const std::string &text : texts) {
        for (const std::string &folder : folders) {
            if (names_folder(text, folder)) {
                return true;
            }
        }
    }
    return false;
}

// The folder as given and as the file system names it (a folder named through a link).
std::vector<std::string> folder_names(const std::string &folder)
{
    std::vector<std::string> names = {folder};
    while (names[0].size() > 1 && names[0].back() == '/') {
        names[0].pop_back();
    }
    char real[PATH_MAX];
    if (realpath(folder.c_str(), real) != nullptr && names[0] != real) {
        names.push_back(real);
    }
    return names;
}

int open_pidfd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

} // namespace

std::vector<pid_t> board_root_processes(const std::string &folder, const std::vector<pid_t> &except)
{
    const std::vector<std::string> folders = folder_names(folder);
    std::vector<pid_t> found;
    DIR *proc = opendir("/proc");
    if (proc == nullptr) {
        return found;
    }
    while (dirent *entry = readdir(proc)) {
        char *end = nullptr;
        const long number = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || number <= 0) {
            continue;
        }
        const pid_t pid = static_cast<pid_t>(number);
        if (std::find(except.begin(), except.end(), pid) == except.end() && runs_for(pid, folders)) {
            found.push_back(pid);
        }
    }
    closedir(proc);
    std::sort(found.begin(), found.end());
    return found;
}

std::string command_line_of(pid_t pid)
{
    std::string line;
    for (const std::string &argument : entries(proc_file(pid, "cmdline"))) {
        line += (line.empty() ? "" : " ") + argument;
    }
    return line;
}

std::vector<pid_t> sweep_board(const std::string &folder, const std::vector<pid_t> &except, int term_grace_ms,
                               int wait_ms, void (*report)(const std::string &line))
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    const std::chrono::milliseconds grace(term_grace_ms);
    std::map<pid_t, Clock::time_point> asked; // when each was sent SIGTERM
    std::set<pid_t> killed;
    for (;;) {
        const std::vector<pid_t> running = board_root_processes(folder, except);
        const Clock::time_point now = Clock::now();
        if (running.empty() || now >= deadline) {
            return running;
        }
        Clock::time_point next = deadline;
        bool one_gone = false;
        std::vector<pollfd> ends;
        for (pid_t pid : running) {
            auto at = asked.find(pid);
            if (at == asked.end()) {
                if (report != nullptr) {
                    report("ending pid " + std::to_string(pid) + ": " + command_line_of(pid));
                }
                kill(pid, SIGTERM);
                kill(pid, SIGCONT); // a stopped program takes its SIGTERM only once it runs
                at = asked.emplace(pid, now).first;
            }
            if (killed.count(pid) == 0) {
                if (now - at->second >= grace) {
                    if (report != nullptr) {
                        report("pid " + std::to_string(pid) + " still runs after SIGTERM: SIGKILL");
                    }
                    kill(pid, SIGKILL);
                    killed.insert(pid);
                } else {
                    next = std::min(next, at->second + grace);
                }
            }
            const int end = open_pidfd(pid);
            if (end >= 0) {
                ends.push_back(pollfd{end, POLLIN, 0});
            } else if (errno == ESRCH) {
                one_gone = true;
            }
        }
        const long left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count() + 1;
        // Looks again as soon as one of them ends: a dying program may have started another.
        if (!one_gone) {
            poll(ends.data(), ends.size(), static_cast<int>(std::max(0L, left)));
        }
        for (const pollfd &end : ends) {
            close(end.fd);
        }
    }
}

#include "boardproc.h"

#include "boardroot.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string proc_path(int pid, const char *entry)
{
    return "/proc/" + std::to_string(pid) + "/" + entry;
}

// The command name of a living or dead-but-unreaped process; false when there is no such process.
bool read_comm(int pid, std::string *name)
{
    int fd = open(proc_path(pid, "comm").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char text[64];
    ssize_t got;
    do {
        got = read(fd, text, sizeof text - 1);
    } while (got < 0 && errno == EINTR);
    close(fd);
    if (got < 0) {
        return false;
    }
    name->assign(text, static_cast<size_t>(got));
    if (!name->empty() && name->back() == '\n') {
        name->pop_back();
    }
    return true;
}

// True when the process's executable lies under the folder (a canonical path, "/" at its end).
bool runs_from(int pid, const std::string &folder)
{
    char target[PATH_MAX];
    ssize_t length = readlink(proc_path(pid, "exe").c_str(), target, sizeof target - 1);
    if (length <= 0) {
        return false; // a kernel thread, a zombie, or a process this one may not look at
    }
    return std::string(target, static_cast<size_t>(length)).compare(0, folder.size(), folder) == 0;
}

} // namespace

boardproc_Kind boardproc_Check(int pid, std::string *name)
{
    std::string comm;
    if (pid <= 0 || !read_comm(pid, &comm)) {
        return BOARDPROC_GONE;
    }
    const std::string &root = boardroot_Root();
    if (!root.empty()) {
        // The kernel names executables by their canonical path.
        char *canonical = realpath(root.c_str(), nullptr);
        if (canonical == nullptr) {
            return BOARDPROC_FOREIGN;
        }
        std::string folder = std::string(canonical) + "/";
        std::free(canonical);
        if (!runs_from(pid, folder)) {
            return BOARDPROC_FOREIGN;
        }
    }
    if (name != nullptr) {
        *name = comm;
    }
    return BOARDPROC_BOARD;
}

bool boardproc_Runs_File(int pid, const std::string &host_path, std::string *program)
{
    if (program != nullptr) {
        char target[PATH_MAX];
        ssize_t length = pid > 0 ? readlink(proc_path(pid, "exe").c_str(), target, sizeof target - 1) : -1;
        program->assign(target, length > 0 ? static_cast<size_t>(length) : 0);
    }
    struct stat running {};
    struct stat file {};
    return pid > 0 && stat(proc_path(pid, "exe").c_str(), &running) == 0 && stat(host_path.c_str(), &file) == 0 &&
           running.st_dev == file.st_dev && running.st_ino == file.st_ino;
}

std::vector<int> boardproc_Find(const std::string &name)
{
    std::vector<int> found;
    DIR *table = opendir("/proc");
    if (table == nullptr) {
        return found;
    }
    while (const dirent *entry = readdir(table)) {
        char *end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || pid <= 0 || pid > INT_MAX) {
            continue;
        }
        std::string comm;
        if (boardproc_Check(static_cast<int>(pid), &comm) == BOARDPROC_BOARD && comm == name) {
            found.push_back(static_cast<int>(pid));
        }
    }
    closedir(table);
    return found;
}

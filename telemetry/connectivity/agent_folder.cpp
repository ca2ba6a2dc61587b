/*
 * Every write or append checks the folder anew, opens the file and hands the descriptor to one
 * shared loop that closes it on success and failure alike. Removal checks only the name, so it
 * never makes the folder. Paths stay board paths until boardroot_Path turns them into the ones
 * given to system calls; log lines show the board path or the bare name.
 */
#include "agent_folder.h"

#include "boardroot.h"
#include "log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const char *const agent_folder_path = "/tmp/corvatel";

int agent_folder_ready()
{
    const std::string path = boardroot_Path(agent_folder_path);
    // EEXIST also comes back when a file or link has the name, so passing here proves nothing
    // about what stands there; the lstat below decides.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        log_Syslog(LOG_ERR, "Agent folder <%s> not made: %s", agent_folder_path, std::strerror(errno));
        return -1;
    }
    struct stat info{};
    if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid()) {
        log_Syslog(LOG_ERR, "Agent folder <%s> is not the agent's own directory", agent_folder_path);
        return -1;
    }
    // 0755 & 077 leaves 055, so the mode is reset; 0700 leaves 0 and chmod is skipped. This must
    // follow the lstat check, because chmod follows links.
    if ((info.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0) {
        log_Syslog(LOG_ERR, "Agent folder <%s> open to others: %s", agent_folder_path, std::strerror(errno));
        return -1;
    }
    return 0;
}

std::string agent_folder_file(const std::string &name)
{
    return std::string(agent_folder_path) + "/" + name;
}

namespace {

// Only a whole name of "." or ".." is refused; "a..b" passes, as it cannot leave the folder.
bool plain_name(const std::string &name)
{
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        log_Syslog(LOG_ERR, "Agent file name refused <%s>", name.c_str());
        return false;
    }
    return true;
}

// Writes all of text to fd and closes it; 0 or -1 (logged).
int write_and_close(int fd, const std::string &name, const std::string &text)
{
    size_t done = 0;
    // write may take less than asked: if 4 of 10 bytes go, the next turn offers the other 6. Empty
    // text skips the loop and succeeds.
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            log_Syslog(LOG_ERR, "Agent file <%s> not written: %s", name.c_str(), std::strerror(errno));
            close(fd);
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    // Some file systems report a failed write only at close.
    if (close(fd) != 0) {
        log_Syslog(LOG_ERR, "Agent file <%s> not written: %s", name.c_str(), std::strerror(errno));
        return -1;
    }
    return 0;
}

} // namespace

int agent_folder_write(const std::string &name, const std::string &text)
{
    if (!plain_name(name) || agent_folder_ready() != 0) {
        return -1;
    }
    const std::string path = boardroot_Path(agent_folder_file(name));
    // From here the old content is gone: a later failure leaves no file or a partial one.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        log_Syslog(LOG_ERR, "Agent file <%s> not replaced: %s", name.c_str(), std::strerror(errno));
        return -1;
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        log_Syslog(LOG_ERR, "Agent file <%s> not created: %s", name.c_str(), std::strerror(errno));
        return -1;
    }
    return write_and_close(fd, name, text);
}

int agent_folder_append(const std::string &name, const std::string &text)
{
    if (!plain_name(name) || agent_folder_ready() != 0) {
        return -1;
    }
    const std::string path = boardroot_Path(agent_folder_file(name));
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        log_Syslog(LOG_ERR, "Agent file <%s> not opened: %s", name.c_str(), std::strerror(errno));
        return -1;
    }
    return write_and_close(fd, name, text);
}

int agent_folder_remove(const std::string &name)
{
    if (!plain_name(name)) {
        return -1;
    }
    const std::string path = boardroot_Path(agent_folder_file(name));
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        log_Syslog(LOG_ERR, "Agent file <%s> not removed: %s", name.c_str(), std::strerror(errno));
        return -1;
    }
    return 0;
}

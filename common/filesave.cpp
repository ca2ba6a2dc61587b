#include "filesave.h"

#include "log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

std::string folder_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Writes everything or fails: 0, or the error number (ENOSPC when the file system took nothing).
int write_all(int fd, const char *data, size_t size)
{
    while (size > 0) {
        ssize_t written = write(fd, data, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            return errno;
        }
        if (written == 0) {
            return ENOSPC;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return 0;
}

const char *error_text(int error, char *buffer, size_t size)
{
    return strerror_r(error, buffer, size);
}

} // namespace

int filesave_Replace(const std::string &path, const void *data, size_t size, mode_t mode)
{
    const std::string companion = path + ".tmp";
    // A companion left by an interrupted write is removed; the new one must be a fresh file of our
    // own (O_EXCL, no link followed), so its mode is the one asked whatever was there.
    unlink(companion.c_str());
    int fd;
    do {
        fd = open(companion.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return errno;
    }
    int error = write_all(fd, static_cast<const char *>(data), size);
    if (error == 0 && fsync(fd) != 0) {
        error = errno;
    }
    if (close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && rename(companion.c_str(), path.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        unlink(companion.c_str());
        return error;
    }
    // The rename reaches the medium with the folder.
    int folder = open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        fsync(folder);
        close(folder);
    }
    return 0;
}

unsigned long long filesave_Free_Bytes(const std::string &path)
{
    struct statvfs info {};
    if (statvfs(path.c_str(), &info) != 0) {
        return 0;
    }
    return static_cast<unsigned long long>(info.f_bavail) * info.f_frsize;
}

filesave_Log::filesave_Log(std::string name) : what(std::move(name)) {}

void filesave_Log::failed(int error, int64_t now_s)
{
    char buffer[128];
    std::lock_guard<std::mutex> lock(mutex);
    ++count;
    if (count == 1) {
        log_Syslog(LOG_ERR, "%s not saved: %s", what.c_str(), error_text(error, buffer, sizeof buffer));
        last_line_s = now_s;
        return;
    }
    if (now_s - last_line_s >= FILESAVE_LOG_INTERVAL_S) {
        log_Syslog(LOG_ERR, "%s still not saved: %llu failures since the first, last %s", what.c_str(),
                   static_cast<unsigned long long>(count), error_text(error, buffer, sizeof buffer));
        last_line_s = now_s;
    }
}

void filesave_Log::saved()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (count == 0) {
        return;
    }
    log_Syslog(LOG_NOTICE, "%s saved again after %llu failed saves", what.c_str(),
               static_cast<unsigned long long>(count));
    count = 0;
}

bool filesave_Log::failing() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return count > 0;
}

uint64_t filesave_Log::failures() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return count;
}

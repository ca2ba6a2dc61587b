#include "jsondoc.h"

#include "boardroot.h"
#include "clock.h"
#include "filesave.h"
#include "log.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t read_buffer_start = 1024;
constexpr const char *companion_suffix = ".tmp";

bool path_fits(const char *path)
{
    return path && *path && std::strlen(path) <= JSONDOC_PATH_MAX;
}

int open_read_only(const std::string &path)
{
    int fd;
    do {
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Reads up to the first NUL or the end of the file into a malloc'd, NUL-terminated buffer.
// Null when the read fails, memory runs out or more than JSONDOC_FILE_MAX bytes come before either
// (*too_large set then); *length is the number of bytes before the NUL.
char *read_text(int fd, size_t *length, bool *too_large)
{
    size_t capacity = read_buffer_start;
    char *buffer = static_cast<char *>(std::malloc(capacity));
    size_t used = 0;
    while (buffer) {
        if (used > JSONDOC_FILE_MAX) {
            *too_large = true;
            break;
        }
        if (used + 1 >= capacity) {
            // One byte beyond the limit is room enough to see that a file passes it.
            size_t larger = std::min(capacity * 2, JSONDOC_FILE_MAX + 2);
            char *grown = static_cast<char *>(std::realloc(buffer, larger));
            if (!grown) {
                break;
            }
            buffer = grown;
            capacity = larger;
        }
        ssize_t n = read(fd, buffer + used, capacity - 1 - used);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            break;
        }
        const void *nul = std::memchr(buffer + used, 0, static_cast<size_t>(n));
        if (nul) {
            used = static_cast<size_t>(static_cast<const char *>(nul) - buffer);
            n = 0;
        } else {
            used += static_cast<size_t>(n);
        }
        if (n == 0) {
            buffer[used] = 0;
            *length = used;
            return buffer;
        }
    }
    std::free(buffer);
    return nullptr;
}

// Opens a regular file for reading without following a symbolic link at its name and without
// waiting on a FIFO; -1 (errno set) for anything else.
int open_regular_file(const std::string &path)
{
    int fd;
    do {
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return -1;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

json_Item_t *parse_file(int fd, const char *path)
{
    size_t length = 0;
    bool too_large = false;
    char *text = read_text(fd, &length, &too_large);
    close(fd);
    if (too_large) {
        log_Syslog(LOG_ERR, "Document file too large: %s", path);
    }
    json_Item_t *tree = (text && length > 0) ? json_Parse(text) : nullptr;
    std::free(text);
    return tree;
}

// The failure story of each path saved through jsondoc_Save: a file that cannot be written for
// hours (a full data partition) is logged once, then once a minute (filesave_Log).
filesave_Log &save_log(const std::string &path)
{
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<filesave_Log>> &logs =
        *new std::map<std::string, std::unique_ptr<filesave_Log>>;
    std::lock_guard<std::mutex> lock(mutex);
    std::unique_ptr<filesave_Log> &log = logs[path];
    if (!log) {
        log = std::make_unique<filesave_Log>(path);
    }
    return *log;
}

int64_t now_seconds()
{
    return static_cast<int64_t>(clock_Monotonic_ns() / 1000000000ull);
}

} // namespace

json_Item_t *jsondoc_Load(const char *path)
{
    if (!path_fits(path)) {
        return nullptr;
    }
    std::string file = boardroot_Path(path);
    int fd = open_read_only(file);
    if (fd < 0) {
        fd = open_read_only(file + companion_suffix);
    }
    if (fd < 0) {
        return nullptr;
    }
    return parse_file(fd, path);
}

json_Item_t *jsondoc_Load_Regular_File(const char *path)
{
    if (!path_fits(path)) {
        return nullptr;
    }
    std::string file = boardroot_Path(path);
    int fd = open_regular_file(file);
    if (fd < 0 && errno == ENOENT) {
        fd = open_regular_file(file + companion_suffix);
    }
    if (fd < 0) {
        return nullptr;
    }
    return parse_file(fd, path);
}

bool jsondoc_Save(const json_Item_t *tree, const char *path)
{
    char *text = json_Print_Unformatted(tree);
    bool saved = jsondoc_Save_Text(text, path);
    json_Free(text);
    return saved;
}

bool jsondoc_Save_Text(const char *text, const char *path)
{
    if (!text) {
        log_Syslog(LOG_ERR, "Could not serialize json");
        return false;
    }
    int error = jsondoc_Write_Text(text, path);
    // Kept by host path: each board root (a test's) has its own story.
    filesave_Log &log = save_log(path_fits(path) ? boardroot_Path(path) : std::string(path ? path : ""));
    if (error != 0) {
        log.failed(error, now_seconds());
        return false;
    }
    log.saved();
    return true;
}

int jsondoc_Write(const json_Item_t *tree, const char *path)
{
    char *text = json_Print_Unformatted(tree);
    const int error = jsondoc_Write_Text(text, path);
    json_Free(text);
    return error;
}

int jsondoc_Write_Text(const char *text, const char *path)
{
    if (!text) {
        return ENOMEM;
    }
    if (!path_fits(path)) {
        return path && *path ? ENAMETOOLONG : ENOENT;
    }
    return filesave_Replace(boardroot_Path(path), text, std::strlen(text), 0600);
}

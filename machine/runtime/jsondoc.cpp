#include "jsondoc.h"

#include "boardroot.h"
#include "log.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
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

void log_error(const char *format, int error)
{
    char text[128];
    log_Syslog(LOG_ERR, format, strerror_r(error, text, sizeof text));
}

void log_failed_save()
{
    log_Syslog(LOG_ERR, "Could not save document");
}

std::string folder_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Flushes a file or folder to storage; the flush result is not used.
bool sync_path(const std::string &path, int flags)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0) {
        return false;
    }
    fsync(fd);
    close(fd);
    return true;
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
        log_failed_save();
        return false;
    }
    if (!path_fits(path)) {
        log_error("Could not open document file: %s", path && *path ? ENAMETOOLONG : ENOENT);
        log_failed_save();
        return false;
    }
    std::string file = boardroot_Path(path);
    std::string companion = file + companion_suffix;

    // A stale companion is removed, and the new one must be a fresh file: O_EXCL with O_NOFOLLOW
    // refuses anything (a planted link above all) that appears at the name in between.
    unlink(companion.c_str());
    int fd = open(companion.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        log_error("Could not open document file: %s", errno);
        log_failed_save();
        return false;
    }
    size_t length = std::strlen(text);
    ssize_t written;
    do {
        written = write(fd, text, length);
    } while (written < 0 && errno == EINTR);
    if (written < 0 || static_cast<size_t>(written) < length) {
        if (written < 0) {
            log_error("Could not write document to file: %s", errno);
        } else {
            log_Syslog(LOG_ERR, "Could not write document to file: Disk full?");
        }
        close(fd);
        log_failed_save();
        return false;
    }
    if (fsync(fd) < 0) {
        log_error("Could not sync: %s", errno);
        close(fd);
        log_failed_save();
        return false;
    }
    close(fd);

    if (rename(companion.c_str(), file.c_str()) < 0) {
        log_error("Could not rename document file: %s", errno);
        log_failed_save();
        return false;
    }
    if (!sync_path(file, 0)) {
        log_error("Could not open document file: %s", errno);
        log_failed_save();
        return true;
    }
    if (!sync_path(folder_of(file), O_DIRECTORY)) {
        log_error("Could not open document directory: %s", errno);
        log_failed_save();
    }
    return true;
}

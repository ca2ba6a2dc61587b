/*
 * Replaces a destination file by filling a temporary file in the same folder and renaming it over
 * the destination. The data is synced before the rename and the folder after it, so a crash should
 * leave either the old file or the complete new one. Failures return -1 with errno describing the
 * first error, and the temporary file is unlinked. Temporary files left by an interrupted run are
 * found again by their name pattern.
 */
#include "instfile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string folder_of(const std::string &path)
{
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    // A slash at index 0 means the parent is the root, where substr would give an empty string:
    // "/app" yields "/", "/opt/app" yields "/opt".
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string &path)
{
    std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool write_all(int fd, const char *bytes, size_t count)
{
    while (count > 0) {
        // write may accept fewer bytes than asked, so the loop advances past what was taken and
        // retries the rest.
        ssize_t written = write(fd, bytes, count);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            if (written == 0) {
                // A zero return sets no errno, so one is supplied for callers that report it.
                errno = ENOSPC;
            }
            return false;
        }
        bytes += written;
        count -= static_cast<size_t>(written);
    }
    return true;
}

// Copies source into the open target, sets the mode and syncs; false with errno set.
bool fill(int source_fd, int target_fd, mode_t mode)
{
    char buffer[64 * 1024];
    for (;;) {
        ssize_t got = read(source_fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            break;
        }
        if (!write_all(target_fd, buffer, static_cast<size_t>(got))) {
            return false;
        }
    }
    // The mode is set after the data and before fsync, so the sync covers both. fchmod is not
    // subject to the umask.
    return fchmod(target_fd, mode) == 0 && fsync(target_fd) == 0;
}

// Closes and, when the fill failed, removes the target; errno of the failure kept.
int finish(int target_fd, const std::string &temp_host, bool good)
{
    // Saved first because close and unlink may overwrite the errno left by fill.
    int error = errno;
    if (close(target_fd) != 0 && good) {
        error = errno;
        good = false;
    }
    if (!good) {
        unlink(temp_host.c_str());
        errno = error;
        return -1;
    }
    return 0;
}

} // namespace

int instfile_Write(int source_fd, const std::string &temp_host, mode_t mode)
{
    // O_EXCL makes an existing path fail here, before finish, so a file this call did not create
    // is never unlinked.
    int target = open(temp_host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (target < 0) {
        return -1;
    }
    return finish(target, temp_host, fill(source_fd, target, mode));
}

int instfile_Write_Beside(int source_fd, const std::string &destination_host, mode_t mode, std::string *temp_host)
{
    // The same folder keeps the later rename within one filesystem. For "/opt/app" the pattern is
    // "/opt/.app.XXXXXX", and mkostemp overwrites the X's in place.
    std::string pattern = folder_of(destination_host) + "/." + name_of(destination_host) + ".XXXXXX";
    int target = mkostemp(&pattern[0], O_CLOEXEC);
    if (target < 0) {
        return -1;
    }
    if (finish(target, pattern, fill(source_fd, target, mode)) != 0) {
        return -1;
    }
    *temp_host = pattern;
    return 0;
}

int instfile_Commit(const std::string &temp_host, const std::string &destination_host)
{
    if (rename(temp_host.c_str(), destination_host.c_str()) != 0) {
        int error = errno;
        unlink(temp_host.c_str());
        errno = error;
        return -1;
    }
    // After the rename, a sync failure still returns -1 although the destination already holds the
    // new file.
    return instfile_Sync_Folder(folder_of(destination_host));
}

int instfile_Install(int source_fd, const std::string &destination_host, mode_t mode)
{
    std::string temp;
    if (instfile_Write_Beside(source_fd, destination_host, mode, &temp) != 0) {
        return -1;
    }
    return instfile_Commit(temp, destination_host);
}

std::vector<std::string> instfile_Leftovers(const std::string &destination_host)
{
    std::string folder = folder_of(destination_host);
    std::string prefix = "." + name_of(destination_host) + ".";
    std::vector<std::string> found;
    DIR *listing = opendir(folder.c_str());
    if (listing == nullptr) {
        return found;
    }
    while (const dirent *entry = readdir(listing)) {
        std::string name = entry->d_name;
        // mkostemp's six characters after the prefix, nothing else.
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        struct stat info {};
        std::string path = folder + "/" + name;
        // lstat does not follow symbolic links, so a link with a matching name is left out.
        if (lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            found.push_back(path);
        }
    }
    closedir(listing);
    return found;
}

int instfile_Remove_Leftovers(const std::string &destination_host)
{
    int removed = 0;
    for (const std::string &path : instfile_Leftovers(destination_host)) {
        if (unlink(path.c_str()) == 0) {
            ++removed;
        }
    }
    return removed;
}

int instfile_Sync_Folder(const std::string &folder_host)
{
    int fd = open(folder_host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    int result = fsync(fd);
    // Keeps the fsync error from being replaced by close.
    int error = errno;
    close(fd);
    errno = error;
    return result;
}

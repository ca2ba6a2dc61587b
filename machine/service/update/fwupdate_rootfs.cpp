// The root file system installer (fwupdate_Install_Rootfs) and the whole-archive check it runs
// first (fwupdate_Archive_Check).
//
// Order, so that the boot flag names a slot that holds a whole system at every moment, whatever
// fails and wherever the process is killed:
//   1. the archive is read whole (one gzip stream with its CRC and length, a tar stream of
//      headers with their checksums, their contents and the end marker): a bad archive never
//      touches the other slot;
//   2. the boot flag is pointed away from the slot about to be written (to the running one);
//   3. format, mount, extract, copy the movies, sync, unmount (each with a time limit);
//   4. only then the boot flag names the new slot ("try_<slot>"), with the marker that keeps it
//      across this program's starts until the reboot (boot.h).
// The check also refuses an archive whose entries would land outside the folder it is extracted
// into: a name (or a hard link's target) that is absolute or has a ".." part, or an entry beneath a
// symbolic link of the archive itself. After the extraction every path of the new system that the
// installer checks or copies into is resolved inside it as if it were "/" (openat2 with
// RESOLVE_IN_ROOT): an absolute link of the new system points into it, never into the running
// system or, under a board root, the host; cp gets the folder so resolved, with no link left on
// its way.
// The temporary mount folder is removed in every case; leftovers of an installation that was cut
// short (a folder "/tmp/rootfs.XXXXXX", mounted or not) are unmounted and removed first.
#include "fwupdate.h"

#include "boardroot.h"
#include "boot.h"
#include "cmdrun.h"
#include "display.h"
#include "log.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/openat2.h>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace {

const unsigned TAR_BLOCK = 512;
const char *const MOUNT_PREFIX = "rootfs.";

// One root file system installation at a time (the USB road and the image manager).
std::mutex install_mutex;

// ---- The archive check ----

// The unsigned value of a tar header's octal (or base-256) number field; false when it is neither.
bool tar_number(const unsigned char *field, size_t length, uint64_t *value)
{
    *value = 0;
    if (field[0] & 0x80) {
        // Base-256: the first byte's high bit marks it, the rest is big-endian.
        if (field[0] != 0x80) {
            return false; // negative or beyond 64 bits
        }
        for (size_t i = 1; i < length; ++i) {
            if (*value >> 56) {
                return false;
            }
            *value = (*value << 8) | field[i];
        }
        return true;
    }
    size_t i = 0;
    while (i < length && field[i] == ' ') {
        ++i;
    }
    bool digits = false;
    for (; i < length && field[i] >= '0' && field[i] <= '7'; ++i) {
        if (*value >> 61) {
            return false;
        }
        *value = (*value << 3) | static_cast<uint64_t>(field[i] - '0');
        digits = true;
    }
    for (; i < length; ++i) {
        if (field[i] != ' ' && field[i] != '\0') {
            return false;
        }
    }
    return digits;
}

// A header whose checksum is right (the sum of its bytes with the checksum field read as blanks,
// unsigned as POSIX says or signed as old tars wrote it).
bool tar_header_valid(const unsigned char *block)
{
    uint64_t stored = 0;
    if (!tar_number(block + 148, 8, &stored)) {
        return false;
    }
    int64_t unsigned_sum = 0;
    int64_t signed_sum = 0;
    for (unsigned i = 0; i < TAR_BLOCK; ++i) {
        unsigned char byte = (i >= 148 && i < 156) ? ' ' : block[i];
        unsigned_sum += byte;
        signed_sum += static_cast<signed char>(byte);
    }
    return static_cast<int64_t>(stored) == unsigned_sum || static_cast<int64_t>(stored) == signed_sum;
}

bool all_zero(const unsigned char *bytes, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

// Reads the gzip stream block by block. zlib checks each member's CRC-32 and length at its end.
class Gzip_Blocks {
public:
    explicit Gzip_Blocks(int fd) : file(gzdopen(fd, "rb")) {}
    ~Gzip_Blocks()
    {
        if (file != nullptr) {
            gzclose_r(file);
        }
    }
    bool opened() const { return file != nullptr; }
    // 1 a whole block, 0 the clean end of the stream, -1 an error (its text in *why).
    int next(unsigned char *block, std::string *why)
    {
        int got = gzread(file, block, TAR_BLOCK);
        int code = Z_OK;
        const char *text = gzerror(file, &code);
        if (got < 0 || code != Z_OK) {
            std::string message = text != nullptr && *text != '\0' ? text : "unreadable";
            // zlib names the stream "<fd:N>" in front of its message.
            if (message[0] == '<' && message.find(">: ") != std::string::npos) {
                message.erase(0, message.find(">: ") + 3);
            }
            *why = "gzip stream: " + message;
            return -1;
        }
        if (gzdirect(file)) {
            *why = "not gzip data";
            return -1;
        }
        if (got == 0) {
            return 0;
        }
        if (static_cast<unsigned>(got) < TAR_BLOCK) {
            *why = "the tar stream ends inside a block";
            return -1;
        }
        return 1;
    }

private:
    gzFile file;
};

// The most a long name or a pax header of an archive may hold; a bigger one is refused.
const size_t LONG_HEADER_MAX = 64 * 1024;

// A name of the archive for a log line: printable characters only, and not too long.
std::string shown_name(const std::string &name)
{
    std::string shown;
    for (char c : name.substr(0, 128)) {
        shown += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    return name.size() > 128 ? shown + "..." : shown;
}

// A field of a header up to its first NUL.
std::string header_text(const unsigned char *field, size_t length)
{
    size_t used = 0;
    while (used < length && field[used] != '\0') {
        ++used;
    }
    return std::string(reinterpret_cast<const char *>(field), used);
}

// An entry name as the parts it is made of ("." and empty parts left out); false when it leaves
// the folder it is extracted into: absolute, or with a ".." part.
bool name_parts(const std::string &name, std::vector<std::string> *parts)
{
    parts->clear();
    if (!name.empty() && name[0] == '/') {
        return false;
    }
    std::string::size_type start = 0;
    while (start <= name.size()) {
        std::string::size_type end = name.find('/', start);
        if (end == std::string::npos) {
            end = name.size();
        }
        std::string part = name.substr(start, end - start);
        if (part == "..") {
            return false;
        }
        if (!part.empty() && part != ".") {
            parts->push_back(part);
        }
        start = end + 1;
    }
    return true;
}

std::string joined(const std::vector<std::string> &parts, size_t count)
{
    std::string path;
    for (size_t i = 0; i < count; ++i) {
        path += (i == 0 ? "" : "/") + parts[i];
    }
    return path;
}

// The "path" and "linkpath" records of a pax header ("<length> <key>=<value>\n" each).
void pax_records(const std::string &data, std::string *path, std::string *link)
{
    size_t at = 0;
    while (at < data.size()) {
        size_t space = data.find(' ', at);
        if (space == std::string::npos) {
            return;
        }
        unsigned long length = std::strtoul(data.c_str() + at, nullptr, 10);
        if (length == 0 || at + length > data.size()) {
            return;
        }
        std::string record = data.substr(space + 1, at + length - space - 1);
        if (!record.empty() && record.back() == '\n') {
            record.pop_back();
        }
        size_t equals = record.find('=');
        if (equals != std::string::npos) {
            std::string key = record.substr(0, equals);
            if (key == "path") {
                *path = record.substr(equals + 1);
            } else if (key == "linkpath") {
                *link = record.substr(equals + 1);
            }
        }
        at += length;
    }
}

// Where the archive's entries would land: "" when inside the folder it is extracted into, else
// why not. Long names (GNU 'L' and 'K' entries, pax headers) count as the names they give.
class Entry_Names {
public:
    // Takes the data of a header that names the next entry (types 'L', 'K', 'x', 'g').
    std::string take_long(char type, const std::string &data)
    {
        std::string path;
        std::string link;
        if (type == 'L') {
            path = data.substr(0, data.find('\0'));
        } else if (type == 'K') {
            link = data.substr(0, data.find('\0'));
        } else {
            pax_records(data, &path, &link);
        }
        if (type == 'g') {
            // Global records name no entry of their own: they may not leave the folder either.
            std::vector<std::string> parts;
            if ((!path.empty() && !name_parts(path, &parts)) || (!link.empty() && !name_parts(link, &parts))) {
                return "a global header's name leaves the archive: " + shown_name(path.empty() ? link : path);
            }
            return "";
        }
        if (!path.empty()) {
            next_path_ = path;
        }
        if (!link.empty()) {
            next_link_ = link;
        }
        return "";
    }
    // Checks an entry's header (its names, or the long ones given before it).
    std::string check(const unsigned char *block)
    {
        std::string name = header_text(block, 100);
        // POSIX ustar keeps the front of a long name in its prefix field; GNU's own format uses
        // those bytes otherwise.
        if (std::memcmp(block + 257, "ustar\0", 6) == 0) {
            std::string prefix = header_text(block + 345, 155);
            if (!prefix.empty()) {
                name = prefix + "/" + name;
            }
        }
        std::string link = header_text(block + 157, 100);
        if (!next_path_.empty()) {
            name = next_path_;
        }
        if (!next_link_.empty()) {
            link = next_link_;
        }
        next_path_.clear();
        next_link_.clear();
        char type = static_cast<char>(block[156]);
        std::vector<std::string> parts;
        if (!name_parts(name, &parts)) {
            return "an entry's name leaves the archive: " + shown_name(name);
        }
        // A hard link's target is a name of the archive; a symbolic link's points anywhere in the
        // new system (it is resolved there).
        std::vector<std::string> target;
        if (type == '1' && !name_parts(link, &target)) {
            return "a hard link leaves the archive: " + shown_name(name) + " -> " + shown_name(link);
        }
        for (size_t count = 1; count < parts.size(); ++count) {
            if (links_.count(joined(parts, count)) != 0) {
                return "an entry lies beneath a symbolic link of the archive: " + shown_name(name);
            }
        }
        if (type == '2') {
            links_.insert(joined(parts, parts.size()));
        }
        return "";
    }

private:
    std::string next_path_;
    std::string next_link_;
    std::set<std::string> links_; // the archive's symbolic links, by their names
};

// The archive's verdict: "" when whole, else why not.
std::string archive_problem(int fd)
{
    Gzip_Blocks blocks(fd);
    if (!blocks.opened()) {
        close(fd);
        return "cannot be read";
    }
    unsigned char block[TAR_BLOCK];
    std::string why;
    uint64_t headers = 0;
    bool ended = false;
    Entry_Names names;
    for (;;) {
        int got = blocks.next(block, &why);
        if (got < 0) {
            return why;
        }
        if (got == 0) {
            break;
        }
        if (ended) {
            // After the end marker only the zero padding of the last record may follow.
            if (!all_zero(block, TAR_BLOCK)) {
                return "data after the end of the tar stream";
            }
            continue;
        }
        if (all_zero(block, TAR_BLOCK)) {
            ended = true;
            continue;
        }
        if (!tar_header_valid(block)) {
            return "a tar header's checksum is wrong";
        }
        ++headers;
        uint64_t size = 0;
        if (!tar_number(block + 124, 12, &size)) {
            return "a tar header's size is unreadable";
        }
        // Links, devices, folders and fifos carry no data blocks, whatever their size field says.
        char type = static_cast<char>(block[156]);
        if (type >= '1' && type <= '6') {
            size = 0;
        }
        bool long_header = type == 'L' || type == 'K' || type == 'x' || type == 'g';
        if (long_header && size > LONG_HEADER_MAX) {
            return "a long name or extended header is too large";
        }
        if (!long_header) {
            std::string problem = names.check(block);
            if (!problem.empty()) {
                return problem;
            }
        }
        std::string data;
        for (uint64_t left = (size + TAR_BLOCK - 1) / TAR_BLOCK; left > 0; --left) {
            got = blocks.next(block, &why);
            if (got < 0) {
                return why;
            }
            if (got == 0) {
                return "the tar stream ends inside an entry";
            }
            if (long_header) {
                data.append(reinterpret_cast<const char *>(block), TAR_BLOCK);
            }
        }
        if (long_header) {
            data.resize(static_cast<size_t>(size));
            std::string problem = names.take_long(type, data);
            if (!problem.empty()) {
                return problem;
            }
        }
    }
    if (headers == 0) {
        return "no entries";
    }
    if (!ended) {
        return "the tar stream has no end";
    }
    return "";
}

// ---- The slots, the mount table and the boot flag ----

bool read_text(const std::string &board_path, std::string *text)
{
    std::ifstream file(boardroot_Path(board_path));
    if (!file) {
        return false;
    }
    std::stringstream content;
    content << file.rdbuf();
    *text = content.str();
    return true;
}

// The mount points of a device in the board's mount table; false when the table cannot be read.
bool mount_points(const std::string &device, std::vector<std::string> *points)
{
    std::string table;
    if (!read_text("/proc/mounts", &table)) {
        log_Syslog(LOG_ERR, "could not read /proc/mounts");
        return false;
    }
    for (const fwupdate_Mount_t &mount : fwupdate_Mount_Table(table)) {
        if (mount.device == device) {
            points->push_back(mount.point);
        }
    }
    return true;
}

bool is_mounted_at(const std::string &table, const std::string &point)
{
    for (const fwupdate_Mount_t &mount : fwupdate_Mount_Table(table)) {
        if (mount.point == point) {
            return true;
        }
    }
    return false;
}

bool is_mount_folder_name(const std::string &name)
{
    return name.size() == std::strlen(MOUNT_PREFIX) + 6 && name.compare(0, std::strlen(MOUNT_PREFIX), MOUNT_PREFIX) == 0;
}

int unmount(const std::string &folder_host)
{
    return cmd_Run({"/bin/umount", folder_host}, FWUPDATE_MOUNT_LIMIT_MS);
}

// Folders "/tmp/rootfs.XXXXXX" of installations that were cut short: unmounted when the table
// says they are, then removed (only when empty: never a tree that may still be a mounted slot).
void remove_leftover_mount_folders()
{
    std::string tmp = boardroot_Path("/tmp");
    DIR *listing = opendir(tmp.c_str());
    if (listing == nullptr) {
        return;
    }
    std::vector<std::string> names;
    while (const dirent *entry = readdir(listing)) {
        if (is_mount_folder_name(entry->d_name)) {
            names.push_back(entry->d_name);
        }
    }
    closedir(listing);
    std::string table;
    read_text("/proc/mounts", &table);
    for (const std::string &name : names) {
        std::string folder = tmp + "/" + name;
        // Only the kernel's table says that one is mounted.
        if (is_mounted_at(table, "/tmp/" + name)) {
            unmount(folder);
        }
        rmdir(folder.c_str());
    }
}

// The boot flag may not name the slot that is about to be written: it is pointed at the other
// one (the running system) before anything touches the target. 0, or -1 when it could not be.
int flag_away_from(int target_slot)
{
    int other = target_slot == 1 ? 2 : 1;
    boot_Pending_Clear(); // no start may keep a "try" of the slot about to be written
    cmd_Run({"modprobe", "mtd_dataflash"}, BOOT_TOOL_LIMIT_MS);
    std::string flag;
    int result = 0;
    bool safe = boot_Flag_Read(&flag) == 0 &&
                (flag == "active_" + std::to_string(other) || flag == "try_" + std::to_string(other));
    if (!safe) {
        result = boot_Flag_Set("active_" + std::to_string(other));
    }
    cmd_Run({"rmmod", "mtd_dataflash"}, BOOT_TOOL_LIMIT_MS);
    return result;
}

int flag_try(int target_slot)
{
    cmd_Run({"modprobe", "mtd_dataflash"}, BOOT_TOOL_LIMIT_MS);
    int result = boot_Flag_Set_Try(target_slot);
    cmd_Run({"rmmod", "mtd_dataflash"}, BOOT_TOOL_LIMIT_MS);
    return result;
}

// Unmounts and removes the mount folder; false when it stays mounted.
bool release_folder(const std::string &folder)
{
    if (unmount(folder) != 0) {
        log_Syslog(LOG_ERR, "could not unmount %s", folder.substr(boardroot_Root().size()).c_str());
        return false;
    }
    rmdir(folder.c_str());
    return true;
}

// ---- Paths of the new system ----

// Opens a path of the new system as if its folder were "/": every link on the way, absolute or
// with "..", stays inside it. -1 with errno set.
int open_in_root(int root, const char *path, uint64_t flags)
{
    struct open_how how {};
    how.flags = flags | O_CLOEXEC;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    return static_cast<int>(syscall(SYS_openat2, root, path, &how, sizeof how));
}

// The host path of an open folder, as the kernel resolved it; "" when it cannot be read.
std::string folder_path(int fd)
{
    char path[4096];
    ssize_t length = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : "";
}

// A folder of the new system (mounted at folder) as a path for an outside program: the mount
// folder followed by the path the folder resolves to inside the new system, which holds no link.
// false with errno set when it does not resolve to a folder of the new system.
bool resolve_in_root(const std::string &folder, const char *path, std::string *resolved, int *error)
{
    int root = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
        *error = errno;
        return false;
    }
    int inside = open_in_root(root, path, O_PATH | O_DIRECTORY);
    *error = errno;
    std::string top = folder_path(root);
    close(root);
    if (inside < 0) {
        return false;
    }
    std::string at = folder_path(inside);
    close(inside);
    if (top.empty() || at.compare(0, top.size(), top) != 0 || (at.size() > top.size() && at[top.size()] != '/')) {
        *error = EXDEV;
        return false;
    }
    *resolved = folder + at.substr(top.size());
    return true;
}

// The running system's movies into a new system whose GUI folder has none.
void copy_movies(const std::string &folder)
{
    std::string gui;
    int error = 0;
    if (!resolve_in_root(folder, "opt/vrd/Velloscreen", &gui, &error)) {
        if (error == ENOENT || error == ENOTDIR) {
            // No GUI folder in the new system: nothing to copy into.
            log_Syslog(LOG_WARNING, "could not copy movies to new rootfs");
        } else {
            log_Syslog(LOG_WARNING, "could not check movies directory");
        }
        return;
    }
    struct stat info {};
    if (lstat((gui + "/movies").c_str(), &info) == 0) {
        return; // the new system brings its own
    }
    if (errno != ENOENT) {
        log_Syslog(LOG_WARNING, "could not check movies directory");
        return;
    }
    if (cmd_Run({"/bin/cp", "-a", boardroot_Path("/opt/vrd/Velloscreen/movies"), gui + "/"}, FWUPDATE_EXTRACT_LIMIT_MS) !=
        0) {
        log_Syslog(LOG_WARNING, "could not copy movies to new rootfs");
    }
}

int install_into(const std::string &archive_host, const std::string &target, int slot)
{
    std::vector<std::string> points;
    if (!mount_points(target, &points)) {
        return 1;
    }
    if (!points.empty()) {
        log_Syslog(LOG_ERR, "%s is mounted, not formatting it", target.c_str());
        return 1;
    }
    if (flag_away_from(slot) != 0) {
        return 1;
    }
    int status = cmd_Run({"/sbin/mkfs.ext4", "-F", boardroot_Path(target)}, FWUPDATE_MKFS_LIMIT_MS);
    if (status != 0) {
        log_Syslog(LOG_ERR, "could not mkfs.ext4 %s", target.c_str());
        return 1;
    }
    std::string folder = boardroot_Path("/tmp/rootfs.XXXXXX");
    if (mkdtemp(&folder[0]) == nullptr) {
        log_Syslog(LOG_ERR, "could not create mountpoint: %s", std::strerror(errno));
        return 1;
    }
    status = cmd_Run({"/bin/mount", "-t", "ext4", "-o", "noatime,noexec,silent", boardroot_Path(target), folder},
                     FWUPDATE_MOUNT_LIMIT_MS);
    if (status != 0) {
        log_Syslog(LOG_ERR, "could not mount %s to %s: exit status %d", target.c_str(),
                   folder.substr(boardroot_Root().size()).c_str(), status);
        rmdir(folder.c_str());
        return 1;
    }
    display_Firmware_Progress(FWUPDATE_BOARD_TARGET, 700);
    if (cmd_Run({"/bin/tar", "xzfm", archive_host, "-C", folder}, FWUPDATE_EXTRACT_LIMIT_MS) != 0) {
        log_Syslog(LOG_ERR, "could not extract rootfs update");
        release_folder(folder);
        return 1;
    }
    copy_movies(folder);
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool synced = fd >= 0 && syncfs(fd) == 0;
    if (fd >= 0) {
        close(fd);
    }
    if (!synced) {
        log_Syslog(LOG_ERR, "could not sync the new rootfs: %s", std::strerror(errno));
        release_folder(folder);
        return 1;
    }
    if (!release_folder(folder)) {
        return 1;
    }
    display_Firmware_Progress(FWUPDATE_BOARD_TARGET, 800);
    if (flag_try(slot) != 0) {
        return 1;
    }
    display_Firmware_Progress(FWUPDATE_BOARD_TARGET, 900);
    display_Firmware_Progress(FWUPDATE_BOARD_TARGET, 1000);
    return 0;
}

} // namespace

std::vector<fwupdate_Mount_t> fwupdate_Mount_Table(const std::string &text)
{
    std::vector<fwupdate_Mount_t> table;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        fwupdate_Mount_t mount;
        if (fields >> mount.device >> mount.point) {
            table.push_back(std::move(mount));
        }
    }
    return table;
}

int fwupdate_Archive_Check(const char *archive)
{
    int fd = open(boardroot_Path(archive).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    std::string problem;
    if (fd < 0) {
        problem = std::strerror(errno);
    } else if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        problem = "not a regular file";
        close(fd);
    } else {
        problem = archive_problem(fd); // the stream owns the descriptor
    }
    if (!problem.empty()) {
        log_Syslog(LOG_ERR, "rootfs update %s is not a whole archive: %s", archive, problem.c_str());
        return -1;
    }
    return 0;
}

void fwupdate_Rootfs_Leftovers_Remove()
{
    remove_leftover_mount_folders();
}

int fwupdate_Install_Rootfs(const char *archive)
{
    std::unique_lock<std::mutex> lock(install_mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        log_Syslog(LOG_ERR, "a rootfs update is already being applied");
        return 1;
    }
    std::string cmdline;
    if (boot_Kernel_Cmdline(&cmdline) != 0) {
        return 1;
    }
    int slot = boot_Rootfs_Slot(cmdline) == 1 ? 2 : 1;
    std::string target = slot == 2 ? "/dev/mmcblk0p2" : "/dev/mmcblk0p1";
    log_Syslog(LOG_INFO, "applying rootfs update to %s", target.c_str());
    display_Firmware_Progress(FWUPDATE_BOARD_TARGET, 600);
    remove_leftover_mount_folders();
    if (fwupdate_Archive_Check(archive) != 0) {
        return 1;
    }
    return install_into(boardroot_Path(archive), target, slot);
}

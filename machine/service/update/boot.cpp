#include "boot.h"

#include "boardroot.h"
#include "cmdrun.h"
#include "instfile.h"
#include "log.h"
#include "main_process.h"

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const size_t PROGRAM_PATH_MAX = 255;

std::string first_line(const std::string &text)
{
    return text.substr(0, text.find('\n'));
}

// fw_printenv's first line, or "" after the error line.
std::string printenv(const std::vector<std::string> &argv, const char *empty_message)
{
    std::string output;
    int status = cmd_Run(argv, BOOT_TOOL_LIMIT_MS, &output);
    if (status == CMD_NOT_STARTED) {
        log_Syslog(LOG_ERR, "fw_printenv: %s", std::strerror(errno != 0 ? errno : ENOENT));
        return "";
    }
    std::string line = first_line(output);
    if (line.empty()) {
        log_Syslog(LOG_ERR, "%s", empty_message);
    }
    return line;
}

int remount(const char *mode)
{
    return cmd_Run({"/bin/mount", "-o", std::string("remount,") + mode, boardroot_Path("/")}, BOOT_TOOL_LIMIT_MS);
}

// The root file system back to read-only; a failure is an error, not a state to run on quietly.
void remount_read_only()
{
    if (remount("ro") != 0) {
        log_Syslog(LOG_ERR, "couldn't remount / ro, running rw");
    }
}

// The first element of the process's own command line, or false after the error line.
bool own_program(std::string *path)
{
    FILE *file = std::fopen(boardroot_Path("/proc/self/cmdline").c_str(), "re");
    if (file == nullptr) {
        log_Syslog(LOG_ERR, "could not read cmdline");
        return false;
    }
    char text[PROGRAM_PATH_MAX + 1] = {};
    size_t got = std::fread(text, 1, PROGRAM_PATH_MAX, file);
    std::fclose(file);
    *path = std::string(text, strnlen(text, got));
    return true;
}

// Whether the last marking kept an installation's "try", and whether this start installed its own
// program (read later by the image manager's start).
std::atomic<bool> update_pending{false};
std::atomic<bool> self_update_applied{false};

// The first line of a board file, "" when it cannot be read.
std::string board_file_line(const char *board_path)
{
    FILE *file = std::fopen(boardroot_Path(board_path).c_str(), "re");
    if (file == nullptr) {
        return "";
    }
    char text[256];
    bool read = std::fgets(text, sizeof text, file) != nullptr;
    std::fclose(file);
    return read ? first_line(text) : "";
}

// What the marker holds for a flag set in this boot.
std::string pending_text(const std::string &flag)
{
    return flag + " " + board_file_line(BOOT_ID_FILE);
}

std::string marker_temp()
{
    return boardroot_Path(BOOT_PENDING_MARKER) + ".tmp";
}

// The marker, whole or not at all: written beside its name and renamed over it.
bool write_marker(const std::string &text)
{
    std::string marker = boardroot_Path(BOOT_PENDING_MARKER);
    std::string temp = marker_temp();
    unlink(temp.c_str());
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    std::string line = text + "\n";
    bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    written = close(fd) == 0 && written;
    if (!written || rename(temp.c_str(), marker.c_str()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    return true;
}

// The kept program as this program itself wrote it: a regular file of this program's user with
// one link, written by nobody else, opened without following a link. The descriptor, or -1 with
// the reason in *why.
int open_kept(std::string *why)
{
    int fd = open(boardroot_Path(BOOT_PROGRAM_KEPT).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *why = errno == ELOOP ? "a link" : std::strerror(errno);
        return -1;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        *why = "not a regular file";
    } else if (info.st_uid != geteuid()) {
        *why = "not this program's file";
    } else if (info.st_nlink != 1) {
        *why = "a file of more than one link";
    } else if ((info.st_mode & 022) != 0) {
        *why = "writable by others";
    } else {
        return fd;
    }
    close(fd);
    return -1;
}

// Removes the kept program and syncs its folder.
void remove_kept()
{
    std::string kept = boardroot_Path(BOOT_PROGRAM_KEPT);
    if (unlink(kept.c_str()) == 0) {
        instfile_Sync_Folder(kept.substr(0, kept.rfind('/')));
    }
}

// The self-update's copy beside the installed program, left by a self-update cut short (the
// staged program it came from is still there and is started again; its self-update writes the
// copy anew). Only at a start that is not a self-update.
void remove_self_update_leftover()
{
    std::string copy = boardroot_Path(BOOT_PROGRAM_COPY);
    struct stat info {};
    if (lstat(copy.c_str(), &info) != 0) {
        return;
    }
    if (remount("rw") != 0) {
        log_Syslog(LOG_ERR, "could not remove %s of a self-update cut short: couldn't mount / rw", BOOT_PROGRAM_COPY);
        return;
    }
    if (unlink(copy.c_str()) == 0) {
        log_Syslog(LOG_INFO, "removed %s of a self-update cut short", BOOT_PROGRAM_COPY);
        instfile_Sync_Folder(copy.substr(0, copy.rfind('/')));
    } else {
        log_Syslog(LOG_WARNING, "could not remove %s: %s", BOOT_PROGRAM_COPY, std::strerror(errno));
    }
    remount_read_only();
}

// A start that is not a self-update: a program kept over a reboot is staged as the start script's
// "/tmp/Kestrin.new" and this process ends, so that the script starts it (and its self-update
// installs it). False when there is nothing to stage, or it could not be staged (logged).
bool stage_kept_program()
{
    std::string kept = boardroot_Path(BOOT_PROGRAM_KEPT);
    for (const std::string &left : instfile_Leftovers(kept)) {
        unlink(left.c_str()); // of a keep cut short by the reboot
    }
    struct stat info {};
    if (lstat(kept.c_str(), &info) != 0) {
        return false;
    }
    std::string why;
    int source = open_kept(&why);
    if (source < 0) {
        log_Syslog(LOG_ERR, "kept machine app update %s refused: %s", BOOT_PROGRAM_KEPT, why.c_str());
        remove_kept();
        return false;
    }
    std::string staged = boardroot_Path(BOOT_PROGRAM_STAGED);
    instfile_Remove_Leftovers(staged);
    bool installed = instfile_Install(source, staged, 0755) == 0;
    int error = errno;
    close(source);
    if (!installed) {
        // Kept for the next start.
        log_Syslog(LOG_ERR, "could not stage the kept machine app update as %s: %s", BOOT_PROGRAM_STAGED,
                   std::strerror(error));
        return false;
    }
    // Staged once: should it fail to start, the start script removes it and starts the installed
    // program, and nothing brings it back.
    remove_kept();
    return true;
}

} // namespace

int boot_Kernel_Cmdline(std::string *line)
{
    FILE *file = std::fopen(boardroot_Path("/proc/cmdline").c_str(), "re");
    if (file == nullptr) {
        log_Syslog(LOG_ERR, "could not open /proc/cmdline");
        return -1;
    }
    char text[4096];
    bool read = std::fgets(text, sizeof text, file) != nullptr;
    std::fclose(file);
    if (!read) {
        log_Syslog(LOG_ERR, "could not read /proc/cmdline");
        return -1;
    }
    *line = first_line(text);
    return 0;
}

int boot_Rootfs_Slot(const std::string &cmdline)
{
    // The kernel's parameters are separated by blanks, and the last "root=" is the one it takes.
    std::string root;
    size_t at = 0;
    while (at < cmdline.size()) {
        const size_t end = std::min(cmdline.find_first_of(" \t\n", at), cmdline.size());
        if (cmdline.compare(at, 5, "root=") == 0 && end - at >= 5) {
            root = cmdline.substr(at + 5, end - at - 5);
        }
        at = end + 1;
    }
    if (root == "/dev/mmcblk0p1") {
        return 1;
    }
    if (root == "/dev/mmcblk0p2") {
        return 2;
    }
    return 0;
}

void boot_Mark_Active_Rootfs()
{
    std::string cmdline;
    if (boot_Kernel_Cmdline(&cmdline) != 0) {
        return;
    }
    int slot = boot_Rootfs_Slot(cmdline);
    if (slot == 0) {
        log_Syslog(LOG_WARNING, "can't find root= in /proc/cmdline or unrecognized root partition");
    }
    unlink(marker_temp().c_str()); // of a marker whose writer was cut short
    cmd_Run({"modprobe", "mtd_dataflash"}, BOOT_TOOL_LIMIT_MS);
    std::string flag;
    boot_Flag_Read(&flag);
    update_pending.store(false);
    if (slot != 0) {
        std::string active = "active_" + std::to_string(slot);
        int other = slot == 1 ? 2 : 1;
        // A "try" of the other slot is kept only when an installation of this very boot set it: the
        // boot loader has not tried it yet. Any other "try" (one it tried and fell back from) goes.
        bool installed_this_boot = flag == "try_" + std::to_string(other) &&
                                   board_file_line(BOOT_PENDING_MARKER) == pending_text(flag);
        if (installed_this_boot) {
            log_Syslog(LOG_INFO, "keeping rootfs update pending in slot %d", other);
            update_pending.store(true);
        } else {
            boot_Pending_Clear();
            if (flag != active) {
                log_Syslog(LOG_INFO, "setting active rootfs %d", slot);
                boot_Flag_Set(active);
            }
        }
    }
    cmd_Run({"rmmod", "mtd_dataflash"}, BOOT_TOOL_LIMIT_MS);
}

bool boot_Rootfs_Update_Pending()
{
    return update_pending.load();
}

int boot_Flag_Set_Try(int slot)
{
    std::string flag = "try_" + std::to_string(slot);
    // The marker first: a start between the two finds it without the flag, and drops it.
    if (!write_marker(pending_text(flag))) {
        log_Syslog(LOG_WARNING, "could not write %s: %s", BOOT_PENDING_MARKER, std::strerror(errno));
    }
    if (boot_Flag_Set(flag) != 0) {
        boot_Pending_Clear();
        return -1;
    }
    return 0;
}

void boot_Pending_Clear()
{
    unlink(boardroot_Path(BOOT_PENDING_MARKER).c_str());
}

int boot_Flag_Read(std::string *value)
{
    std::string line = printenv({"/sbin/fw_printenv", "vrd_bootflag"},
                                "could not read vrd_bootflag. fw_printenv empty output?");
    return boot_Flag_From_Output(line, value);
}

int boot_Flag_From_Output(const std::string &output, std::string *value)
{
    const std::string line = first_line(output);
    const std::string name = "vrd_bootflag=";
    if (line.compare(0, name.size(), name) != 0) {
        value->clear();
        return -1;
    }
    *value = line.substr(name.size());
    return 0;
}

int boot_Flag_Set(const std::string &value)
{
    if (cmd_Run({"/sbin/fw_setenv", "vrd_bootflag", value}, BOOT_TOOL_LIMIT_MS) != 0) {
        log_Syslog(LOG_ERR, "could not set vrd_bootflag %s", value.c_str());
        return -1;
    }
    return 0;
}

void boot_Apply_Self_Update()
{
    std::string program;
    if (!own_program(&program)) {
        return;
    }
    size_t dot = program.rfind('.');
    if (dot == std::string::npos || program.compare(dot, std::string::npos, ".new") != 0) {
        // A normal start.
        remove_self_update_leftover();
        if (stage_kept_program()) {
            log_Syslog(LOG_NOTICE, "machine app update kept over the reboot staged as %s; ending so that it starts",
                       BOOT_PROGRAM_STAGED);
            main_Orderly_Exit();
        }
        return;
    }
    // Under a board root the process table may be the host's (a host run): a program path already
    // inside the board root is the board's program as it is.
    const std::string &root = boardroot_Root();
    bool inside_root = !root.empty() && program.compare(0, root.size() + 1, root + "/") == 0;
    std::string running = inside_root ? program : boardroot_Path(program);
    std::string copy = boardroot_Path(BOOT_PROGRAM_COPY);
    std::string installed = boardroot_Path(BOOT_PROGRAM);
    remount("rw");
    // The copy beside the installed program, whole and synced before it takes the program's name.
    unlink(copy.c_str());
    int source = open(running.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0 || instfile_Write(source, copy, 0755) != 0) {
        log_Syslog(LOG_ERR, "could not copy file");
        if (source >= 0) {
            close(source);
        }
        remount_read_only();
        return;
    }
    close(source);
    bool renamed = instfile_Commit(copy, installed) == 0;
    if (!renamed) {
        log_Syslog(LOG_ERR, "rename: %s", std::strerror(errno));
    } else {
        log_Syslog(LOG_NOTICE, "machine app update applied");
        self_update_applied.store(true);
        remove_kept(); // an older one, if any: the newest program taken is the one installed
    }
    remount_read_only();
    // Without the rename the old program stays installed: the running copy is the only one of the
    // update that is sure to be whole, so it is kept for the next try.
    if (renamed) {
        unlink(running.c_str());
        std::string folder = running.substr(0, running.rfind('/'));
        instfile_Sync_Folder(folder.empty() ? "/" : folder);
    }
}

bool boot_Self_Update_Applied()
{
    return self_update_applied.load();
}

const char *boot_Read_Bootloader_Version()
{
    static char version[256];
    version[0] = '\0';
    cmd_Run({"/sbin/modprobe", "mtd_dataflash"}, BOOT_TOOL_LIMIT_MS);
    std::string line = printenv({"/sbin/fw_printenv", "-n", "ver"}, "could not read ver. fw_printenv empty output?");
    std::snprintf(version, sizeof version, "%s", line.c_str());
    cmd_Run({"/sbin/rmmod", "mtd_dataflash"}, BOOT_TOOL_LIMIT_MS);
    return version;
}

int boot_Staged_Program_Keep()
{
    std::string staged = boardroot_Path(BOOT_PROGRAM_STAGED);
    int source = open(staged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (source < 0) {
        if (errno == ENOENT) {
            return 0;
        }
        log_Syslog(LOG_ERR, "could not keep the machine app update %s over the reboot: %s", BOOT_PROGRAM_STAGED,
                   std::strerror(errno));
        return -1;
    }
    // Only what the installer put there: this program's own regular file (/tmp is everybody's).
    struct stat copied {};
    if (fstat(source, &copied) != 0 || !S_ISREG(copied.st_mode) || copied.st_uid != geteuid() ||
        copied.st_nlink != 1) {
        log_Syslog(LOG_ERR, "could not keep the machine app update %s over the reboot: not this program's file",
                   BOOT_PROGRAM_STAGED);
        close(source);
        return -1;
    }
    std::string kept = boardroot_Path(BOOT_PROGRAM_KEPT);
    instfile_Remove_Leftovers(kept);
    bool installed = instfile_Install(source, kept, 0700) == 0;
    int error = errno;
    close(source);
    if (!installed) {
        log_Syslog(LOG_ERR, "could not keep the machine app update %s over the reboot: %s", BOOT_PROGRAM_STAGED,
                   std::strerror(error));
        return -1;
    }
    // One place only: a start of this program without the reboot stages the kept one again. (A
    // program an installer put there since is newer: it stays, and its self-update drops this one.)
    struct stat now {};
    if (lstat(staged.c_str(), &now) == 0 && now.st_dev == copied.st_dev && now.st_ino == copied.st_ino) {
        unlink(staged.c_str());
    }
    log_Syslog(LOG_NOTICE, "machine app update %s kept over the reboot as %s", BOOT_PROGRAM_STAGED, BOOT_PROGRAM_KEPT);
    return 1;
}

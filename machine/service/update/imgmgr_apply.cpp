#include "imgmgr_apply.h"

#include "boardproc.h"
#include "boardroot.h"
#include "canmgr.h"
#include "clock.h"
#include "cmdrun.h"
#include "fault.h"
#include "fwupdate.h"
#include "imgmgr.h"
#include "instfile.h"
#include "log.h"
#include "parameter_accessors.h"
#include "telemetry.h"
#include "watchdog.h"
#include "wd_telem.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cstddef>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sstream>
#include <stdio.h>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

// Set once at start by main, read by the apply threads.
std::atomic<imgmgr_Version_Reader_t> agent_version_reader{nullptr};


// The private copy of an image's staged file (host paths).
struct Private_Copy {
    std::string folder;
    std::string file;
};

std::string board_path(const std::string &host_path)
{
    return host_path.substr(boardroot_Root().size());
}

void remove_copy(const Private_Copy &copy)
{
    if (!copy.file.empty()) {
        unlink(copy.file.c_str());
    }
    if (!copy.folder.empty()) {
        rmdir(copy.folder.c_str());
    }
}

// Copies the image's staged file into a fresh folder of this program; false after a log line.
bool make_copy(const char *name, Private_Copy *copy)
{
    int source = imgmgr_Staged_File_Open(name);
    if (source < 0) {
        return false;
    }
    char staged[IMGMGR_TEXT_MAX + 1];
    imgmgr_Get_Filename(name, staged, sizeof staged);
    const char *base = std::strrchr(staged, '/');
    std::string folder = boardroot_Path("/tmp/imgmgr.XXXXXX");
    bool good = mkdtemp(&folder[0]) != nullptr;
    if (good) {
        copy->folder = folder;
        copy->file = folder + "/" + (base != nullptr ? base + 1 : staged);
        good = instfile_Write(source, copy->file, 0600) == 0;
    }
    int error = errno;
    close(source);
    if (!good) {
        log_Syslog(LOG_ERR, "could not copy the staged file of %s: %s", name, std::strerror(error));
        copy->file.clear(); // instfile_Write leaves nothing behind
        remove_copy(*copy);
        *copy = Private_Copy{};
    }
    return good;
}

int finish(const char *name, const Private_Copy &copy, int32_t status)
{
    remove_copy(copy);
    imgmgr_Set_Status(name, status);
    return 0;
}

int remount(const char *mode)
{
    return cmd_Run({"/bin/mount", "-o", std::string("remount,") + mode, boardroot_Path("/")}, IMGMGR_COMMAND_LIMIT_MS);
}

// The root file system read-only again; false (logged) when it stays writable, which fails the
// installation: a board is never left running on a writable root unnoticed.
bool remount_read_only()
{
    if (remount("ro") != 0) {
        log_Syslog(LOG_ERR, "couldn't remount / ro, running rw");
        return false;
    }
    return true;
}

// Puts the private copy in place under the destination's name (instfile.h); false after
// "could not install %s: %s" (error).
bool install_copy(const Private_Copy &copy, const char *destination, mode_t mode)
{
    std::string target = boardroot_Path(destination);
    instfile_Remove_Leftovers(target);
    int source = open(copy.file.c_str(), O_RDONLY | O_CLOEXEC);
    bool installed = source >= 0 && instfile_Install(source, target, mode) == 0;
    int error = errno;
    if (source >= 0) {
        close(source);
    }
    if (!installed) {
        log_Syslog(LOG_ERR, "could not install %s: %s", destination, std::strerror(error));
    }
    return installed;
}

std::string status_text(int status)
{
    if (status == CMD_NOT_STARTED) {
        return "could not start";
    }
    return status == CMD_TIMED_OUT ? "ran past its time limit" : "exit status " + std::to_string(status);
}

int agent(const char *action)
{
    return cmd_Run({"/etc/init.d/S70telemetry", action}, IMGMGR_COMMAND_LIMIT_MS);
}

// The agent's supervision paused for its own installation: the deadlines of its threads suspended
// and a dead agent not restarted, both for no longer than the installation's limit; a restart
// already in flight is awaited first. Resumed when the object ends, with fresh deadlines for the
// agent that then runs.
class Agent_Supervision_Pause {
public:
    Agent_Supervision_Pause()
    {
        wd_telem_Suspend_For(IMGMGR_AGENT_INSTALL_LIMIT_MS / 1000);
        quiet_ = watchdog_Agent_Restart_Hold(IMGMGR_AGENT_INSTALL_LIMIT_MS, IMGMGR_COMMAND_LIMIT_MS);
    }
    ~Agent_Supervision_Pause()
    {
        watchdog_Agent_Restart_Release();
        wd_telem_Reset();
        wd_telem_Suspend(false);
    }
    Agent_Supervision_Pause(const Agent_Supervision_Pause &) = delete;
    Agent_Supervision_Pause &operator=(const Agent_Supervision_Pause &) = delete;
    // false when a restart of the agent started before the pause still runs.
    bool quiet() const { return quiet_; }

private:
    bool quiet_ = false;
};

int milliseconds_left(std::chrono::steady_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<int64_t>(0, left.count()));
}

// Waits up to limit_ms for the end of the agent that the pid file names; true when none runs.
bool await_agent_end(int limit_ms)
{
    int pid = telemetry_Read_Pid();
    if (!telemetry_Pid_Is_Agent(pid)) {
        return true;
    }
    int ended = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (ended < 0) {
        return !telemetry_Pid_Is_Agent(pid);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    pollfd end{ended, POLLIN, 0};
    int ready = 0;
    do {
        ready = poll(&end, 1, milliseconds_left(deadline));
    } while (ready < 0 && errno == EINTR);
    close(ended);
    return ready == 1 || !telemetry_Pid_Is_Agent(pid);
}

// Whether the agent that the pid file names runs the installed program; why not into *why.
bool new_agent_runs(const std::string &installed, std::string *why)
{
    int pid = telemetry_Read_Pid();
    if (pid == 0) {
        *why = "no pid in /run/corvatel.pid";
        return false;
    }
    std::string program;
    if (boardproc_Runs_File(pid, installed, &program)) {
        return true;
    }
    if (program.empty()) {
        *why = "process " + std::to_string(pid) + " of /run/corvatel.pid is not running";
    } else {
        // The kernel names the program by its canonical host path: the board root's part left out.
        char *root = realpath(boardroot_Root().empty() ? "/" : boardroot_Root().c_str(), nullptr);
        std::string prefix = root != nullptr && !boardroot_Root().empty() ? root : "";
        std::free(root);
        if (!prefix.empty() && program.compare(0, prefix.size() + 1, prefix + "/") == 0) {
            program.erase(0, prefix.size());
        }
        *why = "process " + std::to_string(pid) + " of /run/corvatel.pid runs " + program + ", not the installed program";
    }
    return false;
}

// After the agent's start: "" once the pid file names a process that runs the installed program,
// else why not after IMGMGR_AGENT_START_LIMIT_MS. The agent writes its pid file after its start
// returned; each change in the pid file's folder is looked at.
std::string await_new_agent(const std::string &installed)
{
    int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch >= 0 && inotify_add_watch(watch, boardroot_Path("/run").c_str(),
                                        IN_CLOSE_WRITE | IN_MODIFY | IN_CREATE | IN_MOVED_TO) < 0) {
        close(watch);
        watch = -1;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(IMGMGR_AGENT_START_LIMIT_MS);
    std::string why;
    while (!new_agent_runs(installed, &why)) {
        if (watch < 0) {
            return why; // no folder to watch: no pid file to come
        }
        pollfd change{watch, POLLIN, 0};
        int ready = poll(&change, 1, milliseconds_left(deadline));
        if (ready == 0) {
            close(watch);
            return new_agent_runs(installed, &why) ? "" : why;
        }
        char events[4096];
        while (read(watch, events, sizeof events) > 0) {
        }
    }
    if (watch >= 0) {
        close(watch);
    }
    return "";
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

// Removes a tree depth first, following no link.
int remove_folder_tree(const std::string &path)
{
    return nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// The extraction folders of GUI updates that were cut short (".Velloscreen.new.XXXXXX"), as host
// paths.
std::vector<std::string> gui_leftovers(const std::string &folder)
{
    std::string parent = folder.substr(0, folder.rfind('/'));
    std::string prefix = "." + folder.substr(folder.rfind('/') + 1) + ".";
    std::vector<std::string> leftovers;
    DIR *listing = opendir(parent.c_str());
    if (listing == nullptr) {
        return leftovers;
    }
    while (const dirent *entry = readdir(listing)) {
        std::string name = entry->d_name;
        if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0) {
            leftovers.push_back(parent + "/" + name);
        }
    }
    closedir(listing);
    return leftovers;
}

void remove_gui_leftovers(const std::string &folder)
{
    for (const std::string &path : gui_leftovers(folder)) {
        remove_folder_tree(path);
    }
}

// Syncs the file system that holds the folder (the extracted files and their folders).
bool sync_tree(const std::string &folder)
{
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool synced = fd >= 0 && syncfs(fd) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return synced;
}

// The new folder takes the update folder's name in one step: exchanged with an update folder of
// before (then removed), or renamed when there is none. The parent is synced. false after a log line.
bool swap_in(const std::string &temp, const std::string &folder)
{
    struct stat info {};
    if (lstat(folder.c_str(), &info) == 0) {
        if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE) != 0) {
            log_Syslog(LOG_ERR, "couldn't rm gui update dir, %s", std::strerror(errno));
            return false;
        }
        // The update of before now lies at the temporary name.
        if (remove_folder_tree(temp) != 0) {
            log_Syslog(LOG_WARNING, "couldn't rm gui update dir, %s", std::strerror(errno));
        }
    } else if (rename(temp.c_str(), folder.c_str()) != 0) {
        log_Syslog(LOG_ERR, "couldn't make gui update dir, %s", std::strerror(errno));
        return false;
    }
    instfile_Sync_Folder(folder.substr(0, folder.rfind('/')));
    return true;
}

// The transfer of a staged file to a node, step by step, until the node has confirmed it or the
// transfer has failed: after 300 s, at once when the node's abort fault is active.
bool transfer_to_node(const std::string &file, uint8_t node, int abort_fault)
{
    uint64_t start = clock_Monotonic_ns();
    uint64_t limit = static_cast<uint64_t>(IMGMGR_NODE_TRANSFER_LIMIT_S) * 1000000000ull;
    bool issued = false;
    bool first = true;
    for (;;) {
        if (!first) {
            if (clock_Monotonic_ns() - start > limit) {
                log_Syslog(LOG_ERR, "firmware transfer to node %u timed out", node);
                break;
            }
            if (fault_Is_Active(abort_fault)) {
                log_Syslog(LOG_ERR, "firmware transfer to node %u aborted, fault 0x%04x", node, abort_fault);
                break;
            }
        }
        first = false;
        if (!issued) {
            int step = fwupdate_Node_Image_Step(node, file.c_str());
            if (step == FWUPDATE_STEP_FAILED) {
                return false;
            }
            issued = step == FWUPDATE_STEP_ISSUED;
        }
        if (issued) {
            int result = fwupdate_Node_Image_Result();
            if (result != FWUPDATE_NODE_PENDING) {
                return result == FWUPDATE_NODE_CONFIRMED;
            }
        }
        clock_Sleep_us(IMGMGR_NODE_STEP_PAUSE_US);
    }
    fwupdate_Node_Image_Abandon();
    return false;
}

int apply_node(const char *name, uint8_t node, int abort_fault)
{
    Private_Copy copy;
    if (!make_copy(name, &copy)) {
        return finish(name, copy, IMG_STATUS_ERROR);
    }
    bool confirmed = transfer_to_node(board_path(copy.file), node, abort_fault);
    return finish(name, copy, confirmed ? IMG_STATUS_PENDING_KEYCYCLE : IMG_STATUS_ERROR);
}

// Copies a manifest value, at most max characters.
void take_value(char *destination, size_t max, const char *value)
{
    std::strncpy(destination, value, max);
    destination[max] = '\0';
}

} // namespace

int imgmgr_Modem_Manifest_Read(FILE *file, imgmgr_Modem_Manifest_t *manifest)
{
    static const struct {
        const char *key;
        size_t offset;
        size_t max;
    } keys[] = {
        {"toVersion: ", offsetof(imgmgr_Modem_Manifest_t, to_version), IMGMGR_MANIFEST_VERSION_MAX},
        {"fromVersion: ", offsetof(imgmgr_Modem_Manifest_t, from_version), IMGMGR_MANIFEST_VERSION_MAX},
        {"urlPath: ", offsetof(imgmgr_Modem_Manifest_t, url_path), IMGMGR_MANIFEST_URL_MAX},
    };
    *manifest = imgmgr_Modem_Manifest_t{};
    bool found[3] = {false, false, false};
    char line[IMGMGR_MANIFEST_LINE_MAX + 1];
    for (;;) {
        // The line up to its line feed, counted by what was read (a NUL is a byte like others
        // here); only its first characters are kept, the rest of it is passed over.
        size_t read = 0;
        size_t length = 0;
        int c;
        while ((c = std::fgetc(file)) != EOF && c != '\n') {
            if (length < IMGMGR_MANIFEST_LINE_MAX) {
                line[length++] = static_cast<char>(c);
            }
            ++read;
        }
        if (c == EOF && read == 0) {
            break;
        }
        if (read == length && length > 0 && line[length - 1] == '\r') {
            --length;
        }
        line[length] = '\0';
        for (unsigned k = 0; k < 3; ++k) {
            size_t key_length = std::strlen(keys[k].key);
            if (std::strncmp(line, keys[k].key, key_length) == 0) {
                take_value(reinterpret_cast<char *>(manifest) + keys[k].offset, keys[k].max, line + key_length);
                found[k] = true;
            }
        }
    }
    return found[0] && found[1] && found[2] ? 0 : -1;
}

void imgmgr_Agent_Version_Reader_Set(imgmgr_Version_Reader_t reader)
{
    agent_version_reader.store(reader);
}

void imgmgr_Apply_Leftovers_Remove()
{
    std::vector<std::string> leftovers = instfile_Leftovers(boardroot_Path(IMGMGR_CORVATEL_PROGRAM));
    std::vector<std::string> folders = gui_leftovers(boardroot_Path(IMGMGR_GUI_UPDATE_FOLDER));
    leftovers.insert(leftovers.end(), folders.begin(), folders.end());
    if (leftovers.empty()) {
        return; // the root file system stays read-only
    }
    int status = remount("rw");
    if (status != 0) {
        log_Syslog(LOG_ERR, "could not remove what installations cut short left in /opt/vrd: couldn't mount / rw, %s",
                   status_text(status).c_str());
        return;
    }
    for (const std::string &path : leftovers) {
        if (remove_folder_tree(path) != 0) {
            log_Syslog(LOG_WARNING, "could not remove %s: %s", board_path(path).c_str(), std::strerror(errno));
        } else {
            log_Syslog(LOG_INFO, "removed %s of an installation cut short", board_path(path).c_str());
        }
    }
    instfile_Sync_Folder(boardroot_Path("/opt/vrd"));
    remount_read_only();
}

int imgmgr_Apply_Rootfs(const char *name)
{
    Private_Copy copy;
    if (!make_copy(name, &copy)) {
        return finish(name, copy, IMG_STATUS_ERROR);
    }
    int installed = fwupdate_Install_Rootfs(board_path(copy.file).c_str());
    return finish(name, copy, installed == 0 ? IMG_STATUS_PENDING_KEYCYCLE : IMG_STATUS_ERROR);
}

int imgmgr_Apply_Machine_App(const char *name)
{
    Private_Copy copy;
    if (!make_copy(name, &copy)) {
        return finish(name, copy, IMG_STATUS_ERROR);
    }
    // The new program must at least run and tell its version ("-v") before it is put in place: the
    // start script runs "/tmp/Kestrin.new" whenever this program ends, and that name only ever
    // holds a whole program that starts.
    if (chmod(copy.file.c_str(), 0700) != 0) {
        log_Syslog(LOG_ERR, "chmod: %s", std::strerror(errno));
        return finish(name, copy, IMG_STATUS_ERROR);
    }
    int tried = cmd_Run({board_path(copy.file), "-v"}, IMGMGR_COMMAND_LIMIT_MS);
    if (tried != 0) {
        log_Syslog(LOG_ERR, "Kestrin smoke test fail: %s", status_text(tried).c_str());
        return finish(name, copy, IMG_STATUS_ERROR);
    }
    bool installed = install_copy(copy, IMGMGR_MACHINE_APP_NEXT, 0755);
    return finish(name, copy, installed ? IMG_STATUS_PENDING_KEYCYCLE : IMG_STATUS_ERROR);
}

int imgmgr_Apply_Corvatel(const char *name)
{
    Private_Copy copy;
    if (!make_copy(name, &copy)) {
        return finish(name, copy, IMG_STATUS_ERROR);
    }
    // The candidate runs as the agent's user, never as this program's: its folder may be entered
    // and the file run by that user, neither written.
    if (chmod(copy.file.c_str(), 0755) != 0 || chmod(copy.folder.c_str(), 0711) != 0) {
        log_Syslog(LOG_ERR, "chmod: %s", std::strerror(errno));
        return finish(name, copy, IMG_STATUS_ERROR);
    }
    uid_t uid = 0;
    gid_t gid = 0;
    imgmgr_Agent_User(&uid, &gid);
    if (cmd_Run_As({board_path(copy.file), "-v"}, uid, gid, IMGMGR_COMMAND_LIMIT_MS) != 0) {
        log_Syslog(LOG_ERR, "corvatel smoke test fail");
        return finish(name, copy, IMG_STATUS_ERROR);
    }
    bool running = false;
    bool installed_ok = false;
    {
        // Nothing starts the old program from here on until the new one runs or has failed.
        Agent_Supervision_Pause pause;
        if (!pause.quiet()) {
            log_Syslog(LOG_ERR, "couldn't stop corvatel: a restart of it still runs");
            return finish(name, copy, IMG_STATUS_ERROR);
        }
        if (agent("stop") != 0) {
            log_Syslog(LOG_ERR, "couldn't stop corvatel");
            return finish(name, copy, IMG_STATUS_ERROR);
        }
        // The old program must have ended: while it runs it holds the pid file, and the new one
        // could not start.
        if (!await_agent_end(IMGMGR_AGENT_END_LIMIT_MS)) {
            log_Syslog(LOG_ERR, "couldn't stop corvatel: process %d still runs", telemetry_Read_Pid());
            return finish(name, copy, IMG_STATUS_ERROR);
        }
        // From here on the agent is started again on every road.
        if (remount("rw") != 0) {
            log_Syslog(LOG_ERR, "couldn't mount / rw");
            agent("start");
            return finish(name, copy, IMG_STATUS_ERROR);
        }
        if (!install_copy(copy, IMGMGR_CORVATEL_PROGRAM, 0755)) {
            remount_read_only();
            agent("start");
            return finish(name, copy, IMG_STATUS_ERROR);
        }
        bool read_only = remount_read_only();
        if (agent("start") != 0) {
            return finish(name, copy, IMG_STATUS_ERROR);
        }
        std::string why = await_new_agent(boardroot_Path(IMGMGR_CORVATEL_PROGRAM));
        if (!why.empty()) {
            log_Syslog(LOG_ERR, "the new agent does not run: %s", why.c_str());
        }
        running = why.empty();
        installed_ok = running && read_only;
    }
    if (!running) {
        return finish(name, copy, IMG_STATUS_ERROR);
    }
    // The agent that now runs gives its version to the parameters and the image.
    imgmgr_Version_Reader_t reader = agent_version_reader.load();
    if (reader != nullptr) {
        parameter_Set_CorvatelVersion(reader());
        imgmgr_Set_Version(name, parameter_Get_CorvatelVersion().c_str());
    } else {
        log_Syslog(LOG_ERR, "no reader of the agent's version, version kept");
    }
    return finish(name, copy, installed_ok ? IMG_STATUS_OK : IMG_STATUS_ERROR);
}

int imgmgr_Apply_GUI(const char *name)
{
    Private_Copy copy;
    if (!make_copy(name, &copy)) {
        return finish(name, copy, IMG_STATUS_ERROR);
    }
    int status = remount("rw");
    if (status != 0) {
        log_Syslog(LOG_ERR, "couldn't mount / rw, %s", status_text(status).c_str());
        return finish(name, copy, IMG_STATUS_ERROR);
    }
    // The archive goes into a new folder beside the update folder, which takes its name only
    // once the extraction is whole and synced: the update folder is always a whole update.
    std::string folder = boardroot_Path(IMGMGR_GUI_UPDATE_FOLDER);
    remove_gui_leftovers(folder);
    std::string temp = folder.substr(0, folder.rfind('/') + 1) + "." + folder.substr(folder.rfind('/') + 1) + ".XXXXXX";
    bool failed = false;
    if (mkdtemp(&temp[0]) == nullptr || chmod(temp.c_str(), 0755) != 0) {
        log_Syslog(LOG_ERR, "couldn't make gui update dir, %s", std::strerror(errno));
        failed = true;
        temp.clear();
    }
    if (!failed && cmd_Run({"/bin/tar", "xzf", copy.file, "-C", temp}, IMGMGR_EXTRACT_LIMIT_MS) != 0) {
        log_Syslog(LOG_ERR, "couldn't extract update");
        failed = true;
    }
    if (!failed && !sync_tree(temp)) {
        log_Syslog(LOG_ERR, "couldn't sync gui update, %s", std::strerror(errno));
        failed = true;
    }
    if (!failed && !swap_in(temp, folder)) {
        failed = true;
    }
    if (failed && !temp.empty()) {
        remove_folder_tree(temp);
    }
    if (!failed) {
        tarvel_Engine_Stop();
        tarvel_Frame_Buffer_Clear();
        if (cmd_Run({IMGMGR_GUI_START}, IMGMGR_COMMAND_LIMIT_MS) != 0) {
            log_Syslog(LOG_ERR, "gui smoke test fail");
            failed = true;
        }
    }
    if (!remount_read_only()) {
        failed = true;
    }
    return finish(name, copy, failed ? IMG_STATUS_ERROR : IMG_STATUS_PENDING_KEYCYCLE);
}

int imgmgr_Apply_Ionyx_Water(const char *name)
{
    return apply_node(name, cCANOPEN_NODE_ID_IONYX, 0x0704);
}

int imgmgr_Apply_Scrub_Controller(const char *name)
{
    return apply_node(name, cCANOPEN_NODE_ID_SCRUB_CONTROLLER, 0xff20);
}

int imgmgr_Apply_Battery_Watering(const char *name)
{
    return apply_node(name, cCANOPEN_NODE_ID_BATTERY_WATERING, 0x0b04);
}

int imgmgr_Apply_Cell_Modem(const char *name)
{
    imgmgr_Set_Status(name, IMG_STATUS_APPLYING);
    Private_Copy copy;
    if (!make_copy(name, &copy)) {
        log_Syslog(LOG_ERR, "Modem update failed to open update file");
        return finish(name, copy, IMG_STATUS_ERROR);
    }
    FILE *file = std::fopen(copy.file.c_str(), "re");
    if (file == nullptr) {
        log_Syslog(LOG_ERR, "Modem update failed to open update file");
        return finish(name, copy, IMG_STATUS_ERROR);
    }
    imgmgr_Modem_Manifest_t manifest;
    int parsed = imgmgr_Modem_Manifest_Read(file, &manifest);
    std::fclose(file);
    if (parsed != 0) {
        log_Syslog(LOG_ERR, "Modem update failed to find file contents");
        return finish(name, copy, IMG_STATUS_ERROR);
    }
    // From the suspension on every road resumes the supervision and starts the agent again: the
    // script has a time limit well inside the suspension's hour, and ends with everything it started.
    wd_telem_Suspend(true);
    clock_Sleep_us(2000000);
    agent("stop");
    cmd_Run({"/etc/init.d/S60cmux.sh", "stop"}, IMGMGR_COMMAND_LIMIT_MS);
    cmd_Run({IMGMGR_MODEM_UP, "start"}, IMGMGR_COMMAND_LIMIT_MS);
    std::string output;
    int status = cmd_Run_Group({IMGMGR_MODEM_FOTA, manifest.from_version, manifest.to_version, manifest.url_path},
                               IMGMGR_MODEM_SCRIPT_LIMIT_MS, &output);
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        log_Syslog(LOG_DEBUG, "Modem update script output: %s",
                   line.substr(0, IMGMGR_MODEM_OUTPUT_LINE_MAX).c_str());
    }
    int32_t result = IMG_STATUS_OK;
    if (status == CMD_NOT_STARTED) {
        log_Syslog(LOG_ERR, "Modem update failed to run script");
        result = IMG_STATUS_ERROR;
    } else if (status == CMD_TIMED_OUT) {
        log_Syslog(LOG_ERR, "Modem update script ran longer than %d s and was ended", IMGMGR_MODEM_SCRIPT_LIMIT_MS / 1000);
        result = IMG_STATUS_ERROR;
    } else if (status != 0) {
        log_Syslog(LOG_ERR, "Modem update failed with exit code %i", status);
        result = IMG_STATUS_ERROR;
    }
    imgmgr_Set_Status(name, result);
    wd_telem_Suspend(false);
    cmd_Run({IMGMGR_MODEM_UP, "stop"}, IMGMGR_COMMAND_LIMIT_MS);
    cmd_Run({"/etc/init.d/S60cmux.sh", "start"}, IMGMGR_COMMAND_LIMIT_MS);
    clock_Sleep_us(5000000);
    agent("start");
    remove_copy(copy);
    return 0;
}

#include "imgmgr.h"

#include "imgmgr_apply.h"
#include "boardroot.h"
#include "boot.h"
#include "canmgr.h"
#include "cmdrun.h"
#include "instfile.h"
#include "jsondoc.h"
#include "log.h"
#include "power.h"
#include "rtos.h"
#include "telemetry.h"
#include "usb_cmd.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <pthread.h>
#include <fcntl.h>
#include <ftw.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

const imgmgr_Image_Row_t imgmgr_Image_Table[IMGMGR_IMAGE_COUNT] = {
#define IMGMGR_IMAGE(id, name, apply, reboot) {name, apply, reboot},
#include "imgmgr_images.def"
#undef IMGMGR_IMAGE
};

namespace {

// The changing part of a record. Statically initialised, so the GUI link may set its image before
// imgmgr_Init has run.
struct Record {
    char version[IMGMGR_TEXT_MAX + 1] = {};
    std::atomic<int32_t> status{IMG_STATUS_OFFLINE};
    char substatus[IMGMGR_TEXT_MAX + 1] = {}; // nothing writes it
    char filename[IMGMGR_TEXT_MAX + 1] = {};
    // The staged file as it was when it was posted (or restored at start): an installer takes it
    // only while it is still that file with that content.
    bool has_identity = false;
    struct stat identity {};
    // Its status at start says what an earlier run of this boot left (an installation cut short:
    // "error"; a new root file system: "pending keycycle"), and stays until the next start.
    bool interrupted = false;
    imgmgr_Apply_Fn_t apply_override = nullptr; // tests
};

std::mutex g_mutex;
Record g_records[IMGMGR_IMAGE_COUNT];
std::atomic<bool> g_rootfs_reboot_requested{false};
// Set under the mutex once a reboot is decided: no image starts after it (imgmgr_Reboot_Claim).
bool g_reboot_claimed = false;

// The one apply thread: started and joined by the apply task only (imgmgr_Reset in tests).
pthread_t g_apply_thread;
bool g_apply_thread_started = false;
std::atomic<bool> g_apply_thread_done{false};
std::atomic<unsigned> g_apply_index{0};
std::atomic<imgmgr_Apply_Fn_t> g_apply_routine{nullptr};

// Tests: the agent's user in place of the system's.
std::atomic<bool> g_agent_user_set{false};
std::atomic<uid_t> g_agent_uid{0};
std::atomic<gid_t> g_agent_gid{0};

int find(const char *name)
{
    if (name == nullptr) {
        return -1;
    }
    for (unsigned i = 0; i < IMGMGR_IMAGE_COUNT; ++i) {
        if (std::strcmp(imgmgr_Image_Table[i].name, name) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

void copy_text(char *destination, const char *text)
{
    std::strncpy(destination, text ? text : "", IMGMGR_TEXT_MAX);
    destination[IMGMGR_TEXT_MAX] = '\0';
}

void copy_out(char *buffer, unsigned size, const char *text)
{
    if (buffer == nullptr || size == 0) {
        return;
    }
    std::strncpy(buffer, text, size - 1);
    buffer[size - 1] = '\0';
}

void log_transition(unsigned index, int32_t from, int32_t to)
{
    log_Syslog(LOG_INFO, "image '%s' transition from '%s' to '%s'", imgmgr_Image_Table[index].name,
               imgmgr_Status_Text(from), imgmgr_Status_Text(to));
}

void save_queue_locked();

// Caller holds the mutex.
void set_status_locked(unsigned index, int32_t status)
{
    int32_t current = g_records[index].status.load();
    if (status == current || current == IMG_STATUS_QUEUED) {
        return;
    }
    // What the start read from an earlier run ("error" of an installation cut short, "pending
    // keycycle" of a new root file system) is not covered up by the start-up's "ok".
    if (g_records[index].interrupted && status == IMG_STATUS_OK) {
        return;
    }
    // The queue file has the new state before the log or the agent hears of it: whoever reads
    // the transition after a crash finds it on disk too.
    g_records[index].status.store(status);
    if (current == IMG_STATUS_APPLYING) {
        save_queue_locked(); // the installation has ended: its entry goes
    }
    log_transition(index, current, status);
    telemetry_Notify(TELEMETRY_NOTIFY_IMAGES);
}

// Caller holds the mutex.
void save_queue_locked()
{
    json_Item_t *queue = json_Create_Array();
    if (queue == nullptr) {
        log_Syslog(LOG_ERR, "Could not save document");
        return;
    }
    for (unsigned i = 0; i < IMGMGR_IMAGE_COUNT; ++i) {
        int32_t status = g_records[i].status.load();
        if (status != IMG_STATUS_QUEUED && status != IMG_STATUS_APPLYING) {
            continue;
        }
        json_Item_t *entry = json_Create_Object();
        json_Add_String_To_Object(entry, "name", imgmgr_Image_Table[i].name);
        json_Add_String_To_Object(entry, "status", imgmgr_Status_Text(status));
        json_Add_String_To_Object(entry, "filename", g_records[i].filename);
        json_Add_Item_To_Array(queue, entry);
    }
    jsondoc_Save(queue, IMGMGR_QUEUE_FILE);
    json_Delete(queue);
}

imgmgr_Apply_Fn_t apply_routine(unsigned index)
{
    imgmgr_Apply_Fn_t override = g_records[index].apply_override;
    return override ? override : imgmgr_Image_Table[index].apply;
}

void *apply_main(void *)
{
    const char *name = imgmgr_Image_Table[g_apply_index.load()].name;
    imgmgr_Apply_Fn_t routine = g_apply_routine.load();
    if (routine != nullptr) {
        routine(name);
    } else {
        log_Syslog(LOG_ERR, "no installer for %s", name);
        imgmgr_Set_Status(name, IMG_STATUS_ERROR);
    }
    g_apply_thread_done.store(true);
    return nullptr;
}

// A finished apply thread is joined, so none is left behind.
void reap_apply_thread(bool wait)
{
    if (g_apply_thread_started && (wait || g_apply_thread_done.load())) {
        pthread_join(g_apply_thread, nullptr);
        g_apply_thread_started = false;
    }
}

bool any_applying()
{
    for (const Record &record : g_records) {
        if (record.status.load() == IMG_STATUS_APPLYING) {
            return true;
        }
    }
    return false;
}

// What an installation cut short by the end of the program came to, from what it left: a root file
// system whose boot flag this boot's installation set (boot.h) waits for the reboot; a machine
// application whose new program this start installed runs; anything else did not finish.
int32_t cut_installation_outcome(unsigned index)
{
    if (index == IMGMGR_IMAGE_ROOTFS && boot_Rootfs_Update_Pending()) {
        return IMG_STATUS_PENDING_KEYCYCLE;
    }
    if (index == IMGMGR_IMAGE_MACHINE_APP && boot_Self_Update_Applied()) {
        return IMG_STATUS_OK;
    }
    return IMG_STATUS_ERROR;
}

void load_queue()
{
    json_Item_t *queue = jsondoc_Load_Regular_File(IMGMGR_QUEUE_FILE);
    if (queue == nullptr) {
        return;
    }
    if (queue->type == JSON_TYPE_ARRAY) {
        for (const json_Item_t *entry = queue->child; entry != nullptr; entry = entry->next) {
            const char *name = json_Get_String_Value(json_Get_Object_Item(entry, "name"));
            const char *status = json_Get_String_Value(json_Get_Object_Item(entry, "status"));
            const char *filename = json_Get_String_Value(json_Get_Object_Item(entry, "filename"));
            if (name == nullptr || status == nullptr || filename == nullptr) {
                log_Syslog(LOG_DEBUG, "bad image data, expecting 'name', 'status' and 'filename'");
                continue;
            }
            if (std::strcmp(status, imgmgr_Status_Text(IMG_STATUS_APPLYING)) == 0 && imgmgr_Find(name)) {
                unsigned index = static_cast<unsigned>(find(name));
                int32_t outcome = cut_installation_outcome(index);
                std::lock_guard<std::mutex> guard(g_mutex);
                if (outcome == IMG_STATUS_OK) {
                    // Its program runs: the start-up gives the image "ok" and its version.
                    log_Syslog(LOG_NOTICE,
                               "image '%s' was being applied when the program ended; its installation had finished",
                               name);
                } else if (outcome == IMG_STATUS_PENDING_KEYCYCLE) {
                    log_Syslog(LOG_NOTICE,
                               "image '%s' was being applied when the program ended; its installation had finished "
                               "and takes effect at the next reboot",
                               name);
                    g_records[index].interrupted = true;
                    set_status_locked(index, IMG_STATUS_PENDING_KEYCYCLE);
                } else {
                    log_Syslog(LOG_ERR,
                               "image '%s' was being applied when the program ended; its installation did not finish",
                               name);
                    g_records[index].interrupted = true;
                    set_status_locked(index, IMG_STATUS_ERROR);
                }
                save_queue_locked();
                continue;
            }
            if (std::strcmp(status, imgmgr_Status_Text(IMG_STATUS_QUEUED)) != 0 || !imgmgr_Find(name)) {
                continue;
            }
            // The file may have been replaced since it was queued: it must still be a staged file.
            if (!imgmgr_Staged_File_Valid(filename)) {
                log_Syslog(LOG_WARNING, "image '%s' not restored, '%s' is not a staged file", name, filename);
                continue;
            }
            imgmgr_Set_Filename(name, filename);
            imgmgr_Set_Status(name, IMG_STATUS_QUEUED);
        }
    }
    json_Delete(queue);
}

bool starts_with(const std::string &text, const std::string &prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

int staged_open(const char *path, struct stat *info, std::string *why);

// Caller holds the mutex: notes the staged file's identity (the staged file as the walk finds it).
void note_identity_locked(unsigned index)
{
    Record &record = g_records[index];
    struct stat info {};
    std::string why;
    int fd = staged_open(record.filename, &info, &why);
    record.has_identity = fd >= 0;
    record.identity = info;
    if (fd >= 0) {
        close(fd);
    }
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

// What installations cut short by the end of the program left: in /tmp (RAM on the board) the
// installers' private copies "/tmp/imgmgr.XXXXXX" (the agent's is 75 MB) and the temporary names
// of a new machine application ("/tmp/.Kestrin.new.XXXXXX"); on the root file system the agent's
// and the GUI's temporary names beside their places (imgmgr_Apply_Leftovers_Remove). Only at
// start: no installer runs yet.
void remove_leftovers()
{
    std::string tmp = boardroot_Path("/tmp");
    const std::string prefix = "imgmgr.";
    std::vector<std::string> copies;
    if (DIR *listing = opendir(tmp.c_str())) {
        while (const dirent *entry = readdir(listing)) {
            std::string name = entry->d_name;
            if (name.size() == prefix.size() + 6 && starts_with(name, prefix)) {
                copies.push_back(tmp + "/" + name);
            }
        }
        closedir(listing);
    }
    for (const std::string &copy : copies) {
        if (remove_folder_tree(copy) != 0) {
            log_Syslog(LOG_WARNING, "could not remove %s: %s", copy.substr(boardroot_Root().size()).c_str(),
                       std::strerror(errno));
        } else {
            log_Syslog(LOG_INFO, "removed %s of an installation cut short", copy.substr(boardroot_Root().size()).c_str());
        }
    }
    for (const std::string &left : instfile_Leftovers(boardroot_Path(IMGMGR_MACHINE_APP_NEXT))) {
        if (unlink(left.c_str()) == 0) {
            log_Syslog(LOG_INFO, "removed %s of an installation cut short", left.substr(boardroot_Root().size()).c_str());
        }
    }
    imgmgr_Apply_Leftovers_Remove();
}

} // namespace

void imgmgr_Init()
{
    remove_leftovers();
    imgmgr_Stage_Prepare();
    load_queue();
    // A new root file system installed in this boot (through any road, before any number of
    // restarts) still waits for the reboot that charge mode gives it.
    if (boot_Rootfs_Update_Pending()) {
        std::lock_guard<std::mutex> guard(g_mutex);
        g_records[IMGMGR_IMAGE_ROOTFS].interrupted = true;
        set_status_locked(IMGMGR_IMAGE_ROOTFS, IMG_STATUS_PENDING_KEYCYCLE);
    }
}

void imgmgr_Set_Status(const char *name, int32_t status)
{
    std::lock_guard<std::mutex> guard(g_mutex);
    int index = find(name);
    if (index >= 0) {
        set_status_locked(static_cast<unsigned>(index), status);
    }
    if (status == IMG_STATUS_QUEUED) {
        save_queue_locked();
    }
}

int32_t imgmgr_Get_Status(const char *name)
{
    int index = find(name);
    return index < 0 ? IMG_STATUS_OFFLINE : g_records[index].status.load();
}

void imgmgr_Set_Version(const char *name, const char *text)
{
    std::lock_guard<std::mutex> guard(g_mutex);
    int index = find(name);
    if (index < 0) {
        return;
    }
    copy_text(g_records[index].version, text);
    telemetry_Notify(TELEMETRY_NOTIFY_IMAGES);
}

void imgmgr_Get_Version(const char *name, char *buffer, unsigned size)
{
    std::lock_guard<std::mutex> guard(g_mutex);
    int index = find(name);
    copy_out(buffer, size, index < 0 ? "" : g_records[index].version);
}

void imgmgr_Set_Filename(const char *name, const char *path)
{
    std::lock_guard<std::mutex> guard(g_mutex);
    int index = find(name);
    if (index >= 0) {
        copy_text(g_records[index].filename, path);
        note_identity_locked(static_cast<unsigned>(index));
    }
}

int imgmgr_Get_Filename(const char *name, char *buffer, unsigned size)
{
    std::lock_guard<std::mutex> guard(g_mutex);
    int index = find(name);
    copy_out(buffer, size, index < 0 ? "" : g_records[index].filename);
    return index < 0 ? -1 : 0;
}

bool imgmgr_Find(const char *name)
{
    return find(name) >= 0;
}

bool imgmgr_Is_Applying()
{
    return any_applying();
}

json_Item_t *imgmgr_Images_Json()
{
    json_Item_t *images = json_Create_Array();
    if (images == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(g_mutex);
    for (unsigned i = 0; i < IMGMGR_IMAGE_COUNT; ++i) {
        json_Item_t *info = json_Create_Object();
        if (info == nullptr) {
            json_Delete(images);
            return nullptr;
        }
        json_Add_String_To_Object(info, "name", imgmgr_Image_Table[i].name);
        json_Add_String_To_Object(info, "version", g_records[i].version);
        json_Add_String_To_Object(info, "status", imgmgr_Status_Text(g_records[i].status.load()));
        json_Add_String_To_Object(info, "substatus", g_records[i].substatus);
        json_Add_Item_To_Array(images, info);
    }
    return images;
}

int imgmgr_Reboot(const char *name)
{
    int index = find(name);
    if (index < 0 || imgmgr_Image_Table[index].reboot == nullptr) {
        return 1;
    }
    return imgmgr_Image_Table[index].reboot();
}

bool imgmgr_Rootfs_Reboot_Requested()
{
    return g_rootfs_reboot_requested.load();
}

bool imgmgr_Reboot_Claim(bool wait)
{
    {
        std::lock_guard<std::mutex> guard(g_mutex);
        if (!g_reboot_claimed && wait) {
            for (const Record &record : g_records) {
                int32_t status = record.status.load();
                if (status == IMG_STATUS_QUEUED || status == IMG_STATUS_APPLYING) {
                    return false;
                }
            }
        }
        g_reboot_claimed = true;
    }
    // No installer runs from here on (a forced reboot may cut one short, which the start after it
    // reports): the new machine application that waits for the next start is kept where the
    // reboot keeps it.
    boot_Staged_Program_Keep();
    return true;
}

const char *imgmgr_Status_Text(int32_t status)
{
    switch (status) {
    case IMG_STATUS_OK: return "ok";
    case IMG_STATUS_QUEUED: return "queued";
    case IMG_STATUS_APPLYING: return "applying";
    case IMG_STATUS_PENDING_KEYCYCLE: return "pending keycycle";
    case IMG_STATUS_OFFLINE: return "offline";
    case IMG_STATUS_ERROR: return "error";
    default: return "unknown";
    }
}

void imgmgr_Agent_User(uid_t *uid, gid_t *gid)
{
    if (g_agent_user_set.load()) {
        *uid = g_agent_uid.load();
        *gid = g_agent_gid.load();
        return;
    }
    struct passwd entry {};
    struct passwd *found = nullptr;
    char buffer[4096];
    if (getpwnam_r(IMGMGR_AGENT_USER, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
        *uid = found->pw_uid;
        *gid = found->pw_gid;
        return;
    }
    *uid = geteuid();
    *gid = getegid();
}

void imgmgr_Agent_User_Set(bool set, uid_t uid, gid_t gid)
{
    g_agent_uid.store(uid);
    g_agent_gid.store(gid);
    g_agent_user_set.store(set);
}

int imgmgr_Stage_Prepare()
{
    uid_t uid = 0;
    gid_t gid = 0;
    imgmgr_Agent_User(&uid, &gid);
    std::string stage = boardroot_Path(IMGMGR_STAGE_FOLDER);
    struct stat info {};
    if (lstat(stage.c_str(), &info) == 0 && !(S_ISDIR(info.st_mode) && info.st_uid == uid)) {
        // Not the agent's folder (another user's, a link, a file): nothing in it is taken.
        log_Syslog(LOG_WARNING, "%s was not the agent's folder; made anew", IMGMGR_STAGE_FOLDER);
        if (S_ISDIR(info.st_mode) ? remove_folder_tree(stage) != 0 : unlink(stage.c_str()) != 0) {
            log_Syslog(LOG_ERR, "could not remove %s: %s", IMGMGR_STAGE_FOLDER, std::strerror(errno));
            return -1;
        }
    }
    if (mkdir(stage.c_str(), 0700) != 0 && errno != EEXIST) {
        log_Syslog(LOG_ERR, "could not make %s: %s", IMGMGR_STAGE_FOLDER, std::strerror(errno));
        return -1;
    }
    int fd = open(stage.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    bool good = fd >= 0 && fstat(fd, &info) == 0 && (info.st_uid == uid || fchown(fd, uid, gid) == 0) &&
                fchmod(fd, 0700) == 0;
    int error = errno;
    if (fd >= 0) {
        close(fd);
    }
    if (!good) {
        log_Syslog(LOG_ERR, "could not give %s to the agent: %s", IMGMGR_STAGE_FOLDER, std::strerror(error));
        return -1;
    }
    return 0;
}

namespace {

// Opens a staged file by walking its path from the board's /tmp, one name at a time and never
// through a link: every folder from the stage on is the agent's and writable by nobody else (the
// stage itself the agent's alone), the file a regular file of the agent with one link. The
// descriptor (its status in *info), or -1 with the reason in *why.
int staged_open(const char *path, struct stat *info, std::string *why)
{
    const std::string prefix = std::string(IMGMGR_STAGE_FOLDER) + "/";
    if (path == nullptr || std::strlen(path) > IMGMGR_TEXT_MAX || !starts_with(path, prefix)) {
        *why = "not a file below " + std::string(IMGMGR_STAGE_FOLDER);
        return -1;
    }
    std::vector<std::string> names;
    std::string rest = std::string(path).substr(std::strlen("/tmp/"));
    for (size_t start = 0; start <= rest.size();) {
        size_t slash = rest.find('/', start);
        std::string name = rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (name.empty() || name == "." || name == "..") {
            *why = "not a plain path";
            return -1;
        }
        names.push_back(name);
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    uid_t uid = 0;
    gid_t gid = 0;
    imgmgr_Agent_User(&uid, &gid);
    int folder = open(boardroot_Path("/tmp").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        *why = std::strerror(errno);
        return -1;
    }
    for (size_t i = 0; i + 1 < names.size(); ++i) {
        int next = openat(folder, names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(folder);
        folder = next;
        struct stat dir {};
        if (folder < 0 || fstat(folder, &dir) != 0) {
            *why = errno == ELOOP || errno == ENOTDIR ? "a link or a file on the way" : std::strerror(errno);
            if (folder >= 0) {
                close(folder);
            }
            return -1;
        }
        mode_t others = i == 0 ? 077 : 022; // the stage: the agent's alone; below it: nobody else writes
        if (dir.st_uid != uid || (dir.st_mode & others) != 0) {
            *why = "folder " + names[i] + " is not the agent's alone";
            close(folder);
            return -1;
        }
    }
    int fd = openat(folder, names.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    int error = errno;
    close(folder);
    if (fd < 0) {
        *why = error == ELOOP ? "a link" : std::strerror(error);
        return -1;
    }
    if (fstat(fd, info) != 0 || !S_ISREG(info->st_mode)) {
        *why = "not a regular file";
    } else if (info->st_uid != uid) {
        *why = "not the agent's file";
    } else if (info->st_nlink != 1) {
        *why = "a file of more than one link";
    } else {
        return fd;
    }
    close(fd);
    return -1;
}

} // namespace

bool imgmgr_Staged_File_Valid(const char *path)
{
    struct stat info {};
    std::string why;
    int fd = staged_open(path, &info, &why);
    if (fd < 0) {
        log_Syslog(LOG_ERR, "staged file '%s' refused: %s", path ? path : "", why.c_str());
        return false;
    }
    close(fd);
    return true;
}

int imgmgr_Staged_File_Open(const char *name)
{
    char path[IMGMGR_TEXT_MAX + 1] = {};
    struct stat posted {};
    bool known = false;
    {
        std::lock_guard<std::mutex> guard(g_mutex);
        int index = find(name);
        if (index >= 0) {
            copy_out(path, sizeof path, g_records[index].filename);
            posted = g_records[index].identity;
            known = g_records[index].has_identity;
        }
    }
    struct stat opened {};
    std::string why;
    int fd = known ? staged_open(path, &opened, &why) : -1;
    // The descriptor's file is the one posted, reached through the stage as it was.
    if (fd < 0 || !same_file(opened, posted)) {
        log_Syslog(LOG_ERR, "staged file '%s' of image '%s' is gone or changed since it was posted", path,
                   name ? name : "");
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    return fd;
}

imgmgr_Update_Result_t imgmgr_Queue_Update(const char *name, const char *path)
{
    int index = find(name);
    if (index < 0) {
        return IMGMGR_UPDATE_NOT_FOUND;
    }
    if (!imgmgr_Staged_File_Valid(path)) {
        return IMGMGR_UPDATE_BAD_FILE;
    }
    std::lock_guard<std::mutex> guard(g_mutex);
    if (g_reboot_claimed) {
        // It would wait in /tmp, which the reboot empties, never to be applied.
        log_Syslog(LOG_WARNING, "update of image '%s' refused: the board is rebooting", name);
        return IMGMGR_UPDATE_REBOOTING;
    }
    if (g_records[index].status.load() != IMG_STATUS_OK) {
        return IMGMGR_UPDATE_NOT_OK;
    }
    copy_text(g_records[index].filename, path);
    note_identity_locked(static_cast<unsigned>(index));
    set_status_locked(static_cast<unsigned>(index), IMG_STATUS_QUEUED);
    save_queue_locked();
    return IMGMGR_UPDATE_QUEUED;
}

void imgmgr_Task_Step(int power_source)
{
    reap_apply_thread(false);
    std::lock_guard<std::mutex> guard(g_mutex);
    if (g_reboot_claimed) {
        return; // the board goes down: a started installation would be cut short
    }
    for (unsigned i = 0; i < IMGMGR_IMAGE_COUNT; ++i) {
        if (g_records[i].status.load() != IMG_STATUS_QUEUED) {
            continue;
        }
        // One at a time: also while a finished routine's thread is still on its way out.
        if (any_applying() || g_apply_thread_started || power_source != POWER_SOURCE_CHARGER) {
            return;
        }
        g_records[i].status.store(IMG_STATUS_APPLYING);
        save_queue_locked();
        log_transition(i, IMG_STATUS_QUEUED, IMG_STATUS_APPLYING);
        g_apply_index.store(i);
        g_apply_routine.store(apply_routine(i));
        g_apply_thread_done.store(false);
        if (pthread_create(&g_apply_thread, nullptr, apply_main, nullptr) != 0) {
            log_Syslog(LOG_ERR, "could not start the installer of %s", imgmgr_Image_Table[i].name);
            set_status_locked(i, IMG_STATUS_ERROR);
            return;
        }
        g_apply_thread_started = true;
        return;
    }
}

void IMGMgr_Task()
{
    for (;;) {
        imgmgr_Task_Step(power_Source());
        rtos_Sleep_s(1);
        rtos_Task_Checkin(RTOS_SLOT_IMGMGR, 1);
    }
}

int imgmgr_Reboot_Rootfs(void)
{
    g_rootfs_reboot_requested.store(true);
    return 0;
}

int imgmgr_Reboot_Machine_App(void)
{
    cmd_Run({"/bin/killall", "Kestrin"}, IMGMGR_COMMAND_LIMIT_MS);
    return 0;
}

int imgmgr_Reboot_Corvatel(void)
{
    cmd_Run({"/etc/init.d/S70telemetry", "restart"}, IMGMGR_COMMAND_LIMIT_MS);
    return 0;
}

int imgmgr_Reboot_Ionyx_Water(void)
{
    usb_Cmd_Node_Reset(cCANOPEN_NODE_ID_IONYX);
    return 0;
}

int imgmgr_Reboot_Scrub_Controller(void)
{
    usb_Cmd_Node_Reset(cCANOPEN_NODE_ID_SCRUB_CONTROLLER);
    return 0;
}

int imgmgr_Reboot_Battery_Watering(void)
{
    usb_Cmd_Node_Reset(cCANOPEN_NODE_ID_BATTERY_WATERING);
    return 0;
}

int imgmgr_Reboot_Cell_Modem(void)
{
    cmd_Run({"/etc/init.d/S60cmux.sh", "restart"}, IMGMGR_COMMAND_LIMIT_MS);
    return 0;
}

int imgmgr_Apply_Routine_Set(const char *name, imgmgr_Apply_Fn_t apply)
{
    std::lock_guard<std::mutex> guard(g_mutex);
    int index = find(name);
    if (index < 0) {
        return -1;
    }
    g_records[index].apply_override = apply;
    return 0;
}

void imgmgr_Apply_Join()
{
    reap_apply_thread(true);
}

void imgmgr_Reset()
{
    reap_apply_thread(true);
    std::lock_guard<std::mutex> guard(g_mutex);
    for (Record &record : g_records) {
        record.version[0] = '\0';
        record.status.store(IMG_STATUS_OFFLINE);
        record.substatus[0] = '\0';
        record.filename[0] = '\0';
        record.has_identity = false;
        record.interrupted = false;
        record.apply_override = nullptr;
    }
    g_rootfs_reboot_requested.store(false);
    g_reboot_claimed = false;
}

#include "imgmgr.h"

#include "boardroot.h"
#include "canmgr.h"
#include "cmdrun.h"
#include "jsondoc.h"
#include "log.h"
#include "power.h"
#include "rtos.h"
#include "telemetry.h"
#include "usb_cmd.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/stat.h>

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
    imgmgr_Apply_Fn_t apply_override = nullptr; // tests
};

std::mutex g_mutex;
Record g_records[IMGMGR_IMAGE_COUNT];
std::atomic<bool> g_rootfs_reboot_requested{false};

// The one apply thread: started and joined by the apply task only (imgmgr_Reset in tests).
pthread_t g_apply_thread;
bool g_apply_thread_started = false;
std::atomic<bool> g_apply_thread_done{false};
std::atomic<unsigned> g_apply_index{0};
std::atomic<imgmgr_Apply_Fn_t> g_apply_routine{nullptr};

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

// Caller holds the mutex.
void set_status_locked(unsigned index, int32_t status)
{
    int32_t current = g_records[index].status.load();
    if (status == current || current == IMG_STATUS_QUEUED) {
        return;
    }
    log_transition(index, current, status);
    g_records[index].status.store(status);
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
        if (g_records[i].status.load() != IMG_STATUS_QUEUED) {
            continue;
        }
        json_Item_t *entry = json_Create_Object();
        json_Add_String_To_Object(entry, "name", imgmgr_Image_Table[i].name);
        json_Add_String_To_Object(entry, "status", imgmgr_Status_Text(IMG_STATUS_QUEUED));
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

} // namespace

void imgmgr_Init()
{
    load_queue();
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

bool imgmgr_Staged_File_Valid(const char *path)
{
    if (path == nullptr || path[0] != '/' || std::strlen(path) > IMGMGR_TEXT_MAX) {
        return false;
    }
    std::string file = boardroot_Path(path);
    struct stat info {};
    if (lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    // The stage's own folder may not be a link; the folder it stands in is the board's.
    std::string stage = IMGMGR_STAGE_FOLDER;
    size_t slash = stage.rfind('/');
    char *real_file = realpath(file.c_str(), nullptr);
    char *real_parent = realpath(boardroot_Path(stage.substr(0, slash)).c_str(), nullptr);
    bool inside = real_file != nullptr && real_parent != nullptr &&
                  starts_with(real_file, std::string(real_parent) + stage.substr(slash) + "/");
    std::free(real_file);
    std::free(real_parent);
    return inside;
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
    if (g_records[index].status.load() != IMG_STATUS_OK) {
        return IMGMGR_UPDATE_NOT_OK;
    }
    copy_text(g_records[index].filename, path);
    set_status_locked(static_cast<unsigned>(index), IMG_STATUS_QUEUED);
    save_queue_locked();
    return IMGMGR_UPDATE_QUEUED;
}

void imgmgr_Task_Step(int power_source)
{
    reap_apply_thread(false);
    std::lock_guard<std::mutex> guard(g_mutex);
    for (unsigned i = 0; i < IMGMGR_IMAGE_COUNT; ++i) {
        if (g_records[i].status.load() != IMG_STATUS_QUEUED) {
            continue;
        }
        // One at a time: also while a finished routine's thread is still on its way out.
        if (any_applying() || g_apply_thread_started || power_source != POWER_SOURCE_CHARGER) {
            return;
        }
        log_transition(i, IMG_STATUS_QUEUED, IMG_STATUS_APPLYING);
        g_records[i].status.store(IMG_STATUS_APPLYING);
        save_queue_locked();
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
    cmd_Run({"/bin/killall", "Kestrin"});
    return 0;
}

int imgmgr_Reboot_Corvatel(void)
{
    cmd_Run({"/etc/init.d/S70telemetry", "restart"});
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
    cmd_Run({"/etc/init.d/S60cmux.sh", "restart"});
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
        record.apply_override = nullptr;
    }
    g_rootfs_reboot_requested.store(false);
}

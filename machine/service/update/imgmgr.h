// The update room (machine/service/update): what replaces the machine's software. The image manager
// (this header) with its installers (imgmgr_apply.h), the USB road's firmware mode (fwupdate.h), the
// boot slots and the self-update (boot.h), and installing a file whole (instfile.h). Below it: the
// USB room (the firmware channel, node resets) and the supervision (the agent's notification and
// watchdog). It reads the agent's version, which the system information above provides, through a
// reader that main sets (imgmgr_Agent_Version_Reader_Set).
//
// Software image manager: one record for each replaceable part of the machine's software (the
// board's root file system, this program, the telemetry agent, the GUI application, the firmware
// of three CAN nodes and the cellular modem), in the fixed order of imgmgr_images.def, which is
// also the order of GET /images and the priority of the apply task.
//
// The telemetry agent stages a file under "/tmp/fotaStage" and asks for its installation through
// the web service (POST /images/<name>/update): the image becomes "queued" and is kept in the
// queue file "/tmp/images.json", so a queued image survives a restart of the process. IMGMgr_Task
// applies queued images one at a time, in table order, only while the machine stands on its
// charger: the image's apply routine (imgmgr_apply.h) runs in a thread of its own and ends by
// setting the image's status. The stage is made at start as the agent's folder (mode 0700); a
// posted file is taken only from there, a regular file of the agent's user with one link, reached
// without a symbolic link. The staged file's identity is noted when it is posted, so that an
// installer never takes a file that was changed or replaced afterwards. An image being applied is
// kept in the queue file too, so that a start after an installation cut short says what it came to
// (imgmgr_Init). Every status change the agent must see (all but queued -> applying) and every
// version setting is announced with notification code 2.
//
// Callers: start-up (imgmgr_Init from app_Init), the GUI link (before imgmgr_Init: the table and
// its mutex are usable from the start of the process), charge mode and the battery-watering
// module (node images, the root file system's status and reboot request), the application checks
// (imgmgr_Is_Applying), the web service's threads (queries, update and reboot requests), the
// apply task (slot 32) and each apply thread, and every board reboot this program orders
// (imgmgr_Reboot_Claim).
// Lock: the image-list mutex guards the records; every access by name takes it, and it is held
// while the queue file is written and while the agent is notified (the notification only reads a
// file and queues a signal). Statuses are atomic, so imgmgr_Is_Applying and the reboot request
// read them without the mutex. Nothing else is locked inside it.
// Persists: "/tmp/images.json" (and its ".tmp" companion), written only under the mutex.
#pragma once

#include "hooks.h" // the image statuses
#include "json.h"

#include <cstdint>
#include <sys/types.h>

// Runs in a thread of its own with the image's name; ends by setting the image's status (ok,
// pending keycycle or error). Its result is not used.
typedef int (*imgmgr_Apply_Fn_t)(const char *name);
// Returns 0 when it ran.
typedef int (*imgmgr_Reboot_Fn_t)(void);

// Image indexes in table order.
enum imgmgr_Image_Id_t : unsigned {
#define IMGMGR_IMAGE(id, name, apply, reboot) IMGMGR_IMAGE_##id,
#include "imgmgr_images.def"
#undef IMGMGR_IMAGE
    IMGMGR_IMAGE_COUNT
};
static_assert(IMGMGR_IMAGE_COUNT == 8, "the image table holds eight records");

// Longest version, substatus and file name text kept.
constexpr unsigned IMGMGR_TEXT_MAX = 255;
constexpr const char *IMGMGR_QUEUE_FILE = "/tmp/images.json";
// The folder the agent stages its files in; an update names a file below it.
constexpr const char *IMGMGR_STAGE_FOLDER = "/tmp/fotaStage";
// The telemetry agent's service user, the owner of the stage.
constexpr const char *IMGMGR_AGENT_USER = "zenlo";

// The constant columns of one record.
struct imgmgr_Image_Row_t {
    const char *name;
    imgmgr_Apply_Fn_t apply;   // the image's installer (imgmgr_apply.h)
    imgmgr_Reboot_Fn_t reboot; // may be absent
};
extern const imgmgr_Image_Row_t imgmgr_Image_Table[IMGMGR_IMAGE_COUNT];

// Start-up: removes what installations cut short left (the installers' private copies
// "/tmp/imgmgr.XXXXXX", the temporary names of "/tmp/Kestrin.new", and those of the agent and the
// GUI beside their places, imgmgr_Apply_Leftovers_Remove), prepares the stage
// (imgmgr_Stage_Prepare) and loads the queue file (the mutex needs no creation). An image that the
// queue file shows "applying" was cut short by the end of the program; what it came to is read
// from what it left ("image '%s' was being applied when the program ended; ..."): a root file
// system whose "try" this boot's installation set had finished (boot.h: "pending keycycle", so
// charge mode reboots into it), a machine application whose new program this start installed had
// finished ("ok" from the start-up), anything else did not ("error"). A root file system installed
// in this boot is "pending keycycle" at every start until the reboot. Either status stays until
// the next start (the start-up's "ok" does not cover it up).
void imgmgr_Init();

// The user the telemetry agent runs as: its service user when the system knows it, else the user
// of this program (the agent keeps the user it was started as, the same).
void imgmgr_Agent_User(uid_t *uid, gid_t *gid);
// Tests: another user in place of the system's (set false: the system's again).
void imgmgr_Agent_User_Set(bool set, uid_t uid, gid_t gid);
// Makes the stage "/tmp/fotaStage" the agent's folder, mode 0700: kept (its mode mended) when it is
// a folder of the agent's already, else removed and made anew (a link, a file or another user's
// folder is never trusted). 0, or -1 (logged).
int imgmgr_Stage_Prepare();

// Sets the status of a named image: nothing for an unknown name, an unchanged status or a queued
// image (a queued image leaves the queue only through the apply task). A change logs
// "image '%s' transition from '%s' to '%s'" (info) and notifies the agent with code 2. A request
// for "queued" rewrites the queue file, also when nothing changed.
void imgmgr_Set_Status(const char *name, int32_t status);
// The status; IMG_STATUS_OFFLINE for an unknown name.
int32_t imgmgr_Get_Status(const char *name);
// Stores at most 255 characters and notifies the agent with code 2, also for an unchanged text.
void imgmgr_Set_Version(const char *name, const char *text);
// Copies the version text into the caller's buffer ("" for an unknown name).
void imgmgr_Get_Version(const char *name, char *buffer, unsigned size);
// Stores at most 255 characters; no notification.
void imgmgr_Set_Filename(const char *name, const char *path);
// Copies the file name into the caller's buffer; 0, or -1 (buffer "") for an unknown name.
int imgmgr_Get_Filename(const char *name, char *buffer, unsigned size);
// True when an image of that name exists (exact, case-sensitive).
bool imgmgr_Find(const char *name);
// True while any image is applying (no lock).
bool imgmgr_Is_Applying();
// A new array of {"name", "version", "status", "substatus"} in table order, owned by the caller
// (built under the mutex); null without memory.
json_Item_t *imgmgr_Images_Json();
// Runs the image's reboot routine on the caller's thread: its result, or 1 for an unknown name or
// an image without one.
int imgmgr_Reboot(const char *name);
// Set by the root file system's reboot routine; charge mode reboots the board when it sees it.
bool imgmgr_Rootfs_Reboot_Requested();
// The decision to reboot the board, taken under the mutex together with the stop of the apply
// task: from a true answer on, no image starts and no update is queued ("update of image '%s'
// refused: the board is rebooting", warning), until the process ends. With wait, the claim is
// refused (false, nothing changed) while any image is queued or applying: those installations end
// first (a queued one would be lost, its staged file in /tmp with it), and a later check claims.
// Without wait (a reboot that cannot wait) it always succeeds. Once claimed, a new machine
// application that waits for the next start is kept where the reboot keeps it
// (boot_Staged_Program_Keep). Any thread; takes the mutex, then works without it.
bool imgmgr_Reboot_Claim(bool wait);
// "ok", "queued", "applying", "pending keycycle", "offline", "error", else "unknown".
const char *imgmgr_Status_Text(int32_t status);

// True for a staged file the manager may take: a board path of at most 255 characters below the
// stage, reached name by name without a symbolic link, through folders of the agent's user that
// nobody else may write (the stage the agent's alone, mode 0700), to a regular file owned by the
// agent's user with a single link (no hard link to a file elsewhere). Else false after
// "staged file '%s' refused: %s" (error, with the reason).
bool imgmgr_Staged_File_Valid(const char *path);

// The staged file of a queued or applying image, opened for reading by the same walk: a
// descriptor only while it is still the file that was posted (same file, size, times); else -1
// after "staged file '%s' of image '%s' is gone or changed since it was posted" (error). The
// caller closes it.
int imgmgr_Staged_File_Open(const char *name);

enum imgmgr_Update_Result_t {
    IMGMGR_UPDATE_QUEUED = 0,
    IMGMGR_UPDATE_NOT_FOUND = 1,  // no image of that name
    IMGMGR_UPDATE_NOT_OK = 2,     // the image's status is not "ok"
    IMGMGR_UPDATE_BAD_FILE = 3,   // not a staged file
    IMGMGR_UPDATE_REBOOTING = 4,  // a reboot of the board is claimed (imgmgr_Reboot_Claim)
};
// The update request: checks the staged file, then under the mutex a known image whose status is
// "ok" takes the file name and becomes "queued" (logged, notified, queue file rewritten). Once a
// reboot is claimed every update is refused as rebooting, whatever the image's status. Any
// refusal changes nothing.
imgmgr_Update_Result_t imgmgr_Queue_Update(const char *name, const char *path);

// One pass of the apply task: lets a finished apply thread go, then at the first queued image,
// when no image is applying and the power source is the charger (2): "applying" (logged, not
// notified), the queue file rewritten, and the image's apply routine started in its own thread.
// A record whose routine is missing ends in status "error" with "no installer for <name>".
void imgmgr_Task_Step(int power_source);
// Body of thread slot 32: a pass every second with the current power source, checking in each time.
[[noreturn]] void IMGMgr_Task();

// Reboot routines of the table.
int imgmgr_Reboot_Rootfs(void);
int imgmgr_Reboot_Machine_App(void);
int imgmgr_Reboot_Corvatel(void);
int imgmgr_Reboot_Ionyx_Water(void);
int imgmgr_Reboot_Scrub_Controller(void);
int imgmgr_Reboot_Battery_Watering(void);
int imgmgr_Reboot_Cell_Modem(void);

// Tests: replaces the apply routine of a named image (nullptr restores the table's); -1 for an
// unknown name.
int imgmgr_Apply_Routine_Set(const char *name, imgmgr_Apply_Fn_t apply);
// Tests: waits until a started apply thread has ended (its routine returned), so that the next pass
// of the apply task may start another.
void imgmgr_Apply_Join();
// Tests: waits for a started apply thread, then puts every record back to its start (offline,
// empty texts, the table's routines) and clears the reboot request and the reboot's claim. Touches
// no file.
void imgmgr_Reset();

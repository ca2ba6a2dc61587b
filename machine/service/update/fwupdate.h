// Firmware mode and node firmware transfer: what the service tool's firmware images and storage
// requests on the USB link (channel 32, usbfw.h) do, the transfer of a firmware file to a CAN node
// over its object 0x1F50, and the installer of a root file system archive into the other boot slot.
//
// USB road: the channel calls fwupdate_Request for each image or storage request. An accepted image
// request sets the download state FW_State_Data, which moves the application state machine into its
// "firmware" state; there fwupdate_State_Run (every 5 ms on Application_Task) takes the data
// commands' bytes, appends them to "/mnt/media/.update_archive.temp" (target 1, this board) or
// downloads them block by block to 0x1F50/2 of the target node, keeps a 16-bit byte sum and a
// CRC-16 of everything it forwarded, and at the host's end of block compares the host's check value
// with the one the request chose (kind 1 the sum, kind 2 the CRC). Only a matching archive is
// installed; a node gets the finalize record and is asked for its confirm record, whose size and
// CRC must be the ones sent. The verdict goes back to the host (0x01 done, 0x80 failed, 0x20
// refused), the firmware screen shows progress and stages. A storage request exposes the boot
// (index 0, "/dev/mmcblk0p1") or media (index 1, "/dev/mmcblk0p4") partition as USB mass storage,
// or releases it; a release installs a root file system archive that the host left on the media
// drive ("/mnt/media/rootfs.tar.gz").
//
// A data command whose bytes cannot be written into the archive file fails the transfer: nothing is
// installed. Before the installation the worker reads the archive file back and compares its size
// and check value with what arrived; the file is removed after the installation, whatever its
// outcome. The installer itself (fwupdate_rootfs.cpp) checks the archive whole before it touches
// the other slot. A root file system installed on this road sets its image "pending keycycle"
// (imgmgr.h) at once, as the image manager's road does, so charge mode reboots into it.
//
// Node road: the node image installers call fwupdate_Node_Image_Step with a file until it has
// issued the last step, then read the node's answer with fwupdate_Node_Image_Result.
//
// Long work (formatting, extracting, copying) never runs on a watched thread: the USB road's
// installations run on a worker thread of this module while Application_Task and the channel's
// task go on checking in; the image installers call the installer on their own apply thread. One
// root file system installation runs at a time.
//
// Threads and locks: fwupdate_Request runs on the main thread (the channel's task), the state
// machine on Application_Task; they share the transfer context under this module's context mutex,
// which is taken before the channel's own mutex and never held while an installation runs or an
// SDO completion is awaited (a storage request holds it for its short commands: unmount, init
// scripts). The download state is atomic (fwupdate_Is_Active reads it without a lock).
// SDO completions arrive on the main thread (the CAN task) and are handed over through atomics.
// The node image step keeps its own state and runs on one apply thread at a time. Persists the
// received archive under "/mnt/media" and the installed root file system in the other slot; sets
// the boot-loader variable "vrd_bootflag" to "try_1" or "try_2".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Download states (their names are what the logs print).
enum fwupdate_State_t : int {
    FW_State_Idle = 0,    // no transfer; ends the firmware screen when timer 25 runs down
    FW_State_Data = 1,    // data flowing (or mass storage exposed)
    FW_State_End = 2,     // the host sent its end-of-block command
    FW_State_Confirm = 3, // waiting for the node's confirm record
    FW_State_Finish = 4,  // transfer accepted; final screen
};

enum {
    FWUPDATE_OBJECT = 0x1F50,
    FWUPDATE_SUB_INITIALIZE = 1,
    FWUPDATE_SUB_TRANSFER = 2,
    FWUPDATE_SUB_FINALIZE = 3,
    FWUPDATE_SUB_CONFIRM = 4,
    FWUPDATE_FILE_BLOCK = 64,          // bytes of a file sent in one SDO download
    FWUPDATE_CHECK_SUM = 1,            // check kind: 16-bit sum of all bytes
    FWUPDATE_CHECK_CRC = 2,            // check kind: CRC-16/CCITT from 0xFFFF
    FWUPDATE_BOARD_TARGET = 1,         // the display board itself
    FWUPDATE_ARCHIVE_ATTEMPTS = 3,     // tries to create the archive file before a refusal
    FWUPDATE_FINISH_MS = 100,          // the final screen before the state goes idle
    FWUPDATE_NODE_SCREEN_MS = 10000,   // the firmware screen after a node's transfer
    // Time limits of the outside programs: the root file system installer's and the storage requests'.
    FWUPDATE_MKFS_LIMIT_MS = 300000,    // formatting a slot
    FWUPDATE_MOUNT_LIMIT_MS = 60000,    // mounting and unmounting it, or a partition lent to the host
    FWUPDATE_SCRIPT_LIMIT_MS = 60000,   // the init scripts around a partition lent to the host
    FWUPDATE_EXTRACT_LIMIT_MS = 900000, // extracting a system into it, copying the movies
};

// Node firmware object 0x1F50, little-endian byte records.
// Subindex 1: image parameter word, file type text in 5 bytes ("BIN" and two NULs).
struct fwupdate_Initialize_Record_t {
    uint8_t image_parameter[4];
    char file_type[5];
};
static_assert(sizeof(fwupdate_Initialize_Record_t) == 9, "the initialize record is 9 bytes");
// Subindex 3: the low 16 bits of the check value, three zero bytes.
struct fwupdate_Finalize_Record_t {
    uint8_t check[2];
    uint8_t zero[3];
};
static_assert(sizeof(fwupdate_Finalize_Record_t) == 5, "the finalize record is 5 bytes");
// Subindex 4 (read): file name, file type, the check value as the node received it, the size and
// the CRC-16 the node computed over what it received.
struct fwupdate_Confirm_Record_t {
    char file_name[5];
    char file_type[5];
    uint8_t file_crc[2];
    uint8_t file_size[4];
    uint8_t crc[2];
};
static_assert(sizeof(fwupdate_Confirm_Record_t) == 18, "the confirm record is 18 bytes");

// Mass-storage partitions by index.
struct fwupdate_Partition_t {
    const char *mount_point;
    const char *device;
};
extern const fwupdate_Partition_t fwupdate_Partitions[2];

constexpr const char *FWUPDATE_ARCHIVE_FILE = "/mnt/media/.update_archive.temp";
constexpr const char *FWUPDATE_LEFT_ARCHIVE = "/mnt/media/rootfs.tar.gz";

// Start-up (app_Init): registers the request handler on the firmware channel, sets timer 25 to
// 0 ms and resets the transfer context. What transfers and installations cut short by the end of
// the program left is removed: a received archive "/mnt/media/.update_archive.temp" (the host's
// transfer never finished: it is never installed) and the root file system installer's mount
// folders (fwupdate_Rootfs_Leftovers_Remove).
void fwupdate_Init();

// The firmware channel's request callback (image or storage request): 1 accept, 0 refuse.
int fwupdate_Request();

// True while the download state is not FW_State_Idle.
bool fwupdate_Is_Active();
// The download state.
int fwupdate_State();

// Run operation of the "firmware" application state: one step of the download state machine.
void fwupdate_State_Run();

// Running check values.
uint16_t fwupdate_Sum_Update(uint16_t sum, const uint8_t *bytes, uint32_t length);
// True when the host's 32-bit check value equals the running value the kind selects (1 the sum,
// 2 the CRC); a value above 0xFFFF or another kind never matches.
bool fwupdate_Check_Matches(uint8_t kind, uint32_t host_value, uint16_t sum, uint16_t crc);

// Results of fwupdate_Node_Image_Step.
enum {
    FWUPDATE_STEP_FAILED = -1, // the file cannot be opened or is empty: the transfer has failed
    FWUPDATE_STEP_AGAIN = 0,   // call again (the SDO queue is busy, or more data is to come)
    FWUPDATE_STEP_ISSUED = 1,  // the confirm read is issued: ask fwupdate_Node_Image_Result
};
// One step of a firmware file's transfer to a node: initialize record, data blocks of up to 64
// bytes (only while the SDO queue is idle), finalize record with the file's CRC, confirm read.
int fwupdate_Node_Image_Step(uint8_t node, const char *path);

enum {
    FWUPDATE_NODE_PENDING = -1,  // the confirm record has not come
    FWUPDATE_NODE_CONFIRMED = 0, // the node received the file's size and CRC
    FWUPDATE_NODE_FAILED = 1,    // no confirm record, or one that does not match
};
// The node's answer to the last issued transfer.
int fwupdate_Node_Image_Result();
// Gives up a transfer under way (closes its file; the next step starts anew).
void fwupdate_Node_Image_Abandon();

// Completion of the USB road's confirm read (SDO callback, main thread).
void fwupdate_Confirm_Done(uint16_t index, uint8_t subindex, int result);
// Completion of the node image step's confirm read: logs the record and sets the result.
void fwupdate_Confirm_Report(uint16_t index, uint8_t subindex, int result);

// The node's confirm record (the 18 bytes of fwupdate_Confirm_Record_t as read from 0x1F50/4)
// against what was sent: true when the size and the CRC the node computed are the file's.
bool fwupdate_Confirm_Matches(const uint8_t *record, uint64_t sent_size, uint16_t sent_crc);
// The node image step's reading of a confirm record: logs its fields after "response from board:"
// (notice) and then "Update of node successful" or "Update of node failed"; fwupdate_Confirm_Matches.
bool fwupdate_Confirm_Log(const uint8_t *record, uint64_t sent_size, uint16_t sent_crc);

// Installs a root file system archive (a board path) into the slot that did not boot: 0 installed,
// 1 failed (logged). The archive is checked whole first; the boot flag is pointed at the running
// slot before the other one is formatted and names the new one only once it is whole. Shows
// progress for this board in per mille.
int fwupdate_Install_Rootfs(const char *archive);
// Unmounts (when the mount table says they are mounted) and removes the mount folders
// "/tmp/rootfs.XXXXXX" of installations cut short; run before every installation and at start.
void fwupdate_Rootfs_Leftovers_Remove();
// Reads a root file system archive (a board path, not followed when it is a link) whole: one gzip
// stream whose CRC and length are right, holding a tar stream of valid headers, their data and
// its end marker. 0, or -1 after "rootfs update %s is not a whole archive: %s" (error).
int fwupdate_Archive_Check(const char *archive);

// An entry of the board's mount table ("/proc/mounts"): the mounted device and its mount point, as
// the kernel writes them (a blank inside one is escaped as "\040").
struct fwupdate_Mount_t {
    std::string device;
    std::string point;
};
// The entries of the mount table's text: of each line its first two blank-separated fields, in
// order; a line with fewer is skipped. The installer's checks of what is mounted read it.
std::vector<fwupdate_Mount_t> fwupdate_Mount_Table(const std::string &text);

// Detaches the mass-storage function and mounts the board's partitions again: 1, or 0 when the
// function could not be detached.
int fwupdate_Mass_Storage_Release();

// True while the worker runs an installation of the USB road.
bool fwupdate_Install_Busy();
// Tests: waits until the worker's installation has ended.
void fwupdate_Install_Join();

/*
 * Moves firmware from the USB channel or a file to its target, as two small state machines driven
 * by repeated calls. On the USB road fwupdate_Request fills ctx and sets download_state, and
 * fwupdate_State_Run then advances one step per call, taking ctx_mutex each time. An archive for
 * the board is handed to a worker thread through job, and the result comes back through
 * job_running and job_result. The node road keeps its place in node_step and shares only the SDO
 * queue, the display and the check helpers with the USB road. SDO callbacks touch neither context;
 * they report through atomics that the steps poll.
 */
#include "fwupdate.h"

#include "boardroot.h"
#include "boot.h"
#include "bytes.h"
#include "canmgr.h"
#include "cmdrun.h"
#include "crc16.h"
#include "display.h"
#include "imgmgr.h"
#include "log.h"
#include "sdomgr.h"
#include "swtimer.h"
#include "usb.h"
#include "usbfw.h"
#include "watchdog.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <pthread.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// The host's storage index selects the entry directly, so the order is part of the protocol and
// the bound check in storage_request has to change together with the table's length.
const fwupdate_Partition_t fwupdate_Partitions[2] = {
    {"/mnt/boot", "/dev/mmcblk0p1"},
    {"/mnt/media", "/dev/mmcblk0p4"},
};

namespace {

// 129 is 0x81, the CANopen NMT command that resets a node.
const int NMT_RESET_NODE = 129;
// Indexed by the channel's file type minus one: type 1 gives "HEX", type 3 gives "GZ".
const char *const FILE_TYPES[] = {"HEX", "BIN", "GZ"};

// The USB road's transfer context, under ctx_mutex.
struct Context {
    int request_kind = USBFW_REQUEST_NONE;
    uint8_t target = 0;
    // Three letters and the terminating zero.
    char file_type[4] = {};
    uint64_t image_size = 0;
    // Bytes taken from the channel so far, counted even when the archive write failed. The
    // transfer is whole only when this equals image_size.
    uint64_t bytes = 0;
    uint8_t check_kind = FWUPDATE_CHECK_CRC;
    uint16_t sum = 0;
    uint16_t crc = 0xFFFF;
    int compared = 0; // the check kind the request chose; 0 none
    bool first_pass = true;
    uint32_t host_value = 0; // the host's check value, as the end of block gave it
    bool install_started = false;
    // -1 matches no per mille value, so the first progress of a transfer is shown even when it is
    // 0.
    int last_progress = -1;
    int archive_fd = -1;
    bool write_failed = false; // a data command's bytes did not reach the archive file
    uint8_t block[USBFW_DATA_MAX] = {};
};

std::mutex ctx_mutex;
Context ctx;
std::atomic<int> download_state{FW_State_Idle};

// The USB road's confirm read: the record arrives on the main thread before the flag.
uint8_t usb_confirm[sizeof(fwupdate_Confirm_Record_t)];
// True means no confirm read is outstanding. It starts true so that the first data step is not
// held up waiting for a read that was not issued.
std::atomic<bool> usb_confirm_done{true};
std::atomic<int> usb_confirm_result{0};

// The node image step's own state (one apply thread at a time).
struct NodeStep {
    int step = 0;
    int fd = -1;
    uint8_t node = 0;
    uint16_t crc = 0xFFFF;
    uint64_t size = 0;
    uint64_t position = 0;
    std::string path;
};
NodeStep node_step;
uint8_t node_confirm[sizeof(fwupdate_Confirm_Record_t)];
// Copies of the CRC and size for the confirm callback, which runs on another thread than the step
// and so must not read node_step.
std::atomic<uint16_t> node_sent_crc{0xFFFF};
std::atomic<uint32_t> node_sent_size{0};
std::atomic<int> node_result{FWUPDATE_NODE_PENDING};

// The worker of the USB road's installations.
std::mutex job_mutex;
pthread_t job_thread;
// Says that job_thread holds a handle still to be joined. It stays true after the worker has
// ended, whereas job_running tells whether the worker is still at work.
bool job_started = false; // under job_mutex
std::atomic<bool> job_running{false};
std::atomic<int> job_result{0};
struct Job {
    bool install_archive; // the received archive, else a left archive
    int reset_node;       // NMT reset afterwards, -1 none
    // What arrived of the received archive: its size, the check kind and the host's value.
    uint64_t size;
    int check_kind;
    uint32_t check_value;
};
Job job;

void set_state(int state)
{
    download_state.store(state);
    if (state == FW_State_Data) {
        log_Syslog(LOG_DEBUG, "Firmware state-machine set to FW_State_Data");
    }
}

// Syncs before closing because a write can succeed into the page cache and fail only on its way to
// the medium. Either failure sets write_failed, so the caller must look at that flag after this
// call, not before. With no file open it does nothing.
void close_archive() // ctx_mutex held
{
    if (ctx.archive_fd >= 0) {
        if (fsync(ctx.archive_fd) != 0) {
            ctx.write_failed = true;
        }
        if (close(ctx.archive_fd) != 0) {
            ctx.write_failed = true;
        }
        ctx.archive_fd = -1;
    }
}

// Shown only when it changed; 0 becomes 1 once any byte went.
void progress_update() // ctx_mutex held
{
    if (ctx.image_size == 0) {
        return;
    }
    // Integer division rounds down: 64 bytes of 1000000 give 0, which is raised to 1 below, and
    // 500 of 1000 give 500.
    int per_mille = static_cast<int>(ctx.bytes * 1000u / ctx.image_size);
    if (per_mille == 0 && ctx.bytes > 0) {
        per_mille = 1;
    }
    if (per_mille != ctx.last_progress) {
        ctx.last_progress = per_mille;
        display_Firmware_Progress(ctx.target, per_mille);
    }
}

// One timer serves two waits: the short final screen in FW_State_Finish and, after a node's
// transfer, the longer screen that the idle state ends.
void finish_timer(uint64_t ms)
{
    swtimer_Set_ms(SWTIMER_USB_FIRMWARE, ms);
    swtimer_Start(SWTIMER_USB_FIRMWARE);
}

// A root file system installed over the USB link waits for the reboot as one of the image
// manager's does: its image says so at once, and charge mode reboots into it.
void rootfs_installed()
{
    imgmgr_Set_Status(imgmgr_Image_Table[IMGMGR_IMAGE_ROOTFS].name, IMG_STATUS_PENDING_KEYCYCLE);
}

// A root file system archive that the host left on the media drive: installed with the hardware
// watchdog closed, then removed whatever the outcome. It runs on the worker, so the watched threads
// go on checking in and the software watchdog never stops feeding the reopened device.
void install_left_archive()
{
    std::string left = boardroot_Path(FWUPDATE_LEFT_ARCHIVE);
    if (access(left.c_str(), F_OK) != 0) {
        return;
    }
    hw_Watchdog_Close();
    if (fwupdate_Install_Rootfs(FWUPDATE_LEFT_ARCHIVE) == 0) {
        rootfs_installed();
    }
    hw_Watchdog_Open();
    unlink(left.c_str());
}

// The received archive as it lies on the media partition: the size and the check value of what
// arrived, or it is not installed.
bool archive_as_received()
{
    int fd = open(boardroot_Path(FWUPDATE_ARCHIVE_FILE).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        log_Syslog(LOG_ERR, "could not read back %s: %s", FWUPDATE_ARCHIVE_FILE, std::strerror(errno));
        return false;
    }
    uint64_t size = 0;
    uint16_t sum = 0;
    uint16_t crc = 0xFFFF;
    uint8_t buffer[64 * 1024];
    ssize_t got;
    // An interrupted read goes round again without adding anything. The loop ends with got at 0
    // for the end of the file or below 0 for a real error, which the check after it tells apart.
    while ((got = read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
        if (got > 0) {
            sum = fwupdate_Sum_Update(sum, buffer, static_cast<uint32_t>(got));
            crc = crc16_Update(crc, buffer, static_cast<uint32_t>(got));
            size += static_cast<uint64_t>(got);
        }
    }
    close(fd);
    // Size and check value must both agree. The 16-bit sum alone would not notice missing zero
    // bytes, for example.
    if (got < 0 || size != job.size ||
        !fwupdate_Check_Matches(static_cast<uint8_t>(job.check_kind), job.check_value, sum, crc)) {
        log_Syslog(LOG_ERR, "%s is not what arrived (%llu bytes, %llu received)", FWUPDATE_ARCHIVE_FILE,
                   static_cast<unsigned long long>(size), static_cast<unsigned long long>(job.size));
        return false;
    }
    return true;
}

// Reads job without a lock: start_job fills it before creating the thread and does not change it
// while job_running is set. A left archive reports 0 whatever came of it, because only the
// received archive has a host waiting for the result.
void *job_main(void *)
{
    if (job.install_archive) {
        int result = archive_as_received() ? fwupdate_Install_Rootfs(FWUPDATE_ARCHIVE_FILE) : 1;
        unlink(boardroot_Path(FWUPDATE_ARCHIVE_FILE).c_str());
        if (result == 0) {
            rootfs_installed();
        }
        job_result.store(result);
    } else {
        install_left_archive();
        job_result.store(0);
    }
    // The reset goes out while job_running is still true, so a new request is refused until the
    // node has been told.
    if (job.reset_node >= 0) {
        canmgr_NMT_Send(static_cast<uint8_t>(job.reset_node), NMT_RESET_NODE);
    }
    // Cleared last. end_step reads job_result as soon as it sees this flag false, so the result
    // has to be stored before it.
    job_running.store(false);
    return nullptr;
}

// Starts the worker, or returns false when one is running or the thread cannot be created. The
// caller then keeps responsibility for the archive file, as end_step does by removing it.
bool start_job(bool install_archive, int reset_node, uint64_t size = 0, int check_kind = 0, uint32_t check_value = 0)
{
    std::lock_guard<std::mutex> guard(job_mutex);
    if (job_running.load()) {
        return false;
    }
    // A worker that has ended still has to be joined before its handle is overwritten, or its
    // thread resources would stay allocated.
    if (job_started) {
        pthread_join(job_thread, nullptr);
        job_started = false;
    }
    job = Job{install_archive, reset_node, size, check_kind, check_value};
    // Set before the thread exists. Set afterwards, it could overwrite the false of a worker that
    // had already finished, and the module would stay busy for good.
    job_running.store(true);
    if (pthread_create(&job_thread, nullptr, job_main, nullptr) != 0) {
        log_Syslog(LOG_ERR, "could not start the firmware installation");
        job_running.store(false);
        return false;
    }
    job_started = true;
    return true;
}

// Removes and creates the archive file anew, a bounded number of times.
int create_archive()
{
    std::string path = boardroot_Path(FWUPDATE_ARCHIVE_FILE);
    for (int attempt = 0; attempt < FWUPDATE_ARCHIVE_ATTEMPTS; ++attempt) {
        unlink(path.c_str());
        // O_EXCL makes the open fail if anything reappeared under the name after the unlink, so
        // the descriptor belongs to a newly created file. That failure is what the further
        // attempts are for.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            return fd;
        }
    }
    log_Syslog(LOG_ERR, "could not create %s: %s", FWUPDATE_ARCHIVE_FILE, std::strerror(errno));
    return -1;
}

// Checks the request, resets ctx for a new transfer and prepares the target: an empty archive file
// for the board, an initialize record for a node. The first two refusals leave a transfer under
// way untouched; the later ones have already replaced it and therefore set the state back to idle.
int image_request() // ctx_mutex held
{
    uint8_t target = usbfw_Get_Target();
    uint8_t file_type = usbfw_Get_File_Type();
    uint64_t size = usbfw_Get_Image_Size();
    uint32_t check_value = 0;
    uint8_t kind = 0;
    usbfw_Get_Check(&check_value, &kind);
    uint32_t image_parameter = usbfw_Get_Image_Parameter();
    if (file_type < 1 || file_type > 3 || !canmgr_Node_Is_Known(target)) {
        return 0;
    }
    if (size == 0 || (kind != FWUPDATE_CHECK_SUM && kind != FWUPDATE_CHECK_CRC)) {
        log_Syslog(LOG_ERR, "firmware request refused: image size %llu, check kind %u",
                   static_cast<unsigned long long>(size), kind);
        return 0;
    }
    // Comes before write_failed is cleared below, so an error while closing an earlier archive is
    // not counted against the new transfer.
    close_archive();
    set_state(FW_State_Data);
    std::memset(usb_confirm, 0, sizeof usb_confirm);
    ctx.request_kind = USBFW_REQUEST_IMAGE;
    ctx.target = target;
    std::snprintf(ctx.file_type, sizeof ctx.file_type, "%s", FILE_TYPES[file_type - 1]);
    ctx.image_size = size;
    ctx.bytes = 0;
    ctx.check_kind = kind;
    ctx.crc = 0xFFFF;
    ctx.sum = 0;
    ctx.first_pass = true;
    ctx.install_started = false;
    ctx.write_failed = false;
    ctx.last_progress = -1;
    usb_confirm_done.store(true);
    ctx.compared = kind;
    if (target == FWUPDATE_BOARD_TARGET) {
        if (image_parameter != 0) {
            set_state(FW_State_Idle);
            return 0;
        }
        ctx.archive_fd = create_archive();
        if (ctx.archive_fd < 0) {
            set_state(FW_State_Idle);
            return 0;
        }
        return 1;
    }
    // Empties the SDO queue so that the initialize record does not wait behind older entries.
    sdomgr_Queue_Clear();
    fwupdate_Initialize_Record_t record{};
    bytes_Put_U32_LE(record.image_parameter, image_parameter);
    // The record starts zeroed, so a shorter type is padded: "GZ" fills two of the five bytes and
    // leaves three zeros.
    std::memcpy(record.file_type, ctx.file_type, std::strlen(ctx.file_type));
    sdomgr_Add_Write_Copy(target, FWUPDATE_OBJECT, FWUPDATE_SUB_INITIALIZE, sizeof record, &record, nullptr);
    return 1;
}

int storage_request() // ctx_mutex held
{
    uint8_t target = usbfw_Get_Target();
    uint8_t action = usbfw_Get_Storage_Action();
    uint32_t index = usbfw_Get_Storage_Index();
    switch (action) {
    case 1: {
        // The index comes from the host and is used on a table of two entries.
        if (index > 1) {
            return 0;
        }
        const fwupdate_Partition_t &partition = fwupdate_Partitions[index];
        if (index == 1) {
            // umount refuses a file system with open files, so the log daemon is stopped before
            // the media partition is unmounted.
            log_Syslog(LOG_NOTICE, "Mount mass storage, stopping log");
            cmd_Run({"/etc/init.d/S01rsyslogd", "stop"}, FWUPDATE_SCRIPT_LIMIT_MS);
        }
        int status = cmd_Run({"/bin/umount", boardroot_Path(partition.mount_point)}, FWUPDATE_MOUNT_LIMIT_MS);
        if (status != 0) {
            std::fprintf(stderr, "umount %d: %s\n", status, partition.mount_point);
            return 0;
        }
        if (usb_Mass_Storage_Set(partition.device) != 0) {
            return 0;
        }
        ctx.request_kind = USBFW_REQUEST_STORAGE;
        ctx.target = target;
        set_state(FW_State_Data);
        return 1;
    }
    // Action 0 is accepted whatever the release returns and has the target node reset once the
    // worker is done. Action 2 passes the release's result on and resets no node.
    case 0:
        fwupdate_Mass_Storage_Release();
        start_job(false, target);
        return 1;
    case 2: {
        int released = fwupdate_Mass_Storage_Release();
        start_job(false, -1);
        return released;
    }
    default:
        return 0;
    }
}

void data_step() // ctx_mutex held
{
    if (ctx.request_kind == USBFW_REQUEST_STORAGE) {
        display_Firmware_Progress(ctx.target, usbfw_Get_Progress() / 2);
        return;
    }
    bool board = ctx.target == FWUPDATE_BOARD_TARGET;
    // A node gets its next block only after the SDO queue has drained. Until then the data stays
    // in the channel.
    if (!board && !(sdomgr_Is_Idle() && usb_confirm_done.load())) {
        return;
    }
    // The end of block is looked at only when no data is left to take, so bytes that arrived
    // before it are still forwarded and counted.
    int count = usbfw_Take_Data(ctx.block);
    if (count > 0) {
        if (board) {
            // A short write counts as a failure too. After the first failure nothing more is
            // written, but the sums and the byte count go on, so the transfer still reaches its
            // end and the host gets its verdict there.
            if (ctx.write_failed || ctx.archive_fd < 0 ||
                write(ctx.archive_fd, ctx.block, static_cast<size_t>(count)) != count) {
                std::fprintf(stderr, "Problem writing firmware data\n");
                ctx.write_failed = true;
            }
        } else if (canmgr_Node_Is_Known(ctx.target)) {
            sdomgr_Add_Write_Copy(ctx.target, FWUPDATE_OBJECT, FWUPDATE_SUB_TRANSFER, static_cast<uint32_t>(count),
                                  ctx.block, nullptr);
        }
        ctx.sum = fwupdate_Sum_Update(ctx.sum, ctx.block, static_cast<uint32_t>(count));
        ctx.crc = crc16_Update(ctx.crc, ctx.block, static_cast<uint32_t>(count));
        ctx.bytes += static_cast<uint64_t>(count);
        progress_update();
    } else if (usbfw_Block_End_Pending()) {
        download_state.store(FW_State_End);
    }
}

// A failed or refused verdict: the host learns it, the screen goes back to no progress.
void fail_transfer() // ctx_mutex held
{
    // With 1000 bytes announced and 1000 received, the check value was wrong and the host gets a
    // failed verdict; with only 900 received, the transfer itself is reported as failed.
    if (ctx.bytes == ctx.image_size) {
        usbfw_Finish(0);
    } else {
        usbfw_Fail();
    }
    display_Firmware_Progress(ctx.target, 0);
    ctx.last_progress = 0;
    download_state.store(FW_State_Idle);
}

// Runs on several passes. The first one fixes the host's value and starts the installation or
// queues the finalize record; later ones wait for the worker or the SDO queue and then give the
// verdict. Nothing blocks here, so ctx_mutex is free between passes.
void end_step() // ctx_mutex held
{
    if (ctx.first_pass) {
        uint8_t kind = 0;
        usbfw_Get_Check(&ctx.host_value, &kind);
    }
    uint32_t host_value = ctx.host_value;
    bool matches = fwupdate_Check_Matches(static_cast<uint8_t>(ctx.compared), host_value, ctx.sum, ctx.crc);
    bool board = ctx.target == FWUPDATE_BOARD_TARGET;
    if (ctx.first_pass) {
        ctx.first_pass = false;
        if (board) {
            // Has to precede the computation of whole, since the sync or close may still set
            // write_failed.
            close_archive();
            // Only an archive that arrived whole, all of it written, with a matching check value,
            // is installed; any other is removed.
            bool whole = !ctx.write_failed && ctx.bytes == ctx.image_size;
            if (ctx.write_failed) {
                log_Syslog(LOG_ERR, "the archive could not be written to %s; not installed", FWUPDATE_ARCHIVE_FILE);
            }
            // start_job is evaluated last, so the worker starts only for a matching and whole
            // archive. For 1000 bytes announced and 999 received, it is not called and the file is
            // removed below.
            ctx.install_started = matches && whole && start_job(true, -1, ctx.bytes, ctx.compared, host_value);
            if (!ctx.install_started) {
                unlink(boardroot_Path(FWUPDATE_ARCHIVE_FILE).c_str());
            }
        } else if (canmgr_Node_Is_Known(ctx.target)) {
            fwupdate_Finalize_Record_t record{};
            bytes_Put_U16_LE(record.check, host_value & 0xFFFF);
            sdomgr_Add_Write_Copy(ctx.target, FWUPDATE_OBJECT, FWUPDATE_SUB_FINALIZE, sizeof record, &record,
                                  nullptr);
        }
    }
    if (board) {
        if (ctx.install_started && job_running.load()) {
            return;
        }
        if (!matches) {
            fail_transfer();
            return;
        }
        display_Firmware_State(ctx.target, 1);
        // The check value was right here, yet the installation did not start or ended with an
        // error, so the host still gets a failed verdict.
        if (!ctx.install_started || job_result.load() != 0) {
            usbfw_Finish(0);
            display_Firmware_Progress(ctx.target, 0);
            ctx.last_progress = 0;
            download_state.store(FW_State_Idle);
            return;
        }
        usbfw_Finish(1);
        finish_timer(FWUPDATE_FINISH_MS);
        download_state.store(FW_State_Finish);
        return;
    }
    // Waits until the finalize record has left the queue, for a mismatch as well, before the
    // verdict or the confirm read.
    if (!(sdomgr_Is_Idle() && usb_confirm_done.load())) {
        return;
    }
    if (!matches) {
        fail_transfer();
        return;
    }
    // Lowered before the read is queued, because the callback runs on another thread and could
    // raise it at once. Lowering it afterwards could erase that and leave FW_State_Confirm waiting
    // forever.
    usb_confirm_done.store(false);
    if (sdomgr_Add_Read(ctx.target, FWUPDATE_OBJECT, FWUPDATE_SUB_CONFIRM, sizeof usb_confirm, usb_confirm,
                        fwupdate_Confirm_Done) != 1) {
        usb_confirm_done.store(true);
        return; // the queue is full: asked again at the next pass
    }
    download_state.store(FW_State_Confirm);
}

void confirm_step() // ctx_mutex held
{
    if (!usb_confirm_done.load()) {
        return;
    }
    // The read's own result comes first, since the buffer means nothing after a failed read. The
    // CRC is compared even if the host chose the sum, which is why data_step keeps both.
    bool confirmed = usb_confirm_result.load() == 0 && fwupdate_Confirm_Matches(usb_confirm, ctx.bytes, ctx.crc);
    if (!confirmed) {
        log_Syslog(LOG_ERR, "node %u did not confirm the firmware it received", ctx.target);
        usbfw_Finish(0);
        display_Firmware_Progress(ctx.target, 0);
        ctx.last_progress = 0;
        download_state.store(FW_State_Idle);
        return;
    }
    usbfw_Finish(1);
    finish_timer(FWUPDATE_FINISH_MS);
    download_state.store(FW_State_Finish);
}

// Ends the short final screen. For a node the timer is started again, and the idle state switches
// the firmware screen off when it expires.
void finish_step() // ctx_mutex held
{
    if (!swtimer_Expired(SWTIMER_USB_FIRMWARE)) {
        return;
    }
    swtimer_Stop(SWTIMER_USB_FIRMWARE);
    if (ctx.target != FWUPDATE_BOARD_TARGET && canmgr_Node_Is_Known(ctx.target)) {
        finish_timer(FWUPDATE_NODE_SCREEN_MS);
    }
    display_Firmware_State(ctx.target, 1);
    download_state.store(FW_State_Idle);
}

void node_step_close()
{
    if (node_step.fd >= 0) {
        close(node_step.fd);
        node_step.fd = -1;
    }
    node_step.step = 0;
}

// A size of 0, which step 1 sets when the very first read yields nothing, is shown as 1000 and so
// avoids a division by zero.
void node_progress()
{
    display_Firmware_Progress(node_step.node,
                              node_step.size ? static_cast<int>(node_step.position * 1000u / node_step.size) : 1000);
}

} // namespace

void fwupdate_Init()
{
    usbfw_Initialize(fwupdate_Request);
    swtimer_Set_ms(SWTIMER_USB_FIRMWARE, 0);
    {
        std::lock_guard<std::mutex> guard(ctx_mutex);
        close_archive();
        ctx = Context{};
        usb_confirm_done.store(true);
        usb_confirm_result.store(0);
        download_state.store(FW_State_Idle);
    }
    // No transfer runs yet: what lies there was cut short and is never installed.
    if (unlink(boardroot_Path(FWUPDATE_ARCHIVE_FILE).c_str()) == 0) {
        log_Syslog(LOG_INFO, "removed %s of a transfer cut short", FWUPDATE_ARCHIVE_FILE);
    }
    fwupdate_Rootfs_Leftovers_Remove();
}

int fwupdate_Request()
{
    // An update by the image manager has precedence: the request is refused before the context is
    // touched, and the nodes are not sent to preoperational.
    if (imgmgr_Is_Applying()) {
        log_Syslog(LOG_INFO, "ignoring sarnith firmware request due to OTA update");
        return 0;
    }
    int result = 0;
    // Asked before ctx_mutex is taken. A new image request would otherwise replace the archive
    // file that the worker is reading.
    if (fwupdate_Install_Busy()) {
        log_Syslog(LOG_ERR, "firmware request refused: an installation is running");
    } else {
        std::lock_guard<std::mutex> guard(ctx_mutex);
        switch (usbfw_Get_Request_Kind()) {
        case USBFW_REQUEST_IMAGE:
            result = image_request();
            break;
        case USBFW_REQUEST_STORAGE:
            result = storage_request();
            break;
        default:
            break;
        }
    }
    // Reached for refused requests too, and only after ctx_mutex has been released.
    canmgr_Enter_Preoperational();
    return result;
}

bool fwupdate_Is_Active()
{
    return download_state.load() != FW_State_Idle;
}

int fwupdate_State()
{
    return download_state.load();
}

void fwupdate_State_Run()
{
    // Held for the whole step, so a request on the main thread sees the context either before or
    // after a step, and the step does not see a half-filled one.
    std::lock_guard<std::mutex> guard(ctx_mutex);
    switch (download_state.load()) {
    case FW_State_Idle:
        if (swtimer_Expired(SWTIMER_USB_FIRMWARE)) {
            swtimer_Stop(SWTIMER_USB_FIRMWARE);
            display_Firmware_State(ctx.target, 0);
        }
        break;
    case FW_State_Data:
        data_step();
        break;
    case FW_State_End:
        end_step();
        break;
    case FW_State_Confirm:
        confirm_step();
        break;
    case FW_State_Finish:
        finish_step();
        break;
    default:
        break;
    }
}

uint16_t fwupdate_Sum_Update(uint16_t sum, const uint8_t *bytes, uint32_t length)
{
    for (uint32_t i = 0; i < length; ++i) {
        // Wraps modulo 65536: a sum of 65535 and a byte of 2 give 1.
        sum = static_cast<uint16_t>(sum + bytes[i]);
    }
    return sum;
}

bool fwupdate_Check_Matches(uint8_t kind, uint32_t host_value, uint16_t sum, uint16_t crc)
{
    switch (kind) {
    case FWUPDATE_CHECK_SUM:
        return host_value == sum;
    case FWUPDATE_CHECK_CRC:
        return host_value == crc;
    default:
        return false;
    }
}

// Each call does one step and returns; node_step.step remembers where to go on. When the queue
// does not take a record, the step number stays and the next call repeats it. The node and path
// arguments count only in step 0, as later steps use what was stored there.
int fwupdate_Node_Image_Step(uint8_t node, const char *path)
{
    switch (node_step.step) {
    case 0: {
        if (!canmgr_Node_Is_Known(node)) {
            return FWUPDATE_STEP_AGAIN;
        }
        int fd = open(boardroot_Path(path).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::fprintf(stderr, "can't open file\n");
            return FWUPDATE_STEP_FAILED;
        }
        struct stat info {};
        if (fstat(fd, &info) != 0 || info.st_size <= 0) {
            log_Syslog(LOG_ERR, "firmware file %s is empty", path);
            close(fd);
            return FWUPDATE_STEP_FAILED;
        }
        log_Syslog(LOG_NOTICE, "Initialize update of node %d", node);
        fwupdate_Initialize_Record_t record{};
        std::memcpy(record.file_type, "BIN", 3);
        if (sdomgr_Add_Write_Copy(node, FWUPDATE_OBJECT, FWUPDATE_SUB_INITIALIZE, sizeof record, &record,
                                  nullptr) != 1) {
            // Step 0 will open the file again at the next call, so this descriptor must not be
            // kept.
            close(fd);
            return FWUPDATE_STEP_AGAIN;
        }
        node_step.fd = fd;
        node_step.node = node;
        node_step.path = path;
        node_step.crc = 0xFFFF;
        node_step.size = static_cast<uint64_t>(info.st_size);
        node_step.position = 0;
        // Clears the previous transfer's answer, which could otherwise be taken for this one's.
        node_result.store(FWUPDATE_NODE_PENDING);
        display_Firmware_Progress(node, 0);
        log_Syslog(LOG_NOTICE, "Transfer update to node %d", node);
        node_step.step = 1;
        return FWUPDATE_STEP_AGAIN;
    }
    case 1: {
        // One block is in flight at a time. A file of 150 bytes goes out as 64, 64 and 22 bytes,
        // with progress 426, 853 and 1000, and the call that sends the last block also moves on to
        // step 2.
        if (!sdomgr_Is_Idle()) {
            return FWUPDATE_STEP_AGAIN;
        }
        uint8_t block[FWUPDATE_FILE_BLOCK];
        ssize_t got = read(node_step.fd, block, sizeof block);
        if (got > 0) {
            sdomgr_Add_Write_Copy(node_step.node, FWUPDATE_OBJECT, FWUPDATE_SUB_TRANSFER, static_cast<uint32_t>(got),
                                  block, nullptr);
            node_step.crc = crc16_Update(node_step.crc, block, static_cast<uint32_t>(got));
            node_step.position += static_cast<uint64_t>(got);
        } else {
            // The file ended before its size was reached.
            std::fprintf(stderr, "Error writing app\n");
            node_step.size = node_step.position;
        }
        node_progress();
        if (node_step.position >= node_step.size) {
            close(node_step.fd);
            node_step.fd = -1;
            node_step.step = 2;
        }
        return FWUPDATE_STEP_AGAIN;
    }
    case 2: {
        log_Syslog(LOG_NOTICE, "Finalize update of node %d", node_step.node);
        fwupdate_Finalize_Record_t record{};
        bytes_Put_U16_LE(record.check, node_step.crc);
        if (sdomgr_Add_Write_Copy(node_step.node, FWUPDATE_OBJECT, FWUPDATE_SUB_FINALIZE, sizeof record, &record,
                                  nullptr) != 1) {
            return FWUPDATE_STEP_AGAIN;
        }
        node_step.step = 3;
        return FWUPDATE_STEP_AGAIN;
    }
    default: {
        log_Syslog(LOG_NOTICE, "Confirm update of node %d", node_step.node);
        // Zeroed first, so that an answer shorter than the record leaves zeros and not bytes of an
        // earlier record.
        std::memset(node_confirm, 0, sizeof node_confirm);
        // Stored before the read is queued, because the callback may run as soon as it is.
        node_sent_crc.store(node_step.crc);
        node_sent_size.store(static_cast<uint32_t>(node_step.size));
        if (sdomgr_Add_Read(node_step.node, FWUPDATE_OBJECT, FWUPDATE_SUB_CONFIRM, sizeof node_confirm, node_confirm,
                            fwupdate_Confirm_Report) != 1) {
            return FWUPDATE_STEP_AGAIN;
        }
        // Ready for the next file at once; the outcome of this one is read from node_result, not
        // from the step.
        node_step.step = 0;
        return FWUPDATE_STEP_ISSUED;
    }
    }
}

int fwupdate_Node_Image_Result()
{
    return node_result.load();
}

// Leaves node_result as it is and does not take back records already queued.
void fwupdate_Node_Image_Abandon()
{
    node_step_close();
}

void fwupdate_Confirm_Done(uint16_t, uint8_t, int result)
{
    usb_confirm_result.store(result);
    // Raised after the result is stored: confirm_step reads the result as soon as it sees this
    // flag.
    usb_confirm_done.store(true);
}

void fwupdate_Confirm_Report(uint16_t, uint8_t, int result)
{
    if (result != 0) {
        log_Syslog(LOG_NOTICE, "Update of node failed: no confirm record");
        node_result.store(FWUPDATE_NODE_FAILED);
        return;
    }
    bool confirmed = fwupdate_Confirm_Log(node_confirm, node_sent_size.load(), node_sent_crc.load());
    node_result.store(confirmed ? FWUPDATE_NODE_CONFIRMED : FWUPDATE_NODE_FAILED);
}

// Copies the raw bytes into the record and decodes them as little-endian, so neither alignment nor
// the processor's byte order matters. A size field of 70 11 01 00 hex is 0x00011170, or 70000. The
// node's file_crc field takes no part in the verdict.
bool fwupdate_Confirm_Matches(const uint8_t *raw, uint64_t sent_size, uint16_t sent_crc)
{
    fwupdate_Confirm_Record_t record;
    std::memcpy(&record, raw, sizeof record);
    return bytes_Get_U32_LE(record.file_size) == sent_size && bytes_Get_U16_LE(record.crc) == sent_crc;
}

bool fwupdate_Confirm_Log(const uint8_t *raw, uint64_t sent_size, uint16_t sent_crc)
{
    fwupdate_Confirm_Record_t record;
    std::memcpy(&record, raw, sizeof record);
    log_Syslog(LOG_NOTICE, "response from board:");
    // The precision is needed because a five-letter name fills the field without a terminating
    // zero, and a plain %s would run on into the file type.
    log_Syslog(LOG_NOTICE, "file: %.5s", record.file_name);
    log_Syslog(LOG_NOTICE, "file type: %.5s", record.file_type);
    log_Syslog(LOG_NOTICE, "file crc: %d", bytes_Get_U16_LE(record.file_crc));
    log_Syslog(LOG_NOTICE, "file size: %d", static_cast<int>(bytes_Get_U32_LE(record.file_size)));
    log_Syslog(LOG_NOTICE, "crc: %d", bytes_Get_U16_LE(record.crc));
    bool confirmed = fwupdate_Confirm_Matches(raw, sent_size, sent_crc);
    log_Syslog(LOG_NOTICE, confirmed ? "Update of node successful" : "Update of node failed");
    return confirmed;
}

int fwupdate_Mass_Storage_Release()
{
    if (usb_Mass_Storage_Set("") != 0) {
        return 0;
    }
    // The partitions are mounted again only after the function is detached, since the host and the
    // board must not write the same file system at once. Logging starts after the mount. The
    // scripts' results do not change the return value.
    cmd_Run({"/etc/init.d/S51mount_mmcparts.sh", "start"}, FWUPDATE_SCRIPT_LIMIT_MS);
    cmd_Run({"/etc/init.d/S01rsyslogd", "start"}, FWUPDATE_SCRIPT_LIMIT_MS);
    return 1;
}

bool fwupdate_Install_Busy()
{
    return job_running.load();
}

// Holds job_mutex while it waits, so start_job cannot replace the thread handle meanwhile.
// job_main does not take that mutex itself.
void fwupdate_Install_Join()
{
    std::lock_guard<std::mutex> guard(job_mutex);
    if (job_started) {
        pthread_join(job_thread, nullptr);
        job_started = false;
    }
}

/*
 * Connects the machine application to the GUI engine over two message channels and restarts that
 * engine at start-up. Outbound, a message is packed into little-endian bytes, paired with a format
 * string that describes them, and sent in the caller's own thread. Inbound, a receive thread
 * copies well-formed events into two rings, headers in one and data bytes in the other.
 * Tarvel_Task later takes both out in step and calls the handler registered for the id.
 * tarvel_Init must run before messages can flow.
 */
#include "tarvel.h"

#include "boardproc.h"
#include "boardroot.h"
#include "buf.h"
#include "bytes.h"
#include "clock.h"
#include "cmdrun.h"
#include "guiio.h"
#include "hooks.h"
#include "log.h"
#include "parameter_accessors.h"
#include "rtos.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

const char *const OUT_CHANNEL = "tarvel_OUT";
const char *const IN_CHANNEL = "tarvel_IN";
const char *const EVENT_NAME = "tarvel_message";
const char *const TARGET = "Application";
const char *const USER_RECORD_FORMAT = "2u1 id 2u1 command 4u1 uuid_high 4u1 uuid_low 4u1 userid 1s0 name "
                                       "1s0 language 1u1 type 1u1 presets 1u1 flags";

// The longest format, for 68 data bytes, takes 14 + 9 * 7 + 59 * 8 = 549 characters and a
// terminator.
constexpr size_t FORMAT_SIZE = 1300;
constexpr uint64_t FRAME_BUFFER_DEVICE_MAX = 64ull * 1024 * 1024; // a device that takes more is not a screen
constexpr uint64_t CONNECT_FIRST_MS = 10;
constexpr uint64_t CONNECT_LIMIT_MS = 60000;

cblist_Node_t *handlers = nullptr;

// Null until the channel is open; senders read it without a lock and report 0 while it is null.
std::atomic<guiio_Channel_t *> g_out{nullptr};
std::atomic<guiio_Channel_t *> g_in{nullptr};
std::atomic<int> g_initialised{0};
std::atomic<int> g_in_connected{0};
std::atomic<int> g_received{0};
std::atomic<int> g_stop{0};
std::thread g_receiver;

std::mutex g_mutex; // the GUI link mutex: receive thread against Tarvel_Task
uint8_t g_info_storage[TARVEL_INFO_RING * 4];
uint8_t g_data_storage[TARVEL_DATA_RING];
// The two rings must stay in step: each header in g_info states how many bytes belong to it in
// g_data.
buf_Ring_t g_info;
buf_Ring_t g_data;

// Encodes and sends one event; 1 when handed to the outbound channel.
int send_event(const char *format, const void *data, size_t size)
{
    guiio_Buffer_t *buffer = guiio_Encode(TARGET, EVENT_NAME, format, data, size);
    if (!buffer) {
        return 0;
    }
    guiio_Channel_t *out = g_out.load();
    int sent = out && guiio_Send(out, buffer) == 0 ? 1 : 0;
    guiio_Free(buffer);
    return sent;
}

// Queues one received message, or drops it whole with a log line. Caller holds the link mutex.
void queue_message(const guiio_Event_t &event)
{
    // Checked before the header is read; it also keeps the data_size - 4 below from wrapping
    // around.
    if (event.data_size < 4) {
        log_Syslog(LOG_ERR, "Tarvel Msg Rx too short: %zu bytes", event.data_size);
        return;
    }
    uint16_t id = bytes_Get_U16_LE(event.data);
    uint16_t len = bytes_Get_U16_LE(event.data + 2);
    // Set once a whole header is present, so a message dropped by a later check still counts as
    // received.
    g_received.store(1);
    // The stated length must match the data that came with it; nothing is read beyond it.
    if (len != event.data_size - 4) {
        log_Syslog(LOG_ERR, "Tarvel Msg Rx length mismatch! ID: 0x%X len %u, %zu data bytes", id, len,
                   event.data_size - 4);
        return;
    }
    // Both rings are checked before either is written, so a header never goes in without its data.
    // With 100 bytes queued, a message of 4000 is refused because 3996 are free, while a later one
    // of 3996 still fits.
    if (buf_Is_Full(&g_info)) {
        log_Syslog(LOG_ERR, "WARNING: Tarvel INFO Buffer Full!\n");
        return;
    }
    if (buf_Count_Free(&g_data) < len) {
        log_Syslog(LOG_ERR, "ERROR!!: Tarvel DATA Buffer Full!\n");
        return;
    }
    uint8_t header[4];
    std::memcpy(header, event.data, 4);
    buf_Add(&g_info, header);
    for (uint16_t i = 0; i < len; ++i) {
        buf_Add(&g_data, event.data + 4 + i);
    }
}

void receive_thread()
{
    guiio_Channel_t *in = nullptr;
    // Tries every 10 ms until the channel opens; the stop flag is looked at after each failure, so
    // a shutdown can end the wait.
    while (!(in = guiio_Open(IN_CHANNEL, GUIIO_RECEIVE))) {
        if (g_stop.load()) {
            return;
        }
        clock_Sleep_us(10000);
    }
    g_in.store(in);
    log_Syslog(LOG_INFO, "Connected to tarvel_IN");
    g_in_connected.store(1);
    while (!g_stop.load()) {
        guiio_Buffer_t *buffer = nullptr;
        int size = guiio_Receive(in, &buffer);
        if (size < 0) {
            // Saved at once, because later calls such as the logging may change errno.
            int error = errno;
            if (g_stop.load()) {
                break;
            }
            log_Syslog(LOG_ERR, "GRE IO Receive thread: %s", std::strerror(error));
            if (error == EIDRM || error == EINVAL) {
                break; // the channel is gone: waiting again would spin
            }
            continue;
        }
        // An event that arrives after the stop flag is set, such as the wake-up from
        // tarvel_Shutdown, is released without being queued.
        if (size == 0 || g_stop.load()) {
            guiio_Free(buffer);
            continue;
        }
        tarvel_Receive(buffer);
        guiio_Free(buffer);
    }
}

void restart_engine()
{
    // The old engine is killed before the blanking so that it is not left to draw over it, and the
    // new one starts last so that its picture is not wiped.
    tarvel_Engine_Stop();
    tarvel_Frame_Buffer_Clear();
    cmd_Spawn({TARVEL_ENGINE_START});
}

} // namespace

int tarvel_Engine_Stop()
{
    int stopped = 0;
    for (int pid : boardproc_Find(TARVEL_ENGINE_NAME)) {
        // The descriptor holds the process the pid named when it was taken: checked after that,
        // the pid cannot have passed to another process between the check and the signal.
        int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (pidfd < 0) {
            continue; // ended already
        }
        std::string name;
        // The pid may have changed hands between the search and the opening of the descriptor, so
        // board membership and name are both tested again before the signal goes out.
        if (boardproc_Check(pid, &name) == BOARDPROC_BOARD && name == TARVEL_ENGINE_NAME &&
            syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0) {
            ++stopped;
        }
        close(pidfd);
    }
    return stopped;
}

int tarvel_Frame_Buffer_Clear()
{
    // Without O_CREAT a missing frame buffer is not created, and without O_TRUNC a regular file
    // keeps its size.
    int fd = open(boardroot_Path(TARVEL_FRAME_BUFFER).c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat info {};
    bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    // A regular file would grow with every write, so its own size is the limit. A file of 12388
    // bytes gets three writes of 4096 and one of 100.
    uint64_t size = regular ? static_cast<uint64_t>(info.st_size) : FRAME_BUFFER_DEVICE_MAX;
    static const char zeros[4096] = {};
    for (uint64_t done = 0; done < size;) {
        size_t chunk = static_cast<size_t>(std::min<uint64_t>(sizeof zeros, size - done));
        ssize_t written = write(fd, zeros, chunk);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            break; // the end of the device's memory
        }
        // Advances by what was really written, so a short write is continued from where it ended.
        done += static_cast<uint64_t>(written);
    }
    close(fd);
    return 0;
}

void tarvel_Receive(const guiio_Buffer_t *buffer)
{
    // Held through decoding and queueing, so Tarvel_Task cannot see a header whose data is still
    // being added. The bytes are copied into the rings, which lets the caller free the buffer
    // afterwards.
    std::lock_guard<std::mutex> lock(g_mutex);
    guiio_Event_t event;
    if (guiio_Decode(buffer, &event) == 0 && std::strcmp(event.name, EVENT_NAME) == 0) {
        queue_message(event);
    }
}

void tarvel_Register(uint16_t id, cblist_Handler_t handler)
{
    if (!handlers) {
        cblist_Create(&handlers);
    }
    cblist_Add(handlers, id, handler);
}

int tarvel_Handler_Find(uint16_t id, cblist_Handler_t *handler)
{
    return cblist_Find(handlers, id, handler);
}

void tarvel_Init()
{
    g_in_connected.store(0);
    g_received.store(0);
    if (g_initialised.load()) {
        return;
    }
    restart_engine();

    guiio_Channel_t *out = nullptr;
    // The delay doubles from 10 ms to 40960 ms, and the next value, 81920, ends the loop. That
    // makes 13 attempts and about 82 seconds of blocking at worst. If all fail, set-up goes on
    // with a null channel and sends return 0.
    for (uint64_t delay = CONNECT_FIRST_MS; !out && delay < CONNECT_LIMIT_MS; delay *= 2) {
        out = guiio_Open(OUT_CHANNEL, GUIIO_SEND_NONBLOCK);
        if (out) {
            log_Syslog(LOG_INFO, "Connected to tarvel_OUT");
        } else {
            log_Syslog(LOG_INFO, "Could not connect to tarvel_OUT, retrying in %dms\n", static_cast<int>(delay));
            clock_Sleep_us(delay * 1000);
        }
    }
    g_out.store(out);

    // The rings must be ready before the thread starts, since it may queue a message at once.
    buf_Init(&g_data, g_data_storage, sizeof g_data_storage, 1);
    buf_Init(&g_info, g_info_storage, sizeof g_info_storage, 4);
    // A previous tarvel_Shutdown leaves this at 1, which would make the new thread end early.
    g_stop.store(0);
    g_receiver = std::thread(receive_thread);

    tarvel_GUI_Version();
    // Set last, so tarvel_Is_Ready stays 0 until the version has been read as well.
    g_initialised.store(1);
}

int tarvel_Send(const tarvel_Msg_t *message)
{
    if (!message || (message->len && !message->data)) {
        return 0;
    }
    // This limit protects the fixed data array below, which has room for the header and 68 bytes.
    if (message->len > TARVEL_MAX_DATA) {
        log_Syslog(LOG_ERR, "Tarvel Msg Tx too long! ID: 0x%X len %u", message->id, message->len);
        return 0;
    }
    char format[FORMAT_SIZE];
    int used = std::snprintf(format, sizeof format, "2u1 id 2u1 len");
    for (unsigned n = 1; n <= message->len; ++n) {
        char field[16];
        int length = std::snprintf(field, sizeof field, " 1u1 b%u", n);
        // The sum leaves out the terminator, so reaching the size exactly already means no room.
        if (used + length >= static_cast<int>(sizeof format)) {
            break;
        }
        // The extra byte copies the terminator, so format is a complete string after each field.
        std::memcpy(format + used, field, static_cast<size_t>(length) + 1);
        used += length;
    }
    uint8_t data[4 + TARVEL_MAX_DATA] = {};
    bytes_Put_U16_LE(data, message->id);
    bytes_Put_U16_LE(data + 2, message->len);
    if (message->len) {
        std::memcpy(data + 4, message->data, message->len);
    }
    return send_event(format, data, 4u + message->len);
}

int tarvel_Send_Value(uint16_t id, uint32_t value)
{
    uint8_t bytes[4];
    // Id 61 with value 2 goes out as 3D 00 04 00 02 00 00 00.
    bytes_Put_U32_LE(bytes, value);
    tarvel_Msg_t message = {id, 4, bytes};
    return tarvel_Send(&message);
}

int tarvel_Send_Bytes(uint16_t id, const void *bytes, uint16_t len)
{
    // The copy gives the message the writable pointer its type asks for. Lengths from 69 to 200
    // pass the check here and are refused by tarvel_Send.
    uint8_t copy[200];
    if (len > sizeof copy) {
        log_Syslog(LOG_ERR, "Tarvel Msg Tx too long! ID: 0x%X len %u", id, len);
        return 0;
    }
    if (len) {
        std::memcpy(copy, bytes, len);
    }
    tarvel_Msg_t message = {id, len, copy};
    return tarvel_Send(&message);
}

int tarvel_Send_User_Record(uint16_t id, uint16_t command, const tarvel_User_Record_t *record)
{
    if (!record) {
        return 0;
    }
    // Room for the longest record: 16 fixed bytes, 16 for the name, 8 for the language and 3 at
    // the end, 43 in all.
    uint8_t data[2 + 2 + 4 + 4 + 4 + sizeof record->name + sizeof record->language + 3];
    size_t at = 0;
    bytes_Put_U16_LE(data + at, id);
    at += 2;
    bytes_Put_U16_LE(data + at, command);
    at += 2;
    // The high half goes first, but each half is little-endian: 0x0102030405060708 becomes 04 03
    // 02 01 08 07 06 05.
    bytes_Put_U32_LE(data + at, static_cast<uint32_t>(record->uuid >> 32));
    at += 4;
    bytes_Put_U32_LE(data + at, static_cast<uint32_t>(record->uuid));
    at += 4;
    bytes_Put_U32_LE(data + at, record->userid);
    at += 4;
    // Each text with its zero, cut to its field when the record holds no terminator.
    for (const auto &text : {std::string(record->name, strnlen(record->name, sizeof record->name - 1)),
                             std::string(record->language, strnlen(record->language, sizeof record->language - 1))}) {
        // The texts are packed without padding, so the language starts right after the name's
        // zero. "Ann" and "de-DE" take 4 + 6 bytes, which makes a record of 29.
        std::memcpy(data + at, text.c_str(), text.size() + 1);
        at += text.size() + 1;
    }
    data[at++] = static_cast<uint8_t>(record->type);
    data[at++] = record->presets;
    data[at++] = record->flags;
    // The second field is the command and not a length, so the record bypasses tarvel_Send and
    // brings its own format.
    return send_event(USER_RECORD_FORMAT, data, at);
}

int tarvel_Is_Ready()
{
    // Both flags are needed because the receive thread connects on its own, before or after
    // tarvel_Init returns.
    return g_initialised.load() && g_in_connected.load() ? 1 : 0;
}

int tarvel_Message_Received()
{
    return g_received.load();
}

void Tarvel_Task()
{
    // The flag is set by the receive thread, which starts after the rings are set up, so they are
    // valid here.
    if (g_in_connected.load()) {
        std::lock_guard<std::mutex> lock(g_mutex);
        while (!buf_Is_Empty(&g_info)) {
            uint8_t header[4];
            buf_Get(&g_info, header);
            uint16_t id = bytes_Get_U16_LE(header);
            uint16_t len = bytes_Get_U16_LE(header + 2);
            // One byte more than the ring holds, so that a text always ends in a zero.
            static uint8_t data[TARVEL_DATA_RING + 1];
            // The buffer is reused for each message, so a handler must copy what it wants to keep.
            // Clearing it removes the previous message's bytes and puts a zero after the new ones.
            std::memset(data, 0, sizeof data);
            // The data is taken out even when no handler exists; otherwise the next header would
            // be paired with the wrong bytes.
            for (uint16_t i = 0; i < len; ++i) {
                buf_Get(&g_data, data + i);
            }
            cblist_Handler_t handler = nullptr;
            if (tarvel_Handler_Find(id, &handler) && handler) {
                log_Syslog(LOG_INFO, "LCD msg received object 0x%4x", id);
                tarvel_Msg_t message = {id, len, data};
                handler(&message);
            } else {
                log_Syslog(LOG_ERR, "Tarvel Msg Rx with no callback!\t ID: 0x%X\n", id);
            }
        }
    }
    // Reached on each run, also while the inbound channel is not connected.
    rtos_Task_Checkin(RTOS_SLOT_TARVEL, 1);
}

int tarvel_Queued()
{
    return static_cast<int>(buf_Count_Total(&g_info) - buf_Count_Free(&g_info));
}

void tarvel_GUI_Version()
{
    std::string output;
    int status = cmd_Run({"/usr/bin/env", "LD_LIBRARY_PATH=/opt/storyboard/lib", "/opt/storyboard/bin/sblua", "-e",
                          "dofile(\"/opt/vrd/Velloscreen/scripts/revision.lua\") print(cREVISION_STRING)"},
                         5000, &output);
    // Keeps the first line, at most 255 characters; output without a newline is taken whole.
    std::string line = output.substr(0, output.find('\n')).substr(0, 255);
    if (status >= 0 && !line.empty()) {
        log_Syslog(LOG_INFO, "GUI Version %s", line.c_str());
        parameter_Set_GUIVersion(line.c_str());
    }
    // The GUI's image record, also when the version could not be read (the stored one then).
    hook_Image_Version_Set("UIBoardGUI", parameter_Get_GUIVersion().c_str());
    hook_Image_Status_Set("UIBoardGUI", IMG_STATUS_OK);
}

void tarvel_Shutdown()
{
    // Set before the wake-up event, so the thread finds it when its blocking receive returns.
    g_stop.store(1);
    if (g_receiver.joinable()) {
        // Wake the receive thread with an event of no interest to the link.
        guiio_Channel_t *wake = guiio_Open(IN_CHANNEL, GUIIO_SEND_NONBLOCK);
        guiio_Buffer_t *buffer = guiio_Encode(TARGET, "tarvel_stop", "", nullptr, 0);
        if (wake && buffer) {
            guiio_Send(wake, buffer);
        }
        guiio_Free(buffer);
        guiio_Close(wake);
        // The thread must have ended before the channel it receives from is closed.
        g_receiver.join();
    }
    guiio_Close(g_in.exchange(nullptr));
    guiio_Close(g_out.exchange(nullptr));
    // Clearing this lets a later tarvel_Init do the full set-up again.
    g_initialised.store(0);
    g_in_connected.store(0);
    g_received.store(0);
}

/*
 * Takes firmware commands from USB records and turns them into replies and into state that another
 * thread reads through accessors. usbfw_Receive stores a record and enables the task; usbfw_Task
 * then runs the command, retries a reply that was not queued, and refuses the last command once
 * its timeout expires. Data and end-of-block commands stay open until usbfw_Take_Data,
 * usbfw_Finish or usbfw_Fail answers them. Command, data and reply have one slot each, so a newer
 * one overwrites the older.
 */
#include "usbfw.h"

#include "log.h"
#include "rtos.h"
#include "timeout.h"
#include "usb.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace {

struct Header {
    uint8_t target;
    uint8_t check_kind;
    uint8_t file_type;
    uint64_t image_size;
    uint32_t check_value;
    uint32_t image_parameter;
};

enum { STORAGE_BLOCK_SIZE = 7, REPLY_SIZE = 4 };

std::mutex fw_mutex;
uint8_t command[USB_RECEIVE_LENGTH];
bool received = false;
// Echoed by usbfw_Finish, usbfw_Fail and the timeout refusal, so they answer whichever command the
// task took last.
uint8_t last_command = 0;
Header header = {};
uint8_t storage_block[STORAGE_BLOCK_SIZE];
// Not reset by clear_request, so it still reads as the old kind after usbfw_Finish.
int request_kind = USBFW_REQUEST_NONE;
uint8_t data[USBFW_DATA_MAX];
uint32_t data_count = 0;
// Set by command 3 and cleared when the task takes the next record, whatever that record's command
// is.
bool block_end = false;
uint16_t progress = 0;
uint8_t reply[REPLY_SIZE];
bool reply_pending = false;
timeout_Object_t reply_timeout = {0, TIMEOUT_CLEARED};
std::atomic<usbfw_Request_Callback_t> request_callback{nullptr};

// Each byte is widened to unsigned before the shift, since a promoted int could not hold a byte of
// 0x80 or more shifted by 24. Bytes 78 56 34 12 give 0x12345678.
uint32_t le32(const uint8_t *bytes)
{
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// fw_mutex held: the timeout ends with every reply; a reply that finds the ring full waits.
void send_reply(uint8_t command_byte, uint8_t status)
{
    timeout_Clear(&reply_timeout);
    reply[0] = 4;
    reply[1] = 2;
    reply[2] = command_byte;
    reply[3] = status;
    // When the send is not accepted, the bytes stay in reply and the flag makes usbfw_Task try
    // again.
    reply_pending = usb_Send(USB_CHANNEL_FIRMWARE, reply, REPLY_SIZE) != 1;
}

void clear_request() // fw_mutex held
{
    header = Header{};
    data_count = 0;
}

// fw_mutex held, so that the count is complete before the firmware mode can take the data.
void execute_data(const uint8_t *c)
{
    // The count byte includes two extra, so 59 means 57 data bytes, which just fill the buffer.
    // The check must precede the subtraction: 1 - 2 would become a huge unsigned copy length.
    if (c[1] < 2 || c[1] > USBFW_DATA_MAX + 2) {
        log_Syslog(LOG_ERR, "usbfw_Task refused data command with count %u", c[1]);
        data_count = 0;
        send_reply(2, USBFW_STATUS_REFUSED);
        return;
    }
    data_count = static_cast<uint32_t>(c[1] - 2);
    std::memcpy(data, c + 4, data_count);
}

// Call without fw_mutex held: the callback may read the request through the accessors, which lock
// the same non-recursive mutex. The pointer is loaded once so that the null check and the call see
// the same value.
uint8_t verdict()
{
    usbfw_Request_Callback_t callback = request_callback.load();
    return callback != nullptr && callback() != 0 ? USBFW_STATUS_OK : USBFW_STATUS_REFUSED;
}

void execute(const uint8_t *c)
{
    switch (c[0]) {
    case 1: {
        {
            // The header is filled before the callback is asked, because the callback gets no
            // arguments. The inner scope releases the lock for that call.
            std::lock_guard<std::mutex> guard(fw_mutex);
            clear_request();
            header.target = c[2];
            header.check_kind = c[3];
            header.file_type = c[4];
            // The high word is widened before the shift by 32. Low word 0x23456789 and high word 1
            // give 0x123456789.
            header.image_size = static_cast<uint64_t>(le32(c + 5)) | static_cast<uint64_t>(le32(c + 9)) << 32;
            header.check_value = le32(c + 13);
            header.image_parameter = le32(c + 17);
            request_kind = USBFW_REQUEST_IMAGE;
        }
        uint8_t status = verdict();
        std::lock_guard<std::mutex> guard(fw_mutex);
        send_reply(1, status);
        break;
    }
    case 3: {
        std::lock_guard<std::mutex> guard(fw_mutex);
        // No reply goes out here, so the timeout keeps running until a verdict or its expiry.
        block_end = true;
        header.check_value = le32(c + 4);
        header.check_kind = static_cast<uint8_t>(c[3] & 3);
        break;
    }
    case 5: {
        {
            std::lock_guard<std::mutex> guard(fw_mutex);
            clear_request();
            // The copy starts at c[2], so storage_block[2] is the action from c[4] and the index
            // starts at storage_block[3].
            std::memcpy(storage_block, c + 2, STORAGE_BLOCK_SIZE);
            header.target = c[2];
            request_kind = USBFW_REQUEST_STORAGE;
        }
        uint8_t status = verdict();
        std::lock_guard<std::mutex> guard(fw_mutex);
        send_reply(5, status);
        break;
    }
    case 6: {
        std::lock_guard<std::mutex> guard(fw_mutex);
        progress = static_cast<uint16_t>(c[4] | c[5] << 8);
        header.target = c[2];
        send_reply(6, USBFW_STATUS_OK);
        break;
    }
    default: {
        std::lock_guard<std::mutex> guard(fw_mutex);
        send_reply(c[0], USBFW_STATUS_OK);
        break;
    }
    }
}

} // namespace

void usbfw_Initialize(usbfw_Request_Callback_t callback)
{
    usb_Register_Handler(USB_CHANNEL_FIRMWARE, usbfw_Receive);
    request_callback.store(callback);
    std::lock_guard<std::mutex> guard(fw_mutex);
    clear_request();
    request_kind = USBFW_REQUEST_NONE;
    received = false;
    reply_pending = false;
    block_end = false;
    timeout_Clear(&reply_timeout);
}

int usbfw_Receive(const uint8_t *payload, uint16_t length)
{
    // The copy below reads a full USB_RECEIVE_LENGTH, so a shorter payload must be turned away
    // first.
    if (length < USB_RECEIVE_LENGTH) {
        return 0;
    }
    {
        std::lock_guard<std::mutex> guard(fw_mutex);
        std::memcpy(command, payload, sizeof command);
        received = true;
    }
    rtos_Task_Enable(RTOS_SLOT_USBFW);
    return 1;
}

void usbfw_Task()
{
    uint8_t c[USB_RECEIVE_LENGTH];
    bool run = false;
    {
        std::lock_guard<std::mutex> guard(fw_mutex);
        if (received) {
            received = false;
            // Started before the command runs, so that a reply sent while it runs can clear it
            // again.
            timeout_Start(&reply_timeout, USBFW_TIMEOUT_MS);
            // Working on a copy lets the receive thread store a new record while this one is
            // executed.
            std::memcpy(c, command, sizeof c);
            last_command = c[0];
            block_end = false;
            if (c[0] == 2) {
                execute_data(c);
            } else {
                // Deferred until the lock is released, because execute locks fw_mutex itself.
                run = true;
            }
        }
    }
    if (run) {
        execute(c);
    }
    bool expired;
    {
        std::lock_guard<std::mutex> guard(fw_mutex);
        // This also gives a second try to a reply that execute has just failed to queue.
        if (reply_pending) {
            reply_pending = usb_Send(USB_CHANNEL_FIRMWARE, reply, REPLY_SIZE) != 1;
        }
        expired = !timeout_Is_Cleared(&reply_timeout) && timeout_Expired(&reply_timeout);
    }
    if (expired) {
        log_Syslog(LOG_ERR, "usbfw_Task bUSB_FIRMWARE_ERROR_TIMEOUT");
        std::lock_guard<std::mutex> guard(fw_mutex);
        send_reply(last_command, USBFW_STATUS_REFUSED);
    }
    rtos_Task_Checkin(RTOS_SLOT_USBFW, 1);
}

int usbfw_Get_Request_Kind()
{
    std::lock_guard<std::mutex> guard(fw_mutex);
    return request_kind;
}

uint8_t usbfw_Get_Target()
{
    std::lock_guard<std::mutex> guard(fw_mutex);
    return header.target;
}

uint8_t usbfw_Get_File_Type()
{
    std::lock_guard<std::mutex> guard(fw_mutex);
    return header.file_type;
}

uint64_t usbfw_Get_Image_Size()
{
    std::lock_guard<std::mutex> guard(fw_mutex);
    return header.image_size;
}

void usbfw_Get_Check(uint32_t *check_value, uint8_t *check_kind)
{
    std::lock_guard<std::mutex> guard(fw_mutex);
    *check_value = header.check_value;
    *check_kind = header.check_kind;
}

uint32_t usbfw_Get_Image_Parameter()
{
    std::lock_guard<std::mutex> guard(fw_mutex);
    return header.image_parameter;
}

uint16_t usbfw_Get_Progress()
{
    std::lock_guard<std::mutex> guard(fw_mutex);
    return progress;
}

uint8_t usbfw_Get_Storage_Action()
{
    std::lock_guard<std::mutex> guard(fw_mutex);
    return storage_block[2];
}

uint32_t usbfw_Get_Storage_Index()
{
    std::lock_guard<std::mutex> guard(fw_mutex);
    return le32(storage_block + 3);
}

bool usbfw_Block_End_Pending()
{
    std::lock_guard<std::mutex> guard(fw_mutex);
    return block_end;
}

int usbfw_Take_Data(uint8_t *destination)
{
    std::lock_guard<std::mutex> guard(fw_mutex);
    if (data_count == 0) {
        return 0;
    }
    int count = static_cast<int>(data_count);
    std::memcpy(destination, data, data_count);
    // Zeroing the count makes each block available once; replying after the copy tells the host
    // that the buffer is free.
    data_count = 0;
    send_reply(2, USBFW_STATUS_OK);
    return count;
}

void usbfw_Finish(int ok)
{
    std::lock_guard<std::mutex> guard(fw_mutex);
    send_reply(last_command, ok ? USBFW_STATUS_OK : USBFW_STATUS_FAILED);
    clear_request();
}

void usbfw_Fail()
{
    std::lock_guard<std::mutex> guard(fw_mutex);
    send_reply(last_command, USBFW_STATUS_REFUSED);
}

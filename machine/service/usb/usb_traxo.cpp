#include "usb_traxo.h"

#include "rtos.h"
#include "timeout.h"
#include "traxo.h"
#include "txi.h"
#include "usb.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace {

// Shared with the receive handler.
std::mutex request_mutex;
uint8_t request[USB_RECEIVE_LENGTH];
bool pending = false;

// Main thread only.
timeout_Object_t reply_timeout = {0, TIMEOUT_CLEARED};
uint8_t reply_command = 0;
uint16_t reply_tag = 0;
uint16_t reply_value = 0;
bool reply_waiting = false; // the last reply found the ring full
uint8_t reply_bytes[7];
// The read that the reply fields belong to is queued in the drive's slot 2; the drive writes its
// answer into read_result from the link's thread, which no other request uses until that slot is
// free again.
bool read_queued = false;
std::atomic<uint16_t> read_result{USB_TRAXO_NO_VALUE};
// The reply fields belong to the pending request (a read waiting for the busy slot).
bool fields_of_pending = false;

uint16_t u16(const uint8_t *bytes)
{
    return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

void reply(uint8_t command, uint8_t status)
{
    reply_bytes[0] = 4;
    reply_bytes[1] = command;
    reply_bytes[2] = status;
    reply_bytes[3] = static_cast<uint8_t>(reply_tag);
    reply_bytes[4] = static_cast<uint8_t>(reply_tag >> 8);
    reply_bytes[5] = static_cast<uint8_t>(reply_value);
    reply_bytes[6] = static_cast<uint8_t>(reply_value >> 8);
    reply_waiting = usb_Send(USB_CHANNEL_TRAXO, reply_bytes, sizeof reply_bytes) != 1;
}

bool take_pending(uint8_t *copy)
{
    std::lock_guard<std::mutex> guard(request_mutex);
    if (pending) {
        std::memcpy(copy, request, sizeof request);
    }
    return pending;
}

void clear_pending()
{
    std::lock_guard<std::mutex> guard(request_mutex);
    pending = false;
}

bool slot_free()
{
    return traxo_Request_Busy(USB_TRAXO_DRIVE_SLOT) == 0;
}

void execute(const uint8_t *r)
{
    uint8_t command = r[0];
    reply_command = command;
    fields_of_pending = false;
    read_queued = false;
    switch (command) {
    case 1: {
        reply_tag = u16(r + 1);
        reply_value = u16(r + 3);
        int queued = traxo_Set_Value(USB_TRAXO_DRIVE_SLOT, reply_tag, r[5], reply_value);
        reply(1, queued ? 1 : 0);
        break;
    }
    case 2:
        reply_tag = u16(r + 1);
        reply_value = USB_TRAXO_NO_VALUE;
        read_result = USB_TRAXO_NO_VALUE;
        if (traxo_Get_Value(USB_TRAXO_DRIVE_SLOT, reply_tag, r[3], &read_result)) {
            read_queued = true;
            timeout_Start(&reply_timeout, USB_TRAXO_READ_MS);
        } else {
            reply(2, 0);
        }
        break;
    case 3:
        reply_tag = USB_TRAXO_ERROR_TAG;
        reply_value = traxo_Error();
        reply(3, 1);
        break;
    default:
        reply(command, 0);
        break;
    }
}

} // namespace

void usb_Traxo_Init()
{
    {
        std::lock_guard<std::mutex> guard(request_mutex);
        std::memset(request, 0, sizeof request);
        pending = false;
    }
    timeout_Clear(&reply_timeout);
    reply_command = 0;
    reply_tag = 0;
    reply_value = 0;
    reply_waiting = false;
    read_queued = false;
    read_result = USB_TRAXO_NO_VALUE;
    fields_of_pending = false;
    usb_Register_Handler(USB_CHANNEL_TRAXO, usb_Traxo_Receive);
}

int usb_Traxo_Receive(const uint8_t *payload, uint16_t length)
{
    if (length < USB_RECEIVE_LENGTH) {
        return 0;
    }
    {
        std::lock_guard<std::mutex> guard(request_mutex);
        std::memcpy(request, payload, sizeof request);
        pending = true;
    }
    rtos_Task_Enable(RTOS_SLOT_USBTRAXO);
    return 1;
}

void USBTraxo_Task()
{
    uint8_t r[USB_RECEIVE_LENGTH];
    bool have_request = take_pending(r);
    if (have_request) {
        if (traxo_Error() == TXI_ERROR_NO_COMMUNICATION) {
            timeout_Clear(&reply_timeout);
            clear_pending();
            have_request = false;
            read_queued = false;
            fields_of_pending = false;
            reply(r[0], 0);
        } else if (slot_free()) {
            clear_pending();
            have_request = false;
            execute(r);
        } else if (r[0] == 2) {
            // The read waits for the slot; from now on the reply fields are its own. Its wait starts
            // unless it is already running (a timeout of an earlier read that has run out is not).
            bool waiting_already = fields_of_pending;
            reply_command = 2;
            reply_tag = u16(r + 1);
            reply_value = USB_TRAXO_NO_VALUE;
            read_queued = false;
            fields_of_pending = true;
            if (timeout_Is_Cleared(&reply_timeout) || (!waiting_already && timeout_Expired(&reply_timeout))) {
                timeout_Start(&reply_timeout, USB_TRAXO_BUSY_MS);
            }
        } else {
            // Any other request waits for the slot without taking the reply fields: a read
            // whose timeout runs is answered first.
            fields_of_pending = false;
        }
    }
    bool free_now = slot_free();
    if (!timeout_Is_Cleared(&reply_timeout) && timeout_Expired(&reply_timeout) && (free_now || have_request)) {
        timeout_Clear(&reply_timeout);
        if (fields_of_pending) {
            clear_pending(); // the reply answers the waiting read itself
        }
        bool delivered = read_queued && free_now && read_result != USB_TRAXO_NO_VALUE;
        reply_value = delivered ? read_result.load() : static_cast<uint16_t>(USB_TRAXO_NO_VALUE);
        read_queued = false;
        fields_of_pending = false;
        reply(2, delivered ? 1 : 0);
    } else if (reply_waiting) {
        reply_waiting = usb_Send(USB_CHANNEL_TRAXO, reply_bytes, sizeof reply_bytes) != 1;
    }
    rtos_Task_Checkin(RTOS_SLOT_USBTRAXO, 1);
}

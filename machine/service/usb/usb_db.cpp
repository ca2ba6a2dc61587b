/*
 * Takes object ids from incoming USB requests and has them answered one at a time by a periodic
 * task. usb_DB_Receive fills the ring, and USBDB_Task empties it through the hook, which answers
 * with usb_DB_Send. A hook that cannot answer yet sets held_request, and the task then takes no
 * further id until the held function returns nonzero.
 */
#include "usb_db.h"

#include "buf.h"
#include "log.h"
#include "rtos.h"
#include "usb.h"

#include <atomic>
#include <mutex>

namespace {

std::mutex queue_mutex;
uint8_t queue_store[USB_DB_QUEUE * sizeof(uint16_t)];
buf_Ring_t queue;
std::atomic<usb_DB_Hook_t> db_hook{nullptr};
std::atomic<usb_DB_Held_t> held_request{nullptr};

} // namespace

void usb_DB_Init(usb_DB_Hook_t hook)
{
    usb_Register_Handler(USB_CHANNEL_DATA_OBJECT, usb_DB_Receive);
    {
        std::lock_guard<std::mutex> guard(queue_mutex);
        buf_Init(&queue, queue_store, sizeof queue_store, sizeof(uint16_t));
    }
    held_request.store(nullptr);
    db_hook.store(hook);
}

int usb_DB_Receive(const uint8_t *payload, uint16_t length)
{
    if (length < 6 || payload[0] != USB_DB_REQUEST) {
        return 0;
    }
    // Low byte first: bytes 0x34, 0x12 give id 0x1234.
    uint16_t id = static_cast<uint16_t>(payload[4] | payload[5] << 8);
    std::lock_guard<std::mutex> guard(queue_mutex);
    if (buf_Is_Full(&queue)) {
        uint16_t dropped;
        buf_Get(&queue, &dropped);
    }
    return buf_Add(&queue, &id);
}

void usb_DB_Hold(usb_DB_Held_t held)
{
    held_request.store(held);
}

void usb_DB_Send(const uint8_t *record)
{
    // Kept as int so the limit test sees the true size: a length byte of 255 gives 257, which a
    // uint8_t would cut to 1.
    int length = record[1] + 2;
    if (length > USB_PAYLOAD_SIZE) {
        log_Syslog(LOG_ERR, "usb_DB_Send: a record of %d bytes does not fit", length);
        return;
    }
    usb_Send(USB_CHANNEL_DATA_OBJECT, record, static_cast<uint8_t>(length));
}

void USBDB_Task()
{
    usb_DB_Held_t held = held_request.load();
    usb_DB_Hook_t hook = db_hook.load();
    if (held != nullptr) {
        if (held()) {
            held_request.store(nullptr);
        }
    } else if (hook != nullptr) {
        uint16_t id = 0;
        int taken;
        {
            // The lock ends before the hook runs, so requests can still be queued while it works.
            std::lock_guard<std::mutex> guard(queue_mutex);
            taken = buf_Get(&queue, &id);
        }
        if (taken) {
            hook(id);
        }
    }
    rtos_Task_Checkin(RTOS_SLOT_USBDB, 1);
}

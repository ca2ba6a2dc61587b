/*
 * Queues incoming requests in a small slot array on the receiving side and answers them later from
 * a periodic task, so providers don't run inside the receive handler. Fixed-size replies are built
 * on the stack and sent at once, while two kinds use static buffers that a provider may finish
 * after the task has moved on. One mutex covers the slots, the write index and those buffers.
 * Initialisation has to come before the first request.
 */
#include "usb_sysinfo.h"

#include "log.h"
#include "rtos.h"
#include "usb.h"

#include <cstring>
#include <mutex>

namespace {

std::mutex sysinfo_mutex;
usb_Sysinfo_Request_t slots[USB_SYSINFO_SLOTS];
unsigned write_index = 0;
// Static because the provider keeps a pointer into the buffer after prepare() returns.
uint8_t module_reply[USB_SYSINFO_MODULE_SIZE];
uint8_t version_reply[USB_SYSINFO_VERSION_SIZE];

// Written once at start-up, before HID_Task and the slot run.
usb_Sysinfo_Fill_t provide_serial = nullptr;
usb_Sysinfo_Fill_t provide_module_list = nullptr;
usb_Sysinfo_Prepare_t provide_module_info = nullptr;
usb_Sysinfo_Module_Fill_t provide_module_ids = nullptr;
usb_Sysinfo_Prepare_t provide_app_version = nullptr;

void status_reply(uint8_t code)
{
    const uint8_t reply[3] = {2, 3, code};
    usb_Send(USB_CHANNEL_SYSINFO, reply, sizeof reply);
}

// A reply of fixed size whose data a provider fills from byte 2.
void fill_reply(uint8_t code, uint8_t length_byte, uint8_t size, usb_Sysinfo_Fill_t provider)
{
    // The rest of the array starts as zero, so data bytes the provider leaves alone go out as 0.
    uint8_t reply[USB_PAYLOAD_SIZE] = {code, length_byte};
    if (provider == nullptr || provider(reply + 2) == 0) {
        status_reply(USB_SYSINFO_NO_DATA);
        return;
    }
    usb_Send(USB_CHANNEL_SYSINFO, reply, size);
}

void prepare(uint8_t *buffer, size_t size, usb_Sysinfo_Prepare_t provider, uint8_t argument)
{
    if (provider == nullptr) {
        status_reply(USB_SYSINFO_NO_DATA);
        return;
    }
    {
        // The lock ends with this block: a provider may call its send function directly, which
        // takes the same non-recursive mutex and would deadlock.
        std::lock_guard<std::mutex> guard(sysinfo_mutex);
        std::memset(buffer, 0, size);
    }
    provider(argument, buffer + 2);
}

void send_prepared(int ok, uint8_t *buffer, uint8_t size, uint8_t code, const uint8_t *data = nullptr)
{
    if (!ok) {
        status_reply(USB_SYSINFO_NO_DATA);
        return;
    }
    uint8_t reply[USB_PAYLOAD_SIZE];
    {
        std::lock_guard<std::mutex> guard(sysinfo_mutex);
        if (data != nullptr) {
            std::memcpy(buffer + 2, data, size - 2u);
        }
        buffer[0] = code;
        // Counts the data without the two header bytes: 58 gives 56, 60 gives 58.
        buffer[1] = static_cast<uint8_t>(size - 2);
        // Copying to the stack lets usb_Send run after the lock is released.
        std::memcpy(reply, buffer, size);
    }
    usb_Send(USB_CHANNEL_SYSINFO, reply, size);
}

void answer(const usb_Sysinfo_Request_t &request)
{
    switch (request.code) {
    case 3:
        fill_reply(3, 28, 28, provide_serial);
        break;
    case 10:
        fill_reply(10, 32, 34, provide_module_list);
        break;
    case 11:
        prepare(module_reply, sizeof module_reply, provide_module_info, request.argument);
        break;
    case 12:
        prepare(version_reply, sizeof version_reply, provide_app_version, request.argument);
        break;
    case 21: {
        uint8_t reply[61] = {21, 57, 0, request.argument};
        // The provider writes from byte 2, so its first two bytes are replaced below and its own
        // data starts at byte 4: 61 - 4 = 57, the length byte.
        if (provide_module_ids == nullptr || provide_module_ids(request.argument, reply + 2) == 0) {
            status_reply(USB_SYSINFO_NO_DATA);
            break;
        }
        reply[2] = 0; // the header bytes are the channel's, whatever the provider left there
        reply[3] = request.argument;
        usb_Send(USB_CHANNEL_SYSINFO, reply, sizeof reply);
        break;
    }
    default:
        status_reply(USB_SYSINFO_UNKNOWN);
        break;
    }
}

} // namespace

void usb_Sysinfo_Init(usb_Sysinfo_Fill_t serial, usb_Sysinfo_Fill_t module_list, usb_Sysinfo_Prepare_t module_info,
                      usb_Sysinfo_Module_Fill_t module_ids, usb_Sysinfo_Prepare_t app_version)
{
    provide_serial = serial;
    provide_module_list = module_list;
    provide_module_info = module_info;
    provide_module_ids = module_ids;
    provide_app_version = app_version;
    {
        std::lock_guard<std::mutex> guard(sysinfo_mutex);
        std::memset(slots, 0, sizeof slots);
        write_index = 0;
    }
    // Registered last, so the first request meets stored providers and empty slots.
    usb_Register_Handler(USB_CHANNEL_SYSINFO, usb_Sysinfo_Receive);
}

int usb_Sysinfo_Receive(const uint8_t *payload, uint16_t length)
{
    if (length < 5 || payload[0] != 1) {
        return 0;
    }
    // Smaller counts pass too, and three bytes are copied regardless; the length check above
    // guarantees that payload[2] to payload[4] exist.
    if (payload[1] > sizeof(usb_Sysinfo_Request_t)) {
        log_Syslog(LOG_ERR, "usb_Sysinfo_Receive: refused request with count %u", payload[1]);
        status_reply(USB_SYSINFO_UNKNOWN);
        return 0;
    }
    std::lock_guard<std::mutex> guard(sysinfo_mutex);
    std::memcpy(&slots[write_index], payload + 2, sizeof(usb_Sysinfo_Request_t));
    write_index = (write_index + 1) % USB_SYSINFO_SLOTS;
    return 1;
}

void usb_Sysinfo_Send_Module(int ok)
{
    send_prepared(ok, module_reply, sizeof module_reply, 11);
}

void usb_Sysinfo_Hand_Over_Module(const uint8_t *data)
{
    send_prepared(1, module_reply, sizeof module_reply, 11, data);
}

void usb_Sysinfo_Send_Version(int ok)
{
    send_prepared(ok, version_reply, sizeof version_reply, 12);
}

void USBSys_Task()
{
    unsigned slot = 0;
    for (int answered = 0; answered < USB_SYSINFO_SLOTS; answered++) {
        usb_Sysinfo_Request_t request;
        {
            std::lock_guard<std::mutex> guard(sysinfo_mutex);
            request = slots[slot];
            if (request.code == 0) {
                // Requests fill slots upwards from 0, so the next one must land where the next run
                // starts reading.
                write_index = 0;
                break;
            }
            // Freed before answering, so the request is answered once; the lock is dropped first
            // because answer() may take it again.
            slots[slot].code = 0;
        }
        answer(request);
        slot = (slot + 1) % USB_SYSINFO_SLOTS;
    }
    rtos_Task_Checkin(RTOS_SLOT_USBSYS, 1);
}

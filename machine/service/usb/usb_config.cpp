/*
 * Collects one set or get request at a time from incoming records, runs a registered hook for it
 * and sends the answer. usb_Config_Receive stores the parts and marks the request complete; the
 * next usb_Config_Service takes that mark, gives the request a number and runs the hook, for which
 * usb_Config_Get_Request and the reply functions are meant. The current answer is built into
 * record_a and record_b and stays there until the ring has taken it, so a full ring delays it but
 * does not lose it. idle decides whether a record is accepted, and send_records sets it again once
 * the answer is out.
 */
#include "usb_config.h"

#include "canmgr.h"
#include "log.h"
#include "rtos.h"
#include "timeout.h"
#include "usb.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace {

std::mutex config_mutex;
// Stays true between the two chunks of a set and turns false when a request is complete or
// refused; otherwise the second chunk would be answered as busy.
bool idle = true;
bool complete = false;
bool handed_over = false;
// Set while record_a or record_b still waits for room in the ring; usb_Config_Service then sends
// again.
bool reply_pending = false;
timeout_Object_t request_timeout = {0, TIMEOUT_CLEARED};
// A first byte of 0 marks a record as empty or already queued, here and in record_b; build writes
// 4 or 5 there.
uint8_t record_a[USB_CONFIG_RECORD_SIZE];
uint8_t record_b[USB_CONFIG_RECORD_SIZE];
uint32_t request_id = 0;
uint32_t request_length = 0;
int request_operation = USB_CONFIG_GET;
bool second_awaited = false;  // a set's first chunk came without the last-record mark
uint8_t value_buffer[USB_CONFIG_VALUE_SIZE];
uint32_t last_number = 0;     // the number given at the last hand-over
uint32_t awaited_number = 0;  // the handed-over request whose answer the channel waits for
std::atomic<usb_Config_Hook_t> request_hook{nullptr};

uint32_t le32(const uint8_t *bytes)
{
    // The casts come before the shifts because a byte promotes to int, and 0x80 << 24 does not fit
    // in a signed 32-bit int.
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void put32(uint8_t *bytes, uint32_t value)
{
    for (int i = 0; i < 4; i++) {
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// The reply records of an answer: A always, B for a value longer than 53 bytes.
void build(const usb_Config_Request_t *request, uint8_t code, uint8_t *a, uint8_t *b)
{
    // Both first bytes are 0 from here on, so a record that is not filled below counts as absent
    // for the senders.
    std::memset(a, 0, USB_CONFIG_RECORD_SIZE);
    std::memset(b, 0, USB_CONFIG_RECORD_SIZE);
    a[0] = 4;
    if (code != USB_CONFIG_DONE || request == nullptr) {
        // The status goes out alone, with id and length left at 0: code 5 gives the flags byte
        // 0x50.
        a[1] = static_cast<uint8_t>(code << 4);
        return;
    }
    const uint32_t most = USB_CONFIG_VALUE_SIZE;
    const uint32_t chunk = USB_CONFIG_CHUNK;
    uint32_t length = request->length <= most ? request->length : most;
    put32(a + 2, request->id);
    a[6] = static_cast<uint8_t>(length);
    std::memcpy(a + 7, request->value, length < chunk ? length : chunk);
    if (length < chunk) { // at most 53 bytes: record A alone
        a[1] = 0x01;
        return;
    }
    // A value of 54 bytes fills record A and still gets a record B, with no value bytes in it; 108
    // bytes split into 54 and 54.
    a[1] = 0x00;
    b[0] = 5;
    b[1] = 0x01;
    put32(b + 2, request->id);
    std::memcpy(b + 7, request->value + chunk, length - chunk);
}

// config_mutex held. Queues what is left of the reply; once nothing is left the channel is idle.
void send_records()
{
    if (record_a[0] != 0) {
        if (usb_Send(USB_CHANNEL_CONFIG, record_a, USB_CONFIG_RECORD_SIZE) == 1) {
            record_a[0] = 0;
        } else {
            reply_pending = true;
        }
    }
    // B waits until A is queued, which keeps their order. A queued record has its first byte
    // zeroed, so the next try does not send it twice.
    if (record_a[0] == 0 && record_b[0] != 0) {
        if (usb_Send(USB_CHANNEL_CONFIG, record_b, USB_CONFIG_RECORD_SIZE) == 1) {
            record_b[0] = 0;
        } else {
            reply_pending = true;
        }
    }
    if (record_a[0] == 0 && record_b[0] == 0) {
        idle = true;
        // A second chunk that arrives after the timeout answer is refused because of this.
        second_awaited = false;
        reply_pending = false;
        handed_over = false;
        timeout_Clear(&request_timeout);
        std::memset(record_a, 0, sizeof record_a);
        std::memset(record_b, 0, sizeof record_b);
    }
}

void reply_locked(const usb_Config_Request_t *request, uint8_t code)
{
    build(request, code, record_a, record_b);
    // From here a further answer with the same number no longer matches and goes out on its own,
    // even while this reply waits for the ring.
    awaited_number = 0;
    send_records();
}

// An answer that is not the channel's current one: queued on its own, lost when the ring is full.
void send_alone(const usb_Config_Request_t *request, uint8_t code)
{
    // Local records leave a reply waiting in record_a and record_b untouched, so the mutex is not
    // needed here.
    uint8_t a[USB_CONFIG_RECORD_SIZE];
    uint8_t b[USB_CONFIG_RECORD_SIZE];
    build(request, code, a, b);
    usb_Send(USB_CHANNEL_CONFIG, a, USB_CONFIG_RECORD_SIZE);
    if (b[0] != 0) {
        usb_Send(USB_CHANNEL_CONFIG, b, USB_CONFIG_RECORD_SIZE);
    }
}

// config_mutex held.
void complete_if_last(const uint8_t *payload)
{
    // Without the mark the channel stays idle, so the next record is accepted while the timeout
    // runs.
    if (payload[1] & 0x01) {
        complete = true;
        idle = false;
    }
}

} // namespace

void usb_Config_Init(usb_Config_Hook_t hook)
{
    {
        std::lock_guard<std::mutex> guard(config_mutex);
        timeout_Clear(&request_timeout);
        std::memset(record_a, 0, sizeof record_a);
        std::memset(record_b, 0, sizeof record_b);
        idle = true;
        complete = false;
        handed_over = false;
        reply_pending = false;
        // last_number is left as it is, so an answer to a request from before this reset does not
        // match a newer one.
        awaited_number = 0;
        request_id = 0;
        request_length = 0;
        request_operation = USB_CONFIG_GET;
        second_awaited = false;
        std::memset(value_buffer, 0, sizeof value_buffer);
    }
    request_hook.store(hook);
    // Comes last, so that the first record finds the state cleared and the hook stored.
    usb_Register_Handler(USB_CHANNEL_CONFIG, usb_Config_Receive);
}

int usb_Config_Receive(const uint8_t *payload, uint16_t length)
{
    // 61 bytes are 7 header bytes and 54 value bytes, so past this test the copy of a full chunk
    // stays inside the payload.
    if (length < USB_CONFIG_RECORD_SIZE) {
        return 0;
    }
    {
        std::unique_lock<std::mutex> guard(config_mutex);
        if (!idle) {
            guard.unlock();
            // Busy: the request being served keeps the channel, its timeout and its records.
            send_alone(nullptr, USB_CONFIG_BUSY);
            return 0;
        }
        timeout_Start(&request_timeout, USB_CONFIG_TIMEOUT_MS);
        switch (payload[0]) {
        case 1:
            request_operation = USB_CONFIG_SET;
            request_id = le32(payload + 2);
            if (payload[6] > USB_CONFIG_VALUE_SIZE) {
                log_Syslog(LOG_ERR, "usb_Config_Receive: refused parameter %u with %u value bytes", request_id,
                           payload[6]);
                idle = false;
                reply_locked(nullptr, USB_CONFIG_SET_FAILED);
                break;
            }
            if ((payload[1] & 0x01) != 0 && payload[6] > USB_CONFIG_CHUNK) {
                // The rest of the value would be whatever an earlier request left.
                log_Syslog(LOG_ERR, "usb_Config_Receive: refused parameter %u: %u value bytes in one record",
                           request_id, payload[6]);
                idle = false;
                reply_locked(nullptr, USB_CONFIG_SET_FAILED);
                break;
            }
            request_length = payload[6];
            // Clears bytes 54..107 of an earlier set, which the copy of one chunk does not reach.
            std::memset(value_buffer, 0, sizeof value_buffer);
            std::memcpy(value_buffer, payload + 7, USB_CONFIG_CHUNK);
            second_awaited = (payload[1] & 0x01) == 0;
            complete_if_last(payload);
            break;
        case 2:
            if (!second_awaited) {
                // Without its first chunk it would complete a set with an earlier id and length.
                log_Syslog(LOG_ERR, "usb_Config_Receive: refused a second chunk without its first");
                idle = false;
                reply_locked(nullptr, USB_CONFIG_SET_FAILED);
                break;
            }
            // One second chunk is accepted per first chunk. Its own id bytes are not read; the id
            // and length of the first chunk stand.
            second_awaited = false;
            request_operation = USB_CONFIG_SET;
            std::memcpy(value_buffer + USB_CONFIG_CHUNK, payload + 7, USB_CONFIG_CHUNK);
            complete_if_last(payload);
            break;
        case 3:
            // A get drops a set that was still waiting for its second chunk.
            second_awaited = false;
            request_operation = USB_CONFIG_GET;
            request_id = le32(payload + 2);
            complete_if_last(payload);
            break;
        default:
            idle = false;
            reply_locked(nullptr, USB_CONFIG_UNKNOWN_REQUEST);
            break;
        }
    }
    // Enabled after a refusal too, since its reply may still be waiting for the ring.
    rtos_Task_Enable(RTOS_SLOT_USBCONFIG);
    return 1;
}

int usb_Config_Get_Request(usb_Config_Request_t *request, int *operation)
{
    std::lock_guard<std::mutex> guard(config_mutex);
    // awaited_number turns 0 with the answer, while handed_over stays true until that answer is
    // queued, so both are tested.
    if (!handed_over || awaited_number == 0) {
        return 0;
    }
    request->id = request_id;
    request->length = request_length;
    // Points into the channel's own buffer: the bytes hold while the channel is busy and may
    // change with the next set after the reply.
    request->value = value_buffer;
    request->number = awaited_number;
    *operation = request_operation;
    return 1;
}

void usb_Config_Reply(const usb_Config_Request_t *request, uint8_t code)
{
    std::lock_guard<std::mutex> guard(config_mutex);
    reply_locked(request, code);
}

void usb_Config_Reply_To(uint32_t number, const usb_Config_Request_t *request, uint8_t code)
{
    {
        std::lock_guard<std::mutex> guard(config_mutex);
        // 0 stands for no awaited answer, so a caller's 0 must not match it.
        if (number != 0 && number == awaited_number) {
            reply_locked(request, code);
            return;
        }
    }
    send_alone(request, code);
}

void usb_Config_Service()
{
    bool hand_over = false;
    {
        std::lock_guard<std::mutex> guard(config_mutex);
        if (complete) {
            complete = false;
            handed_over = true;
            // Skips 0 on overflow: 0xFFFFFFFF is followed by 1.
            last_number = last_number + 1 != 0 ? last_number + 1 : 1;
            awaited_number = last_number;
            hand_over = true;
        }
    }
    usb_Config_Hook_t hook = request_hook.load();
    if (hand_over && hook != nullptr) {
        // The mutex is free here because the request and reply functions lock it and std::mutex is
        // not recursive. With no hook, the request waits for the timeout answer.
        hook();
    }
    std::lock_guard<std::mutex> guard(config_mutex);
    // A waiting reply goes first, since a timeout answer would overwrite its records.
    if (reply_pending) {
        send_records();
    } else if (!timeout_Is_Cleared(&request_timeout) && timeout_Expired(&request_timeout)) {
        timeout_Clear(&request_timeout);
        reply_locked(nullptr, USB_CONFIG_TIMEOUT);
    }
}

void USBCONFIG_Task()
{
    if (canmgr_Startup_Grace_Expired()) {
        usb_Config_Service();
    }
    rtos_Task_Checkin(RTOS_SLOT_USBCONFIG, 1);
}

/*
 * Runs the drive link as a state machine stepped by txi_Step, with replies assembled by
 * txi_Receive on the reader thread. A step that finds a reply passes it to reply_Process and
 * link_Update, then, once the spacing allows, picks the next frame: a queued request first,
 * otherwise a passive tag poll, or a status read while Connecting. request_Prepare marks the frame
 * in flight, and nothing more is sent until frame_Complete or the reply timeout clears that mark.
 * Both threads share this state under link_mutex. txi_Init comes first, as it starts the
 * supervision window and opens the port.
 */
#include "txi.h"

#include "hw_devices.h"
#include "timeout.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

// Rows follow the order of txi_Passive_Tag_t, because poll_index selects both the row to ask for
// and the entry of passive that takes the answer.
const txi_Passive_Tag_Def_t txi_Passive_Tags[TXPT_POLLED] = {
    {"TXPT_STATUS", 0, TXI_CLASS_PARAMETER},
    {"TXPT_ERROR", 32, TXI_CLASS_PARAMETER},
    {"TXPT_ANLG_TILLER_FLOAT", 8, TXI_CLASS_ANALOG},
    {"TXPT_ANLG_SPEED_FLOAT", 12, TXI_CLASS_ANALOG},
    {"TXPT_ANLG_THROTTLE_DEMAND", 20, TXI_CLASS_ANALOG},
    {"TXPT_ANLG_MOTOR_CURRENT", 35, TXI_CLASS_ANALOG},
};

namespace {

constexpr uint32_t SUPERVISION_WINDOW_MS = 10000;
constexpr uint32_t FRAME_SPACING_MS = 50;
constexpr uint32_t REPLY_TIMEOUT_MS = 500;
constexpr uint32_t POLL_PERIOD_MS = 200;
// Counted in misses, not milliseconds: with 20 ms steps a miss takes about 520 ms, so 150 of them
// last roughly 78 s.
constexpr uint16_t SUPERVISION_GRACE = 150;
constexpr uint8_t MISSES_BEFORE_LOSS = 15;

struct Error_Name {
    uint16_t code;
    const char *name;
};
constexpr Error_Name error_names[] = {
    {0x0000, "PGER_NO_ERROR"},
    {0x0300, "PGER_SPEED_CONTROL_WIPER_OUT_OF_BOUNDS"},
    {0x0301, "PGER_SPEED_CONTROL_REFERENCE_BAD"},
    {0x0E07, "PGER_THROTTLE_TRIP_REFERENCE"},
    {0x1600, "PGER_HIGH_BATTERY_VOLTAGE"},
    {0x1601, "PGER_HIGH_BATTERY_VOLTAGE_2"},
    {0x1E08, "PGER_INHIBIT_1_ACTIVE"},
    {0x1E09, "PGER_INHIBIT_2_ACTIVE"},
    {0x2100, "PGER_WATCHDOG_COUNT_ERROR"},
    {0x2F01, "PGER_THROTTLE_DISPLACED"},
    {0x3A00, "PGER_BAD_SETTING"},
    {0x3B01, "PGER_MOTOR_OPEN_CIRCUIT"},
    {0x3D02, "PGER_MOTOR_SHORTED_HIGH"},
    {0x3D03, "PGER_MOTOR_SHORTED_LOW"},
    {0x5300, "PGER_PROGRAM_HALTED"},
    {0xFFFF, "PGER_NO_COMMUNICATIONS"},
};

std::mutex link_mutex;
std::condition_variable reply_changed;

// Under link_mutex.
int link_state = TXI_CONNECTING;
txi_Request_t slots[TXI_REQUEST_SLOTS] = {};
// Copy of the slot being served. Its write flag is cleared after the read half while the slot
// itself stays busy, so no client can replace the request midway.
txi_Request_t current{};
int current_slot = 0;
txi_Frame_t last_sent{};
uint8_t last_sent_bytes[TXI_FRAME_SIZE] = {};
txi_Frame_t last_reply{};
uint8_t rx[TXI_FRAME_SIZE] = {};
int rx_fill = 0;
bool frame_in_flight = false;
bool reply_ready = false;
int poll_index = 0;
uint8_t missed = 0;
bool supervision = true;
uint16_t grace = 0;
bool loopback = false;
int loopback_result = 0;
timeout_Object_t supervision_window{};
timeout_Object_t spacing_timeout{};
timeout_Object_t reply_timeout{};
timeout_Object_t poll_timeout{};

// One entry more than is polled keeps index TXPT_MAX_SPEED in range; no poll fills it, so it reads
// 0.
std::atomic<uint16_t> passive[TXPT_POLLED + 1];

bool valid_slot(int slot)
{
    return slot >= 0 && slot < TXI_REQUEST_SLOTS;
}

// Fills the request record and serialises it into out; the caller writes it after unlocking.
void request_Prepare(bool read, uint32_t tag, uint32_t tag_class, uint16_t value, uint8_t *out)
{
    txi_Frame_t frame{};
    frame.lead = TXI_LEAD_REQUEST;
    frame.mode = read ? 1 : 0;
    frame.tag_class = static_cast<uint8_t>(tag_class);
    frame.tag = static_cast<uint16_t>(tag);
    if (!read) {
        frame.value = value;
        // Makes value plus check equal the sum in the read reply, modulo 65536. A read of 500 with
        // check 4096 followed by a write of 700 gives 3896, and 700 + 3896 = 500 + 4096.
        frame.check = static_cast<uint16_t>(last_reply.value + last_reply.check - value);
    }
    txi_Frame_Encode(&frame, out);
    last_sent = frame;
    std::memcpy(last_sent_bytes, out, TXI_FRAME_SIZE);
    // The timers and the in-flight mark are set before the caller writes the port, so even an
    // immediate reply finds the link expecting it.
    timeout_Start(&spacing_timeout, FRAME_SPACING_MS);
    timeout_Start(&reply_timeout, REPLY_TIMEOUT_MS);
    frame_in_flight = true;
}

// Runs under link_mutex before link_Update. In Connecting it leaves the state alone, since only
// link_Update decides when the link becomes Idle.
void reply_Process()
{
    switch (link_state) {
    case TXI_CONNECTING:
        passive[TXPT_STATUS].store(last_reply.value);
        break;
    case TXI_READING:
        // Without the valid bit the request still completes and frees its slot, but the
        // requester's value stays as it was.
        if ((last_reply.mode & TXI_STATUS_VALID) && current.result) {
            current.result->store(last_reply.value);
        }
        slots[current_slot].busy = 0;
        link_state = TXI_IDLE;
        break;
    case TXI_WRITING:
        // The first reply belongs to the read. The state stays Writing and last_reply keeps the
        // value and check word, from which the next step builds the write frame; the second reply
        // frees the slot.
        if (current.write) {
            current.write = 0; // the read before the write: the write frame goes next
        } else {
            slots[current_slot].busy = 0;
            link_state = TXI_IDLE;
        }
        break;
    case TXI_POLLING:
        passive[poll_index].store(last_reply.value);
        // Advances only on a reply, so a poll that was lost is repeated for the same tag after
        // reconnecting.
        poll_index = (poll_index + 1) % TXPT_POLLED;
        link_state = TXI_IDLE;
        break;
    default:
        link_state = TXI_IDLE;
        break;
    }
    reply_ready = false;
}

// Inside the supervision window neither replies nor misses count, so the link stays Connecting
// even with an answering drive. Afterwards one reply leads to Idle, and one miss in another state
// leads back to Connecting without being counted in missed.
void link_Update(bool received)
{
    if (!timeout_Expired(&supervision_window)) {
        return;
    }
    if (link_state == TXI_CONNECTING) {
        if (received) {
            link_state = TXI_IDLE;
            missed = 0;
            return;
        }
        if (supervision && grace == 0) {
            missed++;
        } else if (supervision) {
            grace--;
        }
        // True from the sixteenth miss on. A later reply clears missed but not this value, which
        // stays until the error tag is polled again.
        if (missed > MISSES_BEFORE_LOSS) {
            passive[TXPT_ERROR].store(TXI_ERROR_NO_COMMUNICATION);
        }
        // Holds the 8-bit counter below its limit; wrapping to 0 would make a long silence look
        // like a fresh one.
        if (missed == 255) {
            missed = 254;
        }
    } else if (!received) {
        link_state = TXI_CONNECTING;
    }
}

// The next queued slot in rotation after the last one served; -1 when none is.
int next_Queued()
{
    // Starting one past the last served slot keeps a busy client from starving the others: after
    // slot 0 the order is 1, 2, 0.
    for (int i = 1; i <= TXI_REQUEST_SLOTS; i++) {
        int slot = (current_slot + i) % TXI_REQUEST_SLOTS;
        if (slots[slot].busy) {
            return slot;
        }
    }
    return -1;
}

void frame_Complete()
{
    if (loopback) {
        loopback_result = std::memcmp(rx, last_sent_bytes, TXI_FRAME_SIZE) == 0 ? 1 : 0;
        frame_in_flight = false;
        reply_ready = false;
    } else {
        txi_Frame_t frame{};
        bool valid = txi_Frame_Decode(rx, &frame) == 1;
        // Outside Connecting, a reply must name the tag just asked for, or a late answer to an
        // earlier request would be stored as this one's value.
        if (valid && link_state != TXI_CONNECTING) {
            valid = frame.tag == last_sent.tag && frame.tag_class == last_sent.tag_class;
        }
        if (valid) {
            last_reply = frame;
        }
        // An invalid frame leaves the request in flight and last_reply untouched, so the next step
        // takes the timeout path.
        reply_ready = valid;
        frame_in_flight = !valid;
    }
    // Expired at once: an invalid frame counts as a missed reply at the next step.
    timeout_Reset(&reply_timeout);
}

} // namespace

const char *txi_Error_Name(uint16_t code)
{
    for (const Error_Name &entry : error_names) {
        if (entry.code == code) {
            return entry.name;
        }
    }
    return "PGER_UNKNOWN";
}

// Covers all bytes but the last. For the read of tag 0 the sum is 0x63 + 0x01 = 0x64, whose
// complement is 0x9B.
uint8_t txi_Checksum(const uint8_t *bytes)
{
    uint8_t sum = 0;
    for (int i = 0; i < TXI_FRAME_SIZE - 1; i++) {
        sum = static_cast<uint8_t>(sum + bytes[i]);
    }
    return static_cast<uint8_t>(~sum);
}

void txi_Frame_Encode(txi_Frame_t *frame, uint8_t *bytes)
{
    bytes[0] = frame->lead;
    bytes[1] = frame->mode;
    bytes[2] = frame->tag_class;
    bytes[3] = static_cast<uint8_t>(frame->tag >> 8);
    bytes[4] = static_cast<uint8_t>(frame->tag);
    bytes[5] = static_cast<uint8_t>(frame->value >> 8);
    bytes[6] = static_cast<uint8_t>(frame->value);
    bytes[7] = static_cast<uint8_t>(frame->check >> 8);
    bytes[8] = static_cast<uint8_t>(frame->check);
    // Must follow the nine stores above, because the sum is taken over the serialised bytes.
    frame->checksum = txi_Checksum(bytes);
    bytes[9] = frame->checksum;
}

// The fields are filled even when the checksum fails, so callers must test the result before using
// them.
int txi_Frame_Decode(const uint8_t *bytes, txi_Frame_t *frame)
{
    frame->lead = bytes[0];
    frame->mode = bytes[1];
    frame->tag_class = bytes[2];
    frame->tag = static_cast<uint16_t>(bytes[3] << 8 | bytes[4]);
    frame->value = static_cast<uint16_t>(bytes[5] << 8 | bytes[6]);
    frame->check = static_cast<uint16_t>(bytes[7] << 8 | bytes[8]);
    frame->checksum = bytes[9];
    return txi_Checksum(bytes) == bytes[9] ? 1 : 0;
}

void txi_Init()
{
    {
        std::lock_guard<std::mutex> guard(link_mutex);
        timeout_Start(&supervision_window, SUPERVISION_WINDOW_MS);
        link_state = TXI_CONNECTING;
        frame_in_flight = false;
        reply_ready = false;
        for (txi_Request_t &slot : slots) {
            slot = txi_Request_t{};
        }
        current = txi_Request_t{};
        current_slot = 0;
        last_reply = txi_Frame_t{};
        rx_fill = 0;
        poll_index = 0;
        missed = 0;
        supervision = true;
        grace = 0;
        loopback = false;
        loopback_result = 0;
        spacing_timeout = timeout_Object_t{};
        reply_timeout = timeout_Object_t{};
        poll_timeout = timeout_Object_t{};
        for (auto &value : passive) {
            value.store(0);
        }
    }
    // Opened after the reset and outside the lock, so the receive callback meets a cleared link
    // and can take link_mutex.
    hw_Propel_UART_Open(txi_Receive);
}

void txi_Step()
{
    uint8_t out[TXI_FRAME_SIZE];
    bool send = false;
    {
        std::lock_guard<std::mutex> guard(link_mutex);
        if (!frame_in_flight) {
            if (reply_ready) {
                reply_Process();
                link_Update(true);
            }
            // With 20 ms steps the 50 ms spacing puts frames at least 60 ms apart, so a write
            // request's second frame follows its read by three steps.
            if (timeout_Expired(&spacing_timeout)) {
                switch (link_state) {
                case TXI_IDLE: {
                    int slot = next_Queued();
                    if (slot >= 0) {
                        current_slot = slot;
                        current = slots[slot];
                        request_Prepare(true, current.tag, current.tag_class, 0, out);
                        link_state = current.write ? TXI_WRITING : TXI_READING;
                        send = true;
                    } else if (timeout_Expired(&poll_timeout)) {
                        const txi_Passive_Tag_Def_t &def = txi_Passive_Tags[poll_index];
                        request_Prepare(true, def.tag, def.tag_class, 0, out);
                        link_state = TXI_POLLING;
                        timeout_Start(&poll_timeout, POLL_PERIOD_MS);
                        send = true;
                    }
                    break;
                }
                case TXI_CONNECTING:
                    // Requests queued while Connecting are accepted but dropped here at the next
                    // status read, with their results unwritten.
                    for (txi_Request_t &slot : slots) {
                        slot.busy = 0;
                    }
                    request_Prepare(true, 0, TXI_CLASS_PARAMETER, 0, out);
                    send = true;
                    break;
                case TXI_WRITING:
                    request_Prepare(false, current.tag, current.tag_class, current.value, out);
                    send = true;
                    break;
                default:
                    break;
                }
            }
        } else if (timeout_Expired(&reply_timeout)) {
            // Only the miss is recorded in this step; the next frame goes out in a later one.
            link_Update(false);
            frame_in_flight = false;
        }
    }
    if (send) {
        hw_Propel_UART_Write(out, TXI_FRAME_SIZE);
    }
}

void txi_Receive(const uint8_t *bytes, int count)
{
    std::lock_guard<std::mutex> guard(link_mutex);
    for (int i = 0; i < count; i++) {
        // Skips bytes until a lead byte starts a frame; the request lead counts only in loopback,
        // where the echo is expected. Within a frame every byte is taken, and rx_fill carries a
        // partial frame over to the next call.
        if (rx_fill == 0 && bytes[i] != TXI_LEAD_REPLY && !(loopback && bytes[i] == TXI_LEAD_REQUEST)) {
            continue;
        }
        rx[rx_fill++] = bytes[i];
        if (rx_fill == TXI_FRAME_SIZE) {
            rx_fill = 0;
            frame_Complete();
        }
    }
    reply_changed.notify_all();
}

// Returns 1 when queued, not when done. The result must outlive the request, as its pointer is
// kept until the slot is freed.
int txi_Parameter_Read(int slot, uint32_t tag, uint32_t tag_class, std::atomic<uint16_t> *result)
{
    std::lock_guard<std::mutex> guard(link_mutex);
    if (!valid_slot(slot) || slots[slot].busy) {
        return 0;
    }
    slots[slot] = txi_Request_t{tag, tag_class, 0, 0, result, 1};
    return 1;
}

int txi_Parameter_Write(int slot, uint32_t tag, uint32_t tag_class, uint16_t value)
{
    std::lock_guard<std::mutex> guard(link_mutex);
    if (!valid_slot(slot) || slots[slot].busy) {
        return 0;
    }
    slots[slot] = txi_Request_t{tag, tag_class, 1, value, nullptr, 1};
    return 1;
}

// Reports more than the slot: any frame in flight, an unprocessed reply or disabled supervision
// makes every slot read busy.
int txi_Request_Busy(int slot)
{
    std::lock_guard<std::mutex> guard(link_mutex);
    if (!supervision || frame_in_flight || reply_ready) {
        return 1;
    }
    return valid_slot(slot) && slots[slot].busy ? 1 : 0;
}

uint16_t txi_Read_Passive_Tag(int index)
{
    return index >= 0 && index <= TXPT_MAX_SPEED ? passive[index].load() : 0;
}

uint16_t txi_Status_Get()
{
    return passive[TXPT_STATUS].load();
}

uint16_t txi_Error()
{
    return passive[TXPT_ERROR].load();
}

void txi_Supervision_Enable(int on)
{
    std::lock_guard<std::mutex> guard(link_mutex);
    if (!on) {
        supervision = false;
    } else if (!supervision) {
        // Granted only on the change from off to on, so repeated enabling cannot keep postponing
        // the loss error.
        grace = SUPERVISION_GRACE;
        supervision = true;
    }
}

void txi_Set_Loopback_Test(int on)
{
    std::lock_guard<std::mutex> guard(link_mutex);
    loopback = on != 0;
}

int txi_Loopback_Result()
{
    std::lock_guard<std::mutex> guard(link_mutex);
    return loopback_result;
}

int txi_Link_State()
{
    std::lock_guard<std::mutex> guard(link_mutex);
    return link_state;
}

int txi_Missed_Count()
{
    std::lock_guard<std::mutex> guard(link_mutex);
    return missed;
}

bool txi_Wait_Reply(int wait_ms)
{
    std::unique_lock<std::mutex> lock(link_mutex);
    // Returns at once when nothing is in flight. A frame with a bad checksum does not end the
    // wait, since it leaves the request in flight.
    return reply_changed.wait_for(lock, std::chrono::milliseconds(wait_ms),
                                  [] { return !frame_in_flight || reply_ready; });
}

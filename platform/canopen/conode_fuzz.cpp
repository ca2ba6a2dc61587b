// libFuzzer target: random sequences of frames, clock steps, SDO transfers and state changes fed to
// one node's frame dispatcher. Checks that nothing crashes, that entries no frame may change stay
// as they were, that the node only sends well-formed frames, that every started SDO transfer
// ends with exactly one done call, and that another node's emergency message reaches the callback
// with exactly the frame's values.
#include "codict.h"
#include "conmt.h"
#include "conode.h"
#include "copdo.h"
#include "cosdoc.h"
#include "cotimer.h"

#include "clock.h"

#include <cstdlib>
#include <cstring>

namespace {

// The entries below point straight at these variables, so the target can read and reset the node's
// configuration without going through the dictionary.
uint32_t device_type;                 // 0x1000, read-only: never changes
uint32_t canary = 0xC0FFEE55u;        // 0x2100, read-only and mapped by no PDO: never changes
uint8_t consumers = 2;
uint32_t consumer[2];
uint16_t producer;
uint8_t two = 2, three = 3, five = 5;
uint32_t server_rx = 0x601, server_tx = 0x581;
uint32_t client_tx = 0x602, client_rx = 0x582;
uint8_t client_node = 2;
uint32_t rpdo_cob = 0x182, tpdo_cob = 0x181;
uint8_t rpdo_type, tpdo_type = 255, reserved_rpdo, reserved_tpdo;
// The inhibit time counts in 100 us, so 10 is 1 ms; the event timer counts in ms, so 100 is 100
// ms.
uint16_t rpdo_inhibit, rpdo_event, tpdo_inhibit = 10, tpdo_event = 100;
uint8_t rpdo_count = 3, tpdo_count = 1;
// Maps 0x2000 subindex 1 (8 bits), 0x2000 subindex 2 (16 bits) and 0x2001 subindex 0 (8 bits), so
// a frame needs 1 + 2 + 1 = 4 data bytes. The last object is the 20-byte string, which takes
// copdo_Process_Frame through its branch for entries longer than 8 bytes.
uint32_t rpdo_map[3] = {0x20000108, 0x20000210, 0x20010008};
// The same object as the first one of the receive PDO, so a received frame can change the data
// that copdo_Event_Send compares.
uint32_t tpdo_map[1] = {0x20000108};
uint8_t value8;
uint16_t value16;
uint32_t value32;
char text[20];

const codict_Sub_t s1000[] = {{CODICT_RO, CODICT_UNSIGNED32, 0, 4, &device_type}};
const codict_Sub_t s1016[] = {{CODICT_RO, CODICT_UNSIGNED8, 0, 1, &consumers},
                              {CODICT_RW, CODICT_UNSIGNED32, 0, 4, &consumer[0]},
                              {CODICT_RW, CODICT_UNSIGNED32, 0, 4, &consumer[1]}};
const codict_Sub_t s1017[] = {{CODICT_RW, CODICT_UNSIGNED16, 0, 2, &producer}};
const codict_Sub_t s1200[] = {{CODICT_RO, CODICT_UNSIGNED8, 0, 1, &two},
                              {CODICT_RO, CODICT_UNSIGNED32, 0, 4, &server_rx},
                              {CODICT_RO, CODICT_UNSIGNED32, 0, 4, &server_tx}};
const codict_Sub_t s1280[] = {{CODICT_RO, CODICT_UNSIGNED8, 0, 1, &three},
                              {CODICT_RW, CODICT_UNSIGNED32, 0, 4, &client_tx},
                              {CODICT_RW, CODICT_UNSIGNED32, 0, 4, &client_rx},
                              {CODICT_RW, CODICT_UNSIGNED8, 0, 1, &client_node}};
const codict_Sub_t s1400[] = {{CODICT_RO, CODICT_UNSIGNED8, 0, 1, &five},
                              {CODICT_RW, CODICT_UNSIGNED32, 0, 4, &rpdo_cob},
                              {CODICT_RW, CODICT_UNSIGNED8, 0, 1, &rpdo_type},
                              {CODICT_RW, CODICT_UNSIGNED16, 0, 2, &rpdo_inhibit},
                              {CODICT_RW, CODICT_UNSIGNED8, 0, 1, &reserved_rpdo},
                              {CODICT_RW, CODICT_UNSIGNED16, 0, 2, &rpdo_event}};
const codict_Sub_t s1600[] = {{CODICT_RO, CODICT_UNSIGNED8, 0, 1, &rpdo_count},
                              {CODICT_RO, CODICT_UNSIGNED32, 0, 4, &rpdo_map[0]},
                              {CODICT_RO, CODICT_UNSIGNED32, 0, 4, &rpdo_map[1]},
                              {CODICT_RO, CODICT_UNSIGNED32, 0, 4, &rpdo_map[2]}};
const codict_Sub_t s1800[] = {{CODICT_RO, CODICT_UNSIGNED8, 0, 1, &five},
                              {CODICT_RW, CODICT_UNSIGNED32, 0, 4, &tpdo_cob},
                              {CODICT_RW, CODICT_UNSIGNED8, 0, 1, &tpdo_type},
                              {CODICT_RW, CODICT_UNSIGNED16, 0, 2, &tpdo_inhibit},
                              {CODICT_RW, CODICT_UNSIGNED8, 0, 1, &reserved_tpdo},
                              {CODICT_RW, CODICT_UNSIGNED16, 0, 2, &tpdo_event}};
const codict_Sub_t s1A00[] = {{CODICT_RO, CODICT_UNSIGNED8, 0, 1, &tpdo_count},
                              {CODICT_RO, CODICT_UNSIGNED32, 0, 4, &tpdo_map[0]}};
const codict_Sub_t s2000[] = {{CODICT_RO, CODICT_UNSIGNED8, 0, 1, &three},
                              {CODICT_RW, CODICT_UNSIGNED8, 0, 1, &value8},
                              {CODICT_RW, CODICT_UNSIGNED16, 0, 2, &value16},
                              {CODICT_RW, CODICT_UNSIGNED32, CODICT_STORE, 4, &value32}};
const codict_Sub_t s2001[] = {{CODICT_RW, CODICT_VISIBLE_STRING, 0, sizeof(text), text}};
const codict_Sub_t s2100[] = {{CODICT_RO, CODICT_UNSIGNED32, 0, 4, &canary}};
// Kept in ascending index order: copdo.cpp takes the last entry of a codict_Range result as the
// one with the highest index.
const codict_Index_t entries[] = {
    {0x1000, 1, s1000}, {0x1016, 3, s1016}, {0x1017, 1, s1017}, {0x1200, 3, s1200},
    {0x1280, 4, s1280}, {0x1400, 6, s1400}, {0x1600, 4, s1600}, {0x1800, 6, s1800},
    {0x1A00, 2, s1A00}, {0x2000, 4, s2000}, {0x2001, 1, s2001}, {0x2100, 1, s2100},
};
const codict_Dict_t dict = {entries, sizeof(entries) / sizeof(entries[0])};

conode_Node_t node;
// transfers_done may not exceed transfers_started at any moment, and the two must be equal after
// the last clock step.
int transfers_started;
int transfers_done;

uint8_t check_sent(void *, const cocan_Frame_t *frame)
{
    if (frame->len > 8 || frame->cob_id > 0x7FF) {
        std::abort();
    }
    return 0;
}

// Serves uploads and downloads alike, so the result is fetched for both. A transfer is counted as
// started after its start call has returned 0, so a done call from inside that start call would
// abort here too.
void done(conode_Node_t *n, uint8_t server)
{
    transfers_done++;
    if (transfers_done > transfers_started) {
        std::abort(); // a transfer ended twice
    }
    uint8_t buffer[COSDO_MAX_SIZE];
    // Goes in as the room in the buffer and comes back as the result's size, which must not exceed
    // that room.
    uint32_t size = sizeof(buffer);
    cosdoc_Upload_Result(n, server, buffer, &size, nullptr);
    if (size > sizeof(buffer)) {
        std::abort();
    }
    cosdoc_Close(n, server);
}

// Moves the node on to operational from the callback, so inputs reach the PDO code without having
// to contain a start command.
void preop(conode_Node_t *n)
{
    conmt_Set_State(n, CONMT_OPERATIONAL);
}

// Another node's emergency message as the callback gets it: the sender from the COB-ID, the error
// code (little-endian), the error register and the manufacturer bytes the frame had, zeros after.
const cocan_Frame_t *frame_in = nullptr;

void emergency(conode_Node_t *, uint8_t node_id, uint16_t error_code, uint8_t error_register,
               const uint8_t *manufacturer)
{
    // A null frame_in means the callback ran outside conode_Process_Frame. The subtraction is done
    // in int, so a COB-ID below 0x80 gives a negative number that matches no node; 0x085 must be
    // reported as node 5. Data bytes 10 81 must arrive as error code 0x8110.
    if (frame_in == nullptr || frame_in->len < 3 || frame_in->len > 8 || node_id != frame_in->cob_id - 0x80 ||
        error_code != (frame_in->data[0] | frame_in->data[1] << 8) || error_register != frame_in->data[2]) {
        std::abort();
    }
    // With a frame of 5 bytes, manufacturer[0] and [1] must equal data[3] and data[4], and the
    // other three must be zero.
    for (int i = 0; i < 5; ++i) {
        if (manufacturer[i] != (3 + i < frame_in->len ? frame_in->data[3 + i] : 0)) {
            std::abort();
        }
    }
}

// The variables outlive one call of the target, so a COB-ID or timer value rewritten by SDO in one
// input would otherwise still be in force in the next and make a finding hard to reproduce.
void reset_values()
{
    std::memset(consumer, 0, sizeof(consumer));
    producer = 0;
    client_tx = 0x602;
    client_rx = 0x582;
    client_node = 2;
    rpdo_cob = 0x182;
    tpdo_cob = 0x181;
    tpdo_type = 255;
    tpdo_inhibit = 10;
    tpdo_event = 100;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::lock_guard<std::mutex> lock(cotimer_Mutex());
    // With the fake clock, timeouts depend on the input's clock steps and not on how fast the
    // machine runs.
    clock_Fake_Enable(1000000000ull);
    reset_values();
    conode_Init(&node, &dict, 1);
    // The callbacks and the send function are in place before the first state change, so what that
    // change triggers is checked as well.
    node.callbacks.on_preoperational = preop;
    node.callbacks.on_emergency = emergency;
    conode_Port_Set(&node, check_sent, nullptr, nullptr);
    transfers_started = 0;
    transfers_done = 0;
    conmt_Set_State(&node, CONMT_INITIALISATION);

    // Alarm handlers run with the stack mutex held, and a std::mutex cannot be locked twice by one
    // thread, so it is released around the dispatch. It must be locked again afterwards, because
    // the lock_guard above unlocks it at the end.
    auto advance = [](uint64_t ms) {
        clock_Fake_Advance_ns(ms * 1000000ull);
        cotimer_Mutex().unlock();
        cotimer_Dispatch();
        cotimer_Mutex().lock();
    };
    size_t at = 0;
    while (at < size) {
        // The first byte picks the operation: below 0xC0 a frame, below 0xE0 time, below 0xF0 an
        // SDO transfer, else the application. When too few bytes are left for the one picked, a
        // later branch takes them, so the loop breaks just when no byte follows. At least one byte
        // is used per round, so it ends.
        uint8_t op = data[at++];
        // 12 bytes: two for the COB-ID, one for rtr, one for the length and eight of data.
        if (op < 0xC0 && at + 12 <= size) { // a frame
            cocan_Frame_t frame;
            frame.cob_id = static_cast<uint16_t>(data[at] | (data[at + 1] << 8));
            frame.rtr = data[at + 2] & 1;
            frame.len = data[at + 3] % 10; // 9 is one too many
            std::memcpy(frame.data, &data[at + 4], 8);
            at += 12;
            if (op & 1) {
                frame.cob_id &= 0x7FF; // mostly frames a node could see
                frame.rtr = 0;
            }
            // Set just for the duration of the dispatch, so that an emergency callback at any
            // other time aborts.
            frame_in = &frame;
            conode_Process_Frame(&node, &frame);
            frame_in = nullptr;
        } else if (op < 0xE0 && at < size) { // time goes by
            // 0 to 119 ms, so one step can stay below or pass both the 100 ms SDO timeout and the
            // initial 100 ms event timer.
            advance(data[at++] % 120);
        } else if (op < 0xF0 && at + 2 <= size) { // an SDO transfer
            uint8_t kind = data[at++];
            uint8_t amount = data[at++];
            uint8_t payload[COSDO_MAX_SIZE] = {};
            // Bit 0 of kind picks the direction, bits 1 and 2 the subindex, bits 4 to 7 the index
            // from 0x2000 to 0x200F, so missing entries are asked for too. For example, 0x15 is an
            // upload of 0x2001 subindex 2. A download has 0 to 128 bytes.
            int started = (kind & 1)
                              ? cosdoc_Upload(&node, 2, 0x2000 | (kind >> 4), kind >> 1 & 3, 0, done)
                              : cosdoc_Download(&node, 2, 0x2000 | (kind >> 4), kind >> 1 & 3,
                                                amount % (COSDO_MAX_SIZE + 1), payload, done);
            // A refused start must not lead to a done call, so it is not counted.
            if (started == 0) {
                transfers_started++;
            }
        } else if (at < size) { // the application
            uint8_t what = data[at++];
            if (what < 0x40) {
                copdo_Event_Send(&node);
            } else {
                const int states[] = {CONMT_PRE_OPERATIONAL, CONMT_OPERATIONAL, CONMT_STOPPED,
                                      CONMT_INITIALISATION};
                conmt_Set_State(&node, states[what & 3]);
            }
        } else {
            break;
        }
        // Checked after each operation, so an abort points at the operation that did the damage.
        if (canary != 0xC0FFEE55u || device_type != 0) {
            std::abort(); // a read-only, unmapped entry changed
        }
    }
    advance(1000); // every transfer still open has timed out by now
    // Catches transfers that never got their done call; done itself catches the surplus ones.
    if (transfers_done != transfers_started) {
        std::abort();
    }
    conode_Stop(&node);
    clock_Fake_Disable();
    return 0;
}

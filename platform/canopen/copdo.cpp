/*
 * Moves process data between CAN frames and the dictionary. A received frame is matched by COB-ID,
 * its mapping is decoded as a whole, and then the objects are written. For sending,
 * copdo_Event_Send and the event timer build a frame and pass it to send_or_defer, which transmits
 * it or leaves it to the inhibit alarm. The alarm ids and the copy of the last frame in
 * node->pdo.tpdos link these steps, so copdo_Init has to run before the other functions.
 * Configuration is read from the dictionary at each use, so there is no cached copy to keep in
 * step.
 */
#include "copdo.h"

#include "codict.h"
#include "conmt.h"
#include "conode.h"
#include "cotimer.h"

#include <cstring>

namespace {

// One mapped object: bytes is its share of the frame, entry_size the full size of its dictionary
// entry, which is never smaller once decode has accepted it.
struct Mapped {
    uint16_t index;
    uint8_t subindex;
    uint8_t bytes;
    uint32_t entry_size;
};

// Decodes a mapping entry into at most 8 objects; the number of data bytes, or -1 when the
// mapping cannot be used (see the header).
int decode(conode_Node_t *node, uint16_t mapping_index, Mapped *objects, uint32_t *count)
{
    uint32_t number = 0;
    // The limit of 8 also protects the callers' arrays, which have room for 8 objects.
    if (codict_Get_U32(node->dict, mapping_index, 0, &number) != 0 || number > 8) {
        return -1;
    }
    int total = 0;
    for (uint32_t i = 0; i < number; i++) {
        uint32_t value = 0;
        if (codict_Get_U32(node->dict, mapping_index, static_cast<uint8_t>(i + 1), &value) != 0) {
            return -1;
        }
        // For example, 0x20000210 is index 0x2000, subindex 2 and 0x10 = 16 bits, so 2 bytes.
        uint32_t bits = value & 0xFF;
        Mapped &m = objects[i];
        m.index = static_cast<uint16_t>(value >> 16);
        m.subindex = static_cast<uint8_t>(value >> 8);
        m.bytes = static_cast<uint8_t>(bits / 8);
        const codict_Sub_t *sub = nullptr;
        // An entry over 8 bytes is accepted for strings alone, since a receive PDO hands over at
        // most the 8 bytes of its value buffer.
        if (bits == 0 || bits % 8 != 0 ||
            codict_Sub(node->dict, m.index, m.subindex, &sub) != CODICT_OK ||
            sub->size < m.bytes || (sub->size > 8 && !codict_Is_String(sub->type))) {
            return -1;
        }
        m.entry_size = sub->size;
        total += m.bytes;
        if (total > 8) {
            return -1;
        }
    }
    *count = number;
    // A mapping with no objects gives 0, which callers treat as valid; just a negative result
    // means unusable.
    return total;
}

// Builds the frame of transmit PDO n from the dictionary; false when it is not to be sent.
bool build(conode_Node_t *node, uint32_t n, cocan_Frame_t *frame)
{
    uint16_t comm = static_cast<uint16_t>(0x1800 + n);
    uint32_t cob = 0;
    uint32_t type = 0;
    if (codict_Get_U32(node->dict, comm, 1, &cob) != 0 || (cob & 0x80000000u) ||
        codict_Get_U32(node->dict, comm, 2, &type) != 0 || (type != 254 && type != 255)) {
        return false;
    }
    Mapped objects[8];
    uint32_t count = 0;
    int length = decode(node, static_cast<uint16_t>(0x1A00 + n), objects, &count);
    if (length < 0) {
        return false;
    }
    // Clears the bytes after the mapped data as well, because transmit keeps a copy of the whole
    // data array.
    std::memset(frame, 0, sizeof(*frame));
    frame->cob_id = static_cast<uint16_t>(cob & 0x7FF);
    frame->len = static_cast<uint8_t>(length);
    uint32_t offset = 0;
    for (uint32_t i = 0; i < count; i++) {
        const codict_Sub_t *sub = nullptr;
        // The result needs no check: decode has just found the same entry.
        codict_Sub(node->dict, objects[i].index, objects[i].subindex, &sub);
        std::memcpy(&frame->data[offset], sub->data, objects[i].bytes);
        offset += objects[i].bytes;
    }
    return true;
}

uint32_t comm_value(conode_Node_t *node, uint32_t n, uint8_t subindex)
{
    // A missing subindex reads as 0, which means no inhibit time or no event timer.
    uint32_t value = 0;
    if (codict_Get_U32(node->dict, static_cast<uint16_t>(0x1800 + n), subindex, &value) != 0) {
        return 0;
    }
    return value;
}

void event_timer_expired(void *owner, uint32_t n);

void arm_event_timer(conode_Node_t *node, uint32_t n)
{
    copdo_Tpdo_t &t = node->pdo.tpdos[n];
    // Cancelled first, so that a PDO has one event alarm at most and a time of 0 leaves none
    // running.
    cotimer_Cancel(&t.event_alarm);
    uint32_t event_ms = comm_value(node, n, 5) & 0xFFFF;
    if (event_ms != 0) {
        t.event_alarm = cotimer_Set(node, uint64_t{event_ms} * 1000u, 0, event_timer_expired, n);
    }
}

void transmit(conode_Node_t *node, uint32_t n, const cocan_Frame_t *frame)
{
    copdo_Tpdo_t &t = node->pdo.tpdos[n];
    conode_Send(node, frame);
    t.sent = 1;
    t.pending = 0;
    t.last_len = frame->len;
    std::memcpy(t.last_data, frame->data, sizeof(t.last_data));
    t.last_send_us = cotimer_Now_us();
    // Restarts the event time from this send, whichever path led to it.
    arm_event_timer(node, n);
}

void inhibit_ended(void *owner, uint32_t n)
{
    conode_Node_t *node = static_cast<conode_Node_t *>(owner);
    copdo_Tpdo_t &t = node->pdo.tpdos[n];
    // Must be cleared before anything else, as send_or_defer sets a new alarm just when it finds
    // COTIMER_NONE.
    t.inhibit_alarm = COTIMER_NONE;
    cocan_Frame_t frame;
    // Built afresh, so the frame has the values of this moment and not those that caused the
    // delay.
    if (t.pending && build(node, n, &frame)) {
        transmit(node, n, &frame);
    }
}

// Sends now, or when the inhibit time since the last send ends.
void send_or_defer(conode_Node_t *node, uint32_t n, const cocan_Frame_t *frame)
{
    copdo_Tpdo_t &t = node->pdo.tpdos[n];
    uint64_t inhibit_us = uint64_t{comm_value(node, n, 3) & 0xFFFF} * 100u;
    uint64_t now = cotimer_Now_us();
    // Before the first send last_send_us means nothing, so sent is tested first. An inhibit time
    // of 0 makes the comparison true at once.
    if (!t.sent || now - t.last_send_us >= inhibit_us) {
        transmit(node, n, frame);
        return;
    }
    t.pending = 1;
    // One alarm covers all changes made while waiting. With an inhibit time of 50 ms and a change
    // 10 ms after the last send, it is set to 40 ms; the test above rules out a negative rest.
    if (t.inhibit_alarm == COTIMER_NONE) {
        t.inhibit_alarm = cotimer_Set(node, t.last_send_us + inhibit_us - now, 0, inhibit_ended, n);
    }
}

void event_timer_expired(void *owner, uint32_t n)
{
    conode_Node_t *node = static_cast<conode_Node_t *>(owner);
    node->pdo.tpdos[n].event_alarm = COTIMER_NONE;
    cocan_Frame_t frame;
    if (conmt_State(node) == CONMT_OPERATIONAL && build(node, n, &frame)) {
        send_or_defer(node, n, &frame);
    }
}

uint32_t tpdo_count(conode_Node_t *node)
{
    const codict_Index_t *first = nullptr;
    uint32_t found = codict_Range(node->dict, 0x1800, 0x1800 + COPDO_TPDOS - 1, &first);
    if (found == 0) {
        return 0;
    }
    // Counts up to the highest index present, not the number of entries: with 0x1800 and 0x1803 it
    // is 4, and build returns false for the gaps.
    return static_cast<uint32_t>(first[found - 1].index - 0x1800 + 1);
}

} // namespace

void copdo_Init(conode_Node_t *node)
{
    for (copdo_Tpdo_t &t : node->pdo.tpdos) {
        std::memset(&t, 0, sizeof(t));
        t.inhibit_alarm = COTIMER_NONE;
        t.event_alarm = COTIMER_NONE;
    }
}

void copdo_Start(conode_Node_t *node)
{
    uint32_t count = tpdo_count(node);
    for (uint32_t n = 0; n < count; n++) {
        copdo_Tpdo_t &t = node->pdo.tpdos[n];
        cotimer_Cancel(&t.inhibit_alarm);
        // With sent cleared, the next copdo_Event_Send treats the PDO as changed whatever its
        // data.
        t.sent = 0;
        t.pending = 0;
        arm_event_timer(node, n);
    }
}

void copdo_Stop(conode_Node_t *node)
{
    for (copdo_Tpdo_t &t : node->pdo.tpdos) {
        cotimer_Cancel(&t.inhibit_alarm);
        cotimer_Cancel(&t.event_alarm);
        // inhibit_ended does not check the node state, so leaving operational has to drop waiting
        // data here.
        t.pending = 0;
    }
}

void copdo_Event_Send(conode_Node_t *node)
{
    if (conmt_State(node) != CONMT_OPERATIONAL) {
        return;
    }
    uint32_t count = tpdo_count(node);
    for (uint32_t n = 0; n < count; n++) {
        copdo_Tpdo_t &t = node->pdo.tpdos[n];
        cocan_Frame_t frame;
        if (!build(node, n, &frame)) {
            continue;
        }
        bool changed = !t.sent || t.last_len != frame.len ||
                       std::memcmp(t.last_data, frame.data, frame.len) != 0;
        if (changed) {
            send_or_defer(node, n, &frame);
        }
    }
}

void copdo_Config_Changed(conode_Node_t *node, uint16_t index)
{
    // An index below 0x1800 wraps to a huge number, so the one comparison rejects both sides of
    // the range.
    uint32_t n = static_cast<uint32_t>(index - 0x1800);
    if (n >= COPDO_TPDOS || conmt_State(node) != CONMT_OPERATIONAL) {
        return;
    }
    copdo_Tpdo_t &t = node->pdo.tpdos[n];
    cotimer_Cancel(&t.inhibit_alarm);
    t.sent = 0;
    t.pending = 0;
    arm_event_timer(node, n);
}

int copdo_Process_Frame(conode_Node_t *node, const cocan_Frame_t *frame)
{
    const codict_Index_t *first = nullptr;
    uint32_t found = codict_Range(node->dict, 0x1400, 0x15FF, &first);
    int taken = 0;
    for (uint32_t i = 0; i < found; i++) {
        uint16_t comm = first[i].index;
        uint32_t cob = 0;
        if (codict_Get_U32(node->dict, comm, 1, &cob) != 0 || (cob & 0x80000000u) ||
            (cob & 0x7FF) != frame->cob_id) {
            continue;
        }
        // Set before the mapping is checked, so a frame that is then ignored still counts as
        // taken. The loop goes on, since several receive PDOs may share a COB-ID.
        taken = 1;
        Mapped objects[8];
        uint32_t count = 0;
        int length = decode(node, static_cast<uint16_t>(comm + 0x200), objects, &count);
        // Extra bytes after the mapped ones are accepted and not used.
        if (length < 0 || frame->len < length) {
            continue;
        }
        uint32_t offset = 0;
        for (uint32_t k = 0; k < count; k++) {
            uint8_t value[8] = {0, 0, 0, 0, 0, 0, 0, 0};
            std::memcpy(value, &frame->data[offset], objects[k].bytes);
            offset += objects[k].bytes;
            // The zeros in value do the extension: a mapped byte 0x11 for a 4-byte entry is
            // written as 11 00 00 00.
            if (objects[k].entry_size <= sizeof(value)) {
                conode_Write_By(node, CONODE_BY_PDO, objects[k].index, objects[k].subindex, value,
                                objects[k].entry_size, 0);
            } else {
                // a long entry (string) takes the mapped bytes; the rest of it is cleared
                conode_Write_By(node, CONODE_BY_PDO, objects[k].index, objects[k].subindex, value,
                                objects[k].bytes, 0);
            }
        }
    }
    return taken;
}

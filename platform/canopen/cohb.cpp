/*
 * Sends this node's heartbeat from a periodic timer and watches other nodes with one single-shot
 * timer per consumer entry. Dictionary entries 0x1017 and 0x1016 supply the times. A received
 * heartbeat restarts the matching timers and updates the sender's recorded state; a timer that
 * runs out marks the node disconnected. All alarms live in the node's heartbeat state, so
 * cohb_Init must come before the other calls.
 */
#include "cohb.h"

#include "conmt.h"
#include "conode.h"
#include "cotimer.h"

namespace {

void produce(void *owner, uint32_t)
{
    conode_Node_t *node = static_cast<conode_Node_t *>(owner);
    int state = conmt_State(node);
    // Nothing is sent in these states, but the timer keeps its period and the state is looked at
    // again next time.
    if (state == CONMT_UNKNOWN || state == CONMT_INITIALISATION) {
        return;
    }
    cocan_Frame_t frame{};
    frame.cob_id = static_cast<uint16_t>(0x700 + node->node_id);
    frame.len = 1;
    frame.data[0] = static_cast<uint8_t>(state);
    conode_Send(node, &frame);
}

void supervision_expired(void *owner, uint32_t entry)
{
    conode_Node_t *node = static_cast<conode_Node_t *>(owner);
    cohb_Consumer_t &consumer = node->heartbeat.consumers[entry];
    // The single-shot alarm has fired, so its old value must not be kept for a later cancel.
    consumer.alarm = COTIMER_NONE;
    // A late heartbeat may already be at the port, so the loss can be put off for a short recheck.
    // If no timer can be set for that, the code falls through and reports the loss now.
    if (conode_Timeout_Recheck(node, &consumer.rechecks)) {
        consumer.alarm = cotimer_Set(node, CONODE_RECHECK_US, 0, supervision_expired, entry);
        if (consumer.alarm != COTIMER_NONE) {
            return;
        }
    }
    conmt_Slave_State_Set(node, consumer.node_id, CONMT_DISCONNECTED);
    if (node->callbacks.on_heartbeat_error != nullptr) {
        node->callbacks.on_heartbeat_error(node, consumer.node_id);
    }
}

void renew_supervision(conode_Node_t *node, uint8_t node_id)
{
    for (uint32_t i = 0; i < COHB_CONSUMERS; i++) {
        cohb_Consumer_t &consumer = node->heartbeat.consumers[i];
        // The loop goes on after a match, so that several entries for one node are all renewed.
        if (consumer.node_id != node_id || consumer.time_ms == 0) {
            continue;
        }
        cotimer_Cancel(&consumer.alarm);
        consumer.rechecks = 0;
        // Milliseconds become microseconds: 1500 gives 1500000. The repeat period of 0 makes it
        // fire once.
        consumer.alarm =
            cotimer_Set(node, uint64_t{consumer.time_ms} * 1000u, 0, supervision_expired, i);
    }
}

} // namespace

// Overwrites the alarms without cancelling them, so timers still running must be stopped with
// cohb_Stop first.
void cohb_Init(conode_Node_t *node)
{
    cohb_State_t &hb = node->heartbeat;
    hb.producer_alarm = COTIMER_NONE;
    hb.producer_ms = 0;
    for (cohb_Consumer_t &consumer : hb.consumers) {
        consumer = cohb_Consumer_t{0, 0, COTIMER_NONE, 0};
    }
}

void cohb_Start(conode_Node_t *node)
{
    cohb_Producer_Configure(node);
    cohb_Consumer_Configure(node);
}

// Cancels the timers but keeps the configured nodes and times, so an unchanged entry resumes at
// the next heartbeat.
void cohb_Stop(conode_Node_t *node)
{
    cohb_State_t &hb = node->heartbeat;
    cotimer_Cancel(&hb.producer_alarm);
    for (cohb_Consumer_t &consumer : hb.consumers) {
        cotimer_Cancel(&consumer.alarm);
    }
}

void cohb_Producer_Configure(conode_Node_t *node)
{
    cohb_State_t &hb = node->heartbeat;
    // The old timer goes first, so a changed period never leaves two producers running, and a
    // period of 0 or a missing entry leaves none.
    cotimer_Cancel(&hb.producer_alarm);
    uint32_t period = 0;
    if (codict_Get_U32(node->dict, 0x1017, 0, &period) != 0) {
        period = 0;
    }
    hb.producer_ms = static_cast<uint16_t>(period);
    int state = conmt_State(node);
    if (hb.producer_ms != 0 && state != CONMT_UNKNOWN) {
        uint64_t period_us = uint64_t{hb.producer_ms} * 1000u;
        hb.producer_alarm = cotimer_Set(node, period_us, period_us, produce, 0);
    }
}

void cohb_Consumer_Configure(conode_Node_t *node)
{
    cohb_State_t &hb = node->heartbeat;
    for (uint32_t i = 0; i < COHB_CONSUMERS; i++) {
        cohb_Consumer_t &consumer = hb.consumers[i];
        uint32_t value = 0;
        if (codict_Get_U32(node->dict, 0x1016, static_cast<uint8_t>(i + 1), &value) != 0) {
            value = 0;
        }
        // The node id sits above the 16-bit time: 0x000503E8 means node 5 and 1000 ms.
        uint8_t node_id = static_cast<uint8_t>((value >> 16) & 0xFF);
        uint16_t time_ms = static_cast<uint16_t>(value & 0xFFFF);
        // An entry with an unusable node or no time is stored as 0 and 0, which renew_supervision
        // passes over.
        if (node_id == 0 || node_id >= CONMT_NODES || time_ms == 0) {
            node_id = 0;
            time_ms = 0;
        }
        // An unchanged entry keeps its running alarm, so writing the same value again does not
        // suspend supervision.
        if (consumer.node_id != node_id || consumer.time_ms != time_ms) {
            cotimer_Cancel(&consumer.alarm); // a changed entry waits for the node's next heartbeat
            consumer.node_id = node_id;
            consumer.time_ms = time_ms;
        }
    }
}

int cohb_Process_Frame(conode_Node_t *node, const cocan_Frame_t *frame)
{
    if (frame->cob_id <= 0x700 || frame->cob_id > 0x77F) {
        return 0;
    }
    uint8_t node_id = static_cast<uint8_t>(frame->cob_id - 0x700);
    if (frame->len != 1 || node_id == node->node_id) {
        return 1;
    }
    // Drops the top bit, leaving the state: 0x85 gives 5.
    int state = frame->data[0] & 0x7F;
    renew_supervision(node, node_id);
    // Compared before the new state is stored, so the change callback runs while the old one is
    // still on record; the boot-up callback runs after the update.
    if (state != conmt_Slave_State(node, node_id) &&
        node->callbacks.on_slave_state_change != nullptr) {
        node->callbacks.on_slave_state_change(node, node_id, state);
    }
    conmt_Slave_State_Set(node, node_id, state);
    if (state == CONMT_INITIALISATION && node->callbacks.on_slave_bootup != nullptr) {
        node->callbacks.on_slave_bootup(node, node_id);
    }
    return 1;
}

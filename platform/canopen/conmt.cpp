/*
 * Runs a node's own NMT state machine, keeps the recorded states of other nodes, and builds and
 * obeys NMT command frames. A received command is filtered by its address and turned into a call
 * of conmt_Set_State. That function hands initialisation to initialise, which calls it again to go
 * on to pre-operational, so one reset normally passes through two state changes and their
 * callbacks.
 */
#include "conmt.h"

#include "conode.h"
#include "cotimer.h"

namespace {

void call(conode_Node_t *node, void (*callback)(conode_Node_t *))
{
    if (callback != nullptr) {
        callback(node);
    }
}

void send_boot_up(conode_Node_t *node)
{
    cocan_Frame_t frame{};
    frame.cob_id = static_cast<uint16_t>(0x700 + node->node_id);
    frame.len = 1;
    frame.data[0] = CONMT_INITIALISATION;
    conode_Send(node, &frame);
}

// Initialisation: every service starts afresh, then the node announces itself and goes on to
// pre-operational by itself.
void initialise(conode_Node_t *node)
{
    int previous = node->state.exchange(CONMT_INITIALISATION);
    if (previous == CONMT_OPERATIONAL) {
        copdo_Stop(node);
    }
    // Open SDO client transfers are failed here because cosdoc_Init below would drop them without
    // callbacks. The alarms are cancelled by owner before the records that hold their handles are
    // reset.
    cosdoc_Fail_All(node, COSDO_ABORT_GENERAL);
    cotimer_Cancel_Owner(node);
    cohb_Init(node);
    cosdoc_Init(node);
    cosdos_Init(node);
    copdo_Init(node);
    call(node, node->callbacks.on_initialisation);
    if (conmt_State(node) != CONMT_INITIALISATION) {
        return; // the callback moved the node on itself
    }
    // Sent before cohb_Start, so that the boot-up frame goes out ahead of the first heartbeat.
    send_boot_up(node);
    cohb_Start(node);
    conmt_Set_State(node, CONMT_PRE_OPERATIONAL);
}

} // namespace

int conmt_Set_State(conode_Node_t *node, int state)
{
    // Handled ahead of the equality test below, so a reset runs in full even when initialisation
    // is already the recorded state.
    if (state == CONMT_INITIALISATION) {
        initialise(node);
        return 0;
    }
    if (state != CONMT_PRE_OPERATIONAL && state != CONMT_OPERATIONAL && state != CONMT_STOPPED) {
        return -1;
    }
    int previous = conmt_State(node);
    if (previous == state) {
        return 0;
    }
    if (previous == CONMT_UNKNOWN) {
        return -1; // a node that was never initialised has no services to run
    }
    // Stored before the callback and not touched after it: a callback that calls conmt_Set_State
    // finds this state as the previous one, and the state it sets still stands on return.
    node->state.store(state);
    if (previous == CONMT_OPERATIONAL) {
        copdo_Stop(node);
    }
    if (state == CONMT_OPERATIONAL) {
        copdo_Start(node);
        call(node, node->callbacks.on_operational);
    } else if (state == CONMT_PRE_OPERATIONAL) {
        call(node, node->callbacks.on_preoperational);
    } else {
        call(node, node->callbacks.on_stopped);
    }
    return 0;
}

int conmt_State(const conode_Node_t *node)
{
    return node->state.load();
}

int conmt_Slave_State(const conode_Node_t *node, uint8_t node_id)
{
    if (node_id >= CONMT_NODES) {
        return CONMT_UNKNOWN;
    }
    return node->slave_state[node_id].load();
}

void conmt_Slave_State_Set(conode_Node_t *node, uint8_t node_id, int state)
{
    if (node_id < CONMT_NODES) {
        node->slave_state[node_id].store(state);
    }
}

uint8_t conmt_Send_Command(conode_Node_t *node, uint8_t target_node, uint8_t command)
{
    cocan_Frame_t frame{};
    frame.cob_id = 0;
    frame.len = 2;
    frame.data[0] = command;
    frame.data[1] = target_node;
    return conode_Send(node, &frame);
}

int conmt_Process_Frame(conode_Node_t *node, const cocan_Frame_t *frame)
{
    if (frame->cob_id != 0) {
        return 0;
    }
    // Ignored commands also return 1, so the dispatcher offers them to no other service.
    if (frame->len != 2 || (frame->data[1] != 0 && frame->data[1] != node->node_id)) {
        return 1;
    }
    switch (frame->data[0]) {
    case CONMT_START:
        conmt_Set_State(node, CONMT_OPERATIONAL);
        break;
    case CONMT_STOP:
        conmt_Set_State(node, CONMT_STOPPED);
        break;
    case CONMT_ENTER_PRE_OPERATIONAL:
        conmt_Set_State(node, CONMT_PRE_OPERATIONAL);
        break;
    case CONMT_RESET_NODE:
        // Runs while the old state is still recorded and the services have not been reset.
        call(node, node->callbacks.on_node_reset);
        conmt_Set_State(node, CONMT_INITIALISATION);
        break;
    case CONMT_RESET_COMMUNICATION:
        conmt_Set_State(node, CONMT_INITIALISATION);
        break;
    default:
        break;
    }
    return 1;
}

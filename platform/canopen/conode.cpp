/*
 * Sets up and stops node records, links them to a driver port, routes received frames to the
 * services and carries out dictionary writes with their side effects. A received frame is offered
 * to one service after another until one takes it, and the own NMT state decides how far down that
 * chain it gets. Writes by the application and by the stack's services meet in conode_Write_By, so
 * both set off the same reactions.
 */
#include "conode.h"

#include "coemcy.h"
#include "conmt.h"
#include "cosync.h"
#include "cotimer.h"

#include <cstring>

void conode_Init(conode_Node_t *node, const codict_Dict_t *dict, uint8_t node_id)
{
    node->dict = dict;
    node->node_id = node_id;
    node->state.store(CONMT_UNKNOWN);
    for (std::atomic<int> &state : node->slave_state) {
        state.store(CONMT_UNKNOWN);
    }
    std::memset(&node->callbacks, 0, sizeof(node->callbacks));
    node->send.store(nullptr);
    node->frame_pending.store(nullptr);
    node->port.store(nullptr);
    node->user = nullptr;
    node->written_size = 0;
    cohb_Init(node);
    cosdoc_Init(node);
    cosdos_Init(node);
    copdo_Init(node);
}

void conode_Callbacks_Set(conode_Node_t *node, const conode_Callbacks_t *callbacks)
{
    std::lock_guard<std::mutex> lock(cotimer_Mutex());
    node->callbacks = *callbacks;
}

void conode_Node_Id_Set(conode_Node_t *node, uint8_t node_id)
{
    node->node_id = node_id;
}

void conode_Port_Set(conode_Node_t *node, conode_Send_t send, void *port,
                     conode_Frame_Pending_t frame_pending)
{
    // On a first attach the port is stored before the send function, so a thread that finds send
    // set also finds its port.
    node->port.store(port);
    node->frame_pending.store(frame_pending);
    node->send.store(send);
}

uint8_t conode_Send(conode_Node_t *node, const cocan_Frame_t *frame)
{
    // Loaded once, so the pointer tested is the pointer called even if another thread detaches the
    // port in between.
    conode_Send_t send = node->send.load();
    if (send == nullptr) {
        return 1;
    }
    return send(node->port.load(), frame);
}

int conode_Timeout_Recheck(conode_Node_t *node, uint8_t *rechecks)
{
    conode_Frame_Pending_t frame_pending = node->frame_pending.load();
    // The count is tested first, so a used-up budget ends the wait whatever the port holds. With
    // 100 rechecks of 1000 us, a port that is never empty puts a time-out off by about 100 ms.
    if (*rechecks >= CONODE_RECHECKS || frame_pending == nullptr ||
        frame_pending(node->port.load()) == 0) {
        return 0;
    }
    ++*rechecks;
    return 1;
}

void conode_Process_Frame(conode_Node_t *node, const cocan_Frame_t *frame)
{
    if (frame->len > 8 || frame->cob_id > 0x7FF || frame->rtr) {
        return;
    }
    int state = conmt_State(node);
    if (state != CONMT_PRE_OPERATIONAL && state != CONMT_OPERATIONAL && state != CONMT_STOPPED) {
        return;
    }
    if (conmt_Process_Frame(node, frame)) {
        return;
    }
    state = conmt_State(node);
    // The heartbeat service is asked before the stopped test, so a stopped node still records the
    // states of others; a frame it does not take ends here when stopped.
    if (cohb_Process_Frame(node, frame) || state == CONMT_STOPPED) {
        return;
    }
    if (cosync_Process_Frame(node, frame) || coemcy_Process_Frame(node, frame)) {
        return;
    }
    if (cosdoc_Process_Frame(node, frame) || cosdos_Process_Frame(node, frame)) {
        return;
    }
    if (state == CONMT_OPERATIONAL) {
        copdo_Process_Frame(node, frame);
    }
}

uint32_t conode_Read(conode_Node_t *node, uint16_t index, uint8_t subindex, void *dst,
                     uint32_t *size, int check_access)
{
    return codict_Read(node->dict, index, subindex, dst, size, check_access);
}

uint32_t conode_Write(conode_Node_t *node, uint16_t index, uint8_t subindex, const void *src,
                      uint32_t size, int check_access)
{
    return conode_Write_By(node, CONODE_BY_APPLICATION, index, subindex, src, size, check_access);
}

uint32_t conode_Write_By(conode_Node_t *node, int writer, uint16_t index, uint8_t subindex,
                         const void *src, uint32_t size, int check_access)
{
    uint32_t code = codict_Write(node->dict, index, subindex, src, size, check_access);
    if (code != CODICT_OK) {
        return code;
    }
    // The stack takes over the new value before the callbacks below run. A refused write has
    // already returned and sets off nothing.
    if (index == 0x1016) {
        cohb_Consumer_Configure(node);
    } else if (index == 0x1017) {
        cohb_Producer_Configure(node);
    } else if (index >= 0x1800 && index < 0x1800 + COPDO_TPDOS) {
        copdo_Config_Changed(node, index);
    }
    const codict_Sub_t *sub = nullptr;
    if (codict_Sub(node->dict, index, subindex, &sub) == CODICT_OK && (sub->flags & CODICT_STORE) &&
        node->callbacks.on_store != nullptr) {
        node->callbacks.on_store(node, index, subindex);
    }
    if (node->callbacks.on_written != nullptr) {
        // A callback that writes another entry comes through here again and overwrites
        // written_size, so it must read the size before it writes.
        node->written_size = size;
        node->callbacks.on_written(node, index, subindex, writer);
    }
    return CODICT_OK;
}

void conode_Stop(conode_Node_t *node)
{
    // Callbacks and port stay in place. From CONMT_UNKNOWN conmt_Set_State accepts only
    // initialisation, so the node comes back through a full start.
    node->state.store(CONMT_UNKNOWN);
    cotimer_Cancel_Owner(node);
    cohb_Init(node);
    cosdoc_Init(node);
    cosdos_Init(node);
    copdo_Init(node);
}

/*
 * Claims each frame with the SYNC identifier, but skips the callback if the frame has over one
 * data byte or none is registered.
 */
#include "cosync.h"

#include "codict.h"
#include "conode.h"

int cosync_Process_Frame(conode_Node_t *node, const cocan_Frame_t *frame)
{
    uint32_t cob = 0x80;
    if (codict_Get_U32(node->dict, 0x1005, 0, &cob) != 0) {
        cob = 0x80;
    }
    if (frame->cob_id != (cob & 0x7FF)) {
        return 0;
    }
    if (frame->len <= 1 && node->callbacks.on_sync != nullptr) {
        node->callbacks.on_sync(node);
    }
    return 1;
}

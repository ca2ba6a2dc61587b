/*
 * Turns emergency frames from other nodes into a callback, and packs this node's own emergency
 * into an eight-byte frame for conode_Send.
 */
#include "coemcy.h"

#include "conode.h"

#include <cstring>

int coemcy_Process_Frame(conode_Node_t *node, const cocan_Frame_t *frame)
{
    if (frame->cob_id <= 0x80 || frame->cob_id > 0xFF) {
        return 0;
    }
    uint8_t node_id = static_cast<uint8_t>(frame->cob_id - 0x80);
    // Still returns 1, so the caller sees the frame as handled although no callback runs.
    if (frame->len < 3 || node_id == node->node_id) {
        return 1;
    }
    // The code arrives low byte first: bytes 10 81 give 0x8110. coemcy_Send packs it the same way.
    uint16_t error_code = static_cast<uint16_t>(frame->data[0] | (frame->data[1] << 8));
    // Bytes the sender left out read as zero: a frame of 5 bytes fills the first two only.
    uint8_t manufacturer[5] = {0, 0, 0, 0, 0};
    std::memcpy(manufacturer, &frame->data[3], frame->len - 3u);
    if (node->callbacks.on_emergency != nullptr) {
        node->callbacks.on_emergency(node, node_id, error_code, frame->data[2], manufacturer);
    }
    return 1;
}

uint8_t coemcy_Send(conode_Node_t *node, uint16_t error_code, uint8_t error_register,
                    const uint8_t *manufacturer)
{
    cocan_Frame_t frame{};
    frame.cob_id = static_cast<uint16_t>(0x80 + node->node_id);
    frame.len = 8;
    frame.data[0] = static_cast<uint8_t>(error_code & 0xFF);
    frame.data[1] = static_cast<uint8_t>(error_code >> 8);
    frame.data[2] = error_register;
    if (manufacturer != nullptr) {
        std::memcpy(&frame.data[3], manufacturer, 5);
    }
    return conode_Send(node, &frame);
}

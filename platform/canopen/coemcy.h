// Emergency messages: reception from other nodes (COB-ID 0x080 + node id, error code, error
// register and up to five manufacturer bytes), and sending this node's own (the simulator).
//
// Reception runs in the receive thread with the stack mutex held, in the pre-operational and
// operational states, and calls the node's emergency callback. A frame shorter than 3 bytes carries
// no error code and is ignored. Nothing is persisted.
#pragma once

#include "cocan.h"

#include <cstdint>

struct conode_Node_t;

// 1 when the frame was an emergency message of another node, else 0.
int coemcy_Process_Frame(conode_Node_t *node, const cocan_Frame_t *frame);

// Sends this node's emergency message; manufacturer (may be null) gives 5 bytes. Returns the
// driver's send result (0 sent).
uint8_t coemcy_Send(conode_Node_t *node, uint16_t error_code, uint8_t error_register,
                    const uint8_t *manufacturer);

// SYNC reception: calls the node's SYNC callback for every SYNC frame (COB-ID from entry 0x1005
// when the dictionary has it, else 0x080; no data or a one-byte counter).
//
// Runs in the receive thread with the stack mutex held, in the pre-operational and operational
// states. Nothing is persisted.
#pragma once

#include "cocan.h"

struct conode_Node_t;

// 1 when the frame was a SYNC frame (the callback has run), else 0.
int cosync_Process_Frame(conode_Node_t *node, const cocan_Frame_t *frame);

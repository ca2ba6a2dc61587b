// SDO server: answers other nodes' uploads and downloads of this node's dictionary entries.
//
// The server listens on the COB-IDs of entry 0x1200 (subindex 1 client to server, 2 server to
// client), or on 0x600 + node id and 0x580 + node id when the dictionary has no 0x1200. Reads and
// writes go through the dictionary with its access and length checks; a refused request is
// answered with the standard abort code (object or subindex missing, read-only, write-only, length).
// A download is written to the dictionary only when its last byte has arrived, so an abort or an
// error in the middle of a segmented transfer leaves the entry as it was. An upload sends the value
// as it was when the request arrived. A new initiate request replaces an unfinished transfer.
//
// Threads and locks: runs in the receive thread with the stack mutex held. Nothing is persisted.
#pragma once

#include "cosdo.h"

#include <cstdint>

struct conode_Node_t;

struct cosdos_State_t {
    uint8_t phase;     // 0 idle, 1 download segments expected, 2 upload segments requested
    uint8_t toggle;    // toggle bit expected next
    uint8_t size_known;
    uint8_t subindex;
    uint16_t index;
    uint32_t size;     // download: size indicated; upload: bytes to send
    uint32_t offset;
    uint8_t buffer[COSDO_MAX_SIZE];
};

// Resets the server (node start-up).
void cosdos_Init(conode_Node_t *node);

// Takes a request frame of a client; 1 when the frame was addressed to this server.
int cosdos_Process_Frame(conode_Node_t *node, const cocan_Frame_t *frame);

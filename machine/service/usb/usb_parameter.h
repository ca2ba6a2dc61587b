// Parameters by id over USB: what a request on the parameter channel (usb_config.h) does.
//
// The id decides where a request goes (usb_Param_Range_Table from usb_param_ranges.def, searched
// in order): 1..499 the board's own parameter store, 500..999 node 11 (water-conditioning module), 1000..1999 node 2
// (scrub controller), 2000..2499 node 13 (battery watering); an id in no range gets no answer here
// and the channel's timeout answers it (status 6). Local ids are read and written through the
// store's access by id, which takes only a value of the parameter's kind and width
// (parameter_id.h: a boolean one byte 0 or 1, an integer four bytes, a text UTF-8 without NUL
// within its limit, the request's length counting): a set answers status 0 with the value the
// store then holds, or 1 with the info line "Failed to set parameter %d" when the store refuses
// it, nothing stored; a get answers status 0 with the value
// (length 0 for an id the store does not hold), or 2 when the value is longer than a reply holds
// (108 bytes). A node id is forwarded in the 112-byte exchange record: downloaded to the node's
// object 0x2000/2, then the node's answer uploaded from 0x2000/1; the answer's status byte gives
// the reply (0 done with the answer's id, length and value; 4 -> 3, 3 -> 8, 2 -> 7, others 1 for a
// set and 2 for a get), and a failed download or upload gives 9. A set whose value is longer than
// the record's 104 value bytes is refused with status 1 (logged); an answer that claims more is
// taken as failed. While the node is offline nothing is queued and the timeout answers.
//
// One exchange is on the bus at a time, so each answer belongs to the request that was forwarded;
// a node request that finds the previous exchange still running (its transfers not yet ended, at
// most 30 s) is not forwarded and is answered status 5 (busy) at once. An answer that comes after
// its request was answered (the channel's 1000 ms ran out while the request waited in the SDO
// queue) goes out on its own; the service tool waits for it (usbhost.h).
//
// Threads: the request hook runs in USBCONFIG_Task and the transfer completions in the CAN task,
// both on the main thread; a mutex of this module guards the exchange all the same, never held
// while the CAN layer or the channel is called. Nothing is persisted here (the store saves what
// it takes).
#pragma once

#include "usb_config.h"

#include <cstdint>

enum {
    USB_PARAM_TARGET_LOCAL = 1,
    USB_PARAM_RANGES = 4,
    USB_PARAM_NODE_VALUE_SIZE = 104,
    USB_PARAM_EXCHANGE_LIMIT_MS = 30000,
};

struct usb_Param_Range_t {
    uint32_t first;
    uint32_t last;
    uint16_t target; // USB_PARAM_TARGET_LOCAL or a node id
};

extern const usb_Param_Range_t usb_Param_Range_Table[USB_PARAM_RANGES];

// The node exchange record of object 0x2000 (request on subindex 2, answer on subindex 1).
struct usb_Param_Node_Record_t {
    uint8_t status;    // 0 in a request; the node's verdict in its answer
    uint8_t operation; // 1 set, 0 get
    uint8_t id[2];     // little-endian
    uint8_t length[4]; // little-endian
    uint8_t value[USB_PARAM_NODE_VALUE_SIZE];
};
static_assert(sizeof(usb_Param_Node_Record_t) == 112, "the node exchange record is 112 bytes");

// Start-up: registers the parameter channel with usb_Parameter_Request as its hook.
void usb_Parameter_Init();

// The channel's request hook.
void usb_Parameter_Request();

// The two paths.
void usb_Parameter_Local(const usb_Config_Request_t *request, int operation);
void usb_Parameter_Node(uint8_t node, const usb_Config_Request_t *request, int operation);

// Completion of the answer's upload (CAN task).
void usb_Parameter_Node_Done(uint16_t index, uint8_t subindex, int result);

// Recording fake of the CAN manager for unit tests of the modules above the CAN layer.
//
// Linked into a test program (OBJECT library machine_can_fake), it defines every function that
// canmgr.cpp defines, so the real manager, the SDO request queue and the stack stay out of the
// program; the object table, the node list, the row lookup and the raw-frame dispatch are the real
// ones (canmgr_table.cpp, canmgr_raw.cpp), and so are the device drivers (IL_*, detperiph_*),
// which reach the nodes only through canmgr_Object_*: a driver call shows up here as a recorded
// object operation with its exact bytes.
//
// What the fake keeps, by CAN object id: one local copy of every row (the mirror, zeros at
// first), which canmgr_Object_Read returns and canmgr_Object_Write_Local and the test set; as in
// the real manager, ids 634 to 644 have none and read nothing. What it
// records, in call order: every accepted write, local write and request (id, bytes, destination,
// callback), every NMT command and every entry into pre-operational. Refusals follow the real
// manager: an id outside the table gets the real error line; writes and requests to an offline
// node are refused (the battery pack's keep-alive written with a callback goes out anyway);
// while the test says the request queue is full, a write first calls the queue-full callback with
// 1 and both are refused. Refused operations are not recorded.
//
// Time and completions belong to the test: the node states and the start-up grace are what the
// test set (at first: grace running, every node in state 15 unknown), and a queued transfer
// completes only when the test completes it, oldest first as the real queue runs them. A
// completed upload stores its value in the mirror, copies it to the destination and calls the
// callback with 0; a failed transfer calls the callback with 1 and changes nothing.
// canmgr_Activity_Active is 1 from canmgr_Activity until canfake_Reset.
//
// Threads: any thread may call the canmgr_ operations and the canfake_ ones; one mutex guards the
// fake's state and is never held while a callback runs. Nothing is persisted.
#pragma once

#include "canmgr.h"

#include <cstdint>
#include <vector>

// Kinds of recorded operations.
enum {
    CANFAKE_WRITE = 1,       // canmgr_Object_Write, canmgr_Object_Write_Callback: an SDO download
    CANFAKE_REQUEST = 2,     // canmgr_Object_Request, canmgr_Object_Request_Callback: an SDO upload
    CANFAKE_WRITE_LOCAL = 3, // canmgr_Object_Write_Local
    CANFAKE_NMT = 4,         // canmgr_NMT_Send, canmgr_NMT_Reset (state CANOPEN_NMT_RESET_NODE)
    CANFAKE_ENTER_PREOPERATIONAL = 5,
};

// Outcome of a transfer, as the completion callback gets it.
enum {
    CANFAKE_SUCCESS = 0,
    CANFAKE_FAILURE = 1,
};

struct canfake_Op_t {
    int kind;
    int id;                     // CAN object id; -1 for NMT and pre-operational
    std::vector<uint8_t> bytes; // writes: the row's size in bytes as handed over
    void *destination;          // requests: where the completed value is copied, or null
    canmgr_Callback_t callback; // transfers: the completion callback, or null
    uint8_t node;               // NMT: the node; else the row's node
    int state;                  // NMT: the state or command sent
};

// Back to the start: mirror zeroed, record emptied, grace running, nodes unknown, queue not full,
// callbacks and raw-frame handlers cleared, activity off, auto-start 0.
void canfake_Reset();

// Every recorded operation, oldest first (a copy). Clearing the record leaves pending transfers
// pending.
std::vector<canfake_Op_t> canfake_Ops();
void canfake_Ops_Clear();
// The bytes of every recorded download of one id, oldest first.
std::vector<std::vector<uint8_t>> canfake_Writes(int id);
// Number of recorded uploads of one id.
int canfake_Request_Count(int id);

// Sets a row's mirror as a PDO from the node would (not recorded): the bytes, zero-filled or cut
// to the row's size. An id outside the table is refused with the real error line.
void canfake_Object_Set(int id, const std::vector<uint8_t> &bytes);
void canfake_Object_Set_U16(int id, uint16_t value); // little-endian, as the nodes send it

void canfake_Node_State_Set(uint8_t node, int state); // node 1 is this board's own state
void canfake_Grace_Expired_Set(int expired);
void canfake_Queue_Full_Set(int full);
// Records the node operational and runs the node-operational callback, as the stack's receive
// thread does when the node reports it.
void canfake_Node_Operational(uint8_t node);
int canfake_Auto_Start();

// Completes the oldest pending transfer with CANFAKE_SUCCESS or CANFAKE_FAILURE; an upload that
// succeeds takes value (row size, zero-filled) or, when value is empty, keeps the mirror as it is.
// Returns the CAN object id of the completed transfer, or -1 when none is pending.
int canfake_Complete(int result, const std::vector<uint8_t> &value = {});
int canfake_Pending_Count();

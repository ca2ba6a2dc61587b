// SDO request queue: every SDO transfer the machine application starts goes through here.
//
// Reads (uploads) and writes (downloads) of single objects of the CAN nodes, each with an optional
// completion callback, wait in a ring of 64 requests and run one at a time from the CAN task
// (sdomgr_Task, every 5 ms on the main thread), only while this board is pre-operational or
// operational. A failed transfer is tried once more; the callback gets the final outcome once:
// 0 after a success, 1 after the second failure. A transfer without completion for 4000 ms is
// abandoned: it is aborted in the stack, gets no callback, and a late completion of it is
// recognised by its sequence number and ignored. The next request is then taken.
//
// Callers: the CAN manager's object operations, the firmware download to nodes, the charger module
// and the debug console. Adds come from any thread; the ring has its own mutex. The completion
// (sdomgr_Transfer_Done) comes from the stack's threads with the stack mutex held and takes the
// queue's transfer mutex, so the lock order is stack mutex, then transfer mutex or ring mutex;
// sdomgr_Task never holds a queue lock while it calls into the CANopen master. Callbacks and the
// copy into a read's destination run on the main thread inside the CAN task.
//
// Also holds the index translation of the lithium-ion battery pack (node 45): the board mirrors
// the pack's values under local indexes, the pack keeps them under its own, and the CANopen master
// translates with sdomgr_Remap_To_Remote when a transfer starts and sdomgr_Remap_To_Local when an
// upload finishes. The table is constant; the lookups take no lock. Nothing is persisted.
#pragma once

#include <cstdint>

enum {
    SDOMGR_TRANSFER_MAX = 128,  // bytes of the largest transfer
    SDOMGR_QUEUE_SIZE = 64,     // requests
    SDOMGR_INLINE_MAX = 4,      // writes up to this size travel inside the request
    SDOMGR_REQUEST_TIMEOUT_MS = 4000,
    SDOMGR_LOCKUP_TIMEOUT_MS = 30000,
};

// Completion callback: index and subindex as queued, result 0 success, 1 failure.
typedef void (*sdomgr_Callback_t)(uint16_t index, uint8_t subindex, int result);

// One queued request, stored by value in the ring.
struct sdomgr_Request_t {
    uint16_t index;    // as the caller gave it (local indexes for node 45)
    uint8_t subindex;
    int32_t is_write;  // 1 download, 0 upload
    uint32_t node;
    uint32_t size;     // bytes
    const void *source; // a write whose bytes stay with the caller until the transfer starts
    void *destination;  // a read's destination, or null
    uint32_t inline_size; // bytes held in value (0 when the write uses source)
    uint8_t value[SDOMGR_TRANSFER_MAX];
    sdomgr_Callback_t callback;
};

// Sets up the ring, clears the transfer state and the transfer buffer; the request timeout and the
// lockup timeout start expired. Called by canmgr_Init before anything else of the CAN layer.
void sdomgr_Init();

// Queues a download. 0 without a log line while the force-lockup flag is set or for a size over
// 128 bytes; 0 with "SDO buf_Add Fail NodeID 0x%02X Index 0x%04X Subindex 0x%02X" (error) when the
// ring is full; else 1. Up to 4 bytes are copied now; larger values are read from source only
// when the transfer starts, so the caller keeps them unchanged and valid until then.
int sdomgr_Add_Write(uint8_t node, uint16_t index, uint8_t subindex, uint32_t size, const void *source,
                     sdomgr_Callback_t callback);

// As sdomgr_Add_Write, but every size is copied now: the caller's buffer may go away at once.
int sdomgr_Add_Write_Copy(uint8_t node, uint16_t index, uint8_t subindex, uint32_t size, const void *source,
                          sdomgr_Callback_t callback);

// Queues an upload, with the same refusals. On success the value is stored in the local dictionary
// and, when destination is not null, copied there by the CAN task before the callback runs: the
// destination must stay valid until the request has finished or been dropped.
int sdomgr_Add_Read(uint8_t node, uint16_t index, uint8_t subindex, uint32_t size, void *destination,
                    sdomgr_Callback_t callback);

// One step of the queue (CAN_Task, main thread).
void sdomgr_Task();

// The done callback handed to the CANopen master with every transfer. Taken only for the transfer
// in progress with that sequence number (anything else is a late or stray report and is
// ignored): sets completed, records the result (1 for any non-zero result) and restarts the
// lockup timeout. Returns 1 when the report was taken.
int sdomgr_Transfer_Done(uint32_t sequence, int result);

// 1 when the ring is empty, nothing is in progress and no retry is pending.
int sdomgr_Is_Idle();
// Drops every queued request; a transfer in flight is not affected.
void sdomgr_Queue_Clear();
// 1 when the ring is full, and then logs "sdomgr_SDO_Queue_Full - queue is Full" (warning).
int sdomgr_SDO_Queue_Full();

// 1 when no transfer has completed for 30000 ms, and from start-up until the first completion.
int sdo_Lockup();
void sdomgr_Lockup_Timer_Restart();
// Test switch of the debug console: while set every add returns 0.
void sdo_Lockup_Force(int flag);
int sdo_Lockup_Forced();

int sdomgr_buf_Count_Total();
int sdomgr_buf_Count_Free();
int sdomgr_buf_Count_Used_Max();
void sdomgr_buf_Count_Used_Max_Clear();

// One row of the node-45 translation.
struct sdomgr_Remap_t {
    uint16_t local_index;
    uint16_t remote_index;
    uint8_t local_subindex;
    uint8_t remote_subindex;
};

enum { SDOMGR_REMAP_COUNT = 273 };

// The 273 rows followed by a closing row whose local index is 0xFFFF (expanded from
// sdomgr_remap.def).
extern const sdomgr_Remap_t *const sdomgr_Remap_Table;

// Results of the two lookups.
enum {
    SDOMGR_REMAP_DONE = 0,         // translated
    SDOMGR_REMAP_OTHER_NODE = 1,   // the node is not 45: nothing changed
    SDOMGR_REMAP_NO_INDEX = 2,     // the index is not in the table
    SDOMGR_REMAP_NO_SUBINDEX = 3,  // the index is there but not the subindex
};

// Node 45 only: replace a local index and subindex by the pack's (to remote), or the pack's by
// the local ones (to local); the first matching row wins. Callers may ignore the result.
int sdomgr_Remap_To_Remote(uint8_t node, uint16_t *index, uint8_t *subindex);
int sdomgr_Remap_To_Local(uint8_t node, uint16_t *index, uint8_t *subindex);

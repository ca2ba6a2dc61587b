// CAN manager: the door through which the machine application reaches the machine's CAN nodes.
//
// Owns the CAN object table, which names every remote value by a row number (the CAN object id):
// modules never build an index or a node id themselves. Remote values are mirrored in the board's
// own dictionary (od.h) under the index and subindex they have on their node; live values arrive
// there by receive PDO, the rest by SDO uploads requested through this module, and values set on a
// node leave as SDO downloads. Both go through the SDO request queue (sdomgr.h), which runs one
// transfer at a time on the CAN task. It also starts the CANopen layer, runs the CAN task, decides
// whether a node is offline, wraps the NMT operations and observes SDO responses through the
// driver's raw-frame hook.
//
// Threads: canmgr_Init and CAN_Task run on the main thread; the object operations and the state
// queries are called from main-thread tasks and scheduler thread slots; the node-operational
// callback runs on the stack's receive thread; the raw-frame hook runs in the driver's receive
// path without a lock. Locks: reads, local writes and state queries take the stack mutex through
// canopen_Lock; the queue operations take the queue's own locks. Callbacks and handler slots are
// atomic words. Nothing is persisted.
//
// An id outside the table is refused with an error line and never used as an index.
//
// Files: canmgr_table.cpp holds what is pure data and lookup (the table, the node list, the row
// lookup with its error line), canmgr_raw.cpp the raw-frame dispatch, canmgr.cpp everything that
// reaches the stack or the request queue. Unit tests of the modules above link the recording fake
// (fake/canfake.h) in place of canmgr.cpp and keep the other two.
#pragma once

#include <cstdint>

// One row of the CAN object table.
struct canmgr_Object_t {
    uint16_t index;
    uint8_t subindex;
    uint8_t node;
    int32_t size; // bytes of the value
};

enum { CANMGR_OBJECT_COUNT = 645 };

// The table, ids 0 to 644 (expanded from canmgr_objects.def).
extern const canmgr_Object_t *const canmgr_Object_Table;
// The row of an id; null, after the error line, for an id outside the table.
const canmgr_Object_t *canmgr_Object_Row(int id);

// Node ids.
enum : uint8_t {
    cCANOPEN_NODE_ID_USER_INTERFACE = 1, // this board, the NMT master
    cCANOPEN_NODE_ID_SCRUB_CONTROLLER = 2,
    cCANOPEN_NODE_ID_SPE_CHARGER = 10, // on-board charger
    cCANOPEN_NODE_ID_IONYX = 11,       // water-conditioning module
    cCANOPEN_NODE_ID_BATTERY_WATERING = 13,
    cCANOPEN_NODE_ID_LION_PACK_BMS = 45, // lithium-ion battery pack
};

// The listed nodes. Scans run over all seven entries and skip only node 1; the closing 0 takes
// part in them.
enum { CANMGR_NODE_LIST_SIZE = 7 };
extern const uint8_t canmgr_Node_List[CANMGR_NODE_LIST_SIZE];

// CAN object ids that this layer and its direct users name.
enum {
    CANMGR_ID_LEGACY_TELEMETRY_CONTROL = 153, // 0x30E0/1 of node 2
    CANMGR_ID_LEGACY_TELEMETRY_STATUS = 154,  // 0x30E1/1 of node 2
    CANMGR_ID_LION_PACK_VOLTAGE = 531,        // 0x5060 of node 45
    CANMGR_ID_LION_PACK_KEEP_ALIVE = 534,     // 0x5100/2 of node 45: written even while offline
    CANMGR_ID_LION_PACK_STATUS_A = 610,       // 0x5400 of node 45
    CANMGR_ID_LION_PACK_STATUS_B = 611,       // 0x5410 of node 45
};

// NMT states as the stack records them per node.
enum {
    CANMGR_NMT_BOOTUP = 0,
    CANMGR_NMT_DISCONNECTED = 1,
    CANMGR_NMT_CONNECTING = 2,
    CANMGR_NMT_STOPPED = 4,
    CANMGR_NMT_OPERATIONAL = 5,
    CANMGR_NMT_UNKNOWN = 15,
    CANMGR_NMT_PREOPERATIONAL = 127,
};

// Start-up and task.
void canmgr_Init();        // once, main thread
void CAN_Task();           // task slot 4, every 5 ms on the main thread
void canmgr_Activity();    // restarts the 200 ms activity timeout (the stack's activity hook)
int canmgr_Activity_Active(); // 1 while the activity timeout runs (the CAN activity indicator)

// Node state.
// 1 when the 5000 ms start-up grace has run out and the node's recorded NMT state is not
// operational (for node 1 the own state); else 0.
int canmgr_Offline_Check(uint8_t node);
int canmgr_Startup_Grace_Expired();
int canmgr_Node_State(uint8_t node);
// 1 when the node id is in canmgr_Node_List (0 included).
int canmgr_Node_Is_Known(uint8_t node);
// The one callback run when a node reports operational; a later registration replaces it.
void canmgr_Node_Operational_Callback_Set(void (*callback)(uint8_t node));

// NMT wrappers.
void canmgr_NMT_Send(uint8_t node, int state);
void canmgr_NMT_Reset(uint8_t node);
void canmgr_Enter_Preoperational();
void canmgr_Auto_Start_Set(int flag);

typedef void (*canmgr_Callback_t)(uint16_t index, uint8_t subindex, int result);

// Object access by CAN object id.
//
// canmgr_Object_Read copies the local mirror (row size bytes) into dst under the stack mutex: no
// bus traffic, no offline check; zeros before the first value arrived. Nothing is copied for an
// object without a local entry (ids 634 to 644).
void canmgr_Object_Read(int id, void *dst);
// Writes the local mirror without bus traffic (values the board transmits by PDO).
void canmgr_Object_Write_Local(int id, const void *src);
// Queues an SDO download of the row's object. 0 without queuing while the node is offline. When
// the queue is full the queue-full callback is called with 1 first. Returns 1 queued, 0 refused.
// The value is copied at once (up to 128 bytes), so src may be a caller's stack buffer.
int canmgr_Object_Write(int id, const void *src);
// As canmgr_Object_Write with a completion callback; the keep-alive of the battery pack (id 534)
// goes out even while the pack counts as offline.
int canmgr_Object_Write_Callback(int id, const void *src, canmgr_Callback_t callback);
// Queues an SDO upload of the row's object; 0 while the node is offline. On completion the value
// is stored in the local mirror and, when dst is not null, copied to dst by the CAN task: dst must
// stay valid until the request has finished. A canmgr_Object_Read right after the request still
// gives the previous value.
int canmgr_Object_Request(int id, void *dst);
int canmgr_Object_Request_Callback(int id, void *dst, canmgr_Callback_t callback);
void canmgr_Queue_Full_Callback_Set(void (*callback)(int));

// Raw-frame hook, installed into the driver by canmgr_Init: SDO responses (COB-ID 0x580 to 0x6FF,
// first byte & 0x60) are dispatched by index to the handler slots with (index, subindex, the data
// after the 4-byte header, its length); everything else is ignored. No module fills the slots in
// this system, so the hook observes frames and changes nothing.
void canmgr_Raw_Frame_Hook(uint16_t cob_id, uint8_t flags, const uint8_t *data, int len);
typedef void (*canmgr_Raw_Handler_t)(uint16_t index, uint8_t subindex, const uint8_t *data, int len);
typedef void (*canmgr_Raw_General_Handler_t)(uint16_t index, uint8_t subindex);
// Fills the slot of 0x100A, 0x1F50, 0x3811, 0x2000 or 0x2002 (0 returned), or -1 for another index.
int canmgr_Raw_Frame_Handler_Set(uint16_t index, canmgr_Raw_Handler_t handler);
void canmgr_Raw_Frame_General_Handler_Set(canmgr_Raw_General_Handler_t handler);
// Empties every handler slot (canmgr_Init).
void canmgr_Raw_Frame_Handlers_Clear();

// CAN manager: the door through which the machine application reaches the machine's CAN nodes.
//
// Owns the CAN object table, which names every remote value by a row number (the CAN object id):
// modules never build an index or a node id themselves. Remote values are mirrored in the board's
// own dictionary (od.h) under the index and subindex they have on their node; live values arrive
// there by receive PDO, the rest by SDO uploads requested through this module, and values set on a
// node leave as SDO downloads. Both go through the SDO request queue (sdomgr.h), which runs one
// transfer at a time on the CAN task.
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

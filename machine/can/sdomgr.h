// SDO request queue: every SDO transfer the machine application starts goes through here.
//
// Also holds the index translation of the lithium-ion battery pack (node 45): the board mirrors
// the pack's values under local indexes, the pack keeps them under its own, and the CANopen master
// translates with sdomgr_Remap_To_Remote when a transfer starts and sdomgr_Remap_To_Local when an
// upload finishes. The table is constant; the lookups take no lock.
#pragma once

#include <cstdint>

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

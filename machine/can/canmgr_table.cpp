/*
 * Expands the object definition lines into a flat table at compile time and serves lookups on it.
 * Each line describes a run of consecutive subindexes sharing index, node and size; build lays the
 * runs end to end, so a row's position is its id. Lines that do not add up stop the build at the
 * static_assert, which leaves only the id range to check at run time.
 */
#include "canmgr.h"

#include "log.h"

namespace {

// One line of canmgr_objects.def.
struct Block {
    int first_id;
    uint16_t index;
    uint8_t node;
    uint8_t first;
    uint8_t last;
    int32_t size;
};

constexpr Block kBlocks[] = {
#define CANMGR_OBJECTS(first_id, index, node, first, last, size) {first_id, index, node, first, last, size},
#include "canmgr_objects.def"
#undef CANMGR_OBJECTS
};

struct Table {
    canmgr_Object_t rows[CANMGR_OBJECT_COUNT] = {};
    bool ok = true; // every line starts at its stated id and the rows fill the table exactly
};

constexpr Table build() {
    Table t;
    int id = 0;
    for (const Block &b : kBlocks) {
        // A stated first id that differs from the running count exposes a missing or surplus row
        // in the lines before it.
        if (b.first_id != id || b.last < b.first || b.size <= 0) {
            t.ok = false;
            return t;
        }
        // The counter is an int, wider than the uint8_t bounds, so a run ending at subindex 255
        // still terminates.
        for (int s = b.first; s <= b.last; ++s) {
            if (id == CANMGR_OBJECT_COUNT) {
                t.ok = false;
                return t;
            }
            t.rows[id++] = canmgr_Object_t{b.index, static_cast<uint8_t>(s), b.node, b.size};
        }
    }
    t.ok = t.ok && id == CANMGR_OBJECT_COUNT;
    return t;
}

constexpr Table kTable = build();
static_assert(kTable.ok, "canmgr_objects.def does not expand to ids 0 to 644 in order");

} // namespace

const canmgr_Object_t *const canmgr_Object_Table = kTable.rows;

const uint8_t canmgr_Node_List[CANMGR_NODE_LIST_SIZE] = {
    cCANOPEN_NODE_ID_USER_INTERFACE, cCANOPEN_NODE_ID_SCRUB_CONTROLLER, cCANOPEN_NODE_ID_SPE_CHARGER,
    cCANOPEN_NODE_ID_IONYX,          cCANOPEN_NODE_ID_BATTERY_WATERING, cCANOPEN_NODE_ID_LION_PACK_BMS,
    0,
};

const canmgr_Object_t *canmgr_Object_Row(int id) {
    if (id < 0 || id >= CANMGR_OBJECT_COUNT) {
        log_Syslog(LOG_ERR, "canmgr: CAN object id %d is not in the object table", id);
        return nullptr;
    }
    return &kTable.rows[id];
}

int canmgr_Node_Is_Known(uint8_t node) {
    for (uint8_t n : canmgr_Node_List)
        if (n == node)
            return 1;
    return 0;
}

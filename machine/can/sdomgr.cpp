#include "sdomgr.h"

#include "canmgr.h"

namespace {

struct RemapLine {
    uint16_t local_index;
    uint8_t local_first;
    uint8_t local_last;
    uint16_t remote_index;
    uint8_t remote_subindex; // used when `same` is false
    bool same;               // the subindex keeps its value
};

constexpr RemapLine kRemapLines[] = {
#define SDOMGR_REMAP_SAME(local, remote, first, last) {local, first, last, remote, 0, true},
#define SDOMGR_REMAP(local, local_sub, remote, remote_sub) {local, local_sub, local_sub, remote, remote_sub, false},
#include "sdomgr_remap.def"
#undef SDOMGR_REMAP_SAME
#undef SDOMGR_REMAP
};

struct RemapTable {
    sdomgr_Remap_t rows[SDOMGR_REMAP_COUNT + 1] = {};
    bool ok = true;
};

constexpr RemapTable build_remap() {
    RemapTable t;
    int n = 0;
    for (const RemapLine &l : kRemapLines) {
        for (int s = l.local_first; s <= l.local_last; ++s) {
            if (n == SDOMGR_REMAP_COUNT) {
                t.ok = false;
                return t;
            }
            const uint8_t sub = static_cast<uint8_t>(s);
            t.rows[n++] = sdomgr_Remap_t{l.local_index, l.remote_index, sub, l.same ? sub : l.remote_subindex};
        }
    }
    t.rows[n] = sdomgr_Remap_t{0xFFFF, 0xFFFF, 0xFF, 0xFF};
    t.ok = n == SDOMGR_REMAP_COUNT;
    return t;
}

constexpr RemapTable kRemap = build_remap();
static_assert(kRemap.ok, "sdomgr_remap.def must expand to 273 rows");

// Scans the table for the pair on one side and replaces it by the pair on the other.
int remap(uint8_t node, uint16_t *index, uint8_t *subindex, bool to_remote) {
    if (node != cCANOPEN_NODE_ID_LION_PACK_BMS)
        return SDOMGR_REMAP_OTHER_NODE;
    int result = SDOMGR_REMAP_NO_INDEX;
    for (const sdomgr_Remap_t *r = kRemap.rows; r->local_index != 0xFFFF; ++r) {
        const uint16_t from_index = to_remote ? r->local_index : r->remote_index;
        const uint8_t from_sub = to_remote ? r->local_subindex : r->remote_subindex;
        if (from_index != *index)
            continue;
        if (from_sub != *subindex) {
            result = SDOMGR_REMAP_NO_SUBINDEX;
            continue;
        }
        *index = to_remote ? r->remote_index : r->local_index;
        *subindex = to_remote ? r->remote_subindex : r->local_subindex;
        return SDOMGR_REMAP_DONE;
    }
    return result;
}

} // namespace

const sdomgr_Remap_t *const sdomgr_Remap_Table = kRemap.rows;

int sdomgr_Remap_To_Remote(uint8_t node, uint16_t *index, uint8_t *subindex) {
    return remap(node, index, subindex, true);
}

int sdomgr_Remap_To_Local(uint8_t node, uint16_t *index, uint8_t *subindex) {
    return remap(node, index, subindex, false);
}

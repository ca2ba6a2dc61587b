/*
 * Builds the CAN object dictionary at compile time from the lines of od_board.def. The file is
 * expanded into ranges and PDO tables, build() turns these into sorted entries with their
 * subindexes and storage offsets, and a last step wraps them in the stack's record types. The
 * tables are constant, while the values live in g_storage, to which the records point. A
 * description that breaks the ordering or size rules stops the build through static_assert.
 */
#include "od.h"

#include <cstddef>

namespace {

// Access and type tokens of od_board.def.
constexpr uint8_t OD_ACCESS_RO = CODICT_RO;
constexpr uint8_t OD_ACCESS_WO = CODICT_WO;
constexpr uint8_t OD_ACCESS_RW = CODICT_RW;
constexpr uint8_t OD_TYPE_BOOL = CODICT_BOOLEAN;
constexpr uint8_t OD_TYPE_I8 = CODICT_INTEGER8;
constexpr uint8_t OD_TYPE_I16 = CODICT_INTEGER16;
constexpr uint8_t OD_TYPE_U8 = CODICT_UNSIGNED8;
constexpr uint8_t OD_TYPE_U16 = CODICT_UNSIGNED16;
constexpr uint8_t OD_TYPE_U32 = CODICT_UNSIGNED32;
constexpr uint8_t OD_TYPE_STR = CODICT_VISIBLE_STRING;

// One subindex as the expansion lays it out.
struct Sub {
    uint8_t subindex;
    uint8_t access;
    uint8_t type;
    uint32_t size;
    uint32_t start;  // numbers, least significant byte first; strings start empty
    // Assigned by Tables::sub() as a running total, so it depends on the order in which subindexes
    // are added.
    uint32_t offset; // in the value storage
};

struct Entry {
    uint16_t index;
    uint8_t count;  // subindexes 0 .. count - 1
    // Subindex s of an entry is subs[first + s], which works because an entry's subindexes are
    // stored together without gaps.
    uint16_t first; // position of subindex 0 among the Subs
};

// One line of od_board.def in the form the expansion reads.
struct Range {
    uint16_t index;
    uint8_t first;
    uint8_t last;
    uint8_t access;
    uint8_t type;
    uint32_t size;
    uint32_t start;
};

struct Map {
    uint16_t index;
    uint8_t subindex;
    uint8_t bits;
};

enum { PDO_MAP_MAX = 8 };

struct Pdo {
    // Counts from 1: number 1 lands on the base index of its block.
    uint16_t number;
    uint32_t cob_id;
    uint8_t type;
    uint16_t inhibit;
    uint16_t event;
    // Unused slots stay zero, and map_count() takes the first slot with 0 bits as the end.
    Map map[PDO_MAP_MAX];
};

#define OD_MAP(index, subindex, bits) Map{index, subindex, bits}

// od_board.def is included three times, each time with macros that keep one kind of line and
// expand the others to nothing. An SDO client line becomes three ranges: the two COB-IDs, for
// example 0x602 and 0x582 for node 2, and the node number.
constexpr Range kRanges[] = {
#define OD_SUBS(index, first, last, access, type, size, start) \
    {index, first, last, OD_ACCESS_##access, OD_TYPE_##type, size, start},
#define OD_SDO_CLIENT(index, node)                                    \
    {index, 1, 1, OD_ACCESS_RW, OD_TYPE_U32, 4, 0x600 + (node)},      \
        {index, 2, 2, OD_ACCESS_RW, OD_TYPE_U32, 4, 0x580 + (node)},  \
        {index, 3, 3, OD_ACCESS_RW, OD_TYPE_U8, 1, (node)},
#define OD_RPDO(...)
#define OD_TPDO(...)
#include "od_board.def"
#undef OD_SUBS
#undef OD_SDO_CLIENT
#undef OD_RPDO
#undef OD_TPDO
};

// Receive PDOs give only a number, a COB-ID and mappings, so type, inhibit and event are 0.
constexpr Pdo kRpdos[] = {
#define OD_SUBS(...)
#define OD_SDO_CLIENT(...)
#define OD_RPDO(number, cob_id, ...) {number, cob_id, 0, 0, 0, {__VA_ARGS__}},
#define OD_TPDO(...)
#include "od_board.def"
#undef OD_SUBS
#undef OD_SDO_CLIENT
#undef OD_RPDO
#undef OD_TPDO
};

constexpr Pdo kTpdos[] = {
#define OD_SUBS(...)
#define OD_SDO_CLIENT(...)
#define OD_RPDO(...)
#define OD_TPDO(number, cob_id, type, inhibit, event, ...) \
    {number, cob_id, type, inhibit, event, {__VA_ARGS__}},
#include "od_board.def"
#undef OD_SUBS
#undef OD_SDO_CLIENT
#undef OD_RPDO
#undef OD_TPDO
};

#undef OD_MAP

// The 0 for other types means no fixed size; sub() then accepts only OD_TYPE_STR.
constexpr uint32_t type_size(uint8_t type) {
    switch (type) {
    case OD_TYPE_BOOL:
    case OD_TYPE_I8:
    case OD_TYPE_U8:
        return 1;
    case OD_TYPE_I16:
    case OD_TYPE_U16:
        return 2;
    case OD_TYPE_U32:
        return 4;
    default:
        return 0; // strings: any size
    }
}

constexpr uint8_t map_count(const Pdo &p) {
    uint8_t n = 0;
    while (n < PDO_MAP_MAX && p.map[n].bits != 0)
        ++n;
    return n;
}

// The expanded tables; `ok` is false when the description breaks a rule (order, gaps, sizes).
template <size_t N> struct Tables {
    Entry entries[OD_ENTRY_COUNT] = {};
    Sub subs[N] = {};
    uint32_t entry_count = 0;
    uint32_t sub_count = 0;
    uint32_t storage = 0;
    bool ok = true;

    constexpr void entry(uint16_t index) {
        // Indexes must rise strictly, so a duplicate or an index out of order clears ok.
        if (entry_count == OD_ENTRY_COUNT || (entry_count > 0 && entries[entry_count - 1].index >= index)) {
            ok = false;
            return;
        }
        entries[entry_count++] = Entry{index, 0, static_cast<uint16_t>(sub_count)};
    }

    constexpr void sub(uint8_t subindex, uint8_t access, uint8_t type, uint32_t size, uint32_t start) {
        if (entry_count == 0 || sub_count == N) {
            ok = false;
            return;
        }
        Entry &e = entries[entry_count - 1];
        uint32_t expected = type_size(type);
        // A subindex must equal the count so far, which rules out gaps, repeats and an entry that
        // does not begin at 0.
        if (subindex != e.count || size == 0 || (expected != 0 && expected != size) ||
            (expected == 0 && type != OD_TYPE_STR))
            ok = false;
        subs[sub_count++] = Sub{subindex, access, type, size, start, storage};
        // Rounds each value up to a multiple of 4 so the next one starts aligned: sizes 1 and 2
        // take 4 bytes, size 5 takes 8.
        storage += (size + 3u) & ~3u;
        ++e.count;
    }

    // The lines of kRanges whose index lies in [low, high), grouped into entries.
    constexpr void ranges(uint32_t low, uint32_t high) {
        const size_t n = sizeof kRanges / sizeof kRanges[0];
        for (size_t i = 0; i < n;) {
            const uint16_t index = kRanges[i].index;
            size_t end = i;
            uint8_t highest = 0;
            // Neighbouring lines with the same index form one entry. The last line's end is taken
            // as the highest subindex, which holds because sub() demands ascending order.
            while (end < n && kRanges[end].index == index) {
                highest = kRanges[end].last;
                ++end;
            }
            if (index >= low && index < high) {
                entry(index);
                // When the description does not supply subindex 0, it is generated as a read-only
                // byte holding the highest subindex. An SDO client entry gets 3.
                if (kRanges[i].first != 0)
                    sub(0, OD_ACCESS_RO, OD_TYPE_U8, 1, highest);
                for (size_t k = i; k < end; ++k)
                    for (uint32_t s = kRanges[k].first; s <= kRanges[k].last; ++s)
                        sub(static_cast<uint8_t>(s), kRanges[k].access, kRanges[k].type, kRanges[k].size,
                            kRanges[k].start);
            }
            i = end;
        }
    }

    constexpr void communication(const Pdo &p, uint16_t base) {
        // Receive PDO 1 goes to 0x1400 and PDO 28 to 0x141B.
        entry(static_cast<uint16_t>(base + p.number - 1));
        sub(0, OD_ACCESS_RO, OD_TYPE_U8, 1, 6);
        sub(1, OD_ACCESS_RW, OD_TYPE_U32, 4, p.cob_id);
        sub(2, OD_ACCESS_RW, OD_TYPE_U8, 1, p.type);
        sub(3, OD_ACCESS_RW, OD_TYPE_U16, 2, p.inhibit);
        sub(4, OD_ACCESS_RW, OD_TYPE_U8, 1, 0);
        sub(5, OD_ACCESS_RW, OD_TYPE_U16, 2, p.event);
        sub(6, OD_ACCESS_RW, OD_TYPE_U8, 1, 0);
    }

    constexpr void mapping(const Pdo &p, uint16_t base) {
        entry(static_cast<uint16_t>(base + p.number - 1));
        const uint8_t n = map_count(p);
        sub(0, OD_ACCESS_RW, OD_TYPE_U8, 1, n);
        // Each mapping packs index, subindex and bit length into 32 bits: index 0x2000, subindex 1
        // and 16 bits give 0x20000110.
        for (uint8_t k = 0; k < n; ++k)
            sub(static_cast<uint8_t>(k + 1), OD_ACCESS_RW, OD_TYPE_U32, 4,
                uint32_t(p.map[k].index) << 16 | uint32_t(p.map[k].subindex) << 8 | p.map[k].bits);
    }
};

template <size_t N> constexpr Tables<N> build() {
    Tables<N> t;
    // The steps run in ascending index order because entry() rejects anything else. The PDO blocks
    // therefore go between the ranges below 0x1400 and those from 0x1400 on.
    t.ranges(0x0000, 0x1400);
    for (const Pdo &p : kRpdos)
        t.communication(p, 0x1400);
    for (const Pdo &p : kRpdos)
        t.mapping(p, 0x1600);
    for (const Pdo &p : kTpdos)
        t.communication(p, 0x1800);
    for (const Pdo &p : kTpdos)
        t.mapping(p, 0x1A00);
    t.ranges(0x1400, 0x10000);
    if (t.entry_count != OD_ENTRY_COUNT)
        t.ok = false;
    return t;
}

// A first build with room for 2048 subindexes finds the count, and the second uses a table of just
// that size. If the description needs more than 2048, the count stops there and ok is false in
// both.
constexpr uint32_t kSubCount = build<2048>().sub_count;
constexpr Tables<kSubCount> kTables = build<kSubCount>();
static_assert(kTables.ok, "od_board.def breaks the dictionary's rules");
static_assert(sizeof kRpdos / sizeof kRpdos[0] == 28, "28 receive PDOs");
static_assert(sizeof kTpdos / sizeof kTpdos[0] == 7, "7 transmit PDOs");

// The value storage with every start value in place, so the dictionary is ready before anything
// runs (constant initialisation) and od_Reset can go back to it.
struct Storage {
    alignas(8) uint8_t bytes[kTables.storage];
};

constexpr Storage initial_storage() {
    Storage st{};
    for (uint32_t i = 0; i < kTables.sub_count; ++i) {
        const Sub &s = kTables.subs[i];
        // String bytes stay zero. Skipping them also keeps the shift below 32 bits, as numbers
        // have at most 4 bytes. A start of 0x582 is stored as 82 05 00 00.
        if (s.type == OD_TYPE_STR)
            continue;
        for (uint32_t b = 0; b < s.size; ++b)
            st.bytes[s.offset + b] = static_cast<uint8_t>(s.start >> (8 * b));
    }
    return st;
}

constexpr Storage kInitial = initial_storage();
Storage g_storage = kInitial;

// The dictionary in the stack's form: subindex records pointing into the storage, and the entries
// pointing at their records.
constexpr codict_Sub_t stack_sub(const Sub &s) {
    // Only the address of the storage is used here, so the record can be constant although the
    // bytes it points to change.
    return codict_Sub_t{s.access, s.type, 0, s.size, g_storage.bytes + s.offset};
}

struct StackSubs {
    codict_Sub_t subs[kSubCount] = {};
};

constexpr StackSubs build_stack_subs() {
    StackSubs t{};
    for (uint32_t i = 0; i < kSubCount; ++i)
        t.subs[i] = stack_sub(kTables.subs[i]);
    return t;
}

// Must be a static object of its own, because the entries built below keep pointers into it.
constexpr StackSubs kStackSubs = build_stack_subs();

struct StackEntries {
    codict_Index_t entries[OD_ENTRY_COUNT] = {};
};

constexpr StackEntries build_stack_entries() {
    StackEntries t{};
    for (uint32_t i = 0; i < OD_ENTRY_COUNT; ++i)
        t.entries[i] = codict_Index_t{kTables.entries[i].index, kTables.entries[i].count,
                                      kStackSubs.subs + kTables.entries[i].first};
    return t;
}

constexpr StackEntries kStackEntries = build_stack_entries();
constexpr codict_Dict_t kDict = {kStackEntries.entries, OD_ENTRY_COUNT};

} // namespace

const codict_Dict_t *od_Dict() {
    return &kDict;
}

const codict_Index_t *od_Scan_Index(uint16_t index, uint32_t *error_code) {
    uint32_t code = CODICT_OK;
    const codict_Index_t *e = codict_Find(&kDict, index, &code);
    // A failed lookup is reported as CODICT_NO_OBJECT whatever code codict_Find gave; error_code
    // may be null.
    if (error_code)
        *error_code = e ? CODICT_OK : CODICT_NO_OBJECT;
    return e;
}

uint32_t od_Value_Range_Test(uint8_t range_type, const void *value) {
    // Only range type 0x9F is checked, and only the first byte of the value, which must be 0. For
    // other types value is not read.
    if (range_type == 0x9F && *static_cast<const uint8_t *>(value) != 0)
        return 0x06090030;
    return CODICT_OK;
}

// Returns the start value from the constant tables, not the current one. An unknown index or
// subindex also gives 0, so the result cannot tell it from a real start value of 0.
uint32_t od_Start_Value(uint16_t index, uint8_t subindex) {
    for (uint32_t i = 0; i < OD_ENTRY_COUNT; ++i) {
        const Entry &e = kTables.entries[i];
        if (e.index == index)
            return subindex < e.count ? kTables.subs[e.first + subindex].start : 0;
    }
    return 0;
}

void od_Reset() {
    // Overwrites the bytes in place, so the dictionary's pointers stay valid. Every value goes
    // back, and strings become empty again.
    g_storage = kInitial;
}

// The CAN object table against its ids and against the dictionary entries it mirrors.
#include "canmgr.h"
#include "od.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

namespace {

// Turns a failed lookup into null, so the tests can assert on the pointer alone.
const codict_Sub_t *od_Find(uint16_t index, uint8_t subindex) {
    const codict_Sub_t *s = nullptr;
    return codict_Sub(od_Dict(), index, subindex, &s) == CODICT_OK ? s : nullptr;
}

struct RowCase {
    int id;
    uint16_t index;
    uint8_t subindex;
    uint8_t node;
    int32_t size;
};

// The compile-time check proves only that the ids run without a gap; these samples tie ids to the
// objects their callers expect. Ids 20, 21 and 22, for example, are subindexes 9, 11 and 14 of
// 0x3001, so an id cannot be computed from a subindex across such gaps.
TEST(CanmgrTableTest, RowsSitAtTheIdsTheirUsersName) {
    const RowCase cases[] = {
        {0, 0x2000, 1, 2, 112},   {1, 0x2000, 2, 2, 112},   {5, 0x2000, 2, 13, 112},  {7, 0x2002, 1, 11, 50},
        {10, 0x2004, 1, 2, 70},   {11, 0x3000, 1, 2, 2},    {12, 0x3001, 1, 2, 1},    {20, 0x3001, 9, 2, 2},
        {21, 0x3001, 11, 2, 2},   {22, 0x3001, 14, 2, 2},   {30, 0x3002, 8, 2, 2},    {93, 0x3090, 1, 2, 4},
        {153, 0x30E0, 1, 2, 1},   {154, 0x30E1, 1, 2, 1},   {157, 0x30E1, 4, 2, 27},  {160, 0x30F1, 3, 2, 1},
        {161, 0x31A0, 1, 11, 1},  {207, 0x31E1, 14, 11, 2}, {208, 0x31E2, 4, 11, 2},  {221, 0x3201, 10, 11, 2},
        {230, 0x3202, 10, 11, 2}, {247, 0x3243, 2, 11, 1},  {248, 0x32C0, 1, 10, 1},  {270, 0x32C1, 19, 10, 1},
        {285, 0x32C4, 1, 10, 24}, {286, 0x3802, 1, 2, 2},   {287, 0x3901, 1, 13, 1},  {322, 0x3929, 1, 13, 1},
        {323, 0x5000, 0, 45, 1},  {324, 0x5006, 0, 45, 1},  {531, 0x5060, 0, 45, 2},  {533, 0x5100, 1, 45, 1},
        {534, 0x5100, 2, 45, 1},  {609, 0x5354, 0, 45, 1},  {610, 0x5400, 0, 45, 1},  {611, 0x5410, 0, 45, 1},
        {612, 0x5411, 1, 45, 2},  {615, 0x5411, 4, 45, 2},  {616, 0x5411, 5, 45, 1},  {622, 0x5411, 11, 45, 1},
        {623, 0x54F0, 0, 45, 2},  {633, 0x54F2, 8, 45, 2},  {634, 0x1009, 0, 1, 4},   {635, 0x100A, 0, 2, 4},
        {643, 0x100A, 0, 45, 4},  {644, 0x1009, 0, 45, 4},
    };
    for (const RowCase &c : cases) {
        const canmgr_Object_t &r = canmgr_Object_Table[c.id];
        EXPECT_EQ(r.index, c.index) << c.id;
        EXPECT_EQ(r.subindex, c.subindex) << c.id;
        EXPECT_EQ(r.node, c.node) << c.id;
        EXPECT_EQ(r.size, c.size) << c.id;
    }
    // The named constants are checked apart from the literal ids above, so changing an enumerator
    // alone also fails.
    EXPECT_EQ(canmgr_Object_Table[CANMGR_ID_LION_PACK_KEEP_ALIVE].index, 0x5100);
    EXPECT_EQ(canmgr_Object_Table[CANMGR_ID_LION_PACK_VOLTAGE].index, 0x5060);
    EXPECT_EQ(canmgr_Object_Table[CANMGR_ID_LION_PACK_STATUS_A].index, 0x5400);
    EXPECT_EQ(canmgr_Object_Table[CANMGR_ID_LION_PACK_STATUS_B].index, 0x5410);
    EXPECT_EQ(canmgr_Object_Table[CANMGR_ID_LEGACY_TELEMETRY_CONTROL].index, 0x30E0);
    EXPECT_EQ(canmgr_Object_Table[CANMGR_ID_LEGACY_TELEMETRY_STATUS].index, 0x30E1);
}

// The battery-pack module computes ids inside these blocks.
TEST(CanmgrTableTest, ComputedBatteryPackBlocksLineUp) {
    auto expect = [](int id, uint16_t index, int sub, int32_t size) {
        const canmgr_Object_t &r = canmgr_Object_Table[id];
        EXPECT_EQ(r.index, index) << id;
        EXPECT_EQ(r.subindex, sub) << id;
        EXPECT_EQ(r.node, 45) << id;
        EXPECT_EQ(r.size, size) << id;
    };
    // 0x500E has three subindexes per n, so its ids step by three: n = 1 gives ids 392 to 394 with
    // subindexes 1 to 3, and n = 32 gives 485 to 487 with subindexes 94 to 96, right before 0x500F
    // begins at 488.
    for (int n = 1; n <= 32; ++n) {
        expect(326 + n, 0x500B, n, 2);
        expect(359 + n, 0x500D, n, 2);
        expect(3 * n + 389, 0x500E, 3 * n - 2, 4);
        expect(3 * n + 390, 0x500E, 3 * n - 1, 4);
        expect(3 * n + 391, 0x500E, 3 * n, 4);
        expect(487 + n, 0x500F, n, 2);
    }
    // Three runs of ten that follow each other: n = 10 ends them at 588, 598 and 608, which leaves
    // 609 for 0x5354.
    for (int n = 1; n <= 10; ++n) {
        expect(578 + n, 0x5351, n, 1);
        expect(588 + n, 0x5352, n, 4);
        expect(598 + n, 0x5353, n, 1);
    }
}

// Every row of ids 0 to 633 names a dictionary entry of the same size; the version strings
// (634 to 644) are not mirrored.
TEST(CanmgrTableTest, EveryRowAgreesWithTheDictionaryEntryItMirrors) {
    for (int id = 0; id < CANMGR_OBJECT_COUNT; ++id) {
        const canmgr_Object_t &r = canmgr_Object_Table[id];
        const codict_Sub_t *s = od_Find(r.index, r.subindex);
        // For these rows the whole index has to be absent, not just the subindex, so the loop
        // moves on before it would use s.
        if (id >= 634) {
            EXPECT_EQ(od_Scan_Index(r.index, nullptr), nullptr) << id;
            continue;
        }
        // ASSERT leaves the test here, because the lines below dereference s.
        ASSERT_NE(s, nullptr) << id;
        EXPECT_EQ(int32_t(s->size), r.size) << id;
        // A row carries no type, so the expected one follows from its size: 1, 2 and 4 bytes mean
        // an unsigned integer, other sizes such as 24 or 112 a visible string.
        const uint8_t expected_type = r.size == 1   ? CODICT_UNSIGNED8
                                      : r.size == 2 ? CODICT_UNSIGNED16
                                      : r.size == 4 ? CODICT_UNSIGNED32
                                                    : CODICT_VISIBLE_STRING;
        if (s->type != expected_type) {
            // The signed and boolean exceptions keep the size of their unsigned counterpart.
            const bool small = (s->type == CODICT_INTEGER8 || s->type == CODICT_BOOLEAN) && r.size == 1;
            // No exception covers four bytes, so a signed 32-bit entry would fail.
            EXPECT_TRUE(small || (s->type == CODICT_INTEGER16 && r.size == 2)) << id;
        }
    }
}

// Conversely, no dictionary entry from 0x2000 on exists without a table row, apart from the
// count in subindex 0 of each record and these one-byte subindexes.
TEST(CanmgrTableTest, DictionaryMirrorHoldsNothingBesideTheTableRows) {
    // Each pair names an index and the subindexes it may hold without a row. They fill the gaps in
    // the ids: 0x3001 goes from subindex 9 to 11 to 14 on ids 20 to 22, which leaves 10, 12 and 13
    // here.
    const std::pair<uint16_t, std::set<int>> extras[] = {
        {0x3001, {10, 12, 13}},     {0x3041, {10, 12, 13}}, {0x3091, {10, 12, 13}},
        {0x30B1, {10, 12, 13}},     {0x31C1, {10, 12, 13}}, {0x3921, {10, 12, 13}},
        {0x31E1, {4, 5, 6, 7, 8, 9, 10, 11, 12}},           {0x31E2, {1, 2, 3, 5, 6, 7}},
        {0x3202, {5, 6, 7, 9}},     {0x32C3, {7}},
    };
    std::set<std::pair<uint16_t, int>> rows;
    for (int id = 0; id < 634; ++id)
        rows.insert({canmgr_Object_Table[id].index, canmgr_Object_Table[id].subindex});
    int mirrored = 0;
    const codict_Dict_t *d = od_Dict();
    for (uint32_t i = 0; i < d->count; ++i) {
        const codict_Index_t &e = d->entries[i];
        if (e.index < 0x2000)
            continue;
        ++mirrored;
        for (int s = 0; s < e.count; ++s) {
            if (rows.count(std::make_pair(e.index, s)))
                continue;
            // Subindex 0 is excused only beside other subindexes; an entry whose sole value sits
            // at subindex 0 needs a row of its own.
            bool allowed = s == 0 && e.count > 1;
            for (const auto &x : extras)
                if (x.first == e.index && x.second.count(s)) {
                    allowed = true;
                    // Excused subindexes must also be one byte wide, so a wider value cannot hide
                    // among them.
                    EXPECT_EQ(e.subs[s].size, 1u);
                }
            EXPECT_TRUE(allowed) << std::hex << e.index << "/" << std::dec << s;
        }
    }
    // Pins the number of indexes from 0x2000 up, so an added or removed entry fails even if its
    // subindexes pass the loop.
    EXPECT_EQ(mirrored, 120);
}

// Order matters as well as membership: canopen_Heartbeat_Configure numbers its consumer entries by
// list position, and only the first four nodes after node 1 get one.
TEST(CanmgrTableTest, NodeListEndsWithZero) {
    const uint8_t expected[] = {1, 2, 10, 11, 13, 45, 0};
    for (int i = 0; i < CANMGR_NODE_LIST_SIZE; ++i)
        EXPECT_EQ(canmgr_Node_List[i], expected[i]);
}

} // namespace

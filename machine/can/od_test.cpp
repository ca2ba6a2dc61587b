/*
 * Checks the constant dictionary and its storage against expectations written out by hand: table
 * order, absent objects, access, types, start values, PDO mappings and reset. od_Find and value_of
 * are the shared lookup and read, and expect_cases runs tables of expected subindexes through
 * both. The values sit in one storage block that all tests share. Only the reset test writes other
 * values into it, and it ends by restoring them, so the tests do not depend on their order.
 */
#include "od.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

const codict_Sub_t *od_Find(uint16_t index, uint8_t subindex) {
    const codict_Sub_t *s = nullptr;
    return codict_Sub(od_Dict(), index, subindex, &s) == CODICT_OK ? s : nullptr;
}

// A failed read is recorded as a non-fatal failure naming the object, and the caller still gets a
// number back. The preset keeps v defined should the read leave it untouched.
uint32_t value_of(uint16_t index, uint8_t subindex) {
    uint32_t v = 0xDEADBEEF;
    EXPECT_EQ(codict_Get_U32(od_Dict(), index, subindex, &v), 0) << std::hex << index << "/" << int(subindex);
    return v;
}

TEST(OdTest, HasTwoHundredAndOneEntriesInAscendingOrderWithContiguousSubindexes) {
    const codict_Dict_t *d = od_Dict();
    ASSERT_EQ(d->count, uint32_t(OD_ENTRY_COUNT));
    for (uint32_t i = 1; i < d->count; ++i)
        EXPECT_LT(d->entries[i - 1].index, d->entries[i].index);
    for (uint32_t i = 0; i < d->count; ++i) {
        const codict_Index_t &e = d->entries[i];
        ASSERT_GT(e.count, 0);
        for (uint8_t s = 0; s < e.count; ++s)
            EXPECT_GT(e.subs[s].size, 0u) << std::hex << e.index << "/" << int(s);
        // A plain variable has a single subindex 0 that holds the value itself, so the
        // highest-subindex rule applies only from two subindexes up.
        if (e.count > 1) {
            // Subindex 0 of a record holds its highest subindex.
            EXPECT_EQ(e.subs[0].type, CODICT_UNSIGNED8);
            // 0x1018 holds 4 in subindex 0 and therefore has five subindexes, 0 to 4. Comparing
            // the start value, not the current one, keeps the check independent of earlier writes.
            EXPECT_EQ(od_Start_Value(e.index, 0), e.count - 1u) << std::hex << e.index;
        }
    }
}

TEST(OdTest, LookupOfAbsentIndexGivesNoObjectCode) {
    // The list takes both ends of the index range and gaps inside the table, such as 0x2001
    // between the existing 0x2000 and 0x2002.
    for (uint16_t index : {0x1005, 0x1009, 0x100A, 0x1F50, 0x2001, 0x5001, 0xFFFF, 0x0000}) {
        uint32_t code = 0;
        EXPECT_EQ(od_Scan_Index(index, &code), nullptr) << std::hex << index;
        EXPECT_EQ(code, 0x06020000u);
    }
    // Starts at 1 so that the comparison with 0 below shows that a successful lookup writes the
    // code too.
    uint32_t code = 1;
    const codict_Index_t *e = od_Scan_Index(0x1017, &code);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(e->index, 0x1017);
    EXPECT_EQ(e->count, 1);
}

TEST(OdTest, OperateFlagIsOneByteWriteOnlyStartingAtOne) {
    const codict_Index_t *e = od_Scan_Index(0x5006, nullptr);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->count, 1);
    const codict_Sub_t *s = &e->subs[0];
    EXPECT_EQ(s->access, CODICT_WO);
    EXPECT_EQ(s->type, CODICT_UNSIGNED8);
    EXPECT_EQ(s->size, 1u);
    // The read has to succeed although the object is write-only: codict_Get_U32 is expected to
    // return the value whatever the access.
    EXPECT_EQ(value_of(0x5006, 0), 1u);
}

struct CommCase {
    uint16_t index;
    uint8_t subindex;
    uint8_t access;
    uint8_t type;
    // Ignored for CODICT_VISIBLE_STRING. The signed objects in the tables all expect 0, so sign
    // extension plays no part in the comparison.
    uint32_t value;
};

// Each case's subindex exists with its access, type and (start) value.
void expect_cases(const CommCase *cases, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const CommCase &c = cases[i];
        const codict_Sub_t *s = od_Find(c.index, c.subindex);
        // Stops at the first missing subindex, since s is dereferenced next. A fatal assertion
        // leaves only this helper: the remaining cases are skipped while the calling test goes on.
        ASSERT_NE(s, nullptr) << std::hex << c.index << "/" << int(c.subindex);
        EXPECT_EQ(s->access, c.access) << std::hex << c.index << "/" << int(c.subindex);
        EXPECT_EQ(s->type, c.type) << std::hex << c.index << "/" << int(c.subindex);
        if (s->type != CODICT_VISIBLE_STRING) {
            EXPECT_EQ(value_of(c.index, c.subindex), c.value) << std::hex << c.index << "/" << int(c.subindex);
        }
    }
}

TEST(OdTest, CommunicationObjectsHaveTheirStartValues) {
    od_Reset();
    // The COB-IDs follow from the node numbers: client 0x1284 talks to node 45, which is 0x2D,
    // giving 0x600 + 0x2D = 0x62D for requests and 0x580 + 0x2D = 0x5AD for answers. PDO records
    // count from 0, so 0x141B is receive PDO 28 (0x1B = 27).
    const CommCase cases[] = {
        {0x1000, 0, CODICT_RO, CODICT_UNSIGNED32, 0},     {0x1001, 0, CODICT_RO, CODICT_UNSIGNED8, 0},
        {0x1016, 0, CODICT_RO, CODICT_UNSIGNED8, 4},      {0x1016, 4, CODICT_RW, CODICT_UNSIGNED32, 0},
        {0x1017, 0, CODICT_RW, CODICT_UNSIGNED16, 0},     {0x1018, 0, CODICT_RO, CODICT_UNSIGNED8, 4},
        {0x1018, 3, CODICT_RO, CODICT_UNSIGNED32, 0},     {0x1200, 0, CODICT_RO, CODICT_UNSIGNED8, 2},
        {0x1200, 1, CODICT_RO, CODICT_UNSIGNED32, 0x601}, {0x1200, 2, CODICT_RO, CODICT_UNSIGNED32, 0x581},
        {0x1280, 0, CODICT_RO, CODICT_UNSIGNED8, 3},      {0x1280, 1, CODICT_RW, CODICT_UNSIGNED32, 0x602},
        {0x1280, 2, CODICT_RW, CODICT_UNSIGNED32, 0x582}, {0x1280, 3, CODICT_RW, CODICT_UNSIGNED8, 2},
        {0x1281, 1, CODICT_RW, CODICT_UNSIGNED32, 0x60A}, {0x1281, 3, CODICT_RW, CODICT_UNSIGNED8, 10},
        {0x1282, 2, CODICT_RW, CODICT_UNSIGNED32, 0x58B}, {0x1283, 1, CODICT_RW, CODICT_UNSIGNED32, 0x609},
        {0x1283, 3, CODICT_RW, CODICT_UNSIGNED8, 9},      {0x1284, 1, CODICT_RW, CODICT_UNSIGNED32, 0x62D},
        {0x1284, 2, CODICT_RW, CODICT_UNSIGNED32, 0x5AD}, {0x1284, 3, CODICT_RW, CODICT_UNSIGNED8, 45},
        // RPDO 1 and 28, TPDO 1 and 7.
        {0x1400, 0, CODICT_RO, CODICT_UNSIGNED8, 6},      {0x1400, 1, CODICT_RW, CODICT_UNSIGNED32, 0x182},
        {0x1400, 2, CODICT_RW, CODICT_UNSIGNED8, 0},      {0x1400, 3, CODICT_RW, CODICT_UNSIGNED16, 0},
        {0x1400, 5, CODICT_RW, CODICT_UNSIGNED16, 0},     {0x141B, 1, CODICT_RW, CODICT_UNSIGNED32, 0x4AD},
        {0x1600, 0, CODICT_RW, CODICT_UNSIGNED8, 5},      {0x1600, 1, CODICT_RW, CODICT_UNSIGNED32, 0x30010208},
        {0x1600, 5, CODICT_RW, CODICT_UNSIGNED32, 0x30010E10}, {0x161B, 0, CODICT_RW, CODICT_UNSIGNED8, 6},
        {0x161B, 6, CODICT_RW, CODICT_UNSIGNED32, 0x50200508}, {0x1800, 1, CODICT_RW, CODICT_UNSIGNED32, 0x181},
        {0x1800, 2, CODICT_RW, CODICT_UNSIGNED8, 255},    {0x1800, 3, CODICT_RW, CODICT_UNSIGNED16, 5000},
        {0x1800, 4, CODICT_RW, CODICT_UNSIGNED8, 0},      {0x1800, 5, CODICT_RW, CODICT_UNSIGNED16, 10000},
        {0x1800, 6, CODICT_RW, CODICT_UNSIGNED8, 0},      {0x1806, 1, CODICT_RW, CODICT_UNSIGNED32, 0x381},
        {0x1806, 3, CODICT_RW, CODICT_UNSIGNED16, 500},   {0x1806, 5, CODICT_RW, CODICT_UNSIGNED16, 1000},
        {0x1A06, 0, CODICT_RW, CODICT_UNSIGNED8, 8},      {0x1A06, 1, CODICT_RW, CODICT_UNSIGNED32, 0x50060008},
        {0x1A06, 8, CODICT_RW, CODICT_UNSIGNED32, 0x54F20708},
    };
    expect_cases(cases, sizeof cases / sizeof cases[0]);
    // Four consumer heartbeat entries only: the heartbeat set-up's writes to 5 and 6 find nothing.
    EXPECT_EQ(od_Find(0x1016, 5), nullptr);
    EXPECT_EQ(od_Find(0x1016, 6), nullptr);
}

TEST(OdTest, PdoRecordsCoverTwentyEightReceiveAndSevenTransmitPdos) {
    // Runs four numbers past the last receive PDO: n = 27 must exist and n = 28 to 31 must not, so
    // an extra record fails too.
    for (uint16_t base : {0x1400, 0x1600})
        for (uint16_t n = 0; n < 32; ++n)
            EXPECT_EQ(od_Scan_Index(base + n, nullptr) != nullptr, n < 28) << std::hex << base + n;
    for (uint16_t base : {0x1800, 0x1A00})
        for (uint16_t n = 0; n < 32; ++n)
            EXPECT_EQ(od_Scan_Index(base + n, nullptr) != nullptr, n < 7) << std::hex << base + n;
}

// Every mapped object exists, a PDO fills at most 8 bytes, and each object is mapped with the bits
// of its entry; the one exception is 0x3201/10, mapped with 8 bits into a 2-byte entry.
TEST(OdTest, PdoMappingsNameExistingObjectsOfMatchingWidth) {
    // Payload bytes of each PDO in record order: the first value belongs to 0x1600, the last to
    // 0x161B. None is above 8, the data limit of a classic CAN frame.
    const uint16_t rpdo_bytes[28] = {8, 8, 8, 7, 7, 3, 8, 5, 7, 7, 8, 8, 8, 8,
                                     8, 6, 4, 2, 8, 3, 6, 8, 4, 6, 8, 8, 8, 8};
    const uint16_t tpdo_bytes[7] = {6, 6, 3, 2, 8, 8, 8};
    for (uint16_t base : {0x1600, 0x1A00}) {
        const int count = base == 0x1600 ? 28 : 7;
        for (int n = 0; n < count; ++n) {
            const codict_Index_t *e = od_Scan_Index(base + n, nullptr);
            ASSERT_NE(e, nullptr);
            const uint32_t mapped = value_of(base + n, 0);
            // Every subindex after 0 has to be a used mapping: 0x1600 with 5 mapped objects has 6
            // subindexes. Fatal, so the loop below cannot run past the entry.
            ASSERT_EQ(mapped + 1, e->count);
            uint32_t bits = 0;
            for (uint8_t k = 1; k <= mapped; ++k) {
                // A mapping packs index, subindex and bit width into 16, 8 and 8 bits: 0x54F20708
                // gives index 0x54F2, subindex 7 and 8 bits.
                const uint32_t m = value_of(base + n, k);
                const uint16_t index = m >> 16;
                const uint8_t sub = (m >> 8) & 0xFF;
                const uint32_t width = m & 0xFF;
                const codict_Sub_t *s = od_Find(index, sub);
                ASSERT_NE(s, nullptr) << std::hex << index << "/" << int(sub);
                if (index == 0x3201 && sub == 10)
                    EXPECT_EQ(width, 8u);
                else
                    EXPECT_EQ(width, 8 * s->size) << std::hex << index << "/" << int(sub);
                // Adds the width from the mapping, not the entry's size, so 0x3201/10 counts as
                // the 8 bits it takes in the frame and not as 16.
                bits += width;
            }
            EXPECT_EQ(bits, 8u * (base == 0x1600 ? rpdo_bytes[n] : tpdo_bytes[n])) << std::hex << base + n;
        }
    }
}

TEST(OdTest, ManufacturerObjectsTakeTypesAndAccessFromTheirDescription) {
    const CommCase cases[] = {
        {0x2000, 1, CODICT_RO, CODICT_VISIBLE_STRING, 0},  {0x2000, 2, CODICT_WO, CODICT_VISIBLE_STRING, 0},
        {0x2002, 1, CODICT_WO, CODICT_VISIBLE_STRING, 0},  {0x3001, 10, CODICT_RW, CODICT_UNSIGNED8, 0},
        {0x3001, 14, CODICT_RO, CODICT_UNSIGNED16, 0}, {0x30D0, 8, CODICT_RO, CODICT_INTEGER16, 0},
        {0x30E1, 4, CODICT_RO, CODICT_VISIBLE_STRING, 0},  {0x31E1, 6, CODICT_RW, CODICT_UNSIGNED8, 0},
        {0x31E1, 7, CODICT_RO, CODICT_UNSIGNED8, 0},   {0x32C1, 19, CODICT_RO, CODICT_BOOLEAN, 0},
        {0x32C3, 7, CODICT_RW, CODICT_UNSIGNED8, 0},   {0x32C4, 1, CODICT_RO, CODICT_VISIBLE_STRING, 0},
        {0x5010, 2, CODICT_RO, CODICT_INTEGER8, 0},   {0x5100, 2, CODICT_WO, CODICT_UNSIGNED8, 0},
        {0x5330, 0, CODICT_RO, CODICT_INTEGER16, 0},  {0x5340, 3, CODICT_RW, CODICT_UNSIGNED16, 0},
        {0x5350, 6, CODICT_RO, CODICT_INTEGER8, 0},   {0x5411, 3, CODICT_RW, CODICT_INTEGER16, 0},
        {0x5411, 8, CODICT_RW, CODICT_INTEGER8, 0},   {0x54F2, 8, CODICT_WO, CODICT_UNSIGNED16, 0},
    };
    od_Reset();
    expect_cases(cases, sizeof cases / sizeof cases[0]);
    // For a string the size is the room reserved in storage. The reset test relies on the 112
    // bytes of 0x2000/1 when it fills that object.
    EXPECT_EQ(od_Find(0x2000, 1)->size, 112u);
    EXPECT_EQ(od_Find(0x2004, 1)->size, 70u);
    EXPECT_EQ(od_Find(0x30E1, 4)->size, 27u);
}

TEST(OdTest, ValuesDoNotOverlapAndResetRestoresStartValues) {
    std::vector<std::pair<const uint8_t *, const uint8_t *>> spans;
    const codict_Dict_t *d = od_Dict();
    for (uint32_t i = 0; i < d->count; ++i)
        for (uint8_t s = 0; s < d->entries[i].count; ++s) {
            const codict_Sub_t &sub = d->entries[i].subs[s];
            const uint8_t *p = static_cast<const uint8_t *>(sub.data);
            spans.push_back({p, p + sub.size});
        }
    // Once the spans are sorted by start address, comparing neighbours is enough to find an
    // overlap. A value ending at offset 6 may be followed by one starting at 6, not by one
    // starting at 5.
    std::sort(spans.begin(), spans.end());
    for (size_t i = 1; i < spans.size(); ++i)
        EXPECT_LE(spans[i - 1].second, spans[i].first);

    const uint16_t heartbeat = 1000;
    // Both writes have to succeed and differ from the start values, or the checks after od_Reset
    // would pass without proving anything.
    ASSERT_EQ(codict_Write(d, 0x1017, 0, &heartbeat, 2, 1), CODICT_OK);
    const std::string text(112, 'x');
    ASSERT_EQ(codict_Write(d, 0x2000, 1, text.data(), 112, 0), CODICT_OK);
    od_Reset();
    EXPECT_EQ(value_of(0x1017, 0), 0u);
    EXPECT_EQ(static_cast<const uint8_t *>(od_Find(0x2000, 1)->data)[0], 0);
    // A start value other than 0 shows that od_Reset restores the start values and does not simply
    // clear the storage.
    EXPECT_EQ(value_of(0x5006, 0), 1u);
}

TEST(OdTest, RangeTypeNinetyFiveFRejectsNonZeroFirstByte) {
    // The second byte is 7 to show that only the first one counts; the other array swaps the
    // roles.
    const uint8_t zero[2] = {0, 7};
    const uint8_t one[2] = {1, 0};
    EXPECT_EQ(od_Value_Range_Test(0x9F, zero), 0u);
    EXPECT_EQ(od_Value_Range_Test(0x9F, one), 0x06090030u);
    EXPECT_EQ(od_Value_Range_Test(0x07, one), 0u);
}

} // namespace

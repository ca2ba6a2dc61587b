#include "od.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

namespace {

uint32_t value_of(uint16_t index, uint8_t subindex) {
    const od_Sub_t *s = od_Find(index, subindex);
    EXPECT_NE(s, nullptr) << std::hex << index << "/" << int(subindex);
    if (!s)
        return 0xDEADBEEF;
    uint32_t v = 0;
    for (uint32_t b = 0; b < s->size && b < 4; ++b)
        v |= uint32_t(od_Value(s)[b]) << (8 * b);
    return v;
}

TEST(OdTest, HasTwoHundredAndOneEntriesInAscendingOrderWithContiguousSubindexes) {
    for (int i = 1; i < OD_ENTRY_COUNT; ++i)
        EXPECT_LT(od_Entry_Table[i - 1].index, od_Entry_Table[i].index);
    uint32_t subs = 0;
    for (int i = 0; i < OD_ENTRY_COUNT; ++i) {
        const od_Entry_t &e = od_Entry_Table[i];
        ASSERT_GT(e.count, 0);
        for (uint8_t s = 0; s < e.count; ++s)
            EXPECT_EQ(od_Sub(&e, s)->subindex, s);
        subs += e.count;
        if (e.count > 1) {
            // Subindex 0 of a record holds its highest subindex.
            EXPECT_EQ(od_Sub(&e, 0)->type, OD_TYPE_U8);
            EXPECT_EQ(od_Sub(&e, 0)->start, e.count - 1u) << std::hex << e.index;
        }
    }
    EXPECT_EQ(subs, od_Sub_Count);
}

TEST(OdTest, LookupOfAbsentIndexGivesNoObjectCode) {
    for (uint16_t index : {0x1005, 0x1009, 0x100A, 0x1F50, 0x2001, 0x5001, 0xFFFF, 0x0000}) {
        uint32_t code = 0;
        EXPECT_EQ(od_Scan_Index(index, &code), nullptr) << std::hex << index;
        EXPECT_EQ(code, 0x06020000u);
    }
    uint32_t code = 1;
    const od_Entry_t *e = od_Scan_Index(0x1017, &code);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(e->index, 0x1017);
    EXPECT_EQ(od_Sub(e, 1), nullptr);
}

TEST(OdTest, OperateFlagIsOneByteWriteOnlyStartingAtOne) {
    const od_Entry_t *e = od_Scan_Index(0x5006, nullptr);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->count, 1);
    const od_Sub_t *s = od_Sub(e, 0);
    EXPECT_EQ(s->access, OD_ACCESS_WO);
    EXPECT_EQ(s->type, OD_TYPE_U8);
    EXPECT_EQ(s->size, 1u);
    EXPECT_EQ(value_of(0x5006, 0), 1u);
}

struct CommCase {
    uint16_t index;
    uint8_t subindex;
    uint8_t access;
    uint8_t type;
    uint32_t value;
};

TEST(OdTest, CommunicationObjectsHaveTheirStartValues) {
    od_Reset();
    const CommCase cases[] = {
        {0x1000, 0, OD_ACCESS_RO, OD_TYPE_U32, 0},     {0x1001, 0, OD_ACCESS_RO, OD_TYPE_U8, 0},
        {0x1016, 0, OD_ACCESS_RO, OD_TYPE_U8, 4},      {0x1016, 4, OD_ACCESS_RW, OD_TYPE_U32, 0},
        {0x1017, 0, OD_ACCESS_RW, OD_TYPE_U16, 0},     {0x1018, 0, OD_ACCESS_RO, OD_TYPE_U8, 4},
        {0x1018, 3, OD_ACCESS_RO, OD_TYPE_U32, 0},     {0x1200, 0, OD_ACCESS_RO, OD_TYPE_U8, 2},
        {0x1200, 1, OD_ACCESS_RO, OD_TYPE_U32, 0x601}, {0x1200, 2, OD_ACCESS_RO, OD_TYPE_U32, 0x581},
        {0x1280, 0, OD_ACCESS_RO, OD_TYPE_U8, 3},      {0x1280, 1, OD_ACCESS_RW, OD_TYPE_U32, 0x602},
        {0x1280, 2, OD_ACCESS_RW, OD_TYPE_U32, 0x582}, {0x1280, 3, OD_ACCESS_RW, OD_TYPE_U8, 2},
        {0x1281, 1, OD_ACCESS_RW, OD_TYPE_U32, 0x60A}, {0x1281, 3, OD_ACCESS_RW, OD_TYPE_U8, 10},
        {0x1282, 2, OD_ACCESS_RW, OD_TYPE_U32, 0x58B}, {0x1283, 1, OD_ACCESS_RW, OD_TYPE_U32, 0x609},
        {0x1283, 3, OD_ACCESS_RW, OD_TYPE_U8, 9},      {0x1284, 1, OD_ACCESS_RW, OD_TYPE_U32, 0x62D},
        {0x1284, 2, OD_ACCESS_RW, OD_TYPE_U32, 0x5AD}, {0x1284, 3, OD_ACCESS_RW, OD_TYPE_U8, 45},
        // RPDO 1 and 28, TPDO 1 and 7.
        {0x1400, 0, OD_ACCESS_RO, OD_TYPE_U8, 6},      {0x1400, 1, OD_ACCESS_RW, OD_TYPE_U32, 0x182},
        {0x1400, 2, OD_ACCESS_RW, OD_TYPE_U8, 0},      {0x1400, 3, OD_ACCESS_RW, OD_TYPE_U16, 0},
        {0x1400, 5, OD_ACCESS_RW, OD_TYPE_U16, 0},     {0x141B, 1, OD_ACCESS_RW, OD_TYPE_U32, 0x4AD},
        {0x1600, 0, OD_ACCESS_RW, OD_TYPE_U8, 5},      {0x1600, 1, OD_ACCESS_RW, OD_TYPE_U32, 0x30010208},
        {0x1600, 5, OD_ACCESS_RW, OD_TYPE_U32, 0x30010E10}, {0x161B, 0, OD_ACCESS_RW, OD_TYPE_U8, 6},
        {0x161B, 6, OD_ACCESS_RW, OD_TYPE_U32, 0x50200508}, {0x1800, 1, OD_ACCESS_RW, OD_TYPE_U32, 0x181},
        {0x1800, 2, OD_ACCESS_RW, OD_TYPE_U8, 255},    {0x1800, 3, OD_ACCESS_RW, OD_TYPE_U16, 5000},
        {0x1800, 4, OD_ACCESS_RW, OD_TYPE_U8, 0},      {0x1800, 5, OD_ACCESS_RW, OD_TYPE_U16, 10000},
        {0x1800, 6, OD_ACCESS_RW, OD_TYPE_U8, 0},      {0x1806, 1, OD_ACCESS_RW, OD_TYPE_U32, 0x381},
        {0x1806, 3, OD_ACCESS_RW, OD_TYPE_U16, 500},   {0x1806, 5, OD_ACCESS_RW, OD_TYPE_U16, 1000},
        {0x1A06, 0, OD_ACCESS_RW, OD_TYPE_U8, 8},      {0x1A06, 1, OD_ACCESS_RW, OD_TYPE_U32, 0x50060008},
        {0x1A06, 8, OD_ACCESS_RW, OD_TYPE_U32, 0x54F20708},
    };
    for (const CommCase &c : cases) {
        const od_Sub_t *s = od_Find(c.index, c.subindex);
        ASSERT_NE(s, nullptr) << std::hex << c.index << "/" << int(c.subindex);
        EXPECT_EQ(s->access, c.access) << std::hex << c.index << "/" << int(c.subindex);
        EXPECT_EQ(s->type, c.type) << std::hex << c.index << "/" << int(c.subindex);
        EXPECT_EQ(value_of(c.index, c.subindex), c.value) << std::hex << c.index << "/" << int(c.subindex);
    }
    // Four consumer heartbeat entries only: the heartbeat set-up's writes to 5 and 6 find nothing.
    EXPECT_EQ(od_Find(0x1016, 5), nullptr);
    EXPECT_EQ(od_Find(0x1016, 6), nullptr);
}

TEST(OdTest, PdoRecordsCoverTwentyEightReceiveAndSevenTransmitPdos) {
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
    const uint16_t rpdo_bytes[28] = {8, 8, 8, 7, 7, 3, 8, 5, 7, 7, 8, 8, 8, 8,
                                     8, 6, 4, 2, 8, 3, 6, 8, 4, 6, 8, 8, 8, 8};
    const uint16_t tpdo_bytes[7] = {6, 6, 3, 2, 8, 8, 8};
    for (uint16_t base : {0x1600, 0x1A00}) {
        const int count = base == 0x1600 ? 28 : 7;
        for (int n = 0; n < count; ++n) {
            const od_Entry_t *e = od_Scan_Index(base + n, nullptr);
            ASSERT_NE(e, nullptr);
            const uint32_t mapped = value_of(base + n, 0);
            ASSERT_EQ(mapped + 1, e->count);
            uint32_t bits = 0;
            for (uint8_t k = 1; k <= mapped; ++k) {
                const uint32_t m = value_of(base + n, k);
                const uint16_t index = m >> 16;
                const uint8_t sub = (m >> 8) & 0xFF;
                const uint32_t width = m & 0xFF;
                const od_Sub_t *s = od_Find(index, sub);
                ASSERT_NE(s, nullptr) << std::hex << index << "/" << int(sub);
                if (index == 0x3201 && sub == 10)
                    EXPECT_EQ(width, 8u);
                else
                    EXPECT_EQ(width, 8 * s->size) << std::hex << index << "/" << int(sub);
                bits += width;
            }
            EXPECT_EQ(bits, 8u * (base == 0x1600 ? rpdo_bytes[n] : tpdo_bytes[n])) << std::hex << base + n;
        }
    }
}

TEST(OdTest, ManufacturerObjectsTakeTypesAndAccessFromTheirDescription) {
    const CommCase cases[] = {
        {0x2000, 1, OD_ACCESS_RO, OD_TYPE_STR, 0},  {0x2000, 2, OD_ACCESS_WO, OD_TYPE_STR, 0},
        {0x2002, 1, OD_ACCESS_WO, OD_TYPE_STR, 0},  {0x3001, 10, OD_ACCESS_RW, OD_TYPE_U8, 0},
        {0x3001, 14, OD_ACCESS_RO, OD_TYPE_U16, 0}, {0x30D0, 8, OD_ACCESS_RO, OD_TYPE_I16, 0},
        {0x30E1, 4, OD_ACCESS_RO, OD_TYPE_STR, 0},  {0x31E1, 6, OD_ACCESS_RW, OD_TYPE_U8, 0},
        {0x31E1, 7, OD_ACCESS_RO, OD_TYPE_U8, 0},   {0x32C1, 19, OD_ACCESS_RO, OD_TYPE_BOOL, 0},
        {0x32C3, 7, OD_ACCESS_RW, OD_TYPE_U8, 0},   {0x32C4, 1, OD_ACCESS_RO, OD_TYPE_STR, 0},
        {0x5010, 2, OD_ACCESS_RO, OD_TYPE_I8, 0},   {0x5100, 2, OD_ACCESS_WO, OD_TYPE_U8, 0},
        {0x5330, 0, OD_ACCESS_RO, OD_TYPE_I16, 0},  {0x5340, 3, OD_ACCESS_RW, OD_TYPE_U16, 0},
        {0x5350, 6, OD_ACCESS_RO, OD_TYPE_I8, 0},   {0x5411, 3, OD_ACCESS_RW, OD_TYPE_I16, 0},
        {0x5411, 8, OD_ACCESS_RW, OD_TYPE_I8, 0},   {0x54F2, 8, OD_ACCESS_WO, OD_TYPE_U16, 0},
    };
    for (const CommCase &c : cases) {
        const od_Sub_t *s = od_Find(c.index, c.subindex);
        ASSERT_NE(s, nullptr) << std::hex << c.index << "/" << int(c.subindex);
        EXPECT_EQ(s->access, c.access) << std::hex << c.index << "/" << int(c.subindex);
        EXPECT_EQ(s->type, c.type) << std::hex << c.index << "/" << int(c.subindex);
    }
    EXPECT_EQ(od_Find(0x2000, 1)->size, 112u);
    EXPECT_EQ(od_Find(0x2004, 1)->size, 70u);
    EXPECT_EQ(od_Find(0x30E1, 4)->size, 27u);
}

TEST(OdTest, ValuesDoNotOverlapAndResetRestoresStartValues) {
    std::vector<std::pair<uint32_t, uint32_t>> spans;
    for (uint32_t i = 0; i < od_Sub_Count; ++i)
        spans.push_back({od_Sub_Table[i].offset, od_Sub_Table[i].offset + od_Sub_Table[i].size});
    std::sort(spans.begin(), spans.end());
    for (size_t i = 1; i < spans.size(); ++i)
        EXPECT_LE(spans[i - 1].second, spans[i].first);
    EXPECT_LE(spans.back().second, od_Storage_Size);

    uint8_t *v = od_Value(od_Find(0x1017, 0));
    v[0] = 0xE8;
    v[1] = 0x03;
    std::memset(od_Value(od_Find(0x2000, 1)), 'x', 112);
    od_Reset();
    EXPECT_EQ(value_of(0x1017, 0), 0u);
    EXPECT_EQ(od_Value(od_Find(0x2000, 1))[0], 0);
    EXPECT_EQ(value_of(0x5006, 0), 1u);
}

TEST(OdTest, RangeTypeNinetyFiveFRejectsNonZeroFirstByte) {
    const uint8_t zero[2] = {0, 7};
    const uint8_t one[2] = {1, 0};
    EXPECT_EQ(od_Value_Range_Test(0x9F, zero), 0u);
    EXPECT_EQ(od_Value_Range_Test(0x9F, one), 0x06090030u);
    EXPECT_EQ(od_Value_Range_Test(0x07, one), 0u);
}

} // namespace

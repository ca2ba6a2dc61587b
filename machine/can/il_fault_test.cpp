// The fault word operations.
#include "il_fault.h"

#include <gtest/gtest.h>

namespace {

TEST(FaultFlags, ClearIsClearAndCount) {
    IL_Fault_Flags_t word = {0xFFFFFFFFu, 0xFFFFFFFFu};
    EXPECT_EQ(IL_Fault_Flags_Is_Clear(word), 0);
    EXPECT_EQ(IL_Fault_Flags_Count(word), 64);
    IL_Fault_Flags_Clear(&word);
    EXPECT_EQ(word.low, 0u);
    EXPECT_EQ(word.high, 0u);
    EXPECT_EQ(IL_Fault_Flags_Is_Clear(word), 1);
    EXPECT_EQ(IL_Fault_Flags_Count(word), 0);

    IL_Fault_Flags_Set(&word, GENERIC_FAULT);
    IL_Fault_Flags_Set(&word, OPEN_LOAD);
    IL_Fault_Flags_Set(&word, STALLED);
    // 0x10202 has bits 1, 9 and 16 set, so this pins the numeric positions of the three flags as
    // well as their number.
    EXPECT_EQ(word.low, 0x10202u);
    EXPECT_EQ(IL_Fault_Flags_Count(word), 3);
    EXPECT_EQ(IL_Fault_Flags_Test(word, OPEN_LOAD), 1);
    EXPECT_EQ(IL_Fault_Flags_Test(word, SHORT_FET), 0);
}

TEST(FaultFlags, TheHighHalfCountsAndOutOfRangeBitsChangeNothing) {
    IL_Fault_Flags_t word;
    IL_Fault_Flags_Clear(&word);
    IL_Fault_Flags_Set(&word, 63);
    IL_Fault_Flags_Set(&word, 32);
    // Bits 64 and -1 lie just outside 0..63 and must not wrap round into either half. Only the two
    // valid bits may show: 32 is bit 0 of the high half and 63 is its bit 31, together 0x80000001.
    IL_Fault_Flags_Set(&word, 64);
    IL_Fault_Flags_Set(&word, -1);
    EXPECT_EQ(word.low, 0u);
    EXPECT_EQ(word.high, 0x80000001u);
    EXPECT_EQ(IL_Fault_Flags_Is_Clear(word), 0);
    EXPECT_EQ(IL_Fault_Flags_Count(word), 2);
    EXPECT_EQ(IL_Fault_Flags_Test(word, 63), 1);
    EXPECT_EQ(IL_Fault_Flags_Test(word, 64), 0);
    EXPECT_EQ(IL_Fault_Flags_Test(word, -1), 0);
}

} // namespace

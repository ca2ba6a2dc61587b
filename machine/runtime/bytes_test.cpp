#include "bytes.h"

#include <gtest/gtest.h>

namespace {

TEST(Bytes, LittleEndianAtAnyAlignment)
{
    uint8_t record[9] = {0xAA, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0xBB, 0xCC};
    EXPECT_EQ(bytes_Get_U16_LE(record + 1), 0x1234);
    EXPECT_EQ(bytes_Get_U32_LE(record + 3), 0x12345678u);
    EXPECT_EQ(bytes_Get_U32_LE(record + 5), 0xCCBB1234u);

    uint8_t out[7] = {};
    bytes_Put_U32_LE(out + 1, 0x12345678);
    bytes_Put_U16_LE(out + 5, 0xABCDEF01); // only the low 16 bits
    const uint8_t expected[7] = {0x00, 0x78, 0x56, 0x34, 0x12, 0x01, 0xEF};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(out[i], expected[i]) << "byte " << i;
    }
    EXPECT_EQ(bytes_Get_U32_LE(out + 1), 0x12345678u);
    bytes_Put_U32_LE(out, 0xFFFFFFFF);
    EXPECT_EQ(bytes_Get_U32_LE(out), 0xFFFFFFFFu);
    EXPECT_EQ(bytes_Get_U16_LE(out + 5), 0xEF01);
}

} // namespace

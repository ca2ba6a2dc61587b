#include "crc16.h"

#include <gtest/gtest.h>
#include <ostream>
#include <string>

namespace {

struct CrcCase {
    const char *name;
    std::string bytes;
    uint16_t crc;
};

void PrintTo(const CrcCase &c, std::ostream *os) { *os << c.name; }

const CrcCase crc_cases[] = {
    {"check_value", "123456789", 0x29B1},
    {"no_bytes", "", 0xFFFF},
    {"abc", "abc", 0x514A},
    {"one_zero_byte", std::string(1, '\0'), 0xE1F0},
    {"one_ff_byte", std::string(1, '\xFF'), 0xFF00},
};

class Crc16 : public ::testing::TestWithParam<CrcCase> {};

TEST_P(Crc16, CheckValues)
{
    const CrcCase &c = GetParam();
    EXPECT_EQ(crc16_Compute(c.bytes.data(), static_cast<int32_t>(c.bytes.size())), c.crc);
    EXPECT_EQ(crc16_Update(0xFFFF, c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), c.crc);
    uint16_t running = 0xFFFF;
    for (char b : c.bytes) {
        running = crc16_Update_Byte(running, static_cast<uint8_t>(b));
    }
    EXPECT_EQ(running, c.crc);
}

INSTANTIATE_TEST_SUITE_P(Table, Crc16, ::testing::ValuesIn(crc_cases),
                         [](const ::testing::TestParamInfo<CrcCase> &info) { return info.param.name; });

TEST(Crc16Running, BlocksOfAnySizeGiveTheWholeCrc)
{
    // An image sent in blocks of up to 64 bytes, as the node firmware download feeds it.
    std::string image;
    for (int i = 0; i < 1000; ++i) {
        image.push_back(static_cast<char>(i * 7 + 3));
    }
    uint16_t whole = crc16_Compute(image.data(), static_cast<int32_t>(image.size()));
    for (size_t block : {1u, 7u, 63u, 64u}) {
        uint16_t running = 0xFFFF;
        for (size_t at = 0; at < image.size(); at += block) {
            size_t n = std::min(block, image.size() - at);
            running = crc16_Update(running, image.data() + at, static_cast<uint32_t>(n));
        }
        EXPECT_EQ(running, whole) << "block " << block;
    }
}

TEST(Crc16Running, NegativeLengthIsNoBytes)
{
    EXPECT_EQ(crc16_Compute("123", -1), 0xFFFF);
    EXPECT_EQ(crc16_Update(0x1234, "123", 0), 0x1234);
}

} // namespace

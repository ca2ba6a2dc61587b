/*
 * Checks lookup, reading and writing against a small constant dictionary whose values live in the
 * variables below. The read and write tests are tables of calls, each with its expected abort
 * code, and the row's name is printed when a check fails. The write rows run in order on the same
 * storage, and the final values are checked after the last row.
 */
#include "codict.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

// Storage shared by all tests in the file. The write test changes it, so other tests should not
// rely on these starting values.
uint8_t u8_value = 7;
uint16_t u16_value = 0x1234;
uint32_t u32_value = 0;
char text[8] = "abc";

const codict_Sub_t subs_1000[] = {{CODICT_RO, CODICT_UNSIGNED32, 0, 4, &u32_value}};
// The record's position is its subindex, so the gap at 2 needs a placeholder to keep the string at
// 3.
const codict_Sub_t subs_2000[] = {
    {CODICT_RO, CODICT_UNSIGNED8, 0, 1, &u8_value}, // subindex 0: count
    {CODICT_RW, CODICT_UNSIGNED16, 0, 2, &u16_value},
    {0, 0, 0, 0, nullptr}, // subindex 2 does not exist
    {CODICT_WO, CODICT_VISIBLE_STRING, 0, 8, text},
};
const codict_Index_t entries[] = {
    {0x1000, 1, subs_1000},
    {0x2000, 4, subs_2000},
};
const codict_Dict_t dict = {entries, 2};

TEST(Dictionary, LookupByIndex)
{
    uint32_t code = 1;
    EXPECT_EQ(codict_Find(&dict, 0x2000, &code), &entries[1]);
    EXPECT_EQ(code, 0u);
    // Covers a miss below the first entry, between the two, just after the last and at the top of
    // the index range.
    for (uint16_t missing : {0x0000, 0x1005, 0x1FFF, 0x2001, 0xFFFF}) {
        EXPECT_EQ(codict_Find(&dict, missing, &code), nullptr);
        EXPECT_EQ(code, uint32_t{CODICT_NO_OBJECT});
    }
    const codict_Index_t *first = nullptr;
    EXPECT_EQ(codict_Range(&dict, 0x1000, 0x1FFF, &first), 1u);
    EXPECT_EQ(first, &entries[0]);
    // The search runs past both entries, leaving an empty range.
    EXPECT_EQ(codict_Range(&dict, 0x3000, 0x3FFF, &first), 0u);
}

TEST(Dictionary, ReadChecks)
{
    const struct {
        const char *name;
        uint16_t index;
        uint8_t subindex;
        uint32_t room;
        int check_access;
        uint32_t code;
        // Expected *size after the call: the value's size on success (2 for the number), otherwise
        // the room passed in.
        uint32_t size;
    } cases[] = {
        {"number", 0x2000, 1, 4, 1, CODICT_OK, 2},
        {"no such subindex", 0x2000, 2, 4, 1, CODICT_NO_SUBINDEX, 4},
        {"past the last subindex", 0x2000, 4, 4, 1, CODICT_NO_SUBINDEX, 4},
        {"no such object", 0x2001, 0, 4, 1, CODICT_NO_OBJECT, 4},
        {"write-only", 0x2000, 3, 8, 1, CODICT_WRITE_ONLY, 8},
        {"write-only, no access check", 0x2000, 3, 8, 0, CODICT_OK, 8},
        {"no room", 0x2000, 3, 7, 0, CODICT_LENGTH_TOO_HIGH, 7},
    };
    for (const auto &c : cases) {
        // The 0xEE fill makes any byte copied by a refused read visible.
        uint8_t buffer[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
        uint32_t size = c.room;
        EXPECT_EQ(codict_Read(&dict, c.index, c.subindex, buffer, &size, c.check_access), c.code)
            << c.name;
        EXPECT_EQ(size, c.size) << c.name;
        if (c.code != CODICT_OK) {
            EXPECT_EQ(buffer[0], 0xEE) << c.name; // untouched on failure
        }
    }
}

TEST(Dictionary, WriteChecks)
{
    const struct {
        const char *name;
        uint16_t index;
        uint8_t subindex;
        uint32_t size;
        int check_access;
        uint32_t code;
    } cases[] = {
        {"number", 0x2000, 1, 2, 1, CODICT_OK},
        {"number too long", 0x2000, 1, 3, 1, CODICT_LENGTH_TOO_HIGH},
        {"number too short", 0x2000, 1, 1, 1, CODICT_LENGTH_TOO_LOW},
        {"read-only", 0x1000, 0, 4, 1, CODICT_READ_ONLY},
        {"read-only, no access check", 0x1000, 0, 4, 0, CODICT_OK},
        {"string shorter", 0x2000, 3, 2, 1, CODICT_OK},
        {"string too long", 0x2000, 3, 9, 1, CODICT_LENGTH_TOO_HIGH},
        {"no such subindex", 0x2000, 2, 2, 0, CODICT_NO_SUBINDEX},
    };
    for (const auto &c : cases) {
        // Accepted writes of two bytes store "xy". The 'z' bytes would show up in the final checks
        // if an overlong write were let through.
        const uint8_t source[9] = {'x', 'y', 'z', 'z', 'z', 'z', 'z', 'z', 'z'};
        EXPECT_EQ(codict_Write(&dict, c.index, c.subindex, source, c.size, c.check_access), c.code)
            << c.name;
    }
    // 'x' is 0x78 and 'y' is 0x79, stored low byte first, which gives 0x7978. The refused 3-byte
    // and 1-byte writes that followed left it alone.
    EXPECT_EQ(u16_value, 0x7978);
    EXPECT_EQ(std::string(text, 8), std::string("xy\0\0\0\0\0\0", 8)); // the rest is cleared
    uint32_t value = 0;
    EXPECT_EQ(codict_Get_U32(&dict, 0x2000, 1, &value), 0);
    EXPECT_EQ(value, 0x7978u);
    EXPECT_EQ(codict_Get_U32(&dict, 0x2000, 3, &value), -1); // larger than 4 bytes
}

} // namespace

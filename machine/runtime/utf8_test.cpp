#include "utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The boundaries of each sequence length and the forms RFC 3629 forbids.
TEST(Utf8, WellFormedSequencesAtTheirBoundaries)
{
    const struct {
        const char *name;
        std::string text;
        bool valid;
    } cases[] = {
        {"empty", "", true},
        {"U+007F", "\x7F", true},
        {"U+0080", "\xC2\x80", true},
        {"U+07FF", "\xDF\xBF", true},
        {"U+0800", "\xE0\xA0\x80", true},
        {"U+D7FF", "\xED\x9F\xBF", true},
        {"U+E000", "\xEE\x80\x80", true},
        {"U+FFFF", "\xEF\xBF\xBF", true},
        {"U+10000", "\xF0\x90\x80\x80", true},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", true},
        {"NUL", std::string("a\0b", 3), false},
        {"overlong two bytes (C0)", "\xC0\x80", false},
        {"overlong two bytes (C1)", "\xC1\xBF", false},
        {"overlong three bytes", "\xE0\x9F\xBF", false},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", false},
        {"surrogate U+D800", "\xED\xA0\x80", false},
        {"surrogate U+DFFF", "\xED\xBF\xBF", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"lead F5", "\xF5\x80\x80\x80", false},
        {"lone continuation", "\x80", false},
        {"lead without continuation", "\xC3" "a", false},
        {"cut short at the end", "\xE2\x82", false},
        {"FE and FF", "\xFE\xFF", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(utf8_Valid_Text(c.text.data(), c.text.size()), c.valid) << c.name;
    }
}

TEST(Utf8, RepairReplacesEachBadByteOnly)
{
    const struct {
        std::string text;
        std::string repaired;
    } cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xE2\x82" "x", "\xEF\xBF\xBD\xEF\xBF\xBD" "x"},
        {"\xF0\x9F\x98", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(utf8_Repaired(c.text.data(), c.text.size()), c.repaired) << c.text;
    }
}

} // namespace

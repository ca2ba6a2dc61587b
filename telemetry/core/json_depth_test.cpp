// The nesting limit of outside JSON, at its boundary and where brackets are not nesting.
#include "json_depth.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

std::string nested(size_t levels, const std::string &open = "[", const std::string &close = "]")
{
    std::string text;
    for (size_t i = 0; i < levels; ++i) {
        text += open;
    }
    for (size_t i = 0; i < levels; ++i) {
        text += close;
    }
    return text;
}

std::string objects(size_t levels)
{
    std::string text = "1";
    for (size_t i = 0; i < levels; ++i) {
        text = "{\"a\":" + text + "}";
    }
    return text;
}

TEST(JsonDepth, TheLimitHoldsAtItsBoundary)
{
    const struct {
        const char *name;
        std::string text;
        bool within;
    } cases[] = {
        {"a scalar", "17", true},
        {"arrays at the limit", nested(64), true},
        {"arrays one past it", nested(65), false},
        {"objects at the limit", objects(64), true},
        {"objects one past it", objects(65), false},
        {"a hundred thousand levels", nested(100000), false},
        {"only closing brackets", std::string(1000, ']'), true},
        {"brackets inside a string", "[\"" + nested(100) + "\"]", true},
        {"an escaped quote does not end the string", "[\"\\\"" + nested(100) + "\"]", true},
        {"an escaped backslash does", "[\"\\\\\"," + nested(64) + "]", false},
        {"siblings do not add up", "[" + nested(63) + "," + nested(63) + "]", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json_depth_within(c.text), c.within);
        if (c.within) {
            // What passes is what the parser can take.
            EXPECT_FALSE(nlohmann::json::parse(c.text, nullptr, false).is_discarded() && c.text[0] != ']');
        }
    }
    EXPECT_TRUE(json_depth_within(nested(3), 3));
    EXPECT_FALSE(json_depth_within(nested(4), 3));
    EXPECT_EQ(json_depth_refusal(), "Nested deeper than 64 levels.");
}

} // namespace

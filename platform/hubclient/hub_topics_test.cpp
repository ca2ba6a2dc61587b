#include "hub_topics.h"

#include <gtest/gtest.h>

namespace {

// What the hub reads: every byte but letters, digits and "-_.~" as %XX.
TEST(HubTopics, UrlEncoding)
{
    const struct {
        const char *text;
        const char *encoded;
    } cases[] = {
        {"", ""},
        {"version", "version"},
        {"A-z_0.9~", "A-z_0.9~"},
        {"a&b=c", "a%26b%3Dc"},
        {"100%", "100%25"},
        {"/devices/x", "%2Fdevices%2Fx"},
        {"two words+", "two%20words%2B"},
        {"$.mid", "%24.mid"},
        {"K\xC3\xA4", "K%C3%A4"},
        {"a\0b", "a"}, // a C text ends at its zero
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(hub_Url_Encode(c.text), c.encoded);
        EXPECT_EQ(hub_Url_Decode(c.encoded), c.text);
    }
    // Bytes the encoder never writes are taken as they come.
    EXPECT_EQ(hub_Url_Decode("a+b"), "a+b");
    EXPECT_EQ(hub_Url_Decode("%zz%4"), "%zz%4");
    EXPECT_EQ(hub_Url_Decode("%2f%2F"), "//");
    EXPECT_EQ(hub_Url_Encode(std::string("\0", 1)), "%00");
}

// A property bag keeps its order, and a value with "&" or "=" stays one property.
TEST(HubTopics, PropertyBags)
{
    const Hub_Properties properties = {{"version", "v2"}, {"a&b", "x=1&y=2"}, {"empty", ""}, {"stage", "dev"}};
    const std::string bag = hub_Property_Bag(properties);
    EXPECT_EQ(bag, "version=v2&a%26b=x%3D1%26y%3D2&empty=&stage=dev");
    EXPECT_EQ(hub_Parse_Property_Bag(bag), properties);
    EXPECT_EQ(hub_Parse_Property_Bag("a=1&&b&c=x=y"),
              (Hub_Properties{{"a", "1"}, {"b", ""}, {"c", "x=y"}}));
    EXPECT_EQ(hub_Parse_Property_Bag(""), Hub_Properties{});
    EXPECT_EQ(hub_Events_Topic("SC2-1", {{"type", "recorded"}}), "devices/SC2-1/messages/events/type=recorded");
    EXPECT_EQ(hub_Events_Topic("SC2-1", {}), "devices/SC2-1/messages/events/");
}

// The hub's system properties go under their own names ("$.ct", not "%24.ct"), their values
// encoded, after the application's; an item without "=" is a property whose value is null.
TEST(HubTopics, SystemPropertiesAndNullValues)
{
    const Hub_Properties system = {{"$.ce", "utf-8"}, {"$.ct", "application/json"}, {"$.mid", "a&b"}};
    EXPECT_EQ(hub_Events_Topic("SC2-1", {{"type", "x y"}}, system),
              "devices/SC2-1/messages/events/type=x%20y&$.ce=utf-8&$.ct=application%2Fjson&$.mid=a%26b");
    EXPECT_EQ(hub_Events_Topic("SC2-1", {}, {{"$.ct", "application/json"}}),
              "devices/SC2-1/messages/events/$.ct=application%2Fjson");
    std::vector<std::string> null_names;
    EXPECT_EQ(hub_Parse_Property_Bag("a=1&none&empty=&%24.cid&b%20c", &null_names),
              (Hub_Properties{{"a", "1"}, {"none", ""}, {"empty", ""}, {"$.cid", ""}, {"b c", ""}}));
    EXPECT_EQ(null_names, (std::vector<std::string>{"none", "$.cid", "b c"}));
    null_names.clear();
    EXPECT_EQ(hub_Parse_Property_Bag("", &null_names), Hub_Properties{});
    EXPECT_EQ(null_names, std::vector<std::string>{});
}

TEST(HubTopics, RequestTopics)
{
    const std::string topic = "$dps/registrations/res/202/?$rid=7&retry-after=3&operationId=op%2F1";
    std::string value;
    ASSERT_TRUE(hub_Topic_Query(topic, "$rid", &value));
    EXPECT_EQ(value, "7");
    ASSERT_TRUE(hub_Topic_Query(topic, "retry-after", &value));
    EXPECT_EQ(value, "3");
    ASSERT_TRUE(hub_Topic_Query(topic, "operationId", &value));
    EXPECT_EQ(value, "op/1");
    EXPECT_FALSE(hub_Topic_Query(topic, "$version", &value));
    EXPECT_FALSE(hub_Topic_Query("$iothub/twin/res/200/", "$rid", &value));
    EXPECT_EQ(hub_Topic_Levels("$iothub/twin/res/200/?$rid=1&x=a/b"),
              (std::vector<std::string>{"$iothub", "twin", "res", "200", "?$rid=1&x=a/b"}));
    EXPECT_EQ(hub_Topic_Levels("a"), std::vector<std::string>{"a"});
}

// The status of an answer topic is read strictly: three digits, never an overflow.
TEST(HubTopics, AnswerStatus)
{
    const struct {
        const char *level;
        int status;
    } statuses[] = {{"200", 200}, {"429", 429}, {"099", 99}, {"20", -1}, {"2000", -1}, {"-20", -1}, {"2x0", -1},
                    {"", -1}, {"99999999999999999999", -1}, {" 20", -1}};
    for (const auto &row : statuses) {
        EXPECT_EQ(hub_Topic_Status(row.level), row.status) << row.level;
    }
}

} // namespace

// The twin manager's functions that need no web service: the reported-document queue (merge,
// serialisation, restore), the rejected-document answer, the firmware acceptance, the redaction of
// secrets for log lines and the hub's twin format.
#include "twin_manager.h"

#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>
#include <syslog.h>

namespace {

using Queue = std::deque<std::string>;

TEST(TwinResponse, RejectedDocumentAnswersKeepTheirMemberOrder)
{
    const struct {
        int status;
        int detail;
        const char *extra;
        const char *expected;
    } cases[] = {
        {-1, 14, "Empty payload.",
         R"({"status":"TWIN_STATUS_FAIL","statusCode":-1,"StatusDetail":"TWIN_STATUS_DETAIL_EMPTY_PAYLOAD",)"
         R"("StatusDetailCode":14,"response_tree":null,"message":"Desired document empty. Empty payload."})"},
        {-1, 5, "",
         R"({"status":"TWIN_STATUS_FAIL","statusCode":-1,"StatusDetail":"TWIN_STATUS_DETAIL_INVALID",)"
         R"("StatusDetailCode":5,"response_tree":null,"message":"Invalid twin object."})"},
        {-1, 4, "",
         R"({"status":"TWIN_STATUS_FAIL","statusCode":-1,"StatusDetail":"TWIN_STATUS_DETAIL_NO_VERSION",)"
         R"("StatusDetailCode":4,"response_tree":null,"message":"Invalid desired object- no version."})"},
        {-1, 6, "",
         R"({"status":"TWIN_STATUS_FAIL","statusCode":-1,"StatusDetail":"TWIN_STATUS_DETAIL_INFERIOR_VERSION",)"
         R"("StatusDetailCode":6,"response_tree":null,"message":"Desired document- inferior version."})"},
        {7, 99, "x",
         R"({"status":"Unknown Twin Status Code","statusCode":7,"StatusDetail":"Unknown Twin Status Detail Code",)"
         R"("StatusDetailCode":99,"response_tree":null,"message":"Unknown Twin Status Detail Code x"})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.detail);
        EXPECT_EQ(make_twin_response(c.status, c.detail, c.extra), c.expected);
    }
    EXPECT_EQ(twin_fota_acceptance(), R"({"fota":{"message":"Fota job accepted for processing.","statusCode":1,)"
                                      R"("status":"FOTA_STATUS_ACCEPTED"}})");
}

// Push: consecutive documents merge (RFC 7386) unless the document or the last queued one has an
// empty firmware log; texts that are not JSON objects change nothing.
TEST(TwinQueue, PushMergesUnlessAFirmwareLogIsEmpty)
{
    const std::string a = R"({"General":{"A":1,"B":2},"desiredStatus":{"version":3}})";
    const std::string empty_log = R"({"fotaStatus":{"fotaLog":"","status":"x"}})";
    const std::string log_x = R"({"fotaStatus":{"fotaLog":"x"}})";
    const struct {
        const char *name;
        Queue before;
        std::string document;
        int rc;
        Queue after;
    } cases[] = {
        {"first document", {}, R"({"b":1, "a":[1,2]})", 0, {R"({"a":[1,2],"b":1})"}},
        {"merge without fotaStatus", {a}, R"({"General":{"B":5,"C":null},"Telemetry":{"X":true}})", 0,
         {R"({"General":{"A":1,"B":5,"C":null},"Telemetry":{"X":true},"desiredStatus":{"version":3}})"}},
        // The hub still has to remove what the later document removes.
        {"a cleared firmware log stays cleared", {R"({"fotaStatus":{"Status":"FOTA_STATUS_SUCCESS","fotaLog":{"0":"a","7":"Complete."}}})"},
         R"({"fotaStatus":{"Status":null,"fotaLog":null}})", 0, {R"({"fotaStatus":{"Status":null,"fotaLog":null}})"}},
        {"the next job's log goes after the clearing", {R"({"fotaStatus":{"Status":null,"fotaLog":null}})"},
         R"({"fotaStatus":{"Status":"FOTA_STATUS_CHECKING","fotaLog":{"0":"b"}}})", 0,
         {R"({"fotaStatus":{"Status":null,"fotaLog":null}})",
          R"({"fotaStatus":{"Status":"FOTA_STATUS_CHECKING","fotaLog":{"0":"b"}}})"}},
        {"merge replaces desiredStatus members", {a}, R"({"desiredStatus":{"version":4}})", 0,
         {R"({"General":{"A":1,"B":2},"desiredStatus":{"version":4}})"}},
        {"empty fotaLog stays alone", {a}, empty_log, 0, {a, empty_log}},
        {"after an empty fotaLog", {a, empty_log}, R"({"General":{"A":9}})", 0,
         {a, empty_log, R"({"General":{"A":9}})"}},
        {"two non-empty logs merge", {log_x}, R"({"fotaStatus":{"fotaLog":"y","step":2}})", 0,
         {R"({"fotaStatus":{"fotaLog":"y","step":2}})"}},
        {"a missing fotaLog is not empty", {R"({"fotaStatus":{"status":"a"}})"}, R"({"fotaStatus":{"status":"b"}})", 0,
         {R"({"fotaStatus":{"status":"b"}})"}},
        {"a fotaLog of another type is not empty", {R"({"fotaStatus":{"fotaLog":0}})"}, R"({"k":1})", 0,
         {R"({"fotaStatus":{"fotaLog":0},"k":1})"}},
        {"payload not JSON", {a}, "{oops", -1, {a}},
        {"payload not an object", {a}, "[1]", -1, {a}},
        {"back not JSON", {"{broken"}, R"({"k":1})", -1, {"{broken"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        Queue queue = c.before;
        EXPECT_EQ(twin_queue_push(queue, c.document), c.rc);
        EXPECT_EQ(queue, c.after);
        if (c.rc != 0) {
            EXPECT_FALSE(logs.records().empty());
            EXPECT_EQ(logs.records()[0].priority, LOG_ERR);
        }
    }
    LogCapture logs;
    Queue queue;
    twin_queue_push(queue, "{oops");
    EXPECT_TRUE(logs.contains(LOG_ERR, "Failed to parse device twin payload <{oops>. Id: 101, At byte: 2, Message: "
                                       "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error "
                                       "while parsing object key - invalid literal; last read: '{o'; expected string "
                                       "literal"));
    queue = {"{broken"};
    twin_queue_push(queue, "{}");
    ASSERT_FALSE(logs.records().empty());
    EXPECT_EQ(logs.records().back().text.rfind("Failed to parse device twin from queue back <{broken>. Id: 101", 0), 0u);
}

TEST(TwinQueue, SerializeAndRestoreRoundTrip)
{
    const Queue three = {R"({"a":1})", R"({"b":{"c":[true,null]}})", R"({"fotaStatus":{"fotaLog":""}})"};
    const std::string text = twin_queue_serialize(three);
    EXPECT_EQ(text, R"([{"a":1},{"b":{"c":[true,null]}},{"fotaStatus":{"fotaLog":""}}])");
    Queue restored;
    EXPECT_EQ(twin_queue_restore(restored, text), 0);
    EXPECT_EQ(restored, three);

    EXPECT_EQ(twin_queue_serialize({}), "null");
    Queue kept = {R"({"k":1})"};
    EXPECT_EQ(twin_queue_restore(kept, "null"), 0);
    EXPECT_EQ(kept, Queue{R"({"k":1})"});
    // Restore appends; it does not clear first.
    EXPECT_EQ(twin_queue_restore(kept, R"([{"z":2}])"), 0);
    EXPECT_EQ(kept, (Queue{R"({"k":1})", R"({"z":2})"}));

    LogCapture logs;
    EXPECT_EQ(twin_queue_restore(kept, "[{"), -1);
    EXPECT_EQ(twin_queue_restore(kept, R"({"a":1})"), -1);
    EXPECT_EQ(kept.size(), 2u);
    ASSERT_EQ(logs.records().size(), 2u);
    EXPECT_EQ(logs.records()[0].text.rfind("Exception when trying to parse serialized work queue <[{>. Id: 101", 0), 0u);
    // A queued text that does not parse ends the array there.
    EXPECT_EQ(twin_queue_serialize({R"({"a":1})", "nope", R"({"b":2})"}), R"([{"a":1}])");
    EXPECT_EQ(logs.records().back().text.rfind("Failed to parse device twin queue item <nope>. Id: 101", 0), 0u);
}

// A document nested `levels` objects deep below the top: {"l1":{"l2":...{"leaf":1}}}.
nlohmann::json nested(int levels)
{
    nlohmann::json value = {{"leaf", 1}};
    for (int level = levels; level >= 1; --level) {
        value = nlohmann::json{{"l" + std::to_string(level), value}};
    }
    return value;
}

// Each rule of the hub's twin format at its boundary: what it takes and, one step beyond, what
// it refuses, with the reason naming the member.
TEST(TwinFormat, EachRuleAtItsBoundary)
{
    // A document of exactly `size` bytes as compact JSON: {"p":"xxx..."}.
    auto sized = [](size_t size) {
        nlohmann::json document = nlohmann::json::object();
        size_t left = size - std::string(R"({"p0":""})").size();
        for (int i = 0; left > 0; ++i) {
            const size_t take = std::min<size_t>(left, TWIN_STRING_LIMIT);
            document["p" + std::to_string(i)] = std::string(take, 'x');
            left -= take;
            if (left > 0) {
                // The next member's own bytes: ,"pN":""
                const size_t overhead = std::string(",\"p\":\"\"").size() + std::to_string(i + 1).size();
                left = left > overhead ? left - overhead : 0;
            }
        }
        return document.dump();
    };
    const struct {
        const char *name;
        std::string document;
        std::string reason; // "" when the hub takes it
    } cases[] = {
        {"parameters, images by place, nulls, numbers",
         R"({"General":{"Model":"SC2","Hours":12.5,"Lock":true,"Gone":null},"image":{"0":{"name":"Rootfs"}}})", ""},
        {"not an object", "[1,2]", "the document is not a JSON object"},
        {"not JSON", "{\"a\":", "the document is not a JSON object"},
        {"an array at the top", R"({"image":[{"name":"Rootfs"}]})", "image is an array"},
        {"an empty array deeper", R"({"a":{"b":{"c":[]}}})", "a/b/c is an array"},
        {"a string of 4096 bytes", nlohmann::json{{"s", std::string(4096, 'x')}}.dump(), ""},
        {"a string of 4097 bytes", nlohmann::json{{"a", {{"s", std::string(4097, 'x')}}}}.dump(),
         "a/s is a string longer than 4096 bytes"},
        {"a key of 1024 bytes", nlohmann::json{{std::string(1024, 'k'), 1}}.dump(), ""},
        {"a key of 1025 bytes", nlohmann::json{{std::string(1025, 'k'), 1}}.dump(),
         "the key " + std::string(1025, 'k') + " is longer than 1024 bytes"},
        {"a key with a dot", R"({"a":{"b.c":1}})", "the key a/b.c holds '.'"},
        {"a key with a dollar", R"({"$version":3})", "the key $version holds '$'"},
        {"a key with a blank", R"({"Wifi SSID":"x"})", "the key Wifi SSID holds ' '"},
        {"a key with a C0 control character", "{\"a\\u0001\":1}", "the key a\x01 holds a control character"},
        {"a key with a C1 control character", "{\"a\\u0085\":1}", "the key a\xC2\x85 holds a control character"},
        {"a key in another script", "{\"K\\u00e4rcher\":1}", ""},
        {"ten objects deep", nested(10).dump(), ""},
        {"eleven objects deep", nested(11).dump(),
         "l1/l2/l3/l4/l5/l6/l7/l8/l9/l10/l11 is nested deeper than 10 objects"},
        {"32768 bytes", sized(32768), ""},
        {"32769 bytes", sized(32769), "the document has 32769 bytes, more than 32768"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(twin_format_refusal(c.document), c.reason);
    }
    EXPECT_EQ(sized(32768).size(), 32768u);
}

// A document the hub refused takes in nothing queued behind it.
TEST(TwinQueue, PushWithoutMergingQueuesOnItsOwn)
{
    Queue queue = {R"({"a":1})"};
    ASSERT_EQ(twin_queue_push(queue, R"({"b":2})", false), 0);
    EXPECT_EQ(queue, (Queue{R"({"a":1})", R"({"b":2})"}));
    ASSERT_EQ(twin_queue_push(queue, R"({"c":3})"), 0);
    EXPECT_EQ(queue, (Queue{R"({"a":1})", R"({"b":2,"c":3})"}));
}

} // namespace

#include "command_frame.h"

#include "azure_cloud.h"
#include "command_response.h"
#include "command_table.h"
#include "status_vocabulary.h"
#include "testsupport.h"

#include <gtest/gtest.h>

namespace {

const char *const STAMP = "2026-12-14T19:00:00Z";
const char *const UUID = "0a1b2c3d-0000-1111-2222-333344445555";

class Fixed_Time : public Current_Time_Iface {
public:
    std::string timestamp() override { return STAMP; }
};

struct Frame : ::testing::Test {
    Fixed_Time time;
    Timestamp_Holder holder{&time};
};

TEST_F(Frame, TestRepliesHelloWorldWithItsMembersInOrder)
{
    Cmd_Topic topic(&holder);
    std::string message = std::string("{\"command\":\"TEST\",\"metadata\":{\"message_UUID\":\"") + UUID + "\"}}";
    EXPECT_EQ(topic.test(message, nullptr, nullptr),
              std::string("{\"StatusCode\":0,\"StatusDetail\":\"COMMAND_STATUS_DETAIL_HELLO_WORLD\","
                          "\"StatusDetailCode\":13,\"message\":\"HELLO WORLD\",\"message_timestamp\":\"") +
                  STAMP + "\",\"metadata\":{\"message_UUID\":\"" + UUID + "\"},\"status\":\"COMMAND_STATUS_SUCCESS\"}");
}

// Every handler refuses a message the strict parser refuses with its own log line, PARSE_FAIL and
// no UUID, quoting the message and the parser's error.
TEST_F(Frame, EveryHandlerAnswersAnUnreadableMessageWithItsOwnLine)
{
    Cmd_Topic topic(&holder);
    Command_Map map = make_command_map(&topic, nullptr, nullptr);
    const std::pair<const char *, const char *> rows[] = {
        {"TEST", "test"},           {"DIR_STAT", "dir stat"},
        {"NET_STAT", "net stat"},   {"PS_STAT", "ps stat"},
        {"SWITCH_ENDPOINT", "switch endpoint"}, {"REMOTE_REBOOT", "reboot"},
    };
    const std::string unreadable = std::string("{\"command\":\"X\",\"metadata\":{\"message_UUID\":\"") + UUID + "\"}} x";
    for (const auto &row : rows) {
        SCOPED_TRACE(row.first);
        ASSERT_EQ(map.count(row.first), 1u);
        LogCapture logs;
        std::string message = unreadable;
        const nlohmann::json reply = nlohmann::json::parse(map.at(row.first)(message, nullptr));
        EXPECT_EQ(reply["status"], "COMMAND_STATUS_FAILURE");
        EXPECT_EQ(reply["StatusDetailCode"], COMMAND_STATUS_DETAIL_PARSE_FAIL);
        EXPECT_TRUE(reply["metadata"]["message_UUID"].is_null());
        const std::string text = reply["message"];
        const std::string head = "Failed to parse command payload.. Command payload <" + unreadable +
                                 ">. Id: 101, At byte: 84, Message: [json.exception.parse_error.101]";
        EXPECT_EQ(text.compare(0, head.size(), head), 0) << text;
        const std::string line = std::string("Exception when trying to parse ") + row.second + " command payload <" +
                                 unreadable + ">. Id: 101, At byte: 84, Message: ";
        bool logged = false;
        for (const LogRecord &record : logs.records()) {
            logged = logged || (record.priority == LOG_ERR && record.text.compare(0, line.size(), line) == 0);
        }
        EXPECT_TRUE(logged) << line;
    }
}

// A number beyond a double's range is refused as unreadable too (the parser's out-of-range error,
// which names no byte: 0), never thrown past the handler.
TEST_F(Frame, ANumberBeyondADoubleIsAnUnreadableMessage)
{
    Cmd_Topic topic(&holder);
    Command_Map map = make_command_map(&topic, nullptr, nullptr);
    const std::string unreadable =
        std::string("{\"command\":\"TEST\",\"n\":1e999,\"metadata\":{\"message_UUID\":\"") + UUID + "\"}}";
    for (const char *name : {"TEST", "REMOTE_REBOOT", "UPLOAD_HOURS", "UPLOAD_LOG", "REMOVE_ALL_EVENTS"}) {
        SCOPED_TRACE(name);
        LogCapture logs;
        std::string message = unreadable;
        const nlohmann::json reply = nlohmann::json::parse(map.at(name)(message, nullptr));
        EXPECT_EQ(reply["status"], "COMMAND_STATUS_FAILURE");
        EXPECT_EQ(reply["StatusDetailCode"], COMMAND_STATUS_DETAIL_PARSE_FAIL);
        EXPECT_TRUE(reply["metadata"]["message_UUID"].is_null());
    }
    std::string message = unreadable;
    const nlohmann::json reply = nlohmann::json::parse(map.at("TEST")(message, nullptr));
    const std::string head = "Failed to parse command payload.. Command payload <" + unreadable +
                             ">. Id: 406, At byte: 0, Message: [json.exception.out_of_range.406] number overflow";
    EXPECT_EQ(reply["message"].get<std::string>().compare(0, head.size(), head), 0) << reply["message"];
}

TEST_F(Frame, NonUtf8BytesAreReplaced)
{
    const std::string reply = command_response_fitted(&holder, 0, 17, std::string("a\xff\xfe" "b\xc3\xa9"), UUID);
    EXPECT_EQ(nlohmann::json::parse(reply)["message"], "NT. a\xEF\xBF\xBD\xEF\xBF\xBD" "b\xc3\xa9");
}

// The reply goes out as {"data": "<reply as a JSON string>"}: its text is escaped twice, so what
// fits depends on the characters, not only on their count.
TEST_F(Frame, TextIsCutOnlyWhenTheBodyWouldReachTheLimit)
{
    const size_t empty_body = command_reply_body_size(make_command_response(&holder, 0, 17, "", UUID));
    // "NT" becomes "NT. " + text: four bytes more than the empty reply, each 'a' one byte.
    const size_t fitting = AZURE_CLOUD_BODY_LIMIT - 1 - empty_body - 2;
    struct Row {
        const char *name;
        std::string text;
        bool cut;
    };
    const Row rows[] = {
        {"short", "hello\nworld", false},
        {"one byte under the limit", std::string(fitting, 'a'), false},
        {"at the limit", std::string(fitting + 1, 'a'), true},
        {"quotes, four bytes each", std::string(70000, '"'), true},
        {"backslashes and newlines", std::string(45000, '\\') + std::string(45000, '\n'), true},
        {"control characters, seven bytes each", std::string(40000, '\x01'), true},
        {"three-byte characters", [] {
             std::string s;
             for (int i = 0; i < 90000; ++i) {
                 s += "\xe2\x82\xac";
             }
             return s;
         }(), true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string reply = command_response_fitted(&holder, 0, 17, row.text, UUID);
        const size_t size = command_reply_body_size(reply);
        EXPECT_LT(size, static_cast<size_t>(AZURE_CLOUD_BODY_LIMIT));
        const nlohmann::json parsed = nlohmann::json::parse(reply); // whole characters only
        const std::string message = parsed["message"];
        EXPECT_EQ(parsed["metadata"]["message_UUID"], UUID);
        if (!row.cut) {
            EXPECT_TRUE(message == "NT. " + row.text);
            EXPECT_EQ(size, row.text.size() == fitting ? AZURE_CLOUD_BODY_LIMIT - 1 : size);
            continue;
        }
        const std::string mark = COMMAND_TEXT_CUT_MARK;
        ASSERT_GT(message.size(), mark.size() + 4);
        EXPECT_EQ(message.substr(message.size() - mark.size()), mark);
        const std::string kept = message.substr(4, message.size() - 4 - mark.size());
        EXPECT_TRUE(row.text.compare(0, kept.size(), kept) == 0);
        // The longest that fits: a few more bytes would not.
        EXPECT_GT(size + 8, static_cast<size_t>(AZURE_CLOUD_BODY_LIMIT));
    }
}

} // namespace

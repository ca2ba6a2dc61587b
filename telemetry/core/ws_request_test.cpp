#include "ws_request.h"

#include "agent_fixtures.h"
#include "mock_ports.h"

#include <gtest/gtest.h>

#include <regex>

using ::testing::Return;

namespace {

// The checks accept what the patterns' regular expressions accept, text by text.
TEST(WsRequest, ChecksAgreeWithThePatterns)
{
    const char *texts[] = {"",
                           "/",
                           "//",
                           "/a",
                           "/a/",
                           "/a//b",
                           "a/b",
                           "/parameters/Telemetry/IMEI",
                           "/pipe/telem_watchdog/sig_hdlr",
                           "/Z-_9",
                           "/a.b",
                           "/a~b",
                           "/a b",
                           "/0",
                           "true",
                           "{\"a\":\"b\"}",
                           "1,\"IP\",\"vzwinternet\"",
                           "a#b",
                           "50%",
                           "a&b",
                           "a+b",
                           "a=b",
                           "a\\b",
                           "caf\xc3\xa9",
                           "tab\there",
                           "line\n",
                           "/tmp/fotaStage/app-1.2_3.bin",
                           "../x",
                           "..",
                           "/tmp/fotaStage/../../etc/shadow",
                           "/tmp/fotaStage/..",
                           "/tmp/fotaStage/..hidden",
                           "/tmp/fotaStage/a..b",
                           "./x",
                           "x[y]",
                           "(x)",
                           "\"",
                           "\"\"\""};
    const struct {
        const char *name;
        const char *pattern;
        bool (*check)(const std::string &);
    } patterns[] = {{"path", ws_path_pattern, ws_path_matches},
                    {"value", ws_value_pattern, ws_value_matches},
                    {"file name", ws_file_name_pattern, ws_file_name_matches}};
    for (const auto &p : patterns) {
        std::regex expression(p.pattern, std::regex::ECMAScript);
        for (const char *text : texts) {
            EXPECT_EQ(p.check(text), std::regex_match(text, expression)) << p.name << " on <" << text << ">";
        }
    }
}

// A file name never leads out of its folder: a ".." segment anywhere is refused, while dots
// inside a name are not.
TEST(WsRequest, FileNamesWithADotDotSegmentAreRefused)
{
    const std::pair<const char *, bool> cases[] = {
        {"/tmp/fotaStage/app.bin", true},     {"/tmp/fotaStage/..app", true},
        {"/tmp/fotaStage/app..bin", true},    {"/tmp/fotaStage/./app.bin", true},
        {"../tmp/app.bin", false},            {"/tmp/fotaStage/../../etc/shadow", false},
        {"/tmp/fotaStage/..", false},         {"..", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ws_file_name_matches(c.first), c.second) << c.first;
    }
}

// A long value is checked without a recursive matcher: no stack overflow, whatever the length.
TEST(WsRequest, LongTextsAreCheckedInOnePass)
{
    std::string long_value(4 * 1024 * 1024, 'a');
    EXPECT_TRUE(ws_value_matches(long_value));
    long_value.back() = '#';
    EXPECT_FALSE(ws_value_matches(long_value));
    std::string long_path;
    for (int i = 0; i < 200000; ++i) {
        long_path += "/seg";
    }
    EXPECT_TRUE(ws_path_matches(long_path));
}

// Five tries, the back-off reset before the first and one wait after every failure, the fifth
// too, each as long as the back-off says (on the fake clock).
TEST(WsRequest, FiveTriesWithAWaitAfterEachFailure)
{
    Fake_Clock fake(100);
    Mock_Backoff_Iface backoff;
    ::testing::InSequence order;
    EXPECT_CALL(backoff, reset());
    EXPECT_CALL(backoff, next()).WillOnce(Return(1)).WillOnce(Return(2)).WillOnce(Return(0)).WillOnce(Return(8)).WillOnce(
        Return(16));
    std::string reply;
    int attempts = 0;
    std::vector<int> tries_left;
    int rc = ws_try(
        &backoff, reply,
        [&](std::string &buffer) {
            EXPECT_EQ(buffer, "");
            attempts += 1;
            buffer = "refused " + std::to_string(attempts);
            return 7;
        },
        [&](int result, const std::string &message, int tries) {
            EXPECT_EQ(result, 7);
            EXPECT_EQ(message, "refused " + std::to_string(attempts));
            tries_left.push_back(tries);
        });
    EXPECT_EQ(rc, 7);
    EXPECT_EQ(attempts, 5);
    EXPECT_EQ(tries_left, (std::vector<int>{4, 3, 2, 1, 0}));
    EXPECT_EQ(reply, "refused 5");
    EXPECT_EQ(fake.seconds(), 100u + 27u);
}

TEST(WsRequest, SuccessEndsTheTries)
{
    Fake_Clock fake(100);
    Mock_Backoff_Iface backoff;
    EXPECT_CALL(backoff, reset());
    EXPECT_CALL(backoff, next()).Times(2).WillRepeatedly(Return(3));
    std::string reply;
    int attempts = 0;
    int rc = ws_try(
        &backoff, reply,
        [&](std::string &buffer) {
            attempts += 1;
            buffer = attempts == 3 ? "answer" : "error";
            return attempts == 3 ? 0 : 7;
        },
        [](int, const std::string &, int) {});
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(attempts, 3);
    EXPECT_EQ(reply, "answer");
    EXPECT_EQ(fake.seconds(), 106u);
}

} // namespace

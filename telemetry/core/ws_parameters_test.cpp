// The web-service client against the scripted stub: reply shapes and failures that the machine
// application's real service does not produce, and what goes on the wire. The client against the
// real service is in ws_service_test.cpp.
#include "ws_parameters.h"

#include "agent_fixtures.h"
#include "curl_data_transfer.h"
#include "exp_backoff.h"
#include "testsupport.h"
#include "web_stub.h"
#include "ws_request.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace {

class WsParametersStub : public ::testing::Test {
protected:
    WS_Parameters client(WS_Resource resource, const std::string &path)
    {
        return WS_Parameters("127.0.0.1", stub.port(), &transfer, resource, path, &backoff, WS_NO_SPLIT);
    }

    TempBoardRoot root;
    Fake_Clock fake;
    Web_Stub stub;
    Curl_Data_Transfer transfer;
    Exp_Backoff backoff{1, 16, BACKOFF_CAP_AT_MAX | BACKOFF_JITTER};
};

// Envelope shapes: (reply, path) -> (result, text, log line).
TEST_F(WsParametersStub, ReplyShapes)
{
    const struct {
        const char *name;
        const char *reply;
        const char *path;
        int rc;
        const char *out;
        const char *log;
    } cases[] = {
        {"no error member is a success", R"({"data":{"a":"x"}})", "/data/a", 0, "x", nullptr},
        {"null data", R"({"error":null,"data":null})", "/data", -1, "Bad type null",
         "WS_Parameters: Received unsupported type <null>"},
        {"below null data", R"({"error":null,"data":null})", "/data/General", -1, "JSON pointer path not found: General",
         "JSON pointer path not found <General>"},
        {"string error keeps its quotes", R"({"error":"internal error","data":null})", "/data", -1,
         "WS error: \"internal error\"", "WS reports an error <\"internal error\">"},
        {"object error", R"({"error":{"code":3},"data":1})", "/data", -1, "WS error: {\"code\":3}",
         "WS reports an error <{\"code\":3}>"},
        {"array index is not a member", R"({"error":null,"data":{"list":[5,6]}})", "/data/list/0", -1,
         "JSON pointer path not found: 0", "JSON pointer path not found <0>"},
        {"a path through a value", R"({"error":null,"data":{"n":5}})", "/data/n/more", -1,
         "JSON pointer path not found: more", nullptr},
        {"reply that is no object", "[1,2]", "/data", -1, "JSON pointer path not found: data", nullptr},
        {"members in compact form", R"({"error":null,"data":{"s":{ "b" : [ 1, 2 ], "a" : "é" }}})", "/data/s", 0,
         R"({"a":"é","b":[1,2]})", nullptr},
        {"negative and large numbers", R"({"error":null,"data":{"n":-9007199254740993}})", "/data/n", 0,
         "-9007199254740993", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        stub.script({Stub_Answer::reply(200, c.reply)});
        LogCapture log;
        WS_Parameters reader = client(WS_RESOURCE_PARAMETERS, c.path);
        std::string out;
        EXPECT_EQ(reader.read(out), c.rc);
        EXPECT_EQ(out, c.out);
        if (c.log) {
            EXPECT_TRUE(log.contains(LOG_ERR, c.log));
        }
    }
    // Every read fetched its resource's root, whatever the path.
    for (const auto &request : stub.requests()) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.target, "/parameters");
    }
}

TEST_F(WsParametersStub, EachResourceReadsItsRoot)
{
    const struct {
        WS_Resource resource;
        const char *root;
    } cases[] = {{WS_RESOURCE_PARAMETERS, "/parameters"},
                 {WS_RESOURCE_IMAGES, "/images"},
                 {WS_RESOURCE_EVENTS, "/events"},
                 {WS_RESOURCE_HISTOGRAMS, "/histograms"},
                 {WS_RESOURCE_NONE, "/"}};
    for (const auto &c : cases) {
        WS_Parameters reader = client(c.resource, "/data");
        std::string out;
        EXPECT_EQ(reader.read(out), 0);
    }
    auto requests = stub.requests();
    ASSERT_EQ(requests.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(requests[i].target, cases[i].root);
    }
}

// Paths that fail the pattern are refused before any request; set_path takes anything, the next
// read checks it.
TEST_F(WsParametersStub, BadPathsMakeNoRequest)
{
    WS_Parameters reader = client(WS_RESOURCE_EVENTS, "/data");
    const char *paths[] = {"", "/", "/data/", "data", "/data/a.b", "/data/~0", "/data//x", "/data/#"};
    for (const char *path : paths) {
        SCOPED_TRACE(path);
        LogCapture log;
        reader.set_path(path);
        std::string out = "kept";
        EXPECT_EQ(reader.read(out), -1);
        EXPECT_EQ(out, "kept");
        EXPECT_TRUE(log.contains(LOG_ERR, std::string("WS Get failed regex <") + ws_path_pattern +
                                               "> on json pointer <" + path + "> in resource </events>"));
    }
    EXPECT_EQ(stub.request_count(), 0u);
}

TEST_F(WsParametersStub, ReplyThatIsNotJson)
{
    stub.script({Stub_Answer::reply(200, "<html>busy</html>"), Stub_Answer::reply(200, "<html>busy</html>")});
    LogCapture log;
    WS_Parameters parameters = client(WS_RESOURCE_PARAMETERS, "/data/General/Serial");
    std::string out = "kept";
    EXPECT_EQ(parameters.read(out), -1);
    EXPECT_EQ(out, "kept");
    EXPECT_TRUE(log.contains(LOG_ERR, "Failed to parse json response <<html>busy</html>>, from </data/General/Serial>"));

    std::string err = "caller's";
    EXPECT_EQ(parameters.write(err, "/parameters/General/Serial", "A1"), -1);
    EXPECT_EQ(err, "Caught json::parse_error");
    EXPECT_TRUE(log.contains(
        LOG_ERR, "Failed to parse json response <<html>busy</html>> at </parameters/General/Serial:" +
                     std::to_string(stub.port()) + "/update>"));
    EXPECT_EQ(stub.request_count(), 2u);
}

// A cut parameter tree is logged with its secrets hidden, and so is a refused secret's reply.
TEST_F(WsParametersStub, ATreeThatIsNotJsonIsLoggedWithoutItsSecrets)
{
    const std::string cut = R"({"error":null,"data":{"Telemetry":{"CloudAppToken":"tok-4711","WifiSSID":"Depot",)";
    stub.script({Stub_Answer::reply(200, cut), Stub_Answer::reply(200, "<html>tok-4711</html>")});
    LogCapture log;
    WS_Parameters parameters = client(WS_RESOURCE_PARAMETERS, "/data");
    std::string out;
    EXPECT_EQ(parameters.read(out), -1);
    EXPECT_TRUE(log.contains(LOG_ERR, R"(Failed to parse json response <{"error":null,"data":{"Telemetry":)"
                                      R"({"CloudAppToken":"<hidden>","WifiSSID":"Depot",>, from </data>)"));

    parameters.secret_values = true;
    std::string err;
    EXPECT_EQ(parameters.write(err, "/parameters/Telemetry/CloudAppToken", "tok-4711"), -1);
    EXPECT_TRUE(log.contains(LOG_ERR, "Failed to parse json response <<html><hidden></html>> at "
                                      "</parameters/Telemetry/CloudAppToken:" +
                                          std::to_string(stub.port()) + "/update>"));
    for (const std::string &line : log.texts()) {
        EXPECT_EQ(line.find("tok-4711"), std::string::npos) << line;
    }
}

// A dropped connection and a stalled reply are failed tries like any other: the next try gets the
// answer. The stalled one is cut by the transport's time limit.
TEST_F(WsParametersStub, DroppedAndStalledRepliesAreTriedAgain)
{
    Curl_Data_Transfer impatient(Transfer_Limits{5, 1, 1});
    WS_Parameters reader("127.0.0.1", stub.port(), &impatient, WS_RESOURCE_PARAMETERS, "/data/Telemetry/Wifi", &backoff,
                         WS_NO_SPLIT);
    stub.script({Stub_Answer::drop(), Stub_Answer::stall(),
                 Stub_Answer::reply(200, R"({"error":null,"data":{"Telemetry":{"Wifi":true}}})")});
    LogCapture log;
    std::string out;
    EXPECT_EQ(reader.read(out), 0);
    EXPECT_EQ(out, "true");
    EXPECT_EQ(stub.request_count(), 3u);
    EXPECT_TRUE(log.contains(LOG_DEBUG, std::string("Failed to get parameter value at </data/Telemetry/Wifi>, message <") +
                                            curl_easy_strerror(CURLE_GOT_NOTHING) + ">. Retries <4>."));
    EXPECT_TRUE(log.contains(LOG_DEBUG, std::string("Failed to get parameter value at </data/Telemetry/Wifi>, message <") +
                                            curl_easy_strerror(CURLE_OPERATION_TIMEDOUT) + ">. Retries <3>."));
}

TEST_F(WsParametersStub, EveryTryFailing)
{
    stub.set_default(Stub_Answer::drop());
    LogCapture log;
    uint64_t start = fake.seconds();
    WS_Parameters parameters = client(WS_RESOURCE_PARAMETERS, "/data");
    std::string out = "kept";
    EXPECT_EQ(parameters.read(out), -1);
    EXPECT_EQ(out, "kept");
    EXPECT_EQ(stub.request_count(), 5u);
    std::string nothing = curl_easy_strerror(CURLE_GOT_NOTHING);
    EXPECT_TRUE(log.contains(LOG_ERR, "Failed to get parameter value at </data>, message <" + nothing +
                                          ">. Retries exhausted."));
    // Five waits of at most 2, 4, 8, 16 and 16 s.
    EXPECT_LE(fake.seconds() - start, 46u);

    std::string err = "caller's";
    EXPECT_EQ(parameters.write(err, "/parameters/General/Serial", "A1"), CURLE_GOT_NOTHING);
    EXPECT_EQ(err, "caller's");
    EXPECT_EQ(stub.request_count(), 10u);
    std::string port = std::to_string(stub.port());
    EXPECT_TRUE(log.contains(LOG_DEBUG, "Failed to write parameter value at </parameters/General/Serial:" + port +
                                            "/update>, message <" + nothing + ">. Retries <0>"));
    EXPECT_TRUE(log.contains(LOG_DEBUG, "data transfer post returned error <52> getting </parameters/General/Serial:" +
                                            port + "/update>, message <" + nothing + ">. Retries exhausted"));
}

// Nothing listening: five tries, five waits (on the fake clock), the transport's result, and the
// error text as the caller gave it.
TEST(WsParametersDeadPort, ExactlyFiveTries)
{
    TempBoardRoot root;
    Fake_Clock fake;
    Dead_Port dead;
    LogCapture log;
    Curl_Data_Transfer transfer;
    Exp_Backoff backoff(1, 16, BACKOFF_CAP_AT_MAX | BACKOFF_JITTER);
    WS_Parameters parameters("127.0.0.1", dead.port(), &transfer, WS_RESOURCE_PARAMETERS, "/data", &backoff,
                             WS_NO_SPLIT);
    std::string err = "caller's";
    uint64_t start = fake.seconds();
    EXPECT_EQ(parameters.write(err, "/parameters/Telemetry/IMEI", "860000000000001"), CURLE_COULDNT_CONNECT);
    EXPECT_EQ(err, "caller's");
    EXPECT_LE(fake.seconds() - start, 46u);
    std::vector<std::string> tries;
    for (const auto &record : log.records()) {
        if (record.text.rfind("Failed to write parameter value at", 0) == 0) {
            tries.push_back(record.text.substr(record.text.rfind("Retries")));
        }
    }
    EXPECT_EQ(tries, (std::vector<std::string>{"Retries <4>", "Retries <3>", "Retries <2>", "Retries <1>", "Retries <0>"}));
    EXPECT_TRUE(log.contains(LOG_DEBUG, "data transfer post returned error <7> getting </parameters/Telemetry/IMEI:" +
                                            std::to_string(dead.port()) + "/update>, message <" +
                                            curl_easy_strerror(CURLE_COULDNT_CONNECT) + ">. Retries exhausted"));
}

// Values and paths of writes: refused ones never reach the wire; accepted ones go as
// {"value":"<text>"}, always a JSON string, to the path and "/update".
TEST_F(WsParametersStub, WritePatterns)
{
    const struct {
        const char *name;
        const char *path;
        const char *value;
        const char *body; // nullptr: refused
        const char *stdout_line;
    } cases[] = {
        {"plain", "/parameters/Telemetry/IMEI", "860000000000001", R"({"value":"860000000000001"})", nullptr},
        {"boolean text", "/parameters/Telemetry/Wifi", "true", R"({"value":"true"})", nullptr},
        {"empty", "/parameters/Telemetry/WifiSSID", "", R"({"value":""})", nullptr},
        {"quotes and punctuation", "/parameters/Telemetry/APNServer", R"(1,"IP","vzwinternet")",
         R"({"value":"1,\"IP\",\"vzwinternet\""})", nullptr},
        {"hash", "/parameters/Telemetry/WifiSSID", "a#b", nullptr, "Regex fail: value\n"},
        {"percent", "/parameters/Telemetry/WifiSSID", "50%", nullptr, "Regex fail: value\n"},
        {"ampersand", "/parameters/Telemetry/WifiSSID", "a&b", nullptr, "Regex fail: value\n"},
        {"plus", "/parameters/Telemetry/WifiSSID", "a+b", nullptr, "Regex fail: value\n"},
        {"equals", "/parameters/Telemetry/WifiSSID", "a=b", nullptr, "Regex fail: value\n"},
        {"backslash", "/parameters/Telemetry/WifiSSID", "a\\b", nullptr, "Regex fail: value\n"},
        {"non-ASCII", "/parameters/Telemetry/WifiSSID", "caf\xc3\xa9", nullptr, "Regex fail: value\n"},
        {"path with a dot", "/parameters/../update", "1", nullptr, "Regex fail: address\n"},
        {"path with a query", "/parameters/General/Serial?x", "1", nullptr, "Regex fail: address\n"},
        {"empty path", "", "1", nullptr, "Regex fail: address\n"},
    };
    WS_Parameters writer = client(WS_RESOURCE_NONE, "/data");
    size_t sent = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        std::string err = "caller's";
        testing::internal::CaptureStdout();
        int rc = writer.write(err, c.path, c.value);
        std::string printed = testing::internal::GetCapturedStdout();
        if (c.body) {
            EXPECT_EQ(rc, 0);
            ++sent;
            ASSERT_EQ(stub.request_count(), sent);
            Stub_Request request = stub.requests().back();
            EXPECT_EQ(request.method, "POST");
            EXPECT_EQ(request.target, std::string(c.path) + "/update");
            EXPECT_EQ(request.header("Content-Type"), "application/json");
            EXPECT_EQ(request.body, c.body);
            EXPECT_EQ(printed, "");
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(stub.request_count(), sent);
            EXPECT_EQ(printed, c.stdout_line);
            std::string line = std::string(c.stdout_line) == "Regex fail: value\n"
                                   ? std::string("WS write failed regex <") + ws_value_pattern + "> on value <" + c.value + ">"
                                   : std::string("WS Get failed regex <") + ws_path_pattern + "> on path <" + c.path + ">";
            EXPECT_TRUE(log.contains(LOG_ERR, line));
        }
        EXPECT_EQ(err, "caller's");
    }
}

} // namespace

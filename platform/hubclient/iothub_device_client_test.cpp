#include "iothub_device_client.h"

#include "clock.h"
#include "cloud_fixture.h"
#include "iothub.h"
#include "sas_token.h"
#include "tls_test_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mosquitto.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <zlib.h>

namespace {

const char *const HUB = "vorlund-hub.azure-devices.net";
const char *const DEVICE = "SC2-4711";

// What one callback context reports to: the recorder and a name of its own.
struct Tag {
    Recorder *recorder;
    std::string name;
};

void record_status(IOTHUB_CLIENT_CONNECTION_STATUS status, IOTHUB_CLIENT_CONNECTION_STATUS_REASON reason, void *context)
{
    auto *tag = static_cast<Tag *>(context);
    tag->recorder->add(std::string("status ") + IOTHUB_CLIENT_CONNECTION_STATUSStrings(status) + " " +
                       IOTHUB_CLIENT_CONNECTION_STATUS_REASONStrings(reason));
}

void record_confirmation(IOTHUB_CLIENT_CONFIRMATION_RESULT result, void *context)
{
    auto *tag = static_cast<Tag *>(context);
    tag->recorder->add("confirm " + tag->name + " " + MU_ENUM_TO_STRING(IOTHUB_CLIENT_CONFIRMATION_RESULT, result));
}

void record_reported(int status, void *context)
{
    auto *tag = static_cast<Tag *>(context);
    tag->recorder->add("reported " + tag->name + " " + std::to_string(status));
}

void record_twin(DEVICE_TWIN_UPDATE_STATE state, const unsigned char *payload, size_t size, void *context)
{
    auto *tag = static_cast<Tag *>(context);
    tag->recorder->add("twin " + tag->name + " " + DEVICE_TWIN_UPDATE_STATEStrings(state) + " " +
                       (payload != nullptr ? std::string(reinterpret_cast<const char *>(payload), size) : "null"));
}

IOTHUBMESSAGE_DISPOSITION_RESULT record_message(IOTHUB_MESSAGE_HANDLE message, void *context)
{
    auto *tag = static_cast<Tag *>(context);
    const unsigned char *bytes = nullptr;
    size_t size = 0;
    std::string text = "message " + std::string(IOTHUBMESSAGE_CONTENT_TYPEStrings(IoTHubMessage_GetContentType(message)));
    if (IoTHubMessage_GetByteArray(message, &bytes, &size) == IOTHUB_MESSAGE_OK) {
        text += " " + std::string(reinterpret_cast<const char *>(bytes), size);
    }
    text += IoTHubMessage_GetString(message) == nullptr ? " (no text)" : " (text)";
    // A property that is missing or null shows as nothing, an empty one as "name=".
    for (const char *name : {"kind", "note", "empty", "none", "$.mid", "$.to"}) {
        const char *value = IoTHubMessage_GetProperty(message, name);
        if (value != nullptr) {
            text += std::string(" ") + name + "=" + value;
        }
    }
    const char *id = IoTHubMessage_GetMessageId(message);
    const char *correlation = IoTHubMessage_GetCorrelationId(message);
    text += std::string(" mid=") + (id != nullptr ? id : "(null)");
    text += std::string(" cid=") + (correlation != nullptr ? correlation : "(null)");
    tag->recorder->add(text);
    return IOTHUBMESSAGE_ACCEPTED;
}

// As the agent answers direct methods.
int answer_method(const char *name, const unsigned char *payload, size_t size, unsigned char **response,
                  size_t *response_size, void *context)
{
    auto *tag = static_cast<Tag *>(context);
    tag->recorder->add("method " + std::string(name) + " " + std::string(reinterpret_cast<const char *>(payload), size));
    const char *text = std::strcmp(name, "test") == 0 ? "{ \"Response\": \"did test\" }" : "{ }";
    *response_size = std::strlen(text);
    *response = static_cast<unsigned char *>(std::malloc(*response_size));
    std::memcpy(*response, text, *response_size);
    return std::strcmp(name, "test") == 0 ? 200 : -1;
}

class DeviceClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(fixture.started) << fixture.broker->log();
        ASSERT_TRUE(fixture.connected);
        ASSERT_TRUE(fixture.enroll(DEVICE));
    }

    void TearDown() override
    {
        if (client != nullptr) {
            IoTHubDeviceClient_Destroy(client);
        }
    }

    // A client with the status callback set, as the agent makes it.
    IOTHUB_DEVICE_CLIENT_HANDLE create(tickcounter_ms_t timeout_ms = 120000)
    {
        client = IoTHubDeviceClient_CreateFromDeviceAuth(HUB, DEVICE, MQTT_Protocol);
        EXPECT_NE(client, nullptr);
        EXPECT_EQ(IoTHubDeviceClient_SetOption(client, OPTION_MESSAGE_TIMEOUT, &timeout_ms), IOTHUB_CLIENT_OK);
        EXPECT_EQ(IoTHubDeviceClient_SetConnectionStatusCallback(client, record_status, &status_tag), IOTHUB_CLIENT_OK);
        return client;
    }

    bool authenticated(size_t count = 1)
    {
        return recorder.wait_count("status IOTHUB_CLIENT_CONNECTION_AUTHENTICATED", count);
    }

    IOTHUB_CLIENT_RESULT send(const std::string &body, Tag *tag, const Hub_Properties &properties = {})
    {
        IOTHUB_MESSAGE_HANDLE message = IoTHubMessage_CreateFromString(body.c_str());
        for (const auto &p : properties) {
            IoTHubMessage_SetProperty(message, p.first.c_str(), p.second.c_str());
        }
        IOTHUB_CLIENT_RESULT result = IoTHubDeviceClient_SendEventAsync(client, message, record_confirmation, tag);
        IoTHubMessage_Destroy(message); // the client keeps its own copy
        return result;
    }

    Cloud_Fixture fixture;
    Recorder recorder;
    // A tag for a callback's context. The fixture keeps it until after TearDown, where destroying
    // the client still calls back (a message's confirmation BECAUSE_DESTROY) with its context.
    Tag &make_tag(const char *name, Recorder *to = nullptr)
    {
        tags.push_back(Tag{to != nullptr ? to : &recorder, name});
        return tags.back();
    }
    // A recorder of one case of a table, kept as long as the tags.
    Recorder &make_recorder()
    {
        recorders.emplace_back();
        return recorders.back();
    }

    Tag status_tag{&recorder, "status"};
    std::deque<Recorder> recorders;
    std::deque<Tag> tags;
    IOTHUB_DEVICE_CLIENT_HANDLE client = nullptr;
};

// The confirmation each tracked send gets, as the broker behaves: acknowledged, time-out at the
// scaled 120 s while the broker is away or paused (never earlier), and at destroy BECAUSE_DESTROY
// for each pending send, in the order they were sent.
TEST_F(DeviceClient, EverySendGetsOneConfirmation)
{
    enum Broker_Action { NONE, STOP, PAUSE };
    const struct {
        const char *name;
        Broker_Action action;
        bool destroy; // destroy the client while the sends are pending
        const char *expected;
    } cases[] = {
        {"acknowledged", NONE, false, "IOTHUB_CLIENT_CONFIRMATION_OK"},
        {"broker stopped", STOP, false, "IOTHUB_CLIENT_CONFIRMATION_MESSAGE_TIMEOUT"},
        {"broker paused", PAUSE, false, "IOTHUB_CLIENT_CONFIRMATION_MESSAGE_TIMEOUT"},
        {"destroyed while the broker is stopped", STOP, true, "IOTHUB_CLIENT_CONFIRMATION_BECAUSE_DESTROY"},
        {"destroyed while the broker is paused", PAUSE, true, "IOTHUB_CLIENT_CONFIRMATION_BECAUSE_DESTROY"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Recorder sends;
        Tag first{&sends, "first"}, second{&sends, "second"}, third{&sends, "third"};
        Recorder states;
        Tag state_tag{&states, "status"};
        IOTHUB_DEVICE_CLIENT_HANDLE handle = IoTHubDeviceClient_CreateFromDeviceAuth(HUB, DEVICE, MQTT_Protocol);
        ASSERT_NE(handle, nullptr);
        tickcounter_ms_t timeout = 120000;
        ASSERT_EQ(IoTHubDeviceClient_SetOption(handle, OPTION_MESSAGE_TIMEOUT, &timeout), IOTHUB_CLIENT_OK);
        IoTHubDeviceClient_SetConnectionStatusCallback(handle, record_status, &state_tag);
        ASSERT_TRUE(states.wait_count("status IOTHUB_CLIENT_CONNECTION_AUTHENTICATED", 1));
        if (c.action == STOP) {
            fixture.broker->stop();
        } else if (c.action == PAUSE) {
            fixture.broker->pause();
        }
        const auto sent_at = std::chrono::steady_clock::now();
        for (Tag *tag : {&first, &second, &third}) {
            IOTHUB_MESSAGE_HANDLE message = IoTHubMessage_CreateFromString(("report " + tag->name).c_str());
            ASSERT_EQ(IoTHubDeviceClient_SendEventAsync(handle, message, record_confirmation, tag), IOTHUB_CLIENT_OK);
            IoTHubMessage_Destroy(message);
        }
        if (c.destroy) {
            IoTHubDeviceClient_Destroy(handle);
            // Destroy returns once the callback thread has run the confirmations.
            EXPECT_EQ(sends.events().size(), 3u);
        } else {
            ASSERT_TRUE(sends.wait_count("confirm", 3));
            if (c.action != NONE) {
                EXPECT_GE(std::chrono::steady_clock::now() - sent_at, std::chrono::milliseconds(1200))
                    << "a time-out before the scaled 120 s";
            }
            IoTHubDeviceClient_Destroy(handle);
        }
        EXPECT_EQ(sends.events(), (std::vector<std::string>{"confirm first " + std::string(c.expected),
                                                             "confirm second " + std::string(c.expected),
                                                             "confirm third " + std::string(c.expected)}));
        if (c.action == NONE) {
            ASSERT_TRUE(fixture.cloud.wait_messages(3));
            EXPECT_EQ(fixture.cloud.messages()[2].body, "report third");
        }
        fixture.broker->resume();
        if (c.action == STOP) {
            ASSERT_TRUE(fixture.broker->start());
            ASSERT_TRUE(fixture.cloud.wait_ready());
        }
    }
}

// The broker goes away and comes back on its port: UNAUTHENTICATED (the connection lost, then no
// broker to reach), then AUTHENTICATED again with
// the subscriptions back (a command arrives, the twin is handed over again), and what was sent
// while it was away goes out once it is back.
TEST_F(DeviceClient, ReconnectsAfterABrokerRestartAndSubscribesAgain)
{
    Tag &message_tag = make_tag("c2d");
    Tag &twin_tag = make_tag("update");
    Tag &pending = make_tag("pending");
    create(0); // no time-out: the send waits for the broker
    ASSERT_EQ(IoTHubDeviceClient_SetMessageCallback(client, record_message, &message_tag), IOTHUB_CLIENT_OK);
    ASSERT_EQ(IoTHubModuleClient_SetModuleTwinCallback(client, record_twin, &twin_tag), IOTHUB_CLIENT_OK);
    ASSERT_TRUE(authenticated());
    ASSERT_TRUE(recorder.wait_count("twin update DEVICE_TWIN_UPDATE_COMPLETE", 1));

    fixture.broker->stop();
    ASSERT_TRUE(recorder.wait_event("status IOTHUB_CLIENT_CONNECTION_UNAUTHENTICATED "
                                    "IOTHUB_CLIENT_CONNECTION_COMMUNICATION_ERROR"));
    ASSERT_EQ(send("sent while away", &pending), IOTHUB_CLIENT_OK);
    // The attempts while the broker is away find nobody: a change of reason.
    ASSERT_TRUE(recorder.wait_event("status IOTHUB_CLIENT_CONNECTION_UNAUTHENTICATED "
                                    "IOTHUB_CLIENT_CONNECTION_NO_NETWORK"));
    ASSERT_TRUE(fixture.broker->start());
    ASSERT_TRUE(fixture.cloud.wait_ready());
    ASSERT_TRUE(authenticated(2));
    ASSERT_TRUE(recorder.wait_event("confirm pending IOTHUB_CLIENT_CONFIRMATION_OK"));
    ASSERT_TRUE(fixture.cloud.wait_messages(1));
    EXPECT_EQ(fixture.cloud.messages()[0].body, "sent while away");

    ASSERT_TRUE(recorder.wait_count("twin update DEVICE_TWIN_UPDATE_COMPLETE", 2));
    ASSERT_TRUE(fixture.cloud.send_command(DEVICE, "{\"command\":\"TEST\"}"));
    ASSERT_TRUE(recorder.wait_count("message", 1));
    EXPECT_EQ(recorder.with_prefix("message")[0],
              "message IOTHUBMESSAGE_BYTEARRAY {\"command\":\"TEST\"} (no text) mid=cmd-1 cid=(null)");
    EXPECT_EQ(recorder.with_prefix("status"),
              (std::vector<std::string>{
                  "status IOTHUB_CLIENT_CONNECTION_AUTHENTICATED IOTHUB_CLIENT_CONNECTION_OK",
                  "status IOTHUB_CLIENT_CONNECTION_UNAUTHENTICATED IOTHUB_CLIENT_CONNECTION_COMMUNICATION_ERROR",
                  "status IOTHUB_CLIENT_CONNECTION_UNAUTHENTICATED IOTHUB_CLIENT_CONNECTION_NO_NETWORK",
                  "status IOTHUB_CLIENT_CONNECTION_AUTHENTICATED IOTHUB_CLIENT_CONNECTION_OK"}));
}

// A message that cannot be published at all (here: the device id puts a wildcard into its topic)
// is confirmed once, as ERROR, and the client stays connected.
TEST_F(DeviceClient, AMessageThatCannotBePublishedIsConfirmedAsError)
{
    Tag &tag = make_tag("report");
    ASSERT_TRUE(fixture.enroll("SC2+4711"));
    client = IoTHubDeviceClient_CreateFromDeviceAuth(HUB, "SC2+4711", MQTT_Protocol);
    ASSERT_NE(client, nullptr);
    IoTHubDeviceClient_SetConnectionStatusCallback(client, record_status, &status_tag);
    ASSERT_TRUE(authenticated());
    ASSERT_EQ(send("report", &tag), IOTHUB_CLIENT_OK);
    ASSERT_TRUE(recorder.wait_event("confirm report IOTHUB_CLIENT_CONFIRMATION_ERROR"));
    IoTHubDeviceClient_Destroy(client);
    client = nullptr;
    EXPECT_EQ(recorder.with_prefix("confirm"), std::vector<std::string>{"confirm report IOTHUB_CLIENT_CONFIRMATION_ERROR"});
    EXPECT_EQ(recorder.with_prefix("status").size(), 1u);
}

// The hub drops the device's connection (the fake cloud's switch): UNAUTHENTICATED, then back by
// itself with its subscriptions (the twin handed over again).
TEST_F(DeviceClient, ADroppedConnectionComesBack)
{
    Tag &twin_tag = make_tag("update");
    create();
    ASSERT_EQ(IoTHubModuleClient_SetModuleTwinCallback(client, record_twin, &twin_tag), IOTHUB_CLIENT_OK);
    ASSERT_TRUE(authenticated());
    ASSERT_TRUE(recorder.wait_count("twin update DEVICE_TWIN_UPDATE_COMPLETE", 1));
    ASSERT_TRUE(fixture.cloud.drop_device(DEVICE));
    ASSERT_TRUE(authenticated(2));
    ASSERT_TRUE(recorder.wait_count("twin update DEVICE_TWIN_UPDATE_COMPLETE", 2));
    EXPECT_EQ(recorder.with_prefix("status"),
              (std::vector<std::string>{
                  "status IOTHUB_CLIENT_CONNECTION_AUTHENTICATED IOTHUB_CLIENT_CONNECTION_OK",
                  "status IOTHUB_CLIENT_CONNECTION_UNAUTHENTICATED IOTHUB_CLIENT_CONNECTION_COMMUNICATION_ERROR",
                  "status IOTHUB_CLIENT_CONNECTION_AUTHENTICATED IOTHUB_CLIENT_CONNECTION_OK"}));
}

// A broker that is not there when the client starts: UNAUTHENTICATED with NO_NETWORK, and the
// client keeps trying until it is.
TEST_F(DeviceClient, ABrokerThatIsNotThereYetIsNoNetworkUntilItIs)
{
    fixture.broker->stop();
    create();
    ASSERT_TRUE(recorder.wait_event("status IOTHUB_CLIENT_CONNECTION_UNAUTHENTICATED IOTHUB_CLIENT_CONNECTION_NO_NETWORK"));
    ASSERT_TRUE(fixture.broker->start());
    ASSERT_TRUE(authenticated());
}

// A retry time limit ends the attempts with RETRY_EXPIRED.
TEST_F(DeviceClient, ARetryTimeLimitEndsTheAttempts)
{
    fixture.broker->stop();
    create();
    ASSERT_EQ(IoTHubDeviceClient_SetRetryPolicy(client, IOTHUB_CLIENT_RETRY_RANDOM, 5), IOTHUB_CLIENT_OK);
    ASSERT_TRUE(
        recorder.wait_event("status IOTHUB_CLIENT_CONNECTION_UNAUTHENTICATED IOTHUB_CLIENT_CONNECTION_RETRY_EXPIRED"));
}

// A hub that never answers (a black-holed address) holds up neither a send's time-out nor Destroy:
// the send is confirmed MESSAGE_TIMEOUT at its time while a connect is pending, and Destroy returns
// at once, the pending connect closed.
TEST_F(DeviceClient, ADeadHubHoldsUpNeitherTimeOutsNorDestroy)
{
    Dead_Hub dead;
    ASSERT_TRUE(dead.ok());
    ASSERT_TRUE(hub_Map_Hosts(fixture.root.root(), dead.port()));
    Tag &tag = make_tag("report");
    create(120000);
    ASSERT_TRUE(dead.wait_connect_pending());
    ASSERT_EQ(send("report", &tag), IOTHUB_CLIENT_OK);
    ASSERT_TRUE(recorder.wait_event("confirm report IOTHUB_CLIENT_CONFIRMATION_MESSAGE_TIMEOUT"));

    const auto begin = std::chrono::steady_clock::now();
    IoTHubDeviceClient_Destroy(client);
    client = nullptr;
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5)); // a dead connect lasts minutes
    EXPECT_TRUE(dead.wait_connect_pending(false));
}

// Properties travel in their order with names and values URL-encoded, so "&", "=", "%" and "/"
// stay inside one property; the system properties set on a message go under the hub's names. The
// cloud's properties reach the message callback as bytes, its message and correlation ids through
// their own calls (the hub's "$.to" not at all), a null value as null and an empty one as "".

TEST_F(DeviceClient, PropertiesRoundTrip)
{
    Tag &message_tag = make_tag("c2d");
    Tag &tag = make_tag("report");
    create();
    IoTHubDeviceClient_SetMessageCallback(client, record_message, &message_tag);
    ASSERT_TRUE(authenticated());
    const Hub_Properties properties = {{"version", "v2"},      {"compressed", "false"}, {"type", "recorded"},
                                       {"serial", "SN-4711"},  {"stage", "dev"},        {"a&b", "x=1&y=2"},
                                       {"path", "/opt/vrd/%d"}, {"blank", "two words"}};
    IOTHUB_MESSAGE_HANDLE report = IoTHubMessage_CreateFromString("{\"data\": \"say \\\"hi\\\"\"}");
    for (const auto &p : properties) {
        ASSERT_EQ(IoTHubMessage_SetProperty(report, p.first.c_str(), p.second.c_str()), IOTHUB_MESSAGE_OK);
    }
    ASSERT_EQ(IoTHubMessage_SetContentTypeSystemProperty(report, "application/json"), IOTHUB_MESSAGE_OK);
    ASSERT_EQ(IoTHubMessage_SetContentEncodingSystemProperty(report, "utf-8"), IOTHUB_MESSAGE_OK);
    ASSERT_EQ(IoTHubMessage_SetMessageId(report, "m-1"), IOTHUB_MESSAGE_OK);
    ASSERT_EQ(IoTHubMessage_SetCorrelationId(report, "c&1"), IOTHUB_MESSAGE_OK);
    EXPECT_STREQ(IoTHubMessage_GetContentTypeSystemProperty(report), "application/json");
    EXPECT_STREQ(IoTHubMessage_GetContentEncodingSystemProperty(report), "utf-8");
    EXPECT_EQ(IoTHubMessage_GetProperty(report, "$.ct"), nullptr) << "a system property is no application property";
    ASSERT_EQ(IoTHubDeviceClient_SendEventAsync(client, report, record_confirmation, &tag), IOTHUB_CLIENT_OK);
    IoTHubMessage_Destroy(report);
    ASSERT_TRUE(recorder.wait_event("confirm report IOTHUB_CLIENT_CONFIRMATION_OK"));
    ASSERT_TRUE(fixture.cloud.wait_messages(1));
    const Cloud_Message message = fixture.cloud.messages()[0];
    EXPECT_EQ(message.device, DEVICE);
    EXPECT_EQ(message.properties, properties);
    EXPECT_EQ(message.system, (Hub_Properties{{"$.ce", "utf-8"}, {"$.cid", "c&1"}, {"$.ct", "application/json"},
                                              {"$.mid", "m-1"}}));
    EXPECT_EQ(message.body, "{\"data\": \"say \\\"hi\\\"\"}");
    EXPECT_EQ(message.data, "say \"hi\"");

    ASSERT_TRUE(fixture.cloud.send_command(DEVICE, "do=it&now",
                                           {{"kind", "a&b=c"}, {"note", "100%"}, {"$.mid", "mid-7"},
                                            {"$.cid", "corr-1"}, {"empty", ""}},
                                           {"none"}));
    ASSERT_TRUE(fixture.cloud.send_command(DEVICE, "plain"));
    ASSERT_TRUE(fixture.cloud.send_command(DEVICE, "null ids", {{"$.mid", "mid-8"}}, {"$.cid", "empty"}));
    ASSERT_TRUE(recorder.wait_count("message", 3));
    EXPECT_EQ(recorder.with_prefix("message")[0],
              "message IOTHUBMESSAGE_BYTEARRAY do=it&now (no text) kind=a&b=c note=100% empty= mid=mid-7 cid=corr-1");
    // The hub's own message id, and no correlation id.
    const std::string plain = recorder.with_prefix("message")[1];
    EXPECT_EQ(plain.rfind("message IOTHUBMESSAGE_BYTEARRAY plain (no text) mid=cmd-", 0), 0u) << plain;
    EXPECT_EQ(plain.substr(plain.size() - std::strlen(" cid=(null)")), " cid=(null)") << plain;
    // A correlation id the hub sends as null reads as null, like any null property.
    EXPECT_EQ(recorder.with_prefix("message")[2], "message IOTHUBMESSAGE_BYTEARRAY null ids (no text) mid=mid-8 cid=(null)");
}

// A compressed report, as the agent publishes it: base64 of the zlib stream in {"data": "..."};
// the cloud takes the report back out.
TEST_F(DeviceClient, ACompressedReportArrivesWhole)
{
    Tag &tag = make_tag("report");
    create();
    ASSERT_TRUE(authenticated());
    std::string report = "{\"Events\":[";
    for (int i = 0; i < 2000; i++) {
        report += (i ? "," : "") + std::string("{\"EventType\":\"Scrub\",\"n\":") + std::to_string(i) + "}";
    }
    report += "]}";
    uLongf size = compressBound(report.size());
    std::string deflated(size, '\0');
    ASSERT_EQ(compress(reinterpret_cast<Bytef *>(&deflated[0]), &size, reinterpret_cast<const Bytef *>(report.data()),
                       report.size()),
              Z_OK);
    deflated.resize(size);
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string base64;
    for (size_t i = 0; i < deflated.size(); i += 3) {
        uint32_t n = static_cast<uint8_t>(deflated[i]) << 16;
        n |= i + 1 < deflated.size() ? static_cast<uint8_t>(deflated[i + 1]) << 8 : 0;
        n |= i + 2 < deflated.size() ? static_cast<uint8_t>(deflated[i + 2]) : 0;
        base64 += alphabet[n >> 18 & 63];
        base64 += alphabet[n >> 12 & 63];
        base64 += i + 1 < deflated.size() ? alphabet[n >> 6 & 63] : '=';
        base64 += i + 2 < deflated.size() ? alphabet[n & 63] : '=';
    }
    ASSERT_EQ(send("{\"data\": \"" + base64 + "\"}", &tag, {{"version", "v2"}, {"compressed", "true"}}),
              IOTHUB_CLIENT_OK);
    ASSERT_TRUE(fixture.cloud.wait_messages(1));
    const Cloud_Message message = fixture.cloud.messages()[0];
    EXPECT_TRUE(message.decoded);
    EXPECT_EQ(message.data, report);
}

// The twin: the full twin after subscribing (COMPLETE), a desired patch (PARTIAL, with its
// version), a twin request, and reported patches answered by the hub's status, one callback each.
TEST_F(DeviceClient, TwinUpdatesRequestsAndReportedStates)
{
    Tag &update = make_tag("update");
    Tag &request = make_tag("request");
    Tag &first = make_tag("first");
    Tag &second = make_tag("second");
    fixture.cloud.desire(DEVICE, {{"Telemetry", {{"UploadPeriod", 3600}}}});
    create();
    ASSERT_EQ(IoTHubModuleClient_SetModuleTwinCallback(client, record_twin, &update), IOTHUB_CLIENT_OK);
    ASSERT_TRUE(authenticated());
    ASSERT_TRUE(recorder.wait_count("twin update", 1));
    EXPECT_EQ(recorder.with_prefix("twin update")[0],
              "twin update DEVICE_TWIN_UPDATE_COMPLETE "
              "{\"desired\":{\"$version\":2,\"Telemetry\":{\"UploadPeriod\":3600}},\"reported\":{\"$version\":1}}");

    ASSERT_EQ(fixture.cloud.desire(DEVICE, {{"fota", {{"jobId", "j1"}}}}), 3);
    ASSERT_TRUE(recorder.wait_count("twin update", 2));
    EXPECT_EQ(recorder.with_prefix("twin update")[1],
              "twin update DEVICE_TWIN_UPDATE_PARTIAL {\"$version\":3,\"fota\":{\"jobId\":\"j1\"}}");

    const std::string patch = "{\"desiredStatus\":{\"version\":3}}";
    ASSERT_EQ(IoTHubModuleClient_SendReportedState(client, reinterpret_cast<const unsigned char *>(patch.data()),
                                                   patch.size(), record_reported, &first),
              IOTHUB_CLIENT_OK);
    ASSERT_TRUE(recorder.wait_event("reported first 204"));
    fixture.cloud.refuse_reported(400);
    ASSERT_EQ(IoTHubModuleClient_SendReportedState(client, reinterpret_cast<const unsigned char *>("{\"x\":1}"), 7,
                                                   record_reported, &second),
              IOTHUB_CLIENT_OK);
    ASSERT_TRUE(recorder.wait_event("reported second 400"));
    EXPECT_EQ(fixture.cloud.twin(DEVICE)["reported"], nlohmann::json::parse("{\"$version\":2,\"desiredStatus\":{\"version\":3}}"));

    ASSERT_EQ(IoTHubModuleClient_GetTwinAsync(client, record_twin, &request), IOTHUB_CLIENT_OK);
    ASSERT_TRUE(recorder.wait_count("twin request", 1));
    EXPECT_EQ(recorder.with_prefix("twin request")[0],
              "twin request DEVICE_TWIN_UPDATE_COMPLETE {\"desired\":{\"$version\":3,\"Telemetry\":{\"UploadPeriod\":3600},"
              "\"fota\":{\"jobId\":\"j1\"}},\"reported\":{\"$version\":2,\"desiredStatus\":{\"version\":3}}}");
    EXPECT_EQ(recorder.with_prefix("reported").size(), 2u);
}

// A cloud that does not answer: a reported state gets 408 once "messageTimeout" has run out, and
// at destroy 410; a twin request at destroy gets the twin callback without a payload.
TEST_F(DeviceClient, UnansweredTwinCallsGetTheirCallbackAtTimeOutOrDestroy)
{
    Tag &timed = make_tag("timed");
    Tag &destroyed = make_tag("destroyed");
    Tag &request = make_tag("request");
    fixture.cloud.set_silent(true);
    create(120000);
    ASSERT_TRUE(authenticated());
    ASSERT_EQ(IoTHubModuleClient_SendReportedState(client, reinterpret_cast<const unsigned char *>("{\"a\":1}"), 7,
                                                   record_reported, &timed),
              IOTHUB_CLIENT_OK);
    ASSERT_TRUE(recorder.wait_event("reported timed 408"));
    tickcounter_ms_t none = 0;
    ASSERT_EQ(IoTHubDeviceClient_SetOption(client, OPTION_MESSAGE_TIMEOUT, &none), IOTHUB_CLIENT_OK);
    ASSERT_EQ(IoTHubModuleClient_SendReportedState(client, reinterpret_cast<const unsigned char *>("{\"b\":2}"), 7,
                                                   record_reported, &destroyed),
              IOTHUB_CLIENT_OK);
    ASSERT_EQ(IoTHubModuleClient_GetTwinAsync(client, record_twin, &request), IOTHUB_CLIENT_OK);
    ASSERT_TRUE(fixture.cloud.wait_reported(DEVICE, 2));
    ASSERT_TRUE(fixture.cloud.wait_twin_requests(DEVICE, 1));
    IoTHubDeviceClient_Destroy(client);
    client = nullptr;
    EXPECT_EQ(recorder.with_prefix("reported"), (std::vector<std::string>{"reported timed 408", "reported destroyed 410"}));
    EXPECT_EQ(recorder.with_prefix("twin"), (std::vector<std::string>{"twin request DEVICE_TWIN_UPDATE_COMPLETE null"}));
}

// Direct methods: "test" answered 200 with the agent's text, any other method -1 with "{ }".
TEST_F(DeviceClient, DirectMethodsRoundTrip)
{
    Tag &method_tag = make_tag("method");
    create();
    ASSERT_EQ(IoTHubDeviceClient_SetDeviceMethodCallback(client, answer_method, &method_tag), IOTHUB_CLIENT_OK);
    ASSERT_TRUE(authenticated());
    const struct {
        const char *name;
        const char *payload;
        int status;
        const char *response;
    } cases[] = {
        {"test", "{\"x\":1}", 200, "{ \"Response\": \"did test\" }"},
        {"reboot", "", -1, "{ }"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Method_Answer answer = fixture.cloud.call_method(DEVICE, c.name, c.payload);
        ASSERT_TRUE(answer.answered);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.payload, c.response);
        EXPECT_TRUE(recorder.wait_event("method " + std::string(c.name) + " " + c.payload));
    }
}

// The TLS listener with the test CA: connected; with another CA in the host map the client
// refuses the broker's certificate and never reports AUTHENTICATED.
TEST(DeviceClientTls, ConnectsWithTheTestCaAndRefusesAnotherCa)
{
    Cloud_Fixture fixture(true);
    ASSERT_TRUE(fixture.started) << fixture.broker->log();
    ASSERT_TRUE(fixture.enroll(DEVICE));
    for (bool other : {false, true}) {
        SCOPED_TRACE(other ? "another CA" : "the test CA");
        if (other) {
            Test_Ca another(fixture.root.path("/etc/hubclient"), "other");
            hub_Map_Hosts(fixture.root.root(), fixture.broker->tls_port(), "/etc/hubclient/other.pem");
        }
        Recorder recorder;
        Tag status_tag{&recorder, "status"}, report{&recorder, "report"};
        IOTHUB_DEVICE_CLIENT_HANDLE client = IoTHubDeviceClient_CreateFromDeviceAuth(HUB, DEVICE, MQTT_Protocol);
        ASSERT_NE(client, nullptr);
        IoTHubDeviceClient_SetConnectionStatusCallback(client, record_status, &status_tag);
        if (!other) {
            ASSERT_TRUE(recorder.wait_event("status IOTHUB_CLIENT_CONNECTION_AUTHENTICATED IOTHUB_CLIENT_CONNECTION_OK"));
            IOTHUB_MESSAGE_HANDLE message = IoTHubMessage_CreateFromString("over TLS");
            IoTHubDeviceClient_SendEventAsync(client, message, record_confirmation, &report);
            IoTHubMessage_Destroy(message);
            ASSERT_TRUE(fixture.cloud.wait_messages(1));
            EXPECT_EQ(fixture.cloud.messages()[0].body, "over TLS");
        } else {
            ASSERT_TRUE(recorder.wait_event(
                "status IOTHUB_CLIENT_CONNECTION_UNAUTHENTICATED IOTHUB_CLIENT_CONNECTION_COMMUNICATION_ERROR"));
            EXPECT_EQ(recorder.with_prefix("status IOTHUB_CLIENT_CONNECTION_AUTHENTICATED").size(), 0u);
        }
        IoTHubDeviceClient_Destroy(client);
    }
}

// A TLS failure names its cause in the log at error priority, once per attempt (here the only one,
// no retries), with the hub's name and the address it reached and never the token: a server whose
// certificate no CA of the board's issued, and one whose certificate names another address. The
// server is a real TLS server of the test's own on a loopback port, with certificates made here.
TEST(DeviceClientTls, ACertificateRefusedIsLoggedWithItsReason)
{
    Cloud_Fixture fixture;
    ASSERT_TRUE(fixture.started) << fixture.broker->log();
    ASSERT_TRUE(fixture.enroll(DEVICE)); // a token to log in with, so that the attempt reaches TLS
    Test_Ca stranger(fixture.root.path("/tmp/stranger-ca"), "stranger");
    const struct {
        const char *name;
        Tls_Identity identity;
        const char *reason;
    } cases[] = {
        {"a CA the board does not trust", stranger.issue_server(), "unable to get local issuer certificate"},
        {"a certificate for another address",
         fixture.ca->issue_server("hub.elsewhere.example", "DNS:hub.elsewhere.example,IP:127.0.0.9"),
         "IP address mismatch"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Tls_Test_Server server(c.identity);
        ASSERT_TRUE(hub_Map_Hosts(fixture.root.root(), server.port(), Cloud_Fixture::CA_BOARD_PATH));
        LogCapture log;
        Recorder recorder;
        Tag status{&recorder, "status"};
        IOTHUB_DEVICE_CLIENT_HANDLE client = IoTHubDeviceClient_CreateFromDeviceAuth(HUB, DEVICE, MQTT_Protocol);
        ASSERT_NE(client, nullptr);
        ASSERT_EQ(IoTHubDeviceClient_SetRetryPolicy(client, IOTHUB_CLIENT_RETRY_NONE, 0), IOTHUB_CLIENT_OK);
        ASSERT_EQ(IoTHubDeviceClient_SetConnectionStatusCallback(client, record_status, &status), IOTHUB_CLIENT_OK);
        ASSERT_TRUE(recorder.wait_event(
            "status IOTHUB_CLIENT_CONNECTION_UNAUTHENTICATED IOTHUB_CLIENT_CONNECTION_COMMUNICATION_ERROR"));
        IoTHubDeviceClient_Destroy(client);
        const std::string expected = std::string("Hub ") + HUB + " (127.0.0.1:" + std::to_string(server.port()) +
                                     "): TLS handshake failed: the server's certificate was refused: " + c.reason;
        std::vector<std::string> tls_lines;
        for (const LogRecord &record : log.records()) {
            EXPECT_EQ(record.text.find("SharedAccessSignature"), std::string::npos) << record.text;
            if (record.text.find("TLS") != std::string::npos) {
                tls_lines.push_back(std::to_string(record.priority) + " " + record.text);
            }
        }
        EXPECT_EQ(tls_lines, std::vector<std::string>{std::to_string(LOG_ERR) + " " + expected});
        EXPECT_EQ(server.accepted(), 1);
    }
}

// What a message callback that keeps its message (IOTHUBMESSAGE_ASYNC_ACK) hands over.
struct Held_Messages {
    Recorder *recorder;
    std::mutex mutex;
    std::map<std::string, std::vector<IOTHUB_MESSAGE_HANDLE>> by_body; // each delivery's message

    IOTHUB_MESSAGE_HANDLE last(const std::string &body)
    {
        std::lock_guard<std::mutex> guard(mutex);
        return by_body[body].empty() ? nullptr : by_body[body].back();
    }
};

// Keeps each message for a disposition later, except "sync", taken at once (ACCEPTED).
IOTHUBMESSAGE_DISPOSITION_RESULT hold_message(IOTHUB_MESSAGE_HANDLE message, void *context)
{
    auto *held = static_cast<Held_Messages *>(context);
    const unsigned char *bytes = nullptr;
    size_t size = 0;
    IoTHubMessage_GetByteArray(message, &bytes, &size);
    const std::string body(reinterpret_cast<const char *>(bytes), size);
    if (body.compare(0, 4, "sync") == 0) {
        held->recorder->add("message " + body);
        return IOTHUBMESSAGE_ACCEPTED;
    }
    {
        std::lock_guard<std::mutex> guard(held->mutex);
        held->by_body[body].push_back(message);
    }
    held->recorder->add("message " + body);
    return IOTHUBMESSAGE_ASYNC_ACK;
}

// A client of DEVICE, connected, whose message callback is hold_message (status changes go to the
// tag); null when it did not connect.
IOTHUB_DEVICE_CLIENT_HANDLE connect_holding(Held_Messages *held, Tag *status)
{
    IOTHUB_DEVICE_CLIENT_HANDLE client = IoTHubDeviceClient_CreateFromDeviceAuth(HUB, DEVICE, MQTT_Protocol);
    if (client == nullptr) {
        return nullptr;
    }
    IoTHubDeviceClient_SetConnectionStatusCallback(client, record_status, status);
    if (IoTHubDeviceClient_SetMessageCallback(client, hold_message, held) != IOTHUB_CLIENT_OK ||
        !status->recorder->wait_event("status IOTHUB_CLIENT_CONNECTION_AUTHENTICATED IOTHUB_CLIENT_CONNECTION_OK")) {
        IoTHubDeviceClient_Destroy(client);
        return nullptr;
    }
    return client;
}

// A message whose callback keeps it stays the hub's until its owner accepts it, over TLS as the
// agent connects: while held, a connection lost or a disposition other than ACCEPTED leaves it to
// the hub, which delivers it again; the disposition of a delivery of a lost connection
// acknowledges nothing; ACCEPTED completes it. (A message taken at once, "sync", completes at once
// and, its PUBACK coming after any earlier one on the connection, tells that none came earlier.)
TEST(DeviceClientTls, AHeldMessageIsTheHubsUntilItsOwnerAcceptsIt)
{
    Cloud_Fixture fixture(true);
    ASSERT_TRUE(fixture.started) << fixture.broker->log();
    ASSERT_TRUE(fixture.enroll(DEVICE));
    Recorder recorder;
    Tag status_tag{&recorder, "status"};
    Held_Messages held{&recorder, {}, {}};
    IOTHUB_DEVICE_CLIENT_HANDLE client = connect_holding(&held, &status_tag);
    ASSERT_NE(client, nullptr);

    // Held: not completed, while a later message taken at once is.
    ASSERT_TRUE(fixture.cloud.send_command(DEVICE, "one"));
    ASSERT_TRUE(recorder.wait_count("message one", 1));
    ASSERT_TRUE(fixture.cloud.send_command(DEVICE, "sync 1"));
    ASSERT_TRUE(fixture.cloud.wait_queued(DEVICE, {"cmd-1"})) << testing::PrintToString(fixture.cloud.queued(DEVICE));

    // The connection is lost before the disposition: delivered again; the old delivery's
    // acceptance frees its message and acknowledges nothing on the new connection.
    IOTHUB_MESSAGE_HANDLE first = held.last("one");
    ASSERT_TRUE(fixture.cloud.drop_device(DEVICE));
    ASSERT_TRUE(recorder.wait_count("message one", 2));
    EXPECT_EQ(IoTHubDeviceClient_SendMessageDisposition(client, first, IOTHUBMESSAGE_ACCEPTED), IOTHUB_CLIENT_OK);
    ASSERT_TRUE(fixture.cloud.send_command(DEVICE, "sync 2"));
    ASSERT_TRUE(fixture.cloud.wait_queued(DEVICE, {"cmd-1"})) << testing::PrintToString(fixture.cloud.queued(DEVICE));

    // Abandoned: MQTT has no such answer; nothing is acknowledged and the hub delivers it again.
    IOTHUB_MESSAGE_HANDLE second = held.last("one");
    ASSERT_NE(second, first);
    EXPECT_EQ(IoTHubDeviceClient_SendMessageDisposition(client, second, IOTHUBMESSAGE_ABANDONED), IOTHUB_CLIENT_ERROR);
    ASSERT_TRUE(fixture.cloud.send_command(DEVICE, "sync 3"));
    ASSERT_TRUE(fixture.cloud.wait_queued(DEVICE, {"cmd-1"})) << testing::PrintToString(fixture.cloud.queued(DEVICE));
    ASSERT_TRUE(fixture.cloud.drop_device(DEVICE));
    ASSERT_TRUE(recorder.wait_count("message one", 3));

    // Accepted: completed.
    IOTHUB_MESSAGE_HANDLE third = held.last("one");
    EXPECT_EQ(IoTHubDeviceClient_SendMessageDisposition(client, third, IOTHUBMESSAGE_ACCEPTED), IOTHUB_CLIENT_OK);
    EXPECT_TRUE(fixture.cloud.wait_queue_empty(DEVICE));

    // A message disposed of already, or never delivered, is refused; so is ASYNC_ACK as an answer.
    EXPECT_EQ(IoTHubDeviceClient_SendMessageDisposition(client, third, IOTHUBMESSAGE_ACCEPTED),
              IOTHUB_CLIENT_INVALID_ARG);
    IOTHUB_MESSAGE_HANDLE own = IoTHubMessage_CreateFromString("mine");
    EXPECT_EQ(IoTHubDeviceClient_SendMessageDisposition(client, own, IOTHUBMESSAGE_ACCEPTED), IOTHUB_CLIENT_INVALID_ARG);
    IoTHubMessage_Destroy(own);
    ASSERT_TRUE(fixture.cloud.send_command(DEVICE, "two"));
    ASSERT_TRUE(recorder.wait_count("message two", 1));
    EXPECT_EQ(IoTHubDeviceClient_SendMessageDisposition(client, held.last("two"), IOTHUBMESSAGE_ASYNC_ACK),
              IOTHUB_CLIENT_INVALID_ARG);
    // Still held at destroy: destroyed with the client, and left to the hub.
    IoTHubDeviceClient_Destroy(client);
    EXPECT_EQ(fixture.cloud.queued(DEVICE), std::vector<std::string>{"cmd-5"});
}

// A clean end right after acceptances: the PUBACKs asked for before the destroy go ahead of the
// DISCONNECT, so the hub completes every accepted message and delivers none of them again. The
// acceptances come while the client's network thread waits for nothing, each one just before the
// destroy (the last) or together with it, over TLS as the agent connects; a held message never
// accepted stays with the hub.
TEST(DeviceClientTls, MessagesAcceptedBeforeADestroyAreCompleted)
{
    Cloud_Fixture fixture(true);
    ASSERT_TRUE(fixture.started) << fixture.broker->log();
    ASSERT_TRUE(fixture.enroll(DEVICE));
    const int held_count = 8;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Recorder recorder;
        Tag status_tag{&recorder, "status"};
        Held_Messages held{&recorder, {}, {}};
        IOTHUB_DEVICE_CLIENT_HANDLE client = connect_holding(&held, &status_tag);
        ASSERT_NE(client, nullptr);
        std::vector<std::string> bodies;
        for (int n = 0; n < held_count; ++n) {
            bodies.push_back("held " + std::to_string(round) + "-" + std::to_string(n));
            ASSERT_TRUE(fixture.cloud.send_command(DEVICE, bodies.back()));
        }
        const std::string kept = "kept " + std::to_string(round);
        ASSERT_TRUE(fixture.cloud.send_command(DEVICE, kept));
        ASSERT_TRUE(recorder.wait_count("message " + kept, 1));
        const std::vector<std::string> queued = fixture.cloud.queued(DEVICE);
        ASSERT_EQ(queued.size(), static_cast<size_t>(held_count + 1));
        const std::string kept_mid = queued.back();

        for (const std::string &body : bodies) {
            ASSERT_EQ(IoTHubDeviceClient_SendMessageDisposition(client, held.last(body), IOTHUBMESSAGE_ACCEPTED),
                      IOTHUB_CLIENT_OK);
        }
        IoTHubDeviceClient_Destroy(client);
        // Only the message never accepted is left; its delivery ended with the connection.
        ASSERT_TRUE(fixture.cloud.wait_queued(DEVICE, {kept_mid})) << testing::PrintToString(fixture.cloud.queued(DEVICE));
        // Taken out for the next round: a client that accepts it at once.
        Recorder drain_recorder;
        Tag drain_status{&drain_recorder, "status"};
        Held_Messages drain{&drain_recorder, {}, {}};
        IOTHUB_DEVICE_CLIENT_HANDLE drainer = connect_holding(&drain, &drain_status);
        ASSERT_NE(drainer, nullptr);
        ASSERT_TRUE(drain_recorder.wait_count("message " + kept, 1));
        ASSERT_EQ(IoTHubDeviceClient_SendMessageDisposition(drainer, drain.last(kept), IOTHUBMESSAGE_ACCEPTED),
                  IOTHUB_CLIENT_OK);
        IoTHubDeviceClient_Destroy(drainer);
        ASSERT_TRUE(fixture.cloud.wait_queue_empty(DEVICE));
    }
}

// The re-entrancy the agent relies on: a message callback that sends while two other threads send
// under mutexes of their own, which their confirmation callbacks take too, and a reported-state
// callback that sends the next state. Nothing deadlocks, and every send gets exactly one
// confirmation.
struct Reentrant;

struct Send_Context {
    Reentrant *test;
    std::string id;
    int sender; // whose mutex the confirmation takes (-1: none)
};

struct Reentrant {
    Recorder *recorder;
    IOTHUB_DEVICE_CLIENT_HANDLE client;
    std::mutex sender_mutex[2];
    std::mutex counts_mutex;
    std::map<std::string, int> confirmations;
    std::vector<std::unique_ptr<Send_Context>> acks; // the message callback's sends
    std::atomic<int> next_state{0};
    int last_state = 0;
};

void reentrant_confirmation(IOTHUB_CLIENT_CONFIRMATION_RESULT result, void *context)
{
    auto *send = static_cast<Send_Context *>(context);
    std::unique_lock<std::mutex> sender;
    if (send->sender >= 0) {
        sender = std::unique_lock<std::mutex>(send->test->sender_mutex[send->sender]);
    }
    std::lock_guard<std::mutex> guard(send->test->counts_mutex);
    send->test->confirmations[send->id + " " + IOTHUB_CLIENT_CONFIRMATION_RESULTStrings(result)]++;
    send->test->recorder->add("confirm");
}

IOTHUBMESSAGE_DISPOSITION_RESULT reentrant_message(IOTHUB_MESSAGE_HANDLE message, void *context)
{
    auto *test = static_cast<Reentrant *>(context);
    const unsigned char *bytes;
    size_t size;
    IoTHubMessage_GetByteArray(message, &bytes, &size);
    auto *send = new Send_Context{test, "ack " + std::string(reinterpret_cast<const char *>(bytes), size), -1};
    {
        std::lock_guard<std::mutex> guard(test->counts_mutex);
        test->acks.emplace_back(send);
    }
    IOTHUB_MESSAGE_HANDLE ack = IoTHubMessage_CreateFromString(send->id.c_str());
    EXPECT_EQ(IoTHubDeviceClient_SendEventAsync(test->client, ack, reentrant_confirmation, send), IOTHUB_CLIENT_OK);
    IoTHubMessage_Destroy(ack);
    return IOTHUBMESSAGE_ACCEPTED;
}

void reentrant_reported(int status, void *context)
{
    auto *test = static_cast<Reentrant *>(context);
    test->recorder->add("reported " + std::to_string(status));
    const int state = ++test->next_state;
    if (state < 20) {
        const std::string patch = "{\"state\":" + std::to_string(state) + "}";
        EXPECT_EQ(IoTHubModuleClient_SendReportedState(test->client,
                                                       reinterpret_cast<const unsigned char *>(patch.data()),
                                                       patch.size(), reentrant_reported, test),
                  IOTHUB_CLIENT_OK);
    }
}

TEST_F(DeviceClient, CallbacksMaySendWhileOtherThreadsSend)
{
    const int per_thread = 100;
    const int commands = 30;
    Reentrant test;
    test.recorder = &recorder;
    test.client = create();
    ASSERT_EQ(IoTHubDeviceClient_SetMessageCallback(client, reentrant_message, &test), IOTHUB_CLIENT_OK);
    ASSERT_TRUE(authenticated());
    std::vector<std::unique_ptr<Send_Context>> contexts;
    for (int sender = 0; sender < 2; sender++) {
        for (int i = 0; i < per_thread; i++) {
            contexts.emplace_back(new Send_Context{&test, "thread" + std::to_string(sender) + " " + std::to_string(i), sender});
        }
    }
    const std::string first = "{\"state\":0}";
    ASSERT_EQ(IoTHubModuleClient_SendReportedState(client, reinterpret_cast<const unsigned char *>(first.data()),
                                                   first.size(), reentrant_reported, &test),
              IOTHUB_CLIENT_OK);
    std::vector<std::thread> senders;
    for (int sender = 0; sender < 2; sender++) {
        senders.emplace_back([&, sender] {
            for (int i = 0; i < per_thread; i++) {
                Send_Context *send = contexts[static_cast<size_t>(sender * per_thread + i)].get();
                // The agent holds its own mutex across the send; the confirmation takes it too.
                std::lock_guard<std::mutex> guard(test.sender_mutex[sender]);
                IOTHUB_MESSAGE_HANDLE message = IoTHubMessage_CreateFromString(send->id.c_str());
                EXPECT_EQ(IoTHubDeviceClient_SendEventAsync(client, message, reentrant_confirmation, send),
                          IOTHUB_CLIENT_OK);
                IoTHubMessage_Destroy(message);
            }
        });
    }
    for (int i = 0; i < commands; i++) {
        ASSERT_TRUE(fixture.cloud.send_command(DEVICE, "c" + std::to_string(i)));
    }
    for (auto &thread : senders) {
        thread.join();
    }
    ASSERT_TRUE(recorder.wait_count("confirm", 2 * per_thread + commands)) << recorder.events().size();
    ASSERT_TRUE(recorder.wait_count("reported 204", 20));
    ASSERT_TRUE(fixture.cloud.wait_messages(2 * per_thread + commands));
    IoTHubDeviceClient_Destroy(client);
    client = nullptr;
    std::lock_guard<std::mutex> guard(test.counts_mutex);
    EXPECT_EQ(test.confirmations.size(), static_cast<size_t>(2 * per_thread + commands));
    for (const auto &entry : test.confirmations) {
        EXPECT_EQ(entry.second, 1) << entry.first;
        EXPECT_NE(entry.first.find("IOTHUB_CLIENT_CONFIRMATION_OK"), std::string::npos) << entry.first;
    }
    EXPECT_EQ(recorder.with_prefix("reported").size(), 20u);
    EXPECT_EQ(fixture.cloud.twin(DEVICE)["reported"]["state"], 19);
}

// Every callback of a client runs on one thread of the client, never the caller's: here the
// status told to a callback registered after connecting, confirmations, a message and the twin.
TEST_F(DeviceClient, CallbacksRunOnTheClientsOneThread)
{
    Tag &tag = make_tag("report");
    Tag &message_tag = make_tag("c2d");
    Tag &twin_tag = make_tag("update");
    client = IoTHubDeviceClient_CreateFromDeviceAuth(HUB, DEVICE, MQTT_Protocol);
    ASSERT_NE(client, nullptr);
    IoTHubDeviceClient_SetMessageCallback(client, record_message, &message_tag);
    IoTHubModuleClient_SetModuleTwinCallback(client, record_twin, &twin_tag);
    ASSERT_TRUE(fixture.cloud.wait_twin_requests(DEVICE, 1));
    // Registered once connected: told the state reached.
    IoTHubDeviceClient_SetConnectionStatusCallback(client, record_status, &status_tag);
    ASSERT_TRUE(authenticated());
    send("one", &tag);
    ASSERT_TRUE(fixture.cloud.send_command(DEVICE, "two"));
    ASSERT_TRUE(recorder.wait_count("confirm", 1));
    ASSERT_TRUE(recorder.wait_count("message", 1));
    ASSERT_TRUE(recorder.wait_count("twin", 1));
    EXPECT_EQ(recorder.threads().size(), 1u);
    EXPECT_EQ(recorder.threads().count(std::this_thread::get_id()), 0u);
}

// Destroyed from inside one of its callbacks: the call returns, and what was pending still gets
// its confirmation after that callback.
Recorder *destroying_recorder = nullptr;
IOTHUB_DEVICE_CLIENT_HANDLE destroying_client = nullptr;

void destroy_in_confirmation(IOTHUB_CLIENT_CONFIRMATION_RESULT result, void *context)
{
    record_confirmation(result, context);
    IoTHubDeviceClient_Destroy(destroying_client);
    destroying_recorder->add("destroyed");
}

TEST_F(DeviceClient, DestroyFromACallbackReturnsAndTheRestFollow)
{
    Tag &first = make_tag("first");
    Tag &second = make_tag("second");
    create(0);
    ASSERT_TRUE(authenticated());
    destroying_recorder = &recorder;
    destroying_client = client;
    fixture.cloud.set_silent(true);
    ASSERT_EQ(IoTHubModuleClient_SendReportedState(client, reinterpret_cast<const unsigned char *>("{}"), 2,
                                                   record_reported, &second),
              IOTHUB_CLIENT_OK);
    ASSERT_TRUE(fixture.cloud.wait_reported(DEVICE, 1));
    IOTHUB_MESSAGE_HANDLE message = IoTHubMessage_CreateFromString("first");
    ASSERT_EQ(IoTHubDeviceClient_SendEventAsync(client, message, destroy_in_confirmation, &first), IOTHUB_CLIENT_OK);
    IoTHubMessage_Destroy(message);
    ASSERT_TRUE(recorder.wait_event("reported second 410"));
    client = nullptr;
    EXPECT_EQ(recorder.with_prefix("confirm"), (std::vector<std::string>{"confirm first IOTHUB_CLIENT_CONFIRMATION_OK"}));
    const std::vector<std::string> events = recorder.events();
    EXPECT_LT(std::find(events.begin(), events.end(), "destroyed"),
              std::find(events.begin(), events.end(), "reported second 410"));
}

// A handle that was destroyed, or never made, is refused by every call.
TEST_F(DeviceClient, DestroyedAndUnknownHandlesAreRefused)
{
    Tag &tag = make_tag("report");
    IOTHUB_DEVICE_CLIENT_HANDLE destroyed = IoTHubDeviceClient_CreateFromDeviceAuth(HUB, DEVICE, MQTT_Protocol);
    ASSERT_NE(destroyed, nullptr);
    IoTHubDeviceClient_Destroy(destroyed);
    IoTHubDeviceClient_Destroy(destroyed); // a second destroy does nothing
    int unknown_object = 0;
    IOTHUB_MESSAGE_HANDLE message = IoTHubMessage_CreateFromString("x");
    tickcounter_ms_t timeout = 1;
    for (IOTHUB_DEVICE_CLIENT_HANDLE handle :
         {destroyed, static_cast<IOTHUB_DEVICE_CLIENT_HANDLE>(nullptr),
          reinterpret_cast<IOTHUB_DEVICE_CLIENT_HANDLE>(&unknown_object)}) {
        EXPECT_EQ(IoTHubDeviceClient_SendEventAsync(handle, message, record_confirmation, &tag), IOTHUB_CLIENT_INVALID_ARG);
        EXPECT_EQ(IoTHubDeviceClient_SetOption(handle, OPTION_MESSAGE_TIMEOUT, &timeout), IOTHUB_CLIENT_INVALID_ARG);
        EXPECT_EQ(IoTHubDeviceClient_SetRetryPolicy(handle, IOTHUB_CLIENT_RETRY_RANDOM, 0), IOTHUB_CLIENT_INVALID_ARG);
        EXPECT_EQ(IoTHubDeviceClient_SetConnectionStatusCallback(handle, record_status, &tag), IOTHUB_CLIENT_INVALID_ARG);
        EXPECT_EQ(IoTHubDeviceClient_SetMessageCallback(handle, record_message, &tag), IOTHUB_CLIENT_INVALID_ARG);
        EXPECT_EQ(IoTHubDeviceClient_SetDeviceMethodCallback(handle, answer_method, &tag), IOTHUB_CLIENT_INVALID_ARG);
        EXPECT_EQ(IoTHubModuleClient_SetModuleTwinCallback(handle, record_twin, &tag), IOTHUB_CLIENT_INVALID_ARG);
        EXPECT_EQ(IoTHubModuleClient_GetTwinAsync(handle, record_twin, &tag), IOTHUB_CLIENT_INVALID_ARG);
        EXPECT_EQ(IoTHubModuleClient_SendReportedState(handle, reinterpret_cast<const unsigned char *>("{}"), 2,
                                                       record_reported, &tag),
                  IOTHUB_CLIENT_INVALID_ARG);
        IoTHubDeviceClient_Destroy(handle);
    }
    // A destroyed message is refused by a live client.
    create();
    IoTHubMessage_Destroy(message);
    EXPECT_EQ(IoTHubDeviceClient_SendEventAsync(client, message, record_confirmation, &tag), IOTHUB_CLIENT_INVALID_ARG);
    EXPECT_EQ(IoTHubDeviceClient_SetOption(client, "no such option", &timeout), IOTHUB_CLIENT_INVALID_ARG);
    EXPECT_EQ(IoTHubDeviceClient_SetOption(client, OPTION_KEEP_ALIVE, nullptr), IOTHUB_CLIENT_INVALID_ARG);
    EXPECT_TRUE(recorder.with_prefix("confirm").empty());
}

// Creation needs the library initialised, a hub, a device id and the MQTT transport.
TEST(DeviceClientCreate, NeedsInitAndItsArguments)
{
    TempBoardRoot root;
    // A loopback port held bound but not listening: connections to it are refused.
    const int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr *>(&address), &length), 0);
    ASSERT_TRUE(hub_Map_Hosts(root.root(), ntohs(address.sin_port)));
    const struct {
        const char *name;
        bool init;
        const char *hub;
        const char *device;
        IOTHUB_CLIENT_TRANSPORT_PROVIDER protocol;
        bool made;
    } cases[] = {
        {"all given", true, HUB, DEVICE, MQTT_Protocol, true},
        {"not initialised", false, HUB, DEVICE, MQTT_Protocol, false},
        {"no hub", true, nullptr, DEVICE, MQTT_Protocol, false},
        {"empty hub", true, "", DEVICE, MQTT_Protocol, false},
        {"no device", true, HUB, nullptr, MQTT_Protocol, false},
        {"no transport", true, HUB, DEVICE, nullptr, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.init) {
            IoTHub_Init();
        }
        IOTHUB_DEVICE_CLIENT_HANDLE client = IoTHubDeviceClient_CreateFromDeviceAuth(c.hub, c.device, c.protocol);
        EXPECT_EQ(client != nullptr, c.made);
        IoTHubDeviceClient_Destroy(client);
        if (c.init) {
            IoTHub_Deinit();
        }
    }
    close(held);
}

// One login to the broker by hand: the CONNACK's code (-1 when none came within 20 s).
int connack(int port, const std::string &client_id, const char *username, const char *password)
{
    // Driven on this thread alone (no loop thread: one stopped by force could leave the client's
    // lock taken), each step waiting on the socket for at most 100 ms, until the CONNACK or 20 s.
    int code = -1;
    mosquitto *mosq = mosquitto_new(client_id.empty() ? nullptr : client_id.c_str(), true, &code);
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_username_pw_set(mosq, username, password);
    mosquitto_connect_callback_set(mosq, [](mosquitto *, void *context, int rc) { *static_cast<int *>(context) = rc; });
    if (mosquitto_connect(mosq, "127.0.0.1", port, 60) == MOSQ_ERR_SUCCESS) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (code < 0 && std::chrono::steady_clock::now() < deadline) {
            mosquitto_loop(mosq, 100, 1);
        }
        mosquitto_disconnect(mosq);
    }
    mosquitto_destroy(mosq);
    return code;
}

// The hub's login rules, each refusal with the reason the fake cloud prints: the user name's form,
// the client id, the token's form, resource, expiry and signature, and the device registry. The
// tokens are signed in the board's TPM, which holds the key of SC2-4711.
TEST_F(DeviceClient, LoginsTheHubRefusesAndWhy)
{
    const std::string user = std::string(HUB) + "/" + DEVICE + "/?api-version=2021-04-12";
    const std::string resource = std::string(HUB) + "/devices/" + DEVICE;
    const int64_t hour = clock_Realtime_s() + 3600;
    const std::string valid = sas_Token(resource, hour);
    ASSERT_FALSE(valid.empty());
    std::string tampered = valid;
    const size_t sig = tampered.find("sig=") + 4;
    tampered[sig] = tampered[sig] == 'A' ? 'B' : 'A';
    const int64_t past = clock_Realtime_s() - 10;
    const std::string expired = sas_Token(resource, past);
    const std::string other_device = sas_Token(std::string(HUB) + "/devices/SC2-0002", hour);
    const std::string unregistered = sas_Token(std::string(HUB) + "/devices/SC2-0003", hour);
    const struct {
        const char *name;
        std::string client_id;
        const char *username;
        std::string password;
        std::string reason; // "": accepted
    } cases[] = {
        {"a valid token", DEVICE, user.c_str(), valid, ""},
        {"anonymous", DEVICE, nullptr, "", "no user name (an anonymous login)"},
        {"the device id as user name", DEVICE, DEVICE, valid,
         "the user name \"SC2-4711\" is not of the form <hub>/<device id>/?api-version=<version>"},
        {"no api version", DEVICE, "vorlund-hub.azure-devices.net/SC2-4711/", valid,
         "the user name \"vorlund-hub.azure-devices.net/SC2-4711/\" is not of the form "
         "<hub>/<device id>/?api-version=<version>"},
        {"a client id that is not the device", "SC2-0002", user.c_str(), valid,
         "the client id is not the device id \"SC2-4711\" of the user name"},
        {"no password", DEVICE, user.c_str(), "", "no password (a shared access signature)"},
        {"a password", DEVICE, user.c_str(), "secret99", "the password is not a shared access signature"},
        {"a tampered token", DEVICE, user.c_str(), tampered, "the token's signature is not made with the device's key"},
        {"an expired token", DEVICE, user.c_str(), expired,
         "the token expired at " + std::to_string(past)},
        {"another device's token", DEVICE, user.c_str(), other_device,
         "the token's resource \"vorlund-hub.azure-devices.net/devices/SC2-0002\" is not "
         "vorlund-hub.azure-devices.net/devices/SC2-4711"},
        {"a device the hub does not know", "SC2-0003",
         "vorlund-hub.azure-devices.net/SC2-0003/?api-version=2021-04-12", unregistered,
         "the device \"SC2-0003\" is not registered"},
    };
    size_t refused = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int code = connack(fixture.broker->port(), c.client_id, c.username,
                                 c.password.empty() ? nullptr : c.password.c_str());
        if (c.reason.empty()) {
            EXPECT_EQ(code, 0);
            continue;
        }
        EXPECT_EQ(code, 5) << "not authorised";
        ASSERT_TRUE(fixture.cloud.wait_refusals(++refused));
        EXPECT_EQ(fixture.cloud.refusals().back(), c.client_id + ": " + c.reason);
    }
    EXPECT_TRUE(fixture.broker->wait_log("fakecloud: refused SC2-0003: the device \"SC2-0003\" is not registered"))
        << fixture.broker->log();
}

// What the device client reports when the hub refuses its login: UNAUTHENTICATED with
// BAD_CREDENTIAL, once, however often it tries again; and it logs in once its key is the
// device's again. Here the TPM holds another device's key, then the board's clock lies two hours
// back (its tokens expired when made, by the hub's clock).
TEST_F(DeviceClient, ARefusedLoginIsReportedOnceWithItsReason)
{
    const struct {
        const char *name;
        std::function<void()> spoil;
        std::string refusal;
        std::function<void()> mend;
    } cases[] = {
        {"another device's key in the TPM", [this] { ASSERT_TRUE(fixture.enroll("SC2-0002")); },
         "SC2-4711: the token's signature is not made with the device's key",
         [this] { ASSERT_TRUE(fixture.enroll(DEVICE)); }},
        {"the board's clock two hours back",
         [] { ASSERT_EQ(clock_Set_Realtime_s(clock_Realtime_s() - 7200), 0); },
         "SC2-4711: the token expired at ", [this] { fixture.root.write("/tmp/system-clock", ""); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Recorder &states = make_recorder();
        Tag &tag = make_tag("status", &states);
        c.spoil();
        const size_t before = fixture.cloud.refusals().size();
        client = IoTHubDeviceClient_CreateFromDeviceAuth(HUB, DEVICE, MQTT_Protocol);
        ASSERT_NE(client, nullptr);
        IoTHubDeviceClient_SetConnectionStatusCallback(client, record_status, &tag);
        // Three refused attempts in a row, reported once.
        ASSERT_TRUE(fixture.cloud.wait_refusals(before + 3));
        EXPECT_EQ(fixture.cloud.refusals()[before].compare(0, c.refusal.size(), c.refusal), 0)
            << fixture.cloud.refusals()[before];
        c.mend();
        ASSERT_TRUE(states.wait_count("status IOTHUB_CLIENT_CONNECTION_AUTHENTICATED", 1));
        EXPECT_EQ(states.with_prefix("status"),
                  (std::vector<std::string>{
                      "status IOTHUB_CLIENT_CONNECTION_UNAUTHENTICATED IOTHUB_CLIENT_CONNECTION_BAD_CREDENTIAL",
                      "status IOTHUB_CLIENT_CONNECTION_AUTHENTICATED IOTHUB_CLIENT_CONNECTION_OK"}));
        IoTHubDeviceClient_Destroy(client);
        client = nullptr;
    }
}

// A client without a key in the TPM (or without the TPM layer) has no token to log in with: it
// makes no login and reports BAD_CREDENTIAL once.
TEST_F(DeviceClient, NoTokenNoLogin)
{
    fixture.tpm->stop();
    create();
    ASSERT_TRUE(recorder.wait_event("status IOTHUB_CLIENT_CONNECTION_UNAUTHENTICATED "
                                    "IOTHUB_CLIENT_CONNECTION_BAD_CREDENTIAL"));
    EXPECT_TRUE(fixture.cloud.refusals().empty());
}

// The options set right after the creation, before anything else is asked of the client, apply to
// its first login: the CONNECT the hub takes carries the keep-alive set and a token that lives the
// lifetime set from its making, 100 clients in a row, each with values of its own. An option set
// while the client is connected applies from its next login.
TEST_F(DeviceClient, TheFirstLoginCarriesTheOptionsSetAfterTheCreation)
{
    const int clients = 100;
    for (int i = 0; i < clients; ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        const int keepalive = 30 + i;
        const size_t lifetime = 7200 + 60 * static_cast<size_t>(i);
        Recorder &states = make_recorder();
        Tag &tag = make_tag("status", &states);
        const int64_t before = clock_Realtime_s();
        client = IoTHubDeviceClient_CreateFromDeviceAuth(HUB, DEVICE, MQTT_Protocol);
        ASSERT_NE(client, nullptr);
        ASSERT_EQ(IoTHubDeviceClient_SetOption(client, OPTION_SAS_TOKEN_LIFETIME, &lifetime), IOTHUB_CLIENT_OK);
        ASSERT_EQ(IoTHubDeviceClient_SetOption(client, OPTION_KEEP_ALIVE, &keepalive), IOTHUB_CLIENT_OK);
        ASSERT_EQ(IoTHubDeviceClient_SetConnectionStatusCallback(client, record_status, &tag), IOTHUB_CLIENT_OK);
        ASSERT_TRUE(states.wait_count("status IOTHUB_CLIENT_CONNECTION_AUTHENTICATED", 1));
        ASSERT_TRUE(fixture.cloud.wait_logins(static_cast<size_t>(i) + 1));
        const int64_t after = clock_Realtime_s();
        const Cloud_Login login = fixture.cloud.logins()[static_cast<size_t>(i)];
        EXPECT_EQ(login.device, DEVICE);
        EXPECT_EQ(login.keep_alive, keepalive);
        EXPECT_GE(login.expiry, before + static_cast<int64_t>(lifetime));
        EXPECT_LE(login.expiry, after + static_cast<int64_t>(lifetime));
        IoTHubDeviceClient_Destroy(client);
        client = nullptr;
    }
    EXPECT_EQ(fixture.cloud.logins().size(), static_cast<size_t>(clients));

    // Set while connected: the next login carries them.
    create();
    ASSERT_TRUE(authenticated());
    ASSERT_TRUE(fixture.cloud.wait_logins(clients + 1));
    const int keepalive = 77;
    const size_t lifetime = 5000;
    ASSERT_EQ(IoTHubDeviceClient_SetOption(client, OPTION_KEEP_ALIVE, &keepalive), IOTHUB_CLIENT_OK);
    ASSERT_EQ(IoTHubDeviceClient_SetOption(client, OPTION_SAS_TOKEN_LIFETIME, &lifetime), IOTHUB_CLIENT_OK);
    const int64_t before = clock_Realtime_s();
    ASSERT_TRUE(fixture.cloud.drop_device(DEVICE));
    ASSERT_TRUE(authenticated(2));
    ASSERT_TRUE(fixture.cloud.wait_logins(clients + 2));
    const int64_t after = clock_Realtime_s();
    const Cloud_Login login = fixture.cloud.logins().back();
    EXPECT_EQ(fixture.cloud.logins()[clients].keep_alive, 240) << "the link's own keep-alive before";
    EXPECT_EQ(login.keep_alive, keepalive);
    EXPECT_GE(login.expiry, before + static_cast<int64_t>(lifetime));
    EXPECT_LE(login.expiry, after + static_cast<int64_t>(lifetime));
}

// The token's lifetime and refresh: the client logs in again with a new token before the old one
// expires (after 80 % of the lifetime, or after the refresh time when that comes first), reported
// as UNAUTHENTICATED with EXPIRED_SAS_TOKEN and AUTHENTICATED again, and what it sends meanwhile
// arrives. Each login's token lives the lifetime from its making, by the hub's check.
TEST_F(DeviceClient, TheTokenIsRenewedBeforeItExpires)
{
    const struct {
        const char *name;
        size_t lifetime;
        size_t refresh; // 0: not set
    } cases[] = {
        {"80 % of the lifetime", 50, 0},
        {"the refresh time first", 3600, 30},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Recorder &states = make_recorder();
        Tag &tag = make_tag("status", &states);
        Tag &report = make_tag("report", &states);
        client = IoTHubDeviceClient_CreateFromDeviceAuth(HUB, DEVICE, MQTT_Protocol);
        ASSERT_NE(client, nullptr);
        ASSERT_EQ(IoTHubDeviceClient_SetOption(client, OPTION_SAS_TOKEN_LIFETIME, &c.lifetime), IOTHUB_CLIENT_OK);
        if (c.refresh > 0) {
            ASSERT_EQ(IoTHubDeviceClient_SetOption(client, OPTION_SAS_TOKEN_REFRESH_TIME, &c.refresh),
                      IOTHUB_CLIENT_OK);
        }
        IoTHubDeviceClient_SetConnectionStatusCallback(client, record_status, &tag);
        ASSERT_TRUE(states.wait_count("status IOTHUB_CLIENT_CONNECTION_AUTHENTICATED", 3));
        const std::vector<std::string> seen = states.with_prefix("status");
        ASSERT_GE(seen.size(), 5u);
        for (size_t i = 0; i < 5; i++) {
            EXPECT_EQ(seen[i], i % 2 == 0 ? "status IOTHUB_CLIENT_CONNECTION_AUTHENTICATED IOTHUB_CLIENT_CONNECTION_OK"
                                          : "status IOTHUB_CLIENT_CONNECTION_UNAUTHENTICATED "
                                            "IOTHUB_CLIENT_CONNECTION_EXPIRED_SAS_TOKEN");
        }
        IOTHUB_MESSAGE_HANDLE message = IoTHubMessage_CreateFromString(c.name);
        ASSERT_EQ(IoTHubDeviceClient_SendEventAsync(client, message, record_confirmation, &report), IOTHUB_CLIENT_OK);
        IoTHubMessage_Destroy(message);
        ASSERT_TRUE(states.wait_event("confirm report IOTHUB_CLIENT_CONFIRMATION_OK"));
        IoTHubDeviceClient_Destroy(client);
        client = nullptr;
    }
    EXPECT_TRUE(fixture.cloud.refusals().empty());
    // A lifetime of 0 (a token that expires at once) or beyond ten years is refused.
    client = create();
    for (size_t refused : {size_t{0}, size_t{10UL * 365 * 24 * 3600 + 1}}) {
        EXPECT_EQ(IoTHubDeviceClient_SetOption(client, OPTION_SAS_TOKEN_LIFETIME, &refused), IOTHUB_CLIENT_INVALID_ARG);
        EXPECT_EQ(IoTHubDeviceClient_SetOption(client, OPTION_SAS_TOKEN_REFRESH_TIME, &refused),
                  IOTHUB_CLIENT_INVALID_ARG);
    }
}

} // namespace

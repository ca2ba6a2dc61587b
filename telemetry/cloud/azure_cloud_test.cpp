#include "azure_cloud.h"

#include "cloud_fixture.h"
#include "observer_arg.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <syslog.h>
#include <utility>

namespace {

const char *const DEVICE = "SC2-4711";

// The machine application's parameters as the cloud object writes them, in order.
class Recording_Writer : public Settings_Writer_Iface {
public:
    int write(std::string &, const std::string &path, const std::string &value) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        writes.emplace_back(path, value);
        changed.notify_all();
        return fail ? -1 : 0;
    }

    std::vector<std::pair<std::string, std::string>> all()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return writes;
    }

    bool wait_for(const std::string &path, const std::string &value)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] {
            for (const auto &write : writes) {
                if (write.first == path && write.second == value) {
                    return true;
                }
            }
            return false;
        });
    }

    bool fail = false;

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, std::string>> writes;
};

// Model and serial of the machine application, or a failing read.
class Parameter_Reader : public Settings_Reader_Iface {
public:
    int read(std::string &out) override
    {
        if (!works) {
            return -1;
        }
        out = path == "/data/General/Model" ? "SC2" : path == "/data/General/Serial" ? "4711" : "";
        return 0;
    }
    void set_path(const std::string &p) override { path = p; }

    bool works = true;
    std::string path;
};

class Registrar : public Register_TPM_Iface {
public:
    int run_register(const std::string &id_scope) override
    {
        scopes.push_back(id_scope);
        return result;
    }
    int result = 0;
    std::vector<std::string> scopes;
};

// Collects the confirmations an observer is told.
class Confirmation_Observer : public Observer_Iface {
public:
    void update(Observable_Iface *source, Observer_Arg *arg) override
    {
        // What the cloud still counts as pending while its observers hear of a confirmation.
        Azure_Cloud *cloud = dynamic_cast<Azure_Cloud *>(source);
        size_t pending = cloud != nullptr ? cloud->pending_count() : 0;
        std::lock_guard<std::mutex> guard(mutex);
        sources.push_back(source);
        pending_seen.push_back(pending);
        auto *pair = std::any_cast<std::pair<std::string, int>>(&arg->value);
        confirmations.push_back(pair != nullptr ? *pair : std::make_pair(std::string("wrong type"), -99));
        changed.notify_all();
    }

    bool wait_count(size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return confirmations.size() >= count; });
    }

    std::vector<std::pair<std::string, int>> all()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return confirmations;
    }

    void clear()
    {
        std::lock_guard<std::mutex> guard(mutex);
        confirmations.clear();
        sources.clear();
    }

    std::vector<Observable_Iface *> sources;
    std::vector<size_t> pending_seen;

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, int>> confirmations;
};

std::string config_text(bool primary, bool secondary, bool device_id, const std::string &primary_stage = "\"dev-a\"")
{
    nlohmann::json config = nlohmann::json::object();
    if (primary) {
        config["iothub_endpoint_primary"] = "hub-a.azure-devices.net";
        config["id_scope_primary"] = "0ne0000000A";
        config["stage_name_primary"] = nlohmann::json::parse(primary_stage);
    }
    if (secondary) {
        config["iothub_endpoint_secondary"] = "hub-b.azure-devices.net";
        config["id_scope_secondary"] = "0ne0000000B";
        config["stage_name_secondary"] = "dev-b";
    }
    if (device_id) {
        config["device_id"] = DEVICE;
    }
    return config.dump();
}

struct Config_Case {
    const char *name;
    bool file;
    bool primary;
    bool secondary;
    const char *primary_stage;
    bool primary_loaded;
    bool secondary_loaded;
    int connect_primary;   // with a registration that fails: -1 means it got as far as registering
    int connect_secondary;
    const char *primary_scope_registered; // the scope connect(0) registers, "" when it returns first
};

TEST(AzureCloudConfig, EndpointMatrixGivesFlagsFallbackSwitchingAndConnectResults)
{
    const Config_Case cases[] = {
        {"both", true, true, true, "\"dev-a\"", true, true, -1, -1, "0ne0000000A"},
        {"primary only", true, true, false, "\"dev-a\"", true, false, -1, -2, "0ne0000000A"},
        {"secondary only", true, false, true, "\"dev-a\"", false, true, -2, -1, ""},
        {"no file", false, false, false, "\"dev-a\"", false, false, -1, -1, "0ne00A1B2C3"},
        {"null primary stage", true, true, true, "null", false, true, -2, -1, ""},
        {"empty primary stage", true, true, true, "\"\"", false, true, -2, -1, ""},
        {"keys missing", true, false, false, "\"dev-a\"", false, false, -1, -1, "0ne00A1B2C3"},
    };
    for (const Config_Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempBoardRoot root;
        if (c.file) {
            root.write(AZURE_CLOUD_CONFIG_PATH, config_text(c.primary, c.secondary, true, c.primary_stage));
        }
        Recording_Writer writer;
        Parameter_Reader reader;
        Registrar registrar;
        registrar.result = -1;
        LogCapture logs;
        Azure_Cloud cloud(nullptr, nullptr, nullptr, nullptr, nullptr, {&writer, &reader, &registrar});

        EXPECT_EQ(cloud.primary_loaded(), c.primary_loaded);
        EXPECT_EQ(cloud.secondary_loaded(), c.secondary_loaded);
        EXPECT_EQ(cloud.can_switch_endpoints(), c.primary_loaded && c.secondary_loaded);
        const std::vector<std::pair<std::string, std::string>> valid = {
            {"/parameters/Telemetry/PrimaryEndpointValid", c.primary_loaded ? "true" : "false"},
            {"/parameters/Telemetry/SecondaryEndpointValid", c.secondary_loaded ? "true" : "false"},
        };
        EXPECT_EQ(writer.all(), valid);

        EXPECT_EQ(cloud.connect(0), c.connect_primary);
        const std::vector<std::string> registered =
            std::string(c.primary_scope_registered).empty() ? std::vector<std::string>{}
                                                            : std::vector<std::string>{c.primary_scope_registered};
        EXPECT_EQ(registrar.scopes, registered);
        EXPECT_EQ(cloud.connect(1), c.connect_secondary);
        EXPECT_EQ(cloud.current_host(), "");
        if (!c.primary_loaded && !c.secondary_loaded) {
            EXPECT_TRUE(logs.contains(LOG_INFO, "Neither endpoint loaded from config, using fallback credentials."));
        }
    }
}

TEST(AzureCloudConfig, TextsOfAMissingFileAndOfANullStage)
{
    {
        TempBoardRoot root;
        LogCapture logs;
        Azure_Cloud cloud(nullptr, nullptr, nullptr, nullptr, nullptr, {});
        EXPECT_TRUE(logs.contains(LOG_ERR, "Failed to get primary endpoint params from from ZenloConfig. (Endpoint "
                                           "<-1>, Id Scope <-1>, Stage <-1>)"));
        EXPECT_TRUE(logs.contains(LOG_ERR, "Failed to read device_id from ZenloConfig."));
        EXPECT_TRUE(logs.contains(LOG_ERR, "Failed to write primary endpoint invalid parameter"));
        EXPECT_TRUE(logs.contains(LOG_ERR, "Failed to write secondary endpoint invalid parameter"));
    }
    {
        TempBoardRoot root;
        root.write(AZURE_CLOUD_CONFIG_PATH, config_text(true, true, true, "null"));
        LogCapture logs;
        Registrar registrar;
        Azure_Cloud cloud(nullptr, nullptr, nullptr, nullptr, nullptr, {nullptr, nullptr, &registrar});
        EXPECT_TRUE(logs.contains(LOG_INFO, "Primary endpoint params not populated in ZenloConfig."));
        EXPECT_EQ(cloud.connect(0), -2);
        EXPECT_TRUE(logs.contains(LOG_INFO,
                                  "Requested primary endpoint, but primary endpoint was not loaded from config."));
        EXPECT_TRUE(registrar.scopes.empty());
    }
}

TEST(AzureCloudConfig, DeviceIdComesFromTheFileElseModelAndSerialElseUnknown)
{
    struct Case {
        bool in_file;
        bool reader_works;
        const char *expected;
    } cases[] = {{true, true, DEVICE}, {false, true, "SC2-4711"}, {false, false, "Unknown"}};
    for (const Case &c : cases) {
        TempBoardRoot root;
        nlohmann::json config = nlohmann::json::parse(config_text(true, true, c.in_file));
        if (c.in_file) {
            config["device_id"] = "from-file-7";
        }
        root.write(AZURE_CLOUD_CONFIG_PATH, config.dump());
        Parameter_Reader reader;
        reader.works = c.reader_works;
        Azure_Cloud cloud(nullptr, nullptr, nullptr, nullptr, nullptr, {nullptr, &reader, nullptr});
        EXPECT_EQ(cloud.device_id(), c.in_file ? "from-file-7" : c.expected);
    }
}

TEST(AzureCloudPut, BodyEscapingAndBase64)
{
    EXPECT_EQ(Azure_Cloud::base64_encode(""), "");
    EXPECT_EQ(Azure_Cloud::base64_encode("f"), "Zg==");
    EXPECT_EQ(Azure_Cloud::base64_encode("fo"), "Zm8=");
    EXPECT_EQ(Azure_Cloud::base64_encode("foo"), "Zm9v");
    EXPECT_EQ(Azure_Cloud::base64_encode(std::string("\xff\x00\x10", 3)), "/wAQ");
    EXPECT_EQ(Azure_Cloud::escape_json("\"hi\""), "\\\"hi\\\"");
    EXPECT_EQ(Azure_Cloud::escape_json("a\\b\nc\td"), "a\\\\b\\nc\\td");
    EXPECT_EQ(Azure_Cloud::escape_json(std::string("x\x01", 2)), "x\\u0001");
    EXPECT_EQ(Azure_Cloud::escape_json("caf\xff"), "caf\xef\xbf\xbd");
}

// A cloud object connected to the fake cloud's broker with both endpoints configured.
class Connected_Cloud : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(fixture.started);
        ASSERT_TRUE(fixture.connected);
        ASSERT_TRUE(fixture.enroll(DEVICE));
        fixture.root.write(AZURE_CLOUD_CONFIG_PATH, config_text(true, true, true));
        cloud.reset(new Azure_Cloud(nullptr, nullptr, nullptr, nullptr, nullptr, {&writer, &reader, &registrar}));
        cloud->observers.push_back(&observer);
        ASSERT_EQ(cloud->connect(0), 0);
        ASSERT_TRUE(writer.wait_for("/parameters/Telemetry/EndpointConnected", "hub-a.azure-devices.net"));
    }

    void TearDown() override
    {
        if (cloud) {
            cloud->disconnect();
        }
    }

    Cloud_Fixture fixture;
    Recording_Writer writer;
    Parameter_Reader reader;
    Registrar registrar;
    Confirmation_Observer observer;
    std::unique_ptr<Azure_Cloud> cloud;
};

TEST_F(Connected_Cloud, PutSendsBodiesAndPropertiesInOrder)
{
    struct Case {
        const char *properties;
        std::string payload;
        std::string body;
        Hub_Properties expected;
    };
    const std::string report = std::string("{\"a\":1}\x00\xfe", 9);
    const Case cases[] = {
        {"version=v2&compressed=true&type=recorded&serial=4711", report,
         "{\"data\": \"" + Azure_Cloud::base64_encode(report) + "\"}",
         {{"version", "v2"}, {"compressed", "true"}, {"type", "recorded"}, {"serial", "4711"}, {"stage", "dev-a"}}},
        {"version=v2&compressed=false&type=commandack", "\"hi\"", "{\"data\": \"\\\"hi\\\"\"}",
         {{"version", "v2"}, {"compressed", "false"}, {"type", "commandack"}, {"stage", "dev-a"}}},
        {"type=commandack", "C:\\dir\nnext", "{\"data\": \"C:\\\\dir\\nnext\"}",
         {{"type", "commandack"}, {"stage", "dev-a"}}},
        {"url=a=b", "x", "{\"data\": \"x\"}", {{"url", "a=b"}, {"stage", "dev-a"}}},
        // A serial holding "&", "=" and "%", escaped as the callers escape values: one property.
        {"version=v2&serial=SN%267%3D1%25", "x", "{\"data\": \"x\"}",
         {{"version", "v2"}, {"serial", "SN&7=1%"}, {"stage", "dev-a"}}},
    };
    size_t sent = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.properties);
        ASSERT_EQ(cloud->put(c.properties, c.payload, ""), 0);
        ASSERT_TRUE(fixture.cloud.wait_messages(++sent));
        const Cloud_Message message = fixture.cloud.messages().back();
        EXPECT_EQ(message.device, DEVICE);
        EXPECT_EQ(message.body, c.body);
        EXPECT_EQ(message.properties, c.expected);
        // Every body is JSON in UTF-8, the compressed report's base64 included.
        EXPECT_EQ(message.system, (Hub_Properties{{"$.ce", "utf-8"}, {"$.ct", "application/json"}}));
    }
}

// A property the hub could not take is refused before anything is sent: names and values are
// printable ASCII only, also when they come escaped.
TEST_F(Connected_Cloud, PutRefusesPropertiesThatAreNotPrintableAscii)
{
    const struct {
        const char *name;
        std::string properties;
        const char *logged; // the property named in the log line
    } cases[] = {
        {"UTF-8 in a value", "version=v2&serial=K\xC3\xA4rcher", "serial"},
        {"escaped UTF-8 in a value", "version=v2&serial=K%C3%A4rcher", "serial"},
        {"a tab in a value", "type=x&note=a%09b", "note"},
        {"a name that is not ASCII", "n\xC3\xA4me=x", "?"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        EXPECT_EQ(cloud->put(c.properties, "x", ""), IOTHUB_CLIENT_INVALID_ARG);
        EXPECT_TRUE(logs.contains(LOG_ERR, std::string("Message property <") + c.logged +
                                               "> is not printable ASCII, message not sent"));
    }
    ASSERT_EQ(cloud->put("type=x&serial=SN 4711", "after", ""), 0);
    ASSERT_TRUE(fixture.cloud.wait_messages(1));
    const std::vector<Cloud_Message> messages = fixture.cloud.messages();
    ASSERT_EQ(messages.size(), 1u) << "a refused message reached the hub";
    EXPECT_EQ(messages[0].property("serial"), "SN 4711");
}

TEST_F(Connected_Cloud, BodyLimitSendsJustBelowAndRefusesAtTheLimit)
{
    const size_t wrapping = std::string("{\"data\": \"\"}").size();
    LogCapture logs;
    ASSERT_EQ(cloud->put("type=x", std::string(AZURE_CLOUD_BODY_LIMIT - wrapping, 'a'), ""), -2);
    EXPECT_TRUE(logs.contains(LOG_CRIT, "Attempted to send payload of size <256000 bytes> (Base64=false which is "
                                        "above the Azure limit of <256kb>"));
    // The escaped body counts: 128,000 newlines become 256,000 bytes.
    ASSERT_EQ(cloud->put("type=x", std::string(AZURE_CLOUD_BODY_LIMIT / 2, '\n'), ""), -2);
    ASSERT_EQ(cloud->put("type=x", std::string(AZURE_CLOUD_BODY_LIMIT - wrapping - 1, 'b'), ""), 0);
    ASSERT_TRUE(fixture.cloud.wait_messages(1));
    const std::vector<Cloud_Message> messages = fixture.cloud.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].body.size(), AZURE_CLOUD_BODY_LIMIT - 1);
}

TEST_F(Connected_Cloud, ConfirmationsReachObserversOnlyForAnId)
{
    Confirmation_Observer second;
    cloud->observers.push_back(&second);
    ASSERT_EQ(cloud->put("type=a", "untracked", ""), 0);
    ASSERT_EQ(cloud->put("type=b", "tracked", "id-1"), 0);
    ASSERT_EQ(cloud->put("type=c", "tracked", "id-2"), 0);
    ASSERT_TRUE(observer.wait_count(2));
    ASSERT_TRUE(second.wait_count(2));
    ASSERT_TRUE(fixture.cloud.wait_messages(3));
    const std::vector<std::pair<std::string, int>> expected = {{"id-1", IOTHUB_CLIENT_CONFIRMATION_OK},
                                                               {"id-2", IOTHUB_CLIENT_CONFIRMATION_OK}};
    EXPECT_EQ(observer.all(), expected);
    EXPECT_EQ(second.all(), expected);
    EXPECT_EQ(observer.sources[0], static_cast<Observable_Iface *>(cloud.get()));
    // A confirmed message is no longer pending when its observers hear of it: the last one
    // confirmed leaves nothing pending.
    ASSERT_EQ(observer.pending_seen.size(), 2u);
    EXPECT_EQ(observer.pending_seen.back(), 0u);
    EXPECT_EQ(cloud->pending_count(), 0u);
}

// A message the dead link never delivers reaches the observer once: disconnect gives it its time
// (the hub client's message time-out, 1.2 s at this scale, comes before disconnect's flush time
// is up), and destroying the cloud object confirms what is still pending as destroyed.
TEST_F(Connected_Cloud, PendingMessagesAreConfirmedOnceWhenTheLinkIsDead)
{
    const struct {
        const char *name;
        bool disconnect;
        int result;
    } cases[] = {{"disconnect", true, IOTHUB_CLIENT_CONFIRMATION_MESSAGE_TIMEOUT},
                 {"destroy", false, IOTHUB_CLIENT_CONFIRMATION_BECAUSE_DESTROY}};
    fixture.broker->stop();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (!cloud) {
            cloud.reset(new Azure_Cloud(nullptr, nullptr, nullptr, nullptr, nullptr, {&writer, &reader, &registrar}));
            cloud->observers.push_back(&observer);
            ASSERT_EQ(cloud->connect(0), 0);
        }
        observer.clear();
        ASSERT_EQ(cloud->put("type=b", "held", "id-held"), 0);
        EXPECT_EQ(cloud->pending_count(), 1u);
        if (c.disconnect) {
            cloud->disconnect();
            EXPECT_EQ(cloud->pending_count(), 0u);
        }
        cloud.reset();
        const std::vector<std::pair<std::string, int>> expected = {{"id-held", c.result}};
        EXPECT_EQ(observer.all(), expected);
    }
}

// The "azure_sdk" flag is fed only by what proves the hub link works: the accepted login and a
// message the hub confirmed; a message that timed out while the hub is away feeds nothing, and the
// link is no longer up.
TEST_F(Connected_Cloud, TheSdkFlagIsFedOnlyByWhatProvesTheHubLinkWorks)
{
    cloud->disconnect();
    cloud.reset();
    Recording_Writer flags;
    Set_Watchdog azure_sdk(&flags, "azure_sdk");
    auto feeds = [&flags] {
        size_t count = 0;
        for (const auto &write : flags.all()) {
            count += write == std::make_pair(std::string("/pipe/telem_watchdog/azure_sdk"), std::string("true")) ? 1 : 0;
        }
        return count;
    };
    cloud.reset(new Azure_Cloud(nullptr, &azure_sdk, nullptr, nullptr, nullptr, {&writer, &reader, &registrar}));
    cloud->observers.push_back(&observer);
    observer.clear();
    EXPECT_FALSE(cloud->hub_link_up());
    ASSERT_EQ(cloud->connect(0), 0);
    ASSERT_TRUE(flags.wait_for("/pipe/telem_watchdog/azure_sdk", "true")); // the accepted login
    EXPECT_TRUE(cloud->hub_link_up());
    EXPECT_EQ(feeds(), 1u);
    ASSERT_EQ(cloud->put("type=a", "taken", "id-taken"), 0);
    ASSERT_TRUE(observer.wait_count(1));
    EXPECT_EQ(feeds(), 2u);
    fixture.broker->stop();
    ASSERT_EQ(cloud->put("type=a", "lost", "id-lost"), 0);
    ASSERT_TRUE(observer.wait_count(2));
    const std::vector<std::pair<std::string, int>> expected = {
        {"id-taken", IOTHUB_CLIENT_CONFIRMATION_OK}, {"id-lost", IOTHUB_CLIENT_CONFIRMATION_MESSAGE_TIMEOUT}};
    EXPECT_EQ(observer.all(), expected);
    EXPECT_EQ(feeds(), 2u);
    EXPECT_FALSE(cloud->hub_link_up());
    cloud->disconnect();
    cloud.reset();
}

TEST_F(Connected_Cloud, DisconnectWritesAnEmptyEndpointAndKeepsTheStage)
{
    EXPECT_EQ(cloud->disconnect(), 0);
    cloud->drain_link();
    std::vector<std::pair<std::string, std::string>> writes = writer.all();
    ASSERT_GE(writes.size(), 2u);
    const std::vector<std::pair<std::string, std::string>> tail(writes.end() - 2, writes.end());
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"/parameters/Telemetry/EndpointConnected", ""}, {"/parameters/Telemetry/StageConnected", "dev-a"}};
    EXPECT_EQ(tail, expected);
    EXPECT_EQ(cloud->current_host(), "hub-a.azure-devices.net");
    // The destroyed client is not used again: a put now fails instead of sending.
    EXPECT_NE(cloud->put("type=x", "after", ""), 0);
    cloud.reset();
}

TEST_F(Connected_Cloud, ConnectWritesSdkVersionAndAConnectedStatusTheHostAndStage)
{
    const std::vector<std::pair<std::string, std::string>> writes = writer.all();
    bool version = false;
    for (const auto &write : writes) {
        version = version || (write.first == "/parameters/Telemetry/AzureSDKVersion" &&
                              write.second == IoTHubClient_GetVersionString());
    }
    EXPECT_TRUE(version);
    EXPECT_TRUE(writer.wait_for("/parameters/Telemetry/StageConnected", "dev-a"));
    EXPECT_EQ(registrar.scopes, std::vector<std::string>{"0ne0000000A"});
}

TEST_F(Connected_Cloud, DirectMethodTestIsAnsweredAndOthersRefused)
{
    const Method_Answer test = fixture.cloud.call_method(DEVICE, "test", "{}");
    ASSERT_TRUE(test.answered);
    EXPECT_EQ(test.status, 200);
    EXPECT_EQ(test.payload, "{ \"Response\": \"did test\" }");
    const Method_Answer other = fixture.cloud.call_method(DEVICE, "reboot", "{}");
    ASSERT_TRUE(other.answered);
    EXPECT_EQ(other.status, -1);
    EXPECT_EQ(other.payload, "{ }");
}

// The machine's parameters are written through a client meant for one thread at a time (its
// transfer and back-off are kept without a lock). This writer first touches a record of its own
// without a lock, as that client does, and then, once armed, holds the write until a second
// caller has come in too or the test lets it go. Were connect() and the hub's connection-status
// callback to write from their own threads, both would be inside at once, and ThreadSanitizer
// would see the two unguarded touches unordered: the one held touched the record before it
// waited, the other before it took any lock the held one let go of, so no lock of the hub client
// or of the writer orders them.
class Meeting_Writer : public Settings_Writer_Iface {
public:
    int write(std::string &, const std::string &path, const std::string &value) override
    {
        // The unguarded part, as the web-service client's transfer and back-off.
        ++record.writes;
        record.last_path = path;
        std::unique_lock<std::mutex> lock(mutex);
        ++inside;
        most_inside = std::max(most_inside, inside);
        met = met || inside >= 2;
        changed.notify_all();
        if (armed && !changed.wait_for(lock, std::chrono::seconds(20), [&] { return met || open; })) {
            held_too_long = true;
        }
        writes.emplace_back(path, value);
        --inside;
        changed.notify_all();
        return 0;
    }

    void arm()
    {
        std::lock_guard<std::mutex> guard(mutex);
        armed = true;
    }

    void let_go()
    {
        std::lock_guard<std::mutex> guard(mutex);
        open = true;
        changed.notify_all();
    }

    bool wait_for(const std::string &path, const std::string &value)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] {
            return std::find(writes.begin(), writes.end(), std::make_pair(path, value)) != writes.end();
        });
    }

    int most_at_once()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return most_inside;
    }

    bool held_past_its_limit()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return held_too_long;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false;
    bool open = false;
    bool met = false;
    int inside = 0;
    int most_inside = 0;
    bool held_too_long = false;
    std::vector<std::pair<std::string, std::string>> writes;
    struct {
        int writes = 0;
        std::string last_path;
    } record;
};

// connect() and the connection-status callback (the hub client's callback thread) both write the
// machine's Telemetry parameters: every such write runs on the cloud link's own thread, never two
// at once. connect() returns while its write may still be held, which only a write on another
// thread than the caller's allows.
TEST(AzureCloudThreads, ConnectAndTheStatusCallbackNeverWriteParametersAtOnce)
{
    Cloud_Fixture fixture;
    ASSERT_TRUE(fixture.started);
    ASSERT_TRUE(fixture.connected);
    ASSERT_TRUE(fixture.enroll(DEVICE));
    fixture.root.write(AZURE_CLOUD_CONFIG_PATH, config_text(true, true, true));
    Meeting_Writer writer;
    Parameter_Reader reader;
    Registrar registrar;
    Azure_Cloud cloud(nullptr, nullptr, nullptr, nullptr, nullptr, {&writer, &reader, &registrar});
    writer.arm();

    ASSERT_EQ(cloud.connect(0), 0);
    writer.let_go();
    ASSERT_TRUE(writer.wait_for("/parameters/Telemetry/AzureSDKVersion", IoTHubClient_GetVersionString()));
    ASSERT_TRUE(writer.wait_for("/parameters/Telemetry/EndpointConnected", "hub-a.azure-devices.net"));
    ASSERT_TRUE(writer.wait_for("/parameters/Telemetry/StageConnected", "dev-a"));
    cloud.drain_link();
    EXPECT_EQ(writer.most_at_once(), 1);
    EXPECT_FALSE(writer.held_past_its_limit());
    EXPECT_EQ(cloud.disconnect(), 0);
}

// A login the hub refuses reaches the agent with the client's reason, logged once however often
// the client tries again, and the endpoint stays empty until the login is taken: here the board's
// TPM holds another device's key, then the device's own again.
TEST_F(Connected_Cloud, ARefusedLoginIsLoggedOnceWithItsReason)
{
    LogCapture logs;
    cloud->disconnect();
    ASSERT_TRUE(fixture.enroll("SC2-0002"));
    const size_t before = fixture.cloud.refusals().size();
    ASSERT_EQ(cloud->connect(0), 0);
    ASSERT_TRUE(fixture.cloud.wait_refusals(before + 3));
    EXPECT_EQ(fixture.cloud.refusals()[before], "SC2-4711: the token's signature is not made with the device's key");
    const std::string refused = "The device client has been disconnected.  Result "
                                "<IOTHUB_CLIENT_CONNECTION_UNAUTHENTICATED> Reason "
                                "<IOTHUB_CLIENT_CONNECTION_BAD_CREDENTIAL>";
    ASSERT_TRUE(logs.wait_for(LOG_INFO, refused));
    ASSERT_TRUE(fixture.enroll(DEVICE));
    ASSERT_TRUE(logs.wait_for(LOG_INFO, "The device client is connected to iothub. Result "
                                        "<IOTHUB_CLIENT_CONNECTION_AUTHENTICATED> Reason <IOTHUB_CLIENT_CONNECTION_OK>"));
    size_t count = 0;
    for (const std::string &text : logs.texts()) {
        count += text == refused ? 1 : 0;
    }
    EXPECT_EQ(count, 1u);
}

} // namespace

// The web-service clients and the watchdog feeders against the machine application's real web
// service, started on an ephemeral loopback port over the real parameter store, image manager,
// event log and agent supervision in a temporary board root.
#include "ws_parameters.h"

#include "agent_fixtures.h"
#include "curl_data_transfer.h"
#include "eventmgr.h"
#include "exp_backoff.h"
#include "histomgr.h"
#include "imgmgr.h"
#include "iso8601_time.h"
#include "linux_time.h"
#include "parameter.h"
#include "parameter_accessors.h"
#include "set_watchdog.h"
#include "testsupport.h"
#include "twin_secrets.h"
#include "wd_telem.h"
#include "webservice.h"
#include "ws_images.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

class WsService : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *folder : {"/mnt/data", "/tmp", "/run"}) {
            make_dirs(root.path(folder));
        }
        ASSERT_EQ(imgmgr_Stage_Prepare(), 0); // the machine application's start
        ASSERT_EQ(parameter_Init(), 0);
        parameter_Set_Telemetry_Installed(true);
        histomgr_Load();
        imgmgr_Reset();
        wd_telem_Init();
        ASSERT_EQ(webservice_Start_On_Port(0), 0);
        port = webservice_Port();
        ASSERT_NE(port, 0);
    }

    void TearDown() override
    {
        webservice_Stop();
        eventmgr_Shutdown();
        imgmgr_Reset();
        parameter_Deinit();
    }

    WS_Parameters client(WS_Resource resource, const std::string &path, int split_limit = WS_NO_SPLIT)
    {
        return WS_Parameters("127.0.0.1", port, &transfer, resource, path, &backoff, split_limit);
    }

    // The whole reply of a GET, as any client sees it.
    nlohmann::json get(const std::string &path)
    {
        std::string reply;
        EXPECT_EQ(transfer.get("127.0.0.1:" + std::to_string(port) + path, reply), 0);
        return nlohmann::json::parse(reply);
    }

    TempBoardRoot root;
    LogCapture log;
    int port = 0;
    Curl_Data_Transfer transfer;
    Exp_Backoff backoff{1, 16, BACKOFF_CAP_AT_MAX | BACKOFF_JITTER};
};

// Values out of GET /parameters by pointer: strings as plain text, numbers, booleans and objects
// as compact JSON (the service's print widths gone), missing members named.
TEST_F(WsService, ReadsPickValuesOutOfTheParameters)
{
    const struct {
        const char *path;
        int rc;
        const char *out;
    } cases[] = {
        {"/data/Telemetry/EventTimestampFormatUTC", 0, "true"},
        {"/data/General/Serial", 0, "Not Set"},
        {"/data/General/USBPID", 0, "792"},
        {"/data/Telemetry/OperationalDataUploadIntervalSeconds", 0, "21600"},
        {"/data/Telemetry/WifiSSID", 0, ""},
        {"/data/Battery", 0, R"({"Installed":false})"},
        {"/data/Telemetry/NoSuchKey", -1, "JSON pointer path not found: NoSuchKey"},
        {"/data/Battery/Type", -1, "JSON pointer path not found: Type"},
        {"/data/General/Serial/more", -1, "JSON pointer path not found: more"},
    };
    WS_Parameters reader = client(WS_RESOURCE_PARAMETERS, "/data");
    Settings_Reader_Iface *port_view = &reader;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        port_view->set_path(c.path);
        std::string out;
        EXPECT_EQ(port_view->read(out), c.rc);
        EXPECT_EQ(out, c.out);
    }
    // The whole tree, as the reports read it.
    port_view->set_path("/data");
    std::string all;
    ASSERT_EQ(port_view->read(all), 0);
    EXPECT_EQ(all.rfind(R"({"Battery":{"Installed":false},)", 0), 0u) << all.substr(0, 60);
    EXPECT_EQ(nlohmann::json::parse(all), get("/parameters")["data"]);
}

// A write reaches the parameter file; the next read sees it; the service's refusal comes back as
// its error text with the quotes of a JSON string.
TEST_F(WsService, WritesReachTheParameterFile)
{
    WS_Parameters parameters = client(WS_RESOURCE_PARAMETERS, "/data/Telemetry/IMEI");
    Settings_Writer_Iface *writer = &parameters;
    std::string err;
    EXPECT_EQ(writer->write(err, "/parameters/Telemetry/IMEI", "860000000000001"), 0);
    EXPECT_EQ(err, "");
    EXPECT_NE(root.read("/mnt/data/parameters.json").find(R"("IMEI":"860000000000001")"), std::string::npos);
    std::string out;
    EXPECT_EQ(parameters.read(out), 0);
    EXPECT_EQ(out, "860000000000001");

    std::string before = root.read("/mnt/data/parameters.json");
    EXPECT_EQ(writer->write(err, "/parameters/Nope/Serial", "x"), -1);
    EXPECT_EQ(err, R"(WS error: "Unknown option 'Nope'")");
    EXPECT_TRUE(log.contains(LOG_ERR, R"(WS reports an error: <"Unknown option 'Nope'">)"));
    err.clear();
    EXPECT_EQ(writer->write(err, "/parameters/Telemetry/IMEI", "12"), -1);
    EXPECT_EQ(err.rfind("WS error: \"", 0), 0u) << err;
    EXPECT_EQ(root.read("/mnt/data/parameters.json"), before);

    // Values always go as JSON strings; the service takes the text of a boolean or a number.
    EXPECT_EQ(writer->write(err, "/parameters/Telemetry/Wifi", "true"), 0);
    EXPECT_TRUE(parameter_Get_Wifi());
    EXPECT_EQ(writer->write(err, "/parameters/Telemetry/NetworkTimeUpdateInterval", "600"), 0);
    EXPECT_EQ(parameter_Get_NetworkTimeUpdateInterval(), 600);
}

// The patterns of write against the real service: refused values never reach the parameter file,
// accepted ones do.
TEST_F(WsService, WritePatterns)
{
    const struct {
        const char *value;
        int rc;
    } cases[] = {
        {"Shop 1", 0}, {"", 0},     {"a#b", -1}, {"50%", -1},           {"a&b", -1},
        {"a+b", -1},   {"a=b", -1}, {"a\\b", -1}, {"caf\xc3\xa9", -1}, {"net-2.4_G/x:y,z", 0},
    };
    WS_Parameters writer = client(WS_RESOURCE_NONE, "/data");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        std::string before = root.read("/mnt/data/parameters.json");
        std::string err = "caller's";
        EXPECT_EQ(writer.write(err, "/parameters/Telemetry/WifiSSID", c.value), c.rc);
        EXPECT_EQ(err, "caller's");
        if (c.rc == 0) {
            EXPECT_EQ(parameter_Get_WifiSSID(), std::string(c.value));
            EXPECT_NE(root.read("/mnt/data/parameters.json").find(std::string("\"WifiSSID\":\"") + c.value + "\""),
                      std::string::npos);
        } else {
            EXPECT_EQ(root.read("/mnt/data/parameters.json"), before);
        }
    }
}

// The timestamp form follows the machine's parameter, changed through the service, from the
// refresh after the change.
TEST_F(WsService, TimestampFormFollowsTheParameter)
{
    const char *old_zone = std::getenv("TZ");
    std::string saved = old_zone ? old_zone : "";
    setenv("TZ", "XYZ-2", 1);
    tzset();

    Linux_Time clock;
    WS_Parameters reader = client(WS_RESOURCE_PARAMETERS, "/data");
    Timestamp_Form form(&reader);
    ASSERT_EQ(form.refresh(), 0);
    ISO8601_Time time(&clock, &form);
    std::string utc = time.timestamp();
    EXPECT_EQ(utc.size(), 20u);
    EXPECT_EQ(utc.back(), 'Z');

    WS_Parameters writer = client(WS_RESOURCE_NONE, "/data");
    std::string err;
    ASSERT_EQ(writer.write(err, "/parameters/Telemetry/EventTimestampFormatUTC", "false"), 0);
    EXPECT_EQ(time.timestamp().back(), 'Z');
    form.update(nullptr, nullptr);
    std::string local = time.timestamp();
    EXPECT_EQ(local.size(), 24u);
    EXPECT_EQ(local.substr(19), "+0200") << local;

    if (old_zone) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

// The event list is cut below the split limit: the kept events sum to less than the limit, the
// event that reaches it and all after it are left for a later read, and poll_update tells.
TEST_F(WsService, EventListSplitLimit)
{
    ASSERT_TRUE(eventmgr_Start_Battery_Watering());
    ASSERT_TRUE(eventmgr_Start_Operator_Log("operator-7"));
    ASSERT_TRUE(eventmgr_Start_Diagnostic_Trouble_Code(42, "pump overload"));
    nlohmann::json all = get("/events")["data"]["RecordedEvents"];
    ASSERT_EQ(all.size(), 3u);
    long long s1 = static_cast<long long>(all[0].dump().size());
    long long s2 = static_cast<long long>(all[1].dump().size());
    long long s3 = static_cast<long long>(all[2].dump().size());

    const struct {
        const char *name;
        long long limit;
        size_t kept;
        int poll;
    } cases[] = {
        {"all three one byte below the limit", s1 + s2 + s3 + 1, 3, -1},
        {"the last one reaches the limit", s1 + s2 + s3, 2, 0},
        {"the second one reaches the limit exactly", s1 + s2, 1, 0},
        {"the first one is at the limit", s1, 0, 0},
        {"the first one is over the limit", s1 - 1, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture cut;
        WS_Parameters events = client(WS_RESOURCE_EVENTS, "/data/RecordedEvents", static_cast<int>(c.limit));
        EXPECT_EQ(events.poll_update(), -1);
        std::string out;
        ASSERT_EQ(events.read(out), 0);
        nlohmann::json kept = nlohmann::json::parse(out);
        ASSERT_EQ(kept.size(), c.kept);
        for (size_t i = 0; i < c.kept; ++i) {
            EXPECT_EQ(kept[i], all[i]);
        }
        Update_Checker_Iface *checker = &events;
        EXPECT_EQ(checker->poll_update(), c.poll);
        EXPECT_EQ(checker->poll_update(), c.poll);
        bool logged = false;
        for (const auto &record : cut.records()) {
            logged = logged || record.text.rfind("Splitted payload is of size <", 0) == 0;
        }
        EXPECT_EQ(logged, c.poll == 0);
    }

    // A read that fails keeps what the last read found.
    WS_Parameters events = client(WS_RESOURCE_EVENTS, "/data/RecordedEvents", static_cast<int>(s1));
    std::string out;
    ASSERT_EQ(events.read(out), 0);
    ASSERT_EQ(events.poll_update(), 0);
    webservice_Stop();
    Fake_Clock fake;
    EXPECT_EQ(events.read(out), -1);
    EXPECT_EQ(events.poll_update(), 0);
}

// A staged file handed to an image: the image manager queues it. The reply is not examined, so a
// refusal of the service still counts as handed over.
TEST_F(WsService, ImageHandOver)
{
    root.write("/tmp/fotaStage/gui.tar", "image");
    imgmgr_Set_Status("UIBoardGUI", IMG_STATUS_OK);
    WS_Images update("127.0.0.1", port, &transfer, &backoff, "update");
    std::string err;
    EXPECT_EQ(update.write(err, "/images/UIBoardGUI", "/tmp/fotaStage/gui.tar"), 0);
    EXPECT_EQ(imgmgr_Get_Status("UIBoardGUI"), IMG_STATUS_QUEUED);
    WS_Parameters images = client(WS_RESOURCE_IMAGES, "/data/image");
    std::string list;
    ASSERT_EQ(images.read(list), 0);
    EXPECT_NE(list.find(R"({"name":"UIBoardGUI","status":"queued","substatus":"","version":""})"), std::string::npos)
        << list;

    // The machine's refusal comes back as a failure with its text.
    EXPECT_EQ(update.write(err, "/images/UIBoardApp", "/etc/passwd"), -1);
    EXPECT_FALSE(err.empty());
}

// Each feeder's POST sets its thread's flag in the machine application's pipe.
TEST_F(WsService, FeedersSetTheirFlags)
{
    nlohmann::json none = get("/pipe")["data"]["pipe"]["telem_watchdog"];
    for (const char *name : {"main", "fota", "sig_hdlr", "net_mgr", "worker", "azure_sdk"}) {
        EXPECT_EQ(none[name], false) << name;
    }
    Watchdog_Feeders feeders(Service_Address{"127.0.0.1", port});
    Set_Watchdog main_feeder = feeders.make_watchdog_main();
    EXPECT_EQ(main_feeder.feed(), 0);
    nlohmann::json flags = get("/pipe")["data"]["pipe"]["telem_watchdog"];
    EXPECT_EQ(flags["main"], true);
    EXPECT_EQ(flags["fota"], false);

    Set_Watchdog others[] = {feeders.make_watchdog_fota(), feeders.make_watchdog_sig_hdlr(),
                             feeders.make_watchdog_net_mgr(), feeders.make_watchdog_worker(),
                             feeders.make_watchdog_azure_sdk(), feeders.make_watchdog_azure_sdk()};
    for (auto &feeder : others) {
        EXPECT_EQ(feeder.feed(), 0);
    }
    EXPECT_EQ(get("/pipe")["data"]["pipe"]["telem_watchdog"],
              nlohmann::json::parse(R"({"azure_sdk":true,"fota":true,"main":true,"net_mgr":true,"sig_hdlr":true,
                                        "worker":true})"));
}

} // namespace

// The machine's own parameter tree against the secret names: the wifi passphrase and the cloud
// application's token are the only secrets among its keys, and neither comes with a value built
// in, so a board reports and logs no secret it did not get.
TEST_F(WsService, TheParameterSecretsAreThePassphraseAndTheTokenWithNoDefault)
{
    const nlohmann::json options = get("/parameterdefinitions")["data"]["properties"];
    ASSERT_TRUE(options.is_object());
    std::vector<std::string> secrets;
    size_t keys = 0;
    for (const auto &option : options.items()) {
        ASSERT_TRUE(option.value().contains("properties")) << option.key();
        for (const auto &definition : option.value()["properties"].items()) {
            ++keys;
            if (twin_secret_key(definition.key())) {
                secrets.push_back(option.key() + "/" + definition.key());
                EXPECT_EQ(definition.value()["default"], "") << definition.key();
            }
        }
    }
    EXPECT_GT(keys, 300u);
    EXPECT_EQ(secrets, (std::vector<std::string>{"Telemetry/CloudAppToken", "Telemetry/WifiPassphrase"}));
}

// The report commands: UPLOAD_HOURS against a real operational schedule on the fake clock (the
// request it queues, WAIT until main has finished the upload, then SUCCESS or FAILED, and the
// parameter checks), and REMOVE_ALL_EVENTS against the machine application's real web service and
// event log (three ended events deleted, two running ones kept).
#include "command_table.h"

#include "agent_fixtures.h"
#include "curl_data_transfer.h"
#include "eventmgr.h"
#include "exp_backoff.h"
#include "expiration_time.h"
#include "histomgr.h"
#include "imgmgr.h"
#include "monotonic_time.h"
#include "parameter.h"
#include "parameter_accessors.h"
#include "send_report_scheduled.h"
#include "testsupport.h"
#include "wd_telem.h"
#include "webservice.h"
#include "ws_parameters.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

struct Fixed_Time : Current_Time_Iface {
    std::string timestamp() override { return "T0"; }
};

struct Period : Settings_Reader_Iface {
    int read(std::string &out) override
    {
        out = "0";
        return 0;
    }
    void set_path(const std::string &) override {}
};

class UploadHours : public ::testing::Test {
protected:
    json run(const std::string &command)
    {
        std::string message = command;
        return json::parse(topic.upload_hours(message, &schedule, nullptr));
    }
    static std::string command(const std::string &parameters)
    {
        return R"({"command":"UPLOAD_HOURS","metadata":{"message_UUID":"u-1"})" +
               (parameters.empty() ? std::string() : ",\"parameters\":" + parameters) + "}";
    }

    Fake_Clock fake;
    Monotonic_Time clock;
    Expiration_Time expiry{&clock};
    Period period;
    Send_Report_Scheduled schedule{clock.now(), &clock, &expiry, &period};
    Fixed_Time time;
    Timestamp_Holder holder{&time};
    Cmd_Topic topic{&holder};
};

TEST_F(UploadHours, WaitThenSuccessAgainstTheSchedule)
{
    json reply = run(command(""));
    EXPECT_EQ(reply["StatusCode"], 2);
    EXPECT_EQ(reply["StatusDetailCode"], 17);
    EXPECT_EQ(reply["message"], "NT");
    EXPECT_EQ(reply["metadata"]["message_UUID"], "u-1");

    // Main takes the request: the defaults with the command's UUID.
    ASSERT_TRUE(schedule.take_forced());
    EXPECT_EQ(schedule.forced_uuid(), "u-1");
    EXPECT_EQ(schedule.forced_compression(), "none");
    EXPECT_FALSE(schedule.forced_remove_events());
    EXPECT_EQ(run(command(""))["StatusCode"], 2);

    schedule.finish_forced(0);
    reply = run(command(""));
    EXPECT_EQ(reply["StatusCode"], 0);
    EXPECT_EQ(reply["StatusDetailCode"], 15);
    EXPECT_EQ(reply["message"], "Published operational payload.");
}

TEST_F(UploadHours, FailedUpload)
{
    run(command(""));
    ASSERT_TRUE(schedule.take_forced());
    schedule.finish_forced(3);
    json reply = run(command(""));
    EXPECT_EQ(reply["StatusCode"], -1);
    EXPECT_EQ(reply["StatusDetailCode"], 16);
    EXPECT_EQ(reply["message"], "Failed to publish payload.");
}

TEST_F(UploadHours, Parameters)
{
    const struct {
        const char *name;
        const char *parameters;
        int status;
        const char *compression;
        bool remove_events;
    } cases[] = {
        {"zlib and removal", R"([{"compression":"zlib","removeEvents":true}])", 2, "zlib", true},
        {"later element wins", R"([{"compression":"zlib"},{"compression":"none"}])", 2, "none", false},
        {"wrong types ignored", R"([{"compression":7,"removeEvents":"true"}])", 2, "none", false},
        {"not an array", R"({"compression":"zlib"})", 2, "none", false},
        {"gzip", R"([{"compression":"gzip"}])", -1, nullptr, false},
        {"capitals", R"([{"compression":"ZLIB"}])", -1, nullptr, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Send_Report_Scheduled fresh(clock.now(), &clock, &expiry, &period);
        LogCapture log;
        std::string message = command(c.parameters);
        json reply = json::parse(topic.upload_hours(message, &fresh, nullptr));
        EXPECT_EQ(reply["StatusCode"], c.status);
        if (c.compression) {
            ASSERT_TRUE(fresh.take_forced());
            EXPECT_EQ(fresh.forced_compression(), c.compression);
            EXPECT_EQ(fresh.forced_remove_events(), c.remove_events);
        } else {
            EXPECT_EQ(reply["StatusDetailCode"], 30);
            EXPECT_EQ(reply["message"], "Compression parameter failed regex check.");
            EXPECT_FALSE(fresh.forced_pending());
            const std::string value = json::parse(c.parameters)[0]["compression"];
            EXPECT_TRUE(log.contains(LOG_ERR, "Upload hours param <" + value + "> failed regex check <^(none|zlib)$>"));
        }
    }
}

TEST_F(UploadHours, UnreadableCommand)
{
    LogCapture log;
    std::string message = "{oops";
    json reply = json::parse(topic.upload_hours(message, &schedule, nullptr));
    EXPECT_EQ(reply["StatusCode"], -1);
    EXPECT_EQ(reply["StatusDetailCode"], 4);
    EXPECT_TRUE(reply["metadata"]["message_UUID"].is_null());
    EXPECT_FALSE(schedule.forced_pending());
}

TEST(RemoveAllEvents, ThreeInactiveDeletedTwoActiveKept)
{
    TempBoardRoot root;
    for (const char *folder : {"/mnt/data", "/tmp/fotaStage", "/run"}) {
        make_dirs(root.path(folder));
    }
    ASSERT_EQ(parameter_Init(), 0);
    parameter_Set_Telemetry_Installed(true);
    histomgr_Load();
    imgmgr_Reset();
    wd_telem_Init();
    ASSERT_EQ(webservice_Start_On_Port(0), 0);
    const int port = webservice_Port();
    ASSERT_TRUE(eventmgr_Start_Battery_Watering());
    ASSERT_TRUE(eventmgr_Stop_Battery_Watering());
    ASSERT_TRUE(eventmgr_Start_Operator_Log("operator-7"));
    ASSERT_TRUE(eventmgr_Stop_Operator_Log());
    ASSERT_TRUE(eventmgr_Start_Power_Loss());
    ASSERT_TRUE(eventmgr_Stop_Power_Loss());
    ASSERT_TRUE(eventmgr_Start_Diagnostic_Trouble_Code(42, "pump overload"));
    ASSERT_TRUE(eventmgr_Start_Diagnostic_Trouble_Code(43, "brush jam"));

    Curl_Data_Transfer transfer;
    Exp_Backoff read_backoff(1, 16, BACKOFF_CAP_AT_MAX | BACKOFF_JITTER);
    Exp_Backoff write_backoff(1, 16, BACKOFF_CAP_AT_MAX | BACKOFF_JITTER);
    WS_Parameters reader("127.0.0.1", port, &transfer, WS_RESOURCE_EVENTS, "/data", &read_backoff, WS_NO_SPLIT);
    WS_Parameters writer("127.0.0.1", port, &transfer, WS_RESOURCE_EVENTS, "/data", &write_backoff, WS_NO_SPLIT);
    Fixed_Time time;
    Timestamp_Holder holder(&time);
    Cmd_Topic topic(&holder);
    topic.events_reader = &reader;
    topic.events_writer = &writer;

    std::string message = R"({"command":"REMOVE_ALL_EVENTS","metadata":{"message_UUID":"u-2"}})";
    json reply = json::parse(topic.remove_all_events(message, nullptr, nullptr));
    EXPECT_EQ(reply["StatusCode"], 0);
    EXPECT_EQ(reply["StatusDetailCode"], 17);
    EXPECT_EQ(reply["message"], "NT. removed <3> events");
    EXPECT_EQ(reply["metadata"]["message_UUID"], "u-2");
    std::string text;
    ASSERT_EQ(reader.read(text), 0);
    json left = json::parse(text);
    ASSERT_EQ(left["RecordedEvents"].size(), 2u) << text;
    for (const json &event : left["RecordedEvents"]) {
        EXPECT_EQ(event["IsActive"], true);
    }

    webservice_Stop();
    eventmgr_Shutdown();
    imgmgr_Reset();
    parameter_Deinit();
}

} // namespace

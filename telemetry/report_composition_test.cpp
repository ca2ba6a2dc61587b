// The report pipelines as the composition builds them, against the machine application's real web
// service (over its real parameters and event log on a fake board that lays the installed schemas),
// the simulated modem behind the real AT channel, and a network manager whose devices are
// stand-ins: the source lists in order, whole operational, real-time and twin reports that pass
// their schemas (and compress), a schema file missing at start-up, and the delivered-event clean-up
// deleting in the real machine application.
#include "report_composition.h"

#include "agent_fixtures.h"
#include "at_command.h"
#include "compression.h"
#include "curl_data_transfer.h"
#include "exp_backoff.h"
#include "eventmgr.h"
#include "expiration_time.h"
#include "fakeboard.h"
#include "histomgr.h"
#include "imgmgr.h"
#include "modemsim.h"
#include "monotonic_time.h"
#include "parameter.h"
#include "parameter_accessors.h"
#include "report_compression.h"
#include "testsupport.h"
#include "wd_telem.h"
#include "webservice.h"
#include "zlib_compression.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>

using nlohmann::json;

namespace {

// The network manager's devices: the cell link comes up, its signal scan answers, nothing else.
struct Table_Reader : Settings_Reader_Iface {
    int read(std::string &out) override
    {
        auto found = values.find(path);
        if (found == values.end()) {
            return -1;
        }
        out = found->second;
        return 0;
    }
    void set_path(const std::string &pointer) override { path = pointer; }
    std::map<std::string, std::string> values = {{"/data/Telemetry/Wifi", "false"},
                                                 {"/data/Telemetry/CellEnable", "true"},
                                                 {"/data/General/Serial", "SN-4711"}};
    std::string path;
};
struct Quiet_Writer : Settings_Writer_Iface {
    int write(std::string &, const std::string &, const std::string &) override { return 0; }
};
struct No_Wifi : Wifi_Device_Iface {
    int enable(bool, bool, std::string, std::string, int, bool, bool) override { return 0; }
    int reset_radio() override { return 0; }
};
struct Cell_Link : Cell_Device_Iface {
    int enable(bool on) override { return (up = on) ? 1 : 0; }
    int link_status() override { return up ? 1 : 0; }
    bool up = false;
};
struct Registered : Tower_Reg_Iface {
    int registration(std::string &out) override
    {
        out = "{}";
        return 0;
    }
};
struct Signal : Signal_Strength_Iface {
    int strength(Report_Entity &out) override
    {
        out.set_payload(R"({"Connection":{"SignalStrengthDbm":{"Current":-65}}})");
        return 0;
    }
};
struct No_Country : Reg_Scan_Iface {
    int country_code(std::string &) override { return -1; }
};

class ReportComposition : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *folder : {"/mnt/data", "/tmp/fotaStage", "/run"}) {
            make_dirs(root.path(folder));
        }
        board.add_host_run_extras();
        ASSERT_EQ(parameter_Init(), 0);
        parameter_Set_Telemetry_Installed(true);
        histomgr_Load();
        imgmgr_Reset();
        wd_telem_Init();
        ASSERT_EQ(webservice_Start_On_Port(0), 0);
        service = Service_Address{"127.0.0.1", webservice_Port()};
        identity.set_serial("SN-4711");
        identity.set_board_id("3720E684A1");
        manager.pass();
    }

    void TearDown() override
    {
        webservice_Stop();
        eventmgr_Shutdown();
        imgmgr_Reset();
        parameter_Deinit();
    }

    WS_Parameters client(WS_Resource resource, int split = WS_NO_SPLIT)
    {
        return WS_Parameters("127.0.0.1", service.port, &transfer, resource, "/data", &backoff, split);
    }

    json events_now()
    {
        WS_Parameters events = client(WS_RESOURCE_EVENTS);
        std::string text;
        EXPECT_EQ(events.read(text), 0);
        return json::parse(text);
    }

    static std::vector<std::string> labels(const std::vector<Report_Entity> &sources)
    {
        std::vector<std::string> out;
        for (const Report_Entity &record : sources) {
            out.push_back(record.label());
        }
        return out;
    }

    static std::string inflate(std::string payload)
    {
        Zlib_Compression zlib;
        EXPECT_EQ(zlib.decompress(payload), 0);
        return payload;
    }

    FakeBoard board;
    TempBoardRoot &root = board.root();
    ModemSim sim{root.root()};
    At_Command port{"/dev/chn/2"};
    Service_Address service;
    Curl_Data_Transfer transfer;
    Exp_Backoff backoff{1, 16, BACKOFF_CAP_AT_MAX | BACKOFF_JITTER};
    Device_Identity identity{"zenloApp"};
    Table_Reader manager_parameters;
    Quiet_Writer quiet;
    No_Wifi wifi;
    Cell_Link cell;
    Registered registered;
    Signal signal;
    No_Country country;
    Set_Watchdog feeder{&quiet, "net_mgr"};
    Get_Network_Interactor manager{&manager_parameters, &quiet, &wifi, &cell, &port, &registered,
                                   &signal, &country, &feeder};
    LogCapture log;
};

TEST_F(ReportComposition, OperationalReportFromTheRealMachine)
{
    ASSERT_TRUE(eventmgr_Start_Battery_Watering());
    Report_Pipelines pipelines(service);
    WS_Parameters split_events = client(WS_RESOURCE_EVENTS, 30000);
    Report_Entity report = pipelines.make_operational_report(identity, &manager, &port, &split_events);
    EXPECT_EQ(labels(pipelines.last_sources()),
              (std::vector<std::string>{"self list", "wifi list", "strength list", "modem id list", "parameters list",
                                        "events list", "fs files list", "hours list", "network type list"}));
    EXPECT_EQ(report.label(), "default");

    ASSERT_EQ(report.generate(), 0);
    ASSERT_EQ(report.validate(), 0) << report.payload();
    json document = json::parse(report.payload());
    EXPECT_EQ(document["Serial#"], "SN-4711");
    EXPECT_EQ(document["BoardId#"], "3720E684A1");
    EXPECT_EQ(document["FilesStoredOnDevice"], 0);
    EXPECT_EQ(document["MachineMeter"], 0);
    EXPECT_EQ(document["Connection"]["Type"], "Cell");
    EXPECT_EQ(document["Connection"]["IMEI"], "866425041234567");
    EXPECT_EQ(document["Connection"]["SignalStrengthDbm"]["Current"], -65);
    // The wifi scan has no radio here: the cell scan's members alone.
    EXPECT_TRUE(document.contains("BaseStations"));
    EXPECT_FALSE(document.contains("WifiAccessPoints"));
    ASSERT_EQ(document["RecordedEvents"].size(), 1u);
    EXPECT_EQ(document["RecordedEvents"][0]["EventType"], "BatteryWatering");

    const std::string plain = report.payload();
    ASSERT_EQ(report.compress("ZLIB"), 0);
    EXPECT_EQ(inflate(report.payload()), plain);
}

TEST_F(ReportComposition, RealtimeReportCarriesTheRealtimeEvents)
{
    Report_Pipelines pipelines(service);
    Fake_Clock fake;
    Monotonic_Time clock;
    Expiration_Time expiry(&clock);
    WS_Parameters parameters = client(WS_RESOURCE_PARAMETERS);
    WS_Parameters events = client(WS_RESOURCE_EVENTS);
    Realtime_Events realtime(&parameters, &clock, &expiry, &events);
    Report_Entity report = pipelines.make_realtime_report(identity, &manager, &port, &realtime);
    EXPECT_EQ(labels(pipelines.last_sources()), std::vector<std::string>(9, "default"));

    // Nothing pending: the report holds no events.
    ASSERT_EQ(report.generate(), 0);
    EXPECT_FALSE(json::parse(report.payload()).contains("RecordedEvents"));

    parameter_Set_RealtimeEvents_Installed(true);
    parameter_Set_OperatorLog(true);
    ASSERT_TRUE(eventmgr_Start_Battery_Watering());
    ASSERT_TRUE(eventmgr_Start_Operator_Log("operator-7"));
    Observer_Arg arg;
    arg.value = events_now().dump();
    realtime.update(nullptr, &arg);

    ASSERT_EQ(report.generate(), 0);
    ASSERT_EQ(report.validate(), 0) << report.payload();
    json document = json::parse(report.payload());
    ASSERT_EQ(document["RecordedEvents"].size(), 1u);
    EXPECT_EQ(document["RecordedEvents"][0]["EventType"], "OperatorLog");
    EXPECT_EQ(report.compress("ZLIB"), 0);
}

TEST_F(ReportComposition, TwinReportHasTwoSourcesAndNoCompressor)
{
    Report_Pipelines pipelines(service);
    Report_Entity twin = pipelines.make_twin_report();
    EXPECT_EQ(pipelines.last_sources().size(), 2u);
    ASSERT_EQ(twin.generate(), 0);
    EXPECT_EQ(twin.validate(), 0) << twin.payload();
    // The image list keyed by place: the hub's twin takes no arrays.
    const json images = json::parse(twin.payload())["image"];
    EXPECT_TRUE(images.is_object()) << images;
    EXPECT_EQ(images.size(), 8u);
    RecordProperty("twin_report_bytes", std::to_string(twin.payload().size()));
    EXPECT_EQ(twin.compress("ZLIB"), -1);
}

TEST_F(ReportComposition, MissingSchemaLeavesNoValidator)
{
    ASSERT_EQ(std::remove(root.path("/opt/vrd/schema.json").c_str()), 0);
    Report_Pipelines pipelines(service);
    WS_Parameters split_events = client(WS_RESOURCE_EVENTS, 30000);
    Report_Entity report = pipelines.make_operational_report(identity, &manager, &port, &split_events);
    EXPECT_TRUE(log.contains(LOG_ERR, "Failed to read settings!"));
    EXPECT_TRUE(log.contains(LOG_ERR, "Failed to get schema <>"));
    report.generate();
    EXPECT_EQ(report.validate(), -1);
    Mediate_Payload_Interactor mediation = pipelines.make_schema_mediation();
    EXPECT_EQ(mediation.mediate(report), -1);
}

// Two ended events and a running one: the two are deleted in the machine application.
TEST_F(ReportComposition, CleanUpDeletesTheInactiveEventsInTheMachine)
{
    ASSERT_TRUE(eventmgr_Start_Battery_Watering());
    ASSERT_TRUE(eventmgr_Stop_Battery_Watering());
    ASSERT_TRUE(eventmgr_Start_Operator_Log("operator-7"));
    ASSERT_TRUE(eventmgr_Stop_Operator_Log());
    ASSERT_TRUE(eventmgr_Start_Diagnostic_Trouble_Code(42, "pump overload"));
    json before = events_now();
    ASSERT_EQ(before["RecordedEvents"].size(), 3u);

    Report_Pipelines pipelines(service);
    Remove_Events_Interactor cleanup = pipelines.make_sent_events_cleanup();
    Report_Entity delivered;
    delivered.set_payload(before.dump());
    EXPECT_EQ(cleanup.remove_inactive(delivered), 2);
    json after = events_now();
    ASSERT_EQ(after["RecordedEvents"].size(), 1u);
    EXPECT_EQ(after["RecordedEvents"][0]["IsActive"], true);

    // The same report again: the events are gone, each failure logged and not counted.
    log.clear();
    EXPECT_EQ(cleanup.remove_inactive(delivered), 0);
    EXPECT_TRUE(log.contains(LOG_ERR, "Failed to remove UUID."));
}

} // namespace

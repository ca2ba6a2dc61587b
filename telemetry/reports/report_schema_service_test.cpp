// The installed report schemas against what the machine application really serves: reports
// assembled from its GET /parameters, /events and /images (the real web service on an ephemeral
// loopback port over the real parameter store, event log and image manager on a fake board, which
// lays the schemas where the board installs them) pass their schemas, the schema names every parameter section the machine has, and a report
// with a broken event is repaired by the real checker.
#include "compression.h"
#include "curl_data_transfer.h"
#include "eventmgr.h"
#include "exp_backoff.h"
#include "fakeboard.h"
#include "generate_report_interactor.h"
#include "histomgr.h"
#include "imgmgr.h"
#include "json_scanner.h"
#include "json_vali.h"
#include "report_sources.h"
#include "mediate_payload_interactor.h"
#include "parameter.h"
#include "parameter_accessors.h"
#include "read_json_file.h"
#include "report_compression.h"
#include "testsupport.h"
#include "validate_json_interactor.h"
#include "webservice.h"
#include "wd_telem.h"
#include "ws_parameters.h"
#include "zlib_compression.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <set>
#include <sstream>

namespace {

std::string installed(const std::string &name)
{
    std::ifstream file(std::string(REPORT_SCHEMA_DIR) + "/" + name);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A source over a reader: its text, or nothing when the read fails.
struct Reader_Source : Report_Generator_Iface {
    explicit Reader_Source(Settings_Reader_Iface *source) : reader(source) {}
    std::string generate(int *rc) override
    {
        std::string out;
        *rc = reader->read(out);
        return *rc == 0 ? out : "";
    }
    Settings_Reader_Iface *reader;
};

// A source with a fixed text, in the form the agent's scans and queries produce.
struct Text_Source : Report_Generator_Iface {
    explicit Text_Source(std::string output) : text(std::move(output)) {}
    std::string generate(int *rc) override
    {
        *rc = 0;
        return text;
    }
    std::string text;
};

Report_Entity source(Report_Generator_Iface *generator, const char *label)
{
    Report_Entity entity;
    entity.set_name(label);
    entity.set_generator(generator);
    return entity;
}

class ReportSchemas : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *folder : {"/mnt/data", "/tmp/fotaStage", "/run"}) {
            make_dirs(root.path(folder));
        }
        // The fake board lays the schemas where the board installs them.
        board.add_host_run_extras();
        for (const char *name : {"schema.json", "TwinSchema.json", "ParameterSchema.json"}) {
            ASSERT_EQ(root.read(std::string("/opt/vrd/") + name), installed(name)) << name;
        }
        ASSERT_EQ(parameter_Init(), 0);
        parameter_Set_Telemetry_Installed(true);
        histomgr_Load();
        imgmgr_Reset();
        wd_telem_Init();
        ASSERT_EQ(webservice_Start_On_Port(0), 0);
        port = webservice_Port();
        ASSERT_NE(port, 0);
        // Events as the machine records them: running ones and a finished one.
        ASSERT_TRUE(eventmgr_Start_Battery_Watering());
        ASSERT_TRUE(eventmgr_Start_Operator_Log("operator-7"));
        ASSERT_TRUE(eventmgr_Start_Diagnostic_Trouble_Code(42, "pump overload"));
        ASSERT_TRUE(eventmgr_Stop_Operator_Log());
    }

    void TearDown() override
    {
        webservice_Stop();
        eventmgr_Shutdown();
        imgmgr_Reset();
        parameter_Deinit();
    }

    WS_Parameters client(WS_Resource resource, const std::string &path)
    {
        return WS_Parameters("127.0.0.1", port, &transfer, resource, path, &backoff, WS_NO_SPLIT);
    }

    std::string schema(const char *path)
    {
        std::string text;
        EXPECT_EQ(Read_Json_File(path, "").read(text), 0);
        return text;
    }

    FakeBoard board;
    TempBoardRoot &root = board.root();
    LogCapture log;
    int port = 0;
    Curl_Data_Transfer transfer;
    Exp_Backoff backoff{1, 16, BACKOFF_CAP_AT_MAX | BACKOFF_JITTER};
};

// The operational report from the real parameters and events, with the agent's own members in the
// forms its scans and queries give them: valid, holding what the schema names, and unchanged by a
// compression round trip.
TEST_F(ReportSchemas, OperationalReportOfTheRealMachinePasses)
{
    WS_Parameters parameters = client(WS_RESOURCE_PARAMETERS, "/data");
    WS_Parameters events = client(WS_RESOURCE_EVENTS, "/data");
    WS_Parameters meter = client(WS_RESOURCE_PARAMETERS, "/data/General/MachineMeter");
    Reader_Source parameters_source(&parameters);
    Reader_Source events_source(&events);
    Reader_Source meter_value(&meter);
    struct Meter_Source : Report_Generator_Iface {
        Reader_Source *value;
        std::string generate(int *rc) override
        {
            std::string text = value->generate(rc);
            return *rc == 0 ? R"({"MachineMeter":)" + text + "}" : "";
        }
    } meter_source;
    meter_source.value = &meter_value;
    Text_Source identity(R"({"BoardId#":"3720E684A1","CreatedDateTime":"2026-12-14T18:00:00Z","Serial#":"Not Set"})");
    Text_Source location(R"({"BaseStations":{"InRange":[{"CellId":46889483,"LocationAreaCode":11447,)"
                         R"("SignalStrengthDbm":-94}],"MobileCountryCode":310,"MobileNetworkCode":410,"RadioType":"lte"},)"
                         R"("WifiAccessPoints":[{"Bssid":"a0:b1:c2:d3:e4:f5","Frequency":2412,"SignalStrengthRssi":-40},)"
                         R"({"Bssid":"a0:b1:c2:d3:e4:f6","Frequency":5180,"SignalStrengthRssi":-71}]})");
    Text_Source strength(R"({"Connection":{"SignalStrengthDbm":{"Current":-65}}})");
    Text_Source modem(R"({"Connection":{"ICCID":"89014103211118510720","IMEI":"866425041234567"}})");
    Text_Source files(R"({"FilesStoredOnDevice":0})");
    Text_Source type(R"({"Connection":{"Type":"Cell"}})");
    Json_Scanner scanner;
    Generate_Report_Interactor generator(schema("/opt/vrd/schema.json"), &scanner,
                                         {source(&identity, "self list"), source(&location, "wifi list"),
                                          source(&strength, "strength list"), source(&modem, "modem id list"),
                                          source(&parameters_source, "parameters list"),
                                          source(&events_source, "events list"), source(&files, "fs files list"),
                                          source(&meter_source, "hours list"), source(&type, "network type list")});
    Json_Vali checker;
    Validate_JSON_Interactor validator(schema("/opt/vrd/schema.json"), &checker);
    Zlib_Compression zlib;
    Compression stack(&zlib, &zlib);
    Report_Compression compressor(&stack);
    Report_Entity report;
    report.set_generator(&generator);
    report.set_validator(&validator);
    report.add_compressor(&compressor, "ZLIB");

    ASSERT_EQ(report.generate(), 0);
    EXPECT_EQ(report.validate(), 0) << report.payload();
    nlohmann::json document = nlohmann::json::parse(report.payload());
    EXPECT_EQ(document["Serial#"], "Not Set");
    EXPECT_EQ(document["MachineMeter"], 0);
    EXPECT_EQ(document["Connection"], nlohmann::json::parse(R"({"ICCID":"89014103211118510720","IMEI":"866425041234567",)"
                                                            R"("SignalStrengthDbm":{"Current":-65},"Type":"Cell"})"));
    ASSERT_EQ(document["RecordedEvents"].size(), 3u);
    EXPECT_TRUE(document["General"].contains("Serial"));
    EXPECT_EQ(document["Telemetry"]["Installed"], true);
    EXPECT_EQ(document["Battery"], nlohmann::json::parse(R"({"Installed":false})"));

    Report_Entity plain = report;
    ASSERT_EQ(report.compress("ZLIB"), 0);
    std::string inflated = report.payload();
    ASSERT_EQ(compressor.decompress(inflated), 0);
    EXPECT_EQ(inflated, plain.payload());
}

// An event that does not conform costs only itself: the operational schema's repair removes it and
// the rest of the real report validates.
TEST_F(ReportSchemas, BrokenEventIsRepairedAgainstTheInstalledSchema)
{
    WS_Parameters events = client(WS_RESOURCE_EVENTS, "/data");
    std::string text;
    ASSERT_EQ(events.read(text), 0);
    nlohmann::json document = nlohmann::json::parse(text);
    document["Serial#"] = "Not Set";
    document["BoardId#"] = "3720E684A1";
    document["CreatedDateTime"] = "2026-12-14T18:00:00Z";
    ASSERT_EQ(document["RecordedEvents"].size(), 3u);
    const std::string kept_first = document["RecordedEvents"][0]["UUID"];
    document["RecordedEvents"][1].erase("UUID");
    document["RecordedEvents"][2]["IsActive"] = "true";

    Json_Vali checker;
    const std::string operational = schema("/opt/vrd/schema.json");
    Report_Entity report;
    report.set_payload(document.dump());
    Validate_JSON_Interactor validator(operational, &checker);
    report.set_validator(&validator);
    EXPECT_EQ(report.validate(), -1);
    Mediate_Payload_Interactor mediator(operational, &checker);
    EXPECT_EQ(mediator.mediate(report), 2);
    EXPECT_EQ(report.validate(), 0);
    nlohmann::json repaired = nlohmann::json::parse(report.payload());
    ASSERT_EQ(repaired["RecordedEvents"].size(), 1u);
    EXPECT_EQ(repaired["RecordedEvents"][0]["UUID"], kept_first);
}

// The twin report: every parameter section and the image list keyed by place (the twin takes no
// arrays), valid against the twin schema.
TEST_F(ReportSchemas, TwinReportOfTheRealMachinePasses)
{
    WS_Parameters parameters = client(WS_RESOURCE_PARAMETERS, "/data");
    WS_Parameters images = client(WS_RESOURCE_IMAGES, "/data");
    Reader_Source parameters_source(&parameters);
    Get_Twin_Images images_source(&images);
    Json_Scanner scanner;
    Generate_Report_Interactor generator(schema("/opt/vrd/TwinSchema.json"), &scanner,
                                         {source(&parameters_source, "default"), source(&images_source, "default")});
    Json_Vali checker;
    Validate_JSON_Interactor validator(schema("/opt/vrd/TwinSchema.json"), &checker);
    Report_Entity twin;
    twin.set_generator(&generator);
    twin.set_validator(&validator);
    ASSERT_EQ(twin.generate(), 0);
    EXPECT_EQ(twin.validate(), 0) << twin.payload();

    std::string all;
    ASSERT_EQ(parameters.read(all), 0);
    nlohmann::json machine = nlohmann::json::parse(all);
    nlohmann::json document = nlohmann::json::parse(twin.payload());
    ASSERT_TRUE(document.contains("image"));
    ASSERT_TRUE(document["image"].is_object()) << document["image"];
    std::string list;
    ASSERT_EQ(images.read(list), 0);
    const nlohmann::json machine_images = nlohmann::json::parse(list)["image"];
    ASSERT_EQ(machine_images.size(), 8u);
    EXPECT_EQ(document["image"].size(), 8u);
    for (size_t i = 0; i < machine_images.size(); ++i) {
        EXPECT_EQ(document["image"][std::to_string(i)], machine_images[i]) << i;
    }
    // A list as it was, an array, is what the twin schema refuses.
    nlohmann::json listed = document;
    listed["image"] = machine_images;
    twin.set_payload(listed.dump());
    EXPECT_EQ(twin.validate(), -1);
    for (auto section = machine.begin(); section != machine.end(); ++section) {
        EXPECT_EQ(document[section.key()], section.value()) << section.key();
    }
    EXPECT_EQ(document.size(), machine.size() + 1);
}

// The schemas name exactly the sections the machine's parameters have, so no section is dropped
// from a report and none is expected that the machine never sends.
TEST_F(ReportSchemas, SchemasNameEveryParameterSection)
{
    WS_Parameters parameters = client(WS_RESOURCE_PARAMETERS, "/data");
    std::string all;
    ASSERT_EQ(parameters.read(all), 0);
    std::set<std::string> sections;
    const nlohmann::json machine = nlohmann::json::parse(all);
    for (const auto &section : machine.items()) {
        sections.insert(section.key());
    }
    EXPECT_EQ(sections.size(), 34u);
    for (const char *path : {"/opt/vrd/ParameterSchema.json", "/opt/vrd/schema.json", "/opt/vrd/TwinSchema.json"}) {
        SCOPED_TRACE(path);
        std::string text;
        ASSERT_EQ(Read_Json_File(path, "/properties").read(text), 0);
        nlohmann::json properties = nlohmann::json::parse(text);
        for (const std::string &section : sections) {
            EXPECT_TRUE(properties.contains(section)) << section;
        }
        if (std::string(path) == "/opt/vrd/ParameterSchema.json") {
            EXPECT_EQ(properties.size(), sections.size());
        }
    }
}

} // namespace

// The report sources, one table per source: output, result code and the failure's line; the
// location source's partial results, the hour meter's conversions, a data resource that fails
// after earlier successes.
#include "report_sources.h"

#include "mock_ports.h"
#include "testsupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::_;
using ::testing::Return;

namespace {

// A reader that answers a fixed text, or fails with that text left in out.
struct Fixed_Reader : Settings_Reader_Iface {
    int read(std::string &out) override
    {
        out = text;
        return rc;
    }
    void set_path(const std::string &pointer) override { path = pointer; }
    std::string text;
    int rc = 0;
    std::string path;
};

struct Fixed_Time : Current_Time_Iface {
    std::string timestamp() override { return "2026-12-14T20:00:00Z"; }
};

// A scan port that hands back a document or fails.
auto scan_answer(int rc, const char *document)
{
    return [rc, document](Report_Entity &out) {
        if (rc == 0) {
            out.set_payload(document);
        }
        return rc;
    };
}

TEST(ReportIdentity, MembersInByteOrder)
{
    Device_Identity identity("zenloApp");
    identity.set_serial("SN-4711");
    identity.set_board_id("3720E684");
    Fixed_Time time;
    Get_Timestamp clock(&time);
    Report_Identity source(identity, &clock);
    int rc = 99;
    EXPECT_EQ(source.generate(&rc),
              R"({"BoardId#":"3720E684","CreatedDateTime":"2026-12-14T20:00:00Z","Serial#":"SN-4711"})");
    EXPECT_EQ(rc, 0);
}

TEST(LocationUpdateInteractor, ScansMergedOrPartial)
{
    const char *cell_doc = R"({"BaseStations":{"0":{"mcc":310}}})";
    const char *wifi_doc = R"({"WifiAccessPoints":{"0":{"bssid":"aa"}}})";
    const struct {
        const char *name;
        int cell_rc;
        int wifi_rc;
        int rc;
        const char *generated;
        const char *cached;
        const char *error;
    } cases[] = {
        {"both", 0, 0, 0, R"({"BaseStations":{"0":{"mcc":310}},"WifiAccessPoints":{"0":{"bssid":"aa"}}})",
         R"({"BaseStations":{"0":{"mcc":310}},"WifiAccessPoints":{"0":{"bssid":"aa"}}})", nullptr},
        {"only wifi failing", 0, 1, 1, R"({"BaseStations":{"0":{"mcc":310}}})", R"({"BaseStations":{"0":{"mcc":310}}})",
         "Wifi scan did not return successfully <1>"},
        {"only cell failing", -1, 0, 2, R"({"WifiAccessPoints":{"0":{"bssid":"aa"}}})",
         R"({"WifiAccessPoints":{"0":{"bssid":"aa"}}})", "Cell scan did not return successfully <-1>"},
        {"both failing", -1, -2, -1, "", "null", "Wifi scan did not return successfully <-2>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Mock_Location_Iface cell;
        Mock_Location_Iface wifi;
        EXPECT_CALL(cell, scan(_)).WillOnce(scan_answer(c.cell_rc, cell_doc));
        EXPECT_CALL(wifi, scan(_)).WillOnce(scan_answer(c.wifi_rc, wifi_doc));
        Location_Update_Interactor source(&cell, &wifi);
        int rc = 99;
        EXPECT_EQ(source.generate(&rc), c.generated);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(source.cached(), c.cached);
        if (c.error) {
            EXPECT_TRUE(log.contains(LOG_ERR, c.error));
        }
        EXPECT_TRUE(log.contains(LOG_DEBUG, std::string("Merged location report <") + c.cached + ">"));
    }
}

TEST(GetDataResource, FailureNeverReturnsTheOlderCache)
{
    LogCapture log;
    Fixed_Reader reader;
    reader.text = R"({"RecordedEvents":[]})";
    Get_Data_Resource source(&reader);
    int rc = 99;
    EXPECT_EQ(source.generate(&rc), R"({"RecordedEvents":[]})");
    EXPECT_EQ(rc, 0);
    reader.rc = -1;
    reader.text = "WS error: gone";
    EXPECT_EQ(source.generate(&rc), "");
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(log.contains(LOG_ERR, "Failed to read settings!"));
    EXPECT_EQ(source.cached(), R"({"RecordedEvents":[]})");
}

TEST(GetDataResource, AParametersTreeForAReportHasItsSecretsHidden)
{
    Fixed_Reader reader;
    reader.text = R"({"Telemetry":{"WifiPassphrase":"s3cret","WifiSSID":"Depot"}})";
    Get_Data_Resource masked(&reader, SECRETS_MASKED);
    Get_Data_Resource as_read(&reader);
    int rc = 99;
    EXPECT_EQ(masked.generate(&rc), R"({"Telemetry":{"WifiPassphrase":"<hidden>","WifiSSID":"Depot"}})");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(as_read.generate(&rc), reader.text);
}

TEST(GetArchivedCount, AlwaysZero)
{
    Archived_Files files;
    Get_Archived_Count source(&files);
    int rc = 99;
    EXPECT_EQ(source.generate(&rc), R"({"FilesStoredOnDevice":0})");
    EXPECT_EQ(rc, 0);
}

TEST(GetMachineMeter, Conversions)
{
    const struct {
        const char *name;
        int read_rc;
        const char *text;
        const char *generated;
        int rc;
        const char *error;
    } cases[] = {
        {"integer", 0, "1234", R"({"MachineMeter":1234})", 0, nullptr},
        {"leading blanks and sign", 0, "  -7", R"({"MachineMeter":-7})", 0, nullptr},
        {"digits then letters", 0, "12abc", R"({"MachineMeter":12})", 0, nullptr},
        {"letters only", 0, "abc", R"({"MachineMeter":-1})", -1, "Error getting MachineMeter <abc>. Invalid argument: <stoi>"},
        {"out of range", 0, "99999999999", R"({"MachineMeter":-1})", -1,
         "Error getting MachineMeter <99999999999>. Out of Range error: <stoi>"},
        {"read fails", -1, "WS error: x", "", -1,
         "Failed to get MachineMeter parameter <WS error: x> reporting empty string"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Fixed_Reader reader;
        reader.rc = c.read_rc;
        reader.text = c.text;
        Get_MachineMeter source(&reader);
        int rc = 99;
        EXPECT_EQ(source.generate(&rc), c.generated);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(reader.path, "/data/General/MachineMeter");
        if (c.error) {
            EXPECT_TRUE(log.contains(LOG_ERR, c.error));
        }
    }
}

TEST(SignalStrengthUpdate, ScanOrEmpty)
{
    LogCapture log;
    Mock_Signal_Strength_Iface port;
    EXPECT_CALL(port, strength(_))
        .WillOnce(scan_answer(0, R"({"Connection":{"SignalStrength":-80}})"))
        .WillOnce(scan_answer(-1, ""));
    Signal_Strength_Update source(&port);
    int rc = 99;
    EXPECT_EQ(source.generate(&rc), R"({"Connection":{"SignalStrength":-80}})");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(source.generate(&rc), "");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(source.cached(), "null");
    EXPECT_TRUE(log.contains(LOG_ERR, "Signal strength scan did not return successfully <-1>"));
}

} // namespace

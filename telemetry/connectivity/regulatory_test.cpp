// The regulatory country and the wifi region on a temporary board root: the access points' country
// from a stand-in scraper, the serving cell from a scripted AT port, the installed cell database
// (and files of the test's), the machine's parameters from a table, and iw and crda as recorders
// run through the board's sudo with their environment's COUNTRY.
#include "regulatory_clues.h"
#include "wifi_region_update.h"

#include "agent_fixtures.h"
#include "connectivity_fixtures.h"
#include "mock_ports.h"
#include "report_entity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

using ::testing::_;
using ::testing::Invoke;
using ::testing::NiceMock;

namespace {

std::string installed(const std::string &name)
{
    std::ifstream file(std::string(CONNECTIVITY_DATA_DIR) + "/" + name);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The machine's parameters by JSON pointer; a pointer not in the map does not read.
class Table_Reader : public Settings_Reader_Iface {
public:
    int read(std::string &out) override
    {
        auto found = values.find(path);
        if (found == values.end()) {
            out = "could not read " + path;
            return -1;
        }
        out = found->second;
        return 0;
    }
    void set_path(const std::string &pointer) override { path = pointer; }

    std::map<std::string, std::string> values;
    std::string path;
};

// The access points' country: a document, or a failed scrape when empty.
class Country_Scraper : public Iw_Scrape_Country_Iface {
public:
    int scrape_country(Report_Entity &out) override
    {
        ++calls;
        if (document.empty()) {
            return -1;
        }
        out.set_payload(document);
        return 0;
    }
    std::string document;
    int calls = 0;
};

const char *const lte_cell = "+QENG: \"servingcell\",\"NOCONN\",\"CAT-M\",\"FDD\",262,02,1A2B,212,5110,12,5,5,2CB7,"
                             "-80,-9,-65,14,37\r\n\r\nOK\r\n";
const char *const gsm_cell = "+QENG: \"servingcell\",\"NOCONN\",\"GSM\",302,610,2CB7,1A2B,35,6,-,-70\r\n\r\nOK\r\n";
const char *const searching = "+QENG: \"servingcell\",\"SEARCH\"\r\n\r\nOK\r\n";

class RegulatoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        make_dirs(root.path("/tmp"));
        root.write("/opt/vrd/cellDB.json", installed("cellDB.json"));
        lay_sudo(root);
        lay_recorder(root, "/sbin/iw", "echo \"COUNTRY=$COUNTRY\" >> \"$BOARD_ROOT/tmp/argv.log\"\n");
        lay_recorder(root, "/sbin/crda",
                     "echo \"COUNTRY=$COUNTRY\" >> \"$BOARD_ROOT/tmp/argv.log\"\n"
                     "exit $(cat \"$BOARD_ROOT/tmp/crda-status\" 2>/dev/null || echo 0)\n");
        params.values["/data/Telemetry/Wifi"] = "true";
        params.values["/data/Telemetry/WifiRegion"] = "US";
        ON_CALL(at, send(_, _)).WillByDefault(Invoke([this](const std::string &, std::string &reply) {
            reply = cell_reply;
            return cell_result;
        }));
    }

    std::string commands() { return root.read("/tmp/argv.log"); }
    void forget_commands() { root.write("/tmp/argv.log", ""); }

    static std::string region_commands(const std::string &code)
    {
        return "sudo <-E> </sbin/iw> <reg> <set> <" + code + ">\niw <reg> <set> <" + code + ">\nCOUNTRY=" + code +
               "\nsudo <-E> </sbin/crda>\ncrda\nCOUNTRY=" + code + "\n";
    }

    TempBoardRoot root;
    Fake_Clock clock;
    LogCapture log;
    Country_Scraper scraper;
    NiceMock<Mock_AT_Drv_Iface> at;
    std::string cell_reply = searching;
    int cell_result = 0;
    Table_Reader params;
    Regulatory_Clues clues{&scraper, &at};
    Wifi_Region_Update region{&clues, &params};
};

TEST_F(RegulatoryTest, PriorityTable)
{
    struct Row {
        const char *name;
        const char *access_points; // the scraper's document, "" failed
        const char *cell;          // the modem's reply
        bool wifi_enabled;
        int result;
        const char *applied; // the region command's code, "" none
        const char *log_line;
    };
    const Row rows[] = {
        {"access points first", "{\"CountryCode\":\"DE\"}", gsm_cell, true, 0, "DE", "Got regulatory code <DE>."},
        {"access points as they advertise", "{\"CountryCode\":\"de\"}", gsm_cell, true, 0, "de", ""},
        {"lte cell in the database", "", lte_cell, true, 0, "DE", "Found iso <DE> for mcc/mnc: <262>/<02>"},
        {"gsm cell in the database", "{\"Other\":1}", gsm_cell, true, 0, "CA", "Found iso <CA> for mcc/mnc: <302>/<610>"},
        {"cell searching: the parameter", "", searching, true, 0, "US",
         "No regulatory information from wifi, or cell. Using parameter <US>."},
        {"wifi off: nothing", "{\"CountryCode\":\"DE\"}", lte_cell, false, 0, "", ""},
    };
    for (const Row &row : rows) {
        // Each row on a manager of its own: no region applied yet.
        Wifi_Region_Update region(&clues, &params);
        forget_commands();
        log.clear();
        scraper.document = row.access_points;
        scraper.calls = 0;
        cell_reply = row.cell;
        params.values["/data/Telemetry/Wifi"] = row.wifi_enabled ? "true" : "false";
        EXPECT_EQ(region.update(), row.result) << row.name;
        EXPECT_EQ(commands(), *row.applied ? region_commands(row.applied) : "") << row.name;
        EXPECT_EQ(region.last_region(), row.applied) << row.name;
        if (*row.log_line) {
            EXPECT_TRUE(log.contains(LOG_INFO, row.log_line) || log.contains(LOG_DEBUG, row.log_line)) << row.name;
        }
        if (!row.wifi_enabled) {
            EXPECT_EQ(scraper.calls, 0) << row.name;
        }
    }
}

TEST_F(RegulatoryTest, TheParameterIsAppliedOnceAndFoundCodesEveryTime)
{
    EXPECT_EQ(region.update(), 0);
    EXPECT_EQ(commands(), region_commands("US"));
    EXPECT_TRUE(log.contains(LOG_ERR, "Regulatory cell scan got SEARCH. Retry later."));

    forget_commands();
    EXPECT_EQ(region.update(), -1);
    EXPECT_EQ(commands(), "");
    EXPECT_TRUE(log.contains(LOG_ERR, "Failed to get regulatory information from wifi, cell, or parameter."));

    // A found code is applied again even when it is the last one.
    scraper.document = "{\"CountryCode\":\"US\"}";
    EXPECT_EQ(region.update(), 0);
    EXPECT_EQ(region.update(), 0);
    EXPECT_EQ(commands(), region_commands("US") + region_commands("US"));
}

TEST_F(RegulatoryTest, AFailedRegionCommandKeepsTheLastRegion)
{
    root.write("/tmp/crda-status", "3");
    EXPECT_EQ(region.update(), 0);
    EXPECT_TRUE(log.contains(LOG_ERR, "Wifi region set command returns <3>. Last region <> new region <US>"));
    EXPECT_EQ(region.last_region(), "");
    // So the parameter is tried again.
    root.write("/tmp/crda-status", "0");
    forget_commands();
    EXPECT_EQ(region.update(), 0);
    EXPECT_EQ(commands(), region_commands("US"));
    EXPECT_EQ(region.last_region(), "US");
}

// A region command that never ends is killed at the time limit with a log line; the region counts
// as applied only when crda ended well.
TEST_F(RegulatoryTest, AHangingRegionCommandIsEndedAtTheTimeLimit)
{
    // A command's time limit passes on the clock seam's time, which the fake clock holds still:
    // this test runs on the real clock, with the access points' code, so that nothing waits.
    clock_Fake_Disable();
    scraper.document = "{\"CountryCode\":\"US\"}";
    lay_hang(root, "/bin/hang");
    const struct {
        const char *hanging; // board path of the stand-in that hangs
        const char *applied;
        const char *failure; // crda's failure line, "" none
    } rows[] = {
        {"/sbin/iw", "US", ""},
        {"/sbin/crda", "", "Wifi region set command returns <-2>. Last region <> new region <US>"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.hanging);
        lay_recorder(root, "/sbin/iw", "");
        lay_recorder(root, "/sbin/crda", "");
        lay_recorder(root, row.hanging, "exec \"$BOARD_ROOT/bin/hang\" 600\n");
        log.clear();
        // The limit holds for the command that does not hang too, and at load 30 that one missed
        // a limit of 500 ms: 3 s, which the hanging one waits out.
        Wifi_Region_Update limited{&clues, &params, 3000}; // a new instance: no region applied yet
        EXPECT_EQ(limited.update(), 0);
        EXPECT_EQ(running(root, "/bin/hang"), 0);
        EXPECT_TRUE(log.contains(LOG_ERR, std::string("Wifi region command ") + row.hanging +
                                              " did not end within 3000 ms: ended"))
            << ::testing::PrintToString(log.texts());
        EXPECT_EQ(limited.last_region(), row.applied);
        if (*row.failure) {
            EXPECT_TRUE(log.contains(LOG_ERR, row.failure));
        }
    }
}

TEST_F(RegulatoryTest, NoCodeAtAll)
{
    params.values.erase("/data/Telemetry/WifiRegion");
    EXPECT_EQ(region.update(), -1);
    EXPECT_TRUE(log.contains(LOG_ERR, "Failed to get Wifi region parameter. <could not read /data/Telemetry/WifiRegion>"));
    params.values.erase("/data/Telemetry/Wifi");
    EXPECT_EQ(region.update(), 0);
    EXPECT_TRUE(log.contains(LOG_ERR, "Failed to get Wifi enabled parameter. <could not read /data/Telemetry/Wifi>"));
    EXPECT_EQ(commands(), "");
}

TEST_F(RegulatoryTest, CellSourceTable)
{
    struct Row {
        const char *name;
        const char *reply;
        const char *database; // "" the installed one
        int result;
        const char *code;
        const char *log_line;
    };
    const Row rows[] = {
        {"lte", lte_cell, "", 0, "DE", "Opened cellDB: /opt/vrd/cellDB.json"},
        {"eMTC", "+QENG: \"servingcell\",\"NOCONN\",\"eMTC\",\"FDD\",310,410,1A2B\r\nOK\r\n", "", 0, "US", ""},
        {"no such cell", "+QENG: \"servingcell\",\"NOCONN\",\"CAT-NB\",\"FDD\",999,99,1A2B\r\nOK\r\n", "", -1, "XX", ""},
        {"entry without iso", lte_cell, "[{\"mcc\":\"262\",\"mnc\":\"02\",\"country\":\"Germany\"}]", -1, "XX",
         "Found iso <XX> for mcc/mnc: <262>/<02>, but \"iso\" field missing"},
        {"first match decides", lte_cell,
         "[{\"mcc\":\"262\",\"mnc\":\"02\",\"iso\":\"at\"},{\"mcc\":\"262\",\"mnc\":\"02\",\"iso\":\"de\"}]", 0, "AT", ""},
        {"numbers are not texts", lte_cell, "[{\"mcc\":262,\"mnc\":2,\"iso\":\"de\"}]", -1, "XX", ""},
        {"an object of entries", lte_cell, "{\"b\":{\"mcc\":\"262\",\"mnc\":\"02\",\"iso\":\"nl\"}}", 0, "NL", ""},
        {"database not json", lte_cell, "[{\"mcc\":", -1, "XX", "Exception when trying to parse cellDB"},
        {"null database", lte_cell, "null", -1, "XX", "Null json pointer after parse"},
        {"number beyond a double", lte_cell, "[{\"mcc\":\"262\",\"mnc\":\"02\",\"iso\":\"de\",\"n\":7e7777777}]", -1,
         "XX", "Exception when trying to parse cellDB </opt/vrd/cellDB.json>. Id: 406"},
        {"iso not a country code", lte_cell, "[{\"mcc\":\"262\",\"mnc\":\"02\",\"iso\":\"-h\"}]", -1, "XX",
         "Found iso <-H> for mcc/mnc: <262>/<02>, but it is not a country code"},
        {"iso too long", lte_cell, "[{\"mcc\":\"262\",\"mnc\":\"02\",\"iso\":\"deu\"}]", -1, "XX", ""},
        {"empty iso", lte_cell, "[{\"mcc\":\"262\",\"mnc\":\"02\",\"iso\":\"\"}]", -1, "XX", ""},
        {"unknown technology", "+QENG: \"servingcell\",\"NOCONN\",\"LTE\",\"FDD\",262,02\r\nOK\r\n", "", -1, "XX",
         "Cell scan unknown network type <\"LTE\">. Aborting"},
        {"too few tokens", "+QENG: \"servingcell\",\"NOCONN\"\r\nOK\r\n", "", -1, "XX",
         "Regulatory cell scan-- too few tokens."},
        {"lte form cut short", "+QENG: \"servingcell\",\"NOCONN\",\"CAT-M\",\"FDD\",262\r\nOK\r\n", "", -1, "XX",
         "Regulatory cell scan-- too few tokens."},
    };
    for (const Row &row : rows) {
        root.write("/opt/vrd/cellDB.json", *row.database ? row.database : installed("cellDB.json"));
        cell_reply = row.reply;
        log.clear();
        std::string code = "XX";
        EXPECT_EQ(clues.cell_country(code), row.result) << row.name;
        EXPECT_EQ(code, row.code) << row.name;
        if (*row.log_line) {
            bool found = false;
            for (const std::string &text : log.texts()) {
                found = found || text.find(row.log_line) != std::string::npos;
            }
            EXPECT_TRUE(found) << row.name;
        }
    }
}

TEST_F(RegulatoryTest, CellSourceFailures)
{
    std::string code = "XX";
    root.write("/opt/vrd/cellDB.json", "");
    ASSERT_EQ(remove(root.path("/opt/vrd/cellDB.json").c_str()), 0);
    cell_reply = lte_cell;
    EXPECT_EQ(clues.cell_country(code), -1);
    EXPECT_TRUE(log.contains(LOG_ERR, "Failed to open cellDB file: /opt/vrd/cellDB.json"));

    // A held port: one more try after 20 s.
    cell_result = -2;
    uint64_t before = clock.seconds();
    EXPECT_EQ(clues.cell_country(code), -1);
    EXPECT_EQ(clock.seconds() - before, 20u);
    EXPECT_TRUE(log.contains(LOG_ERR, "Cell location device resetting. Waiting 20s"));
    EXPECT_TRUE(log.contains(LOG_ERR, "Write to cell location device failed after reset wait."));
    cell_result = -1;
    EXPECT_EQ(clues.cell_country(code), -1);
    EXPECT_TRUE(log.contains(LOG_ERR, "Write to cell location device failed."));
    EXPECT_EQ(code, "XX");
}

TEST_F(RegulatoryTest, WifiSourceTable)
{
    const struct {
        const char *document;
        int result;
        const char *code;
        const char *log_line;
    } rows[] = {
        {"{\"CountryCode\":\"DE\"}", 0, "DE", ""},
        {"", -1, "XX", ""},
        {"{\"CountryCode\":49}", -1, "XX", "Failed to find CountryCode key in wifi scan result"},
        {"[1,2]", -1, "XX", "Failed to find CountryCode key in wifi scan result"},
        {"{\"Country", -1, "XX", "Exception when trying to parse wifi country doc <{\"Country>. Id: 101"},
        {"{\"CountryCode\":\"DE\",\"n\":1e999}", -1, "XX", "Id: 406"},
        // What access points advertise goes to the region tools only as two letters.
        {"{\"CountryCode\":\"00:11:22:33:44:10,2412,-40\"}", -1, "XX",
         "Wifi scan country <00:11:22:33:44:10,2412,-40> is not a country code"},
        {"{\"CountryCode\":\"-h\"}", -1, "XX", "Wifi scan country <-h> is not a country code"},
        {"{\"CountryCode\":\"D\"}", -1, "XX", ""},
        {"{\"CountryCode\":\"\u00e4\u00e4\"}", -1, "XX", ""},
        {"{\"CountryCode\":\"us\"}", 0, "us", ""},
    };
    for (const auto &row : rows) {
        scraper.document = row.document;
        log.clear();
        std::string code = "XX";
        EXPECT_EQ(clues.wifi_country(code), row.result) << row.document;
        EXPECT_EQ(code, row.code) << row.document;
        if (*row.log_line) {
            bool found = false;
            for (const std::string &text : log.texts()) {
                found = found || text.find(row.log_line) != std::string::npos;
            }
            EXPECT_TRUE(found) << row.document;
        }
    }
}

} // namespace

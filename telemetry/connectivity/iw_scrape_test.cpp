// The wifi scrapes on a temporary board root: "iw" is the board's stand-in (run through the
// board's sudo), awk is the host's awk run by a stand-in of the board; the filters are either a
// pass-through (the table of filter outputs) or the installed ones over a real scan's text.
#include "iw_scrape.h"

#include "connectivity_fixtures.h"
#include "mock_ports.h"
#include "report_entity.h"
#include "scan_wifi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using ::testing::_;
using ::testing::Return;

namespace {

std::string installed(const std::string &name)
{
    std::ifstream file(std::string(CONNECTIVITY_DATA_DIR) + "/" + name);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class IwScrapeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        make_dirs(root.path("/tmp"));
        lay_sudo(root);
        // The scan prints the text the test put in the board's /scan.txt.
        lay_recorder(root, "/usr/sbin/iw", "cat \"$BOARD_ROOT/scan.txt\"\n");
        lay_recorder(root, "/usr/bin/awk", "exec /usr/bin/awk \"$@\"\n");
        root.write("/opt/vrd/wifi.awk", "{ print }\n");
        root.write("/opt/vrd/wifiCountry.awk", "{ print }\n");
    }

    TempBoardRoot root;
    LogCapture log;
    Iw_Scrape scrape;
};

std::string lines(int count)
{
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += "00:11:22:33:44:" + std::to_string(10 + i) + "," + std::to_string(2412 + 5 * i) + "," +
                std::to_string(-40 - i) + "\n";
    }
    return text;
}

std::string points(int count)
{
    std::string text = R"({"WifiAccessPoints":[)";
    for (int i = 0; i < count; ++i) {
        text += std::string(i ? "," : "") + R"({"Bssid":"00:11:22:33:44:)" + std::to_string(10 + i) +
                R"(","Frequency":)" + std::to_string(2412 + 5 * i) + R"(,"SignalStrengthRssi":)" +
                std::to_string(-40 - i) + "}";
    }
    return text + "]}";
}

TEST_F(IwScrapeTest, AccessPoints)
{
    const struct {
        const char *name;
        std::string output;
        int rc;
        std::string payload; // after the scrape
        const char *log;
    } cases[] = {
        {"ten", lines(10), 0, points(8), nullptr},
        {"eight", lines(8), 0, points(8), nullptr},
        {"two", lines(2), 0, points(2), nullptr},
        {"one", lines(1), 1, "untouched", "Wifi scrape found too few wifi AP results <1>"},
        {"none", "", 1, "untouched", "Wifi scrape found too few wifi AP results <0>"},
        {"bssid only", lines(1) + "00:11:22:33:44:99\n", -2, "untouched", "Wifi scraping for Frequency, got NULL"},
        {"no signal", "aa:bb,2412\n" + lines(2), -2, "untouched", "Wifi scraping for SignalStrengthRssi, got NULL"},
        {"empty bssid", ",2412,-40\n", -2, "untouched", "Wifi scraping for Bssid, got NULL"},
        {"ninth line not read", lines(8) + "broken\n", 0, points(8), nullptr},
        {"last line without its end", lines(1) + "00:11:22:33:44:11,2417,-41", 0, points(2), nullptr},
        {"numbers as atoi reads them", "a,2412MHz,-40dBm\nb,x,y\n", 0,
         R"({"WifiAccessPoints":[{"Bssid":"a","Frequency":2412,"SignalStrengthRssi":-40},)"
         R"({"Bssid":"b","Frequency":0,"SignalStrengthRssi":0}]})",
         nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        root.write("/scan.txt", c.output);
        log.clear();
        Report_Entity out;
        out.set_payload("untouched");
        EXPECT_EQ(scrape.scrape_bssids(out), c.rc);
        EXPECT_EQ(out.payload(), c.payload);
        // The filter's output, kept in place (the pass-through ends every line).
        std::string filtered = c.output;
        if (!filtered.empty() && filtered.back() != '\n') {
            filtered += '\n';
        }
        EXPECT_EQ(root.read("/tmp/scrapedFile"), filtered);
        if (c.log) {
            EXPECT_TRUE(log.contains(c.rc == 1 ? LOG_DEBUG : LOG_ERR, c.log));
        }
    }
}

// The two commands as argument vectors, joined through a file of the agent's folder that is gone
// afterwards.
TEST_F(IwScrapeTest, Commands)
{
    root.write("/scan.txt", lines(2));
    Report_Entity out;
    ASSERT_EQ(scrape.scrape_bssids(out), 0);
    EXPECT_EQ(root.read("/tmp/argv.log"), "sudo <iw> <wlan0> <scan>\n"
                                          "iw <wlan0> <scan>\n"
                                          "awk <-f> <" + root.path("/opt/vrd/wifi.awk") + "> <" +
                                              root.path("/tmp/corvatel/wifi-scan") + ">\n");
    EXPECT_FALSE(root.exists("/tmp/corvatel/wifi-scan"));
    Iw_Scrape_Country_Iface *country = &scrape;
    root.write("/scan.txt", "DE\n");
    ASSERT_EQ(country->scrape_country(out), 0);
    EXPECT_NE(root.read("/tmp/argv.log").find("awk <-f> <" + root.path("/opt/vrd/wifiCountry.awk") + "> <" +
                                              root.path("/tmp/corvatel/wifi-country-scan") + ">\n"),
              std::string::npos);
}

TEST_F(IwScrapeTest, CommandFailures)
{
    Report_Entity out;
    // No scan text: iw's cat fails with status 1.
    EXPECT_EQ(scrape.scrape_bssids(out), 256);
    EXPECT_TRUE(log.contains(LOG_ERR, "Wifi scrape system call failed <256>"));
    root.write("/scan.txt", lines(2));
    unlink(root.path("/opt/vrd/wifi.awk").c_str());
    log.clear();
    EXPECT_EQ(scrape.scrape_bssids(out), 2 << 8);
    EXPECT_TRUE(log.contains(LOG_ERR, "Wifi scrape system call failed <512>"));
    unlink(root.path("/usr/bin/awk").c_str());
    EXPECT_EQ(scrape.scrape_country(out), 127 << 8);
    EXPECT_EQ(out.payload(), "");
}

// A scan that never ends is killed at the scrape's time limit: the scrape fails as for a killed
// command, says so, and leaves nothing running.
TEST_F(IwScrapeTest, AHangingScanIsEndedAtTheTimeLimit)
{
    lay_hang(root, "/bin/hang");
    lay_recorder(root, "/usr/sbin/iw", "exec \"$BOARD_ROOT/bin/hang\" 600\n");
    Iw_Scrape limited(500);
    Report_Entity out;
    out.set_payload("untouched");
    EXPECT_EQ(limited.scrape_bssids(out), 128 + 9);
    EXPECT_EQ(running(root, "/bin/hang"), 0);
    EXPECT_EQ(limited.scrape_country(out), 128 + 9);
    EXPECT_EQ(running(root, "/bin/hang"), 0);
    EXPECT_EQ(out.payload(), "untouched");
    EXPECT_TRUE(log.contains(LOG_ERR, "Wifi scan did not end within 500 ms: ended"));
    EXPECT_TRUE(log.contains(LOG_ERR, "Wifi scrape system call failed <137>"));
    // The filter never ran on a cut scan.
    EXPECT_EQ(root.read("/tmp/argv.log").find("awk"), std::string::npos);
}

// A link planted at an output's name is not followed: its target keeps its content.
TEST_F(IwScrapeTest, PlantedLinkNotFollowed)
{
    root.write("/victim", "keep");
    ASSERT_EQ(symlink(root.path("/victim").c_str(), root.path("/tmp/scrapedCountry").c_str()), 0);
    root.write("/scan.txt", "DE\n");
    Report_Entity out;
    EXPECT_EQ(scrape.scrape_country(out), 256);
    EXPECT_EQ(root.read("/victim"), "keep");
}

TEST_F(IwScrapeTest, Country)
{
    const struct {
        const char *output;
        int rc;
        const char *payload;
    } cases[] = {
        {"DE\n", 0, R"({"CountryCode":"DE"})"},
        {"US", 0, R"({"CountryCode":"US"})"},
        {"FR\nDE\n", 0, R"({"CountryCode":"FR"})"},
        {"\n", 0, R"({"CountryCode":""})"},
        {"", -1, "untouched"},
        {"\xff\xfe\n", 0, "{\"CountryCode\":\"\xef\xbf\xbd\xef\xbf\xbd\"}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.output);
        root.write("/scan.txt", c.output);
        log.clear();
        Report_Entity out;
        out.set_payload("untouched");
        EXPECT_EQ(scrape.scrape_country(out), c.rc);
        EXPECT_EQ(out.payload(), c.payload);
        if (c.rc == 0) {
            EXPECT_TRUE(log.contains(LOG_DEBUG, std::string("Wifi country scrape results <") + c.payload + ">"));
        } else {
            EXPECT_TRUE(log.contains(LOG_DEBUG, "Wifi scraping found no lines."));
        }
    }
}

// The installed filters over the text of a real scan: access points strongest first, the country
// most of them advertise.
TEST_F(IwScrapeTest, InstalledFilters)
{
    root.write("/opt/vrd/wifi.awk", installed("wifi.awk"));
    root.write("/opt/vrd/wifiCountry.awk", installed("wifiCountry.awk"));
    auto bss = [](const char *bssid, const char *freq, const char *signal, const char *country) {
        std::string text = std::string("BSS ") + bssid + "(on wlan0)\n"
                           "\tlast seen: 1020.456s [boottime]\n"
                           "\tTSF: 1234567 usec (0d, 00:00:01)\n"
                           "\tfreq: " + freq + "\n"
                           "\tbeacon interval: 100 TUs\n"
                           "\tcapability: ESS Privacy ShortSlotTime (0x0411)\n"
                           "\tsignal: " + signal + " dBm\n"
                           "\tlast seen: 10 ms ago\n"
                           "\tSSID: net\n";
        if (country) {
            text += std::string("\tCountry: ") + country + "\tEnvironment: Indoor/Outdoor\n"
                    "\t\tChannels [1 - 13] @ 20 dBm\n";
        }
        return text;
    };
    root.write("/scan.txt", bss("aa:aa:aa:aa:aa:01", "2412", "-71.00", "DE") +
                                bss("aa:aa:aa:aa:aa:02", "5180.0", "-48.00", "FR") +
                                bss("aa:aa:aa:aa:aa:03", "2437", "-60.00", "DE") +
                                bss("aa:aa:aa:aa:aa:04", "2462", "-80.00", nullptr) +
                                bss("aa:aa:aa:aa:aa:05", "2472", "-55.00", "XX"));
    Report_Entity out;
    ASSERT_EQ(scrape.scrape_bssids(out), 0);
    EXPECT_EQ(out.payload(), R"({"WifiAccessPoints":[)"
                             R"({"Bssid":"aa:aa:aa:aa:aa:02","Frequency":5180,"SignalStrengthRssi":-48},)"
                             R"({"Bssid":"aa:aa:aa:aa:aa:05","Frequency":2472,"SignalStrengthRssi":-55},)"
                             R"({"Bssid":"aa:aa:aa:aa:aa:03","Frequency":2437,"SignalStrengthRssi":-60},)"
                             R"({"Bssid":"aa:aa:aa:aa:aa:01","Frequency":2412,"SignalStrengthRssi":-71},)"
                             R"({"Bssid":"aa:aa:aa:aa:aa:04","Frequency":2462,"SignalStrengthRssi":-80}]})");
    ASSERT_EQ(scrape.scrape_country(out), 0);
    EXPECT_EQ(out.payload(), R"({"CountryCode":"DE"})");

    // No access point names a country: no line.
    root.write("/scan.txt", bss("aa:aa:aa:aa:aa:04", "2462", "-80.00", nullptr));
    EXPECT_EQ(scrape.scrape_country(out), -1);
    EXPECT_EQ(scrape.scrape_bssids(out), 1);
}

TEST(ScanWifi, PassesTheScrapeOn)
{
    Mock_Iw_Scrape_BSSID_Iface scraper;
    Scan_Wifi wifi(&scraper);
    Location_Iface *scan = &wifi;
    Report_Entity out;
    EXPECT_CALL(scraper, scrape_bssids(_)).WillOnce([](Report_Entity &record) {
        record.set_payload("{}");
        return 0;
    });
    EXPECT_EQ(scan->scan(out), 0);
    EXPECT_EQ(out.payload(), "{}");
    EXPECT_CALL(scraper, scrape_bssids(_)).WillOnce(Return(256));
    EXPECT_EQ(scan->scan(out), 256);
}

} // namespace

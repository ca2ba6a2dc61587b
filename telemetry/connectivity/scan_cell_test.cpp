// The serving-cell scan over the simulated modem: the LTE and GSM forms with their hexadecimal
// fields, a modem still searching, short replies, an unknown technology and the reset wait.
#include "scan_cell.h"

#include "agent_fixtures.h"
#include "at_command.h"
#include "modemsim.h"
#include "report_entity.h"
#include "testsupport.h"

#include <gtest/gtest.h>

namespace {

TEST(ScanCell, Replies)
{
    TempBoardRoot root;
    ModemSim sim(root.root());
    At_Command port("/dev/chn/2");
    Scan_Cell cell(&port);
    Location_Iface *scan = &cell;
    const std::string lte_cell = R"({"BaseStations":{"InRange":[{"CellId":46889483,"LocationAreaCode":11447,)"
                                 R"("SignalStrengthDbm":-94}],"MobileCountryCode":310,"MobileNetworkCode":410,)"
                                 R"("RadioType":"lte"}})";
    const struct {
        const char *name;
        std::vector<const char *> controls;
        int rc;
        std::string payload; // on 0
        const char *error;   // logged on -1
    } cases[] = {
        {"CAT-M", {}, 0, lte_cell, nullptr},
        {"CAT-NB", {"cell CAT-NB"}, 0, lte_cell, nullptr},
        {"eMTC", {"cell eMTC"}, 0, lte_cell, nullptr},
        {"GSM", {"cell GSM"}, 0,
         R"({"BaseStations":{"InRange":[{"CellId":46889483,"LocationAreaCode":11447,"SignalStrengthDbm":-94}],)"
         R"("MobileCountryCode":310,"MobileNetworkCode":410,"RadioType":"gsm"}})",
         nullptr},
        {"searching", {"cell SEARCH"}, -1, "", "Cell scan found SEARCH. Retry later."},
        {"unknown technology", {"cell NR5G"}, -1, "", "Cell scan unknown network type <\"NR5G\">. Aborting"},
        {"13 LTE tokens",
         {"answer AT+QENG=\"servingcell\" \\r\\n+QENG: \"servingcell\",\"NOCONN\",\"CAT-M\",\"FDD\",310,410,"
          "2CB7A0B,212,5110,12,5,5,2CB7\\r\\n\\r\\nOK\\r\\n"},
         -1, "", "Cell scan too few tokens."},
        {"10 GSM tokens",
         {"answer AT+QENG=\"servingcell\" \\r\\n+QENG: \"servingcell\",\"NOCONN\",\"GSM\",262,1,2CB7,2CB7A0B,"
          "32,75,0\\r\\n\\r\\nOK\\r\\n"},
         -1, "", "Cell scan too few tokens."},
        {"2 tokens", {"answer AT+QENG=\"servingcell\" \\r\\n+QENG: \"servingcell\",\"NOCONN\"\\r\\n\\r\\nOK\\r\\n"},
         -1, "", "Cell scan too few tokens."},
        {"error", {"answer AT+QENG=\"servingcell\" \\r\\nERROR\\r\\n"}, -1, "", "Cell scan too few tokens."},
        {"fields as the modem may print them",
         {"answer AT+QENG=\"servingcell\" \\r\\n+QENG: \"servingcell\",\"NOCONN\",\"eMTC\",\"FDD\",262,01,"
          "1a2d001,212,5110,12,5,5,zz,-101dBm,-9\\r\\n\\r\\nOK\\r\\n"},
         0,
         R"({"BaseStations":{"InRange":[{"CellId":27447297,"LocationAreaCode":0,"SignalStrengthDbm":-101}],)"
         R"("MobileCountryCode":262,"MobileNetworkCode":1,"RadioType":"lte"}})",
         nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(sim.command("cell CAT-M"), "");
        ASSERT_EQ(sim.command("answer AT+QENG=\"servingcell\""), "");
        for (const char *control : c.controls) {
            ASSERT_EQ(sim.command(control), "");
        }
        LogCapture log;
        Report_Entity out;
        out.set_payload("untouched");
        EXPECT_EQ(scan->scan(out), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(out.payload(), c.payload);
            EXPECT_TRUE(log.contains(LOG_DEBUG, std::string("Cell scan ") + (c.payload.find("gsm") == std::string::npos ? "lte" : "gsm") +
                                                    " built <" + c.payload + ">"));
        } else {
            EXPECT_EQ(out.payload(), "untouched");
            EXPECT_TRUE(log.contains(LOG_ERR, c.error));
        }
    }
    EXPECT_EQ(sim.received().back(), "AT+QENG=\"servingcell\"");
}

// The listing of the tokens, one line each.
TEST(ScanCell, TokenListing)
{
    TempBoardRoot root;
    ModemSim sim(root.root());
    At_Command port("/dev/chn/2");
    Scan_Cell cell(&port);
    ASSERT_EQ(sim.command("answer AT+QENG=\"servingcell\" \\r\\n+QENG: \"servingcell\",\"NOCONN\"\\r\\n\\r\\nOK\\r\\n"), "");
    LogCapture log;
    Report_Entity out;
    EXPECT_EQ(cell.scan(out), -1);
    EXPECT_TRUE(log.contains(LOG_DEBUG,
                             "Cell scan found tokens <0) \r\n+QENG: \"servingcell\"\n1) \"NOCONN\"\r\n\r\nOK\r\n\n>"));
}

TEST(ScanCell, ResetWait)
{
    TempBoardRoot root;
    ModemSim sim(root.root());
    Fake_Clock clock;
    At_Command port("/dev/chn/2");
    Scan_Cell cell(&port);
    port.set_hold(true);
    LogCapture log;
    Report_Entity out;
    uint64_t start = clock.seconds();
    EXPECT_EQ(cell.scan(out), -1);
    EXPECT_EQ(clock.seconds() - start, 20u);
    EXPECT_TRUE(log.contains(LOG_ERR, "Cell location device resetting. Waiting 20s"));
    EXPECT_TRUE(log.contains(LOG_ERR, "Write to cell location device failed after reset wait."));

    // A modem that does not answer at all.
    port.set_hold(false);
    At_Command quick("/dev/chn/2", 20);
    Scan_Cell silent(&quick);
    ASSERT_EQ(sim.command("silent on"), "");
    log.clear();
    EXPECT_EQ(silent.scan(out), -1);
    EXPECT_TRUE(log.contains(LOG_ERR, "Write to cell location device failed."));
}

} // namespace

// The signal scan over the simulated modem, with the machine application's real parameters: the
// +QCSQ system modes, the fall-back to +CSQ, the failures that write nothing, the +CSQ scale and
// the reset wait.
#include "signal_strength_cell.h"

#include "agent_fixtures.h"
#include "at_command.h"
#include "connectivity_fixtures.h"
#include "modemsim.h"
#include "report_entity.h"

#include <gtest/gtest.h>

namespace {

class SignalStrengthTest : public ::testing::Test {
protected:
    TempBoardRoot root;
    Machine_Service service{root};
    ModemSim sim{root.root()};
    At_Command port{"/dev/chn/2"};
    LogCapture log;
};

TEST_F(SignalStrengthTest, Scans)
{
    const struct {
        const char *name;
        std::vector<const char *> controls;
        int rc;
        int current;  // Current of the document (rc 0)
        int written;  // CellSignalStrength afterwards
        const char *log; // a line logged, or nullptr
        std::vector<const char *> commands;
    } cases[] = {
        {"CAT-M1", {"signal -65 CAT-M1"}, 0, -65, 24,
         R"(Signal strength scan  built <{"Connection":{"SignalStrengthDbm":{"Current":-65}}}>)", {"AT+QCSQ"}},
        {"CAT-M1 weaker", {"signal -80"}, 0, -80, 16, nullptr, {"AT+QCSQ"}},
        {"CAT-NB1", {"signal -113 CAT-NB1"}, 0, -113, 0, nullptr, {"AT+QCSQ"}},
        {"eMTC strong", {"signal -40 eMTC"}, 0, -40, 31, nullptr, {"AT+QCSQ"}},
        // The GSM answer has two fields: refused as too short, without asking +CSQ.
        {"GSM", {"signal -70 GSM"}, -1, 0, 7, "Signal strength scan (+qcsq) too few tokens.", {"AT+QCSQ"}},
        {"no service", {"signal none"}, -1, 0, 7, "Signal strength scan no service", {"AT+QCSQ"}},
        {"unknown mode", {"signal -70 LTE"}, -1, 0, 7,
         "Signal strength scan +qcsq unknown response <\"LTE\",-70,-90,135,-12\r\n\r\nOK\r\n>. Aborting", {"AT+QCSQ"}},
        {"+CSQ", {"signal -77 CAT-M1", "answer AT+QCSQ \\r\\nERROR\\r\\n"}, 0, 18, 18,
         "Signal strength scan found tokens <0)  18\n1) 99\r\n\r\nOK\r\n\n>", {"AT+QCSQ", "AT+CSQ"}},
        {"+CSQ no reading", {"signal none", "answer AT+QCSQ \\r\\nERROR\\r\\n"}, 0, 99, 99, nullptr,
         {"AT+QCSQ", "AT+CSQ"}},
        {"+CSQ error", {"answer AT+QCSQ \\r\\nERROR\\r\\n", "answer AT+CSQ \\r\\nERROR\\r\\n"}, -1, 0, 7,
         "Signal strength scan +csq bad response <\r\nERROR\r\n>.", {"AT+QCSQ", "AT+CSQ"}},
        // A reading that is no number is unknown (99), never the best signal.
        {"+QCSQ reading not a number", {"answer AT+QCSQ \\r\\n+QCSQ: \"CAT-M1\",abc,-90,135,-12\\r\\n\\r\\nOK\\r\\n"}, -1,
         0, 99, "Signal strength scan +qcsq unreadable signal <abc>", {"AT+QCSQ"}},
        {"+CSQ reading not a number",
         {"answer AT+QCSQ \\r\\nERROR\\r\\n", "answer AT+CSQ \\r\\n+CSQ: x7,99\\r\\n\\r\\nOK\\r\\n"}, -1, 0, 99,
         "Signal strength scan +csq unreadable signal < x7>", {"AT+QCSQ", "AT+CSQ"}},
    };
    Signal_Strength_Cell modem(&port, service.address());
    Signal_Strength_Iface *scan = &modem;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        parameter_Set_CellSignalStrength(7);
        for (const char *control : c.controls) {
            ASSERT_EQ(sim.command(control), "");
        }
        size_t before = sim.received().size();
        log.clear();
        Report_Entity out;
        out.set_payload("untouched");
        EXPECT_EQ(scan->strength(out), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(out.payload(),
                      R"({"Connection":{"SignalStrengthDbm":{"Current":)" + std::to_string(c.current) + "}}}");
        } else {
            EXPECT_EQ(out.payload(), "untouched");
        }
        EXPECT_EQ(parameter_Get_CellSignalStrength(), c.written);
        if (c.log) {
            bool found = false;
            for (const auto &r : log.records()) {
                found = found || r.text == c.log;
            }
            EXPECT_TRUE(found) << c.log;
        }
        std::vector<std::string> received = sim.received();
        EXPECT_EQ(std::vector<std::string>(received.begin() + static_cast<long>(before), received.end()),
                  std::vector<std::string>(c.commands.begin(), c.commands.end()));
        ASSERT_EQ(sim.command("answer AT+QCSQ"), "");
        ASSERT_EQ(sim.command("answer AT+CSQ"), "");
    }
}

TEST(SignalStrength, CsqScale)
{
    const struct {
        int dbm;
        int csq;
    } cases[] = {{-140, 0}, {-114, 0}, {-113, 0}, {-112, 0}, {-111, 1}, {-80, 16}, {-65, 24}, {-52, 30},
                 {-51, 31}, {-50, 31}, {0, 31}};
    for (const auto &c : cases) {
        EXPECT_EQ(Signal_Strength_Cell::to_csq(c.dbm), c.csq) << c.dbm;
    }
}

TEST_F(SignalStrengthTest, ResetWait)
{
    Fake_Clock clock;
    Signal_Strength_Cell modem(&port, service.address());
    port.set_hold(true);
    Report_Entity out;
    uint64_t start = clock.seconds();
    EXPECT_EQ(modem.strength(out), -1);
    EXPECT_EQ(clock.seconds() - start, 20u);
    EXPECT_TRUE(log.contains(LOG_ERR, "+QCSQ cell device resetting. Waiting 20s"));
    EXPECT_TRUE(log.contains(LOG_ERR, "Write +QCSQ to cell device failed after reset wait."));
    EXPECT_EQ(parameter_Get_CellSignalStrength(), 99);
}

} // namespace

// The registration check over the simulated modem, with the machine application's real parameters:
// the state table, a state that is not a number, the write only on a change, a failed write kept
// for the next check, and the reset wait.
#include "modem_reg.h"

#include "agent_fixtures.h"
#include "at_command.h"
#include "connectivity_fixtures.h"
#include "modemsim.h"

#include <gtest/gtest.h>

namespace {

std::string registration_parameter()
{
    return parameter_CellRegistrationStatus_To_String(parameter_Get_CellRegistrationStatus());
}

class ModemRegTest : public ::testing::Test {
protected:
    void SetUp() override { Modem_Reg::forget_last_written(); }

    TempBoardRoot root;
    Machine_Service service{root};
    ModemSim sim{root.root()};
    At_Command port{"/dev/chn/2"};
    LogCapture log;
};

TEST_F(ModemRegTest, States)
{
    const struct {
        const char *stat;
        int rc;
        const char *text;
        const char *error;
    } cases[] = {
        {"0", 0, "Not registered, not searching", nullptr},
        {"1", 0, "Registered, home network", nullptr},
        {"2", 0, "Not registered, searching", nullptr},
        {"3", 0, "Registration denied", nullptr},
        {"4", 0, "Unknown", nullptr},
        {"5", 0, "Registered, roaming", nullptr},
        {"7", 0, "Unknown", "+CREG stat; unexpected value. <7>."},
        {"-1", 0, "Unknown", "+CREG stat; unexpected value. <-1>."},
        {"1,\"2CB7\",\"2CB7A0B\",8", 0, "Registered, home network", nullptr},
        {"searching", -1, nullptr, "+CREG stat; not a number. <searching>."},
        {"", -1, nullptr, "+CREG stat; not a number. <>."},
        {"99999999999", -1, nullptr, "+CREG stat; not a number. <99999999999>."},
    };
    Modem_Reg modem(&port, service.address());
    Tower_Reg_Iface *check = &modem;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stat);
        ASSERT_EQ(sim.command(std::string("creg ") + (*c.stat ? c.stat : "x")), "");
        if (!*c.stat) {
            ASSERT_EQ(sim.command("answer AT+CREG? \\r\\n+CREG: 0,\\r\\n\\r\\nOK\\r\\n"), "");
        }
        log.clear();
        std::string out = "untouched";
        EXPECT_EQ(check->registration(out), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(out, std::string(R"({"CellRegistrationStatus":")") + c.text + "\"}");
            EXPECT_EQ(registration_parameter(), c.text);
        } else {
            EXPECT_EQ(out, "untouched");
        }
        if (c.error) {
            EXPECT_TRUE(log.contains(LOG_ERR, c.error));
        }
        if (!*c.stat) {
            ASSERT_EQ(sim.command("answer AT+CREG?"), "");
        }
    }
    // A reply without the registration line.
    ASSERT_EQ(sim.command("answer AT+CREG? \\r\\nERROR\\r\\n"), "");
    std::string out;
    EXPECT_EQ(check->registration(out), -1);
    EXPECT_TRUE(log.contains(LOG_ERR, "+CREG response not found. <\r\nERROR\r\n>."));
}

// Written the first time, then only when the text changes; a failed write is tried again at the
// next check.
TEST_F(ModemRegTest, WrittenOnChange)
{
    Modem_Reg modem(&port, service.address());
    std::string out;
    ASSERT_EQ(modem.registration(out), 0);
    EXPECT_EQ(registration_parameter(), "Registered, home network");
    EXPECT_EQ(Modem_Reg::last_written(), "Registered, home network");

    // The parameter changed behind the agent's back stays: an unchanged state writes nothing.
    parameter_Set_CellRegistrationStatus(parameter_CellRegistrationStatus_From_String("Unknown"));
    ASSERT_EQ(modem.registration(out), 0);
    EXPECT_EQ(registration_parameter(), "Unknown");

    ASSERT_EQ(sim.command("creg 5"), "");
    ASSERT_EQ(modem.registration(out), 0);
    EXPECT_EQ(registration_parameter(), "Registered, roaming");

    // The service away: the check still answers, the write fails and is not remembered.
    Fake_Clock clock;
    Dead_Port dead;
    Modem_Reg unreachable(&port, Service_Address{"127.0.0.1", dead.port()});
    ASSERT_EQ(sim.command("creg 2"), "");
    log.clear();
    ASSERT_EQ(unreachable.registration(out), 0);
    EXPECT_EQ(out, R"({"CellRegistrationStatus":"Not registered, searching"})");
    EXPECT_TRUE(log.contains(LOG_ERR, "Failed to write CellRegistrationStatus parameter"));
    EXPECT_EQ(Modem_Reg::last_written(), "Registered, roaming");
    ASSERT_EQ(modem.registration(out), 0);
    EXPECT_EQ(registration_parameter(), "Not registered, searching");
}

TEST_F(ModemRegTest, ResetWait)
{
    Fake_Clock clock;
    Modem_Reg modem(&port, service.address());
    port.set_hold(true);
    std::string out = "untouched";
    uint64_t start = clock.seconds();
    EXPECT_EQ(modem.registration(out), -1);
    EXPECT_EQ(clock.seconds() - start, 20u);
    EXPECT_EQ(out, "untouched");
    EXPECT_TRUE(log.contains(LOG_ERR, "+CREG?  cell device resetting. Waiting 20s"));
    EXPECT_TRUE(log.contains(LOG_ERR, "Write +CREG? to cell device failed after reset wait."));
    EXPECT_EQ(sim.received(), (std::vector<std::string>{"AT+CREG?", "AT+CREG?"}));

    // A modem that does not answer: the plain failure.
    At_Command quick("/dev/chn/2", 20);
    Modem_Reg silent(&quick, service.address());
    ASSERT_EQ(sim.command("silent on"), "");
    log.clear();
    EXPECT_EQ(silent.registration(out), -1);
    EXPECT_TRUE(log.contains(LOG_ERR, "Write +CREG? to cell device failed."));
}

} // namespace

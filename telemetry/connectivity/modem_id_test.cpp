// The modem identity over the simulated modem, with its writes reaching the machine application's
// real parameters: the identity document, the accepted and unknown models, short and missing
// replies, refused parameter values, and the 20 s wait for a modem reset on the fake clock.
#include "modem_id.h"

#include "agent_fixtures.h"
#include "at_command.h"
#include "connectivity_fixtures.h"
#include "mock_ports.h"
#include "modemsim.h"
#include "report_entity.h"
#include "parameter_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::_;
using ::testing::Return;

namespace {

std::string model()
{
    return parameter_ModemModel_To_String(parameter_Get_ModemModel());
}

class ModemIdTest : public ::testing::Test {
protected:
    TempBoardRoot root;
    Machine_Service service{root};
    ModemSim sim{root.root()};
    At_Command port{"/dev/chn/2"};
    LogCapture log;
};

TEST_F(ModemIdTest, IdentityWrittenAndReturned)
{
    Modem_Id modem(&port, service.address());
    Modem_Ident_Iface *ident = &modem;
    Report_Entity out;
    ASSERT_EQ(ident->identify(out), 0);
    EXPECT_EQ(out.payload(), R"({"Connection":{"ICCID":"89014103211118510720","IMEI":"866425041234567"}})");
    EXPECT_EQ(parameter_Get_IMEI(), "866425041234567");
    EXPECT_EQ(parameter_Get_ICCID(), "89014103211118510720");
    EXPECT_EQ(model(), "BG96");
    EXPECT_EQ(parameter_Get_ModemFirmware(), "BG96MAR02A07M1G");
    EXPECT_EQ(sim.received(), (std::vector<std::string>{"AT+GSN", "AT+QCCID", "AT+GMM", "AT+QGMR"}));
    EXPECT_NE(root.read("/mnt/data/parameters.json").find(R"("IMEI":"866425041234567")"), std::string::npos);
}

// Models: the three accepted ones are written as they are; anything else (a sibling of the family
// included) as the machine application's value for an unknown model. Its list has no "UNKNOWN".
TEST_F(ModemIdTest, Models)
{
    const struct {
        const char *reply;
        const char *written;
    } cases[] = {{"BG95", "BG95"}, {"BG95-M3", "BG95-M3"}, {"BG96", "BG96"}, {"BG77", "UNKNOWN_MODEL"},
                 {"BG95-M1", "UNKNOWN_MODEL"}, {"", "UNKNOWN_MODEL"}};
    Modem_Id modem(&port, service.address());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reply);
        parameter_Set_ModemModel(parameter_ModemModel_From_String("NOT_SET"));
        ASSERT_EQ(sim.command(std::string("answer AT+GMM \\r\\n") + c.reply + "\\r\\n\\r\\nOK\\r\\n"), "");
        log.clear();
        Report_Entity out;
        EXPECT_EQ(modem.identify(out), 0);
        EXPECT_EQ(model(), c.written);
        EXPECT_EQ(log.contains(LOG_ERR, std::string("Unknown modem model detected <") + c.reply + ">."),
                  std::string(c.written) == "UNKNOWN_MODEL");
        EXPECT_FALSE(log.contains(LOG_ERR, "Failed to write ModemModel parameter"));
    }
    Parameter_Client client(service.address());
    std::string err;
    EXPECT_EQ(client.writer().write(err, "/parameters/Telemetry/ModemModel", "UNKNOWN"), -1);
}

TEST_F(ModemIdTest, Failures)
{
    const struct {
        const char *name;
        const char *command;
        const char *answer; // raw answer, simulator escapes
        int rc;
        const char *error;
        size_t commands; // sent before the query stopped
    } cases[] = {
        {"short IMEI", "AT+GSN", "\\r\\n1234\\r\\nOK\\r\\n", -1, "Write +GSN short response. <\r\n1234\r\nOK\r\n>.", 1},
        {"IMEI error", "AT+GSN", "\\r\\nERROR\\r\\n", -1, "Write +GSN short response. <\r\nERROR\r\n>.", 1},
        {"no ICCID", "AT+QCCID", "\\r\\n+CME ERROR: 10\\r\\n", -1,
         "+QCCID response not found. <\r\n+CME ERROR: 10\r\n>.", 2},
        {"short model", "AT+GMM", "\\r\\n", -1, "Write +GMM short response. <\r\n>.", 3},
        {"refused IMEI", "AT+GSN", "\\r\\n12345678901234567890\\r\\n\\r\\nOK\\r\\n", 0, "Failed to write IMEI parameter",
         4},
        {"refused ICCID", "AT+QCCID", "\\r\\n+QCCID: 1234\\r\\n\\r\\nOK\\r\\n", 0, "Failed to write ICCID parameter", 4},
    };
    Modem_Id modem(&port, service.address());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = sim.received().size();
        ASSERT_EQ(sim.command(std::string("answer ") + c.command + " " + c.answer), "");
        log.clear();
        Report_Entity out;
        out.set_payload("untouched");
        EXPECT_EQ(modem.identify(out), c.rc);
        EXPECT_TRUE(log.contains(LOG_ERR, c.error));
        EXPECT_EQ(sim.received().size() - before, c.commands);
        if (c.rc != 0) {
            EXPECT_EQ(out.payload(), "untouched");
        } else {
            EXPECT_NE(out.payload().find("Connection"), std::string::npos);
        }
        ASSERT_EQ(sim.command(std::string("answer ") + c.command), "");
    }
    // A refused value still goes into the document; the parameter keeps its old value.
    EXPECT_EQ(parameter_Get_IMEI(), "866425041234567");
}

// An empty firmware line is written as an empty text; a reply shorter than a line break writes
// nothing.
TEST_F(ModemIdTest, Firmware)
{
    Modem_Id modem(&port, service.address());
    Report_Entity out;
    ASSERT_EQ(sim.command("answer AT+QGMR \\r\\n"), "");
    EXPECT_EQ(modem.identify(out), 0);
    EXPECT_EQ(parameter_Get_ModemFirmware(), "");
    ASSERT_EQ(sim.command("answer AT+QGMR x"), "");
    parameter_Set_ModemFirmware("before");
    EXPECT_EQ(modem.identify(out), 0);
    EXPECT_EQ(parameter_Get_ModemFirmware(), "before");
}

// The port held for a modem reset: the query logs, waits 20 s on the fake clock and tries once
// more; a port still held then fails the query.
TEST_F(ModemIdTest, ResetWait)
{
    Fake_Clock clock;
    Mock_AT_Drv_Iface resetting;
    EXPECT_CALL(resetting, send(_, _))
        .WillOnce(Return(-2))
        .WillRepeatedly([&](const std::string &command, std::string &reply) { return port.send(command, reply); });
    Modem_Id modem(&resetting, service.address());
    Report_Entity out;
    uint64_t start = clock.seconds();
    EXPECT_EQ(modem.identify(out), 0);
    EXPECT_EQ(clock.seconds() - start, 20u);
    EXPECT_TRUE(log.contains(LOG_ERR, "+GSN cell device resetting. Waiting 20s"));
    EXPECT_EQ(sim.received(), (std::vector<std::string>{"AT+GSN", "AT+QCCID", "AT+GMM", "AT+QGMR"}));

    port.set_hold(true);
    log.clear();
    start = clock.seconds();
    EXPECT_EQ(modem.identify(out), -1);
    EXPECT_EQ(clock.seconds() - start, 20u);
    EXPECT_TRUE(log.contains(LOG_ERR, "+GSN cell device resetting. Waiting 20s"));
    EXPECT_TRUE(log.contains(LOG_ERR, "Write +GSN to cell device failed after reset wait."));
    std::vector<std::string> received = sim.received();
    ASSERT_EQ(received.size(), 6u);
    EXPECT_EQ(received[4], "AT+GSN");
    EXPECT_EQ(received[5], "AT+GSN");
}

} // namespace

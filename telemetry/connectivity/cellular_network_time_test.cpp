// The network time and the emergency power-down over the simulated modem.
#include "cellular_network_time.h"

#include "agent_fixtures.h"
#include "at_command.h"
#include "emergency_powd_cell.h"
#include "modemsim.h"
#include "testsupport.h"

#include <gtest/gtest.h>

namespace {

TEST(CellularNetworkTime, Times)
{
    TempBoardRoot root;
    ModemSim sim(root.root());
    At_Command port("/dev/chn/2");
    Cellular_Network_Time network(&port);
    Time_Source_Iface *source = &network;
    const struct {
        const char *control;
        int64_t seconds;
    } cases[] = {
        {"time 2021/03/04,05:06:07+04,0", 1614834367},
        {"time 2021/03/04,05:06:07-32,1", 1614834367},
        {"time 1970/01/01,00:00:00+00,0", 0},
        {"time 2038/01/19,03:14:08+00,0", 2147483648},
        {"answer AT+QLTS=1 \\r\\n+QLTS: \"2021/03/04,05:06\"\\r\\n\\r\\nOK\\r\\n", 0},
        {"answer AT+QLTS=1 \\r\\nERROR\\r\\n", 0},
        // Garbled fields: no time rather than a wrong one (or an overflow).
        {"answer AT+QLTS=1 \\r\\n+QLTS: \"-2147483648/03/04,05:06:07+00,0\"\\r\\n\\r\\nOK\\r\\n", 0},
        {"answer AT+QLTS=1 \\r\\n+QLTS: \"2147483647/03/04,05:06:07+00,0\"\\r\\n\\r\\nOK\\r\\n", 0},
        {"answer AT+QLTS=1 \\r\\n+QLTS: \"2021/13/04,05:06:07+00,0\"\\r\\n\\r\\nOK\\r\\n", 0},
        {"answer AT+QLTS=1 \\r\\n+QLTS: \"2021/03/00,05:06:07+00,0\"\\r\\n\\r\\nOK\\r\\n", 0},
        {"answer AT+QLTS=1 \\r\\n+QLTS: \"2021/03/04,24:06:07+00,0\"\\r\\n\\r\\nOK\\r\\n", 0},
        {"answer AT+QLTS=1 \\r\\n+QLTS: \"1969/12/31,23:59:59+00,0\"\\r\\n\\r\\nOK\\r\\n", 0},
        {"answer AT+QLTS=1 \\r\\n+QLTS: \"2021/12/31,23:59:60+00,0\"\\r\\n\\r\\nOK\\r\\n", 1640995200},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.control);
        ASSERT_EQ(sim.command(c.control), "");
        LogCapture log;
        EXPECT_EQ(source->now(), c.seconds);
        EXPECT_EQ(log.contains(LOG_ERR, "couldn't get network time"), c.seconds == 0 && c.control[0] == 'a');
    }
    EXPECT_EQ(sim.received().back(), "AT+QLTS=1");
}

// No reset wait for the time: a held port is no time, at once.
TEST(CellularNetworkTime, HeldPort)
{
    TempBoardRoot root;
    ModemSim sim(root.root());
    Fake_Clock clock;
    At_Command port("/dev/chn/2");
    port.set_hold(true);
    Cellular_Network_Time network(&port);
    LogCapture log;
    uint64_t start = clock.seconds();
    EXPECT_EQ(network.now(), 0);
    EXPECT_EQ(clock.seconds(), start);
    EXPECT_TRUE(log.contains(LOG_ERR, "couldn't get network time"));
}

TEST(EmergencyPowdCell, PowersTheModemDown)
{
    TempBoardRoot root;
    ModemSim sim(root.root());
    At_Command port("/dev/chn/2", 20);
    Emergency_Powd_Cell cell(&port);
    Power_Down_Cell_Iface *hook = &cell;
    LogCapture log;
    hook->power_down();
    EXPECT_EQ(sim.received(), (std::vector<std::string>{"AT+QPOWD=1"}));
    EXPECT_FALSE(log.contains(LOG_ERR, "Write +QPOWD to cell device failed."));
    // Powered down, the modem answers nothing more.
    hook->power_down();
    EXPECT_TRUE(log.contains(LOG_ERR, "Write +QPOWD to cell device failed."));
}

} // namespace

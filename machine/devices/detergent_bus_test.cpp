// Detergent dispensing over the running CAN layer against the simulated scrub controller: the
// pulse commands reach node 2 at their times on the fake clock, and an empty tank reported in the
// node's transmit PDO stops the pump and forces the mode off.
#include "scrubnode_fixture.h"

#include "detergent.h"
#include "swtimer.h"

#include <syslog.h>

using namespace scrubnode_test;

namespace {

const char *const kPumpOn = "602 [8] 23 90 30 01 01 F4 01 00"; // on at 5.00 V
const char *const kPumpOff = "602 [8] 23 90 30 01 02 00 00 00";

TEST_F(ScrubNode, PumpPulsesAndAnEmptyTankStopIt)
{
    start_scrub_controller();
    swtimer_Init();
    detergent_Reset();
    detergent_Init();
    detergent_Flow_Rate_Set(199); // 3.00 V: 2860 ms of every 4000 ms
    ASSERT_EQ(detergent_Mode_Set(DET_MODE_ON), 1);
    detergent_Run(true);

    Det_Task();
    EXPECT_EQ(requests_to_node_2(1), std::vector<std::string>{kPumpOn});
    advance(2850);
    Det_Task();
    EXPECT_EQ(sdomgr_Is_Idle(), 1); // still on
    advance(50);
    Det_Task();
    EXPECT_EQ(requests_to_node_2(1), std::vector<std::string>{kPumpOff});
    advance(1100);
    Det_Task();
    EXPECT_EQ(requests_to_node_2(1), std::vector<std::string>{kPumpOn});

    // The scrub controller reports the tank empty (0x3083/1 bit 7) in the same PDO layout.
    ASSERT_EQ(probe->send(testbus_Frame(0x382, {0, 0, 0, 0, 0, 0x80, 0})), 0);
    flush();
    Det_Task();
    EXPECT_EQ(detergent_Mode(), DET_MODE_OFF);
    EXPECT_FALSE(detergent_Is_Running());
    EXPECT_EQ(requests_to_node_2(1), std::vector<std::string>{kPumpOff});
    EXPECT_EQ(detergent_Mode_Set(DET_MODE_ON), 0);
    EXPECT_TRUE(log.contains(LOG_NOTICE, "detergent mode inhibited due to detergent fault"));
}

} // namespace

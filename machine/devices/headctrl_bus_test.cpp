// Head control over the running CAN layer against the simulated scrub controller: the start-up
// pass and a move to scrub high reach node 2 as SDO downloads in order, and the speed comes back
// by upload.
#include "scrubnode_fixture.h"

#include "actcontrol.h"
#include "headctrl.h"

using namespace scrubnode_test;

namespace {

TEST_F(ScrubNode, HeadMovesReachTheScrubControllerInOrder)
{
    start_scrub_controller();
    ASSERT_EQ(actcontrol_Position(), ACTCONTROL_POSITION_TRANSPORT); // from the node's PDO
    headctrl_Reset();

    HeadCtrl_Task(); // already at transport: only the stall time
    EXPECT_EQ(headctrl_State(), HSM_TRANSPORT);
    headctrl_Target_Set(HEAD_TARGET_SCRUB_HIGH);
    HeadCtrl_Task();
    EXPECT_EQ(headctrl_State(), HSM_SCRUB_HIGH);
    EXPECT_EQ(requests_to_node_2(6), (std::vector<std::string>{
                                          "602 [8] 2B 22 30 02 F4 01 00 00", // stall time 500
                                          "602 [8] 2B 22 30 01 F4 01 00 00", // current threshold 500
                                          "602 [8] 2B 37 30 01 B6 03 00 00", // speed 950
                                          "602 [8] 2F 35 30 01 05 00 00 00", // run to ready
                                          "602 [8] 2B 37 30 01 B6 03 00 00",
                                          "602 [8] 2F 35 30 01 09 00 00 00", // run to scrub high
                                      }));

    actcontrol_Speed_Set(700);
    EXPECT_EQ(actcontrol_Speed(), 950); // the earlier value: neither transfer has run yet
    EXPECT_EQ(requests_to_node_2(2), (std::vector<std::string>{"602 [8] 2B 37 30 01 BC 02 00 00",
                                                                "602 [8] 40 37 30 01 00 00 00 00"}));
    EXPECT_EQ(actcontrol_Speed(), 700);
}

} // namespace

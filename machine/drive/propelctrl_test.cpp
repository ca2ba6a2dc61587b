// Propel direction control over the real input manager on the fake board: the bail switch on its
// GPIO line, operator presence and the forward and reverse buttons from a CAN input table of the
// test's own readers, the presses delivered by Inputs_Task to the callbacks propelctrl_Init
// registers; the throttle potentiometer behind a recording stand-in.
#include "propelctrl.h"

#include "propelctrl_fixture.h"

#include <syslog.h>

using namespace propel_test;

namespace {

// The throttle column trails the state by one step: it is still 0 when the button leads to
// neutral, and still 1 in the step where the operator leaves. Reversing takes two steps, first to
// neutral with the old direction, then to PSM_REVERSE with the bail held throughout.
TEST_F(PropelCtrl, ForwardThenReverseThroughNeutral)
{
    const Step steps[] = {
        {"start-up", 0, 0, '-', PSM_IDLE, PROPEL_DIRECTION_NONE, 0},
        {"nobody there", 0, 0, '-', PSM_IDLE, PROPEL_DIRECTION_NONE, 0},
        {"operator sits", 1, 0, '-', PSM_OPERATOR, PROPEL_DIRECTION_SELECT, 0},
        {"bail before a button", 1, 1, '-', PSM_OPERATOR, PROPEL_DIRECTION_ALERT, 0},
        {"button with the bail held", 1, 1, 'F', PSM_OPERATOR, PROPEL_DIRECTION_ALERT, 0},
        {"bail released", 1, 0, '-', PSM_OPERATOR, PROPEL_DIRECTION_SELECT, 0},
        {"forward", 1, 0, 'F', PSM_NEUTRAL, PROPEL_DIRECTION_FORWARD, 0},
        {"bail pulled", 1, 1, '-', PSM_FORWARD, PROPEL_DIRECTION_FORWARD, 1},
        {"driving", 1, 1, '-', PSM_FORWARD, PROPEL_DIRECTION_FORWARD, 1},
        {"bail released", 1, 0, '-', PSM_NEUTRAL, PROPEL_DIRECTION_FORWARD, 1},
        {"forward again", 1, 0, 'F', PSM_NEUTRAL, PROPEL_DIRECTION_FORWARD, 1},
        {"bail pulled", 1, 1, '-', PSM_FORWARD, PROPEL_DIRECTION_FORWARD, 1},
        {"reverse while driving", 1, 1, 'R', PSM_NEUTRAL, PROPEL_DIRECTION_FORWARD, 1},
        {"reverse taken", 1, 1, '-', PSM_REVERSE, PROPEL_DIRECTION_REVERSE, 1},
        {"operator leaves", 0, 1, '-', PSM_IDLE, PROPEL_DIRECTION_REVERSE, 1},
        {"idle", 0, 1, '-', PSM_IDLE, PROPEL_DIRECTION_NONE, 0},
    };
    run_steps(steps, sizeof steps / sizeof steps[0]);
    // Forward is pressed and taken twice but logged once, because the second press matches the
    // direction already applied.
    EXPECT_EQ(log_count("propel direction set to forward"), 1);
    EXPECT_EQ(log_count("propel direction set to reverse"), 1);
}

TEST_F(PropelCtrl, SuspendAndOperatorCycle)
{
    const Step to_operator[] = {
        {"start-up", 1, 0, '-', PSM_IDLE, PROPEL_DIRECTION_NONE, 0},
        {"operator", 1, 0, '-', PSM_OPERATOR, PROPEL_DIRECTION_SELECT, 0},
    };
    run_steps(to_operator, 2);
    propelctrl_Suspend(1);
    // The step that notices the suspension still shows SELECT; the first step inside PSM_SUSPEND
    // clears it.
    const Step suspended[] = {
        {"suspended", 1, 0, '-', PSM_SUSPEND, PROPEL_DIRECTION_SELECT, 0},
        {"stays", 1, 0, '-', PSM_SUSPEND, PROPEL_DIRECTION_NONE, 0},
    };
    run_steps(suspended, 2);
    // Requested during the suspension to show that it outlasts it: the machine passes through idle
    // and then holds until the operator leaves.
    propelctrl_Operator_Cycle_Request();
    propelctrl_Suspend(0);
    // Not ready as soon as the request is made, although the operator is still present and no step
    // has run.
    EXPECT_EQ(propelctrl_Operator_Ready(), 0);
    // The press in the third row comes while the direction is NONE and is ignored; were it kept,
    // one of the last two rows would reach neutral.
    const Step cycle[] = {
        {"released", 1, 0, '-', PSM_IDLE, PROPEL_DIRECTION_NONE, 0},
        {"must leave first", 1, 0, '-', PSM_OPERATOR_CYCLE, PROPEL_DIRECTION_NONE, 0},
        {"still seated", 1, 0, 'F', PSM_OPERATOR_CYCLE, PROPEL_DIRECTION_NONE, 0},
        {"leaves", 0, 0, '-', PSM_IDLE, PROPEL_DIRECTION_NONE, 0},
        {"back", 1, 0, '-', PSM_OPERATOR, PROPEL_DIRECTION_SELECT, 0},
        {"no stale press", 1, 0, '-', PSM_OPERATOR, PROPEL_DIRECTION_SELECT, 0},
    };
    run_steps(cycle, sizeof cycle / sizeof cycle[0]);
    EXPECT_EQ(propelctrl_Operator_Ready(), 1);
}

TEST_F(PropelCtrl, DriveFaultsStopActiveWithoutChangingTheState)
{
    const Step drive[] = {
        {"start-up", 1, 0, '-', PSM_IDLE, PROPEL_DIRECTION_NONE, 0},
        {"operator", 1, 0, '-', PSM_OPERATOR, PROPEL_DIRECTION_SELECT, 0},
        {"reverse", 1, 0, 'R', PSM_NEUTRAL, PROPEL_DIRECTION_REVERSE, 0},
        {"bail", 1, 1, '-', PSM_REVERSE, PROPEL_DIRECTION_REVERSE, 1},
    };
    run_steps(drive, sizeof drive / sizeof drive[0]);
    EXPECT_EQ(propelctrl_Active(), 1);
    // Each code is set alone and cleared again at the end of the pass, so a code that had no
    // effect could not hide behind an earlier one.
    for (int code : {0x0910, 0x0907, 0x0902, 0x0916}) {
        ASSERT_EQ(fault_Set(code), 1);
        EXPECT_EQ(propelctrl_Drive_Fault(), 1) << std::hex << code;
        EXPECT_EQ(propelctrl_Active(), 0) << std::hex << code;
        // A full step with the fault active shows that it leaves the driving state in place.
        PropelCtrl_Task();
        EXPECT_EQ(propelctrl_State(), PSM_REVERSE);
        fault_Reset();
    }
    // With the faults cleared, driving counts as active again without a new press or bail pull.
    EXPECT_EQ(propelctrl_Active(), 1);
}

} // namespace

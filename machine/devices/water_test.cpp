// The battery watering control over the recording fake of the CAN manager: the unit's objects in
// the board's mirror, its node state and the enable writes through the fake, the parameters in a
// real store under a temporary board root, the battery voltage from the fake board's ADC, the
// machine hour meter and the soft timers on the fake clock, the real fault registry and event list.
#include "water.h"

#include "canfake.h"
#include "clock.h"
#include "event.h"
#include "fakeboard.h"
#include "fault.h"
#include "imgmgr.h"
#include "hour.h"
#include "hw_devices.h"
#include "inputs.h"
#include "parameter_accessors.h"
#include "parameter_test_support.h"
#include "swtimer.h"
#include "sysmgr.h"

#include <memory>
#include <string>
#include <vector>

namespace {

const std::vector<uint8_t> kEnableOn{1};
const std::vector<uint8_t> kEnableOff{0};

// Status byte 0x3901/1 of the unit for each ABW mode (bit 4 mode 1, bit 5 mode 2, bit 6 mode 3).
enum : uint8_t { MODE_1 = 0x10, MODE_2 = 0x20, MODE_3 = 0x40, TANK_EMPTY_BIT = 0x04, TIMED_OUT_BIT = 0x01 };

class Watering : public ParameterStoreTest {
protected:
    void SetUp() override
    {
        // Lock-out, counted-already flags and the generic-fault delay last for the process run.
        static bool ran = false;
        if (ran) {
            GTEST_SKIP() << "the watering control keeps process-run state: run each test through CTest";
        }
        ran = true;
        ParameterStoreTest::SetUp();
        fakeboard = std::make_unique<FakeBoard>(board.root());
        clock_Fake_Enable(1000ull * 1000000000ull);
        canfake_Reset();
        canfake_Grace_Expired_Set(1);
        canfake_Node_State_Set(cCANOPEN_NODE_ID_BATTERY_WATERING, CANMGR_NMT_OPERATIONAL);
        swtimer_Init();
        fault_Reset();
        hw_ADC_Init();
        battery(2700);
        inputs_Set_CAN_Table(inputs_CAN_Table_Normal);
        init();
        ASSERT_EQ(parameter_Set_BatteryWatering_Installed(true), PARAMETER_OK);
        ASSERT_EQ(parameter_Set_ScrubMachineProduct_Installed(true), PARAMETER_OK);
        machine_seconds(100000);
        unit(MODE_2, WATER_BATTERY_STATE_IDLE);
    }
    void TearDown() override
    {
        inputs_Set_CAN_Table(nullptr);
        event_Store_Free();
        fault_Reset();
        clock_Fake_Disable();
        ParameterStoreTest::TearDown();
    }

    // The battery voltage as the ADC reads it: the lowest reading at or above centivolts (the
    // readings step by about 1.8 centivolts; 2638 and 2640 are exact ones).
    void battery(int centivolts)
    {
        for (unsigned raw = 0; raw < 4096; ++raw) {
            const int reading = static_cast<int>(raw * hw_ADC_Battery.gain * 18u / 40950u / 10u);
            if (reading >= centivolts) {
                const std::string line = std::to_string(raw) + "\n";
                fakeboard->set_adc_raw(hw_ADC_Battery.channel, line + line + line + line);
                ASSERT_EQ(hw_Power_Battery_Voltage(), reading);
                return;
            }
        }
        FAIL() << centivolts << " is beyond the ADC";
    }

    // The machine hour meter's seconds, as stored at start-up.
    void machine_seconds(int32_t seconds)
    {
        ASSERT_EQ(parameter_Set_MachineMeter(seconds), PARAMETER_OK);
        hour_Init(hour_Machine_Meters);
        ASSERT_EQ(hour_Meter_Seconds(HOUR_MACHINE), static_cast<uint32_t>(seconds));
    }

    // The unit's status byte (mode bits, tank empty, timed out) and its state.
    void unit(uint8_t status, uint8_t state)
    {
        canfake_Object_Set(WATER_CAN_ID_STATUS, {status});
        canfake_Object_Set(WATER_CAN_ID_STATE, {state});
    }

    // A charge that completed with enough finish-phase ampere-hours.
    void charged()
    {
        ASSERT_EQ(parameter_Set_LastChargeCycleComplete(true), PARAMETER_OK);
        ASSERT_EQ(parameter_Set_ABWAhCount(parameter_Get_ABWAhCountThreshold()), PARAMETER_OK);
        ASSERT_EQ(parameter_Set_ABWCompleteTime(100000), PARAMETER_OK);
    }

    // Steps of normal mode: the clock moves 50 ms, the soft timers follow, the control steps.
    uint32_t run(int passes = 1)
    {
        uint32_t state = 0;
        for (int i = 0; i < passes; ++i) {
            clock_Fake_Advance_ns(50ull * 1000000ull);
            Timer_Task();
            state = water_Battery_Run(77);
        }
        return state;
    }

    // Entry of normal mode and the 400 ms start delay.
    uint32_t enter()
    {
        water_Battery_Init();
        return run(8);
    }

    // Number of running events of a type (a stopped one waits in the active list for its save).
    int active_events(const char *type)
    {
        JsonTree list(event_List_Copy(EVENT_LIST_ACTIVE));
        int count = 0;
        for (const json_Item_t *e = list->child; e != nullptr; e = e->next) {
            const json_Item_t *t = json_Get_Object_Item(e, "EventType");
            const bool running = json_Is_True(json_Get_Object_Item(e, "IsActive"));
            count += running && t != nullptr && std::string(json_Get_String_Value(t)) == type ? 1 : 0;
        }
        return count;
    }

    // The machine runs on (its meter started) until the meter shows the seconds, with one step of
    // the control at that time.
    void machine_runs_to(uint32_t seconds)
    {
        const uint32_t now = hour_Meter_Seconds(HOUR_MACHINE);
        ASSERT_GE(seconds, now + 1);
        clock_Fake_Advance_ns((seconds - now) * 1000000000ull - 50ull * 1000000ull);
        run();
        ASSERT_EQ(hour_Meter_Seconds(HOUR_MACHINE), seconds);
    }

    std::unique_ptr<FakeBoard> fakeboard;
};

TEST_F(Watering, WithoutTheOptionTheControlIsOffAtOnceAndRaisesNothing)
{
    ASSERT_EQ(parameter_Set_BatteryWatering_Installed(false), PARAMETER_OK);
    charged();
    canfake_Node_State_Set(cCANOPEN_NODE_ID_BATTERY_WATERING, CANMGR_NMT_STOPPED); // the unit is missing
    unit(MODE_2 | TANK_EMPTY_BIT, WATER_BATTERY_STATE_FAULT);
    water_Battery_Init();
    EXPECT_EQ(water_Battery_Run(77), WATER_CONTROL_OFF); // before the start delay has passed
    EXPECT_EQ(run(100), WATER_CONTROL_OFF);
    EXPECT_EQ(fault_Count(), 0u);
    EXPECT_TRUE(canfake_Writes(WATER_CAN_ID_ENABLE).empty());
    EXPECT_EQ(water_Battery_Indicator(), 0);
}

TEST_F(Watering, TheStartStoresTheUnitsVersionsAndSetsItsImage)
{
    // The unit's software version is known already (read with its bytes reversed), its hardware
    // version not yet.
    EXPECT_EQ(sysmgr_Software_Version(cM_BATTERY_WATERING), "N/A ");
    ASSERT_EQ(canfake_Complete(CANFAKE_SUCCESS, {'0', '1', '.', '2'}), 641); // 0x100A of node 13
    ASSERT_EQ(imgmgr_Get_Status("BatteryWatering"), IMG_STATUS_OFFLINE);
    canfake_Ops_Clear();
    enter();
    EXPECT_EQ(parameter_Get_BatteryWateringSoftwareVersion(), "2.10");
    EXPECT_EQ(parameter_Get_BatteryWateringHardwareVersion(), "N/A");
    EXPECT_EQ(canfake_Request_Count(642), 1); // 0x1009 of node 13, asked for now
    EXPECT_EQ(imgmgr_Get_Status("BatteryWatering"), IMG_STATUS_OK);
    char version[256];
    imgmgr_Get_Version("BatteryWatering", version, sizeof version);
    EXPECT_STREQ(version, "2.10");
}

// The image reads "ok" only once the unit answers: not during the bus's start-up grace while the
// unit is absent, and from the moment it answers.
TEST_F(Watering, TheImageIsOkOnlyWhenTheUnitAnswers)
{
    const struct {
        const char *name;
        int grace_over;
        int state;
        int32_t image;
    } cases[] = {
        {"an absent unit during the grace", 0, CANMGR_NMT_DISCONNECTED, IMG_STATUS_OFFLINE},
        {"a unit still starting during the grace", 0, CANMGR_NMT_PREOPERATIONAL, IMG_STATUS_OFFLINE},
        {"an absent unit after the grace", 1, CANMGR_NMT_DISCONNECTED, IMG_STATUS_OFFLINE},
        {"a unit that answers during the grace", 0, CANMGR_NMT_OPERATIONAL, IMG_STATUS_OK},
        {"a unit that answers", 1, CANMGR_NMT_OPERATIONAL, IMG_STATUS_OK},
    };
    for (const auto &c : cases) {
        imgmgr_Reset();
        canfake_Grace_Expired_Set(c.grace_over);
        canfake_Node_State_Set(cCANOPEN_NODE_ID_BATTERY_WATERING, c.state);
        enter();
        run(4);
        EXPECT_EQ(imgmgr_Get_Status("BatteryWatering"), c.image) << c.name;
        // Once it answers, the image follows.
        canfake_Node_State_Set(cCANOPEN_NODE_ID_BATTERY_WATERING, CANMGR_NMT_OPERATIONAL);
        run();
        EXPECT_EQ(imgmgr_Get_Status("BatteryWatering"), IMG_STATUS_OK) << c.name;
    }
    imgmgr_Reset();
}

// A unit that boots after the control started installs the option then; the control, off for want
// of it, starts and waters what is due.
TEST_F(Watering, AUnitFoundLaterIsTaken)
{
    imgmgr_Reset();
    ASSERT_EQ(parameter_Set_BatteryWatering_Installed(false), PARAMETER_OK);
    canfake_Node_State_Set(cCANOPEN_NODE_ID_BATTERY_WATERING, CANMGR_NMT_DISCONNECTED);
    charged();
    EXPECT_EQ(enter(), WATER_CONTROL_OFF);
    EXPECT_EQ(run(20), WATER_CONTROL_OFF);
    EXPECT_EQ(imgmgr_Get_Status("BatteryWatering"), IMG_STATUS_OFFLINE);
    // The unit boots: the option is installed, the node answers.
    canfake_Node_State_Set(cCANOPEN_NODE_ID_BATTERY_WATERING, CANMGR_NMT_OPERATIONAL);
    ASSERT_EQ(parameter_Set_BatteryWatering_Installed(true), PARAMETER_OK);
    EXPECT_EQ(run(), WATER_CONTROL_WATERING);
    EXPECT_EQ(canfake_Writes(WATER_CAN_ID_ENABLE), std::vector<std::vector<uint8_t>>{kEnableOn});
    EXPECT_EQ(imgmgr_Get_Status("BatteryWatering"), IMG_STATUS_OK);
    imgmgr_Reset();
}

TEST_F(Watering, RemoteDisableRaisesItsFaultAndWatersNothing)
{
    charged();
    ASSERT_EQ(parameter_Set_ABWRemotelyDisabled(true), PARAMETER_OK);
    EXPECT_EQ(enter(), WATER_CONTROL_OFF);
    EXPECT_TRUE(fault_Is_Active(WATER_FAULT_REMOTELY_DISABLED));
    EXPECT_TRUE(canfake_Writes(WATER_CAN_ID_ENABLE).empty());
    EXPECT_EQ(run(20), WATER_CONTROL_OFF);
}

TEST_F(Watering, DueByTimeAtItsBoundaryAndBatteryVoltage)
{
    const struct {
        int32_t since_last; // machine seconds since ABWCompleteTime
        int battery;        // 0.01 V
        bool due;
    } cases[] = {
        {0, 2700, false},      {648000, 2700, false}, {648001, 2700, true},
        {648001, 2640, true},  {648001, 2638, false}, {1000000, 2638, false},
        {-1, 2700, true}, // the meter behind the stored time: taken unsigned, due
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.since_last) + " s, " + std::to_string(c.battery));
        ASSERT_EQ(parameter_Set_ABWCompleteTime(100000), PARAMETER_OK);
        machine_seconds(100000 + c.since_last);
        battery(c.battery);
        water_Battery_Init();
        EXPECT_EQ(water_Battery_Due_By_Time(), c.due);
        EXPECT_FALSE(water_Battery_Due_By_Charge()); // no complete charge
    }
}

TEST_F(Watering, DueByTimeDecidesTheCycleAtTheBoundary)
{
    ASSERT_EQ(parameter_Set_ABWCompleteTime(100000), PARAMETER_OK);
    machine_seconds(100000 + 648000);
    EXPECT_EQ(enter(), WATER_CONTROL_DONE);
    EXPECT_TRUE(canfake_Writes(WATER_CAN_ID_ENABLE).empty());

    machine_seconds(100000 + 648001);
    EXPECT_EQ(enter(), WATER_CONTROL_WATERING);
    EXPECT_EQ(canfake_Writes(WATER_CAN_ID_ENABLE), std::vector<std::vector<uint8_t>>{kEnableOn});
}

TEST_F(Watering, DueByCharge)
{
    const struct {
        bool complete;
        int32_t ah, threshold, tank_empty_start;
        bool due;
    } cases[] = {
        {false, 30000, 20000, 0, false}, {false, 0, 20000, 5000, false}, {true, 19999, 20000, 0, false},
        {true, 20000, 20000, 0, true},   {true, 20001, 20000, 0, true},  {true, 0, 20000, 5000, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.ah) + " Ah/100, tank empty since " + std::to_string(c.tank_empty_start));
        ASSERT_EQ(parameter_Set_LastChargeCycleComplete(c.complete), PARAMETER_OK);
        ASSERT_EQ(parameter_Set_ABWAhCount(c.ah), PARAMETER_OK);
        ASSERT_EQ(parameter_Set_ABWAhCountThreshold(c.threshold), PARAMETER_OK);
        ASSERT_EQ(parameter_Set_ABWTankEmptyStartTime(c.tank_empty_start), PARAMETER_OK);
        water_Battery_Init();
        EXPECT_EQ(water_Battery_Due_By_Charge(), c.due);
    }
}

TEST_F(Watering, TheCycleOnTheClockAndWhatItRecords)
{
    charged();
    ASSERT_EQ(parameter_Set_ABWTankEmptyStartTime(90000), PARAMETER_OK);
    water_Battery_Init();
    // The 400 ms start delay: nothing before it has passed.
    EXPECT_EQ(run(7), WATER_CONTROL_STARTUP);
    EXPECT_TRUE(canfake_Writes(WATER_CAN_ID_ENABLE).empty());
    EXPECT_EQ(run(), WATER_CONTROL_WATERING);
    EXPECT_EQ(canfake_Writes(WATER_CAN_ID_ENABLE), std::vector<std::vector<uint8_t>>{kEnableOn});
    EXPECT_EQ(active_events("BatteryWatering"), 1);
    EXPECT_EQ(parameter_ABWOperatingMode_To_String(parameter_Get_ABWOperatingMode()), std::string("ABW 2.0"));

    // The unit runs for 6 s, then reports complete, having timed out on the way.
    unit(MODE_2, WATER_BATTERY_STATE_RUNNING);
    EXPECT_EQ(run(120), WATER_CONTROL_WATERING);
    unit(MODE_2 | TIMED_OUT_BIT, WATER_BATTERY_STATE_COMPLETE);
    EXPECT_EQ(run(), WATER_CONTROL_DONE);
    EXPECT_EQ(run(), WATER_CONTROL_DONE); // the step that closes the cycle
    EXPECT_EQ(run(10), WATER_CONTROL_DONE);

    EXPECT_FALSE(parameter_Get_LastChargeCycleComplete());
    EXPECT_EQ(parameter_Get_ABWAhCount(), 0);
    EXPECT_EQ(parameter_Get_ABWCompleteTime(), 100000);
    EXPECT_EQ(parameter_Get_ABWCompleteCycles(), 1);
    EXPECT_EQ(parameter_Get_ABWTimeoutCount(), 1);
    EXPECT_EQ(parameter_Get_ABWTankEmptyStartTime(), 0);
    EXPECT_EQ(active_events("BatteryWatering"), 0);
    EXPECT_EQ(water_Battery_Indicator(), 0);
    EXPECT_EQ(fault_Count(), 0u);
    // The unit switches itself off when complete: no second write.
    EXPECT_EQ(canfake_Writes(WATER_CAN_ID_ENABLE).size(), 1u);
    // The file on disk has the record.
    EXPECT_NE(file().find("\"ABWCompleteCycles\":1"), std::string::npos) << file();

    // The next entry of normal mode: the charge is spent, nothing is due.
    EXPECT_EQ(enter(), WATER_CONTROL_DONE);
    EXPECT_EQ(canfake_Writes(WATER_CAN_ID_ENABLE).size(), 1u);
    EXPECT_EQ(parameter_Get_ABWCompleteCycles(), 1);
}

TEST_F(Watering, CompleteWithinFiveSecondsIsUnderWater)
{
    charged();
    EXPECT_EQ(enter(), WATER_CONTROL_WATERING);
    unit(MODE_2, WATER_BATTERY_STATE_COMPLETE);
    EXPECT_EQ(run(60), WATER_CONTROL_DONE); // 3 s after the start
    EXPECT_TRUE(fault_Is_Active(WATER_FAULT_UNDER_WATER));
    EXPECT_EQ(water_Battery_Indicator(), 2);
    EXPECT_EQ(water_Battery_Display(water_Battery_Indicator()), 8);
    EXPECT_EQ(parameter_Get_ABWUnderWaterWarningCount(), 1);
    // Counted once per process run, also across entries of normal mode.
    EXPECT_EQ(enter(), WATER_CONTROL_DONE);
    run(20);
    EXPECT_EQ(parameter_Get_ABWUnderWaterWarningCount(), 1);
}

TEST_F(Watering, CompleteAfterFiveSecondsIsNotUnderWater)
{
    charged();
    EXPECT_EQ(enter(), WATER_CONTROL_WATERING);
    unit(MODE_2, WATER_BATTERY_STATE_RUNNING);
    run(100); // 5 s
    unit(MODE_2, WATER_BATTERY_STATE_COMPLETE);
    EXPECT_EQ(run(), WATER_CONTROL_DONE);
    run(5);
    EXPECT_FALSE(fault_Is_Active(WATER_FAULT_UNDER_WATER));
    EXPECT_EQ(water_Battery_Indicator(), 0);
}

TEST_F(Watering, ModeOneNeverStartsAndStopsARunningCycle)
{
    charged();
    unit(MODE_1, WATER_BATTERY_STATE_IDLE);
    EXPECT_EQ(enter(), WATER_CONTROL_DONE); // not started in the plain mode...
    EXPECT_EQ(run(), WATER_CONTROL_STOPPED);       // ...and stopped on its next step
    EXPECT_TRUE(canfake_Writes(WATER_CAN_ID_ENABLE).empty());
    EXPECT_EQ(water_Battery_Indicator(), 1);
    EXPECT_EQ(water_Battery_Display(water_Battery_Indicator()), 4);

    unit(MODE_2, WATER_BATTERY_STATE_IDLE);
    EXPECT_EQ(enter(), WATER_CONTROL_WATERING);
    unit(MODE_1, WATER_BATTERY_STATE_RUNNING);
    EXPECT_EQ(run(), WATER_CONTROL_STOPPED);
    EXPECT_EQ(run(), WATER_CONTROL_STOPPED);
    EXPECT_EQ(canfake_Writes(WATER_CAN_ID_ENABLE), (std::vector<std::vector<uint8_t>>{kEnableOn, kEnableOff}));
    EXPECT_EQ(active_events("BatteryWatering"), 0);
    EXPECT_EQ(parameter_ABWOperatingMode_To_String(parameter_Get_ABWOperatingMode()), std::string("ABW 1.0"));
    EXPECT_EQ(parameter_Get_ABWCompleteCycles(), 0); // a stopped cycle is not a completed one
    EXPECT_TRUE(parameter_Get_LastChargeCycleComplete());
}

TEST_F(Watering, TankEmptyAfterACompleteChargeLocksScrubbingOutAfterTheDelay)
{
    charged();
    ASSERT_EQ(parameter_Set_ABWTankEmptyDelay(1), PARAMETER_OK);
    EXPECT_EQ(enter(), WATER_CONTROL_WATERING);
    unit(MODE_2 | TANK_EMPTY_BIT, WATER_BATTERY_STATE_FAULT);
    EXPECT_EQ(run(), WATER_CONTROL_STOPPED);
    EXPECT_EQ(run(), WATER_CONTROL_STOPPED);
    EXPECT_TRUE(fault_Is_Active(WATER_FAULT_TANK_EMPTY));
    EXPECT_EQ(parameter_Get_ABWTankEmptyWarningCount(), 1);
    EXPECT_EQ(parameter_Get_ABWTankEmptyStartTime(), 100000); // the machine seconds when first seen
    EXPECT_FALSE(water_Battery_Tank_Empty_Lockout());

    // The machine runs on: exactly the delay is not enough, one second more is.
    hour_Meter_Start(HOUR_MACHINE);
    machine_runs_to(103600);
    EXPECT_FALSE(water_Battery_Tank_Empty_Lockout());
    EXPECT_FALSE(fault_Is_Active(WATER_FAULT_SUSPEND_SCRUB));
    machine_runs_to(103601);
    EXPECT_TRUE(water_Battery_Tank_Empty_Lockout());
    run();
    EXPECT_TRUE(fault_Is_Active(WATER_FAULT_SUSPEND_SCRUB));
    EXPECT_EQ(parameter_Get_ABWTankEmptyFaultCount(), 1);
    EXPECT_EQ(water_Battery_Indicator(), 3);
    EXPECT_EQ(water_Battery_Display(3), 6);

    // The tank refilled: the lock-out lasts for the process run, the warning follows the tank.
    unit(MODE_2, WATER_BATTERY_STATE_IDLE);
    run(5);
    EXPECT_FALSE(fault_Is_Active(WATER_FAULT_TANK_EMPTY));
    EXPECT_TRUE(water_Battery_Tank_Empty_Lockout());
    EXPECT_TRUE(fault_Is_Active(WATER_FAULT_SUSPEND_SCRUB));
    EXPECT_EQ(parameter_Get_ABWTankEmptyWarningCount(), 1);
    EXPECT_EQ(parameter_Get_ABWTankEmptyFaultCount(), 1);
}

TEST_F(Watering, TankEmptyWithoutACompleteChargeNeverLocksOut)
{
    ASSERT_EQ(parameter_Set_ABWTankEmptyDelay(0), PARAMETER_OK);
    unit(MODE_3 | TANK_EMPTY_BIT, WATER_BATTERY_STATE_IDLE);
    EXPECT_EQ(enter(), WATER_CONTROL_DONE);
    EXPECT_EQ(run(), WATER_CONTROL_STOPPED);
    run(); // first seen empty
    EXPECT_EQ(parameter_Get_ABWTankEmptyStartTime(), 100000);
    hour_Meter_Start(HOUR_MACHINE);
    machine_runs_to(100010);
    EXPECT_FALSE(water_Battery_Tank_Empty_Lockout());
    // The empty tank makes the next complete charge due at once, whatever its Ah count.
    ASSERT_EQ(parameter_Set_LastChargeCycleComplete(true), PARAMETER_OK);
    water_Battery_Init();
    EXPECT_TRUE(water_Battery_Due_By_Charge());
}

TEST_F(Watering, ALockOutOfASweeperRaisesTheUnlistedCode)
{
    charged();
    ASSERT_EQ(parameter_Set_ABWTankEmptyDelay(0), PARAMETER_OK);
    ASSERT_EQ(parameter_Set_SweepMachineProduct_Installed(true), PARAMETER_OK);
    unit(MODE_2 | TANK_EMPTY_BIT, WATER_BATTERY_STATE_IDLE);
    EXPECT_EQ(enter(), WATER_CONTROL_WATERING);
    run(2); // stopped by the empty tank, first seen empty now
    hour_Meter_Start(HOUR_MACHINE);
    machine_runs_to(100002);
    run();
    ASSERT_TRUE(water_Battery_Tank_Empty_Lockout());
    EXPECT_TRUE(fault_Is_Active(FAULT_UNKNOWN_CODE));
    EXPECT_FALSE(fault_Is_Active(WATER_FAULT_SUSPEND_SCRUB));
    EXPECT_EQ(parameter_Get_ABWTankEmptyFaultCount(), 1);
}

TEST_F(Watering, AMeterSetBackRestartsTheEmptyPeriodInsteadOfLockingOut)
{
    charged();
    ASSERT_EQ(parameter_Set_ABWTankEmptyDelay(1), PARAMETER_OK);
    ASSERT_EQ(parameter_Set_ABWTankEmptyStartTime(500000), PARAMETER_OK); // seen empty before a meter reset
    unit(MODE_2 | TANK_EMPTY_BIT, WATER_BATTERY_STATE_IDLE);
    EXPECT_EQ(enter(), WATER_CONTROL_WATERING);
    run(3); // stopped by the empty tank
    EXPECT_EQ(water_Battery_Control_State(), WATER_CONTROL_STOPPED);
    EXPECT_FALSE(water_Battery_Tank_Empty_Lockout());
    EXPECT_EQ(parameter_Get_ABWTankEmptyStartTime(), 100000);
}

TEST_F(Watering, PumpFaultsFollowOrLatch)
{
    unit(MODE_2, WATER_BATTERY_STATE_IDLE);
    EXPECT_EQ(enter(), WATER_CONTROL_DONE);
    const struct {
        int bit; // of the pump's status byte 0x3921/1
        int code;
        bool follows;
    } cases[] = {
        {2, WATER_FAULT_PUMP_OPEN, true},        {1, WATER_FAULT_PUMP_OVERCURRENT, false},
        {5, WATER_FAULT_PUMP_FET_SHORT, false},  {6, WATER_FAULT_PUMP_SHORT, false},
        {3, WATER_FAULT_PUMP_FAULT_1, false},    {4, WATER_FAULT_PUMP_FAULT_2, false},
    };
    const int pump_status = 298; // 0x3921/1
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        fault_Reset();
        canfake_Object_Set(pump_status, {static_cast<uint8_t>(1u << c.bit)});
        run();
        EXPECT_TRUE(fault_Is_Active(c.code));
        EXPECT_EQ(fault_Count(), 1u);
        canfake_Object_Set(pump_status, {0});
        run();
        EXPECT_EQ(fault_Is_Active(c.code), !c.follows);
    }
}

TEST_F(Watering, TheUnitLostStopsTheCycleAndFollowsTheNode)
{
    imgmgr_Reset();
    charged();
    EXPECT_EQ(enter(), WATER_CONTROL_WATERING);
    run();
    // The unit's image record follows its node, in any mode.
    EXPECT_EQ(imgmgr_Get_Status("BatteryWatering"), IMG_STATUS_OK);
    imgmgr_Set_Status("BatteryWatering", IMG_STATUS_ERROR);
    canfake_Node_State_Set(cCANOPEN_NODE_ID_BATTERY_WATERING, CANMGR_NMT_DISCONNECTED);
    EXPECT_EQ(run(), WATER_CONTROL_STOPPED);
    EXPECT_TRUE(fault_Is_Active(WATER_FAULT_CAN_LOST));
    EXPECT_EQ(imgmgr_Get_Status("BatteryWatering"), IMG_STATUS_OFFLINE);
    run();
    // Switching the lost unit off is refused like every write to an offline node.
    EXPECT_EQ(canfake_Writes(WATER_CAN_ID_ENABLE), std::vector<std::vector<uint8_t>>{kEnableOn});
    EXPECT_EQ(active_events("BatteryWatering"), 0);
    canfake_Node_State_Set(cCANOPEN_NODE_ID_BATTERY_WATERING, CANMGR_NMT_OPERATIONAL);
    run();
    EXPECT_FALSE(fault_Is_Active(WATER_FAULT_CAN_LOST));
    EXPECT_EQ(water_Battery_Control_State(), WATER_CONTROL_STOPPED);
    EXPECT_EQ(imgmgr_Get_Status("BatteryWatering"), IMG_STATUS_OK);
    imgmgr_Reset();
}

TEST_F(Watering, GenericFaultOnlyAfterTwoSecondsAndWhenNothingExplainsIt)
{
    unit(MODE_2, WATER_BATTERY_STATE_IDLE);
    // The unit's inputs: pressure switch closed, so no pressure-switch fault.
    canfake_Object_Set(INPUTS_CAN_ID_ABW_INPUTS, {0x08});
    EXPECT_EQ(enter(), WATER_CONTROL_DONE);
    unit(MODE_2, WATER_BATTERY_STATE_FAULT);
    EXPECT_EQ(run(), WATER_CONTROL_STOPPED);
    run(39); // 1950 ms in the fault state
    EXPECT_FALSE(fault_Is_Active(WATER_FAULT_GENERIC));
    run();
    EXPECT_TRUE(fault_Is_Active(WATER_FAULT_GENERIC));
    EXPECT_EQ(fault_Count(), 1u);
}

TEST_F(Watering, ASpecificCodeExplainsTheUnitsFault)
{
    unit(MODE_2, WATER_BATTERY_STATE_IDLE);
    EXPECT_EQ(enter(), WATER_CONTROL_DONE);
    // The pressure switch is open while the unit is in its fault state.
    unit(MODE_2, WATER_BATTERY_STATE_FAULT);
    run(60);
    EXPECT_TRUE(fault_Is_Active(WATER_FAULT_PRESSURE_SWITCH));
    EXPECT_FALSE(fault_Is_Active(WATER_FAULT_GENERIC));
    EXPECT_EQ(parameter_Get_ABWPressureSwitchFaultCount(), 1);
    // Raised only: it stays when the switch closes.
    canfake_Object_Set(INPUTS_CAN_ID_ABW_INPUTS, {0x08});
    run(5);
    EXPECT_TRUE(fault_Is_Active(WATER_FAULT_PRESSURE_SWITCH));
    EXPECT_EQ(parameter_Get_ABWPressureSwitchFaultCount(), 1);
}

TEST_F(Watering, PressureSwitchConditionByModeAndInput)
{
    const struct {
        uint8_t status; // 0x3901/1
        uint8_t inputs; // 0x3928/1: bit 1 slot 24's state, bit 3 the pressure switch
        uint8_t state;
        bool fault;
    } cases[] = {
        {MODE_2, 0x00, WATER_BATTERY_STATE_FAULT, true},    {MODE_2, 0x08, WATER_BATTERY_STATE_FAULT, false},
        {MODE_2, 0x00, WATER_BATTERY_STATE_RUNNING, false}, {MODE_1, 0x00, WATER_BATTERY_STATE_FAULT, false},
        {MODE_1, 0x02, WATER_BATTERY_STATE_FAULT, true},    {MODE_3, 0x0A, WATER_BATTERY_STATE_FAULT, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + std::to_string(c.inputs) + " " + std::to_string(c.state));
        fault_Reset();
        unit(c.status, c.state);
        canfake_Object_Set(INPUTS_CAN_ID_ABW_INPUTS, {c.inputs});
        water_Battery_Fault_Check();
        EXPECT_EQ(fault_Is_Active(WATER_FAULT_PRESSURE_SWITCH), c.fault);
    }
}

TEST_F(Watering, DisplayValuesAndDriverReads)
{
    const int display[][2] = {{0, 3}, {1, 4}, {2, 8}, {3, 6}, {4, 4}, {5, 0}, {6, 1}, {-1, 1}};
    for (const auto &d : display) {
        EXPECT_EQ(water_Battery_Display(d[0]), d[1]) << d[0];
    }
    canfake_Object_Set(WATER_CAN_ID_STATE, {0x01});
    canfake_Object_Set(WATER_CAN_ID_STATUS_STATE, {0x04});
    EXPECT_EQ(water_Battery_State(), 5);
    canfake_Object_Set(WATER_CAN_ID_WATER_USAGE, {0x40, 0xE2, 0x01, 0x00});
    EXPECT_EQ(water_Battery_Water_Usage(), 123456u);
    canfake_Object_Set(WATER_CAN_ID_STATUS, {0x03});
    IL_Fault_Flags_t word{0xFFFFFFFFu, 1};
    EXPECT_EQ(water_Battery_Fault_Status(&word), &word);
    EXPECT_EQ(word.low, (1u << TIMED_OUT) | (1u << GENERIC_FAULT));
    EXPECT_EQ(word.high, 0u);
    EXPECT_EQ(water_Battery_Status_Bit0(), 1);
    EXPECT_EQ(water_Battery_Callback_Register(nullptr), nullptr);
}

} // namespace

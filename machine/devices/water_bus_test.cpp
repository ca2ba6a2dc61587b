// Battery watering over the running CAN layer and the virtual bus, against the simulated watering
// unit of the host run (tools/nodes/node-13.json): its boot-up installs the option, its PDOs feed
// the control, the cycle's enable write reaches the node, and the node lost ends in the stopped
// state with its fault. The test changes the unit's own values by SDO from the probe, as a service
// tool on the bus would; the node then sends them in its PDOs.
#include "canlayer_fixture.h"

#include "event.h"
#include "fault.h"
#include "hour.h"
#include "inputs.h"
#include "swtimer.h"
#include "water.h"

using namespace canlayer_test;

namespace {

class WateringOnTheBus : public CanLayer {
protected:
    // One byte written into the unit's dictionary by an expedited SDO download from the probe;
    // returns once the node has answered it.
    void unit_write(uint16_t index, uint8_t subindex, uint8_t value)
    {
        const uint8_t lo = static_cast<uint8_t>(index & 0xFF);
        const uint8_t hi = static_cast<uint8_t>(index >> 8);
        ASSERT_EQ(probe->send(testbus_Frame(0x60D, {0x2F, lo, hi, subindex, value, 0, 0, 0})), 0);
        // The probe sees the node's answers to the board's transfers too: the one wanted is the
        // download answer naming this object.
        cocan_Frame_t answer;
        do {
            ASSERT_TRUE(probe->next(&answer, 0x58D));
        } while (answer.data[0] != 0x60 || answer.data[1] != lo || answer.data[2] != hi || answer.data[3] != subindex);
    }

    // Waits until a PDO of the unit sent from now on has been dispatched to the board's mirror.
    void unit_pdo(uint16_t cob_id)
    {
        const size_t from = FrameWatch::instance().count();
        ASSERT_TRUE(FrameWatch::instance().wait_dispatched(cob_id, from)) << std::hex << cob_id;
    }

    // One pass of normal mode: 50 ms on the clock, the soft timers, the control.
    uint32_t step()
    {
        advance(50);
        Timer_Task();
        return water_Battery_Run(0);
    }
};

TEST_F(WateringOnTheBus, ACycleWithTheHostRunsUnit)
{
    bring_up();
    swtimer_Init();
    fault_Reset();
    ASSERT_EQ(parameter_Set_LastChargeCycleComplete(true), PARAMETER_OK);
    ASSERT_EQ(parameter_Set_ABWAhCount(parameter_Get_ABWAhCountThreshold()), PARAMETER_OK);
    ASSERT_EQ(parameter_Set_MachineMeter(4000), PARAMETER_OK);
    hour_Init(hour_Machine_Meters);
    inputs_Set_CAN_Table(inputs_CAN_Table_Normal);
    ASSERT_FALSE(parameter_Get_BatteryWatering_Installed());

    start_host_node(13);
    EXPECT_TRUE(log.contains(LOG_INFO, "battery watering detected"));
    EXPECT_TRUE(parameter_Get_BatteryWatering_Installed());
    unit_pdo(0x18D);
    unit_pdo(0x30D);
    EXPECT_EQ(water_Battery_ABW_Mode(), 2);
    EXPECT_EQ(water_Battery_State(), WATER_BATTERY_STATE_IDLE);

    // Entry of normal mode; the cycle starts once the 400 ms start delay has passed.
    water_Battery_Init();
    uint32_t state = WATER_CONTROL_STARTUP;
    for (int pass = 0; pass < 8; ++pass)
        state = step();
    ASSERT_EQ(state, WATER_CONTROL_WATERING);
    EXPECT_EQ(parameter_ABWOperatingMode_To_String(parameter_Get_ABWOperatingMode()), std::string("ABW 2.0"));
    ASSERT_TRUE(run_until([] { return sdomgr_Is_Idle() == 1; }));
    // The enable write (the unit's version reads go out before it).
    EXPECT_EQ(next_sdo_request(13, 0x3910, 1), "60D [8] 2F 10 39 01 01 00 00 00");
    // The node holds the command: read back by upload.
    uint8_t enabled = 0;
    ASSERT_EQ(canmgr_Object_Request(WATER_CAN_ID_ENABLE, &enabled), 1);
    ASSERT_TRUE(run_until([] { return sdomgr_Is_Idle() == 1; }));
    EXPECT_EQ(enabled, 1);

    // The unit waters for six seconds, then reports complete in its PDO.
    unit_write(0x3911, 2, WATER_BATTERY_STATE_RUNNING);
    unit_pdo(0x20D);
    EXPECT_EQ(step(), WATER_CONTROL_WATERING);
    // 4950 ms of the unit's 5000 ms are left; the soft timers count them down in steps that end
    // exactly on zero (a countdown keeps a remainder smaller than its step).
    for (int i = 0; i < 9; ++i) {
        advance(550);
        Timer_Task();
    }
    advance(1000);
    unit_write(0x3911, 2, WATER_BATTERY_STATE_COMPLETE);
    unit_pdo(0x20D);
    EXPECT_EQ(step(), WATER_CONTROL_DONE);
    EXPECT_EQ(step(), WATER_CONTROL_DONE);
    EXPECT_FALSE(water_Battery_Tank_Empty_Lockout());
    EXPECT_EQ(water_Battery_Indicator(), 0);
    EXPECT_EQ(parameter_Get_ABWCompleteCycles(), 1);
    EXPECT_EQ(parameter_Get_ABWCompleteTime(), 4000);
    EXPECT_EQ(parameter_Get_ABWAhCount(), 0);
    EXPECT_FALSE(parameter_Get_LastChargeCycleComplete());
    EXPECT_EQ(fault_Count(), 0u);

    // The unit drops off the bus: once the start-up grace is over it counts as lost.
    kill_node(13);
    flush();
    advance(6000);
    ASSERT_EQ(canmgr_Offline_Check(13), 1);
    EXPECT_EQ(step(), WATER_CONTROL_STOPPED);
    EXPECT_TRUE(fault_Is_Active(WATER_FAULT_CAN_LOST));
    EXPECT_EQ(step(), WATER_CONTROL_STOPPED);
    EXPECT_EQ(water_Battery_Indicator(), 1);
    inputs_Set_CAN_Table(nullptr);
    event_Store_Free();
}

} // namespace

// The battery pack's queries: the option table for the SDO queue, and the pack's values read from
// the board's mirror (the charger also over the virtual bus, through its node's state); the pack
// of the host run (tools/nodes/node-45.json) kept alive, read and mirrored over the virtual bus.
#include "lion_pack_bms.h"

#include "canopen.h"
#include "fault.h"
#include "hw_devices.h"
#include "power.h"
#include "swtimer.h"

#include "canlayer_fixture.h"
#include "parameter_test_support.h"

using namespace canlayer_test;

namespace {

class LionPackBms : public ParameterStoreTest {
protected:
    void SetUp() override {
        ParameterStoreTest::SetUp();
        init();
    }
};

TEST_F(LionPackBms, SoleNodeOnlyWithThePackAndNeitherWaterOption) {
    const struct {
        bool pack, ionyx, watering;
        int sole;
    } cases[] = {
        {false, false, false, 0}, {true, false, false, 1}, {true, true, false, 0},
        {true, false, true, 0},   {true, true, true, 0},   {false, true, false, 0},
    };
    for (const auto &c : cases) {
        parameter_Set_LithiumIonBattery_Installed(c.pack);
        parameter_Set_IonyxWater_Installed(c.ionyx);
        parameter_Set_BatteryWatering_Installed(c.watering);
        EXPECT_EQ(lion_pack_bms_Is_Sole_Node(), c.sole) << c.pack << c.ionyx << c.watering;
    }
}

TEST_F(LionPackBms, VoltageAndChargerFlagsComeFromTheMirror) {
    EXPECT_EQ(lion_pack_bms_Battery_Voltage(), 0);
    const uint16_t voltage = 2640;
    canmgr_Object_Write_Local(CANMGR_ID_LION_PACK_VOLTAGE, &voltage);
    EXPECT_EQ(lion_pack_bms_Battery_Voltage(), 2640);

    const struct {
        uint8_t status_a, status_b;
        bool connected;
    } cases[] = {
        {0x00, 0x00, false}, {0x80, 0x00, true}, {0x7F, 0x00, false},
        {0x00, 0x10, true},  {0x00, 0xEF, false}, {0x80, 0x10, true},
    };
    for (const auto &c : cases) {
        canmgr_Object_Write_Local(CANMGR_ID_LION_PACK_STATUS_A, &c.status_a);
        canmgr_Object_Write_Local(CANMGR_ID_LION_PACK_STATUS_B, &c.status_b);
        EXPECT_EQ(lion_pack_bms_Battery_Charger_Connected(), c.connected) << int(c.status_a) << " " << int(c.status_b);
    }
}

TEST_F(CanLayer, ChargerCountsAsConnectedWhileItsNodeIsOnlineAfterTheGrace) {
    bring_up();
    start_node(10, "");
    EXPECT_FALSE(lion_pack_bms_Battery_Charger_Connected()); // inside the grace
    advance(5000);
    EXPECT_TRUE(lion_pack_bms_Battery_Charger_Connected());
    kill_node(10);
    flush();
    advance(6000); // the charger's heartbeat supervision
    EXPECT_EQ(canmgr_Node_State(10), 1);
    EXPECT_FALSE(lion_pack_bms_Battery_Charger_Connected());
}

TEST_F(CanLayer, PackIsOnlineOnlyAsTheBatteryTypeAfterTheGraceAndWhileHeard) {
    bring_up();
    power_Battery_Type_Set(BAT_TYPE_LION_BMS);
    canopen_BMS_Node_State_Set(5);
    EXPECT_FALSE(lion_pack_bms_Online()); // inside the grace
    advance(5000);
    EXPECT_TRUE(lion_pack_bms_Online());
    canopen_BMS_Node_State_Set(1);
    EXPECT_FALSE(lion_pack_bms_Online());
    canopen_BMS_Node_State_Set(5);
    power_Battery_Type_Set(BAT_TYPE_LION);
    EXPECT_FALSE(lion_pack_bms_Online());
    power_Battery_Type_Set(BAT_TYPE_UNKNOWN);
}

TEST_F(CanLayer, BoardPowerInputsFollowThePackWhileItIsOnline) {
    bring_up();
    power_Battery_Type_Set(BAT_TYPE_LION_BMS);
    canopen_BMS_Node_State_Set(5);
    advance(5000);
    const uint16_t voltage = 2640;
    canmgr_Object_Write_Local(CANMGR_ID_LION_PACK_VOLTAGE, &voltage);
    const uint8_t clear = 0x00;
    const uint8_t charger = 0x80;
    canmgr_Object_Write_Local(CANMGR_ID_LION_PACK_STATUS_B, &clear);
    canmgr_Object_Write_Local(CANMGR_ID_LION_PACK_STATUS_A, &clear);
    EXPECT_EQ(hw_Power_Battery_Voltage(), 2640);
    EXPECT_TRUE(hw_Power_Keyswitch_Is_On());
    EXPECT_FALSE(hw_Power_Charger_Is_Connected());
    canmgr_Object_Write_Local(CANMGR_ID_LION_PACK_STATUS_A, &charger);
    EXPECT_FALSE(hw_Power_Keyswitch_Is_On()); // the pack reports a charger
    EXPECT_TRUE(hw_Power_Charger_Is_Connected());
    EXPECT_EQ(hw_Power_Charger_Voltage(), 2640);
    const uint16_t low = 1200; // 12.00 V itself is off
    canmgr_Object_Write_Local(CANMGR_ID_LION_PACK_STATUS_A, &clear);
    canmgr_Object_Write_Local(CANMGR_ID_LION_PACK_VOLTAGE, &low);
    EXPECT_FALSE(hw_Power_Keyswitch_Is_On());
    power_Battery_Type_Set(BAT_TYPE_UNKNOWN);
}

class PackOnTheBus : public CanLayer {
protected:
    std::unique_ptr<SimProcess> pack;

    void TearDown() override {
        if (pack)
            pack->stop();
        power_Battery_Type_Set(BAT_TYPE_UNKNOWN);
        CanLayer::TearDown();
    }

    // Powers the pack up and waits until its process data has reached the board's mirror.
    void start_pack() {
        const size_t from = FrameWatch::instance().count();
        pack.reset(new SimProcess(host_node_description(45)));
        ASSERT_TRUE(pack->ready());
        for (uint16_t cob : {0x1AD, 0x2AD, 0x3AD, 0x4AD})
            ASSERT_TRUE(FrameWatch::instance().wait_dispatched(cob, from)) << cob;
    }

    // Runs the CAN task until the condition holds. While a transfer is pending and the pack is
    // there to answer, waits (in real time) for its answer to be dispatched; otherwise moves fake
    // time on by 50 ms with the soft timers and the stack's alarms. False after `ms` of fake time.
    bool step_until(const std::function<bool()> &condition, uint64_t ms) {
        uint64_t elapsed = 0;
        while (elapsed <= ms) {
            const size_t from = FrameWatch::instance().count();
            CAN_Task();
            if (condition())
                return true;
            if (pack && !sdomgr_Is_Idle() && FrameWatch::instance().wait_dispatched(0x5AD, from, 1000))
                continue;
            clock_Fake_Advance_ns(50ull * 1000000ull);
            cotimer_Dispatch();
            Timer_Task();
            elapsed += 50;
        }
        return false;
    }

    // The next frame with the COB-ID whose text is `want`, skipping older ones.
    bool frame_seen(uint16_t cob, const std::string &want) {
        for (std::string text = next_frame(cob); !text.empty(); text = next_frame(cob))
            if (text == want)
                return true;
        return false;
    }
};

TEST_F(PackOnTheBus, KeptAliveReadAndMirrored) {
    bring_up();
    ASSERT_EQ(parameter_Set_LithiumIonBattery_Installed(true), PARAMETER_OK); // the only CAN option
    power_Battery_Type_Set(BAT_TYPE_LION_BMS);
    start_pack();
    swtimer_Init();
    Timer_Task();

    // The keep-alive makes the pack operational; online once the start-up grace is over.
    lion_pack_bms_Keep_Alive_Start();
    ASSERT_TRUE(step_until([] { return canmgr_Node_State(45) == CANMGR_NMT_OPERATIONAL; }, 3000));
    EXPECT_FALSE(lion_pack_bms_Online());
    advance(5000);
    ASSERT_TRUE(lion_pack_bms_Online());

    // Process data.
    EXPECT_EQ(lion_pack_bms_Battery_Voltage(), 2650);
    EXPECT_EQ(lion_pack_bms_Charge_Discharge_Current(), -150);
    EXPECT_EQ(lion_pack_bms_Relay_Status(), 1);
    EXPECT_EQ(lion_pack_bms_SOC(), 87);
    EXPECT_EQ(lion_pack_bms_Temperature_Max(), 31);
    EXPECT_EQ(lion_pack_bms_Temperature_Min(), 18);
    EXPECT_EQ(lion_pack_bms_Cell_Voltage_1(), 3350);
    EXPECT_EQ(lion_pack_bms_Num_Modules(), 3);
    EXPECT_EQ(lion_pack_bms_Request_Charge_Current_Req(), 250);
    EXPECT_EQ(lion_pack_bms_Charge_Mode(), 0x80);
    EXPECT_STREQ(lion_Pack_BMS_Software_Version_string(), "01.23");

    // Values fetched by SDO under the pack's own indexes: 0 until the answer is in.
    EXPECT_EQ(lion_pack_bms_Num_Charge_Cycles(), 0);
    EXPECT_EQ(lion_pack_bms_Num_Pack_Cycles(), 0);
    EXPECT_EQ(lion_pack_bms_Max_BusBar_Temp(), 0);
    uint32_t words[3];
    lion_pack_bms_Cell_Module_Serial_Number(1, words);
    ASSERT_TRUE(step_until([] { return sdomgr_Is_Idle(); }, 2000));
    EXPECT_EQ(lion_pack_bms_Num_Charge_Cycles(), 312);
    EXPECT_EQ(lion_pack_bms_Num_Pack_Cycles(), 298);
    EXPECT_EQ(lion_pack_bms_Max_BusBar_Temp(), -3);
    lion_pack_bms_Cell_Module_Serial_Number(1, words);
    EXPECT_EQ(words[0], 0x4C500001u);
    EXPECT_EQ(words[2], 0x11u);

    // The pack step mirrors into the board's transmit PDOs.
    lion_pack_bms_Info_Update();
    CAN_Task();
    EXPECT_TRUE(frame_seen(0x401, "401 [8] 09 01 FA 00 00 57 1F 12"));
    uint8_t operate = 0;
    canmgr_Object_Read(LION_PACK_BMS_ID_OPERATE_FLAG, &operate);
    EXPECT_EQ(operate, 1);
    EXPECT_TRUE(fault_Is_Active(0)); // no flags, no faults
    ASSERT_TRUE(step_until([] { return sdomgr_Is_Idle(); }, 2000));

    // The pack goes away: the keep-alive fails, the pack counts as lost and propel is inhibited.
    pack->kill();
    pack.reset();
    ASSERT_TRUE(step_until([] { return canmgr_Node_State(45) == CANMGR_NMT_DISCONNECTED; }, 4000));
    EXPECT_FALSE(lion_pack_bms_Online());
    lion_pack_bms_Info_Update();
    EXPECT_TRUE(fault_Is_Active(LION_PACK_BMS_FAULT_CAN_LOST));
    EXPECT_TRUE(lion_pack_bms_State().propel_inhibited);

    // It comes back: answered again, the loss is withdrawn.
    start_pack();
    ASSERT_TRUE(step_until([] { return canmgr_Node_State(45) == CANMGR_NMT_OPERATIONAL; }, 4000));
    lion_pack_bms_Info_Update();
    EXPECT_FALSE(fault_Is_Active(LION_PACK_BMS_FAULT_CAN_LOST));
    EXPECT_FALSE(lion_pack_bms_State().propel_inhibited);
}

} // namespace

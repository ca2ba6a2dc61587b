// The battery pack's queries: the option table for the SDO queue, and the pack's values read from
// the board's mirror (the charger also over the virtual bus, through its node's state).
#include "lion_pack_bms.h"

#include "canopen.h"
#include "hw_devices.h"
#include "power.h"

#include "canlayer_fixture.h"
#include "parameter_test_support.h"

using namespace canlayer_test;

namespace {

class LionPackBms : public ParameterStoreTest {
protected:
    // The base SetUp is called explicitly because this override replaces it, and it runs before
    // init().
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
    // Each row writes all three options, so no row depends on what the one before it left in the
    // store.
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

    // 0x7F sets every bit except bit 7 and 0xEF every bit except bit 4, so these rows prove that
    // the neighbouring bits are ignored. The rows that expect false also need the charger node
    // fallback to stay false.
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
    // No status byte is written in this test, so the result comes from the node state and not from
    // the pack's flags.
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
    // The node is put back to state 5 first, so that the battery type alone accounts for the next
    // false result.
    canopen_BMS_Node_State_Set(5);
    power_Battery_Type_Set(BAT_TYPE_LION);
    EXPECT_FALSE(lion_pack_bms_Online());
    // Restores the unknown type so that the setting does not carry over into another test.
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
    // Both status bytes are cleared because either one can report a charger, which would turn the
    // keyswitch result to false.
    canmgr_Object_Write_Local(CANMGR_ID_LION_PACK_STATUS_B, &clear);
    canmgr_Object_Write_Local(CANMGR_ID_LION_PACK_STATUS_A, &clear);
    EXPECT_EQ(hw_Power_Battery_Voltage(), 2640);
    EXPECT_TRUE(hw_Power_Keyswitch_Is_On());
    EXPECT_FALSE(hw_Power_Charger_Is_Connected());
    canmgr_Object_Write_Local(CANMGR_ID_LION_PACK_STATUS_A, &charger);
    EXPECT_FALSE(hw_Power_Keyswitch_Is_On()); // the pack reports a charger
    EXPECT_TRUE(hw_Power_Charger_Is_Connected());
    // One object serves both readings: the charger voltage is expected to equal the pack voltage
    // written above.
    EXPECT_EQ(hw_Power_Charger_Voltage(), 2640);
    const uint16_t low = 1200; // 12.00 V itself is off
    // The charger flag is cleared before the voltage drops, so the low voltage alone must turn the
    // keyswitch off.
    canmgr_Object_Write_Local(CANMGR_ID_LION_PACK_STATUS_A, &clear);
    canmgr_Object_Write_Local(CANMGR_ID_LION_PACK_VOLTAGE, &low);
    EXPECT_FALSE(hw_Power_Keyswitch_Is_On());
    power_Battery_Type_Set(BAT_TYPE_UNKNOWN);
}

} // namespace

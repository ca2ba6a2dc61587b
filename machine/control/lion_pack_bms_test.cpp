// The battery pack's queries: the option table for the SDO queue, and the pack's values read from
// the board's mirror (the charger also over the virtual bus, through its node's state).
#include "lion_pack_bms.h"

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

} // namespace

// Machine information over the recording fake of the CAN manager: the loads' currents and duty
// cycles and the charger's output are the mirrors the nodes would fill, the power source comes
// from the charger-sense and battery ADC files of a fake board, the options from a real parameter
// store under the same board root. Time is the fake clock.
#include "machine_info.h"

#include "machine_info_fixture.h"
#include "parameter_accessors.h"
#include "spe.h"
#include "swtimer.h"

namespace {

// The CAN object id of a node's object, as the table lists it.
int id_of(uint16_t index, uint8_t subindex, uint8_t node)
{
    for (int id = 0; id < CANMGR_OBJECT_COUNT; ++id) {
        const canmgr_Object_t *row = canmgr_Object_Row(id);
        if (row->index == index && row->subindex == subindex && row->node == node) {
            return id;
        }
    }
    ADD_FAILURE() << std::hex << index << "/" << int(subindex) << " of node " << std::dec << int(node);
    return 0;
}

// Where each load reports its current and its duty cycle.
struct Load {
    const char *name;
    uint16_t index;
    uint8_t current_sub;
    uint8_t duty_sub;
    uint8_t node;
};

const Load kActuator = {"actuator", 0x3021, 5, 8, 2};
const Load kScrubMotor = {"scrub motor", 0x3001, 3, 7, 2};
const Load kVacuum = {"vacuum", 0x3041, 3, 7, 2};
const Load kDetergentPump = {"detergent pump", 0x3091, 3, 7, 2};
const Load kWateringPump = {"watering pump", 0x30B1, 3, 7, 2};
const Load kWaterNodePump = {"water node pump", 0x3921, 3, 7, 13};
const Load kIonyxPump = {"Ionyx pump", 0x31C1, 3, 7, 11};
const Load kIonyxCell = {"Ionyx cell", 0x3201, 3, 7, 11};
constexpr uint16_t VALVE_STATUS = 0x3051;  // sub 3: the valve's current
constexpr uint16_t CHARGER_LIVE = 0x32C1;  // sub 2 output current, sub 3 output voltage
constexpr int16_t OWN_CURRENT = 14;        // the machine's own draw without Ionyx

class MachineInfo : public MachineInfoBoard {
protected:
    MachineInfo() : MachineInfoBoard(1000000000000ull) {}

    void set_power(bool charger) { machine_info_power(*fakeboard, charger); }

    static void set_load(const Load &load, uint16_t current, uint16_t duty)
    {
        canfake_Object_Set_U16(id_of(load.index, load.current_sub, load.node), current);
        canfake_Object_Set_U16(id_of(load.index, load.duty_sub, load.node), duty);
    }

    static void set_charger(uint16_t current, uint16_t voltage)
    {
        ASSERT_EQ(parameter_Set_ChargerManufacturer(SPE_MANUFACTURER_SPE), PARAMETER_OK);
        canfake_Object_Set_U16(id_of(CHARGER_LIVE, 2, 10), current);
        canfake_Object_Set_U16(id_of(CHARGER_LIVE, 3, 10), voltage);
    }
};

TEST_F(MachineInfo, OnTheChargerTheEstimateIsTheChargerCurrentFlowingIn)
{
    set_power(true);
    const struct {
        uint16_t current; // 0.1 A
        uint16_t voltage; // 0.1 V
        int16_t expected_current;
        uint16_t expected_voltage;
    } cases[] = {
        {20, 255, -195, 2550},
        {0, 0, 5, 0},
        {3277, 6553, -32765, 65530},
        {4000, 7000, INT16_MIN, UINT16_MAX}, // beyond 16 bits: saturated, not wrapped
    };
    for (const auto &c : cases) {
        set_charger(c.current, c.voltage);
        set_load(kScrubMotor, 300, 1000); // loads do not count on the charger
        mInfoi_Current_Update();
        mInfoi_Voltage_Update();
        EXPECT_EQ(mInfoi_Battery_Current(), c.expected_current) << c.current;
        EXPECT_EQ(mInfoi_Battery_Voltage(), c.expected_voltage) << c.voltage;
    }
}

TEST_F(MachineInfo, OnBatteryEachLoadCountsItsCurrentTimesItsDutyCycle)
{
    const struct {
        const Load *load;
        uint16_t current;
        uint16_t duty; // 0.1 %
        int16_t share; // 0.01 A
    } cases[] = {
        {&kActuator, 500, 500, 250},
        {&kActuator, 5000, 1000, 5000}, // a 16-bit product would have wrapped
        {&kWateringPump, 200, 1000, 200},
        {&kWaterNodePump, 300, 333, 99}, // truncated
        {&kDetergentPump, 150, 1000, 150},
        {&kIonyxPump, 120, 500, 60},
        {&kIonyxCell, 800, 250, 200},
        {&kVacuum, 2000, 800, 1600},
        {&kScrubMotor, 300, 900, 2700}, // the scrub motor reports 0.1 A
        {&kScrubMotor, 300, 0, 0},
    };
    for (const auto &c : cases) {
        canfake_Reset();
        set_load(*c.load, c.current, c.duty);
        mInfoi_Current_Update();
        EXPECT_EQ(mInfoi_Battery_Current(), OWN_CURRENT + c.share) << c.load->name << " " << c.current;
    }
}

TEST_F(MachineInfo, OnBatteryTheValveAndTheOptionsAddWithoutDuty)
{
    canfake_Object_Set_U16(id_of(VALVE_STATUS, 3, 2), 40);
    mInfoi_Current_Update();
    EXPECT_EQ(mInfoi_Battery_Current(), 40 + 14);

    ASSERT_EQ(parameter_Set_IonyxWater_Installed(true), PARAMETER_OK);
    mInfoi_Current_Update();
    EXPECT_EQ(mInfoi_Battery_Current(), 40 + 23) << "own draw with the Ionyx module";

    ASSERT_EQ(parameter_Set_SelfPropel_Installed(true), PARAMETER_OK);
    mInfoi_Current_Update();
    EXPECT_EQ(mInfoi_Battery_Current(), 40 + 23 + 3) << "the propel drive standing";
}

TEST_F(MachineInfo, OnBatteryTheSumSaturatesAtTheTopOfSixteenBits)
{
    set_load(kScrubMotor, 3000, 1000); // 300 A
    set_load(kVacuum, 5000, 1000);
    mInfoi_Current_Update();
    EXPECT_EQ(mInfoi_Battery_Current(), INT16_MAX);
}

TEST_F(MachineInfo, OnBatteryTheVoltageIsTheAveragedBatteryVoltage)
{
    mInfoi_Voltage_Update();
    EXPECT_EQ(mInfoi_Battery_Voltage(), power_Battery_Voltage());
    EXPECT_NE(mInfoi_Battery_Voltage(), 0);
}

TEST_F(MachineInfo, TaskRefreshesCurrentAndVoltageOnEveryTwentiethRun)
{
    set_load(kVacuum, 1000, 1000);
    for (int run = 1; run < MINFOI_UPDATE_RUNS; ++run) {
        Machine_Info_Task();
    }
    EXPECT_EQ(mInfoi_Battery_Current(), 0);
    EXPECT_EQ(mInfoi_Battery_Voltage(), 0);
    Machine_Info_Task();
    EXPECT_EQ(mInfoi_Battery_Current(), 1000 + OWN_CURRENT);
    EXPECT_EQ(mInfoi_Battery_Voltage(), power_Battery_Voltage());

    set_load(kVacuum, 0, 0);
    for (int run = 1; run < MINFOI_UPDATE_RUNS; ++run) {
        Machine_Info_Task();
    }
    EXPECT_EQ(mInfoi_Battery_Current(), 1000 + OWN_CURRENT) << "kept until the next refresh";
    Machine_Info_Task();
    EXPECT_EQ(mInfoi_Battery_Current(), OWN_CURRENT);
}

TEST_F(MachineInfo, TaskPollsTheFaultListSoThatQueuedRaisesAreLogged)
{
    const char *RAISE_LINE = "very low battery warning set (0xff12) FSEV_WARNING_TRANSMIT";
    swtimer_Init();
    Timer_Task();
    ASSERT_EQ(fault_Set(POWER_FAULT_VERY_LOW_BATTERY), 1);
    clock_Fake_Advance_ns(FAULT_LOG_DELAY_MS * 1000000ull);
    Timer_Task();
    EXPECT_FALSE(log.contains(LOG_WARNING, RAISE_LINE)) << "waits for a reader of the list";
    Machine_Info_Task();
    EXPECT_TRUE(log.contains(LOG_WARNING, RAISE_LINE));
}

TEST_F(MachineInfo, InitClearsEveryValue)
{
    mInfoi_Scrubbing_Set(1);
    mInfoi_Ionyx_Active_Set(1);
    mInfoi_Propel_Active_Set(1);
    mInfoi_Battery_Current_Set(-195);
    mInfoi_Battery_Voltage_Set(2550);
    EXPECT_EQ(mInfoi_Battery_Current(), -195);
    EXPECT_EQ(mInfoi_Battery_Voltage(), 2550);
    machine_Info_Init();
    EXPECT_EQ(mInfoi_Scrubbing(), 0);
    EXPECT_EQ(mInfoi_Ionyx_Active(), 0);
    EXPECT_EQ(mInfoi_Propel_Active(), 0);
    EXPECT_EQ(mInfoi_Battery_Current(), 0);
    EXPECT_EQ(mInfoi_Battery_Voltage(), 0);
}

} // namespace

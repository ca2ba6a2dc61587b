// The power module over a fake board: battery and charger-sense voltages come from the ADC files,
// the battery parameters from a real store under the same board root, time from the fake clock.
#include "power.h"

#include "clock.h"
#include "fakeboard.h"
#include "fault.h"
#include "hw_devices.h"
#include "parameter_accessors.h"
#include "parameter_test_support.h"

#include <syslog.h>

namespace {

// The ADC count whose reading is exactly the voltage (0.01 V); -1 when no count reads so.
int raw_for(int centivolts)
{
    // The search goes upwards, so when several counts fall in the same 0.01 V step the lowest of
    // them is returned.
    for (int raw = 0; raw < 4096; raw++) {
        unsigned mv = static_cast<unsigned>(raw * hw_ADC_Battery.gain * 18u / 40950u);
        // The division drops the last millivolt digit: 23000 to 23009 mV all count as 2300.
        if (static_cast<int>(mv / 10) == centivolts) {
            return raw;
        }
    }
    return -1;
}

// Each test starts in the same state: both channels at 0 V, no faults left over, and the fake
// clock at a fixed time. A test therefore begins without a supply until it sets a voltage, and
// time moves only through run().
class Power : public ParameterStoreTest {
protected:
    void SetUp() override
    {
        ParameterStoreTest::SetUp();
        // The base set-up comes first, and the fake board is then built on its root, so the ADC
        // files and the stored parameters lie in one tree.
        fakeboard = std::make_unique<FakeBoard>(board.root());
        clock_Fake_Enable(1000000000000ull);
        init();
        fault_Reset();
        set_battery(0);
        set_charger(0);
    }
    void TearDown() override
    {
        // Tear-down runs against the order of set-up: the fault state goes first, then the clock,
        // and the base fixture last.
        fault_Standby_Test_Set(nullptr);
        fault_Reset();
        clock_Fake_Disable();
        ParameterStoreTest::TearDown();
    }

    // The voltage must be one that some ADC count reads exactly, which limits the values a test
    // can choose.
    void set_channel(unsigned channel, int centivolts)
    {
        int raw = centivolts == 0 ? 0 : raw_for(centivolts);
        // A failed assertion leaves only this helper. The calling test is marked as failed but
        // runs on with the voltage that was set before.
        ASSERT_GE(raw, 0) << centivolts << " is not a reading of the ADC";
        std::string s = std::to_string(raw) + "\n";
        // The file gets four equal lines, so any one of them, or their mean, gives the same count.
        fakeboard->set_adc_raw(channel, s + s + s + s);
    }
    void set_battery(int centivolts) { set_channel(hw_ADC_Battery.channel, centivolts); }
    void set_charger(int centivolts) { set_channel(hw_ADC_Charger_Sense.channel, centivolts); }

    // Runs the task n times, 250 ms apart.
    void run(int n = 1)
    {
        // The clock moves before the task runs, so even the first step sees 250 ms gone by.
        // run(200) covers 50 s and run(21) covers 5.25 s.
        for (int i = 0; i < n; i++) {
            clock_Fake_Advance_ns(250000000ull);
            Power_Task();
        }
    }

    std::unique_ptr<FakeBoard> fakeboard;
    LogCapture log;
};

// The expected levels fit straight lines between table points, cut down to whole percent. For type
// 1, 2077 is 0% and 2190 is 20%, so 2189 gives 20 * 112 / 113 = 19.8 and reads 19. Voltages beyond
// either end stay at 0 or 100.
TEST_F(Power, LevelTableAtItsEdges)
{
    power_Init();
    const struct {
        int type;
        uint32_t voltage;
        uint16_t level;
    } cases[] = {
        {1, 2417, 100}, {1, 2500, 100}, {1, 2416, 99}, {1, 2377, 80}, {1, 2300, 53}, {1, 2190, 20},
        {1, 2189, 19},  {1, 2077, 0},   {1, 2076, 0},  {1, 2075, 0},  {1, 0, 0},     {0, 2300, 53},
        {2, 2450, 100}, {2, 2245, 0},   {2, 2280, 20}, {3, 2325, 50}, {4, 2336, 60}, {5, 2800, 100},
        {5, 2446, 40},  {6, 2540, 60},  {6, 2224, 0},  {6, 2610, 70},
    };
    for (const auto &c : cases) {
        // The table lookup takes only a voltage, so the type has to be in place before each call.
        power_Battery_Type_Set(c.type);
        EXPECT_EQ(power_Table_Level(c.voltage), c.level) << "type " << c.type << " at " << c.voltage;
    }
}

// Rising custom points must win over the table of whichever type is selected. 2150 lies halfway
// between 2100 (20%) and 2200 (40%), hence 30, where the lead-acid table gives 12 at the same
// voltage.
TEST_F(Power, CustomRowReplacesEveryType)
{
    parameter_Set_CustomBDIEmpty(2000);
    parameter_Set_CustomBDI20Percent(2100);
    parameter_Set_CustomBDI40Percent(2200);
    parameter_Set_CustomBDI60Percent(2300);
    parameter_Set_CustomBDI80Percent(2400);
    parameter_Set_CustomBDI100Percent(2500);
    power_Init();
    for (int type : {0, 1, 2, 6}) {
        power_Battery_Type_Set(type);
        EXPECT_EQ(power_Table_Level(2150), 30) << type;
        EXPECT_EQ(power_Table_Level(1999), 0) << type;
        EXPECT_EQ(power_Table_Level(2500), 100) << type;
    }
    // The warning belongs to points that fail to rise, so this row must not produce it.
    EXPECT_FALSE(log.contains(LOG_WARNING, "custom battery level points do not rise: 2000 2100 2200 2300 2400 2500"));
}

// Equal neighbours leave an interval of zero width, over which nothing can be interpolated. At
// such a voltage the highest matching point counts: 2200 gives 40 rather than 20, and 2300 gives
// 100. Between distinct points the line still holds: 2250 gives 40 + 20 * 50 / 100 = 50.
TEST_F(Power, EqualCustomPointsGiveADefinedLevelAndALogLine)
{
    parameter_Set_CustomBDIEmpty(2000);
    parameter_Set_CustomBDI20Percent(2200);
    parameter_Set_CustomBDI40Percent(2200);
    parameter_Set_CustomBDI60Percent(2300);
    parameter_Set_CustomBDI80Percent(2300);
    parameter_Set_CustomBDI100Percent(2300);
    power_Init();
    EXPECT_TRUE(log.contains(LOG_WARNING, "custom battery level points do not rise: 2000 2200 2200 2300 2300 2300"));
    EXPECT_EQ(power_Table_Level(2200), 40);
    EXPECT_EQ(power_Table_Level(2250), 50);
    EXPECT_EQ(power_Table_Level(2300), 100);
    EXPECT_EQ(power_Table_Level(2100), 10);
}

TEST_F(Power, ProfileSelectsTheBatteryType)
{
    power_Init();
    const struct {
        int profile;
        const char *brand;
        int type;
        const char *error;
    } cases[] = {
        {1, "Not Installed", 1, nullptr},  {11, "Not Installed", 1, nullptr}, {30, "Trojan", 2, nullptr},
        {42, "Trojan", 2, nullptr},        {61, "Trojan", 3, nullptr},        {71, "Trojan", 4, nullptr},
        {187, "Samsung", 6, nullptr},      {187, "Kayo", 5, nullptr},
        {187, "Trojan", 0, "unknown Li Ion battery type"}, {50, "Trojan", 0, "unknown battery type"},
    };
    for (const auto &c : cases) {
        // The brand is stored before the profile is set because profile 187 depends on it: Samsung
        // gives type 6, Kayo gives 5, and Trojan ends in type 0 with an error.
        parameter_Set_BatteryBrand(parameter_BatteryBrand_From_String(c.brand));
        // Without clearing, an error logged for an earlier row could satisfy the check of a later
        // one.
        log.clear();
        power_Battery_Profile_Set(c.profile);
        EXPECT_EQ(power_Battery_Type(), c.type) << c.profile << " " << c.brand;
        if (c.error) {
            EXPECT_TRUE(log.contains(LOG_ERR, c.error)) << c.profile;
        }
    }
}

// The charger wins whenever its sense voltage is high enough, even with the battery voltage
// present. The rows at 299 and 301 enclose its threshold, between 2.99 V and 3.01 V.
TEST_F(Power, SourceFollowsChargerThenKeyswitchElseStandby)
{
    const struct {
        int battery, charger, source;
    } cases[] = {
        {0, 0, POWER_SOURCE_STANDBY},
        {1199, 0, POWER_SOURCE_STANDBY},
        {2401, 0, POWER_SOURCE_KEYSWITCH},
        {2401, 2501, POWER_SOURCE_CHARGER},
        {0, 2501, POWER_SOURCE_CHARGER},
        {2401, 299, POWER_SOURCE_KEYSWITCH},
        {2401, 301, POWER_SOURCE_CHARGER},
    };
    for (const auto &c : cases) {
        set_battery(c.battery);
        set_charger(c.charger);
        // power_Init alone has to choose the source from the present voltages; no task step runs
        // before the check.
        power_Init();
        EXPECT_EQ(power_Source(), c.source) << c.battery << " " << c.charger;
    }
}

// On the keyswitch the battery level is a low-water mark: it follows the voltage down, is stored,
// and stays there when the voltage recovers.
TEST_F(Power, KeyswitchLevelOnlyFallsAndIsPersisted)
{
    parameter_Set_BatteryLevel(100);
    set_battery(2417);
    power_Init();
    power_Battery_Type_Set(BAT_TYPE_LEAD_ACID);
    run();
    EXPECT_TRUE(log.contains(LOG_INFO, "init Battery_Level=100 Power source is keyswitch"));
    EXPECT_TRUE(log.contains(LOG_INFO, "Power source is now keyswitch"));
    EXPECT_EQ(power_Battery_Level(), 100);

    set_battery(2300);
    run(200); // the average settles over the window
    EXPECT_EQ(power_Battery_Voltage(), 2300u);
    EXPECT_EQ(power_Battery_Level(), 53);
    EXPECT_EQ(power_ADC_Battery_Level(), 53);
    EXPECT_EQ(power_Start_Level(), 53);
    EXPECT_EQ(parameter_Get_BatteryLevel(), 53);
    EXPECT_TRUE(log.contains(LOG_DEBUG, "save (low water mark) battery level 53%"));

    set_battery(2417);
    run(200);
    // The ADC level follows the recovered voltage back to 100, while the battery level and the
    // stored parameter keep the lowest value, 53.
    EXPECT_EQ(power_ADC_Battery_Level(), 100);
    EXPECT_EQ(power_Battery_Level(), 53);
    EXPECT_EQ(parameter_Get_BatteryLevel(), 53);
}

TEST_F(Power, LithiumIonLevelFollowsTheVoltageBothWays)
{
    set_battery(2800);
    power_Init();
    power_Battery_Type_Set(BAT_TYPE_LION);
    run();
    set_battery(2446);
    run(200);
    EXPECT_EQ(power_Battery_Level(), 40);
    set_battery(2692);
    run(200);
    EXPECT_EQ(power_Battery_Level(), 80);
    // Once seen, the follow stays for the process even when the type changes.
    power_Battery_Type_Set(BAT_TYPE_TPPL);
    // No task step runs after the type change, so the new level must come from the settled 26.92 V
    // and the new type's table.
    EXPECT_EQ(power_Battery_Level(), 100);
}

// With the charger as source the level moves both ways, unlike the low-water mark kept on the
// keyswitch.
TEST_F(Power, ChargerLevelFollowsTheVoltageUpAndDown)
{
    set_charger(2300);
    power_Init();
    power_Battery_Type_Set(BAT_TYPE_LEAD_ACID);
    run(200);
    EXPECT_EQ(power_Source(), POWER_SOURCE_CHARGER);
    EXPECT_EQ(power_Battery_Level(), 53);
    // For lead acid, 2377 is 80% and 2417 is 100%, so 2378 gives 80 + 20 * 1 / 40 = 80.5, cut to
    // 80.
    set_charger(2378);
    run(200);
    EXPECT_EQ(power_Battery_Level(), 80);
    set_charger(2300);
    run(200);
    EXPECT_EQ(power_Battery_Level(), 53);
}

TEST_F(Power, ChargerFromPowerUpLogsTheMissingStartVoltageOnce)
{
    set_charger(2401);
    power_Init();
    run(10);
    EXPECT_EQ(power_Missing_Start_Voltage(), 1);
    int count = 0;
    // Whole lines are counted because a plain search would not tell one entry from ten, one for
    // each task step.
    for (const auto &text : log.texts()) {
        count += text == "MissingStartVoltage = true. last power source 0, power source 2, voltage ticks 0, "
                         "voltage ticks saved 0";
    }
    EXPECT_EQ(count, 1);
}

// A charger connection can lift the newest snapshot, so the start voltage is taken from the one
// before it. The test lets the average settle at 22.50 V, begins a rise and connects the charger
// at once; the answer must still be 2250.
TEST_F(Power, StartVoltageIsTheSnapshotBeforeTheLastOneAcrossAChargerConnect)
{
    set_battery(2300);
    power_Init();
    power_Battery_Type_Set(BAT_TYPE_LEAD_ACID);
    run(200); // average settled at 23.00 V, snapshots every 5 s
    EXPECT_EQ(power_Missing_Start_Voltage(), 0);
    set_battery(2250);
    run(200);
    EXPECT_EQ(power_Battery_Voltage(), 2250u);
    // The next snapshot comes with the 21st run (more than 5 s); right after it the previous snapshot
    // and the one before are both 22.50 V. Take one at 22.50 V, then raise the voltage just before
    // connecting the charger so the last snapshot alone sees the rise.
    set_battery(2401);
    // The loop ends at the first averaged reading above 22.50 V, so the rise has only just begun
    // when the charger connects. The wait is limited to 40 steps, or 10 s.
    for (int i = 0; i < 40; i++) {
        run();
        if (power_Battery_Voltage() > 2250) {
            break;
        }
    }
    set_charger(2600);
    run(21); // one snapshot may fall inside the rise; the charger then freezes them
    EXPECT_EQ(power_Source(), POWER_SOURCE_CHARGER);
    EXPECT_EQ(power_Start_Voltage(), 2250u);
    EXPECT_EQ(power_Missing_Start_Voltage(), 0);
}

// The reset to 100 needs both a high voltage and a low enough stored level. The first row meets
// both; the second fails by one percent of stored level, the third by 0.02 V.
TEST_F(Power, StartUpChargeResetByVoltageAndStoredLevel)
{
    const struct {
        int battery, stored, expected;
    } cases[] = {
        {2501, 71, 100},
        {2501, 72, 72},
        {2499, 71, 71},
    };
    for (const auto &c : cases) {
        parameter_Set_BatteryLevel(c.stored);
        set_battery(c.battery);
        power_Init();
        // The log is cleared after power_Init, so the message must come from the single task step.
        log.clear();
        run();
        EXPECT_EQ(parameter_Get_BatteryLevel(), c.expected) << c.battery << " " << c.stored;
        // The comparison works both ways: the line must appear in the row that resets and be
        // absent from the other two.
        EXPECT_EQ(log.contains(LOG_INFO, "offboard cPOWER_CHARGE_RESET_THRESHOLD, reset BatteryLevel (low water "
                                         "mark) to 100"),
                  c.expected == 100);
    }
}

TEST_F(Power, OnboardChargeResetOnlyAfterAnOnboardCharge)
{
    parameter_Set_Charger_Installed(true);
    parameter_Set_BatteryLevel(40);
    set_battery(2300);
    power_Init();
    // A charger is installed but no onboard charge is recorded yet, so this check must leave the
    // stored 40 alone.
    power_Charge_Reset_Check();
    EXPECT_EQ(parameter_Get_BatteryLevel(), 40);
    parameter_Set_BeenOnboardCharged(true);
    // Checked five times a second through a whole charge: said once, when the level changes.
    for (int check = 0; check < 50; ++check) {
        power_Charge_Reset_Check();
    }
    EXPECT_EQ(parameter_Get_BatteryLevel(), 100);
    const std::string line = "onboard cPOWER_CHARGE_RESET_THRESHOLD, reset BatteryLevel (low water mark) to 100";
    int said = 0;
    for (const std::string &text : log.texts()) {
        said += text == line ? 1 : 0;
    }
    EXPECT_EQ(said, 1);
}

TEST_F(Power, TypeFiveSkipsTheChargeReset)
{
    parameter_Set_BatteryLevel(50);
    set_battery(2600);
    power_Init();
    run();
    // The step at 26.00 V with 50 stored meets the reset conditions for other types, so the level
    // is stored again before the type changes.
    parameter_Set_BatteryLevel(50);
    power_Battery_Type_Set(BAT_TYPE_LION);
    EXPECT_EQ(parameter_Get_BatteryLevel(), 50);
    EXPECT_EQ(power_Battery_Voltage(), 2600u);
}

// A stored level of 3 is low enough to raise the very low battery fault on the keyswitch, yet in
// standby it must not. The reported level is 0 there, since no voltage is present.
TEST_F(Power, StandbyAtPowerUpLeavesTheLowWaterAndTheFaultAlone)
{
    parameter_Set_BatteryLevel(3);
    power_Init();
    run(5);
    EXPECT_EQ(power_Source(), POWER_SOURCE_STANDBY);
    EXPECT_TRUE(log.contains(LOG_INFO, "init Battery_Level=3 Power source is standby"));
    EXPECT_FALSE(fault_Is_Active(POWER_FAULT_VERY_LOW_BATTERY));
    EXPECT_EQ(power_Battery_Level(), 0);
    EXPECT_EQ(power_Battery_Below_Cutoff(), 1); // 0 is at or below any cutoff

    // Leaving standby waits out the resume delay, then reads the stored level again.
    parameter_Set_BatteryLevel(4);
    set_battery(2201);
    log.clear();
    // Eleven steps make 2750 ms and two more make 3250 ms, so the 3000 ms delay runs out between
    // the two log checks.
    run(11); // within 3000 ms
    EXPECT_FALSE(log.contains(LOG_INFO, "init Battery_Level=4 Power source is keyswitch"));
    run(2);
    EXPECT_TRUE(log.contains(LOG_INFO, "init Battery_Level=4 Power source is keyswitch"));
    EXPECT_TRUE(fault_Is_Active(POWER_FAULT_VERY_LOW_BATTERY));
}

// In standby fault_Set returns 0 and the fault is not taken. One task step with the battery
// voltage present is enough to lift this.
TEST_F(Power, StandbyRefusesFaultRaises)
{
    power_Init();
    run();
    EXPECT_EQ(fault_Set(0x0910), 0);
    set_battery(2401);
    run();
    EXPECT_EQ(fault_Set(0x0910), 1);
}

// A level at or below the cutoff only marks the discharge; the count goes up when the charger is
// connected. 2150 gives 20 * 73 / 113 = 12.9, cut to 12, which is under the cutoff of 20 but not
// low enough for the fault.
TEST_F(Power, DischargeBelowCutoffCountsACompleteDischargeAtTheCharger)
{
    parameter_Set_BatteryLevel(30);
    parameter_Set_NumberCompleteDischarges(6);
    set_battery(2150);
    power_Init();
    power_Battery_Type_Set(BAT_TYPE_LEAD_ACID);
    run(200);
    EXPECT_EQ(power_Battery_Level(), 12);
    EXPECT_EQ(power_Battery_Below_Cutoff(), 1);
    EXPECT_FALSE(fault_Is_Active(POWER_FAULT_VERY_LOW_BATTERY));

    set_charger(2300);
    run();
    EXPECT_EQ(parameter_Get_NumberCompleteDischarges(), 7);
    EXPECT_TRUE(log.contains(LOG_INFO, "Battery below threshold. Increment NumberCompleteDischarges 7"));
    EXPECT_TRUE(log.contains(LOG_DEBUG, "Last battery level: 12%, cutoff level: 20%, returning 1"));
    EXPECT_EQ(power_Complete_Discharge_Take(), 1);
    // Taking the flag clears it, so one discharge is reported once.
    EXPECT_EQ(power_Complete_Discharge_Take(), 0);
}

TEST_F(Power, DeepDischargeAndLithiumHaveNoCutoff)
{
    power_Init();
    EXPECT_EQ(power_Battery_Level_Cutoff(), 20);
    power_Battery_Type_Set(BAT_TYPE_LEAD_ACID);
    parameter_Set_BatteryDeepDischarge(true);
    EXPECT_EQ(power_Battery_Level_Cutoff(), 0);
    // The deep discharge setting is still on here, which shows that it removes the cutoff for lead
    // acid but not for this type.
    power_Battery_Type_Set(BAT_TYPE_AGM);
    EXPECT_EQ(power_Battery_Level_Cutoff(), 20);
    power_Battery_Type_Set(BAT_TYPE_LION);
    EXPECT_EQ(power_Battery_Level_Cutoff(), 0);
}

TEST_F(Power, OverDischargeFaultFollowsTheLowWaterMark)
{
    parameter_Set_BatteryLevel(100);
    set_battery(2417);
    power_Init();
    power_Battery_Type_Set(BAT_TYPE_LEAD_ACID);
    run();
    EXPECT_FALSE(fault_Is_Active(POWER_FAULT_VERY_LOW_BATTERY));
    set_battery(2100);
    run(200);
    // 2100 gives 20 * 23 / 113 = 4.07, cut to 4.
    EXPECT_EQ(power_Battery_Level(), 4);
    EXPECT_TRUE(fault_Is_Active(POWER_FAULT_VERY_LOW_BATTERY));
    // The new threshold takes effect at the next task step without another power_Init. Level 4 is
    // above 3, so the fault clears although the battery has not recovered.
    parameter_Set_OverdischargeThreshold(3);
    run();
    EXPECT_FALSE(fault_Is_Active(POWER_FAULT_VERY_LOW_BATTERY));
}

// The differences of 3.99 V match in both directions and 4.01 V does not. A missing voltage on
// either side is no match.
TEST_F(Power, ChargerVoltageMatchesWithinFourVolts)
{
    const struct {
        int battery, charger, matches;
    } cases[] = {
        {2401, 2800, 1}, {2401, 2802, 0}, {2401, 2002, 1}, {0, 2401, 0}, {2401, 0, 0},
    };
    for (const auto &c : cases) {
        set_battery(c.battery);
        set_charger(c.charger);
        EXPECT_EQ(power_Charger_Voltage_Matches(), c.matches) << c.battery << " " << c.charger;
    }
}

} // namespace

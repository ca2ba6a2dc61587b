// The charger driver over the real CAN manager without a bus and over the parameter store in a
// temporary board root: getters against the board's copies (written by object index, as the
// charger's process data or an upload would), uploads queued by the upload-then-read getters,
// the manufacturer rules, completion, fault classes and their log lines, percentages, profiles
// and the finish-phase ampere-hours on the fake clock. What goes out on the bus is checked in
// spe_bus_test.cpp.
#include "spe.h"

#include "canobject_test_support.h"
#include "clock.h"
#include "parameter_accessors.h"
#include "parameter_test_support.h"
#include "rtos.h"
#include "sdomgr.h"
#include "swtimer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace canobject_test;

// Writes one subindex of the live-value object into the board's copy. The width must match the
// object: the phase (5), the fault code (7) and everything from 17 up take one byte, the rest two.
// So live(5, 255) writes a single byte and live(2, 215) writes two.
void live(uint8_t subindex, unsigned value) {
    const int size = subindex == 5 || subindex == 7 || subindex >= 17 ? 1 : 2;
    local_write(0x32C1, subindex, size, value);
}

// Before canmgr_Init nothing counts as offline, so writes and uploads are queued; without a bus
// nothing takes them off the queue.
class Charger : public ParameterStoreTest {
protected:
    void SetUp() override {
        ParameterStoreTest::SetUp();
        // The clock is faked before the timers are set up, so the timer code starts on fake time
        // and run_ms decides how much of it passes.
        clock_Fake_Enable(1000000000000ull);
        swtimer_Init();
        Timer_Task(); // the first run measures nothing
        sdomgr_Init();
        init();
        // The manufacturer is held in two places and the driver consults both. The word in use
        // rules the phase, the percentage and the finish-phase timer; the stored parameter rules
        // the output values, completion, faults and profiles. The finish-phase count needs both,
        // because it adds up spe_Charger_Output_Current.
        spe_Charger_Manufacturer_In_Use_Set(SPE_MANUFACTURER_SPE);
        ASSERT_EQ(parameter_Set_ChargerManufacturer(SPE_MANUFACTURER_SPE), PARAMETER_OK);
    }
    void TearDown() override {
        clock_Fake_Disable();
        ParameterStoreTest::TearDown();
    }

    static void run_ms(uint64_t ms) {
        // Milliseconds become nanoseconds for the fake clock. Moving the clock is not enough by
        // itself: the timer task must run afterwards for the soft timers to see the elapsed time,
        // which it gets as one step.
        clock_Fake_Advance_ns(ms * 1000000ull);
        Timer_Task();
    }

    // The charger in a phase of a profile with the given number of stages, fault code 0 and no
    // special phase left from before.
    static void charger_at(unsigned phase, unsigned stages) {
        // Phase 0 of 4 stages lies below the stage count, which is the condition under which the
        // completion test drops a special phase.
        live(5, 0);
        live(17, 4);
        live(7, 0);
        // Called for its side effect, the clearing of the special phase; the answer does not
        // matter here.
        spe_Charger_Is_Complete();
        // These writes change the copies and nothing else. A special phase such as 253 is not
        // recorded until the next spe_Charger_Is_Complete, so a test that wants its fault class
        // must make that call first.
        live(5, phase);
        live(17, stages);
    }

    std::vector<std::string> texts_from(size_t first) const {
        const std::vector<std::string> all = log.texts();
        // The start is clamped to the log's size, so a position past the end gives an empty list
        // instead of an invalid iterator.
        return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(first, all.size())),
                                        all.end());
    }
};

TEST_F(Charger, MirrorGettersReturnTheCopyOfTheirObjectAndQueueNothing) {
    // Each row gives the getter, its object index and subindex, and the object's size in bytes.
    expect_mirror_getters({
        {GETTER(spe_Charger_Profile), 0x32C2, 1, 1},
        {GETTER(spe_Charger_Config3), 0x32C2, 3, 1},
        {GETTER(spe_Charger_Elapsed_Time), 0x32C1, 1, 2},
        {GETTER(spe_Charger_Current), 0x32C1, 2, 2},
        {GETTER(spe_Charger_Voltage), 0x32C1, 3, 2},
        {GETTER(spe_Charger_Amp_Hours), 0x32C1, 4, 2},
        {GETTER(spe_Charger_Current_Phase), 0x32C1, 5, 1},
        {GETTER(spe_Charger_Temperature), 0x32C1, 6, 2},
        {GETTER(spe_Charger_Fault), 0x32C1, 7, 1},
        {GETTER(spe_Charger_Profile_Stages), 0x32C1, 17, 1},
    });
    // Only the low byte of the battery temperature counts.
    local_write(0x32C1, 8, 2, 0x5A17);
    // The copy is little-endian, so 0x5A17 is stored as 17 5A and the one-byte getter answers the
    // first byte.
    EXPECT_EQ(spe_Charger_Battery_Temperature(), 0x17);
    // Checked after all the getters above have run, so an upload queued by one of them would show
    // up here.
    EXPECT_EQ(queued(), 0);
}

TEST_F(Charger, UploadGettersQueueOneUploadEachAndAnswerTheCopyAsItIsNow) {
    // The rows have the same columns as for the mirror getters. The incomplete reason is tested
    // apart from them because its object is two bytes wide while its getter returns one.
    expect_upload_getters({
        {GETTER(spe_Charger_Output_Limit), 0x32C2, 2, 2},
        {GETTER(spe_Charger_Estimated_Completion_Time), 0x32C1, 9, 2},
        {GETTER(spe_Charger_Estimated_Energy_Consumption), 0x32C1, 10, 2},
        {GETTER(spe_Charger_Battery_Voltage_Min), 0x32C1, 11, 2},
        {GETTER(spe_Charger_Battery_Voltage_Max), 0x32C1, 12, 2},
        {GETTER(spe_Charger_Battery_Temp_Start), 0x32C1, 13, 2},
        {GETTER(spe_Charger_Battery_Temp_Max), 0x32C1, 14, 2},
        {GETTER(spe_Charger_Parameter_Last_Cycle_Index), 0x32C1, 16, 2},
        {GETTER(spe_Charger_Parameter_Cycles_Saved), 0x32C1, 18, 1},
        {GETTER(spe_Charger_Switch_Manual), 0x32C1, 19, 1},
        {GETTER(spe_Charger_Counter_Switched_On), 0x32C3, 1, 2},
        {GETTER(spe_Charger_Counter_Complete_Cycles), 0x32C3, 2, 2},
        {GETTER(spe_Charger_Counter_Open_Circuit_Errors), 0x32C3, 3, 2},
        {GETTER(spe_Charger_Counter_Over_Temp_Errors), 0x32C3, 4, 2},
        {GETTER(spe_Charger_Counter_Phase_Timeouts), 0x32C3, 5, 2},
        {GETTER(spe_Charger_Counter_Overcurrent_Errors), 0x32C3, 6, 2},
        {GETTER(spe_Charger_Counter_Other_Errors), 0x32C3, 8, 2},
        {GETTER(spe_Charger_Counter_Phase1_Overtime_Errors), 0x32C3, 9, 2},
        {GETTER(spe_Charger_Counter_Phase2_Overtime_Errors), 0x32C3, 10, 2},
        {GETTER(spe_Charger_Counter_Total_Hours), 0x32C3, 11, 2},
        {GETTER(spe_Charger_Counter_Incomplete_Cycles), 0x32C3, 12, 2},
    });
    // Only the low byte of the incomplete reason counts.
    local_write(0x32C1, 15, 2, 0x5A21);
    EXPECT_EQ(spe_Charger_Incomplete_Reason(), 0x21);
}

TEST_F(Charger, OnlyAnSPEChargerAnswersTheManufacturerDependentOperations) {
    // The copies get non-zero values, so that a 0 read further down comes from the manufacturer
    // rule and not from an empty copy.
    live(2, 215);
    live(3, 268);
    live(4, 42);
    live(6, 35);
    live(7, SPECF_ERROR_THERMOSTATE);
    local_write(0x32C2, 1, 1, 30);
    local_write(0x32C2, 2, 2, 900);
    // The parameter takes the values DeltaQ and Unknown while the word in use stays at SPE from
    // SetUp. The zeros below therefore show that these functions go by the parameter.
    for (int manufacturer : {0, 2}) {
        ASSERT_EQ(parameter_Set_ChargerManufacturer(manufacturer), PARAMETER_OK);
        charger_at(255, 4);
        // charger_at has just set the fault code to 0, so the fault is put back; without it the
        // class would be none for an SPE charger too.
        live(7, SPECF_ERROR_THERMOSTATE);
        log.clear();
        EXPECT_EQ(spe_Charger_Output_Current(), 0) << manufacturer;
        EXPECT_EQ(spe_Charger_Output_Voltage(), 0) << manufacturer;
        EXPECT_EQ(spe_Charger_Temp(), 0) << manufacturer;
        EXPECT_EQ(spe_Charger_Ah(), 0) << manufacturer;
        EXPECT_EQ(spe_Charger_Output_Limit_If_SPE(), 0) << manufacturer;
        EXPECT_FALSE(spe_Charger_Is_Complete()) << manufacturer;
        EXPECT_EQ(spe_Charger_Fault_Check(), SPE_FAULT_CLASS_NONE) << manufacturer;
        // The profile reads 0, which is no profile code.
        EXPECT_EQ(spe_Charger_Battery_Profile(), 1) << manufacturer;
        // Comparing the whole log also proves that the fault check logged nothing, although a
        // fault code is in the copy.
        EXPECT_EQ(log.texts(), std::vector<std::string>{"Unknown battery profile 0"}) << manufacturer;
        // Nothing is queued for a charger of another make.
        const int before = queued();
        spe_Charger_Output_Limit_Set_If_SPE(500);
        spe_Charger_Profile_Apply(30);
        spe_Charger_Restart_If_SPE();
        EXPECT_EQ(queued(), before) << manufacturer;
        // The restart is logged ahead of the manufacturer rule, so the line appears even though no
        // command was queued.
        EXPECT_TRUE(log.contains(LOG_INFO, "Restarting charger")) << manufacturer;
    }

    // Nothing but the parameter changes here. The copies written above, phase 255 of 4 stages and
    // the thermostate code included, now come through.
    ASSERT_EQ(parameter_Set_ChargerManufacturer(SPE_MANUFACTURER_SPE), PARAMETER_OK);
    EXPECT_EQ(spe_Charger_Output_Current(), 215);
    EXPECT_EQ(spe_Charger_Output_Voltage(), 268);
    EXPECT_EQ(spe_Charger_Temp(), 35);
    EXPECT_EQ(spe_Charger_Ah(), 42);
    EXPECT_EQ(spe_Charger_Output_Limit_If_SPE(), 900);
    EXPECT_TRUE(spe_Charger_Is_Complete());
    EXPECT_EQ(spe_Charger_Fault_Check(), SPE_FAULT_CLASS_STOP);
    EXPECT_EQ(spe_Charger_Battery_Profile(), 30);
}

TEST_F(Charger, CompletionFollowsThePhaseAgainstTheStageCount) {
    const struct {
        const char *name;
        unsigned phase, stages;
        bool complete;
        int fault_class; // with fault code 0: what the special phase leaves
    } rows[] = {
        {"early phase", 1, 4, false, SPE_FAULT_CLASS_NONE},
        {"finish phase", 3, 4, false, SPE_FAULT_CLASS_NONE},
        {"phase equals stages", 4, 4, true, SPE_FAULT_CLASS_NONE},
        {"finished", 255, 4, true, SPE_FAULT_CLASS_NONE},
        {"finished without stages", 255, 0, true, SPE_FAULT_CLASS_NONE},
        {"no stages, phase 0", 0, 0, true, SPE_FAULT_CLASS_NONE},
        {"special phase 253", 253, 4, false, SPE_FAULT_CLASS_STOP},
        {"another special phase", 5, 4, false, SPE_FAULT_CLASS_FAULT},
        {"special phase 254", 254, 3, false, SPE_FAULT_CLASS_FAULT},
    };
    // The order of the two checks matters: the completion test records or clears the special
    // phase, and the fault check then reads it. With 253 of 4 the phase is above the stage count
    // and not 255, so it is kept and gives the stop class; 5 of 4 is kept too and gives the
    // general fault class.
    for (const auto &row : rows) {
        charger_at(row.phase, row.stages);
        EXPECT_EQ(spe_Charger_Is_Complete(), row.complete) << row.name;
        EXPECT_EQ(spe_Charger_Fault_Check(), row.fault_class) << row.name;
    }
    // A special phase lasts until the charger is back below its stage count.
    charger_at(253, 4);
    spe_Charger_Is_Complete();
    // 255 neither sets nor clears a special phase, so the charge counts as complete while 253
    // still decides the fault class.
    live(5, 255);
    EXPECT_TRUE(spe_Charger_Is_Complete());
    EXPECT_EQ(spe_Charger_Fault_Check(), SPE_FAULT_CLASS_STOP);
    // Phase 2 is below the 4 stages, which clears the special phase at the next completion test.
    live(5, 2);
    EXPECT_FALSE(spe_Charger_Is_Complete());
    EXPECT_EQ(spe_Charger_Fault_Check(), SPE_FAULT_CLASS_NONE);
}

TEST_F(Charger, FaultCodesClassifyAndEachNewCodeIsLoggedOnce) {
    // The rows form a sequence, not independent cases. A line is expected when a non-zero code
    // differs from the last one logged, and code 0 does not reset that memory: short circuit,
    // none, short circuit gives one line. Moving a row can change what its neighbours must log.
    const struct {
        unsigned code;
        int fault_class;
        const char *line; // logged on this read, or null
    } rows[] = {
        {SPECF_ERROR_STOP_CHARGE, SPE_FAULT_CLASS_FAULT, "spe fault 'stop charge'"},
        {SPECF_ERROR_NONE, SPE_FAULT_CLASS_NONE, nullptr},
        {SPECF_ERROR_SHORT_CIRCUIT, SPE_FAULT_CLASS_FAULT, "spe fault 'short circuit'"},
        {SPECF_ERROR_SHORT_CIRCUIT, SPE_FAULT_CLASS_FAULT, nullptr},
        {SPECF_ERROR_NONE, SPE_FAULT_CLASS_NONE, nullptr},
        {SPECF_ERROR_SHORT_CIRCUIT, SPE_FAULT_CLASS_FAULT, nullptr}, // still the last one logged
        {SPECF_ERROR_EXTRA_VOLTAGE, SPE_FAULT_CLASS_FAULT, "spe fault 'extra voltage'"},
        {SPECF_ERROR_THERMOSTATE, SPE_FAULT_CLASS_STOP, "spe fault 'thermostate'"},
        {SPECF_ERROR_POWER_MODULE_FAULT, SPE_FAULT_CLASS_STOP, "spe fault 'power module fault'"},
        {SPECF_ERROR_AMBIENT_TEMP, SPE_FAULT_CLASS_STOP, "spe fault 'ambient temp'"},
        {SPECF_ERROR_OPEN_CIRCUIT, SPE_FAULT_CLASS_BATTERY, "spe fault 'open circuit'"},
        {SPECF_ERROR_NO_BATTERY, SPE_FAULT_CLASS_BATTERY, "spe fault 'no battery'"},
        {SPECF_ERROR_NO_BATTERY, SPE_FAULT_CLASS_BATTERY, nullptr},
        {SPECF_ERROR_TIMER_OVERFLOW, SPE_FAULT_CLASS_FAULT, "spe fault 'timer overflow'"},
        {SPECF_ERROR_RESET_REQUEST, SPE_FAULT_CLASS_FAULT, "spe fault 'reset request'"},
        {99, SPE_FAULT_CLASS_FAULT, "spe fault 'unknown'"},
    };
    // An ordinary phase without a special phase, so that each class below comes from the fault
    // code alone.
    charger_at(1, 4);
    for (const auto &row : rows) {
        live(7, row.code);
        const size_t before = log.texts().size();
        EXPECT_EQ(spe_Charger_Fault_Check(), row.fault_class) << row.code;
        const std::vector<std::string> expected = row.line ? std::vector<std::string>{row.line}
                                                           : std::vector<std::string>{};
        EXPECT_EQ(texts_from(before), expected) << row.code;
        if (row.line) {
            // The comparison above covers the text; this one adds the log level.
            EXPECT_TRUE(log.contains(LOG_INFO, row.line));
        }
    }
    // A battery fault wins over a stopping special phase.
    charger_at(253, 4);
    // Records 253, which alone would give the stop class; the open circuit set next has to
    // override it.
    spe_Charger_Is_Complete();
    live(7, SPECF_ERROR_OPEN_CIRCUIT);
    EXPECT_EQ(spe_Charger_Fault_Check(), SPE_FAULT_CLASS_BATTERY);
}

TEST_F(Charger, FaultNamesComeFromTheTable) {
    // Codes 14, 239 and 243 lie just outside the two ranges of the table. 0x1F0 has the low byte
    // 0xF0, which is 240, so a lookup that cut the code to a byte would wrongly answer "no
    // battery".
    const struct {
        unsigned code;
        const char *text;
    } rows[] = {
        {0, "none"},           {1, "extra voltage"},        {4, "timer phase i overflow"},
        {5, "timer phase u overflow"}, {6, "dv dt"},       {7, "di dt"},
        {9, "security timer"}, {10, "mosfet open"},         {13, "ambient temp"},
        {14, "unknown"},       {239, "unknown"},            {240, "no battery"},
        {241, "stop charge"},  {242, "reset request"},      {243, "unknown"},
        {0x1F0, "unknown"},
    };
    for (const auto &row : rows)
        EXPECT_STREQ(spe_Charger_Fault_Name(row.code), row.text) << row.code;
}

TEST_F(Charger, PercentFollowsThePhaseWhileTheSPEChargerIsInUse) {
    // The division truncates: 1 x 100 / 3 is 33. Phase 255 gives 100 even with 0 stages, so it has
    // to be decided before the check for missing stages. 253 x 100 / 4 is 6325, which does not fit
    // a byte, so the cap must come before the value is narrowed.
    const struct {
        unsigned phase, stages;
        unsigned phase_percent, percent;
    } rows[] = {
        {0, 4, 0, 0},     {2, 4, 50, 50},   {1, 3, 33, 33},      {4, 4, 100, 100},
        {255, 4, 100, 100}, {255, 0, 100, 100},
        {3, 0, 0, 0},     // no stages reported: no division, no progress
        {253, 4, 6325, 100}, // a special phase is no progress beyond 100 %
    };
    for (const auto &row : rows) {
        live(5, row.phase);
        live(17, row.stages);
        EXPECT_EQ(spe_Charger_Phase(), row.phase);
        EXPECT_EQ(spe_Charger_Phase_Percent(), row.phase_percent) << row.phase << "/" << row.stages;
        EXPECT_EQ(spe_Charger_Percent(), row.percent) << row.phase << "/" << row.stages;
    }

    live(5, 2);
    live(17, 4);
    // This call puts 50 into the cached percentage, which the check after the change of charger
    // relies on.
    EXPECT_EQ(spe_Charger_Percent(), 50);
    // Another charger in use: the phase reads 0 and the percentage keeps its last value.
    spe_Charger_Manufacturer_In_Use_Set(SPE_MANUFACTURER_DELTAQ);
    EXPECT_EQ(spe_Charger_Manufacturer_In_Use(), SPE_MANUFACTURER_DELTAQ);
    // Phase 3 of 4 would give 75 if the cache were still refreshed, so the 50 below shows that it
    // was kept.
    live(5, 3);
    EXPECT_EQ(spe_Charger_Phase(), 0);
    EXPECT_EQ(spe_Charger_Percent(), 50);
}

TEST_F(Charger, BatteryProfileAnswersOnlyProfileCodes) {
    // Profile 1 is a valid code and also the answer for an unknown one; the log line is what tells
    // the two apart.
    const struct {
        unsigned read;
        int profile;
        bool logged;
    } rows[] = {
        {1, 1, false},  {2, 2, false},  {3, 3, false},   {7, 7, false},  {10, 10, false},
        {11, 11, false}, {30, 30, false}, {31, 31, false}, {42, 42, false}, {61, 61, false},
        {71, 71, false}, {187, 187, false}, {0, 1, true}, {4, 1, true},   {62, 1, true},
        {255, 1, true},
    };
    for (const auto &row : rows) {
        local_write(0x32C2, 1, 1, row.read);
        log.clear();
        EXPECT_EQ(spe_Charger_Battery_Profile(), row.profile) << row.read;
        const std::vector<std::string> expected =
            row.logged ? std::vector<std::string>{"Unknown battery profile " + std::to_string(row.read)}
                       : std::vector<std::string>{};
        EXPECT_EQ(log.texts(), expected) << row.read;
    }
}

TEST_F(Charger, ProfileApplyQueuesTheWriteOnlyWithoutTheManualSwitch) {
    // With no bus to answer, the copy of the switch keeps the value written here, and the queue
    // grows with each request.
    local_write(0x32C1, 19, 1, 0);
    int before = queued();
    spe_Charger_Profile_Apply(187);
    EXPECT_EQ(queued(), before + 2); // the switch's upload and the profile
    EXPECT_FALSE(spe_Charger_Manual_Switch());

    local_write(0x32C1, 19, 1, 1);
    // The count is taken again because reading the manual switch just above queued an upload of
    // its own.
    before = queued();
    spe_Charger_Profile_Apply(187);
    EXPECT_EQ(queued(), before + 1); // the switch's upload only
    EXPECT_TRUE(spe_Charger_Manual_Switch());

    log.clear();
    // The copy still says that the switch is set, so this shows that an unknown code is logged
    // even when no profile will be written.
    spe_Charger_Profile_Apply(5);
    EXPECT_EQ(log.texts(), std::vector<std::string>{"Unknown battery profile 5"});

    // Codes that do not fit the profile byte are refused, not cut.
    before = queued();
    // 286 cut to a byte would be 30, a valid profile, and -1 would be 255; a silent cut would send
    // the charger a profile nobody chose.
    EXPECT_EQ(spe_Charger_Profile_Set(256 + 30), 0);
    EXPECT_EQ(spe_Charger_Profile_Set(-1), 0);
    EXPECT_EQ(queued(), before);
    EXPECT_TRUE(log.contains(LOG_WARNING, "spe_Charger_Profile_Set: profile '286' out of range"));
    EXPECT_TRUE(log.contains(LOG_WARNING, "spe_Charger_Profile_Set: profile '-1' out of range"));
    // 255 is no profile code but fits the byte, so it is queued: this function checks the range,
    // and the check against the known codes belongs to spe_Charger_Profile_Apply.
    EXPECT_EQ(spe_Charger_Profile_Set(255), 1);
}

TEST_F(Charger, FinishPhaseCountsHalfTheCurrentEveryThreeMinutes) {
    ASSERT_EQ(parameter_Set_ABWAhCount(1000), PARAMETER_OK);
    // The current is in 0.1 A and 3 minutes are 1/20 hour, so one unit adds 0.005 Ah, half of a
    // hundredth. 215 / 2 truncates to 107.
    live(2, 215); // 21.5 A: 107 hundredths of an Ah per 3 minutes
    charger_at(3, 4);

    spe_Charger_Finish_Phase_Ah();
    EXPECT_TRUE(swtimer_Is_Running(SWTIMER_CHARGER));
    // This stops 10 ms short of the 180 s period, so the next step must not count yet.
    run_ms(179990);
    spe_Charger_Finish_Phase_Ah();
    EXPECT_EQ(parameter_Get_ABWAhCount(), 1000);
    run_ms(10);
    // The end of a period takes effect on the next charge step, not when the timer runs out: this
    // call adds 107 to 1000 and leaves the timer stopped.
    spe_Charger_Finish_Phase_Ah();
    EXPECT_EQ(parameter_Get_ABWAhCount(), 1107);
    EXPECT_FALSE(swtimer_Is_Running(SWTIMER_CHARGER));

    // The next step starts the next period; a full one counts again.
    spe_Charger_Finish_Phase_Ah();
    EXPECT_TRUE(swtimer_Is_Running(SWTIMER_CHARGER));
    run_ms(180000);
    spe_Charger_Finish_Phase_Ah();
    EXPECT_EQ(parameter_Get_ABWAhCount(), 1214);

    // Leaving the finish phase stops the period; coming back starts a fresh one.
    spe_Charger_Finish_Phase_Ah();
    run_ms(120000);
    live(5, 255);
    spe_Charger_Finish_Phase_Ah();
    EXPECT_FALSE(swtimer_Is_Running(SWTIMER_CHARGER));
    live(5, 3);
    spe_Charger_Finish_Phase_Ah();
    // The two stretches of 120 s add up to 240 s, more than one period. An unchanged count proves
    // that the first stretch was dropped when the phase was left.
    run_ms(120000);
    spe_Charger_Finish_Phase_Ah();
    EXPECT_EQ(parameter_Get_ABWAhCount(), 1214);

    // Another charger in use has no finish phase.
    spe_Charger_Manufacturer_In_Use_Set(SPE_MANUFACTURER_DELTAQ);
    // The timer is still running from the fresh period above, so this step has to stop it.
    spe_Charger_Finish_Phase_Ah();
    EXPECT_FALSE(swtimer_Is_Running(SWTIMER_CHARGER));
}

TEST_F(Charger, FinishPhaseCountStopsAtTheParameterMaximum) {
    ASSERT_EQ(parameter_Set_ABWAhCount(64950), PARAMETER_OK);
    live(2, 215);
    charger_at(3, 4);
    // 64950 + 107 would be 65057, so the first period already meets the limit of 65000 and the
    // second must stay there. Each period takes two steps, one to start the timer and one to
    // count.
    for (int period = 0; period < 2; ++period) {
        spe_Charger_Finish_Phase_Ah();
        run_ms(180000);
        spe_Charger_Finish_Phase_Ah();
        EXPECT_EQ(parameter_Get_ABWAhCount(), 65000) << period;
    }
    // Looks into the stored file as well, since the count has to be persisted and not just held in
    // memory.
    EXPECT_NE(file().find("\"ABWAhCount\":65000"), std::string::npos);
}

TEST_F(Charger, VersionIsUnknownUntilReadAndAFailedUploadKeepsIt) {
    // The buffer starts with other text, so the "0.00" checked below must have been written by the
    // driver.
    char text[SPE_VERSION_SIZE] = "xxxx";
    // spe_Charger_Init returns the state of the manual switch, so its copy must be 0 for the false
    // expected next.
    local_write(0x32C1, 19, 1, 0);
    EXPECT_FALSE(spe_Charger_Init());
    EXPECT_TRUE(log.contains(LOG_INFO, "Initializing charger"));
    spe_Software_Version(text, sizeof text);
    EXPECT_STREQ(text, "0.00");
    // Without a bus the upload never completes, so its completion is called by hand; result 1
    // reports a failure.
    spe_Charger_Version_Received(0x100A, 0, 1);
    spe_Charger_Version_String(text, sizeof text);
    EXPECT_STREQ(text, "0.00");
    // A short caller buffer gets what fits.
    char two[2];
    spe_Charger_Version_String(two, sizeof two);
    // Two bytes hold one character and the terminating zero, so the text is cut but still ends
    // properly.
    EXPECT_STREQ(two, "0");
}

TEST_F(Charger, InfoTaskChecksIn) {
    // The check-in count is cleared first, so the 1 below comes from this single call.
    rtos_Task_Table()[RTOS_SLOT_CHARGER_INFO].checkin = 0;
    Charger_Info_Task();
    EXPECT_EQ(rtos_Task_Table()[RTOS_SLOT_CHARGER_INFO].checkin.load(), 1u);
}

} // namespace

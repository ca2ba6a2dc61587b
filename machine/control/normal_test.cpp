// Normal mode over the recording fake of the CAN manager, with the real parameter store, soft
// timers, scrub system, detergent and propel control on the fake board (the operator seated
// through the input manager), and the membrane LEDs of the real LED manager as the display.
// Events go into the key sink as the key layer delivers them: (code, payload kind, hold time).
#include "normal.h"

#include "accel.h"
#include "canfake.h"
#include "composition.h"
#include "detergent.h"
#include "display.h"
#include "event.h"
#include "fault.h"
#include "gui.h"
#include "hour.h"
#include "hw_devices.h"
#include "keys.h"
#include "led.h"
#include "machine.h"
#include "parameter.h"
#include "parameter_accessors.h"
#include "power.h"
#include "preset.h"
#include "propelctrl_fixture.h"
#include "solctrl.h"
#include "swtimer.h"
#include "tarvel.h"

#include <functional>
#include <string>
#include <vector>

using namespace propel_test;

namespace {

// The tests put the module's input value under the first number and read back what was written to
// its indicator under the second.
constexpr int ID_IONYX_FLOW_INPUT = 244;     // 0x3241/1 of node 11
constexpr int ID_IONYX_FLOW_INDICATOR = 245; // 0x3242/1 of node 11

// Fixture for the mode's tests. The base class supplies the board, the log and the faked operator
// inputs; this class adds the modules that normal mode drives and helpers that play the state
// machine, the clock and the key layer.
class NormalMode : public PropelCtrl {
protected:
    void SetUp() override
    {
        // The base set-up comes first because the board used below is inherited from it.
        PropelCtrl::SetUp();
        composition_Hooks_Register(); // the GUI's commands reach machine control through hooks
        canfake_Reset();
        swtimer_Init();
        Timer_Task();
        // The raw readings are laid down before power_Init, so the power module never starts on a
        // board without battery and charger values.
        board.set_adc_raw(hw_ADC_Battery.channel, "1400\n1400\n1400\n1400\n");
        board.set_adc_raw(hw_ADC_Charger_Sense.channel, "0\n0\n0\n0\n");
        power_Init();
        hour_Init(hour_Machine_Meters);
        led_Init(0);
        display_Forget();
        // The operator is seated through the input manager and propel control, so each test begins
        // with an operator present.
        presence = 1;
        inputs_run();
        PropelCtrl_Task();
        PropelCtrl_Task();
    }
    // Undoes the set-up with the base class last. The key sink has to go because normal_Enter
    // leaves normal_Key_Event installed, and a test need not call normal_Exit.
    void TearDown() override
    {
        keys_Set_Sink(nullptr);
        accel_Deinit();
        event_Store_Free();
        canfake_Reset();
        PropelCtrl::TearDown();
    }

    // Entry as the state machine runs it; the operator inputs stay the test's own.
    void enter()
    {
        Timer_Task(); // the soft timers count from the entry on
        normal_Enter();
        // Set after the entry, so that the test's table is the one in force whatever the entry has
        // done to the operator inputs.
        inputs_Set_CAN_Table(test_table);
        // Drops what the entry logged; a test's log checks then see only what its own events
        // cause.
        log.clear();
    }

    // One pass of the mode's run with the soft timers brought up to now.
    static void pass()
    {
        // Timers go first, so a timer that is due has already expired when the run looks at it.
        // The other order would show the lamp test's end one pass late.
        Timer_Task();
        normal_Run();
    }

    // Lets the fake clock and the soft timers run on in 10 ms steps.
    static void elapse_ms(uint64_t ms)
    {
        for (uint64_t t = 0; t < ms; t += 10) {
            advance_ms(10);
            Timer_Task();
        }
    }

    // Entry and the whole lamp test: afterwards each pass refreshes the indicators.
    void enter_and_finish_lamp_test()
    {
        enter();
        elapse_ms(NORMAL_LAMP_TEST_MS);
        pass();
        ASSERT_FALSE(swtimer_Is_Running(SWTIMER_STATE_1250));
        log.clear();
    }

    // Without a payload the sink takes the hold time as 0, as for a plain key press or a display
    // button.
    static void event(uint32_t code) { normal_Key_Event(code, KEYS_PAYLOAD_NONE, nullptr); }
    // The payload points at this call's own parameter, an unsigned 32-bit value as the millisecond
    // kind requires, and is valid only until the call returns.
    static void hold(uint32_t code, uint32_t ms) { normal_Key_Event(code, KEYS_PAYLOAD_MS, &ms); }

    // Counts whole log texts that equal the given one; a longer line that merely contains it does
    // not count.
    int count(const std::string &text) const
    {
        int n = 0;
        for (const std::string &t : log.texts()) {
            n += t == text;
        }
        return n;
    }
};

// Sends every listed event in each of the three lock modes and decides whether it acted by
// comparing one probed value before and after. A case therefore has to start from a state that the
// event would change.
TEST_F(NormalMode, LockModeMatrix)
{
    // The options are marked installed so that their events have something to act on; a refusal
    // can then be put down to the lock mode.
    ASSERT_EQ(parameter_Set_DetergentDispense_Installed(true), 0);
    ASSERT_EQ(parameter_Set_QuietMode_Installed(true), 0);
    ASSERT_EQ(parameter_Set_IonyxWater_Installed(true), 0);
    enter();
    pass(); // the scrub system leaves its start-up state for transport

    // Each case: the event, the state it starts from and what it changes. Allowed: 'y' when the
    // event acts in lock mode 0, 1, 2.
    struct Case {
        const char *name;
        uint32_t code;
        // 0 sends the event without a payload; any other value goes along as the hold time.
        uint32_t hold_ms;
        // Runs after the common starting point and so overrides it, as with flow level 1 for "flow
        // down", which leaves room to go to 0.
        std::function<void()> from;
        std::function<int()> probe;
        const char *allowed;
    };
    auto level = [] { return int(machine_Down_Pressure_Level()); };
    auto flow = [] { return int(normal_Flow_Level()); };
    auto governor = [] { return int(machine_Bail_Governor()); };
    // The save rows probe the preset's stored flow: in lock mode 0 the current level 0 replaces,
    // for example, preset 2's default of 2. The "detergent released" row is refused nowhere in
    // particular: from detergent off a release changes nothing, hence "nnn".
    const Case cases[] = {
        {"down-pressure key", 1, 0, [] { machine_Down_Pressure_Level_Set(1); }, level, "yyn"},
        {"down pressure up", 2, 0, [] { machine_Down_Pressure_Level_Set(1); }, level, "yyn"},
        {"down pressure down", 3, 0, [] { machine_Down_Pressure_Level_Set(2); }, level, "yyn"},
        {"solution key", 4, 0, [] { normal_Flow_Level_Set(1); }, flow, "yyn"},
        {"flow up", 5, 0, [] { normal_Flow_Level_Set(1); }, flow, "yyn"},
        {"flow down", 6, 0, [] { normal_Flow_Level_Set(1); }, flow, "yyn"},
        {"speed up", 7, 0, [] { machine_Bail_Governor_Set(3); }, governor, "yyn"},
        {"speed down", 8, 0, [] { machine_Bail_Governor_Set(3); }, governor, "yyn"},
        {"timed detergent", 9, 0, [] {}, [] { return int(detergent_Mode()); }, "yyy"},
        {"continuous detergent", 10, 2000, [] {}, [] { return int(detergent_Mode()); }, "yyn"},
        {"detergent released", 11, 0, [] {}, [] { return int(detergent_Mode()); }, "nnn"},
        {"quiet", 12, 0, [] {}, [] { return machine_Quiet_Mode(); }, "yyn"},
        {"one-step", 13, 0, [] {}, [] { return machine_One_Step_Enabled(); }, "yyy"},
        {"Ionyx", 14, 0, [] {}, [] { return int(parameter_Get_IonyxWater()); }, "yyn"},
        {"preset 1 recall", 15, 0, [] {}, [] { return int(parameter_Get_PresetSelected()); }, "yyy"},
        {"preset 1 save", 16, 2000, [] {}, [] { return int(parameter_Get_SolutionFlowPreset1()); }, "ynn"},
        {"preset 2 save", 18, 2000, [] {}, [] { return int(parameter_Get_SolutionFlowPreset2()); }, "ynn"},
        {"preset 3 save", 20, 2000, [] {}, [] { return int(parameter_Get_SolutionFlowPreset3()); }, "ynn"},
        {"preset 4 save", 22, 2000, [] {}, [] { return int(parameter_Get_SolutionFlowPreset4()); }, "ynn"},
        {"suspend all", 27, 0, [] { machine_Suspend_All(0); },
         [] { return int(machine_State_Request(OSM_TRANSPORT)); }, "yyy"},
        {"brush eject", 36, 0, [] {}, [] { return int(machine_Brush_Eject_State()); }, "yyy"},
        {"vacuum", 37, 0, [] {}, [] { return machine_Vac_Enabled(); }, "yyn"},
    };
    for (int lock = 0; lock < 3; ++lock) {
        ASSERT_EQ(parameter_Set_LockMode(lock), 0);
        for (const Case &c : cases) {
            // The common starting point: nothing on, no preset, flow 0 with presets that differ.
            detergent_Init();
            parameter_Set_DetergentDispense(false);
            machine_Quiet_Mode_Set(0);
            machine_One_Step_Set(0);
            machine_Vac_Set(0);
            machine_Brush_Eject_Start(0, 0);
            machine_Suspend_All(0);
            parameter_Set_IonyxWater(false);
            // Clears the stored selection too, which is what lets the recall row see it go from 0
            // to 1.
            preset_Select(0);
            normal_Flow_Level_Set(0);
            c.from();
            int before = c.probe();
            if (c.hold_ms) {
                hold(c.code, c.hold_ms);
            } else {
                event(c.code);
            }
            // Taken before the release below, because a release recalls the preset and would
            // change further settings.
            bool acted = c.probe() != before;
            EXPECT_EQ(acted, c.allowed[lock] == 'y') << c.name << " in lock mode " << lock;
            // The cases in this range are the even save codes 16, 18, 20 and 22, and the code one
            // below is the same key's release, for example 17 for 18. Without it the next lock
            // mode's hold would count as a continuation of this one, which saves only once.
            if (c.code >= 16 && c.code <= 22) {
                event(c.code - 1); // the key's release ends its hold
            }
        }
    }
}

// Event 9 is accepted in every lock mode when it starts timed detergent, so its refusal here
// depends on the detergent mode that is running, not on the event code alone.
TEST_F(NormalMode, LockModeTwoRefusesEndingContinuousDetergentButNotTimed)
{
    ASSERT_EQ(parameter_Set_DetergentDispense_Installed(true), 0);
    enter();
    // Continuous mode has to be started before lock mode 2 is set, since that mode refuses event
    // 10.
    hold(10, 2000);
    ASSERT_EQ(detergent_Mode(), DET_MODE_ON);
    ASSERT_EQ(parameter_Set_LockMode(2), 0);
    event(9);
    EXPECT_EQ(detergent_Mode(), DET_MODE_ON) << "continuous stays on in lock mode 2";
    ASSERT_EQ(parameter_Set_LockMode(0), 0);
    event(9);
    EXPECT_EQ(detergent_Mode(), DET_MODE_OFF);
    EXPECT_FALSE(parameter_Get_DetergentDispense());
    ASSERT_EQ(parameter_Set_LockMode(2), 0);
    event(9);
    EXPECT_EQ(detergent_Mode(), DET_MODE_TIMED);
    EXPECT_TRUE(parameter_Get_DetergentDispense());
    // Timed detergent brings its own settings along: down pressure 2 and flow level 3.
    EXPECT_EQ(machine_Down_Pressure_Level(), 2);
    EXPECT_EQ(normal_Flow_Level(), 3);
}

// Plays one long press as a series of reports with a growing hold time. Each threshold acts once
// per press, on the first report that reaches it, and the release ends the press.
TEST_F(NormalMode, MembranePresetHoldSavesAtTwoSecondsAndResetsAfterTen)
{
    enter();
    ASSERT_EQ(parameter_Get_LockMode(), 0);
    // Settings that differ from preset 2's defaults (flow 2, down pressure 1, speed 4).
    normal_Flow_Level_Set(3);
    machine_Down_Pressure_Level_Set(2);

    struct Step {
        uint32_t hold_ms;
        const char *logged; // nullptr: nothing
    };
    // The save comes at 2000 itself and is not repeated at 3000. The reset needs more than 9999,
    // so 9999 does nothing, 10000 resets and 11000 is quiet again.
    const Step steps[] = {
        {1000, nullptr}, {1999, nullptr}, {2000, "saved preset 2"}, {3000, nullptr},
        {9999, nullptr}, {10000, "reset preset 2"}, {11000, nullptr}, {13000, nullptr},
    };
    for (const Step &s : steps) {
        log.clear();
        hold(18, s.hold_ms);
        // Only lines that mention a preset are compared, so other modules may log during a step
        // without disturbing the check.
        std::vector<std::string> preset_lines;
        for (const std::string &t : log.texts()) {
            if (t.find("preset") != std::string::npos) {
                preset_lines.push_back(t);
            }
        }
        EXPECT_EQ(preset_lines, s.logged ? std::vector<std::string>{s.logged} : std::vector<std::string>{})
            << s.hold_ms;
        if (s.hold_ms == 2000) {
            EXPECT_EQ(parameter_Get_SolutionFlowPreset2(), 3);
            EXPECT_EQ(parameter_Get_DownPressurePreset2(), 2);
            EXPECT_EQ(preset_Selected(), 2);
            EXPECT_EQ(parameter_Get_PresetSelected(), 0) << "in memory only";
        }
    }
    // The reset has put preset 2's defaults back over the saved 3 and 2, and has dropped the
    // selection.
    EXPECT_EQ(parameter_Get_SolutionFlowPreset2(), 2);
    EXPECT_EQ(parameter_Get_DownPressurePreset2(), 1);
    EXPECT_EQ(preset_Selected(), 0);

    event(17); // the release recalls the reset preset
    EXPECT_EQ(parameter_Get_PresetSelected(), 2);
    EXPECT_EQ(normal_Flow_Level(), 2);
    EXPECT_EQ(parameter_Get_SolutionFlow(), 2);
    EXPECT_EQ(machine_Down_Pressure_Level(), 1);

    log.clear(); // the next press saves again
    // The first report of this press is already past 2000 and still saves, so a skipped threshold
    // value loses nothing.
    hold(18, 3000);
    EXPECT_EQ(count("saved preset 2"), 1);
}

// Display buttons carry no hold time, so the once-per-press rule of the membrane keys does not
// apply: two events without a release between them save twice, the second time with flow 0.
TEST_F(NormalMode, ColourDisplaySavesOnEveryButtonEvent)
{
    ASSERT_EQ(parameter_Set_ColorLCD_Installed(true), 0);
    enter();
    event(16);
    normal_Flow_Level_Set(0);
    event(16);
    EXPECT_EQ(count("saved preset 1"), 2);
    EXPECT_EQ(parameter_Get_SolutionFlowPreset1(), 0);
}

TEST_F(NormalMode, RecallOfAnUnreadablePresetWritesAndRecallsItsDefaults)
{
    enter();
    // Two valid but non-default values, quiet on and speed 1. Finding 0 and 4 afterwards shows
    // that the whole record is replaced, not just the unreadable field.
    ASSERT_EQ(parameter_Set_QuietModeOnPreset3(true), 0);
    ASSERT_EQ(parameter_Set_SpeedPreset3(1), 0);
    {
        // A value the store would never accept, as a damaged store would hold it.
        pthread_mutex_lock(&parameter_Mutex);
        json_Item_t *section = json_Get_Object_Item(parameter_Values, "ScrubController");
        // Writes into the value tree directly, under the store's mutex, because the setter would
        // refuse 9: flow levels run from 0 to 3. One bad field is enough to make preset_Read fail
        // for the whole preset.
        json_Get_Object_Item(section, "SolutionFlowPreset3")->int_value = 9;
        pthread_mutex_unlock(&parameter_Mutex);
    }
    preset_Record_t record{};
    ASSERT_FALSE(preset_Read(3, &record));

    event(19);
    EXPECT_TRUE(log.contains(LOG_INFO, "reset preset 3"));
    ASSERT_TRUE(preset_Read(3, &record));
    EXPECT_EQ(record.solution_flow, 3);
    EXPECT_EQ(record.down_pressure, 2);
    EXPECT_EQ(record.speed, 4);
    EXPECT_EQ(record.quiet_on, 0);
    EXPECT_EQ(record.detergent_on, 0);
    EXPECT_EQ(record.ionyx_on, 0) << "Ionyx not installed";
    EXPECT_EQ(parameter_Get_PresetSelected(), 3);
    EXPECT_EQ(normal_Flow_Level(), 3);
    EXPECT_EQ(machine_Down_Pressure_Level(), 2);
    EXPECT_EQ(machine_Bail_Governor(), 4);

    log.clear();
    // A preset number outside the existing ones cannot be repaired by writing defaults; the load
    // fails with this single log line, and a write to preset 0 is refused as well.
    EXPECT_FALSE(preset_Load(5, true));
    EXPECT_EQ(log.texts(), std::vector<std::string>{"could not reset preset 5"});
    EXPECT_FALSE(preset_Write(&record, 0));
}

TEST_F(NormalMode, DownPressureAndSolutionKeysCycle)
{
    enter();
    machine_Down_Pressure_Level_Set(1);
    std::vector<int> levels;
    for (int i = 0; i < 4; ++i) {
        event(1);
        levels.push_back(machine_Down_Pressure_Level());
    }
    // The key toggles between the two levels: from 1 it goes to 2, 1, 2 and 1, and the last one is
    // what the store holds.
    EXPECT_EQ(levels, (std::vector<int>{2, 1, 2, 1}));
    EXPECT_EQ(parameter_Get_DownPressure(), 1);

    machine_Down_Pressure_Level_Set(2);
    // The reduction lowers the level in force to 1 and leaves the requested 2 alone; the key press
    // that follows changes neither.
    machine_Down_Pressure_Level_Reduce(); // the overload reduction
    event(1);
    EXPECT_EQ(machine_Down_Pressure_Level(), 1);
    EXPECT_EQ(machine_Requested_Down_Pressure(), 2) << "ignored while reduced";

    normal_Flow_Level_Set(0);
    std::vector<int> flows, stored;
    for (int i = 0; i < 5; ++i) {
        event(4);
        flows.push_back(normal_Flow_Level());
        stored.push_back(parameter_Get_SolutionFlow());
    }
    EXPECT_EQ(flows, (std::vector<int>{1, 2, 3, 0, 1}));
    EXPECT_EQ(stored, flows);

    // From here the level and its stored value part: the key moves the level from 1 to 2 while the
    // store keeps 1, the value to return to when detergent ends.
    ASSERT_EQ(parameter_Set_DetergentDispense(true), 0);
    event(4);
    EXPECT_EQ(normal_Flow_Level(), 2);
    EXPECT_EQ(parameter_Get_SolutionFlow(), 1) << "not stored while detergent dispenses";

    // The Ionyx module's flow key (its input 0x3241/1 as the module reports it): each new value
    // moves on, never to 0; a 0 re-arms it.
    ASSERT_EQ(parameter_Set_DetergentDispense(false), 0);
    normal_Flow_Level_Set(0);
    flows.clear();
    stored.clear();
    // From level 0: 1 gives level 1, the repeated 1 nothing, 0 re-arms, 1 gives 2, 2 is a new
    // value and gives 3 even without a 0 before it, 0 re-arms, and the last 1 wraps from 3 to 1.
    for (uint8_t input : {1, 1, 0, 1, 2, 0, 1}) {
        canfake_Object_Set(ID_IONYX_FLOW_INPUT, {input});
        normal_Ionyx_Flow_Key_Poll();
        flows.push_back(normal_Flow_Level());
        stored.push_back(parameter_Get_SolutionFlow());
    }
    EXPECT_EQ(flows, (std::vector<int>{1, 1, 1, 2, 3, 3, 1}));
    EXPECT_EQ(stored, flows);
}

TEST_F(NormalMode, FlowLevelReachesSolutionControlAndTheIonyxIndicator)
{
    ASSERT_EQ(parameter_Set_IonyxWater_Installed(true), 0);
    // The three medium rates differ from one another, so a mix-up between the tables would show in
    // the level 2 row.
    ASSERT_EQ(parameter_Set_SolutionFlowMedium(500), 0);
    ASSERT_EQ(parameter_Set_IonyxWaterFlowMedium(260), 0);
    ASSERT_EQ(parameter_Set_DetergentFlowMedium(400), 0);
    enter(); // the flow tables are read at entry
    struct Row {
        uint16_t level, solution, ionyx, detergent;
        uint8_t bar; // the module's flow indicator: one bit per level
    };
    // The rows follow the solution key's order from the starting level 1: 2, 3, 0, 1. The bar has
    // as many low bits set as the level, so level 2 gives 0x03 and level 3 gives 0x07.
    const Row rows[] = {{2, 500, 260, 400, 0x03}, {3, 660, 350, 500, 0x07}, {0, 0, 0, 0, 0x00}, {1, 230, 120, 150, 0x01}};
    normal_Flow_Level_Set(1);
    for (const Row &r : rows) {
        // Forgets earlier traffic; the indicator check below expects exactly one write, of one
        // byte, per key event.
        canfake_Ops_Clear();
        event(4);
        ASSERT_EQ(normal_Flow_Level(), r.level);
        solctrl_Flow_Rates_t rates{};
        // The rates are read back from solution control, which shows that the key applied them and
        // did not just change the level.
        solctrl_Flow_Rates(&rates);
        EXPECT_EQ(rates.Conventional, r.solution) << r.level;
        EXPECT_EQ(rates.Ionyx, r.ionyx) << r.level;
        EXPECT_EQ(rates.Detergent, r.detergent) << r.level;
        EXPECT_EQ(canfake_Writes(ID_IONYX_FLOW_INDICATOR), (std::vector<std::vector<uint8_t>>{{r.bar}})) << r.level;
    }
}

TEST_F(NormalMode, LampTestThenLockedPresetAndIndicators)
{
    ASSERT_EQ(parameter_Set_DetergentDispense_Installed(true), 0);
    // Lock mode 2 together with an empty selection makes the entry choose preset 1, whose flow of
    // 3 differs from the level 1 in force, so the later recall is visible.
    ASSERT_EQ(parameter_Set_LockMode(2), 0);
    ASSERT_EQ(parameter_Set_PresetSelected(0), 0);
    ASSERT_EQ(parameter_Set_SolutionFlowPreset1(3), 0);
    enter();
    EXPECT_EQ(keys_Get_Sink(), normal_Key_Event);
    EXPECT_EQ(led_Get_Mode(LED_DETERGENT_ACTIVE), LED_MODE_ON);
    EXPECT_EQ(led_Get_Mode(LED_ZENLO_LED), LED_MODE_OFF);
    EXPECT_EQ(preset_Selected(), 1) << "lock mode 2 without a selection selects preset 1";

    // Stops at 1240 ms, one timer step before the end of the lamp test.
    elapse_ms(NORMAL_LAMP_TEST_MS - 10);
    pass();
    EXPECT_EQ(normal_Flow_Level(), 1) << "nothing recalled during the lamp test";
    // Set now so that its LED tells the passes apart: the pass that ends the lamp test leaves it
    // off, the next one lights it.
    machine_One_Step_Set(1);

    elapse_ms(10);
    pass();
    EXPECT_FALSE(swtimer_Is_Running(SWTIMER_STATE_1250));
    EXPECT_EQ(normal_Flow_Level(), 3) << "preset 1 recalled at the lamp test's end";
    EXPECT_EQ(parameter_Get_SolutionFlow(), 3);
    EXPECT_EQ(led_Get_Mode(LED_ONE_STEP), LED_MODE_OFF) << "the indicator test ends; no refresh in this pass";

    pass();
    EXPECT_EQ(led_Get_Mode(LED_ONE_STEP), LED_MODE_ON);

    normal_Exit();
    EXPECT_EQ(keys_Get_Sink(), nullptr);
    EXPECT_EQ(machine_State(), OSM_DISABLE);
    // After the exit a request for transport is answered with suspend, so the scrub system stays
    // parked until the mode is entered again.
    EXPECT_EQ(machine_State_Request(OSM_TRANSPORT), OSM_SUSPEND);

    enter(); // entry again: machine set-up and the lamp test run again
    EXPECT_TRUE(swtimer_Is_Running(SWTIMER_STATE_1250));
    EXPECT_EQ(machine_State(), OSM_START_UP);
    EXPECT_EQ(machine_One_Step_Enabled(), 0);
}

TEST_F(NormalMode, LoginResetsTheOperatorSettings)
{
    ASSERT_EQ(parameter_Set_DetergentDispense_Installed(true), 0);
    ASSERT_EQ(parameter_Set_QuietMode_Installed(true), 0);
    // A stored flow that differs from timed detergent's 3, so the return to it at login can be
    // seen.
    ASSERT_EQ(parameter_Set_SolutionFlow(1), 0);
    enter();
    machine_One_Step_Set(1);
    event(12); // quiet on
    event(9);  // timed detergent: flow 3, down pressure 2
    ASSERT_EQ(machine_Quiet_Mode(), 1);
    ASSERT_EQ(normal_Flow_Level(), 3);

    const char text[] = "{\"name\":";
    // The length leaves out the terminating zero, and the text breaks off after the colon, so it
    // is not valid JSON.
    tarvel_Msg_t message{GUI_MSG_LOGIN, sizeof text - 1, reinterpret_cast<uint8_t *>(const_cast<char *>(text))};
    gui_Login_Event(&message); // not parsed: the reset runs all the same
    EXPECT_EQ(machine_One_Step_Enabled(), 0);
    EXPECT_EQ(machine_Vac_Enabled(), 0);
    EXPECT_EQ(machine_Quiet_Mode(), 0);
    EXPECT_EQ(detergent_Mode(), DET_MODE_OFF);
    EXPECT_FALSE(parameter_Get_DetergentDispense());
    // Timed detergent raised the level without storing it, so the stored 1 is still there to come
    // back.
    EXPECT_EQ(normal_Flow_Level(), 1);
    EXPECT_EQ(machine_Down_Pressure_Level(), parameter_Get_DownPressure());
}

TEST_F(NormalMode, GuiCommandsSuspendAndResume)
{
    enter();
    struct Case {
        uint16_t command;
        machine_OSM_t expected;
    };
    // The cases build on each other. 0xFFFD suspends and 0xFFFE resumes; the second suspend is
    // lifted by 13, the one-step event, and 0x0001 then leaves the machine unsuspended.
    const Case cases[] = {{0xFFFD, OSM_SUSPEND}, {0xFFFE, OSM_TRANSPORT}, {0xFFFD, OSM_SUSPEND},
                          {13, OSM_TRANSPORT}, {0x0001, OSM_TRANSPORT}};
    for (const Case &c : cases) {
        // The command travels low byte first: 0xFFFD becomes FD, FF.
        uint8_t data[2] = {static_cast<uint8_t>(c.command), static_cast<uint8_t>(c.command >> 8)};
        tarvel_Msg_t message{GUI_MSG_COMMAND, 2, data};
        gui_Command_Event(&message);
        // The request serves as the probe: its answer is suspend while everything is suspended and
        // transport otherwise.
        EXPECT_EQ(machine_State_Request(OSM_TRANSPORT), c.expected) << std::hex << c.command;
    }
}

// Runs without entering the mode, since the configuration is called wherever a pack is found and
// does not need normal mode to be active.
TEST_F(NormalMode, LithiumIonConfiguration)
{
    machine_Lithium_Ion_Configure();
    EXPECT_EQ(parameter_Get_BatteryProfile(), 187);
    EXPECT_EQ(parameter_Get_BatteryCapacity(), 0);
    EXPECT_FALSE(parameter_Get_LionBMSBuzzer());
    EXPECT_EQ(parameter_Get_LowBatteryThreshold(), 5);
    EXPECT_EQ(power_Battery_Type(), BAT_TYPE_LION_BMS);
}

} // namespace

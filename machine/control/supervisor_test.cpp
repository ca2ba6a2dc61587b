// Supervisor mode on a fake board: key actions are written as input event records to the key
// device and reach the mode's key sink through the real input manager and key layer (the keypad
// repeats a held key every 500 ms, and the key layer turns the repeats into hold events); the lock
// mode is stored by the real parameter store under the board root; what the supervisor sees is read
// back from the real LED manager.
#include "supervisor.h"

#include "app.h"
#include "display.h"
#include "keypad_fixture.h"
#include "keys.h"
#include "led.h"
#include "machine.h"
#include "parameter.h"
#include "parameter_accessors.h"
#include "power.h"
#include "preset.h"
#include "propel.h"
#include "swtimer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace keypad_test;

namespace {

// Key slots of the membrane keys.
enum : int {
    K_DOWN_PRESSURE = 0,
    K_SOLUTION = 1,
    K_PRESET_1 = 2,
    K_PRESET_2 = 3,
    K_DETERGENT = 4,
    K_QUIET = 5,
    K_IONYX = 6,
    K_VACUUM = 8,
};

enum Action { PRESS, REPEAT, RELEASE };

struct Step {
    uint32_t at_ms; // time since the script started
    Action action;
    int key;
};

// A key pressed at `at`, repeated every 500 ms by the keypad while held, released at at + held.
std::vector<Step> hold(int key, uint32_t at, uint32_t held)
{
    std::vector<Step> steps{{at, PRESS, key}};
    for (uint32_t t = 500; t < held; t += 500) {
        steps.push_back({at + t, REPEAT, key});
    }
    steps.push_back({at + held, RELEASE, key});
    return steps;
}

std::vector<Step> tap(int key, uint32_t at)
{
    return hold(key, at, 100);
}

// Both preset keys pressed together at `at` and released after `held`.
std::vector<Step> both_presets(uint32_t at, uint32_t held)
{
    std::vector<Step> steps = hold(K_PRESET_2, at, held);
    steps.insert(steps.begin(), {at, PRESS, K_PRESET_1});
    steps.push_back({at + held, RELEASE, K_PRESET_1});
    return steps;
}

std::vector<Step> join(std::initializer_list<std::vector<Step>> runs)
{
    std::vector<Step> all;
    for (const auto &run : runs) {
        all.insert(all.end(), run.begin(), run.end());
    }
    return all;
}

// An LED's mode as one letter: '-' off, 'O' on, 's' slow flash, 'w' left alone by the step.
char letter(int slot)
{
    switch (led_Get_Mode(slot)) {
    case LED_MODE_OFF:
        return '-';
    case LED_MODE_ON:
        return 'O';
    case LED_MODE_SLOW_FLASH:
        return 's';
    case LED_MODE_WINK:
        return 'w';
    default:
        return '?';
    }
}

std::string leds(std::initializer_list<int> slots)
{
    std::string text;
    for (int slot : slots) {
        text += letter(slot);
    }
    return text;
}

// The lock indicator: BATTERY_5, then the marks of lock modes 0, 1 and 2.
std::string lock_leds()
{
    return leds({LED_BATTERY_5, LED_PRESET_1, LED_PRESET_2, LED_VAC_FAN});
}

class Supervisor : public Keypad {
protected:
    uint64_t start_ns = 0;

    void SetUp() override
    {
        Keypad::SetUp();
        make_dirs(board.folder() + "/mnt/data");
        ASSERT_EQ(parameter_Init(), 0);
        swtimer_Init();
        led_Init(0);
        display_Forget();
        supervisor_Forget();
    }

    void TearDown() override
    {
        keys_Init(nullptr);
        supervisor_Forget();
        parameter_Deinit();
        Keypad::TearDown();
    }

    // Enters the mode with the given stored lock mode.
    void enter(int stored_lock)
    {
        ASSERT_EQ(parameter_Set_LockMode(stored_lock), PARAMETER_OK);
        supervisor_Enter();
        log.clear();
    }

    void play(const std::vector<Step> &steps)
    {
        start_ns = clock_Monotonic_ns() + 1000000000ull;
        for (const Step &step : steps) {
            clock_Fake_Set_ns(start_ns + step.at_ms * 1000000ull);
            keys.key(inputs_Slot_Config_Table[step.key].key_code, step.action == PRESS    ? 1
                                                                   : step.action == REPEAT ? 2
                                                                                           : 0);
            run();
        }
    }

    // Every LED left alone from here on shows as 'w'.
    static void untouch_all()
    {
        for (int slot = 0; slot < LED_SLOT_COUNT; ++slot) {
            led_Set(slot, LED_MODE_WINK, 0);
        }
    }

    // The stored lock mode as the parameter file on disk has it.
    std::string stored_lock_text()
    {
        std::string file = board.root().read("/mnt/data/parameters.json");
        size_t at = file.find("\"LockMode\":");
        return at == std::string::npos ? "" : file.substr(at + 11, 3);
    }
};

// -------------------------------------------------------------------------------------------------
// Lock selection: a release previews, a hold of 2 s stores.

TEST_F(Supervisor, LockSelectionPreviewsOnReleaseAndStoresAfterTwoSecondHold)
{
    const struct {
        const char *name;
        int stored;
        std::vector<Step> steps;
        std::string lock_leds; // after the steps
        int lock;              // stored afterwards
        int confirmed;         // slot flashing the confirmation, -1 none
    } cases[] = {
        {"entry shows the stored mode 0", 0, {}, "OO--", 0, -1},
        {"entry shows the stored mode 2", 2, {}, "O--O", 2, -1},
        {"preset 2 released previews mode 1", 0, tap(K_PRESET_2, 0), "O-s-", 0, -1},
        {"preset 1 released previews mode 0", 1, tap(K_PRESET_1, 0), "Os--", 1, -1},
        {"vacuum released previews mode 2", 0, tap(K_VACUUM, 0), "O--s", 0, -1},
        {"down pressure shows the selection again", 0, join({tap(K_PRESET_2, 0), tap(K_DOWN_PRESSURE, 500)}),
         "OO--", 0, -1},
        {"preset 2 held 2 s stores mode 1", 0, hold(K_PRESET_2, 0, 2200), "O-O-", 1, LED_PRESET_2},
        {"vacuum held 2 s stores mode 2", 1, hold(K_VACUUM, 0, 2200), "O--O", 2, LED_VAC_FAN},
        {"preset 1 held 2 s stores mode 0", 2, hold(K_PRESET_1, 0, 3100), "OO--", 0, LED_PRESET_1},
        {"held 1.5 s is a release: preview only", 0, hold(K_PRESET_2, 0, 1500), "O-s-", 0, -1},
        {"held 1.99 s is a release: preview only", 0, hold(K_PRESET_2, 0, 1990), "O-s-", 0, -1},
        {"both preset keys held choose nothing", 1,
         {{0, PRESS, K_PRESET_1}, {50, PRESS, K_PRESET_2}, {1000, REPEAT, K_PRESET_2},
          {2000, REPEAT, K_PRESET_2}, {2500, REPEAT, K_PRESET_2}, {2600, RELEASE, K_PRESET_1},
          {2700, RELEASE, K_PRESET_2}},
         "O-O-", 1, -1},
        {"the other keys do nothing", 1,
         join({tap(K_QUIET, 0), tap(K_IONYX, 200), hold(K_DETERGENT, 400, 2500)}), "O-O-", 1, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        supervisor_Forget();
        led_Init(0); // no blinks left over
        enter(c.stored);
        play(c.steps);
        EXPECT_EQ(lock_leds(), c.lock_leds);
        EXPECT_EQ(parameter_Get_LockMode(), c.lock);
        if (c.lock != c.stored) { // the enumeration's text, "1" to "3", in the file on disk
            EXPECT_EQ(stored_lock_text(), "\"" + std::to_string(c.lock + 1) + "\"");
        }
        EXPECT_EQ(supervisor_Lock_Selection(), c.lock); // a preview changes only the LEDs
        for (int slot : {LED_PRESET_1, LED_PRESET_2, LED_VAC_FAN}) {
            EXPECT_EQ(led_Blink_Pending(slot), slot == c.confirmed ? 1 : 0) << "slot " << slot;
        }
        EXPECT_EQ(supervisor_Is_Editing(), 0);
    }
}

TEST_F(Supervisor, TheReleaseEndingAStoringHoldDoesNothing)
{
    enter(0);
    play({{0, PRESS, K_PRESET_2}, {1000, REPEAT, K_PRESET_2}, {2000, REPEAT, K_PRESET_2},
          {2500, REPEAT, K_PRESET_2}});
    ASSERT_EQ(parameter_Get_LockMode(), 1);
    ASSERT_EQ(lock_leds(), "O-O-");
    untouch_all();
    play({{0, RELEASE, K_PRESET_2}});
    EXPECT_EQ(lock_leds(), "wwww");
    // The next release previews again.
    play(tap(K_PRESET_1, 0));
    EXPECT_EQ(lock_leds(), "Os--");
}

TEST_F(Supervisor, StoringLockModeZeroSetsTheBailGovernorToFull)
{
    machine_Bail_Governor_Set(1);
    enter(2);
    play(hold(K_PRESET_2, 0, 2200)); // mode 1 leaves the governor alone
    EXPECT_EQ(machine_Bail_Governor(), 1);
    play(hold(K_PRESET_1, 0, 2200));
    EXPECT_EQ(parameter_Get_LockMode(), 0);
    EXPECT_EQ(machine_Bail_Governor(), 4);
}

TEST_F(Supervisor, ColourDisplayStoresOnTheFirstHoldEvent)
{
    ASSERT_EQ(parameter_Set_ColorLCD_Installed(true), PARAMETER_OK);
    enter(0);
    play({{0, PRESS, K_VACUUM}, {1000, REPEAT, K_VACUUM}});
    EXPECT_EQ(parameter_Get_LockMode(), 2);
    play({{0, RELEASE, K_VACUUM}});
    EXPECT_EQ(supervisor_Lock_Selection(), 2);
}

// -------------------------------------------------------------------------------------------------
// Preset editing: the keys change the edited values, the indicators show them.

// The edited values as the membrane shows them after a run: speed (lit bar LEDs - 1), flow (lit
// flow LEDs), down pressure (0 none, 1, H for 2 or 3, which light the same LEDs), quiet, detergent
// and Ionyx on (x when the Ionyx indicator is off: not installed).
std::string edited()
{
    supervisor_Run();
    int speed = -1;
    for (int i = 0; i < 5; ++i) {
        speed = led_Get_Mode(LED_BATTERY_1 + i) == LED_MODE_ON ? i : speed;
    }
    int flow = 0;
    for (int slot : {LED_FLOW_1, LED_FLOW_2, LED_FLOW_3}) {
        flow += led_Get_Mode(slot) == LED_MODE_ON ? 1 : 0;
    }
    char pressure = led_Get_Mode(LED_DOWN_PRESSURE_1) == LED_MODE_OFF   ? '0'
                    : led_Get_Mode(LED_DOWN_PRESSURE_2) == LED_MODE_OFF ? '1'
                                                                         : 'H';
    char ionyx = led_Get_Mode(LED_IONYX_WATER_ICON) == LED_MODE_OFF      ? 'x'
                 : led_Get_Mode(LED_IONYX_WATER_ACTIVE) == LED_MODE_ON ? '1'
                                                                       : '0';
    return "s" + std::to_string(speed) + " f" + std::to_string(flow) + " p" + pressure + " q" +
           std::to_string(led_Get_Mode(LED_QUIET_ACTIVE) == LED_MODE_ON) + " d" +
           std::to_string(led_Get_Mode(LED_DETERGENT_ACTIVE) == LED_MODE_ON) + " i" + ionyx;
}

TEST_F(Supervisor, EditingKeysChangeTheEditedValues)
{
    const struct {
        const char *name;
        int lock;
        bool options; // quiet, detergent and Ionyx installed
        std::vector<Step> steps;
        std::string edited;
    } cases[] = {
        {"the values of a fresh start", 1, true, {}, "s4 f1 p1 q0 d0 i0"},
        {"no options installed", 1, false, {}, "s4 f1 p1 q0 d0 ix"},
        {"detergent release cycles the speed 4, 0, 1", 1, true, join({tap(K_DETERGENT, 0), tap(K_DETERGENT, 200)}),
         "s1 f1 p1 q0 d0 i0"},
        {"with lock mode 0 the detergent release does nothing", 0, true, tap(K_DETERGENT, 0), "s4 f1 p1 q0 d0 i0"},
        {"detergent held 1.5 s is a release", 2, true, hold(K_DETERGENT, 0, 1500), "s0 f1 p1 q0 d0 i0"},
        {"solution cycles the flow 1, 2, 3, 0", 1, true,
         join({tap(K_SOLUTION, 0), tap(K_SOLUTION, 200), tap(K_SOLUTION, 400)}), "s4 f0 p1 q0 d0 i0"},
        {"down pressure 1, 2", 1, true, tap(K_DOWN_PRESSURE, 0), "s4 f1 pH q0 d0 i0"},
        {"down pressure 1, 2, 3, 1", 1, true,
         join({tap(K_DOWN_PRESSURE, 0), tap(K_DOWN_PRESSURE, 200), tap(K_DOWN_PRESSURE, 400)}), "s4 f1 p1 q0 d0 i0"},
        {"quiet toggles", 1, true, tap(K_QUIET, 0), "s4 f1 p1 q1 d0 i0"},
        {"quiet not installed", 1, false, tap(K_QUIET, 0), "s4 f1 p1 q0 d0 ix"},
        {"detergent held 2 s switches detergent on", 1, true, hold(K_DETERGENT, 0, 2200), "s4 f1 p1 q0 d1 i0"},
        {"and held again off", 1, true, join({hold(K_DETERGENT, 0, 2200), hold(K_DETERGENT, 3000, 2200)}),
         "s4 f1 p1 q0 d0 i0"},
        {"detergent not installed: the hold changes nothing", 1, false, hold(K_DETERGENT, 0, 2200),
         "s4 f1 p1 q0 d0 ix"},
        {"Ionyx on clears detergent on", 1, true, join({hold(K_DETERGENT, 0, 2200), tap(K_IONYX, 3000)}),
         "s4 f1 p1 q0 d0 i1"},
        {"detergent on clears Ionyx on", 1, true, join({tap(K_IONYX, 0), hold(K_DETERGENT, 500, 2200)}),
         "s4 f1 p1 q0 d1 i0"},
        {"Ionyx off leaves detergent off", 1, true, join({tap(K_IONYX, 0), tap(K_IONYX, 200)}), "s4 f1 p1 q0 d0 i0"},
        {"Ionyx not installed", 1, false, tap(K_IONYX, 0), "s4 f1 p1 q0 d0 ix"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        supervisor_Forget();
        ASSERT_EQ(parameter_Set_QuietMode_Installed(c.options), PARAMETER_OK);
        ASSERT_EQ(parameter_Set_DetergentDispense_Installed(c.options), PARAMETER_OK);
        ASSERT_EQ(parameter_Set_IonyxWater_Installed(c.options), PARAMETER_OK);
        enter(c.lock);
        play(tap(K_SOLUTION, 0)); // into editing; the flow stays
        ASSERT_EQ(supervisor_Is_Editing(), 1);
        play(c.steps);
        EXPECT_EQ(edited(), c.edited);
        EXPECT_EQ(supervisor_Is_Editing(), 1);
    }
}

TEST_F(Supervisor, RunShowsNothingInLockSelection)
{
    enter(0);
    untouch_all();
    supervisor_Run();
    EXPECT_EQ(leds({LED_BATTERY_1, LED_FLOW_1, LED_DOWN_PRESSURE_1, LED_QUIET_ACTIVE}), "wwww");
}

TEST_F(Supervisor, SecondDownPressureHoldLeavesEditingAndAReleaseRestartsTheCount)
{
    enter(2);
    play(tap(K_SOLUTION, 0));
    ASSERT_EQ(supervisor_Is_Editing(), 1);
    // One hold event, then the release: the count starts again.
    play({{0, PRESS, K_DOWN_PRESSURE}, {1000, REPEAT, K_DOWN_PRESSURE}, {1500, RELEASE, K_DOWN_PRESSURE}});
    EXPECT_EQ(supervisor_Is_Editing(), 1);
    play({{0, PRESS, K_DOWN_PRESSURE}, {1000, REPEAT, K_DOWN_PRESSURE}});
    EXPECT_EQ(supervisor_Is_Editing(), 1);
    untouch_all();
    play({{2000, REPEAT, K_DOWN_PRESSURE}});
    EXPECT_EQ(supervisor_Is_Editing(), 0);
    // Every LED off, then the lock indicator with the selection.
    EXPECT_EQ(lock_leds(), "O--O");
    EXPECT_EQ(leds({LED_BATTERY_1, LED_FLOW_1, LED_DOWN_PRESSURE_1}), "---");
    play({{2500, REPEAT, K_DOWN_PRESSURE}, {2600, RELEASE, K_DOWN_PRESSURE}});
    EXPECT_EQ(supervisor_Is_Editing(), 0);
    // Back in lock selection the keys preview again; the solution key edits again.
    play(tap(K_PRESET_2, 0));
    EXPECT_EQ(lock_leds(), "O-s-");
    play(tap(K_SOLUTION, 0));
    EXPECT_EQ(supervisor_Is_Editing(), 1);
}

// -------------------------------------------------------------------------------------------------
// Presets: a release loads, a hold stores or resets.

// A preset as "flow down-pressure speed quiet ionyx detergent", "unreadable" when it cannot be read.
std::string preset(int n)
{
    preset_Record_t r{};
    if (!preset_Read(n, &r)) {
        return "unreadable";
    }
    return std::to_string(r.solution_flow) + " " + std::to_string(r.down_pressure) + " " + std::to_string(r.speed) +
           " " + std::to_string(r.quiet_on) + " " + std::to_string(r.ionyx_on) + " " + std::to_string(r.detergent_on);
}

class SupervisorPresets : public Supervisor {
protected:
    void SetUp() override
    {
        Supervisor::SetUp();
        ASSERT_EQ(parameter_Set_QuietMode_Installed(true), PARAMETER_OK);
        ASSERT_EQ(parameter_Set_DetergentDispense_Installed(true), PARAMETER_OK);
        ASSERT_EQ(parameter_Set_IonyxWater_Installed(true), PARAMETER_OK);
        store_all_presets();
    }

    // Every preset apart from the defaults of both modes.
    static void store_all_presets()
    {
        for (int n = 1; n <= 4; ++n) {
            preset_Record_t r{0, 4, 2, 1, 0, 1};
            ASSERT_TRUE(preset_Write(&r, n));
        }
    }

    // Into editing, then edited values that no preset holds: flow 2, down pressure 3, speed 1,
    // quiet on, Ionyx on.
    void edit()
    {
        enter(1);
        play(join({tap(K_SOLUTION, 0), tap(K_SOLUTION, 200), tap(K_DOWN_PRESSURE, 400), tap(K_DOWN_PRESSURE, 600),
                   tap(K_DETERGENT, 800), tap(K_DETERGENT, 1000), tap(K_QUIET, 1200), tap(K_IONYX, 1400)}));
        ASSERT_EQ(edited(), "s1 f2 pH q1 d0 i1");
    }
};

TEST_F(SupervisorPresets, MembraneHoldStoresAfterTwoSecondsAndResetsAfterTen)
{
    const char *const EDITED = "s1 f2 pH q1 d0 i1";
    const struct {
        const char *name;
        std::vector<Step> steps;
        int n;
        std::string stored;
        int saved_blink;    // slot of the save confirmation, -1 none
        std::string after;  // the edited values afterwards
    } cases[] = {
        {"preset 1 held 2 s stores the edited values", hold(K_PRESET_1, 0, 2200), 1, "2 3 1 1 1 0", LED_PRESET_1,
         EDITED},
        {"preset 2 held 2 s", hold(K_PRESET_2, 0, 2200), 2, "2 3 1 1 1 0", LED_PRESET_2, EDITED},
        {"both preset keys held 2 s store preset 3", both_presets(0, 2200), 3, "2 3 1 1 1 0", LED_PRESET_1, EDITED},
        {"vacuum held 2 s stores preset 4", hold(K_VACUUM, 0, 2200), 4, "2 3 1 1 1 0", -1, EDITED},
        {"held 9.6 s: stored, not reset", hold(K_PRESET_2, 0, 9600), 2, "2 3 1 1 1 0", LED_PRESET_2, EDITED},
        // The reset ends with the preset indicator cleared, which ends the save's blinks too.
        {"preset 1 held 10 s: stored, then reset", hold(K_PRESET_1, 0, 10100), 1, "1 1 4 0 1 0", -1, EDITED},
        {"preset 2 reset", hold(K_PRESET_2, 0, 10100), 2, "2 2 4 0 1 0", -1, EDITED},
        {"preset 3 reset", both_presets(0, 10100), 3, "3 3 4 0 1 0", -1, EDITED},
        {"preset 4 reset: flow 3 and down pressure 3", hold(K_VACUUM, 0, 10100), 4, "3 3 4 0 1 0", -1, EDITED},
        // No hold acted: the release loads the preset.
        {"held 1.99 s is a release: preset 1 loaded", hold(K_PRESET_1, 0, 1990), 1, "0 4 2 1 0 1", -1,
         "s2 f0 p0 q1 d1 i0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        supervisor_Forget();
        store_all_presets();
        led_Init(0);
        edit();
        play(c.steps);
        EXPECT_EQ(preset(c.n), c.stored);
        for (int n = 1; n <= 4; ++n) {
            if (n != c.n) {
                EXPECT_EQ(preset(n), "0 4 2 1 0 1") << "preset " << n;
            }
        }
        for (int slot : {LED_PRESET_1, LED_PRESET_2}) {
            bool blinks = slot == c.saved_blink || (c.n == 3 && c.saved_blink >= 0);
            EXPECT_EQ(led_Blink_Pending(slot), blinks ? 1 : 0) << "slot " << slot;
        }
        EXPECT_EQ(edited(), c.after);
    }
}

TEST_F(SupervisorPresets, StoredInTheParameterFile)
{
    edit();
    play(hold(K_VACUUM, 0, 2200));
    std::string file = board.root().read("/mnt/data/parameters.json");
    EXPECT_NE(file.find("\"SolutionFlowPreset4\":2"), std::string::npos) << file;
    EXPECT_NE(file.find("\"DownPressurePreset4\":3"), std::string::npos);
    EXPECT_NE(file.find("\"SpeedPreset4\":1"), std::string::npos);
}

TEST_F(SupervisorPresets, ReleaseLoadsThePresetAndShowsIt)
{
    preset_Record_t r{3, 1, 0, 0, 0, 1};
    ASSERT_TRUE(preset_Write(&r, 2));
    edit();
    play(tap(K_PRESET_2, 0));
    EXPECT_EQ(edited(), "s0 f3 p1 q0 d1 i0");
    EXPECT_EQ(leds({LED_PRESET_1, LED_PRESET_2}), "-O");
    // Any change clears the preset indicator.
    play(tap(K_QUIET, 0));
    EXPECT_EQ(leds({LED_PRESET_1, LED_PRESET_2}), "--");
    EXPECT_EQ(edited(), "s0 f3 p1 q1 d1 i0");
    // Both preset keys load preset 3.
    preset_Record_t three{1, 2, 3, 0, 1, 0};
    ASSERT_TRUE(preset_Write(&three, 3));
    play(both_presets(0, 300));
    EXPECT_EQ(edited(), "s3 f1 pH q0 d0 i1");
    EXPECT_EQ(leds({LED_PRESET_1, LED_PRESET_2}), "OO");
    EXPECT_EQ(preset(2), "3 1 0 0 0 1"); // loading writes nothing
}

TEST_F(SupervisorPresets, StoredOnceUntilAPresetIsLoaded)
{
    edit();
    play(hold(K_PRESET_1, 0, 2200));
    ASSERT_EQ(preset(1), "2 3 1 1 1 0");
    play(tap(K_SOLUTION, 0)); // flow 3
    // Held again: already stored, so the holds do nothing.
    play({{0, PRESS, K_PRESET_1}, {1000, REPEAT, K_PRESET_1}, {2000, REPEAT, K_PRESET_1}, {2500, REPEAT, K_PRESET_1}});
    EXPECT_EQ(preset(1), "2 3 1 1 1 0");
    EXPECT_EQ(edited(), "s1 f3 pH q1 d0 i1");
    // No hold acted, so its release loads the preset, which clears the marks.
    play({{0, RELEASE, K_PRESET_1}});
    EXPECT_EQ(edited(), "s1 f2 pH q1 d0 i1");
    play(tap(K_SOLUTION, 0)); // flow 3
    play(hold(K_PRESET_1, 0, 2200));
    EXPECT_EQ(preset(1), "3 3 1 1 1 0");
}

TEST_F(SupervisorPresets, ColourDisplayResetsOnTheFirstHoldEventAndStoresOnTheNext)
{
    edit();
    ASSERT_EQ(parameter_Set_ColorLCD_Installed(true), PARAMETER_OK);
    play({{0, PRESS, K_PRESET_2}, {1000, REPEAT, K_PRESET_2}});
    EXPECT_EQ(preset(2), "2 2 4 0 1 0");
    play({{2000, REPEAT, K_PRESET_2}, {2100, RELEASE, K_PRESET_2}});
    EXPECT_EQ(preset(2), "2 3 1 1 1 0");
}

TEST_F(SupervisorPresets, StoringForcesUninstalledOptionsOff)
{
    edit();
    play(hold(K_DETERGENT, 0, 2200)); // detergent on, Ionyx off
    ASSERT_EQ(parameter_Set_QuietMode_Installed(false), PARAMETER_OK);
    play(hold(K_PRESET_1, 0, 2200));
    EXPECT_EQ(edited(), "s1 f2 pH q0 d1 i0");
    ASSERT_EQ(parameter_Set_QuietMode_Installed(true), PARAMETER_OK);
    EXPECT_EQ(preset(1), "2 3 1 0 0 1");
}

TEST_F(SupervisorPresets, ResetWritesTheSupervisorDefaults)
{
    const char *const expected[] = {"1 1 4 0 1 0", "2 2 4 0 1 0", "3 3 4 0 1 0", "3 3 4 0 1 0"};
    for (int n = 1; n <= 4; ++n) {
        EXPECT_TRUE(supervisor_Preset_Reset(n));
        EXPECT_EQ(preset(n), expected[n - 1]) << n;
    }
    ASSERT_EQ(parameter_Set_IonyxWater_Installed(false), PARAMETER_OK);
    EXPECT_FALSE(supervisor_Preset_Reset(0));
    EXPECT_FALSE(supervisor_Preset_Reset(5));
}

// -------------------------------------------------------------------------------------------------
// Entry, exit and the application's row.

TEST_F(Supervisor, EntryStopsTheMachineAndExitRemovesTheSink)
{
    ASSERT_EQ(parameter_Set_LockMode(1), PARAMETER_OK);
    propel_Enable_Set(1);
    untouch_all();
    EXPECT_EQ(app_State_Table[SUPERVISOR].enter, supervisor_Enter);
    EXPECT_EQ(app_State_Table[SUPERVISOR].exit, supervisor_Exit);
    EXPECT_EQ(app_State_Table[SUPERVISOR].run, supervisor_Run);
    app_State_Table[SUPERVISOR].enter();
    EXPECT_EQ(keys_Get_Sink(), supervisor_Key_Event);
    EXPECT_EQ(propel_Enable(), 0);
    EXPECT_EQ(supervisor_Is_Editing(), 0);
    EXPECT_EQ(supervisor_Lock_Selection(), 1);
    // Every membrane LED off but the lock indicator.
    EXPECT_EQ(lock_leds(), "O-O-");
    EXPECT_EQ(leds({LED_FLOW_1, LED_ONE_STEP, LED_QUIET_ACTIVE}), "---");

    app_State_Table[SUPERVISOR].exit();
    EXPECT_EQ(keys_Get_Sink(), nullptr);
    EXPECT_EQ(lock_leds(), "----");
}

} // namespace

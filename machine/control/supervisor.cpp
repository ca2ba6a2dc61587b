/*
 * Turns key events into a lock mode choice or into edits of the four operator presets.
 * supervisor_Enter must come first: it installs the key sink and reads the stored lock mode. Each
 * event then goes to one of two handlers, picked by g_editing, which change the shared atomics;
 * supervisor_Run redraws them periodically while editing. Holds write to the parameter store, as
 * does recalling a preset that cannot be read. g_long_press ties a hold to the release that ends
 * it, so one key can carry both actions.
 */
#include "supervisor.h"

#include "display.h"
#include "keys.h"
#include "lion_pack_bms.h"
#include "machine.h"
#include "parameter_accessors.h"
#include "preset.h"
#include "propel.h"

#include <atomic>

namespace {

// Written by the key sink on the main thread, read by the run on Application_Task.
std::atomic<int> g_editing{1};
// The chosen mode, 0 to 2. A preview does not change it.
std::atomic<int> g_lock_selection{0};
std::atomic<uint16_t> g_down_pressure{1};
std::atomic<uint16_t> g_flow{1};
// The detergent key keeps this within 0 to 4.
std::atomic<uint16_t> g_speed{SUPERVISOR_SPEED_MAX};
std::atomic<uint8_t> g_quiet_on{0};
// The key handlers keep this and detergent from both being on; a loaded preset is copied as
// stored, without that check.
std::atomic<uint8_t> g_ionyx_on{0};
std::atomic<uint8_t> g_detergent_on{0};
// Set when a hold event was acted on, so that the release ending that hold does nothing.
std::atomic<bool> g_long_press{false};
// Down-pressure hold events since its last release; wraps like the byte it is.
std::atomic<uint8_t> g_hold_count{0};
// Cleared by loading a preset; set by a successful save or reset, so that the hold events that
// follow do not repeat it.
std::atomic<bool> g_save_done{false};
std::atomic<bool> g_reset_done{false};

// The supervisor's defaults of presets 1..4 (normal mode resets presets 2..4 to other values).
struct Preset_Default {
    uint16_t solution_flow;
    uint16_t down_pressure;
};
// Indexed by preset number minus one, so preset 3 takes entry 2, flow 3 and down pressure 3.
constexpr Preset_Default preset_defaults[PRESET_COUNT] = {{1, 1}, {2, 2}, {3, 3}, {3, 3}};

bool colour_display()
{
    return parameter_Get_ColorLCD_Installed();
}

// A membrane hold acts only from the long-press time; every hold event of the colour display acts.
bool hold_is_long(uint32_t hold_ms)
{
    return hold_ms >= SUPERVISOR_LONG_PRESS_MS || colour_display();
}

// Passes the selection along with the mode to show, so the display can tell a preview from the
// choice in force: mode 1 shown while 0 is selected flashes, while equal values light steadily.
void lock_indicator(int shown)
{
    display_Lock_Mode(shown, g_lock_selection.load());
}

// Ends a change of the edited values: they may no longer match the preset on the indicator, so it
// is cleared.
void tail()
{
    display_Preset(0);
}

// A release of a preset key while editing: the preset into the edited values (reset to the
// defaults first when it cannot be read), and on the indicators.
void preset_recall(int n)
{
    // The reset writes the defaults to the store only, so a second load is needed to bring them
    // into the edited values. If that fails too, the edited values stay as they were.
    if (!supervisor_Preset_Load(n)) {
        supervisor_Preset_Reset(n);
        supervisor_Preset_Load(n);
    }
    supervisor_Preset_Show(n);
    // Loading arms save and reset again for the next hold.
    g_save_done.store(false);
    g_reset_done.store(false);
}

// A hold of a preset key while editing: reset the preset, or store the edited values into it.
void preset_hold(int n, uint32_t hold_ms)
{
    // Reset is tested first. On a membrane with events every 500 ms, the one at 2000 saves, those
    // up to 9500 do nothing because the save is done, and the one at 10000 resets. On the colour
    // display the first event resets, and the next one falls through to the save.
    if (!g_reset_done.load() && (hold_ms > SUPERVISOR_RESET_HOLD_MS || colour_display())) {
        g_long_press = true;
        if (supervisor_Preset_Reset(n)) {
            g_reset_done.store(true);
            tail();
        }
    } else if (!g_save_done.load() && hold_is_long(hold_ms)) {
        // Set even when the write fails, since the release would otherwise load the preset over
        // the edited values. The done flag is set only on success, so a failed save is tried again
        // at the next hold event.
        g_long_press = true;
        if (supervisor_Preset_Save(n)) {
            g_save_done.store(true);
            display_Preset_Saved(n);
        }
    }
}

void start_editing()
{
    // Must come before the update, which returns at once unless editing is set.
    g_editing.store(1);
    display_All_LEDs(0);
    supervisor_Indicators_Update();
}

// Lock choice by a hold in lock selection: 0, 1 or 2, or -1 for the hold that chooses nothing.
void lock_choice(int lock, uint32_t hold_ms)
{
    if (g_long_press || !hold_is_long(hold_ms)) {
        return;
    }
    // Set before the test for -1, so a hold that chooses nothing is used up too and its later
    // events return early.
    g_long_press = true;
    if (lock < 0) {
        return;
    }
    // Under lock 0 the membrane's detergent release no longer changes the speed, so it is put back
    // to 4 here.
    if (lock == 0) {
        g_speed.store(SUPERVISOR_SPEED_MAX);
    }
    // Stored before the indicator is drawn, because lock_indicator reads it; the other order would
    // show the new mode as a preview.
    g_lock_selection.store(lock);
    lock_indicator(lock);
    supervisor_Lock_Mode_Apply(lock);
}

void detergent_hold(uint32_t hold_ms)
{
    if (g_long_press || !hold_is_long(hold_ms)) {
        return;
    }
    // Marked before the option checks, so a hold that changes nothing still keeps its release from
    // stepping the speed.
    g_long_press = true;
    if (!g_editing.load() || !parameter_Get_DetergentDispense_Installed()) {
        return;
    }
    if (g_detergent_on.load() == 1) {
        g_detergent_on.store(0);
    } else {
        g_ionyx_on.store(0);
        g_detergent_on.store(1);
    }
    tail();
}

// Codes acted on in lock selection; false for the codes that only reset the hold counter.
bool lock_selection_event(uint32_t code, uint32_t hold_ms)
{
    switch (code) {
    case SUPERVISOR_KEY_DOWN_PRESSURE:
        lock_indicator(g_lock_selection.load());
        return true;
    case SUPERVISOR_KEY_SOLUTION:
        start_editing();
        return true;
    case SUPERVISOR_KEY_PRESET_1_RELEASE:
    case SUPERVISOR_KEY_PRESET_2_RELEASE:
    case SUPERVISOR_KEY_VACUUM_RELEASE:
        // Only the indicator gets the previewed mode. After a hold that already chose a mode the
        // release shows nothing, and clearing the flag below readies the next press.
        if (!g_long_press) {
            lock_indicator(code == SUPERVISOR_KEY_PRESET_1_RELEASE   ? 0
                           : code == SUPERVISOR_KEY_PRESET_2_RELEASE ? 1
                                                                     : 2);
        }
        g_long_press = false;
        return true;
    case SUPERVISOR_KEY_PRESET_1_HOLD:
        lock_choice(0, hold_ms);
        return true;
    case SUPERVISOR_KEY_PRESET_2_HOLD:
        lock_choice(1, hold_ms);
        return true;
    case SUPERVISOR_KEY_VACUUM_HOLD:
        lock_choice(2, hold_ms);
        return true;
    case SUPERVISOR_KEY_PRESET_3_HOLD:
        lock_choice(-1, hold_ms);
        return true;
    case SUPERVISOR_KEY_DETERGENT_RELEASE:
    case SUPERVISOR_KEY_PRESET_3_RELEASE:
        g_long_press = false;
        return true;
    case SUPERVISOR_KEY_DETERGENT_HOLD:
        detergent_hold(hold_ms);
        return true;
    case SUPERVISOR_KEY_DOWN_PRESSURE_UP:
    case SUPERVISOR_KEY_DOWN_PRESSURE_DOWN:
    case SUPERVISOR_KEY_FLOW_UP:
    case SUPERVISOR_KEY_FLOW_DOWN:
    case SUPERVISOR_KEY_QUIET:
    case SUPERVISOR_KEY_IONYX:
        // These do nothing here but count as known, so they leave the hold counter alone.
        return true;
    default:
        return false;
    }
}

// Codes acted on while editing; false for the codes that only reset the hold counter.
bool editing_event(uint32_t code, uint32_t hold_ms)
{
    switch (code) {
    case SUPERVISOR_KEY_DOWN_PRESSURE: {
        uint16_t level = g_down_pressure.load() + 1;
        // Wraps to 1, not 0: from 3 the level becomes 4 and is stored as 1. A loaded value above 3
        // also returns to 1.
        g_down_pressure.store(level > SUPERVISOR_DOWN_PRESSURE_MAX ? 1 : level);
        tail();
        return true;
    }
    case SUPERVISOR_KEY_DOWN_PRESSURE_UP:
        if (g_down_pressure.load() <= 1) {
            g_down_pressure.store(g_down_pressure.load() + 1);
        }
        tail();
        return true;
    case SUPERVISOR_KEY_DOWN_PRESSURE_DOWN:
        if (g_down_pressure.load() > 1) {
            g_down_pressure.store(g_down_pressure.load() - 1);
        }
        tail();
        return true;
    case SUPERVISOR_KEY_SOLUTION: {
        uint16_t level = g_flow.load() + 1;
        // Unlike down pressure, flow has a zero step: from 3 the level becomes 4 and is stored as
        // 0.
        g_flow.store(level > SUPERVISOR_FLOW_MAX ? 0 : level);
        tail();
        return true;
    }
    case SUPERVISOR_KEY_FLOW_UP:
        if (g_flow.load() <= SUPERVISOR_FLOW_MAX - 1) {
            g_flow.store(g_flow.load() + 1);
        }
        tail();
        return true;
    case SUPERVISOR_KEY_FLOW_DOWN:
        if (g_flow.load() != 0) {
            g_flow.store(g_flow.load() - 1);
        }
        tail();
        return true;
    case SUPERVISOR_KEY_DETERGENT_RELEASE:
        // The speed can change only under lock mode 1 or 2, or with the colour display. From 4 the
        // next step gives 0.
        if (!g_long_press && (g_lock_selection.load() != 0 || colour_display())) {
            uint16_t speed = g_speed.load() + 1;
            g_speed.store(speed > SUPERVISOR_SPEED_MAX ? 0 : speed);
            tail();
        }
        g_long_press = false;
        return true;
    case SUPERVISOR_KEY_DETERGENT_HOLD:
        detergent_hold(hold_ms);
        return true;
    case SUPERVISOR_KEY_QUIET:
        if (parameter_Get_QuietMode_Installed()) {
            g_quiet_on.store(g_quiet_on.load() ? 0 : 1);
        }
        tail();
        return true;
    case SUPERVISOR_KEY_IONYX:
        if (parameter_Get_IonyxWater_Installed()) {
            g_ionyx_on.store(g_ionyx_on.load() ? 0 : 1);
            // Switching Ionyx on puts detergent off; switching it off again does not bring
            // detergent back.
            if (g_ionyx_on.load()) {
                g_detergent_on.store(0);
            }
        }
        tail();
        return true;
    case SUPERVISOR_KEY_PRESET_1_RELEASE:
    case SUPERVISOR_KEY_PRESET_2_RELEASE:
    case SUPERVISOR_KEY_PRESET_3_RELEASE:
        if (!g_long_press) {
            preset_recall(code == SUPERVISOR_KEY_PRESET_1_RELEASE   ? 1
                          : code == SUPERVISOR_KEY_PRESET_2_RELEASE ? 2
                                                                    : 3);
        }
        g_long_press = false;
        return true;
    case SUPERVISOR_KEY_PRESET_1_HOLD:
        preset_hold(1, hold_ms);
        return true;
    case SUPERVISOR_KEY_PRESET_2_HOLD:
        preset_hold(2, hold_ms);
        return true;
    case SUPERVISOR_KEY_PRESET_3_HOLD:
        preset_hold(3, hold_ms);
        return true;
    // The vacuum key stands for preset 4 on a hold only; its release clears the flag and loads
    // nothing.
    case SUPERVISOR_KEY_VACUUM_HOLD:
        preset_hold(4, hold_ms);
        return true;
    case SUPERVISOR_KEY_VACUUM_RELEASE:
        g_long_press = false;
        return true;
    case SUPERVISOR_KEY_DOWN_PRESSURE_HOLD:
        // Acts on the second hold event of one press, because the release sets the count back to
        // 0. Events after that arrive in lock selection and are merely counted.
        if (++g_hold_count == SUPERVISOR_EXIT_HOLDS) {
            g_editing.store(0);
            display_All_LEDs(0);
            lock_indicator(g_lock_selection.load());
        }
        return true;
    default:
        return false;
    }
}

} // namespace

void supervisor_Enter()
{
    keys_Init(keys_Map_Supervisor);
    keys_Set_Sink(supervisor_Key_Event);
    display_All_LEDs(0);
    if (g_editing.load()) {
        supervisor_Indicators_Update();
    }
    // Must precede the lock indicator call at the end, which shows this value as the current
    // choice.
    g_lock_selection.store(parameter_Get_LockMode());
    lion_pack_bms_Keep_Alive_Start();
    machine_Suspend_All(1);
    machine_Vac_Output(0);
    propel_Enable_Set(0);
    // Entry lands in lock selection, whatever sub-mode was active before.
    g_editing.store(0);
    display_All_LEDs(0);
    lock_indicator(g_lock_selection.load());
}

// Undoes just the LEDs and the key sink; the suspended machine and disabled propel stay as
// supervisor_Enter left them.
void supervisor_Exit()
{
    display_All_LEDs(0);
    keys_Set_Sink(nullptr);
}

void supervisor_Run()
{
    supervisor_Indicators_Update();
}

void supervisor_Indicators_Update()
{
    if (!g_editing.load()) {
        return;
    }
    if (parameter_Get_QuietMode_Installed()) {
        display_Quiet(1);
    }
    if (parameter_Get_DetergentDispense_Installed()) {
        display_Detergent(1, 0);
    }
    display_Quiet(g_quiet_on.load() ? 2 : 3);
    display_Detergent(g_detergent_on.load() ? 2 : 3, 0);
    if (!parameter_Get_IonyxWater_Installed()) {
        display_Ionyx(0);
    } else {
        // While the option is installed, 2 stands for on and 1 for off; 0 above is used when it is
        // not installed.
        display_Ionyx(g_ionyx_on.load() ? 2 : 1);
    }
    display_Down_Pressure(g_down_pressure.load(), 1);
    display_Flow(g_flow.load(), 1);
    display_Speed(g_speed.load());
}

void supervisor_Key_Event(uint32_t code, uint32_t kind, const void *payload)
{
    uint32_t hold_ms = 0;
    // The payload is read only for this kind, and must then point to a 32-bit value. Otherwise the
    // hold time stays 0, which on a membrane is too short to act.
    if (kind == KEYS_PAYLOAD_MS && payload != nullptr) {
        hold_ms = *static_cast<const uint32_t *>(payload);
    }
    // Handled before the dispatch, so the count restarts in both sub-modes.
    if (code == SUPERVISOR_KEY_DOWN_PRESSURE_RELEASE) {
        g_hold_count = 0;
        return;
    }
    if (code == SUPERVISOR_KEY_DOWN_PRESSURE_HOLD && !g_editing.load()) {
        ++g_hold_count;
        return;
    }
    bool known = g_editing.load() ? editing_event(code, hold_ms) : lock_selection_event(code, hold_ms);
    if (!known) {
        g_hold_count = 0;
    }
}

void supervisor_Lock_Mode_Apply(int lock)
{
    // The governor is set before the store is tried and is not put back if the store refuses the
    // mode.
    if (lock == 0) {
        machine_Bail_Governor_Set(SUPERVISOR_SPEED_MAX);
    }
    if (parameter_Set_LockMode(lock) == PARAMETER_OK) {
        display_Lock_Mode_Saved(lock);
    }
}

bool supervisor_Preset_Load(int n)
{
    preset_Record_t record{};
    // Nothing is copied until the read succeeds, so a failure leaves the edited values untouched.
    if (!preset_Read(n, &record)) {
        return false;
    }
    g_flow.store(record.solution_flow);
    g_down_pressure.store(record.down_pressure);
    g_speed.store(record.speed);
    g_quiet_on.store(record.quiet_on);
    g_ionyx_on.store(record.ionyx_on);
    g_detergent_on.store(record.detergent_on);
    return true;
}

bool supervisor_Preset_Save(int n)
{
    // Options are cleared in the edited values before the record is filled, so the store and the
    // indicators agree. With quiet on but no longer installed, both end up 0.
    if (!parameter_Get_DetergentDispense_Installed()) {
        g_detergent_on.store(0);
    }
    if (!parameter_Get_IonyxWater_Installed()) {
        g_ionyx_on.store(0);
    }
    if (!parameter_Get_QuietMode_Installed()) {
        g_quiet_on.store(0);
    }
    preset_Record_t record{};
    record.solution_flow = g_flow.load();
    record.down_pressure = g_down_pressure.load();
    record.speed = g_speed.load();
    record.quiet_on = g_quiet_on.load();
    record.ionyx_on = g_ionyx_on.load();
    record.detergent_on = g_detergent_on.load();
    return preset_Write(&record, n);
}

bool supervisor_Preset_Reset(int n)
{
    // Keeps n - 1 inside preset_defaults. The edited values are not touched by a reset; a caller
    // that wants them must load afterwards.
    if (n < 1 || n > PRESET_COUNT) {
        return false;
    }
    preset_Record_t record{};
    record.solution_flow = preset_defaults[n - 1].solution_flow;
    record.down_pressure = preset_defaults[n - 1].down_pressure;
    record.speed = SUPERVISOR_SPEED_MAX;
    record.quiet_on = 0;
    record.ionyx_on = parameter_Get_IonyxWater_Installed() ? 1 : 0;
    record.detergent_on = 0;
    return preset_Write(&record, n);
}

bool supervisor_Preset_Show(int n)
{
    display_Preset(n);
    return true;
}

int supervisor_Is_Editing()
{
    return g_editing.load();
}

int supervisor_Lock_Selection()
{
    return g_lock_selection.load();
}

// Resets only the variables here; the stored parameters, the key sink and the LEDs are left to the
// caller.
void supervisor_Forget()
{
    g_editing.store(1);
    g_lock_selection.store(0);
    g_down_pressure.store(1);
    g_flow.store(1);
    g_speed.store(SUPERVISOR_SPEED_MAX);
    g_quiet_on.store(0);
    g_ionyx_on.store(0);
    g_detergent_on.store(0);
    g_long_press.store(false);
    g_hold_count.store(0);
    g_save_done.store(false);
    g_reset_done.store(false);
}

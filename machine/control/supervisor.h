// Supervisor set-up mode: entered at power-up by holding the down-pressure key. The machine does
// not clean here (scrub system suspended, vacuum off, propel disabled); a supervisor chooses the
// lock mode (General/LockMode) that limits the operator in normal mode, and edits the four operator
// presets offline. Two sub-modes: lock selection (on entry) and preset editing (the solution key
// enters it; the second hold event of the down-pressure key leaves it).
//
// Lock selection: a release of preset key 1, preset key 2 or the vacuum key previews lock mode 0, 1
// or 2 (flashing); holding the key stores it and flashes the confirmation. On the membrane a hold
// counts only from SUPERVISOR_LONG_PRESS_MS; with the colour display the first hold event counts.
// Preset editing: the keys change the edited values (down pressure, flow, speed, quiet, Ionyx,
// detergent); a release of a preset key loads that preset into them; holding a preset key stores
// them into it (membrane: from 2 s) or resets it to the supervisor defaults (membrane: held past
// SUPERVISOR_RESET_HOLD_MS; colour display: the first hold event).
//
// Callers: the application state machine runs entry, exit and run (SUPERVISOR row, 50 ms) on
// Application_Task; the key layer calls supervisor_Key_Event on the scheduler's main thread. The
// edited values and flags are atomic words shared by the two threads; no lock is taken here (the
// parameter accessors take the store's mutex inside their calls). Persists General/LockMode and,
// through the presets, their six parameters each. Changes take effect in normal mode after the
// next start.
#pragma once

#include <cstdint>

enum : uint32_t {
    SUPERVISOR_PERIOD_MS = 50,
    SUPERVISOR_LONG_PRESS_MS = 2000, // membrane holds shorter than this do nothing
    SUPERVISOR_RESET_HOLD_MS = 9999, // a membrane preset hold longer than this resets the preset
    SUPERVISOR_EXIT_HOLDS = 2,       // down-pressure hold events that leave preset editing
    SUPERVISOR_DOWN_PRESSURE_MAX = 3,
    SUPERVISOR_FLOW_MAX = 3,
    SUPERVISOR_SPEED_MAX = 4,
};

// Event codes of the supervisor key map.
enum : uint32_t {
    SUPERVISOR_KEY_DOWN_PRESSURE = 1,
    SUPERVISOR_KEY_DOWN_PRESSURE_UP = 2,   // no key raises it
    SUPERVISOR_KEY_DOWN_PRESSURE_DOWN = 3, // no key raises it
    SUPERVISOR_KEY_SOLUTION = 4,
    SUPERVISOR_KEY_FLOW_UP = 5,   // no key raises it
    SUPERVISOR_KEY_FLOW_DOWN = 6, // no key raises it
    SUPERVISOR_KEY_DETERGENT_RELEASE = 9,
    SUPERVISOR_KEY_DETERGENT_HOLD = 10,
    SUPERVISOR_KEY_DOWN_PRESSURE_RELEASE = 11,
    SUPERVISOR_KEY_QUIET = 12,
    SUPERVISOR_KEY_IONYX = 14,
    SUPERVISOR_KEY_PRESET_1_RELEASE = 15,
    SUPERVISOR_KEY_PRESET_1_HOLD = 16,
    SUPERVISOR_KEY_PRESET_2_RELEASE = 17,
    SUPERVISOR_KEY_PRESET_2_HOLD = 18,
    SUPERVISOR_KEY_PRESET_3_RELEASE = 19, // both preset keys
    SUPERVISOR_KEY_PRESET_3_HOLD = 20,
    SUPERVISOR_KEY_DOWN_PRESSURE_HOLD = 24,
    SUPERVISOR_KEY_VACUUM_RELEASE = 37,
    SUPERVISOR_KEY_VACUUM_HOLD = 38, // lock mode 2, or preset 4
};

// The SUPERVISOR row of the application's state table.
void supervisor_Enter();
void supervisor_Exit();
void supervisor_Run();

// Key sink of the mode: (event code, payload kind, payload); kind 4 (KEYS_PAYLOAD_MS) carries the
// hold time in ms, any other kind counts as a hold time of 0.
void supervisor_Key_Event(uint32_t code, uint32_t kind, const void *payload);

// While editing: the edited values and the installed options on the indicators. Nothing in lock
// selection.
void supervisor_Indicators_Update();

// Stores lock mode 0..2 in General/LockMode (lock 0 also sets the bail governor to 4); flashes the
// confirmation only when the store took it.
void supervisor_Lock_Mode_Apply(int lock);

// Preset n (1..4) and the edited values. Load: the stored preset into the edited values; false
// when it cannot be read. Save: the edited values into the preset, with quiet, Ionyx and detergent
// forced off (in the edited values too) for options not installed. Reset: the supervisor's
// defaults (flow and down pressure 1, 2, 3, 3 for presets 1..4; speed 4; quiet and detergent off;
// Ionyx on when installed); false and nothing written for other n. Save and reset are true only
// when every write succeeded. Show: the preset on the preset indicator; true.
bool supervisor_Preset_Load(int n);
bool supervisor_Preset_Save(int n);
bool supervisor_Preset_Reset(int n);
bool supervisor_Preset_Show(int n);

// 1 while editing presets, 0 in lock selection; the lock mode being shown or chosen (0..2).
int supervisor_Is_Editing();
int supervisor_Lock_Selection();

// Tests: every value back to its value in a fresh process.
void supervisor_Forget();

// Normal mode: the operating mode in which the operator cleans. Its entry prepares the machine
// modules and starts the 1250 ms lamp test; its run (every 50 ms) steps the scrub system,
// solution control and battery watering and, after the lamp test, refreshes the operator's
// indicators; its exit parks the scrub system. The key sink normal_Key_Event turns operator events (membrane keys or colour
// display buttons, already mapped to event codes by the key layer) into machine actions through
// normal_Event_Table, which also says which events a lock mode refuses. Also here: the solution
// flow level with its three cached flow tables, the detergent settings' end, the operator-login
// reset, the lithium-ion battery configuration and the model constants of the Ionyx set-up.
//
// Threads: normal_Enter, normal_Exit and normal_Run run on Application_Task (the NORMAL row of
// app_State_Table); normal_Key_Event, normal_Login_Reset and the soft-timer 14 callback run on the
// scheduler's main thread; machine_Lithium_Ion_Configure runs where the pack or the charger finds
// a lithium-ion pack. The settings state they share is made of single atomic words; no lock is
// taken here (the parameter store, the LED manager and the GUI link take their own inside their
// calls). Soft timers 12 (lamp test), 14 (detergent indication) and 23 (cell status) are this
// module's.
// Persists through the parameter store: ScrubController/SolutionFlow, IonyxWater/IonyxWater,
// DetergentDispense/DetergentDispense, General/PresetSelected (through preset_Select) and, in
// machine_Lithium_Ion_Configure, the Battery and LithiumIonBattery settings of a pack.
#pragma once

#include "solctrl.h"

#include <cstdint>

// Model constants: what the Ionyx module's node set-up writes to its 0x3222/4 and 0x31D2/2.
// (The scrub motor's full voltage is machine_Full_Voltage in machine.h.)
constexpr uint16_t ionyx_Default_3222_4() { return 25000; }
constexpr uint16_t ionyx_Default_31D2_2() { return 2160; }

enum : uint32_t {
    NORMAL_LAMP_TEST_MS = 1250,          // soft timer 12
    NORMAL_DETERGENT_INDICATION_MS = 15000, // soft timer 14
    NORMAL_CELL_REFRESH_MS = 30000,      // soft timer 23
    NORMAL_HOLD_SAVE_MS = 2000,          // a membrane preset key held this long saves the preset
    NORMAL_HOLD_RESET_MS = 9999,         // held longer than this it resets the preset
    NORMAL_DETERGENT_HOLD_MS = 2000,     // the membrane detergent key's hold for continuous mode
    NORMAL_FAULT_DETERGENT_EMPTY = 0x0781,
    NORMAL_FAULT_ESTOP = 0xFFF0,
    NORMAL_FLOW_LEVELS = 4,              // Off, Low, Medium, High
};

// Which lock modes (General/LockMode index 0..2) refuse an event.
enum normal_Lock_t : uint8_t {
    NORMAL_LOCK_NONE = 0,   // never refused
    NORMAL_LOCK_ADJUST = 1, // refused in lock mode 2 (the operator's adjustments)
    NORMAL_LOCK_PRESET = 2, // refused in every lock mode but 0 (saving and resetting presets)
};

// One row of the key sink's event table: the event code, the lock that refuses it, the action
// with its argument and the hold time in milliseconds (0 without a hold payload).
struct normal_Event_Row_t {
    uint32_t code;
    normal_Lock_t lock;
    void (*action)(int arg, uint32_t hold_ms);
    int arg;
};
extern const normal_Event_Row_t normal_Event_Table[];
extern const int normal_Event_Table_Size;

// The NORMAL row of the state table.
void normal_Enter();
void normal_Run();
void normal_Exit();

// Key sink while NORMAL is active: (event code, payload kind, payload). Kind 4 (KEYS_PAYLOAD_MS)
// points at an unsigned 32-bit hold time; any other kind counts as hold time 0. Codes without a
// row do nothing.
void normal_Key_Event(uint32_t code, uint32_t kind, const void *payload);

// Shows the installed options as available, the battery type and the indicator test; starts the
// lamp test (soft timer 12) and, with telemetry, the cell-status refresh (soft timer 23).
void normal_Lamp_Test();
// One refresh of the operator's indicators (after the lamp test, every run).
void normal_Indicators_Update();
// The Ionyx indicator's value for a water-conditioning status (IONYX_STATUS_ values, 9 for an
// expired conditioner): 0 -> 0, 2 -> 2, 3 -> 3, 4 -> 8, 6 -> 6, 7 and 8 -> 4, 9 -> 10, else 1.
int normal_Ionyx_Display(uint32_t status);
// Soft timer 14's expiry: the detergent indication ends and so do the detergent settings.
void normal_Detergent_Timeout();
// One step of the Ionyx module's flow-selection input with the value it reads now: each new
// non-zero value moves the flow level on (1, 2, 3, 1 ...), a 0 re-arms it.
void normal_Ionyx_Flow_Key(uint8_t input);
// The same step with the flow-selection input the module reports (0x3241/1 of node 11).
void normal_Ionyx_Flow_Key_Poll();
// Operator login on the colour display: one-step, vacuum, detergent and quiet mode off.
void normal_Login_Reset();

// The solution flow level 0..3 (Off, Low, Medium, High) and its setter (no apply, no save).
uint16_t normal_Flow_Level();
void normal_Flow_Level_Set(uint16_t level);
// The cached flow rates of the current level (solution, Ionyx, detergent).
solctrl_Flow_Rates_t normal_Flow_Rates();

// Applies the current flow level; with save it is also stored in ScrubController/SolutionFlow.
void solution_Flow_Apply(bool save);
// Leaves the detergent settings: DetergentDispense off, the stored down pressure and flow level
// back, the flow applied and stored.
void detergent_Settings_End();
// Settings of a lithium-ion pack with its own battery management: profile 187, no capacity, no
// buzzer, 5 % low-battery threshold, the pack's module count, battery type 6.
void machine_Lithium_Ion_Configure();

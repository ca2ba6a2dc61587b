// Manual service mode: a technician switches the machine's loads on and off one at a time and
// watches their voltages, duty cycles and currents. Entered at power-up by holding the one-step
// key, or from normal operation when the GUI asks for it (the request flag below, which the
// application state machine's normal check reads; nothing clears it during a process).
//
// With the colour display the mode shows nine service pages, one 32-character line each, that the
// technician steps through with GUI buttons; the line is resent once a second and at once after
// any page request. With the membrane keypad the keys toggle the loads directly, the LEDs show
// them, and the mode starts with a 1250 ms lamp test (soft timer 12) during which nothing runs.
// The scrub system and head state machines stay suspended: the head actuator is run by the bail
// switch (input slot 14) towards the chosen direction's limit. The emergency stop (input slot 17)
// is looked at from the first pass, the lamp test included: it switches every manual load off
// once and latches for the rest of the process; while it is pressed no key and no bail pull
// switches a load on, even before a pass has seen it.
//
// Threads: manual_Enter, manual_Exit and manual_Run are the MANUAL row of the application state
// table and run on Application_Task; manual_Key_Event and the bail-switch callbacks run on the
// scheduler's main thread (Inputs_Task, the GUI link's task). Every word they share is an atomic;
// no lock of its own (the parameter store, the LED manager, the GUI link and the CAN manager take
// theirs inside their calls, never nested from here). Soft timers 12 (lamp test), 14 (detergent
// indication) and 22 (page refresh) are used while the mode runs.
// Persists DetergentDispense/DetergentDispense and IonyxWater/IonyxWater (at entry and on their
// toggles) through the parameter store.
#pragma once

#include <cstdint>

enum {
    MANUAL_PAGE_COUNT = 9,
    MANUAL_LINE_LENGTH = 32,          // characters of a page line, without the terminating NUL
    MANUAL_LAMP_TEST_MS = 1250,       // soft timer 12
    MANUAL_PAGE_REFRESH_MS = 1000,    // soft timer 22
    MANUAL_DETERGENT_EMPTY_MS = 15000, // soft timer 14
    MANUAL_ACTUATOR_SPEED = 700,      // 0.1 %: the bail-driven runs to a limit
    MANUAL_ACTUATOR_THRESHOLD = 500,  // 0.01 A: actuator current threshold in manual mode
    MANUAL_SCRUB_MOTOR_VOLTAGE = 2400, // 0.01 V
    MANUAL_WATER_PUMP_VOLTAGE = 1200, // 0.01 V
    MANUAL_FLOW_LEVELS = 4,           // off, low, medium, high
};

// Event codes of the manual key map (keys_Map_Manual); GUI buttons 0x8029..0x802D raise 31..35.
enum manual_Key_Code_t : uint32_t {
    MANUAL_KEY_DIRECTION = 1,   // down-pressure key
    MANUAL_KEY_FLOW_CYCLE = 4,  // solution key
    MANUAL_KEY_FLOW_UP = 5,
    MANUAL_KEY_FLOW_DOWN = 6,
    MANUAL_KEY_DETERGENT = 9,
    MANUAL_KEY_QUIET = 12,
    MANUAL_KEY_SCRUB_MOTOR = 13, // one-step key
    MANUAL_KEY_IONYX = 14,
    MANUAL_KEY_PAGE_PREVIOUS = 31,
    MANUAL_KEY_PAGE_NEXT = 32,
    MANUAL_KEY_PAGE_ACTION = 33,
    MANUAL_KEY_ADJUST_UP = 34,
    MANUAL_KEY_ADJUST_DOWN = 35,
    MANUAL_KEY_VACUUM = 37,
    MANUAL_KEY_WATER_PUMP = 39, // preset key 1
};

// Actuator direction flag.
enum {
    MANUAL_DIRECTION_EXTEND = 0,  // shown as 'E'
    MANUAL_DIRECTION_RETRACT = 1, // shown as 'R'
};

// One service page: the line template (exactly MANUAL_LINE_LENGTH characters), the operation that
// fills the measured values into a copy of it, the page's action (none: nullptr) and its adjust
// operation, which receives the up and down requests (none: nullptr).
struct manual_Page_t {
    const char *title;
    void (*format)(char *line);
    void (*action)(void);
    void (*adjust)(int up, int down);
};

// M01 actuator, M02 scrub motor, M04 normal vacuum, M05 quiet vacuum, M06 water valve, M07
// detergent pump, M09 Ionyx pump, M10 Ionyx cell, M11 battery-watering pump.
extern const manual_Page_t manual_Pages[MANUAL_PAGE_COUNT];

// The manual-mode request flag: set by the GUI link (command 2), read by the normal check.
void manual_Mode_Request(bool requested);
bool manual_Mode_Requested();

// The MANUAL row of the application state table (period 50 ms).
void manual_Enter();
void manual_Exit();
void manual_Run();

// Key sink of the mode (code, payload kind, payload): clears the five page requests, then acts on
// the code (manual_Key_Code_t); other codes do nothing.
void manual_Key_Event(uint32_t code, uint32_t kind, const void *payload);

// Membrane entry: every indicator lit, the options' indicators on, lamp-test timer started.
void manual_Lamp_Test();
// Takes the page requests: next and previous move the page (wrapping), action runs the page's
// action; each marks the line for redrawing.
void manual_Page_Step();
// The current page's adjust operation with (up, down).
void manual_Page_Adjust(int up, int down);
// With the colour display manual_Page_Show, else manual_Indicators_Update.
void manual_Display_Update();
// Sends the current page's line when it is marked for redrawing or the refresh timer has expired
// (then restarts the timer); " EMERGENCY STOP " while the emergency-stop latch is set.
void manual_Page_Show();
// Membrane: flow, battery, detergent, watering and Ionyx indicators.
void manual_Indicators_Update();

// The line of page index (0..MANUAL_PAGE_COUNT - 1) as it reads now: MANUAL_LINE_LENGTH
// characters and a NUL into line (MANUAL_LINE_LENGTH + 1 bytes). Other indexes give an empty text.
void manual_Page_Line(int index, char *line);
// The two duty digits of the pages M07..M11: duty / 100 and duty / 10 mod 10 of a duty cycle in
// 0.1 %, "99" from 1000 up.
void manual_Duty_Digits(uint32_t tenths, char *out);

// The loads (each switches its load, its flag and its indicator; options that are not installed
// do nothing, quiet shows off).
void manual_Scrub_Motor_Toggle();
void manual_Vac_Toggle();
void manual_Quiet_Toggle();
void manual_Valve_Toggle();
void manual_Detergent_Toggle();
void manual_Ionyx_Toggle();
void manual_Water_Pump_Toggle();

// Adjusts: the actuator direction (only while it is not running: up retract, down extend), and
// the flow level (up + 1 to at most 3, else down - 1 to at least 0, then applied).
void manual_Actuator_Direction_Adjust(int up, int down);
void manual_Flow_Adjust(int up, int down);
// The cached flow tables' row of the current flow level to solution control, and the level to
// the Ionyx module's flow indicator.
void manual_Flow_Apply();

// Input slot 14 callbacks: run the actuator to the selected direction's limit, and stop it.
void manual_Bail_Active(int slot);
void manual_Bail_Inactive(int slot, uint32_t ms);

// State readers (console, tests).
int manual_Page_Index();
int manual_Flow_Level();
int manual_Actuator_Direction();
bool manual_Actuator_Running();
bool manual_Estop_Latched();

// Tests: everything back to the values at process start (the latch and the request included).
void manual_Reset();

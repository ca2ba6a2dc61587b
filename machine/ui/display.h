// Display screens and indicators: the one place where the machine's state becomes operator output.
//
// Each indicator has one setter that the modes call with a small state value. With the colour
// display (ColorLCD/Installed) the setter sends a GUI message through the GUI link (tarvel_);
// otherwise it sets the membrane keypad's LEDs through the LED manager (led_). Most setters
// remember the last value and send nothing while it does not change; the membrane LEDs of several
// indicators are set on every call. Also here: the screen commands of the colour display, the
// indicator test, the five-LED battery, charge and speed bar, the display of the most severe fault
// (a GUI message, or a blink code on the bar), firmware-update progress and the supervisor's
// lock-mode selection.
//
// Callers: the mode runs on the application thread, key and GUI handlers on the main thread, the
// firmware transfer. The caches are atomic words without a lock (a setter racing itself on two
// threads may send a value twice, never a torn one). The LED manager and the GUI link take their
// own locks; nothing here holds a lock while calling them. Reads ColorLCD/Installed,
// Telemetry/CellSignalStrength, the battery type and the fault severities. Nothing is persisted.
#pragma once

#include <cstdint>

// GUI message ids sent by the setters.
enum display_Message_t {
    DISPLAY_MSG_ONE_STEP = 1,
    DISPLAY_MSG_FLOW = 3,
    DISPLAY_MSG_DOWN_PRESSURE = 4,
    DISPLAY_MSG_FAULT = 8,
    DISPLAY_MSG_DETERGENT = 31,
    DISPLAY_MSG_BATTERY = 32,
    DISPLAY_MSG_CHARGE_LEVEL = 33,
    DISPLAY_MSG_QUIET = 34,
    DISPLAY_MSG_IONYX = 35,
    DISPLAY_MSG_PARKING_BRAKE = 36,
    DISPLAY_MSG_CELL = 37,
    DISPLAY_MSG_FIRMWARE = 38,
    DISPLAY_MSG_PRESET = 39,
    DISPLAY_MSG_PRESET_SAVED = 40,
    DISPLAY_MSG_SPEED = 41,
    DISPLAY_MSG_TEXT_LINE = 55,
    DISPLAY_MSG_BRUSH_EJECT = 58,
    DISPLAY_MSG_OPERATOR_PRESENCE = 59,
    DISPLAY_MSG_MAGNETIC_HEAD = 60,
    DISPLAY_MSG_VACUUM = 61,
    DISPLAY_MSG_WATERING = 62,
    DISPLAY_MSG_SPARE = 80,
    DISPLAY_MSG_BATTERY_TYPE = 82,
    DISPLAY_MSG_SPARE_VALUE = 84,
    DISPLAY_MSG_SCREEN = 0x1000,
};

// Screen commands (message 0x1000).
enum {
    DISPLAY_SCREEN_INDICATOR_TEST = 1,
    DISPLAY_SCREEN_CHARGING = 2,
    DISPLAY_SCREEN_FIRMWARE = 5,
    DISPLAY_SCREEN_MANUAL = 6,
};

enum {
    DISPLAY_TEXT_LINE_BYTES = 32, // bytes of a service page line on the channel
};

// What the membrane shows for a fault code (one row of the blink-code table).
enum display_Blink_Action_t : uint8_t {
    DISPLAY_BLINK_BAR,            // bar code
    DISPLAY_BLINK_BAR_BATTERY_1,  // bar code, then BATTERY_1 ON
    DISPLAY_BLINK_FLASH_BATTERY_1, // flashing bar code, then BATTERY_1 ON
    DISPLAY_BLINK_FLASH_BATTERY_5, // flashing bar code, then BATTERY_5 ON
    DISPLAY_BLINK_WATERING_FLASH, // latches the watering code; flashing bar code
    DISPLAY_BLINK_WATERING_END,   // latches the watering code; the fault display ends
    DISPLAY_BLINK_IONYX_END,      // latches the Ionyx code; the fault display ends
    DISPLAY_BLINK_END,            // the fault display ends
    DISPLAY_BLINK_SERVICE_OFF_END, // SERVICE_LED OFF; the fault display ends
};

// Fault codes first..last (inclusive) and what they show.
struct display_Blink_Row_t {
    uint16_t first;
    uint16_t last;
    display_Blink_Action_t action;
    uint8_t bits; // the bar code 0..31 (unused by the rows that end the display)
};

struct display_Code_Range_t {
    uint16_t first;
    uint16_t last;
};

// The tables (display_table.cpp): the membrane blink codes, the colour display's fault filter
// lists (codes that latch the Ionyx code, codes neither sent nor latched, codes that latch the
// watering code; none of them is sent), and the slots the indicator test switches, in order.
extern const display_Blink_Row_t display_Blink_Codes[];
extern const int display_Blink_Code_Count;
extern const display_Code_Range_t display_Gui_Ionyx_Latch[];
extern const int display_Gui_Ionyx_Latch_Count;
extern const display_Code_Range_t display_Gui_Silent[];
extern const int display_Gui_Silent_Count;
extern const display_Code_Range_t display_Gui_Watering_Latch[];
extern const int display_Gui_Watering_Latch_Count;
extern const int display_Indicator_Test_Slots[];
extern const int display_Indicator_Test_Slot_Count;

// The blink-code row of a fault code, nullptr when the table does not list it.
const display_Blink_Row_t *display_Blink_Code_Find(uint16_t code);

// Start-up (app_Init): colour display: backlight on. Membrane: slots 6..57 OFF, the fault display
// reset, backlight off.
void display_Init();
// Membrane only: slots 6..57 ON (on non-zero) or OFF.
void display_All_LEDs(int on);
// Colour display: screen command 1 when on is non-zero. Membrane: every indicator of the test
// list ON or OFF, the fault display reset.
void display_Indicator_Test(int on);
void display_Manual_Screen();
void display_Charge_Screen();

// Indicators. Values as the modes pass them (2 on, 3 off, 5 refused ...).
void display_One_Step(int value);
void display_Vacuum(int value);
void display_Brush_Eject(int value);
void display_Operator_Presence(int value); // sent on either kind of display
void display_Magnetic_Head(int value);     // sent on either kind of display
void display_Propel_Direction(int value);  // LEDs on either kind of display
// -1 after an operator login: the GUI gets 0xFFFFFFFF and the next real value is sent again.
void display_Quiet(int value);
void display_Down_Pressure(int level, int mode); // mode 6 reduced automatically, 1 normal, 0 none
void display_Flow(int level, int mode);
void display_Speed(int level);
void display_Preset(int value);
void display_Preset_Saved(int preset);
void display_Preset_Cleared(int preset);
void display_Ionyx(int status);
void display_Watering(int status);
void display_Cell(int registration);
void display_Detergent(int state, int seconds);
void display_Battery(int level, int cutoff);
void display_Battery_Type(int type);
void display_Charge_Level(int level);
void display_Fault(int code, int warning);
void display_Text_Line(const char *text);
void display_Parking_Brake(int value);
void display_Spare(int value);
void display_Spare_Value(int value);

// Firmware transfer to a node (target): progress in 0.1 %, or a stage (0 ends the firmware
// screen, 1 done). Return 0. The three firmware setters show nothing while the machine is on the
// charger and an image is being applied.
int display_Firmware_Progress(int target, int progress);
int display_Firmware_State(int target, int state);
// Membrane: SERVICE_LED ON, BATTERY_1 ON and the target's bar LEDs flashing (flag set) or OFF.
void display_Firmware_LEDs(int target, int flag);

// Supervisor lock-mode selection (membrane only): mode 0..2 steady when it is the current one,
// slow flash otherwise; the saved form adds three blinks.
void display_Lock_Mode(int mode, int current);
void display_Lock_Mode_Saved(int mode);

// The five bar LEDs (membrane only): bit 0 on BATTERY_5 .. bit 4 on BATTERY_1.
void display_Bar_Code(int bits);
void display_Bar_Code_Flashing(int bits);
void display_Bar_Off();

// Tests: every cache back to its value in a fresh process.
void display_Forget();

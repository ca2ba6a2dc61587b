// LED manager: the 58 indicator slots (the board's six GPIO LEDs and the membrane keypad's LEDs),
// their display modes (off, on, twelve blink patterns), inversion, blink bursts and the one
// running-light sequence, turned into on/off decisions eight times a second and faded on and off
// in five brightness steps.
//
// Callers: the display setters (application thread), the CAN activity LED and key handlers (main
// thread), the service console. They take the LED mutex; LED_Task (its own thread, task slot 8)
// holds the same mutex only while it evaluates a cycle's modes into lit flags. The fade that follows
// (five passes with 10 ms pauses, the board layer's brightness writes) runs without it: it reads
// the lit flags and brightness levels, atomics that only LED_Task writes, so a file write that
// takes long on a loaded machine never keeps the main thread's tasks waiting. The override and
// freeze flags are atomics read without the lock. Nothing is persisted.
#pragma once

#include <cstdint>

enum led_Mode_t {
    LED_MODE_OFF = 0,
    LED_MODE_ON = 1,
    LED_MODE_SLOW_FLASH = 2,
    LED_MODE_FLASH = 3,
    LED_MODE_FAST_FLASH = 4,
    LED_MODE_DOUBLE_FLASH = 5,
    LED_MODE_TRIPLE_FLASH = 6,
    LED_MODE_WINK = 7,
    LED_MODE_LONG_WINK = 8,
    LED_MODE_SLOWEST_FLASH = 9,
    LED_MODE_WINK_SLOW = 10,
    LED_MODE_LONG_WINK_SLOW = 11,
    LED_MODE_QUADRUPLE_FLASH = 12,
    LED_MODE_PENTA_FLASH = 13,
};

// Indicator slots by name (the board layer's LED name table spells them without the prefix).
enum led_Slot_Name_t {
    LED_HEARTBEAT = 0,
    LED_CAN = 1,
    LED_FORWARD = 2,
    LED_REVERSE = 3,
    LED_HOPPER_ROLL_IN = 4,
    LED_HOPPER_ROLL_OUT = 5,
    LED_BATTERY_1 = 6,
    LED_BATTERY_2 = 7,
    LED_BATTERY_3 = 8,
    LED_BATTERY_4 = 9,
    LED_BATTERY_5 = 10,
    LED_SERVICE_LED = 11,
    LED_DETERGENT_ACTIVE = 12,
    LED_DETERGENT_ICON = 13,
    LED_DOWN_PRESSURE_1 = 14,
    LED_DOWN_PRESSURE_2 = 15,
    LED_DOWN_PRESSURE_3 = 16,
    LED_IONYX_WATER_BLUE_1 = 17,
    LED_IONYX_WATER_BLUE_2 = 18,
    LED_IONYX_WATER_RED = 19,
    LED_FLOW_1 = 20,
    LED_FLOW_2 = 21,
    LED_FLOW_3 = 22,
    LED_ZENLO_LED = 23,
    LED_PARKING_BRAKE = 24,
    LED_PRESET_1 = 25,
    LED_PRESET_2 = 26,
    LED_PRESET_3 = 27,
    LED_QUIET_ACTIVE = 28,
    LED_QUIET_ICON = 29,
    LED_ONE_STEP = 30,
    LED_ABW = 31,
    LED_ECO_MODE = 32,
    LED_SHAKER = 33,
    LED_VAC_FAN = 34,
    LED_DOWN_PRESSURE = 35,
    LED_MIST_BKLT = 36,
    LED_RT_BRUSH = 37,
    LED_RT_BR_BKLT = 38,
    LED_LT_BRUSH = 39,
    LED_LT_BR_BKLT = 40,
    LED_WORN_BRUSH = 41,
    LED_HEPA = 42,
    LED_HPR_SAFE = 43,
    LED_HPR_SAFE_BKLT = 44,
    LED_IONYX_WATER_ICON = 45,
    LED_IONYX_WATER_ACTIVE = 46,
    LED_BRUSH_EJECT = 47,
    LED_DOWN_PRESSURE_HIGH = 48,
    LED_DOWN_PRESSURE_MEDIUM = 49,
    LED_DOWN_PRESSURE_LOW = 50,
    LED_DOWN_PRESSURE_LOCK = 51,
    LED_VAC_FAN_LOW = 52,
    LED_VAC_FAN_HIGH = 53,
    LED_SLOT_COUNT = 58,
};

// Sequence directions.
enum { LED_SEQ_BACK_AND_FORTH = 0, LED_SEQ_FORWARD = 1, LED_SEQ_BACKWARD = 2 };

struct led_Slot_t {
    int32_t mode;           // the mode the task displays
    int32_t requested_mode; // the mode last asked for
    int32_t in_sequence;    // 1 while part of the running-light sequence
    int32_t invert;         // 1 inverts the slot's phase word
    int32_t toggles;        // pending on/off toggles of a blink burst
};
static_assert(sizeof(led_Slot_t) == 20, "five signed 32-bit fields");

// One word per phase 0..15: mode m (2..13) is lit in phase p when bit m - 2 of word p is set; bit
// 15, set in every word, drives the running-light sequence.
extern const uint16_t led_Pattern_Table[16];

// Start-up, before LED_Task: GPIO LEDs set up, every slot requested ON (on non-zero) or OFF.
void led_Init(int on);

// Sets a slot's mode (ignored while the override flag is set). A slot of the running-light
// sequence ends the whole sequence first. A mode above 13 shows as LED_MODE_FLASH; OFF and ON take
// effect at the next cycle, blink modes at the next 1-second boundary so that they run in step.
void led_Set(int slot, int mode, int invert);
// led_Set that acts only while the override flag is set.
void led_Set_Override_Mode(int slot, int mode, int invert);
void led_Set_Freeze(int flag);   // while set, the LEDs keep their lit/dark state
void led_Set_Override(int flag); // while set, led_Set is ignored

// A burst of n blinks on a steady (OFF or ON) slot outside the sequence; the slot returns to its
// state afterwards. Nothing on a blinking slot.
void led_Add_Value(int slot, int n);
// 1 while a burst of the slot is pending.
int led_Blink_Pending(int slot);
int led_Get_Mode(int slot); // the requested mode
int led_In_Sequence(int slot);

// Replaces the running-light sequence by count (2..58) slots in order, starting at the first;
// 0, or -1 with nothing changed for a count outside 2..58 or a slot number outside 0..57.
int led_Set_Sequence(const int *slots, int count, int direction, int invert);

// One LED cycle: evaluates the current phase for every slot, advances the phase and the sequence,
// and fades in five passes, calling pause (when given) after each pass; only the evaluation holds the
// mutex. A pass that finds every LED at its brightness ends the fade: the passes after it would
// change nothing either. Returns the number of pauses left out. LED_Task runs it with a 10 ms pause;
// tests call it directly.
int led_Cycle(void (*pause)());

// Thread body of task slot 8: led_Cycle, 75 ms sleep plus the pauses the cycle left out (a cycle
// lasts 125 ms whether LEDs fade or not, with one wake-up when none does), check-in, forever.
void LED_Task();

// Read-outs for the service console and tests: the lit flag, the brightness 0..100, the phase
// counter 0..15.
int led_Lit(int slot);
int led_Brightness(int slot);
int led_Phase();

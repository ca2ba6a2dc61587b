// The input manager's slot table: one row per input slot 0 to 24 with the slot's console label,
// the board GPIO line that feeds it (only the five local switch inputs, slots 10 to 14, have one),
// the name its input log lines print, for the ten keypad slots the Linux key code that feeds the
// slot and the name its key log lines print, and for the switch slots the polarity the line is
// read with from the start.
//
// Constant data: the board layer reads the GPIO lines (switch inputs), the input manager and the
// io_ name lookups read the rest. Any thread, no lock.
#pragma once

#include "hw_sysfs.h"

#include <cstdint>

// Input slot numbers.
enum inputs_Slot_Number_t {
    IN_DOWN_PRESSURE_ADJUST = 0,
    IN_SOLUTION_FLOW_ADJUST = 1,
    IN_PRESET_1 = 2,
    IN_PRESET_2 = 3,
    IN_DETERGENT_DISPENSE = 4,
    IN_FAN_QUIET = 5,
    IN_IONYX_SWITCH = 6,
    IN_PAD_CHANGE = 7,
    IN_VAC_FAN = 8,
    IN_ONE_STEP = 9,
    IN_SW_1 = 10,
    IN_SW_3 = 11,
    IN_SW_5 = 12,
    IN_SW_6 = 13,
    IN_BAIL_SWITCH = 14,
    IN_UNUSED = 15,
    IN_OPERATOR_PRESENCE = 16,
    IN_ESTOP = 17,
    IN_PROPEL_FORWARD = 18,
    IN_PROPEL_REVERSE = 19,
    IN_ACTUATOR_SWITCH_1 = 20,
    IN_ACTUATOR_SWITCH_2 = 21,
    IN_ABW_TANK_EMPTY = 22,
    IN_ABW_PRESSURE = 23,
    IN_ABW_INPUT_24 = 24,
    INPUTS_SLOT_COUNT = 25,
};

enum { INPUTS_SLOT_CONFIG_ROWS = INPUTS_SLOT_COUNT };

struct inputs_Slot_Config_t {
    const char *name;      // console label
    const hw_GPIO_t *gpio; // nullptr: no GPIO line
    const char *log_name;  // "unknown" for inputs this machine does not report
    uint16_t key_code;     // keypad slots: the Linux key code; 0 for other sources
    const char *key_name;  // keypad slots: the name in key log lines; nullptr for other sources
    uint16_t polarity = 0; // switch slots: non-zero active high, 0 active low, until reconfigured
};

extern const inputs_Slot_Config_t inputs_Slot_Config_Table[INPUTS_SLOT_CONFIG_ROWS];

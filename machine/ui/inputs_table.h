// The input manager's slot configuration: one row per input slot 0 to 22 with the slot's name and
// the board GPIO line that feeds it (only the five local switch inputs, slots 10 to 14, have one).
// Constant data read by the board layer (switch inputs) and the input manager.
#pragma once

#include "hw_sysfs.h"

enum { INPUTS_SLOT_CONFIG_ROWS = 23 };

struct inputs_Slot_Config_t {
    const char *name;
    const hw_GPIO_t *gpio; // nullptr: no GPIO line
};

extern const inputs_Slot_Config_t inputs_Slot_Config_Table[INPUTS_SLOT_CONFIG_ROWS];

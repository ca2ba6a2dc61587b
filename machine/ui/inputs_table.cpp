/*
 * Holds the constant row that ties each input slot to its names, GPIO line, key code and starting
 * polarity. Readers index the table by slot number or search it by key code, so a row's position
 * is its slot number and the order must match inputs_Slot_Number_t.
 */
#include "inputs_table.h"

#include <linux/input-event-codes.h>

namespace {

// A line's number is base plus offset, so this one is 33 and the bail line is 48.
const hw_GPIO_t gpio_sw_1 = {32, 1};
const hw_GPIO_t gpio_sw_3 = {32, 3};
const hw_GPIO_t gpio_sw_5 = {32, 5};
const hw_GPIO_t gpio_sw_6 = {32, 6};
const hw_GPIO_t gpio_bail = {32, 16};

// The same text that io_Input_Name returns for a number outside the table.
const char *const unknown = "unknown";

} // namespace

// Key codes must stay unique, since the key lookup takes the first match. Rows that omit the
// polarity get 0, active low. A missing row would still compile and leave null names at the end.
const inputs_Slot_Config_t inputs_Slot_Config_Table[INPUTS_SLOT_CONFIG_ROWS] = {
    {"IN_DOWN_PRESSURE_ADJUST", nullptr, "down pressure adjust", KEY_I, "down pressure adjust"},
    {"IN_SOLUTION_FLOW_ADJUST", nullptr, "solution flow adjust", KEY_O, "solution flow adjust"},
    {"IN_PRESET_1", nullptr, "preset 1", KEY_C, "preset 1"},
    {"IN_PRESET_2", nullptr, "preset 2", KEY_H, "preset 2"},
    {"IN_DETERGENT_DISPENSE", nullptr, "detergent dispense", KEY_N, "detergent dispense"},
    {"IN_FAN_QUIET", nullptr, "fan quiet", KEY_J, "fan quiet"},
    {"IN_IONYX_SWITCH", nullptr, "ionyx switch", KEY_E, "ionyx switch"},
    {"IN_PAD_CHANGE", nullptr, unknown, KEY_A, "pad change"},
    {"IN_VAC_FAN", nullptr, unknown, KEY_F, "vac fan"},
    {"IN_ONE_STEP", nullptr, "one step", KEY_L, "one step"},
    {"J7-03 IN_SW_1", &gpio_sw_1, unknown, 0, nullptr},
    {"J7-01 IN_SW_3", &gpio_sw_3, unknown, 0, nullptr},
    {"J7-02 IN_SW_5", &gpio_sw_5, unknown, 0, nullptr},
    {"J7-04 IN_SW_6", &gpio_sw_6, unknown, 0, nullptr},
    // Active high, as machine control configures it: a released bail must not read as pulled in
    // the time before that.
    {"J4-04 IN_BAIL_SWITCH", &gpio_bail, "bail switch", 0, nullptr, 1},
    {"IN_UNUSED", nullptr, unknown, 0, nullptr},
    {"IN_OPERATOR_PRESENCE", nullptr, "operator presence", 0, nullptr},
    {"IN_ESTOP", nullptr, "estop", 0, nullptr},
    {"IN_PROPEL_FORWARD", nullptr, "propel forward", 0, nullptr},
    {"IN_PROPEL_REVERSE", nullptr, "propel reverse", 0, nullptr},
    {"IN_ACTUATOR_SWITCH_1", nullptr, "actuator switch 1", 0, nullptr},
    {"IN_ACTUATOR_SWITCH_2", nullptr, "actuator switch 2", 0, nullptr},
    {"IN_ABW_TANK_EMPTY", nullptr, "abw tank empty", 0, nullptr},
    {"IN_ABW_PRESSURE", nullptr, "abw pressure", 0, nullptr},
    {"IN_ABW_INPUT_24", nullptr, unknown, 0, nullptr},
};

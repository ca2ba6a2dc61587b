#include "inputs_table.h"

namespace {

const hw_GPIO_t gpio_sw_1 = {32, 1};
const hw_GPIO_t gpio_sw_3 = {32, 3};
const hw_GPIO_t gpio_sw_5 = {32, 5};
const hw_GPIO_t gpio_sw_6 = {32, 6};
const hw_GPIO_t gpio_bail = {32, 16};

} // namespace

const inputs_Slot_Config_t inputs_Slot_Config_Table[INPUTS_SLOT_CONFIG_ROWS] = {
    {"IN_DOWN_PRESSURE_ADJUST", nullptr},
    {"IN_SOLUTION_FLOW_ADJUST", nullptr},
    {"IN_PRESET_1", nullptr},
    {"IN_PRESET_2", nullptr},
    {"IN_DETERGENT_DISPENSE", nullptr},
    {"IN_FAN_QUIET", nullptr},
    {"IN_IONYX_SWITCH", nullptr},
    {"IN_PAD_CHANGE", nullptr},
    {"IN_VAC_FAN", nullptr},
    {"IN_ONE_STEP", nullptr},
    {"J7-03 IN_SW_1", &gpio_sw_1},
    {"J7-01 IN_SW_3", &gpio_sw_3},
    {"J7-02 IN_SW_5", &gpio_sw_5},
    {"J7-04 IN_SW_6", &gpio_sw_6},
    {"J4-04 IN_BAIL_SWITCH", &gpio_bail},
    {"IN_UNUSED", nullptr},
    {"IN_OPERATOR_PRESENCE", nullptr},
    {"IN_ESTOP", nullptr},
    {"IN_PROPEL_FORWARD", nullptr},
    {"IN_PROPEL_REVERSE", nullptr},
    {"IN_ACTUATOR_SWITCH_1", nullptr},
    {"IN_ACTUATOR_SWITCH_2", nullptr},
    {"IN_ABW_TANK_EMPTY", nullptr},
};

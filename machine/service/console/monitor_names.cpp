/*
 * Turns the numeric states, codes and fault bits of the machine's modules into the text the
 * service console prints. Three shapes of table serve this: plain lists indexed by the value
 * itself, rows of code and text that are searched, and rows of bit and name for fault words. The
 * arrays are private to this source; small templates pair each with its length in an exported
 * object, and callers hand such an object with a value to the lookup functions at the end. A plain
 * list relies on its texts standing in the numeric order of the matching enumeration, so a new
 * enumerator needs its text at the same position. The tables are constant and the lookups keep no
 * state between calls, so no lock is needed to read them.
 */
#include "monitor_names.h"

#include "actcontrol.h"
#include "app.h"
#include "canmgr.h"
#include "detergent.h"
#include "fault.h"
#include "headctrl.h"
#include "il_actuator.h"
#include "il_motor.h"
#include "il_valve.h"
#include "il_lsd.h"
#include "ionyx.h"
#include "led.h"
#include "lion_pack_bms.h"
#include "machine.h"
#include "power.h"
#include "propel.h"
#include "propelctrl.h"
#include "solctrl.h"
#include "water.h"

#include <cstdio>

namespace {

// Takes the array by reference so that its length is deduced from the initialiser, and a row added
// to a table reaches the bounds check in mon_Enum_Name without a second edit. The result keeps
// only a pointer to the array, which therefore has to have static storage, as the tables here do.
template <size_t N> constexpr mon_Names_t names_of(const char *const (&names)[N])
{
    return {names, static_cast<uint32_t>(N)};
}

// Does for fault flags what names_of does for texts: the count follows the table, and the family
// points into the array instead of copying it.
template <size_t N> constexpr mon_Fault_Family_t family_of(const mon_Fault_Flag_t (&flags)[N])
{
    return {flags, static_cast<uint32_t>(N)};
}

const char *const actuator_state[] = {"ACT_STATE_POWERUP", "ACT_STATE_STOPPED", "ACT_STATE_RETRACTING",
                                      "ACT_STATE_EXTENDING", "ACT_STATE_SHUTDOWN"};
// Stops the build when an enumerator is added before the last one and the table is not extended:
// the last constant moves up and no longer equals the row count less one. Here five texts go with
// a last value of 4. Only the length is compared, so two swapped texts or two swapped enumerators
// still compile; check the order by eye. The asserts below work the same way.
static_assert(sizeof actuator_state / sizeof *actuator_state == ACT_STATE_SHUTDOWN + 1, "actuator states");

const char *const actuator_position[] = {"ACT_POSITION_UNKNOWN", "ACT_POSITION_RETRACT_LIMIT", "ACT_POSITION_BETWEEN",
                                         "ACT_POSITION_EXTEND_LIMIT"};
static_assert(sizeof actuator_position / sizeof *actuator_position == ACT_POSITION_EXTEND_LIMIT + 1,
              "actuator positions");

// Extend comes first here (0) and retract second (1), while actuator_state has retracting at 2
// before extending at 3. The order cannot be carried over from one table to the other.
const char *const actuator_direction[] = {"ACT_DIRECTION_EXTEND", "ACT_DIRECTION_RETRACT"};
static_assert(sizeof actuator_direction / sizeof *actuator_direction == ACT_DIRECTION_RETRACT + 1,
              "actuator directions");

const char *const actctrl_state[] = {"ACTCTRL_STATE_POWERUP", "ACTCTRL_STATE_STOPPED", "ACTCTRL_STATE_RETRACTING",
                                     "ACTCTRL_STATE_EXTENDING", "ACTCTRL_STATE_SHUTDOWN"};

// The printed texts use letters, with the in-between positions as pairs of letters, and do not
// match the enumerator names used in the code. Index 9 prints ACTCTRL_POSITION_E and is the value
// of ACTCONTROL_POSITION_SCRUB_HIGH, as the length check below confirms.
const char *const actctrl_position[] = {"ACTCTRL_POSITION_STOP", "ACTCTRL_POSITION_A",  "ACTCTRL_POSITION_AB",
                                        "ACTCTRL_POSITION_B",    "ACTCTRL_POSITION_BC", "ACTCTRL_POSITION_C",
                                        "ACTCTRL_POSITION_CD",   "ACTCTRL_POSITION_D",  "ACTCTRL_POSITION_DE",
                                        "ACTCTRL_POSITION_E"};
static_assert(sizeof actctrl_position / sizeof *actctrl_position == ACTCONTROL_POSITION_SCRUB_HIGH + 1,
              "actuator control positions");

// The head's transition state from pad change to transport (8) has no name here.
const char *const head_state[] = {"HSM_START_UP", "HSM_FAULT",     "HSM_SUSPEND",   "HSM_PAD_CHANGE",
                                  "HSM_TRANSPORT", "HSM_READY",    "HSM_SCRUB_LOW", "HSM_SCRUB_HIGH"};
// Eight texts cover 0 to 7. State 8 fails the range check in mon_Enum_Name and prints as
// "UNKNOWN(8)".
static_assert(sizeof head_state / sizeof *head_state == HSM_SCRUB_HIGH + 1, "head states");

const char *const head_target[] = {"HEAD_TARGET_PAD_CHANGE", "HEAD_TARGET_TRANSPORT", "HEAD_TARGET_READY",
                                   "HEAD_TARGET_SCRUB_LOW", "HEAD_TARGET_SCRUB_HIGH"};
static_assert(sizeof head_target / sizeof *head_target == HEAD_TARGET_SCRUB_HIGH + 1, "head targets");

const char *const motor_state[] = {"MOTOR_POWER_UP", "MOTOR_IDLE", "MOTOR_RUNNING", "MOTOR_STOPPING",
                                   "MOTOR_SHUTDOWN"};
static_assert(sizeof motor_state / sizeof *motor_state == MOTOR_SHUTDOWN + 1, "motor states");

const char *const vac_state[] = {"VS_POWER_UP", "VS_IDLE", "VS_RUNNING", "VS_STOPPING", "VS_SHUTDOWN"};
static_assert(sizeof vac_state / sizeof *vac_state == VS_SHUTDOWN + 1, "vacuum states");

const char *const valve_state[] = {"VALVE_INIT", "VALVE_CLOSED", "VALVE_OPEN", "VALVE_RETRY", "VALVE_SHUTDOWN"};
static_assert(sizeof valve_state / sizeof *valve_state == VALVE_SHUTDOWN + 1, "valve states");

const char *const detergent_mode[] = {"DET_MODE_OFF", "DET_MODE_ON", "DET_MODE_TIMED"};
static_assert(sizeof detergent_mode / sizeof *detergent_mode == DET_MODE_TIMED + 1, "detergent modes");

const char *const solctrl_state[] = {"SSM_START_UP", "SSM_CONVENTIONAL", "SSM_SEVERE_ENVIRONMENT", "SSM_IONYX",
                                     "SSM_SUSPEND"};
static_assert(sizeof solctrl_state / sizeof *solctrl_state == SSM_SUSPEND + 1, "solution control states");

// The status 9 (conditioner expired while on) has no name here.
const char *const ionyx_status[] = {"IONYX_STATUS_UNAVAILABLE", "IONYX_STATUS_AVAILABLE",  "IONYX_STATUS_ACTIVE",
                                    "IONYX_STATUS_INACTIVE",    "IONYX_STATUS_FLUSH_NEEDED", "IONYX_STATUS_FLUSH_ACTIVE",
                                    "IONYX_STATUS_FAULTED",     "IONYX_STATUS_FAULTED 2",   "IONYX_STATUS_OFFLINE"};
static_assert(sizeof ionyx_status / sizeof *ionyx_status == IONYX_STATUS_OFFLINE + 1, "Ionyx statuses");

const char *const ionyx_operation_state[] = {"IONYXSM_START_UP", "IONYXSM_OFF",     "IONYXSM_RUN",  "IONYXSM_FLUSH",
                                             "IONYXSM_BYPASS",   "IONYXSM_SUSPEND", "IONYXSM_FAULT"};
static_assert(sizeof ionyx_operation_state / sizeof *ionyx_operation_state == IONYXSM_FAULT + 1,
              "Ionyx operation states");

const char *const ionyx_cell_state[] = {"CELL_POWER_UP", "CELL_IDLE", "CELL_RUNNING", "CELL_REGULATION_SUSPEND",
                                        "CELL_SHUTDOWN"};
static_assert(sizeof ionyx_cell_state / sizeof *ionyx_cell_state == CELL_SHUTDOWN + 1, "Ionyx cell states");

// Has the same length as valve_state and is checked against the same constant, yet the texts
// differ: index 1 is VALVE_ON here and VALVE_CLOSED there. Passing the wrong one of the two tables
// compiles and prints a plausible but false state.
const char *const wcm_pump_state[] = {"VALVE_POWER_UP", "VALVE_ON", "VALVE_PERIODIC", "VALVE_OFF", "VALVE_SHUTDOWN"};
static_assert(sizeof wcm_pump_state / sizeof *wcm_pump_state == VALVE_SHUTDOWN + 1, "conditioner pump states");

const char *const ionyx_pump_control[] = {"PUMP_MODE_Off", "PUMP_MODE_Manual_Flush", "PUMP_MODE_Normal",
                                          "PUMP_MODE_Pulse_Prime"};
static_assert(sizeof ionyx_pump_control / sizeof *ionyx_pump_control == PUMP_MODE_Pulse_Prime + 1,
              "Ionyx pump control modes");

const char *const machine_state[] = {"OSM_START_UP",     "OSM_DISABLE", "OSM_SCRUB",   "OSM_PICKUP",
                                     "OSM_TRANSPORT",    "OSM_PAD_CHANGE", "OSM_SUSPEND", "OSM_FAULT"};
static_assert(sizeof machine_state / sizeof *machine_state == OSM_FAULT + 1, "scrub system states");

const char *const app_state[] = {"STARTUP",         "NORMAL", "SUPERVISOR", "CHARGE", "FIRMWARE", "SELF_TEST",
                                 "FUNCTIONAL_TEST", "MANUAL", "STANDBY"};
static_assert(sizeof app_state / sizeof *app_state == STANDBY + 1, "application states");

const char *const brush_eject_state[] = {"BRUSH_EJECT_READY",           "BRUSH_EJECT_RUNNING",
                                         "BRUSH_EJECT_WAITING",         "BRUSH_EJECT_WAITING_MAGNETIC",
                                         "BRUSH_EJECT_OP_CYCLE",        "BRUSH_EJECT_COMPLETE",
                                         "BRUSH_EJECT_SUSPEND"};
static_assert(sizeof brush_eject_state / sizeof *brush_eject_state == BRUSH_EJECT_SUSPEND + 1, "brush eject states");

const char *const watering_state[] = {"WATER_BATTERY_STATE_STARTUP",  "WATER_BATTERY_STATE_IDLE",
                                      "WATER_BATTERY_STATE_STARTING", "WATER_BATTERY_STATE_RUNNING",
                                      "WATER_BATTERY_STATE_COMPLETE", "WATER_BATTERY_STATE_FAULT"};
static_assert(sizeof watering_state / sizeof *watering_state == WATER_BATTERY_STATE_FAULT + 1, "watering states");

const char *const power_source[] = {"POWER_SOURCE_UNKNOWN", "POWER_SOURCE_KEYSWITCH", "POWER_SOURCE_CHARGER",
                                    "POWER_SOURCE_CORDED",  "POWER_SOURCE_BATTERY",   "POWER_SOURCE_STANDBY",
                                    ""};
// The table runs one row past the last enumerator, hence + 2 instead of + 1: standby is 5 and
// there are seven rows. Value 6 is thus in range and takes the last row, and "UNKNOWN(n)" begins
// at 7.
static_assert(sizeof power_source / sizeof *power_source == POWER_SOURCE_STANDBY + 2, "power sources");

// The pack with its own battery management (6) has no name of its own here.
const char *const battery_type[] = {"BAT_TYPE_UNKNOWN", "BAT_TYPE_LEAD_ACID", "BAT_TYPE_AGM", "BAT_TYPE_GEL",
                                    "BAT_TYPE_TPPL",    "BAT_TYPE_LION",      ""};
// The last row keeps type 6 inside the table, so mon_Enum_Name returns that row and not
// "UNKNOWN(6)". Removing it would change what is printed for this pack and would also break this
// check.
static_assert(sizeof battery_type / sizeof *battery_type == BAT_TYPE_LION_BMS + 1, "battery types");

const char *const propel_fault[] = {"PFE_NONE",           "PFE_UNKNOWN",
                                    "PFE_NO_COMMUNICATION", "PFE_SPEED_CONTROL",
                                    "PFE_SPEED_REFERENCE_BAD", "PFE_HIGH_THROTTLE",
                                    "PFE_BAD_PROGRAM_SETTING", "PFE_MOTOR_OPEN",
                                    "PFE_MOTOR_SHORT_LOW", "PFE_MOTOR_SHORT_HIGH",
                                    "PFE_POWER_CYCLE_NEEDED", "PFE_WATCHDOG_ERROR"};
static_assert(sizeof propel_fault / sizeof *propel_fault == PFE_WATCHDOG_ERROR + 1, "propel faults");

// Suspend is 1 and fault is 2 here, the reverse of head_state, and machine_state has them at 6 and
// 7. Each state machine numbers its states in its own way, so a text has to be looked up in the
// table of its own module.
const char *const propel_state[] = {"PSM_START_UP", "PSM_SUSPEND", "PSM_FAULT",   "PSM_IDLE",   "PSM_OPERATOR_CYCLE",
                                    "PSM_OPERATOR", "PSM_FORWARD", "PSM_NEUTRAL", "PSM_REVERSE"};
static_assert(sizeof propel_state / sizeof *propel_state == PSM_REVERSE + 1, "propel states");

const char *const propel_direction[] = {"PROPEL_DIRECTION_NONE", "PROPEL_DIRECTION_ALERT", "PROPEL_DIRECTION_SELECT",
                                        "PROPEL_DIRECTION_FORWARD", "PROPEL_DIRECTION_REVERSE"};
static_assert(sizeof propel_direction / sizeof *propel_direction == PROPEL_DIRECTION_REVERSE + 1,
              "propel directions");

const char *const led_mode[] = {"LED_MODE_OFF",           "LED_MODE_ON",          "LED_MODE_SLOW_FLASH",
                                "LED_MODE_FLASH",         "LED_MODE_FAST_FLASH",  "LED_MODE_DOUBLE_FLASH",
                                "LED_MODE_TRIPLE_FLASH",  "LED_MODE_WINK",        "LED_MODE_LONG_WINK",
                                "LED_MODE_SLOWEST_FLASH", "LED_MODE_WINK_SLOW",   "LED_MODE_LONG_WINK_SLOW",
                                "LED_MODE_QUADRUPLE_FLASH", "LED_MODE_PENTA_FLASH"};
static_assert(sizeof led_mode / sizeof *led_mode == LED_MODE_PENTA_FLASH + 1, "LED modes");

const char *const lsd_device[] = {"LSD_DEVICE_NONE", "LSD_DEVICE_REVERSE_LED", "LSD_DEVICE_FORWARD_LED"};
// Compared with the enumeration's count, which is already one more than the last device, so
// nothing is added.
static_assert(sizeof lsd_device / sizeof *lsd_device == IL_LSD_DEVICE_COUNT, "low-side-driver devices");

// The codes are not consecutive, so the table is searched by code and the order of its rows does
// not matter while the codes differ. Each text brings its leading blank, its brackets and the line
// end: it is meant to follow the printed number directly, and a caller that adds "\r\n" would
// leave an empty line.
const mon_Code_Name_t nmt_state[] = {
    {CANMGR_NMT_BOOTUP, " (Boot-up)\r\n"},
    {CANMGR_NMT_DISCONNECTED, " (Disconnected)\r\n"},
    {CANMGR_NMT_CONNECTING, " (Connecting)\r\n"},
    {CANMGR_NMT_STOPPED, " (Stopped)\r\n"},
    {CANMGR_NMT_OPERATIONAL, " (Operational)\r\n"},
    {CANMGR_NMT_UNKNOWN, " (Unknown State)\r\n"},
    {CANMGR_NMT_PREOPERATIONAL, " (Pre-Operational)\r\n"},
    {240, " (Wait)\r\n"},
    {255, " (State Lost)\r\n"},
};

// Builds a row from one token, so number and text cannot drift apart. The # operator takes the
// argument as it is spelled, without expanding it, so the text is the constant's name even if the
// constant is itself a macro. Renaming a constant therefore changes what the console prints.
#define CODE(code) {code, #code}

// Errors and warnings share this one table, and the prefix in the text tells them apart. A code
// without a row gives a null pointer from mon_Code_Name, so a new pack code needs a row here to be
// printed by name.
const mon_Code_Name_t pack_fault[] = {
    CODE(LION_PACK_BMS_ERROR_NONE),
    CODE(LION_PACK_BMS_ERROR_COVP1),
    CODE(LION_PACK_BMS_ERROR_CUVP1),
    CODE(LION_PACK_BMS_ERROR_OCCP),
    CODE(LION_PACK_BMS_ERROR_OCDP1),
    CODE(LION_PACK_BMS_ERROR_OCDP2),
    CODE(LION_PACK_BMS_ERROR_OTCP),
    CODE(LION_PACK_BMS_ERROR_OTDP),
    CODE(LION_PACK_BMS_ERROR_OTDP_LT),
    CODE(LION_PACK_BMS_ERROR_OTDP_HT),
    CODE(LION_PACK_BMS_ERROR_OTCP_LT),
    CODE(LION_PACK_BMS_ERROR_OTCP_HT),
    CODE(LION_PACK_BMS_WARNING_OTDW_HT),
    CODE(LION_PACK_BMS_WARNING_OTDW_LT),
    CODE(LION_PACK_BMS_WARNING_OTCW_HT),
    CODE(LION_PACK_BMS_WARNING_OTCW_LT),
    CODE(LION_PACK_BMS_ERROR_ABNORMAL_CHARGER_PROTECTION),
    CODE(LION_PACK_BMS_ERROR_COVP2),
    CODE(LION_PACK_BMS_WARNING_COVW1),
    CODE(LION_PACK_BMS_WARNING_COVW2),
    CODE(LION_PACK_BMS_WARNING_CUVW1),
    CODE(LION_PACK_BMS_WARNING_OTCW),
    CODE(LION_PACK_BMS_WARNING_OTDW),
    CODE(LION_PACK_BMS_WARNING_OCDW1),
    CODE(LION_PACK_BMS_WARNING_OCCW),
    CODE(LION_PACK_BMS_ERROR_CURRENT_SENSOR_SHORTED),
    CODE(LION_PACK_BMS_ERROR_CURRENT_SENSOR_OPEN),
    CODE(LION_PACK_BMS_ERROR_RELAY_ON),
    CODE(LION_PACK_BMS_ERROR_RELAY_OFF),
    CODE(LION_PACK_BMS_ERROR_B_PLUS_SENSOR),
    CODE(LION_PACK_BMS_ERROR_CDDF),
    CODE(LION_PACK_BMS_ERROR_CIBF),
    CODE(LION_PACK_BMS_ERROR_MODULE_VOLTAGE_DELTA),
    CODE(LION_PACK_BMS_ERROR_MODULE_NUMBER),
    CODE(LION_PACK_BMS_ERROR_CELL_ID),
    CODE(LION_PACK_BMS_ERROR_CELL_SERIES),
    CODE(LION_PACK_BMS_ERROR_CELL_PARALLEL),
    CODE(LION_PACK_BMS_ERROR_MASTER_BOARD),
    CODE(LION_PACK_BMS_WARNING_OCDW2),
    CODE(LION_PACK_BMS_ERROR_MODULE_COMM),
    CODE(LION_PACK_BMS_ERROR_THERMISTER_SENSOR),
    CODE(LION_PACK_BMS_ERROR_CELL_VOLTAGE_SENSOR),
    CODE(LION_PACK_BMS_ERROR_SWTF_NVM),
    CODE(LION_PACK_BMS_ERROR_SWTF_INITDATA),
    CODE(LION_PACK_BMS_ERROR_SWTF_CHKSUM_ROM),
    CODE(LION_PACK_BMS_ERROR_MODULE_GENERAL),
};

#undef CODE

// The searched counterpart of names_of: the row count set here is the limit of the loop in
// mon_Code_Name.
template <size_t N> constexpr mon_Code_Names_t codes_of(const mon_Code_Name_t (&rows)[N])
{
    return {rows, static_cast<uint32_t>(N)};
}

// Same construction as CODE, for fault bits: the mask and its printed name come from one token.
// The names are short and general, such as UNKNOWN or STALLED, and go to the console without a
// prefix.
#define FLAG(bit) {bit, #bit}

// The row order is the order in which set flags are printed. A bit that is set in the fault word
// but has no row here gets no "Fault:" line and shows only in the number printed before the flags.
const mon_Fault_Flag_t driver_flags[] = {
    FLAG(OVER_CURRENT_1), FLAG(OVER_CURRENT_2),  FLAG(UNDER_CURRENT), FLAG(CURRENT_LIMIT), FLAG(SHORT_FET),
    FLAG(SHORTED_LOAD),   FLAG(OPEN_LOAD),       FLAG(OVER_HEAT),     FLAG(BREAKER_TRIPPED), FLAG(TIMED_OUT),
    FLAG(STALLING),       FLAG(STALLED),         FLAG(VOLTAGE_LOSS),  FLAG(FUSE_BLOWN),    FLAG(UNKNOWN),
};

// The driver flags with OVER_REGULATION and UNDER_REGULATION added, placed before VOLTAGE_LOSS. A
// flag common to several families is listed in each of them, so a new common flag has to be
// entered in every family that is to print it.
const mon_Fault_Flag_t regulated_flags[] = {
    FLAG(OVER_CURRENT_1), FLAG(OVER_CURRENT_2),  FLAG(UNDER_CURRENT),   FLAG(CURRENT_LIMIT),
    FLAG(SHORT_FET),      FLAG(SHORTED_LOAD),    FLAG(OPEN_LOAD),       FLAG(OVER_HEAT),
    FLAG(BREAKER_TRIPPED), FLAG(TIMED_OUT),      FLAG(STALLING),        FLAG(STALLED),
    FLAG(OVER_REGULATION), FLAG(UNDER_REGULATION), FLAG(VOLTAGE_LOSS),  FLAG(FUSE_BLOWN),
    FLAG(UNKNOWN),
};

// The driver flags without VOLTAGE_LOSS and FUSE_BLOWN; those two bits are not named when a word
// is printed with this family.
const mon_Fault_Flag_t motor_flags[] = {
    FLAG(OVER_CURRENT_1), FLAG(OVER_CURRENT_2), FLAG(UNDER_CURRENT),   FLAG(CURRENT_LIMIT), FLAG(SHORT_FET),
    FLAG(SHORTED_LOAD),   FLAG(OPEN_LOAD),      FLAG(OVER_HEAT),       FLAG(BREAKER_TRIPPED), FLAG(TIMED_OUT),
    FLAG(STALLING),       FLAG(STALLED),        FLAG(UNKNOWN),
};

// The motor flags preceded by the two generic ones, so a generic warning or fault is printed ahead
// of the specific causes.
const mon_Fault_Flag_t watering_flags[] = {
    FLAG(GENERIC_WARNING), FLAG(GENERIC_FAULT),  FLAG(OVER_CURRENT_1), FLAG(OVER_CURRENT_2),
    FLAG(UNDER_CURRENT),   FLAG(CURRENT_LIMIT),  FLAG(SHORT_FET),      FLAG(SHORTED_LOAD),
    FLAG(OPEN_LOAD),       FLAG(OVER_HEAT),      FLAG(BREAKER_TRIPPED), FLAG(TIMED_OUT),
    FLAG(STALLING),        FLAG(STALLED),        FLAG(UNKNOWN),
};

const mon_Fault_Flag_t lsd_flags[] = {
    FLAG(GENERIC_FAULT),
    FLAG(SHORT_FET),
    FLAG(SHORTED_LOAD),
};

#undef FLAG

} // namespace

// A const object at namespace scope has internal linkage unless an extern declaration comes first,
// so a new table needs that declaration in the header before other sources can link to it.
const mon_Names_t mon_Names_Actuator_State = names_of(actuator_state);
const mon_Names_t mon_Names_Actuator_Position = names_of(actuator_position);
const mon_Names_t mon_Names_Actuator_Direction = names_of(actuator_direction);
const mon_Names_t mon_Names_Actctrl_State = names_of(actctrl_state);
const mon_Names_t mon_Names_Actctrl_Position = names_of(actctrl_position);
const mon_Names_t mon_Names_Head_State = names_of(head_state);
const mon_Names_t mon_Names_Head_Target = names_of(head_target);
const mon_Names_t mon_Names_Motor_State = names_of(motor_state);
const mon_Names_t mon_Names_Vac_State = names_of(vac_state);
const mon_Names_t mon_Names_Valve_State = names_of(valve_state);
const mon_Names_t mon_Names_Detergent_Mode = names_of(detergent_mode);
const mon_Names_t mon_Names_Solctrl_State = names_of(solctrl_state);
const mon_Names_t mon_Names_Ionyx_Status = names_of(ionyx_status);
const mon_Names_t mon_Names_Ionyx_Operation_State = names_of(ionyx_operation_state);
const mon_Names_t mon_Names_Ionyx_Cell_State = names_of(ionyx_cell_state);
const mon_Names_t mon_Names_Wcm_Pump_State = names_of(wcm_pump_state);
const mon_Names_t mon_Names_Ionyx_Pump_Control = names_of(ionyx_pump_control);
const mon_Names_t mon_Names_Machine_State = names_of(machine_state);
const mon_Names_t mon_Names_App_State = names_of(app_state);
const mon_Names_t mon_Names_Brush_Eject_State = names_of(brush_eject_state);
const mon_Names_t mon_Names_Watering_State = names_of(watering_state);
const mon_Names_t mon_Names_Power_Source = names_of(power_source);
const mon_Names_t mon_Names_Battery_Type = names_of(battery_type);
const mon_Names_t mon_Names_Propel_Fault = names_of(propel_fault);
const mon_Names_t mon_Names_Propel_State = names_of(propel_state);
const mon_Names_t mon_Names_Propel_Direction = names_of(propel_direction);
const mon_Names_t mon_Names_Led_Mode = names_of(led_mode);
const mon_Names_t mon_Names_Lsd_Device = names_of(lsd_device);
// The texts of this list are not kept here: names_of wraps the array fault_Severity_Names
// directly, so a change to that array shows on the console without an edit in this source.
const mon_Names_t mon_Names_Fault_Severity = names_of(fault_Severity_Names);

const mon_Code_Names_t mon_Names_NMT_State = codes_of(nmt_state);
const mon_Code_Names_t mon_Names_Pack_Fault = codes_of(pack_fault);

// The choice of family decides which bits are named, not which are set. For a word with only
// FUSE_BLOWN set, the driver and regulated families name the flag, while the motor, watering and
// low-side-driver families name nothing.
const mon_Fault_Family_t mon_Faults_Driver = family_of(driver_flags);
const mon_Fault_Family_t mon_Faults_Regulated = family_of(regulated_flags);
const mon_Fault_Family_t mon_Faults_Motor = family_of(motor_flags);
const mon_Fault_Family_t mon_Faults_Watering = family_of(watering_flags);
const mon_Fault_Family_t mon_Faults_Lsd = family_of(lsd_flags);

// Returns either the table's own constant text, leaving buffer untouched, or buffer after writing
// the fallback into it. Callers must therefore print the result and not buffer, and must keep
// buffer alive as long as they use the result. It has to hold MON_ENUM_TEXT_SIZE bytes, since that
// size is assumed and not passed.
const char *mon_Enum_Name(const mon_Names_t &names, int32_t value, char *buffer)
{
    // The sign is tested before the cast, so a negative value goes to the fallback and the
    // comparison with the count is unsigned on both sides. With five motor states, 4 gives
    // MOTOR_SHUTDOWN, while 5 and -1 give "UNKNOWN(5)" and "UNKNOWN(-1)".
    if (value >= 0 && static_cast<uint32_t>(value) < names.count) {
        return names.names[value];
    }
    // The longest result, "UNKNOWN(-2147483648)", is 20 characters and the NUL; snprintf cuts the
    // text if the size is ever set lower. The cast makes the argument match %d on targets where
    // int32_t is long.
    std::snprintf(buffer, MON_ENUM_TEXT_SIZE, "UNKNOWN(%d)", static_cast<int>(value));
    return buffer;
}

// Searches from the first row and returns the first match, so of two rows with the same code the
// later one is never reached. Unlike mon_Enum_Name it has no fallback text: null means that no row
// matched, and the caller has to test for it before printing.
const char *mon_Code_Name(const mon_Code_Names_t &names, int32_t code)
{
    for (uint32_t i = 0; i < names.count; i++) {
        if (names.rows[i].code == code) {
            return names.rows[i].name;
        }
    }
    return nullptr;
}

// Supplies the fallback that mon_Code_Name leaves to its caller, so the result is never null. For
// example, 240 gives " (Wait)\r\n".
const char *mon_NMT_State_Name(int32_t state)
{
    const char *name = mon_Code_Name(mon_Names_NMT_State, state);
    // The fallback has the same blank, brackets and line end as the table's texts, so the caller
    // prints both alike. "Invalid State" means that the code has no row, whereas "Unknown State"
    // is the text of a listed code, CANMGR_NMT_UNKNOWN.
    return name != nullptr ? name : " (Invalid State)\r\n";
}

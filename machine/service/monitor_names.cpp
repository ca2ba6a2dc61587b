#include "monitor_names.h"

#include "actcontrol.h"
#include "app.h"
#include "detergent.h"
#include "headctrl.h"
#include "il_actuator.h"
#include "il_motor.h"
#include "il_valve.h"
#include "ionyx.h"
#include "machine.h"
#include "solctrl.h"
#include "water.h"

#include <cstdio>

namespace {

template <size_t N> constexpr mon_Names_t names_of(const char *const (&names)[N])
{
    return {names, static_cast<uint32_t>(N)};
}

template <size_t N> constexpr mon_Fault_Family_t family_of(const mon_Fault_Flag_t (&flags)[N])
{
    return {flags, static_cast<uint32_t>(N)};
}

const char *const actuator_state[] = {"ACT_STATE_POWERUP", "ACT_STATE_STOPPED", "ACT_STATE_RETRACTING",
                                      "ACT_STATE_EXTENDING", "ACT_STATE_SHUTDOWN"};
static_assert(sizeof actuator_state / sizeof *actuator_state == ACT_STATE_SHUTDOWN + 1, "actuator states");

const char *const actuator_position[] = {"ACT_POSITION_UNKNOWN", "ACT_POSITION_RETRACT_LIMIT", "ACT_POSITION_BETWEEN",
                                         "ACT_POSITION_EXTEND_LIMIT"};
static_assert(sizeof actuator_position / sizeof *actuator_position == ACT_POSITION_EXTEND_LIMIT + 1,
              "actuator positions");

const char *const actuator_direction[] = {"ACT_DIRECTION_EXTEND", "ACT_DIRECTION_RETRACT"};
static_assert(sizeof actuator_direction / sizeof *actuator_direction == ACT_DIRECTION_RETRACT + 1,
              "actuator directions");

const char *const actctrl_state[] = {"ACTCTRL_STATE_POWERUP", "ACTCTRL_STATE_STOPPED", "ACTCTRL_STATE_RETRACTING",
                                     "ACTCTRL_STATE_EXTENDING", "ACTCTRL_STATE_SHUTDOWN"};

const char *const actctrl_position[] = {"ACTCTRL_POSITION_STOP", "ACTCTRL_POSITION_A",  "ACTCTRL_POSITION_AB",
                                        "ACTCTRL_POSITION_B",    "ACTCTRL_POSITION_BC", "ACTCTRL_POSITION_C",
                                        "ACTCTRL_POSITION_CD",   "ACTCTRL_POSITION_D",  "ACTCTRL_POSITION_DE",
                                        "ACTCTRL_POSITION_E"};
static_assert(sizeof actctrl_position / sizeof *actctrl_position == ACTCONTROL_POSITION_SCRUB_HIGH + 1,
              "actuator control positions");

// The head's transition state from pad change to transport (8) has no name here.
const char *const head_state[] = {"HSM_START_UP", "HSM_FAULT",     "HSM_SUSPEND",   "HSM_PAD_CHANGE",
                                  "HSM_TRANSPORT", "HSM_READY",    "HSM_SCRUB_LOW", "HSM_SCRUB_HIGH"};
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

#define FLAG(bit) {bit, #bit}

const mon_Fault_Flag_t driver_flags[] = {
    FLAG(OVER_CURRENT_1), FLAG(OVER_CURRENT_2),  FLAG(UNDER_CURRENT), FLAG(CURRENT_LIMIT), FLAG(SHORT_FET),
    FLAG(SHORTED_LOAD),   FLAG(OPEN_LOAD),       FLAG(OVER_HEAT),     FLAG(BREAKER_TRIPPED), FLAG(TIMED_OUT),
    FLAG(STALLING),       FLAG(STALLED),         FLAG(VOLTAGE_LOSS),  FLAG(FUSE_BLOWN),    FLAG(UNKNOWN),
};

const mon_Fault_Flag_t regulated_flags[] = {
    FLAG(OVER_CURRENT_1), FLAG(OVER_CURRENT_2),  FLAG(UNDER_CURRENT),   FLAG(CURRENT_LIMIT),
    FLAG(SHORT_FET),      FLAG(SHORTED_LOAD),    FLAG(OPEN_LOAD),       FLAG(OVER_HEAT),
    FLAG(BREAKER_TRIPPED), FLAG(TIMED_OUT),      FLAG(STALLING),        FLAG(STALLED),
    FLAG(OVER_REGULATION), FLAG(UNDER_REGULATION), FLAG(VOLTAGE_LOSS),  FLAG(FUSE_BLOWN),
    FLAG(UNKNOWN),
};

const mon_Fault_Flag_t motor_flags[] = {
    FLAG(OVER_CURRENT_1), FLAG(OVER_CURRENT_2), FLAG(UNDER_CURRENT),   FLAG(CURRENT_LIMIT), FLAG(SHORT_FET),
    FLAG(SHORTED_LOAD),   FLAG(OPEN_LOAD),      FLAG(OVER_HEAT),       FLAG(BREAKER_TRIPPED), FLAG(TIMED_OUT),
    FLAG(STALLING),       FLAG(STALLED),        FLAG(UNKNOWN),
};

const mon_Fault_Flag_t watering_flags[] = {
    FLAG(GENERIC_WARNING), FLAG(GENERIC_FAULT),  FLAG(OVER_CURRENT_1), FLAG(OVER_CURRENT_2),
    FLAG(UNDER_CURRENT),   FLAG(CURRENT_LIMIT),  FLAG(SHORT_FET),      FLAG(SHORTED_LOAD),
    FLAG(OPEN_LOAD),       FLAG(OVER_HEAT),      FLAG(BREAKER_TRIPPED), FLAG(TIMED_OUT),
    FLAG(STALLING),        FLAG(STALLED),        FLAG(UNKNOWN),
};

#undef FLAG

} // namespace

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

const mon_Fault_Family_t mon_Faults_Driver = family_of(driver_flags);
const mon_Fault_Family_t mon_Faults_Regulated = family_of(regulated_flags);
const mon_Fault_Family_t mon_Faults_Motor = family_of(motor_flags);
const mon_Fault_Family_t mon_Faults_Watering = family_of(watering_flags);

const char *mon_Enum_Name(const mon_Names_t &names, int32_t value, char *buffer)
{
    if (value >= 0 && static_cast<uint32_t>(value) < names.count) {
        return names.names[value];
    }
    std::snprintf(buffer, MON_ENUM_TEXT_SIZE, "UNKNOWN(%d)", static_cast<int>(value));
    return buffer;
}

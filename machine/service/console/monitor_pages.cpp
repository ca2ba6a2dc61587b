/*
 * Carries out the service console's commands for the machine's modules: each command prints a
 * status page, sets a value or drives a device directly. A handler has mon_Parse_Arg split its
 * text into an option character and a number, switches on the option, checks the number where
 * limits apply, calls the module and echoes the call it made. Pages are constant tables of rows
 * that mon_Print_Page walks, reading the live value of each row as it prints. The vacuum and three
 * of the pumps share one handler driven by a description record. The only state kept here is the
 * three actuator move settings, and every handler returns 1, even for refused input.
 */
#include "monitor_pages.h"

#include "actcontrol.h"
#include "canmgr.h"
#include "detergent.h"
#include "detperiph.h"
#include "headctrl.h"
#include "il_actuator.h"
#include "il_motor.h"
#include "il_valve.h"
#include "inputs.h"
#include "inputs_table.h"
#include "ionyx.h"
#include "machine.h"
#include "machine_info.h"
#include "app.h"
#include "parameter_accessors.h"
#include "solctrl.h"
#include "solution.h"
#include "water.h"

#include <atomic>

namespace {

// Reply for an option character that the command does not know; the pump handler also uses it for
// an option that the chosen pump lacks.
const char *const INVALID_PARAMETER = "Invalid Parameter.\r\n";
const char *const INVALID_VOLTAGE = "Invalid Argument. Enter value between 0 and 10000.\r\n";
const char *const INVALID_ZERO_OR_ONE = "Invalid Argument. Enter value 0 or 1.\r\n";

// The names ending in LIMIT are the first values refused, so callers test up to LIMIT - 1, while
// the MIN and MAX pair are both accepted. The fixed int32_t type keeps comparisons with the parsed
// number signed, so a negative input stays below a lower bound of 0 or 1. Every accepted value
// fits in 16 bits, which the casts after the checks rely on.
enum : int32_t {
    PUMP_VOLTAGE_LIMIT = 10000, // 0.01 V, the first value refused
    MOTOR_VOLTAGE_LIMIT = 7200,
    ACT_THRESHOLD_LIMIT = 3000,
    ACT_STALL_TIME_LIMIT = 10000,
    ACT_SPEED_LIMIT = 1100,
    ACT_RUN_TIME_LIMIT = 31000,
    CELL_CURRENT_LIMIT = 600,
    ABW_THRESHOLD_MIN = 1,
    // Must stay at or below 65535 if the threshold is ever held in 16 bits; 65000 itself is
    // accepted.
    ABW_THRESHOLD_MAX = 65000,
};

// The actuator move settings of `act`.
std::atomic<int32_t> act_direction{ACT_DIRECTION_EXTEND};
// In tenths of a percent: 500 means 50.0 %. Option % changes it without moving anything; the value
// takes effect at the next option m.
std::atomic<int32_t> act_speed{MON_ACT_SPEED_START};
// In milliseconds. Option t keeps it below 31000, so the cast to uint16_t in option m loses
// nothing.
std::atomic<int32_t> act_run_time{MON_ACT_RUN_TIME_START};

// Both ends count as inside. A caller with a first refused value therefore passes that value minus
// one: 9999 passes against PUMP_VOLTAGE_LIMIT - 1 and 10000 does not.
bool in_range(int32_t value, int32_t low, int32_t high)
{
    return value >= low && value <= high;
}

// The four pumps and the vacuum motor share their commands: v switches on (1 to 9999) or off at
// once (0); 0, 3 and 5 switch off after 0, 3 or 5 s at the given voltage; b sets the battery
// voltage; the vacuum also takes i, its current limit.
struct Pump {
    // A pointer to the first row loses the array's length, so page_lines must come from the same
    // array; the records below get it through lines_of.
    const mon_Page_Line_t *page;
    uint32_t page_lines;
    void (*turn_on)(uint16_t voltage);
    const char *turn_on_name;
    // The delay is in tenths of a second and the voltage in hundredths of a volt. All pumps must
    // fit this one signature, hence the small adapters further down for those that are wrapped.
    void (*turn_off)(uint8_t delay, uint16_t voltage);
    const char *turn_off_name;
    int (*battery_set)(uint16_t voltage);
    const char *battery_set_name;
    // Tested before the call in pump_command. A pump without this setting leaves both this and the
    // name null, and the name is then never printed.
    int (*threshold_set)(uint16_t threshold); // null: no option i
    const char *threshold_set_name;
};

// Runs one command for whichever pump the record describes. Everything specific to a pump comes
// from the record, so a change here alters the vacuum and the three pumps together. The name
// printed after each call is plain text stored beside the function pointer, and nothing but the
// record ties the two to each other.
int pump_command(const Pump &pump, const char *argument)
{
    mon_Arg_t arg = mon_Parse_Arg(argument);
    switch (arg.op) {
    case '?':
        mon_Print_Page(pump.page, pump.page_lines);
        break;
    case 'v':
        // The test is made on the full 32-bit number, before the cast. Without it 67936 would wrap
        // to 2400 in 16 bits and switch the pump on at 24.00 V; here it is refused.
        if (in_range(arg.value, 1, PUMP_VOLTAGE_LIMIT - 1)) {
            pump.turn_on(static_cast<uint16_t>(arg.value));
            mon_Print_Set_Value(pump.turn_on_name, arg.value, 100);
        } else if (arg.value == 0) {
            // Zero is a request to stop, not a voltage, so it goes to the turn-off function with
            // no delay. A missing value is parsed as -1, which matches neither branch and gets the
            // error text, so leaving out the number does not stop the pump.
            pump.turn_off(0, 0);
            mon_Print_Set_Value(pump.turn_off_name, 0, 1);
        } else {
            mon_Puts(INVALID_VOLTAGE);
        }
        break;
    case '0':
    case '3':
    case '5':
        // Here the number is the voltage and the option character is the delay. Zero or a number
        // above 9999 does nothing and prints nothing, unlike option v.
        if (in_range(arg.value, 1, PUMP_VOLTAGE_LIMIT - 1)) {
            // Turns the digit into tenths of a second: '3' - '0' is 3, times 10 is 30, which is
            // 3.0 s. Option 0 gives a delay of 0. The largest result, 50, fits easily in uint8_t.
            uint8_t delay = static_cast<uint8_t>((arg.op - '0') * 10);
            pump.turn_off(delay, static_cast<uint16_t>(arg.value));
            // The delay is echoed with divisor 10 and the voltage with divisor 100, matching the
            // units just passed: 30 and 2400 stand for 3.0 s and 24.00 V.
            mon_Print_Set_Pair(pump.turn_off_name, delay, 10, arg.value, 100);
        }
        break;
    case 'b':
        pump.battery_set(static_cast<uint16_t>(arg.value));
        mon_Print_Set_Value(pump.battery_set_name, arg.value, 100);
        break;
    case 'i':
        // Only the vacuum's record has a function here. For the other pumps the option falls to
        // the same reply as an unknown character, so a null pointer is never called.
        if (pump.threshold_set != nullptr) {
            pump.threshold_set(static_cast<uint16_t>(arg.value));
            mon_Print_Set_Value(pump.threshold_set_name, arg.value, 100);
            break;
        }
        mon_Puts(INVALID_PARAMETER);
        break;
    default:
        mon_Puts(INVALID_PARAMETER);
        break;
    }
    return 1;
}

// Pages -------------------------------------------------------------------------------------------

const mon_Page_Line_t vac_page[] = {
    MON_PAGE_BOOL(IL_Vac_Running),
    MON_PAGE_VALUE(IL_Vac_Current_Raw, 100),
    MON_PAGE_VALUE(IL_Vac_Current_Offset, 100),
    MON_PAGE_VALUE(IL_Vac_Current, 100),
    MON_PAGE_VALUE(IL_Vac_Duty_Cycle, 10),
    MON_PAGE_VALUE(IL_Vac_Clipped_Pulses, 1),
    MON_PAGE_VALUE(IL_Vac_Clipped_Pulses_Current_Limit_Threshold, 1),
    MON_PAGE_VALUE(IL_Vac_Clipped_Pulses_Short_Threshold, 1),
    MON_PAGE_VALUE(IL_Vac_Battery_Voltage, 100),
    MON_PAGE_VALUE(IL_Vac_Current_Limit_Threshold, 100),
    MON_PAGE_FAULTS(IL_Vac_Fault_Status, mon_Faults_Driver),
    MON_PAGE_ENUM(IL_Vac_State, mon_Names_Vac_State),
};

// Currents here carry divisor 10, not the 100 used on the pump pages, and option i of the motor
// command echoes its threshold with the same 10. The divisor in a row has to match the unit its
// getter returns, since the printing code cannot check it.
const mon_Page_Line_t motor_page[] = {
    MON_PAGE_BOOL(IL_Motor_Is_Running),
    MON_PAGE_VALUE(IL_Motor_Current_Raw, 10),
    MON_PAGE_VALUE(IL_Motor_Current_Offset, 10),
    MON_PAGE_VALUE(IL_Motor_Current, 10),
    MON_PAGE_VALUE(IL_Motor_Current_Average, 10),
    MON_PAGE_VALUE(IL_Motor_Duty_Cycle, 10),
    MON_PAGE_VALUE(IL_Motor_Clipped_Pulses, 1),
    MON_PAGE_VALUE(IL_Motor_Clipped_Pulses_Current_Limit_Threshold, 1),
    MON_PAGE_VALUE(IL_Motor_Clipped_Pulses_Short_Threshold, 1),
    MON_PAGE_VALUE(IL_Motor_Battery_Voltage, 100),
    MON_PAGE_VALUE(IL_Motor_Current_Threshold, 10),
    MON_PAGE_FAULTS(IL_Motor_Fault_Status, mon_Faults_Motor),
    MON_PAGE_ENUM(IL_Motor_State, mon_Names_Motor_State),
};

// Uses the state names shared by pumps and motors, and the plain driver fault family. Rows print
// in array order, so moving a row moves its line in the console output.
const mon_Page_Line_t dpump_page[] = {
    MON_PAGE_BOOL(IL_DPump_Running),
    MON_PAGE_VALUE(IL_DPump_Current_Raw, 100),
    MON_PAGE_VALUE(IL_DPump_Current_Offset, 100),
    MON_PAGE_VALUE(IL_DPump_Current, 100),
    MON_PAGE_VALUE(IL_DPump_Current_Average, 100),
    MON_PAGE_VALUE(IL_DPump_Duty_Cycle, 10),
    MON_PAGE_VALUE(IL_DPump_Clipped_Pulses, 1),
    MON_PAGE_VALUE(IL_DPump_Clipped_Pulses_Current_Limit_Threshold, 1),
    MON_PAGE_VALUE(IL_DPump_Clipped_Pulses_Short_Threshold, 1),
    MON_PAGE_VALUE(IL_DPump_Battery_Voltage, 100),
    MON_PAGE_FAULTS(IL_DPump_Fault_Status, mon_Faults_Driver),
    MON_PAGE_ENUM(IL_DPump_State, mon_Names_Motor_State),
};

// Has no average current row, unlike the detergent-side and water pump pages next to it; the rest
// follows the same order.
const mon_Page_Line_t bwpump_page[] = {
    MON_PAGE_BOOL(IL_BWPump_Running),
    MON_PAGE_VALUE(IL_BWPump_Current_Raw, 100),
    MON_PAGE_VALUE(IL_BWPump_Current_Offset, 100),
    MON_PAGE_VALUE(IL_BWPump_Current, 100),
    MON_PAGE_VALUE(IL_BWPump_Duty_Cycle, 10),
    MON_PAGE_VALUE(IL_BWPump_Clipped_Pulses, 1),
    MON_PAGE_VALUE(IL_BWPump_Clipped_Pulses_Current_Limit_Threshold, 1),
    MON_PAGE_VALUE(IL_BWPump_Clipped_Pulses_Short_Threshold, 1),
    MON_PAGE_VALUE(IL_BWPump_Battery_Voltage, 100),
    MON_PAGE_FAULTS(IL_BWPump_Fault_Status, mon_Faults_Driver),
    MON_PAGE_ENUM(IL_BWPump_State, mon_Names_Motor_State),
};

// Same layout as dpump_page, row for row, with this pump's getters.
const mon_Page_Line_t h2opump_page[] = {
    MON_PAGE_BOOL(IL_H2OPump_Running),
    MON_PAGE_VALUE(IL_H2OPump_Current_Raw, 100),
    MON_PAGE_VALUE(IL_H2OPump_Current_Offset, 100),
    MON_PAGE_VALUE(IL_H2OPump_Current, 100),
    MON_PAGE_VALUE(IL_H2OPump_Current_Average, 100),
    MON_PAGE_VALUE(IL_H2OPump_Duty_Cycle, 10),
    MON_PAGE_VALUE(IL_H2OPump_Clipped_Pulses, 1),
    MON_PAGE_VALUE(IL_H2OPump_Clipped_Pulses_Current_Limit_Threshold, 1),
    MON_PAGE_VALUE(IL_H2OPump_Clipped_Pulses_Short_Threshold, 1),
    MON_PAGE_VALUE(IL_H2OPump_Battery_Voltage, 100),
    MON_PAGE_FAULTS(IL_H2OPump_Fault_Status, mon_Faults_Driver),
    MON_PAGE_ENUM(IL_H2OPump_State, mon_Names_Motor_State),
};

// Besides the electrical values, shows how a move ended or is going: moving, timed out, stalled
// and stalling are separate flags. The two last values are the ones options h and j set, so this
// page can be used to confirm them.
const mon_Page_Line_t act_page[] = {
    MON_PAGE_ENUM(IL_Actuator_State, mon_Names_Actuator_State),
    MON_PAGE_ENUM(IL_Actuator_Position, mon_Names_Actuator_Position),
    MON_PAGE_ENUM(IL_Actuator_Direction, mon_Names_Actuator_Direction),
    MON_PAGE_BOOL(IL_Actuator_Moving),
    MON_PAGE_VALUE(IL_Actuator_Current_Raw, 100),
    MON_PAGE_VALUE(IL_Actuator_Current_Offset, 100),
    MON_PAGE_VALUE(IL_Actuator_Current, 100),
    MON_PAGE_VALUE(IL_Actuator_Duty_Cycle, 10),
    MON_PAGE_VALUE(IL_Actuator_Clipped_Pulses, 1),
    MON_PAGE_BOOL(IL_Actuator_Timed_Out),
    MON_PAGE_BOOL(IL_Actuator_Stalled),
    MON_PAGE_BOOL(IL_Actuator_Is_Stalling),
    MON_PAGE_VALUE(IL_Actuator_Current_Threshold, 100),
    MON_PAGE_VALUE(IL_Actuator_Current_Stall_Time, 1),
    MON_PAGE_FAULTS(IL_Actuator_Fault_Status, mon_Faults_Driver),
};

// Position and target go through one name table, so equal names mean the target is reached. The
// switch rows need their own labels because the value comes from inputs_State with a slot, not
// from a getter that could lend its name.
const mon_Page_Line_t actrl_page[] = {
    MON_PAGE_ENUM(actcontrol_State, mon_Names_Actctrl_State),
    MON_PAGE_ENUM(actcontrol_Position, mon_Names_Actctrl_Position),
    MON_PAGE_ENUM(actcontrol_Position_Target, mon_Names_Actctrl_Position),
    MON_PAGE_VALUE(actcontrol_Speed, 10),
    MON_PAGE_VALUE_AS("actcontrol_Status_SW1", inputs_State(IN_ACTUATOR_SWITCH_1), 1),
    MON_PAGE_VALUE_AS("actcontrol_Status_SW2", inputs_State(IN_ACTUATOR_SWITCH_2), 1),
};

// The target is the value option c of mon_Hdctrl sets; the state shows what the control is doing
// about it.
const mon_Page_Line_t hdctrl_page[] = {
    MON_PAGE_ENUM(headctrl_State, mon_Names_Head_State),
    MON_PAGE_ENUM(headctrl_Target, mon_Names_Head_Target),
};

// Decodes its fault word with the motor's flag family, not the driver's one that the pumps use.
const mon_Page_Line_t valve_page[] = {
    MON_PAGE_BOOL(IL_Valve_Is_Open),
    MON_PAGE_VALUE(IL_Valve_Current_Raw, 100),
    MON_PAGE_VALUE(IL_Valve_Current_Offset, 100),
    MON_PAGE_VALUE(IL_Valve_Current, 100),
    MON_PAGE_FAULTS(IL_Valve_Fault_Status, mon_Faults_Motor),
    MON_PAGE_ENUM(IL_Valve_State, mon_Names_Valve_State),
};

// Both configured values are in tenths, the same divisor that options d and p echo with.
const mon_Page_Line_t sol_page[] = {
    MON_PAGE_BOOL(solution_Is_Running),
    MON_PAGE_VALUE(solution_Configured_Duty_Cycle, 10),
    MON_PAGE_VALUE(solution_Configured_Period, 10),
};

// Wraps a getter that fills a structure so that a page row can use it as an expression. Each of
// the three rows calls it again, so the rates on one page are three separate readings and may
// straddle a change. The structure is zeroed first.
solctrl_Flow_Rates_t flow_rates()
{
    solctrl_Flow_Rates_t rates{};
    solctrl_Flow_Rates(&rates);
    return rates;
}

// The conventional rate has divisor 10 while the other two have 1000, so the raw numbers cannot be
// compared without scaling.
const mon_Page_Line_t sctrl_page[] = {
    MON_PAGE_ENUM(solctrl_State, mon_Names_Solctrl_State),
    MON_PAGE_VALUE_AS("solctrl_Flow_Rates.Conventional", flow_rates().Conventional, 10),
    MON_PAGE_VALUE_AS("solctrl_Flow_Rates.Ionyx", flow_rates().Ionyx, 1000),
    MON_PAGE_VALUE_AS("solctrl_Flow_Rates.Detergent", flow_rates().Detergent, 1000),
    MON_PAGE_ENUM(solctrl_IONYX_Status, mon_Names_Ionyx_Status),
};

// The mode, flow rate and timeout rows show what options m, f and t change, with the same divisors
// as their echoes: 1, 1000 and 1.
const mon_Page_Line_t det_page[] = {
    MON_PAGE_ENUM(detergent_Mode, mon_Names_Detergent_Mode),
    MON_PAGE_BOOL(detergent_Is_Running),
    MON_PAGE_VALUE(detergent_Potentiometer, 10),
    MON_PAGE_BOOL(detergent_Tank_Is_Empty),
    MON_PAGE_VALUE(detergent_Time_Remaining, 1),
    MON_PAGE_VALUE(detergent_Flow_Rate, 1000),
    MON_PAGE_VALUE(detergent_Timeout, 1),
    MON_PAGE_VALUE(detergent_Configured_Duty_Cycle, 10),
    MON_PAGE_VALUE(detergent_Configured_Period, 10),
};

// Shows the float switch both as reported and raw, which lets a reader tell a switch that has not
// yet settled or is filtered from one that does not move.
const mon_Page_Line_t detp_page[] = {
    MON_PAGE_VALUE(detperiph_Potentiometer, 10),
    MON_PAGE_BOOL(detperiph_Tank_Is_Empty),
    MON_PAGE_BOOL(detperiph_Float_Switch),
    MON_PAGE_BOOL(detperiph_Float_Switch_Raw),
};

// The short view for option ?, with state and main readings only. Fault words, targets and totals
// are on the pages for options a and w.
const mon_Page_Line_t ionyx_status_page[] = {
    MON_PAGE_BOOL(ionyx_Operation_Is_Running),
    MON_PAGE_ENUM(ionyx_Operation_State, mon_Names_Ionyx_Operation_State),
    MON_PAGE_BOOL(ionyx_Pressure_Is_Tripped),
    MON_PAGE_VALUE(ionyx_Cell_Current, 100),
    MON_PAGE_VALUE(ionyx_Cell_Duty_Cycle, 10),
    MON_PAGE_ENUM(ionyx_Cell_State, mon_Names_Ionyx_Cell_State),
    MON_PAGE_VALUE(ionyx_IonyxPump_Current, 100),
    MON_PAGE_VALUE(ionyx_IonyxPump_Duty_Cycle, 10),
    MON_PAGE_ENUM(ionyx_IonyxPump_State, mon_Names_Motor_State),
    MON_PAGE_BOOL(ionyx_WCM_Is_Running),
    MON_PAGE_ENUM(ionyx_wcmPump_State, mon_Names_Wcm_Pump_State),
};

// The row labelled ionyx_Cell_Is_Operating reads ionyx_Cell_Is_Running; cell_page prints that same
// reading under the function's own name.
const mon_Page_Line_t ionyx_all_page[] = {
    MON_PAGE_BOOL(ionyx_Operation_Is_Running),
    MON_PAGE_ENUM(ionyx_Operation_State, mon_Names_Ionyx_Operation_State),
    MON_PAGE_VALUE(ionyx_Operation_Configured_Cell_Current, 100),
    MON_PAGE_VALUE(ionyx_Operation_Pump_Flow_Rate, 1000),
    MON_PAGE_VALUE(ionyx_Operation_Treated_Gallons, 10),
    MON_PAGE_VALUE(ionyx_Operation_Fault_Gallon_Start, 10),
    MON_PAGE_BOOL_AS("ionyx_Cell_Is_Operating", ionyx_Cell_Is_Running()),
    MON_PAGE_VALUE(ionyx_Cell_Current, 100),
    MON_PAGE_VALUE(ionyx_Cell_Duty_Cycle, 10),
    MON_PAGE_VALUE(ionyx_Cell_Duty_Cycle_Minimum, 10),
    MON_PAGE_BOOL(ionyx_Cell_Is_Direction_A),
    MON_PAGE_VALUE(ionyx_Cell_Current_Target, 100),
    MON_PAGE_FAULTS_INTO(ionyx_Cell_Fault_Status, mon_Faults_Regulated),
    MON_PAGE_ENUM(ionyx_Cell_State, mon_Names_Ionyx_Cell_State),
    MON_PAGE_VALUE(ionyx_IonyxPump_Current, 100),
    MON_PAGE_VALUE(ionyx_IonyxPump_Duty_Cycle, 10),
    MON_PAGE_VALUE(ionyx_IonyxPump_Clipped_Pulses, 1),
    MON_PAGE_FAULTS_INTO(ionyx_IonyxPump_Fault_Status, mon_Faults_Regulated),
    MON_PAGE_ENUM(ionyx_IonyxPump_State, mon_Names_Motor_State),
};

// Holds two fault words, one for the pump and one for the whole function, decoded with the same
// flag family. The expiration row is the setting option x changes.
const mon_Page_Line_t ionyx_wcm_page[] = {
    MON_PAGE_VALUE(ionyx_wcmPump_Period, 10),
    MON_PAGE_FAULTS_INTO(ionyx_wcmPump_Fault_Status, mon_Faults_Regulated),
    MON_PAGE_ENUM(ionyx_wcmPump_State, mon_Names_Wcm_Pump_State),
    MON_PAGE_VALUE(ionyx_WCM_Configured_Days_Expiration, 1),
    MON_PAGE_BOOL(ionyx_WCM_Is_Running),
    MON_PAGE_BOOL(ionyx_WCM_Is_Prime_Expired),
    MON_PAGE_VALUE(ionyx_WCM_Conditioner_Period, 10),
    MON_PAGE_VALUE(ionyx_WCM_Usage_Gallons, 10),
    MON_PAGE_VALUE(ionyx_WCM_Usage_Calendar, 1),
    MON_PAGE_VALUE(ionyx_WCM_Usage_Minutes, 1),
    MON_PAGE_FAULTS_INTO(ionyx_WCM_Fault_Status, mon_Faults_Regulated),
};

// Ends with two different states: that of the pump, named from the shared motor table, and that of
// its control, which has a table of its own.
const mon_Page_Line_t ionyxpump_page[] = {
    MON_PAGE_BOOL(ionyx_IonyxPump_Running),
    MON_PAGE_VALUE(ionyx_IonyxPump_Current_Raw, 100),
    MON_PAGE_VALUE(ionyx_IonyxPump_Current_Offset, 100),
    MON_PAGE_VALUE(ionyx_IonyxPump_Current, 100),
    MON_PAGE_VALUE(ionyx_IonyxPump_Duty_Cycle, 10),
    MON_PAGE_VALUE(ionyx_IonyxPump_Clipped_Pulses, 1),
    MON_PAGE_VALUE(ionyx_IonyxPump_Clipped_Pulses_Current_Limit_Threshold, 1),
    MON_PAGE_VALUE(ionyx_IonyxPump_Clipped_Pulses_Short_Threshold, 1),
    MON_PAGE_VALUE(ionyx_IonyxPump_Battery_Voltage, 100),
    MON_PAGE_VALUE(ionyx_IonyxPump_Current_Limit_Threshold, 100),
    MON_PAGE_FAULTS_INTO(ionyx_IonyxPump_Fault_Status, mon_Faults_Regulated),
    MON_PAGE_ENUM(ionyx_IonyxPump_State, mon_Names_Motor_State),
    MON_PAGE_ENUM(ionyx_Pump_Control_State, mon_Names_Ionyx_Pump_Control),
};

// Current and target use divisor 100, the same scale as option c, so a cell switched on with 250
// can be compared directly with the target row.
const mon_Page_Line_t cell_page[] = {
    MON_PAGE_ENUM(ionyx_Cell_State, mon_Names_Ionyx_Cell_State),
    MON_PAGE_BOOL(ionyx_Cell_Is_Running),
    MON_PAGE_VALUE(ionyx_Cell_Current_Raw, 100),
    MON_PAGE_VALUE(ionyx_Cell_Current_Offset, 100),
    MON_PAGE_VALUE(ionyx_Cell_Current, 100),
    MON_PAGE_VALUE(ionyx_Cell_Current_Target, 100),
    MON_PAGE_VALUE(ionyx_Cell_Duty_Cycle, 10),
    MON_PAGE_FAULTS_INTO(ionyx_Cell_Fault_Status, mon_Faults_Regulated),
    MON_PAGE_BOOL(ionyx_Cell_Is_Direction_A),
    MON_PAGE_VALUE(ionyx_Cell_FET_Temperature, 10),
};

// Takes no argument because a text row calls it bare. It reads the stored operating mode itself
// instead of being handed the number printed beside it.
const char *abw_operating_mode_text()
{
    return parameter_ABWOperatingMode_To_String(parameter_Get_ABWOperatingMode());
}

// Mixes live readings with stored counters. The battery state appears twice, once by name and once
// as a bare number. The mode row is written out field by field because its text comes from a
// function and not from a name table, so its initialisers must follow the field order of
// mon_Page_Line_t.
const mon_Page_Line_t bw_page[] = {
    MON_PAGE_BOOL_AS("canmgr_Offline_Check( cCANOPEN_NODE_ID_BATTERY_WATERING )",
                     canmgr_Offline_Check(cCANOPEN_NODE_ID_BATTERY_WATERING)),
    MON_PAGE_VALUE(water_Battery_Water_Usage, 1000),
    MON_PAGE_FAULTS_INTO(water_Battery_Fault_Status, mon_Faults_Watering),
    MON_PAGE_ENUM(water_Battery_State, mon_Names_Watering_State),
    MON_PAGE_BOOL(inputs_CAN_ABW_Tank_Empty_State),
    MON_PAGE_BOOL_AS("inputs_State(IN_ABW_TANK_EMPTY)", inputs_State(IN_ABW_TANK_EMPTY)),
    MON_PAGE_VALUE(water_Battery_State, 1),
    MON_PAGE_BOOL(inputs_CAN_ABW_Pressure_Switch_State),
    MON_PAGE_BOOL_AS("param_Last_Charge_Cycle_Complete", parameter_Get_LastChargeCycleComplete()),
    MON_PAGE_VALUE_AS("param_Finish_Phase_Ah_Count", parameter_Get_ABWAhCount(), 100),
    MON_PAGE_VALUE_AS("param_Finish_Phase_Ah_Count_Threshold", parameter_Get_ABWAhCountThreshold(), 100),
    MON_PAGE_VALUE_AS("param_ABW_Cycle_Complete_Count", parameter_Get_ABWCompleteCycles(), 1),
    MON_PAGE_VALUE_AS("param_ABW_Timeout_Count", parameter_Get_ABWTimeoutCount(), 1),
    MON_PAGE_VALUE_AS("param_ABW_Tank_Empty_Fault_Count", parameter_Get_ABWTankEmptyFaultCount(), 1),
    MON_PAGE_VALUE_AS("param_ABW_Tank_Empty_Warning_Count", parameter_Get_ABWTankEmptyWarningCount(), 1),
    MON_PAGE_VALUE_AS("param_ABW_Under_Water_Warning_Count", parameter_Get_ABWUnderWaterWarningCount(), 1),
    MON_PAGE_VALUE_AS("param_ABW_Pressure_Switch_Open_Fault_Count", parameter_Get_ABWPressureSwitchFaultCount(), 1),
    {MON_LINE_ENUM_TEXT, "water_Battery_ABW_Mode", MON_PAGE_VALUE_OF(water_Battery_ABW_Mode()), 1, nullptr,
     abw_operating_mode_text, nullptr, nullptr},
    MON_PAGE_VALUE(battery_Watering_Flow_Rate, 1000),
};

// The operating mode row uses the application state names, not the machine state names of the row
// above it.
const mon_Page_Line_t machine_page[] = {
    MON_PAGE_ENUM(machine_State, mon_Names_Machine_State),
    MON_PAGE_ENUM(machine_Op_Mode, mon_Names_App_State),
    MON_PAGE_ENUM(machine_Brush_Eject_State, mon_Names_Brush_Eject_State),
    MON_PAGE_BOOL(machine_Running),
    MON_PAGE_BOOL(machine_Propelling),
    MON_PAGE_BOOL(machine_Quiet_Mode),
    MON_PAGE_VALUE(machine_Down_Pressure_Level, 1),
    MON_PAGE_BOOL(machine_Down_Pressure_Level_Is_Adjusted),
    MON_PAGE_VALUE(machine_Bail_Governor, 1),
    MON_PAGE_BOOL(machine_Functional_Test_Mode_Enabled),
    MON_PAGE_BOOL(machine_Vac_Enabled),
    MON_PAGE_BOOL(machine_One_Step_Enabled),
};

// A small page fed entirely by the mInfoi_ getters; mon_Mach offers nothing else.
const mon_Page_Line_t mach_page[] = {
    MON_PAGE_BOOL(mInfoi_Scrubbing),
    MON_PAGE_BOOL(mInfoi_Ionyx_Active),
    MON_PAGE_BOOL(mInfoi_Propel_Active),
    MON_PAGE_VALUE(mInfoi_Battery_Current, 100),
    MON_PAGE_VALUE(mInfoi_Battery_Voltage, 100),
};

// Taking the array by reference keeps its length, which a pointer would lose. For vac_page N is
// 12, so adding a row updates the count in the record without further edits.
template <uint32_t N> constexpr uint32_t lines_of(const mon_Page_Line_t (&)[N])
{
    return N;
}

// Turn-off entries of the pumps, in one form.
void vac_turn_off(uint8_t delay, uint16_t voltage)
{
    IL_Vac_Turn_Off(delay, voltage);
}

// Both parameters are unnamed because they are dropped; they exist only so that the function fits
// the turn_off pointer in Pump.
void h2opump_turn_off(uint8_t, uint16_t)
{
    IL_H2OPump_Turn_Off(); // switches off at once: it takes no delay
}

// The initialisers are positional, so they must keep the order of the members in Pump. Swapping
// two names would still compile and would make the echo report the wrong call. This is the one
// record with a current threshold function.
const Pump vac = {vac_page, lines_of(vac_page), IL_Vac_Turn_On, "IL_Vac_Turn_On", vac_turn_off, "IL_Vac_Turn_Off",
                  IL_Vac_Battery_Voltage_Set, "IL_Vac_Battery_Voltage_Set", IL_Vac_Current_Threshold_Set,
                  "IL_Vac_Current_Threshold_Set"};
const Pump dpump = {dpump_page, lines_of(dpump_page), IL_DPump_Turn_On, "IL_DPump_Turn_On", IL_DPump_Turn_Off,
                    "IL_DPump_Turn_Off", IL_DPump_Battery_Voltage_Set, "IL_DPump_Battery_Voltage_Set", nullptr,
                    nullptr};
const Pump bwpump = {bwpump_page, lines_of(bwpump_page), IL_BWPump_Turn_On, "IL_BWPump_Turn_On", IL_BWPump_Turn_Off,
                     "IL_BWPump_Turn_Off", IL_BWPump_Battery_Voltage_Set, "IL_BWPump_Battery_Voltage_Set", nullptr,
                     nullptr};
const Pump h2opump = {h2opump_page, lines_of(h2opump_page), IL_H2OPump_Turn_On, "IL_H2OPump_Turn_On",
                      h2opump_turn_off, "IL_H2OPump_Turn_Off", IL_H2OPump_Battery_Voltage_Set,
                      "IL_H2OPump_Battery_Voltage_Set", nullptr, nullptr};

// "Sets": the operation with the value, and its Set_Value line.
template <typename Fn> void sets(Fn operation, const char *name, int32_t value, int32_t divisor)
{
    // The operation comes first and the echo after it, so a line on the console means the call has
    // returned; any result the call gives is dropped. Callers pass a small lambda that narrows the
    // number to the module's parameter type. Options with limits do not come through here, but
    // test and echo for themselves.
    operation(value);
    mon_Print_Set_Value(name, value, divisor);
}

} // namespace

// Prints the rows in array order. Nothing is collected beforehand: each getter runs just before
// its line is printed, so on a running machine two rows can show different moments. The kind
// decides which members of a row are used, and a row must have those filled in; a kind not listed
// prints nothing.
void mon_Print_Page(const mon_Page_Line_t *lines, uint32_t count)
{
    // Scratch space for the name of a value outside its table. The longest text,
    // UNKNOWN(-2147483648), is 20 characters plus the terminator and so fits in 24. One buffer
    // serves all rows because each name is printed before the next one is made.
    char unknown[MON_ENUM_TEXT_SIZE];
    for (uint32_t i = 0; i < count; i++) {
        const mon_Page_Line_t &line = lines[i];
        switch (line.kind) {
        case MON_LINE_BOOL:
            // Any non-zero reading counts as true, so getters need not return exactly 1.
            mon_Print_Get_Bool(line.label, line.value() != 0);
            break;
        case MON_LINE_VALUE:
            mon_Print_Get_Value(line.label, line.value(), line.divisor);
            break;
        case MON_LINE_ENUM: {
            // Read once and kept, so the number and the name on the line belong to the same
            // reading even if the state changes in between.
            int32_t value = line.value();
            mon_Print_Get_Enum(line.label, value, mon_Enum_Name(*line.names, value, unknown));
            break;
        }
        case MON_LINE_ENUM_TEXT: {
            int32_t value = line.value();
            // The text function is called separately and does not receive the value, so number and
            // text are two readings.
            mon_Print_Get_Enum(line.label, value, line.text());
            break;
        }
        case MON_LINE_FAULTS:
            // The family supplies the flag names and their print order, so a fault word has to be
            // paired with the family that fits it.
            mon_Print_Fault_Flags(line.label, line.faults(), *line.family);
            break;
        }
    }
}

int mon_Vac(const char *argument)
{
    return pump_command(vac, argument);
}

int mon_DPump(const char *argument)
{
    return pump_command(dpump, argument);
}

int mon_BWPump(const char *argument)
{
    return pump_command(bwpump, argument);
}

int mon_H2OPump(const char *argument)
{
    return pump_command(h2opump, argument);
}

// Kept apart from pump_command: the motor has a lower voltage limit, no delayed turn-off and a
// turn-off function without arguments.
int mon_Motor(const char *argument)
{
    mon_Arg_t arg = mon_Parse_Arg(argument);
    switch (arg.op) {
    case '?':
        mon_Print_Page(motor_page);
        break;
    case 'v':
        // Accepts 1 to 7199, that is up to 71.99 V by the divisor of the echo; 0 stops the motor
        // and anything else, including a missing value, is refused.
        if (in_range(arg.value, 1, MOTOR_VOLTAGE_LIMIT - 1)) {
            IL_Motor_Turn_On(static_cast<uint16_t>(arg.value));
            mon_Print_Set_Value("IL_Motor_Turn_On", arg.value, 100);
        } else if (arg.value == 0) {
            IL_Motor_Turn_Off();
            mon_Print_Set_Value("IL_Motor_Turn_Off", 0, 1);
        } else {
            mon_Puts("Invalid Argument. Enter value between 0 and 7200.\r\n");
        }
        break;
    case 'i':
        sets([](int32_t v) { IL_Motor_Current_Threshold_Set(static_cast<uint16_t>(v)); },
             "IL_Motor_Current_Threshold_Set", arg.value, 10);
        break;
    default:
        mon_Puts(INVALID_PARAMETER);
        break;
    }
    return 1;
}

// Options %, d and t only store settings, and m then runs the actuator with all three. For example
// % with 500, d with 0 and t with 2000, followed by m, retracts at 50.0 % for 2000 ms. Options e
// and r act at once with their own speed and ignore the stored settings. Stored settings last
// until changed or reset, so a repeated m repeats the move.
int mon_Act(const char *argument)
{
    mon_Arg_t arg = mon_Parse_Arg(argument);
    switch (arg.op) {
    case '?':
        mon_Print_Page(act_page);
        break;
    case 'h':
        // Zero is allowed, while a missing value arrives as -1 and is refused with the same text
        // as one that is too high.
        if (in_range(arg.value, 0, ACT_THRESHOLD_LIMIT - 1)) {
            IL_Actuator_Current_Threshold_Set(static_cast<uint16_t>(arg.value));
            mon_Puts("IL_Actuator_Current_Threshold_Set( ");
            mon_Print_Dec(static_cast<uint32_t>(arg.value), 2);
            mon_Puts(" )\r\n");
        } else {
            mon_Puts("Argument too high. Must be less than 3000\r\n");
        }
        break;
    case 'j':
        if (in_range(arg.value, 0, ACT_STALL_TIME_LIMIT - 1)) {
            IL_Actuator_Current_Stall_Time_Set(static_cast<uint16_t>(arg.value));
            mon_Puts("IL_Actuator_Current_Stall_Time_Set( ");
            mon_Print_Dec(static_cast<uint32_t>(arg.value), 2);
            mon_Puts(" )\r\n");
        } else {
            mon_Puts("Argument too high. Must be less than 10000\r\n");
        }
        break;
    case 's':
        IL_Actuator_Stop();
        mon_Print_Call("IL_Actuator_Stop");
        break;
    case '%':
        if (in_range(arg.value, 0, ACT_SPEED_LIMIT - 1)) {
            // Only stored; an actuator already moving keeps its speed.
            act_speed = arg.value;
            mon_Puts("speed (%x10) = ");
            mon_Print_Dec(static_cast<uint32_t>(arg.value), 0);
            mon_Puts("%\r\n");
        } else {
            mon_Puts("Argument too high. Must be less than 1100\r\n");
        }
        break;
    case 'd':
        // Only 1 and 0 are accepted, so the stored direction is always one of the two named
        // values.
        if (arg.value == 1) {
            act_direction = ACT_DIRECTION_EXTEND;
            mon_Puts("direction (d) = ACT_DIRECTION_EXTEND\r\n");
        } else if (arg.value == 0) {
            act_direction = ACT_DIRECTION_RETRACT;
            mon_Puts("direction (d) = ACT_DIRECTION_RETRACT\r\n");
        } else {
            mon_Puts("Invalid argument.\r\n");
        }
        break;
    case 't':
        if (in_range(arg.value, 0, ACT_RUN_TIME_LIMIT - 1)) {
            act_run_time = arg.value;
            mon_Puts("run time (t) = ");
            mon_Print_Dec(static_cast<uint32_t>(arg.value), 0);
            mon_Puts(" ms\r\n");
        } else {
            mon_Puts("Argument too high. Must be less than 31000\r\n");
        }
        break;
    case 'm': {
        // Copies the settings once, so that the move and its echo use the same numbers even if a
        // setting changes meanwhile. Each load is atomic by itself, but the three together are
        // not: a reset in between could give a mix of old and new.
        int32_t direction = act_direction;
        int32_t speed = act_speed;
        int32_t run_time = act_run_time;
        // Needed by mon_Enum_Name even though the stored direction is normally in the table; the
        // returned name may point into it, so it has to live until printed.
        char unknown[MON_ENUM_TEXT_SIZE];
        IL_Actuator_Run(direction, static_cast<uint16_t>(speed), static_cast<uint16_t>(run_time));
        mon_Puts("IL_Actuator_Run( ");
        mon_Puts(mon_Enum_Name(mon_Names_Actuator_Direction, direction, unknown));
        mon_Puts(", ");
        mon_Print_Dec(static_cast<uint32_t>(speed), 0);
        mon_Puts(", ");
        mon_Print_Dec(static_cast<uint32_t>(run_time), 3);
        mon_Puts(" )\r\n");
        break;
    }
    // Both options share one speed check in tenths of a percent, 0 to 1099, and differ only in the
    // direction of the call.
    case 'e':
    case 'r':
        if (in_range(arg.value, 0, ACT_SPEED_LIMIT - 1)) {
            if (arg.op == 'e') {
                IL_Actuator_Run_Extend_Limit(static_cast<uint16_t>(arg.value));
                mon_Print_Set_Value("IL_Actuator_Run_Extend_Limit", arg.value, 10);
            } else {
                IL_Actuator_Run_Retract_Limit(static_cast<uint16_t>(arg.value));
                mon_Print_Set_Value("IL_Actuator_Run_Retract_Limit", arg.value, 10);
            }
        } else {
            mon_Puts("Argument too high. Must be less than 1100\r\n");
        }
        break;
    default:
        mon_Puts(INVALID_PARAMETER);
        break;
    }
    return 1;
}

// Translates a typed index to the control's own position value before the call. The echo shows the
// translated value, not the number typed.
int mon_Actrl(const char *argument)
{
    // Typed position -> the control's position value.
    static const uint8_t positions[] = {
        ACTCONTROL_POSITION_STOP,      ACTCONTROL_POSITION_TOP,       ACTCONTROL_POSITION_TRANSPORT,
        ACTCONTROL_POSITION_READY,     ACTCONTROL_POSITION_SCRUB_LOW, ACTCONTROL_POSITION_SCRUB_HIGH,
        4, // between B and C
    };
    mon_Arg_t arg = mon_Parse_Arg(argument);
    switch (arg.op) {
    case '?':
        mon_Print_Page(actrl_page);
        break;
    case 'c':
        // The size in bytes equals the number of entries only because the elements are uint8_t; a
        // wider element type would let the index run past the table. With 7 entries the accepted
        // range is 0 to 6, and 6 picks the raw value 4.
        if (in_range(arg.value, 0, static_cast<int32_t>(sizeof positions) - 1)) {
            uint8_t position = positions[arg.value];
            actcontrol_Run_To_Position(position);
            mon_Print_Set_Value("actcontrol_Run_To_Position", position, 1);
        } else {
            mon_Puts("Invalid Argument. Enter value 1, 2, 3, 4, or 5.\r\n");
        }
        break;
    case '%':
        sets([](int32_t v) { actcontrol_Speed_Set(static_cast<uint16_t>(v)); }, "actcontrol_Speed_Set", arg.value, 10);
        break;
    default:
        mon_Puts(INVALID_PARAMETER);
        break;
    }
    return 1;
}

// Goes through the head control, which takes a target, whereas mon_Actrl commands the actuator
// control beneath it by position.
int mon_Hdctrl(const char *argument)
{
    // Typed command 1 to 5 -> head target.
    static const int targets[] = {HEAD_TARGET_TRANSPORT, HEAD_TARGET_TRANSPORT, HEAD_TARGET_READY,
                                  HEAD_TARGET_SCRUB_LOW, HEAD_TARGET_SCRUB_HIGH};
    mon_Arg_t arg = mon_Parse_Arg(argument);
    switch (arg.op) {
    case '?':
        mon_Print_Page(hdctrl_page);
        break;
    case 'c':
        // The check must come before the lookup, because the number minus one is the index: 1 and
        // 2 both select the transport target, 3 ready, 4 the low and 5 the high scrub target.
        if (in_range(arg.value, 1, 5)) {
            int target = targets[arg.value - 1];
            headctrl_Target_Set(target);
            // Echoes the enumeration value of the target, which can differ from the number typed.
            mon_Print_Set_Value("headctrl_Target", target, 1);
        } else {
            mon_Puts("Invalid Argument. Enter value 1, 2, 3, or 4.\r\n");
        }
        break;
    default:
        mon_Puts(INVALID_PARAMETER);
        break;
    }
    return 1;
}

// Option o opens the valve for 1 and closes it for 0. Any other number, or none, leaves it alone
// and prints nothing.
int mon_Valve(const char *argument)
{
    mon_Arg_t arg = mon_Parse_Arg(argument);
    switch (arg.op) {
    case '?':
        mon_Print_Page(valve_page);
        break;
    case 'o':
        if (arg.value == 1) {
            IL_Valve_Open(1);
            mon_Puts("IL_Valve_Open( True )\r\n");
        } else if (arg.value == 0) {
            IL_Valve_Open(0);
            mon_Puts("IL_Valve_Open( False )\r\n");
        }
        break;
    default:
        mon_Puts(INVALID_PARAMETER);
        break;
    }
    return 1;
}

int mon_Sol(const char *argument)
{
    mon_Arg_t arg = mon_Parse_Arg(argument);
    switch (arg.op) {
    case '?':
        mon_Print_Page(sol_page);
        break;
    case 'e':
        // Tested before the conversion to bool; otherwise a mistyped 2 or a missing value would
        // quietly count as a choice.
        if (arg.value == 0 || arg.value == 1) {
            solution_Enable(arg.value == 1);
            mon_Print_Get_Bool("solution_Enable", static_cast<uint8_t>(arg.value));
        } else {
            mon_Puts(INVALID_ZERO_OR_ONE);
        }
        break;
    case 'd':
        sets([](int32_t v) { solution_Configure_Duty_Cycle(static_cast<uint16_t>(v)); },
             "solution_Configure_Duty_Cycle", arg.value, 10);
        break;
    case 'p':
        sets([](int32_t v) { solution_Configure_Period(static_cast<uint16_t>(v)); }, "solution_Configure_Period",
             arg.value, 10);
        break;
    default:
        mon_Puts(INVALID_PARAMETER);
        break;
    }
    return 1;
}

// Switches the solution control as a whole, whereas mon_Sol works on the solution output directly.
int mon_Sctrl(const char *argument)
{
    mon_Arg_t arg = mon_Parse_Arg(argument);
    switch (arg.op) {
    case '?':
        mon_Print_Page(sctrl_page);
        break;
    case 'e':
        if (arg.value == 1) {
            solctrl_Enable(true);
            mon_Puts("solctrl_Enable(True)\r\n");
        } else if (arg.value == 0) {
            solctrl_Enable(false);
            mon_Puts("solctrl_Enable(False)\r\n");
        }
        break;
    default:
        mon_Puts(INVALID_PARAMETER);
        break;
    }
    return 1;
}

// Option m takes the mode as its bare number, in the order of the mode name table, and echoes it
// without a name; the page shows the name.
int mon_Det(const char *argument)
{
    mon_Arg_t arg = mon_Parse_Arg(argument);
    switch (arg.op) {
    case '?':
        mon_Print_Page(det_page);
        break;
    case 'e':
        if (arg.value == 0 || arg.value == 1) {
            detergent_Run(arg.value == 1);
            mon_Print_Set_Bool("detergent_Run", static_cast<uint8_t>(arg.value));
        } else {
            mon_Puts(INVALID_ZERO_OR_ONE);
        }
        break;
    case 'f':
        sets([](int32_t v) { detergent_Flow_Rate_Set(static_cast<uint16_t>(v)); }, "detergent_Flow_Rate_Set",
             arg.value, 1000);
        break;
    case 'm':
        sets([](int32_t v) { detergent_Mode_Set(static_cast<uint32_t>(v)); }, "detergent_Mode_Set", arg.value, 1);
        break;
    case 't':
        sets([](int32_t v) { detergent_Timeout_Set(static_cast<uint16_t>(v)); }, "detergent_Timeout_Set", arg.value,
             1);
        break;
    default:
        mon_Puts(INVALID_PARAMETER);
        break;
    }
    return 1;
}

// Read only: there is nothing to set, so a single test replaces the switch.
int mon_Detp(const char *argument)
{
    mon_Arg_t arg = mon_Parse_Arg(argument);
    if (arg.op == '?') {
        mon_Print_Page(detp_page);
    } else {
        mon_Puts(INVALID_PARAMETER);
    }
    return 1;
}

// Three options only print, each a different page over the same module. Options f, r and x act on
// it.
int mon_Ionyx(const char *argument)
{
    mon_Arg_t arg = mon_Parse_Arg(argument);
    switch (arg.op) {
    case '?':
        mon_Print_Page(ionyx_status_page);
        break;
    case 'a':
        mon_Print_Page(ionyx_all_page);
        break;
    case 'w':
        mon_Print_Page(ionyx_wcm_page);
        break;
    case 'f':
        if (arg.value == 0 || arg.value == 1) {
            ionyx_Operation_Flush(arg.value == 1);
            mon_Print_Set_Bool("ionyx_Operation_Flush", static_cast<uint8_t>(arg.value));
        } else {
            mon_Puts(INVALID_ZERO_OR_ONE);
        }
        break;
    case 'r':
        if (arg.value > 0) {
            // The current is configured before the run is started, so the operation begins with
            // the requested value rather than an earlier one.
            ionyx_Operation_Configure_Cell_Current(static_cast<uint16_t>(arg.value));
            ionyx_Operation_Run(true);
            mon_Puts("ionyx_Operation_Configure_Cell_Current\r\n");
            mon_Puts("ionyx_Operation_Run\r\n");
        } else if (arg.value == 0) {
            ionyx_Operation_Run(false);
            mon_Puts("ionyx_Operation_Run(False)\r\n");
        }
        break;
    case 'x':
        ionyx_WCM_Configure_Days_Expiration(static_cast<uint16_t>(arg.value));
        mon_Print_Variable("WCM Expiration Period (Days)", arg.value, 1);
        mon_Puts("Value will reset on key cycle\r\n");
        break;
    default:
        mon_Puts(INVALID_PARAMETER);
        break;
    }
    return 1;
}

// Offers only the page and on or off. It repeats the voltage rule of the shared pump handler, 1 to
// 9999 on and 0 off, without the delay, battery and threshold options.
int mon_IonyxPump(const char *argument)
{
    mon_Arg_t arg = mon_Parse_Arg(argument);
    switch (arg.op) {
    case '?':
        mon_Print_Page(ionyxpump_page);
        break;
    case 'v':
        if (in_range(arg.value, 1, PUMP_VOLTAGE_LIMIT - 1)) {
            ionyx_IonyxPump_Turn_On(static_cast<uint16_t>(arg.value));
            mon_Print_Set_Value("ionyx_IonyxPump_Turn_On", arg.value, 100);
        } else if (arg.value == 0) {
            ionyx_IonyxPump_Turn_Off(0, 0);
            mon_Print_Set_Value("ionyx_IonyxPump_Turn_Off", 0, 1);
        } else {
            mon_Puts(INVALID_VOLTAGE);
        }
        break;
    default:
        mon_Puts(INVALID_PARAMETER);
        break;
    }
    return 1;
}

// Drives the cell directly and not through the operation that mon_Ionyx starts.
int mon_Cell(const char *argument)
{
    mon_Arg_t arg = mon_Parse_Arg(argument);
    switch (arg.op) {
    case '?':
        mon_Print_Page(cell_page);
        break;
    case 'c':
        // Accepts 1 to 599, echoed in hundredths, so 250 is shown on the scale of 2.50. Zero
        // switches the cell off.
        if (in_range(arg.value, 1, CELL_CURRENT_LIMIT - 1)) {
            ionyx_Cell_Turn_On(static_cast<uint16_t>(arg.value));
            mon_Print_Set_Value("ionyx_Cell_Turn_On", arg.value, 100);
        } else if (arg.value == 0) {
            ionyx_Cell_Turn_Off();
            mon_Puts("ionyx_Cell_Turn_Off( )\r\n");
        } else {
            mon_Puts("Invalid Argument.  Must be less than 600.\r\n");
        }
        break;
    default:
        mon_Puts(INVALID_PARAMETER);
        break;
    }
    return 1;
}

// Option e switches battery watering on or off; option a stores the amp-hour threshold that the
// page shows as param_Finish_Phase_Ah_Count_Threshold.
int mon_Bw(const char *argument)
{
    mon_Arg_t arg = mon_Parse_Arg(argument);
    switch (arg.op) {
    case '?':
        mon_Print_Page(bw_page);
        break;
    case 'e':
        if (arg.value == 1) {
            water_Battery_Enable(true);
            mon_Puts("water_Battery_Enable(True)\r\n");
        } else if (arg.value == 0) {
            water_Battery_Enable(false);
            mon_Puts("water_Battery_Enable(False)\r\n");
        } else {
            mon_Puts("Invalid Argument. Enter value of 0 or 1.\r\n");
        }
        break;
    case 'a':
        // Neither text ends its line: the console's own line end before the prompt does.
        if (in_range(arg.value, ABW_THRESHOLD_MIN, ABW_THRESHOLD_MAX)) {
            // The confirmation depends on the parameter store accepting the value. If it returns
            // anything but PARAMETER_OK nothing is printed, so silence means the threshold was not
            // confirmed.
            if (parameter_Set_ABWAhCountThreshold(arg.value) == PARAMETER_OK) {
                mon_Puts("Ah Threshold Set");
            }
        } else {
            mon_Puts("Invalid Argument. Enter a value between 1 and 65000.");
        }
        break;
    default:
        mon_Puts(INVALID_PARAMETER);
        break;
    }
    return 1;
}

// Lists the inputs itself instead of using a page table, since every line is made from a loop
// number. Options other than ? are ignored without a message.
int mon_Inputs(const char *argument)
{
    mon_Arg_t arg = mon_Parse_Arg(argument);
    if (arg.op != '?') {
        return 1;
    }
    // Console numbers 10 to 23: 10 to 14 are slots 10 to 14 (with their names), 15 to 23 are
    // slots 16 to 24; slot 15 is not shown.
    for (int number = IN_SW_1; number <= 23; number++) {
        // Steps over slot 15: number 14 stays slot 14, but 15 becomes slot 16 and 23 becomes slot
        // 24. The module is asked by slot while the console shows the number, so the two must not
        // be mixed up.
        int slot = number <= IN_BAIL_SWITCH ? number : number + 1;
        // Two lines for each number, raw first and then debounced, 28 lines in all for the 14
        // numbers. They are separate readings, so an input that is just changing can differ
        // between them.
        for (int debounced = 0; debounced <= 1; debounced++) {
            mon_Puts(debounced ? "inputs_State    ( " : "inputs_State_Raw( ");
            // Only the first five inputs get a name from the configuration table; the rest are
            // shown by number alone.
            if (number <= IN_BAIL_SWITCH) {
                mon_Puts(inputs_Slot_Config_Table[slot].name);
                mon_Puts(":");
            }
            mon_Print_Dec(static_cast<uint32_t>(number), 0);
            mon_Puts(" ) = ");
            mon_Puts((debounced ? inputs_State(slot) : inputs_State_Raw(slot)) ? "True" : "False");
            mon_Puts("\r\n");
        }
    }
    return 1;
}

int mon_Machine(const char *argument)
{
    mon_Arg_t arg = mon_Parse_Arg(argument);
    switch (arg.op) {
    case '?':
        mon_Print_Page(machine_page);
        break;
    case 's':
        // Without a value (-1) this suspends, as any value of 1 or less but 0 does.
        if (arg.value <= 1) {
            machine_Suspend_All(arg.value);
            // The echo shows any non-zero value as true, so a missing value, passed on as -1,
            // reads as a suspend.
            mon_Print_Set_Bool("machine_Suspend_All", arg.value != 0);
        } else {
            mon_Puts(INVALID_ZERO_OR_ONE);
        }
        break;
    case 't':
        // Unlike option s, this one needs an explicit 0 or 1; a missing value is refused, so the
        // test mode cannot be switched by leaving out the number.
        if (arg.value == 0 || arg.value == 1) {
            machine_Functional_Test_Mode_Enabled_Set(arg.value);
            mon_Print_Set_Bool("machine_Functional_Test_Mode_Enabled_Set", static_cast<uint8_t>(arg.value));
        } else {
            mon_Puts(INVALID_ZERO_OR_ONE);
        }
        break;
    default:
        mon_Puts(INVALID_PARAMETER);
        break;
    }
    return 1;
}

// Prints one page and has no settings; any option but ? gets the error text.
int mon_Mach(const char *argument)
{
    mon_Arg_t arg = mon_Parse_Arg(argument);
    if (arg.op == '?') {
        mon_Print_Page(mach_page);
    } else {
        mon_Puts(INVALID_PARAMETER);
    }
    return 1;
}

// Puts the three actuator move settings back to the values they are initialised with, so the two
// places have to be changed together. It touches no hardware: a move already started goes on, and
// only the next option m uses the restored settings.
void mon_Pages_Reset()
{
    act_direction = ACT_DIRECTION_EXTEND;
    act_speed = MON_ACT_SPEED_START;
    act_run_time = MON_ACT_RUN_TIME_START;
}

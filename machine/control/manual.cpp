#include "manual.h"

#include "actcontrol.h"
#include "detergent.h"
#include "display.h"
#include "headctrl.h"
#include "hooks.h"
#include "hw_sysfs.h"
#include "il_actuator.h"
#include "il_motor.h"
#include "il_valve.h"
#include "inputs.h"
#include "ionyx.h"
#include "keys.h"
#include "led.h"
#include "machine.h"
#include "numfmt.h"
#include "parameter_accessors.h"
#include "power.h"
#include "propelctrl.h"
#include "solctrl.h"
#include "solution.h"
#include "swtimer.h"

#include <atomic>
#include <cstring>

namespace {

std::atomic<bool> manual_requested{false};

std::atomic<int> page_index{0};
std::atomic<bool> redraw{false};
// Page requests: set by the key sink (main thread), taken by the run (Application_Task).
std::atomic<bool> request_previous{false};
std::atomic<bool> request_next{false};
std::atomic<bool> request_action{false};
std::atomic<bool> request_up{false};
std::atomic<bool> request_down{false};

std::atomic<int> flow_level{0};
// The flow tables, one word per flow level (off, low, medium, high), cached at entry: solution in
// bits 0..15, Ionyx in 16..31, detergent in 32..47. Written on Application_Task, read by the key
// sink on the main thread.
std::atomic<uint64_t> flow_rows[MANUAL_FLOW_LEVELS];

std::atomic<int> actuator_direction{MANUAL_DIRECTION_EXTEND};
std::atomic<bool> actuator_running{false};
std::atomic<bool> estop_latched{false};
// The loads of this entry have been switched off for the emergency stop (once per entry).
std::atomic<bool> estop_handled{false};
// The end-of-lamp-test set-up is still to do (the colour display has no lamp test and does it on
// the first run).
std::atomic<bool> setup_pending{false};

std::atomic<bool> scrub_motor_on{false};
std::atomic<bool> vacuum_on{false};
std::atomic<bool> quiet_on{false};
std::atomic<bool> valve_on{false};
std::atomic<bool> detergent_on{false};
std::atomic<bool> ionyx_on{false};
std::atomic<bool> water_pump_on{false};

const char EMERGENCY_STOP_LINE[] = " EMERGENCY STOP                 ";
const char NOT_CONFIGURED[] = " Not Configured ";
constexpr int NOT_CONFIGURED_COLUMN = 16;
static_assert(sizeof EMERGENCY_STOP_LINE == MANUAL_LINE_LENGTH + 1, "a page line");
static_assert(NOT_CONFIGURED_COLUMN + sizeof NOT_CONFIGURED - 1 == MANUAL_LINE_LENGTH, "to the end of the line");

int indicator(bool on)
{
    return on ? 2 : 3;
}

bool colour_display()
{
    return parameter_Get_ColorLCD_Installed();
}

void not_configured(char *line)
{
    std::memcpy(line + NOT_CONFIGURED_COLUMN, NOT_CONFIGURED, sizeof NOT_CONFIGURED - 1);
}

// Tenths as "xx.x" at column, then the unit letter at column + 4.
void tenths_with_unit(char *line, int column, uint32_t tenths, char unit)
{
    numfmt_Fixed2_1(static_cast<int32_t>(tenths), line + column);
    line[column + 4] = unit;
}

// Hundredths as " x.xx" at column (its NUL is overwritten by the unit letter at column + 5).
void hundredths_with_unit(char *line, int column, uint32_t hundredths, char unit)
{
    numfmt_Fixed2_2_Blank(static_cast<int32_t>(hundredths), line + column);
    line[column + 5] = unit;
}

// Duty digits at 18-19, '%' at 20, current as " x.xx" at 25-29, 'A' at 30 (pages M09..M11).
void duty_and_current(char *line, uint16_t duty, uint16_t current)
{
    manual_Duty_Digits(duty, line + 18);
    line[20] = '%';
    hundredths_with_unit(line, 25, current, 'A');
}

void format_actuator(char *line)
{
    line[16] = actuator_direction.load() == MANUAL_DIRECTION_RETRACT ? 'R' : 'E';
    numfmt_Fixed3_1(IL_Actuator_Duty_Cycle(), line + 19);
    line[24] = '%';
    tenths_with_unit(line, 27, IL_Actuator_Current() / 10u, 'A');
}

void format_scrub_motor(char *line)
{
    numfmt_Percent3(IL_Motor_Duty_Cycle(), line + 18);
    line[21] = '%';
    tenths_with_unit(line, 25, IL_Motor_Current(), 'A'); // the scrub motor reports 0.1 A
}

void format_vacuum(char *line)
{
    tenths_with_unit(line, 17, IL_Vac_Output_Voltage() / 10u, 'V');
    tenths_with_unit(line, 25, IL_Vac_Current() / 10u, 'A');
}

void format_quiet_vacuum(char *line)
{
    if (!parameter_Get_QuietMode_Installed()) {
        not_configured(line);
        return;
    }
    format_vacuum(line);
}

void format_valve(char *line)
{
    // Column 24 holds the template's placeholder, which no value covers.
    line[24] = ' ';
    tenths_with_unit(line, 25, IL_Valve_Current() / 10u, 'A');
}

void format_detergent_pump(char *line)
{
    if (!parameter_Get_DetergentDispense_Installed()) {
        not_configured(line);
        return;
    }
    numfmt_Fixed2_2(IL_DPump_Output_Voltage(), line + 16);
    line[21] = 'V';
    manual_Duty_Digits(IL_DPump_Duty_Cycle(), line + 23);
    line[25] = '%';
    hundredths_with_unit(line, 26, IL_DPump_Current(), 'A');
}

void format_ionyx_pump(char *line)
{
    if (!parameter_Get_IonyxWater_Installed()) {
        not_configured(line);
        return;
    }
    duty_and_current(line, ionyx_IonyxPump_Duty_Cycle(), ionyx_IonyxPump_Current());
}

void format_ionyx_cell(char *line)
{
    if (!parameter_Get_IonyxWater_Installed()) {
        not_configured(line);
        return;
    }
    duty_and_current(line, ionyx_Cell_Duty_Cycle(), ionyx_Cell_Current());
}

void format_water_pump(char *line)
{
    if (!parameter_Get_BatteryWatering_Installed()) {
        not_configured(line);
        return;
    }
    duty_and_current(line, IL_H2OPump_Duty_Cycle(), IL_H2OPump_Current());
}

void clear_requests()
{
    request_previous.store(false);
    request_next.store(false);
    request_action.store(false);
    request_up.store(false);
    request_down.store(false);
}

void vacuum_on_at_quiet_setting()
{
    IL_Vac_Turn_On(static_cast<uint16_t>(quiet_on.load() ? parameter_Get_VacQuietModeVoltage()
                                                          : parameter_Get_VacNormalVoltage()));
}

void actuator_run_to_limit()
{
    if (actuator_direction.load() == MANUAL_DIRECTION_RETRACT) {
        IL_Actuator_Run_Retract_Limit(MANUAL_ACTUATOR_SPEED);
    } else {
        IL_Actuator_Run_Extend_Limit(MANUAL_ACTUATOR_SPEED);
    }
}

void flow_tables_cache()
{
    const int32_t solution[MANUAL_FLOW_LEVELS] = {parameter_Get_SolutionFlowOff(), parameter_Get_SolutionFlowLow(),
                                                  parameter_Get_SolutionFlowMedium(), parameter_Get_SolutionFlowHigh()};
    const int32_t ionyx[MANUAL_FLOW_LEVELS] = {parameter_Get_IonyxWaterFlowOff(), parameter_Get_IonyxWaterFlowLow(),
                                               parameter_Get_IonyxWaterFlowMedium(), parameter_Get_IonyxWaterFlowHigh()};
    const int32_t detergent[MANUAL_FLOW_LEVELS] = {parameter_Get_DetergentFlowOff(), parameter_Get_DetergentFlowLow(),
                                                   parameter_Get_DetergentFlowMedium(),
                                                   parameter_Get_DetergentFlowHigh()};
    for (int level = 0; level < MANUAL_FLOW_LEVELS; ++level) {
        flow_rows[level].store(static_cast<uint16_t>(solution[level]) |
                               static_cast<uint64_t>(static_cast<uint16_t>(ionyx[level])) << 16 |
                               static_cast<uint64_t>(static_cast<uint16_t>(detergent[level])) << 32);
    }
}

// Once the lamp test is over (at once with the colour display): the loads are ready for the
// technician, the actuator stopped where it is.
void loads_Ready()
{
    display_Indicator_Test(0);
    swtimer_Stop(SWTIMER_STATE_1250);
    detergent_Mode_Set(DET_MODE_ON);
    propelctrl_Suspend(1);
    IL_Actuator_Current_Threshold_Set(MANUAL_ACTUATOR_THRESHOLD);
    manual_Flow_Apply();
    solctrl_Enable(true);
    actcontrol_Run_To_Position(0);
    display_Flow(flow_level.load(), 1);
}

// The emergency stop is pressed now or has been during this process: no load may be switched on.
bool estop_holds()
{
    return estop_latched.load() || inputs_State(IN_ESTOP);
}

// The membrane's Ionyx indicator value of the operator's water-conditioning status.
int ionyx_indicator(uint32_t status)
{
    switch (status) {
    case IONYX_STATUS_UNAVAILABLE: return 0;
    case IONYX_STATUS_ACTIVE: return 2;
    case IONYX_STATUS_INACTIVE: return 3;
    case IONYX_STATUS_FLUSH_NEEDED: return 8;
    case IONYX_STATUS_FAULTED: return 6;
    case IONYX_STATUS_FAULTED_2:
    case IONYX_STATUS_OFFLINE: return 4;
    default: return 1;
    }
}

} // namespace

const manual_Page_t manual_Pages[MANUAL_PAGE_COUNT] = {
    {"M01:Scrub Act   D  xxx.x%  xx.xA", format_actuator, nullptr, manual_Actuator_Direction_Adjust},
    {"M02:Scrub Motor   xx%    xx.xA  ", format_scrub_motor, manual_Scrub_Motor_Toggle,
     manual_Actuator_Direction_Adjust},
    {"M04:Normal Vac   xx.xV   xx.xA  ", format_vacuum, manual_Vac_Toggle, nullptr},
    {"M05:Quiet Vac    xx.xV   xx.xA  ", format_quiet_vacuum, manual_Quiet_Toggle, nullptr},
    {"M06:Water Valve  Valve  SSSSSS  ", format_valve, manual_Valve_Toggle, manual_Flow_Adjust},
    {"M07:Det Pump    xx.xxV xx% x.xxA", format_detergent_pump, manual_Detergent_Toggle, manual_Flow_Adjust},
    {"M09:Ionyx Pump    xx%     x.xxA ", format_ionyx_pump, manual_Ionyx_Toggle, manual_Flow_Adjust},
    {"M10:Ionyx Cell    xx%    xx.xxA ", format_ionyx_cell, manual_Ionyx_Toggle, manual_Flow_Adjust},
    {"M11:ABW Pump      xx%    xx.xxA ", format_water_pump, manual_Water_Pump_Toggle, nullptr},
};

void manual_Mode_Request(bool requested)
{
    manual_requested.store(requested);
}

bool manual_Mode_Requested()
{
    return manual_requested.load();
}

void manual_Enter()
{
    redraw.store(true);
    page_index.store(0);
    clear_requests();

    machine_Init();
    solctrl_Init();
    detergent_Init();
    hw_LSD_Init();
    hook_Legacy_Telemetry_Charge_Mode(false);

    if (colour_display()) {
        display_Manual_Screen();
    } else {
        manual_Lamp_Test();
    }
    setup_pending.store(true);
    estop_handled.store(false);

    inputs_Set_CAN_Table(inputs_CAN_Table_Manual);
    keys_Init(keys_Map_Manual);
    keys_Set_Sink(manual_Key_Event);

    propelctrl_Init();
    actuator_direction.store(MANUAL_DIRECTION_EXTEND);
    actuator_running.store(false);
    headctrl_Suspend(1);
    propelctrl_Suspend(1);

    if (parameter_Get_IonyxWater_Installed()) {
        if (parameter_Get_DetergentDispense_Installed()) {
            parameter_Set_DetergentDispense(false);
        }
        parameter_Set_IonyxWater(false);
    }

    inputs_Callbacks_t bail = inputs_Get_Callbacks(IN_BAIL_SWITCH);
    inputs_Set_Callbacks(IN_BAIL_SWITCH, manual_Bail_Active, manual_Bail_Inactive, bail.on_hold);

    flow_tables_cache();
    flow_level.store(0);
}

void manual_Lamp_Test()
{
    display_Indicator_Test(1);
    if (parameter_Get_BatteryWatering_Installed()) {
        display_Watering(1);
    }
    if (parameter_Get_DetergentDispense_Installed()) {
        display_Detergent(1, 0);
    }
    if (parameter_Get_QuietMode_Installed()) {
        display_Quiet(1);
    }
    if (parameter_Get_IonyxWater_Installed()) {
        display_Ionyx(1);
    }
    display_Down_Pressure(2, 1);
    swtimer_Set_ms(SWTIMER_STATE_1250, MANUAL_LAMP_TEST_MS);
    swtimer_Start(SWTIMER_STATE_1250);
}

void manual_Run()
{
    // The emergency stop is looked at from the first pass on, the lamp test included. The loads
    // are switched off once; afterwards nothing of this mode can switch them on again (no key
    // sink, no bail callbacks), so the bus is not flooded with the same commands every pass. A
    // stop during the lamp test ends it there: the loads are never made ready.
    if (estop_holds() && !estop_handled.exchange(true)) {
        estop_latched.store(true);
        if (setup_pending.exchange(false)) {
            display_Indicator_Test(0);
            swtimer_Stop(SWTIMER_STATE_1250);
        }
        manual_Exit();
        redraw.store(true);
    }
    if (setup_pending.load() && (swtimer_Expired(SWTIMER_STATE_1250) || !swtimer_Is_Running(SWTIMER_STATE_1250))) {
        setup_pending.store(false);
        loads_Ready();
    } else if (!swtimer_Is_Running(SWTIMER_STATE_1250)) {
        if (!estop_latched.load()) {
            manual_Page_Step();
            if (request_up.load() || request_down.load()) {
                manual_Page_Adjust(request_up.load(), request_down.load());
                request_up.store(false);
                request_down.store(false);
            }
            if (!inputs_State(IN_BAIL_SWITCH) && actuator_running.load()) {
                IL_Actuator_Stop();
                actuator_running.store(false);
            }
        }
        solctrl_Run();
    }
    manual_Display_Update();
}

void manual_Exit()
{
    display_All_LEDs(0);
    keys_Set_Sink(nullptr);
    // The bail switch no longer runs the actuator once the mode is left or the stop latched.
    inputs_Callbacks_t bail = inputs_Get_Callbacks(IN_BAIL_SWITCH);
    if (bail.on_active == manual_Bail_Active) {
        inputs_Set_Callbacks(IN_BAIL_SWITCH, nullptr, nullptr, bail.on_hold);
    }
    IL_Motor_Turn_Off();
    IL_Vac_Turn_Off(0, 0);
    solctrl_Enable(false);
    // The valve toggle switches the valve directly, past solution control.
    solution_Enable(false);
    detergent_Run(false);
    ionyx_Operation_Run(false);
    if (parameter_Get_BatteryWatering_Installed()) {
        IL_H2OPump_Turn_Off();
    }
    IL_Actuator_Stop();
    actuator_running.store(false);
    for (std::atomic<bool> *load : {&scrub_motor_on, &vacuum_on, &valve_on, &detergent_on, &ionyx_on, &water_pump_on}) {
        load->store(false);
    }
}

void manual_Key_Event(uint32_t code, uint32_t, const void *)
{
    clear_requests();
    // Keys can arrive before the run has seen the stop (during the lamp test, or between two
    // passes): while it is pressed none of them switches anything.
    if (estop_holds()) {
        return;
    }
    switch (code) {
    case MANUAL_KEY_DIRECTION: {
        bool retract = actuator_direction.load() != MANUAL_DIRECTION_RETRACT;
        actuator_direction.store(retract ? MANUAL_DIRECTION_RETRACT : MANUAL_DIRECTION_EXTEND);
        led_Set(LED_DOWN_PRESSURE_1, retract ? LED_MODE_OFF : LED_MODE_ON, 0);
        led_Set(LED_DOWN_PRESSURE_2, retract ? LED_MODE_ON : LED_MODE_OFF, 0);
        if (actuator_running.load()) {
            actuator_run_to_limit();
        }
        break;
    }
    case MANUAL_KEY_FLOW_CYCLE:
        flow_level.store(flow_level.load() >= MANUAL_FLOW_LEVELS - 1 ? 0 : flow_level.load() + 1);
        manual_Flow_Apply();
        manual_Display_Update();
        break;
    case MANUAL_KEY_FLOW_UP:
        manual_Flow_Adjust(1, 0);
        break;
    case MANUAL_KEY_FLOW_DOWN:
        manual_Flow_Adjust(0, 1);
        break;
    case MANUAL_KEY_DETERGENT: manual_Detergent_Toggle(); break;
    case MANUAL_KEY_QUIET: manual_Quiet_Toggle(); break;
    case MANUAL_KEY_SCRUB_MOTOR: manual_Scrub_Motor_Toggle(); break;
    case MANUAL_KEY_IONYX: manual_Ionyx_Toggle(); break;
    case MANUAL_KEY_PAGE_PREVIOUS: request_previous.store(true); break;
    case MANUAL_KEY_PAGE_NEXT: request_next.store(true); break;
    case MANUAL_KEY_PAGE_ACTION: request_action.store(true); break;
    case MANUAL_KEY_ADJUST_UP: request_up.store(true); break;
    case MANUAL_KEY_ADJUST_DOWN: request_down.store(true); break;
    case MANUAL_KEY_VACUUM: manual_Vac_Toggle(); break;
    case MANUAL_KEY_WATER_PUMP: manual_Water_Pump_Toggle(); break;
    default: break;
    }
}

void manual_Page_Step()
{
    if (request_next.exchange(false)) {
        redraw.store(true);
        page_index.store(page_index.load() >= MANUAL_PAGE_COUNT - 1 ? 0 : page_index.load() + 1);
    }
    if (request_previous.exchange(false)) {
        redraw.store(true);
        page_index.store(page_index.load() <= 0 ? MANUAL_PAGE_COUNT - 1 : page_index.load() - 1);
    }
    if (request_action.exchange(false)) {
        redraw.store(true);
        void (*action)(void) = manual_Pages[page_index.load()].action;
        if (action) {
            action();
        }
    }
}

void manual_Page_Adjust(int up, int down)
{
    void (*adjust)(int, int) = manual_Pages[page_index.load()].adjust;
    if (adjust) {
        adjust(up, down);
    }
}

void manual_Display_Update()
{
    if (colour_display()) {
        manual_Page_Show();
    } else {
        manual_Indicators_Update();
    }
}

void manual_Page_Show()
{
    if (!redraw.load() && !swtimer_Expired(SWTIMER_MANUAL_STATE)) {
        return;
    }
    swtimer_Set_ms(SWTIMER_MANUAL_STATE, MANUAL_PAGE_REFRESH_MS);
    swtimer_Start(SWTIMER_MANUAL_STATE);
    redraw.store(false);
    char line[MANUAL_LINE_LENGTH + 1];
    if (estop_latched.load()) {
        std::memcpy(line, EMERGENCY_STOP_LINE, sizeof line);
    } else {
        manual_Page_Line(page_index.load(), line);
    }
    display_Text_Line(line);
}

void manual_Indicators_Update()
{
    display_Flow(flow_level.load(), 1);
    display_Battery(power_Battery_Level(), power_Battery_Level_Cutoff());
    if (parameter_Get_DetergentDispense_Installed() && swtimer_Expired(SWTIMER_STATE_15000)) {
        display_Detergent(1, 0);
    }
    if (detergent_Is_Running() && detergent_Tank_Is_Empty()) {
        display_Detergent(6, 0);
        swtimer_Set_ms(SWTIMER_STATE_15000, MANUAL_DETERGENT_EMPTY_MS);
        swtimer_Start(SWTIMER_STATE_15000);
    }
    display_Watering(3);
    display_Ionyx(ionyx_indicator(solctrl_IONYX_Status()));
}

void manual_Page_Line(int index, char *line)
{
    if (index < 0 || index >= MANUAL_PAGE_COUNT) {
        line[0] = '\0';
        return;
    }
    std::memcpy(line, manual_Pages[index].title, MANUAL_LINE_LENGTH);
    line[MANUAL_LINE_LENGTH] = '\0';
    manual_Pages[index].format(line);
    line[MANUAL_LINE_LENGTH] = '\0';
}

void manual_Duty_Digits(uint32_t tenths, char *out)
{
    if (tenths >= 1000) {
        out[0] = '9';
        out[1] = '9';
        return;
    }
    out[0] = static_cast<char>('0' + tenths / 100);
    out[1] = static_cast<char>('0' + tenths / 10 % 10);
}

void manual_Scrub_Motor_Toggle()
{
    bool on = !scrub_motor_on.load();
    scrub_motor_on.store(on);
    if (on) {
        IL_Motor_Turn_On(MANUAL_SCRUB_MOTOR_VOLTAGE);
    } else {
        IL_Motor_Turn_Off();
    }
    display_One_Step(indicator(on));
}

void manual_Vac_Toggle()
{
    bool on = !vacuum_on.load();
    vacuum_on.store(on);
    if (on) {
        vacuum_on_at_quiet_setting();
    } else {
        IL_Vac_Turn_Off(0, 0);
    }
    display_Vacuum(indicator(on));
}

void manual_Quiet_Toggle()
{
    if (!parameter_Get_QuietMode_Installed()) {
        quiet_on.store(false);
        display_Quiet(3);
        return;
    }
    bool on = !quiet_on.load();
    quiet_on.store(on);
    display_Quiet(indicator(on));
    if (vacuum_on.load()) {
        vacuum_on_at_quiet_setting();
    }
}

void manual_Valve_Toggle()
{
    bool on = !valve_on.load();
    solution_Enable(on);
    valve_on.store(on);
}

void manual_Detergent_Toggle()
{
    if (!parameter_Get_DetergentDispense_Installed()) {
        return;
    }
    if (ionyx_on.load()) {
        manual_Ionyx_Toggle();
    }
    bool on = !detergent_on.load();
    detergent_on.store(on);
    detergent_Run(on);
    display_Detergent(indicator(on), 0);
    parameter_Set_DetergentDispense(on);
}

void manual_Ionyx_Toggle()
{
    if (!parameter_Get_IonyxWater_Installed()) {
        return;
    }
    if (detergent_on.load()) {
        manual_Detergent_Toggle();
    }
    bool on = !ionyx_on.load();
    ionyx_on.store(on);
    ionyx_Operation_Run(on);
    display_Ionyx(indicator(on));
    parameter_Set_IonyxWater(on);
}

void manual_Water_Pump_Toggle()
{
    if (!parameter_Get_BatteryWatering_Installed()) {
        return;
    }
    bool on = !water_pump_on.load();
    water_pump_on.store(on);
    if (on) {
        IL_H2OPump_Turn_On(MANUAL_WATER_PUMP_VOLTAGE);
    } else {
        IL_H2OPump_Turn_Off();
    }
    led_Set(LED_PRESET_1, on ? LED_MODE_ON : LED_MODE_OFF, 0);
}

void manual_Actuator_Direction_Adjust(int up, int down)
{
    if (actuator_running.load()) {
        return;
    }
    if (up) {
        actuator_direction.store(MANUAL_DIRECTION_RETRACT);
    } else if (down) {
        actuator_direction.store(MANUAL_DIRECTION_EXTEND);
    }
}

void manual_Flow_Adjust(int up, int down)
{
    int level = flow_level.load();
    if (up) {
        if (level > MANUAL_FLOW_LEVELS - 2) {
            return;
        }
        flow_level.store(level + 1);
    } else if (down) {
        if (level == 0) {
            return;
        }
        flow_level.store(level - 1);
    } else {
        return;
    }
    manual_Flow_Apply();
}

void manual_Flow_Apply()
{
    int level = flow_level.load();
    uint64_t row = flow_rows[level].load();
    solctrl_Flow_Rates_t rates{};
    rates.Conventional = static_cast<uint16_t>(row);
    rates.Ionyx = static_cast<uint16_t>(row >> 16);
    rates.Detergent = static_cast<uint16_t>(row >> 32);
    solctrl_Flow_Rates_Set(rates);
    solctrl_Flow_Indicator_Set(static_cast<uint8_t>(level));
}

void manual_Bail_Active(int)
{
    if (estop_holds()) {
        return;
    }
    actuator_run_to_limit();
    actuator_running.store(true);
}

void manual_Bail_Inactive(int, uint32_t)
{
    IL_Actuator_Stop();
    actuator_running.store(false);
}

int manual_Page_Index()
{
    return page_index.load();
}

int manual_Flow_Level()
{
    return flow_level.load();
}

int manual_Actuator_Direction()
{
    return actuator_direction.load();
}

bool manual_Actuator_Running()
{
    return actuator_running.load();
}

bool manual_Estop_Latched()
{
    return estop_latched.load();
}

void manual_Reset()
{
    manual_requested.store(false);
    page_index.store(0);
    redraw.store(false);
    clear_requests();
    flow_level.store(0);
    for (std::atomic<uint64_t> &row : flow_rows) {
        row.store(0);
    }
    actuator_direction.store(MANUAL_DIRECTION_EXTEND);
    actuator_running.store(false);
    estop_latched.store(false);
    estop_handled.store(false);
    setup_pending.store(false);
    for (std::atomic<bool> *flag :
         {&scrub_motor_on, &vacuum_on, &quiet_on, &valve_on, &detergent_on, &ionyx_on, &water_pump_on}) {
        flag->store(false);
    }
}

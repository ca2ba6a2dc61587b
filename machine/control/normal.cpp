#include "normal.h"

#include "accel.h"
#include "detergent.h"
#include "display.h"
#include "fault.h"
#include "headctrl.h"
#include "hooks.h"
#include "hw_sysfs.h"
#include "inputs.h"
#include "ionyx.h"
#include "keys.h"
#include "led.h"
#include "lion_pack_bms.h"
#include "machine.h"
#include "parameter_accessors.h"
#include "power.h"
#include "preset.h"
#include "propelctrl.h"
#include "solctrl.h"
#include "swtimer.h"
#include "water.h"

#include <atomic>
#include <cstring>

namespace {

constexpr unsigned TIMER_LAMP_TEST = SWTIMER_STATE_1250;
constexpr unsigned TIMER_DETERGENT = SWTIMER_STATE_15000;
constexpr unsigned TIMER_CELL = SWTIMER_NORMAL_STATE;

constexpr uint16_t FLOW_MAX = 3;
constexpr uint16_t DOWN_PRESSURE_TOP = 2;  // the operator's levels are 1 and 2
constexpr uint16_t GOVERNOR_MAX = 4;
constexpr uint16_t DETERGENT_DOWN_PRESSURE = 2;
constexpr uint16_t DETERGENT_FLOW = 3;
constexpr int LOCK_MODE_ADJUST = 2;       // the lock mode that refuses the operator's adjustments

// Board angles of the accelerometer in degrees.
constexpr int ACCEL_ANGLE_X = 28;
constexpr int ACCEL_ANGLE_Y = 0;
constexpr int ACCEL_ANGLE_Z = -90;

enum Flow_Table { FLOW_SOLUTION = 0, FLOW_IONYX = 1, FLOW_DETERGENT = 2, FLOW_TABLES = 3 };

std::atomic<uint16_t> g_flow_level{1};
std::atomic<uint16_t> g_flow[FLOW_TABLES][NORMAL_FLOW_LEVELS];
std::atomic<bool> g_save_done{false};
std::atomic<bool> g_reset_done{false};
std::atomic<bool> g_detergent_was_dispensing{false};
// -1: nothing shown yet, so the first refresh sends.
std::atomic<int> g_shown_one_step{-1};
std::atomic<int> g_shown_vacuum{-1};
std::atomic<uint8_t> g_ionyx_flow_key{0};

int lock_mode()
{
    return parameter_Get_LockMode();
}

bool colour_display()
{
    return parameter_Get_ColorLCD_Installed();
}

void clear_selection()
{
    preset_Select(0);
}

bool not_reduced()
{
    return machine_Down_Pressure_Level_Is_Adjusted() == 0;
}

void flow_set_and_apply(uint16_t level)
{
    g_flow_level.store(level);
    solution_Flow_Apply(!parameter_Get_DetergentDispense());
}

void load_flow_tables()
{
    const int32_t values[FLOW_TABLES][NORMAL_FLOW_LEVELS] = {
        {parameter_Get_SolutionFlowOff(), parameter_Get_SolutionFlowLow(), parameter_Get_SolutionFlowMedium(),
         parameter_Get_SolutionFlowHigh()},
        {parameter_Get_IonyxWaterFlowOff(), parameter_Get_IonyxWaterFlowLow(), parameter_Get_IonyxWaterFlowMedium(),
         parameter_Get_IonyxWaterFlowHigh()},
        {parameter_Get_DetergentFlowOff(), parameter_Get_DetergentFlowLow(), parameter_Get_DetergentFlowMedium(),
         parameter_Get_DetergentFlowHigh()},
    };
    for (int t = 0; t < FLOW_TABLES; ++t) {
        for (unsigned l = 0; l < NORMAL_FLOW_LEVELS; ++l) {
            g_flow[t][l].store(static_cast<uint16_t>(values[t][l]));
        }
    }
    g_flow_level.store(static_cast<uint16_t>(parameter_Get_SolutionFlow()));
}

// Tank check of the detergent keys: empty shows the tank and starts the indication's timer.
void detergent_tank_check()
{
    if (fault_Is_Active(NORMAL_FAULT_DETERGENT_EMPTY)) {
        display_Detergent(6, 0);
        swtimer_Set_ms(TIMER_DETERGENT, NORMAL_DETERGENT_INDICATION_MS);
        swtimer_Start(TIMER_DETERGENT);
    } else {
        display_Detergent(1, 0);
    }
}

void detergent_dispense_start()
{
    parameter_Set_DetergentDispense(true);
    machine_Down_Pressure_Level_Set(DETERGENT_DOWN_PRESSURE);
    g_flow_level.store(DETERGENT_FLOW);
    solution_Flow_Apply(false);
}

// Event actions: (argument of the row, hold time in ms).

void down_pressure_cycle(int, uint32_t)
{
    if (not_reduced()) {
        uint16_t level = static_cast<uint16_t>(machine_Down_Pressure_Level() + 1);
        machine_Down_Pressure_Level_Set(level > DOWN_PRESSURE_TOP ? 1 : level);
    }
    clear_selection();
}

void down_pressure_up(int, uint32_t)
{
    if (not_reduced() && machine_Down_Pressure_Level() <= 1) {
        machine_Down_Pressure_Level_Set(static_cast<uint16_t>(machine_Down_Pressure_Level() + 1));
    }
    clear_selection();
}

void down_pressure_down(int, uint32_t)
{
    if (not_reduced() && machine_Down_Pressure_Level() > 1) {
        machine_Down_Pressure_Level_Set(static_cast<uint16_t>(machine_Down_Pressure_Level() - 1));
    }
    clear_selection();
}

void flow_cycle(int, uint32_t)
{
    uint16_t level = static_cast<uint16_t>(g_flow_level.load() + 1);
    flow_set_and_apply(level > FLOW_MAX ? 0 : level);
    clear_selection();
}

void flow_up(int, uint32_t)
{
    uint16_t level = g_flow_level.load();
    if (level < FLOW_MAX) {
        flow_set_and_apply(static_cast<uint16_t>(level + 1));
    }
    clear_selection();
}

void flow_down(int, uint32_t)
{
    uint16_t level = g_flow_level.load();
    if (level != 0) {
        flow_set_and_apply(static_cast<uint16_t>(level - 1));
    }
    clear_selection();
}

void speed_up(int, uint32_t)
{
    uint16_t level = machine_Bail_Governor();
    if (level < GOVERNOR_MAX) {
        machine_Bail_Governor_Set(static_cast<uint16_t>(level + 1));
    }
    clear_selection();
}

void speed_down(int, uint32_t)
{
    uint16_t level = machine_Bail_Governor();
    if (level != 0) {
        machine_Bail_Governor_Set(static_cast<uint16_t>(level - 1));
    }
    clear_selection();
}

void detergent_timed(int, uint32_t)
{
    if (!parameter_Get_DetergentDispense_Installed()) {
        return;
    }
    bool locked = lock_mode() == LOCK_MODE_ADJUST;
    if (locked && detergent_Mode() == DET_MODE_ON) {
        return;
    }
    detergent_tank_check();
    if (detergent_Mode() != DET_MODE_OFF) {
        detergent_Mode_Set(DET_MODE_OFF);
        display_Detergent(3, 0);
        detergent_Settings_End();
    } else if (detergent_Mode_Set(DET_MODE_TIMED)) {
        detergent_dispense_start();
    }
    if (!locked) {
        clear_selection();
    } else if (detergent_Mode() == DET_MODE_TIMED) {
        display_Preset(0);
    }
}

void detergent_continuous(int, uint32_t hold_ms)
{
    if (!colour_display() && hold_ms < NORMAL_DETERGENT_HOLD_MS) {
        return;
    }
    if (!parameter_Get_DetergentDispense_Installed()) {
        return;
    }
    detergent_tank_check();
    if (!parameter_Get_DetergentDispense()) {
        clear_selection();
    }
    if (detergent_Mode_Set(DET_MODE_ON)) {
        display_Detergent(2, 0);
        detergent_dispense_start();
    }
}

void quiet_toggle(int, uint32_t)
{
    if (!parameter_Get_QuietMode_Installed()) {
        return;
    }
    int on = machine_Quiet_Mode() ? 0 : 1;
    if (machine_Quiet_Mode_Set(on) == 0) {
        display_Quiet(on ? 2 : 3);
        clear_selection();
    }
}

void one_step_toggle(int, uint32_t)
{
    machine_One_Step_Set(machine_One_Step_Enabled() ? 0 : 1);
}

void ionyx_toggle(int, uint32_t)
{
    if (!parameter_Get_IonyxWater_Installed()) {
        return;
    }
    parameter_Set_IonyxWater(!parameter_Get_IonyxWater());
    clear_selection();
}

void preset_recall(int n, uint32_t)
{
    if (preset_Load(n, true)) {
        preset_Select(n);
    }
    g_save_done.store(false);
    g_reset_done.store(false);
}

void preset_save_or_reset(int n, uint32_t hold_ms)
{
    if (!g_reset_done.load() && hold_ms > NORMAL_HOLD_RESET_MS) {
        if (preset_Reset(n)) {
            g_reset_done.store(true);
            display_Preset(0);
            preset_Selected_Keep(0);
        }
        return;
    }
    // On the membrane one press sends a hold event every 2 s: only its first save counts. Each
    // event of the colour display's save button is a press of its own and saves.
    bool colour = colour_display();
    if ((!g_save_done.load() || colour) && (hold_ms >= NORMAL_HOLD_SAVE_MS || colour)) {
        if (preset_Save(n)) {
            g_save_done.store(true);
            display_Preset_Saved(n);
            preset_Selected_Keep(n);
        }
    }
}

void suspend_all(int value, uint32_t)
{
    machine_Suspend_All(value);
}

void brush_eject(int, uint32_t)
{
    machine_OSM_t state = machine_State();
    if (state == OSM_TRANSPORT) {
        machine_Brush_Eject_Start(1, 0);
    } else if (machine_One_Step_Enabled()) {
        display_One_Step(5);
    } else if (machine_Vac_Enabled()) {
        display_Vacuum(5);
    } else if (state == OSM_PAD_CHANGE) {
        machine_Brush_Eject_Start(1, 1);
    }
}

void vacuum_toggle(int, uint32_t)
{
    machine_Vac_Set(machine_Vac_Enabled() ? 0 : 1);
}

int propel_direction_display_value(int direction)
{
    switch (direction) {
    case PROPEL_DIRECTION_SELECT:
        return 2;
    case PROPEL_DIRECTION_FORWARD:
        return 6;
    case PROPEL_DIRECTION_REVERSE:
        return 7;
    case PROPEL_DIRECTION_ALERT:
        return 4;
    default:
        return 3;
    }
}

void detergent_indicator()
{
    uint32_t mode = detergent_Mode();
    if (mode == DET_MODE_TIMED || mode == DET_MODE_ON) {
        display_Detergent(mode == DET_MODE_TIMED ? 5 : 2, detergent_Time_Remaining());
        g_detergent_was_dispensing.store(true);
        return;
    }
    if (g_detergent_was_dispensing.exchange(false) && detergent_Tank_Is_Empty()) {
        display_Detergent(6, 0);
        swtimer_Set_ms(TIMER_DETERGENT, NORMAL_DETERGENT_INDICATION_MS);
        swtimer_Start(TIMER_DETERGENT);
    }
    if (!fault_Is_Active(NORMAL_FAULT_DETERGENT_EMPTY) && parameter_Get_DetergentDispense_Installed()) {
        display_Detergent(1, 0);
        swtimer_Stop(TIMER_DETERGENT);
    }
    display_Detergent(3, 0);
}

void cell_indicator()
{
    if (!parameter_Get_Telemetry_Installed() || fault_Is_Active(NORMAL_FAULT_ESTOP)) {
        display_Cell(0);
    } else if (swtimer_Expired(TIMER_CELL)) {
        display_Cell(parameter_Get_CellRegistrationStatus());
        swtimer_Set_ms(TIMER_CELL, NORMAL_CELL_REFRESH_MS);
        swtimer_Start(TIMER_CELL);
    }
}

} // namespace

const normal_Event_Row_t normal_Event_Table[] = {
    {1, NORMAL_LOCK_ADJUST, down_pressure_cycle, 0},
    {2, NORMAL_LOCK_ADJUST, down_pressure_up, 0},
    {3, NORMAL_LOCK_ADJUST, down_pressure_down, 0},
    {4, NORMAL_LOCK_ADJUST, flow_cycle, 0},
    {5, NORMAL_LOCK_ADJUST, flow_up, 0},
    {6, NORMAL_LOCK_ADJUST, flow_down, 0},
    {7, NORMAL_LOCK_ADJUST, speed_up, 0},
    {8, NORMAL_LOCK_ADJUST, speed_down, 0},
    // The timed detergent toggle has a lock rule of its own: lock mode 2 refuses only ending the
    // continuous mode.
    {9, NORMAL_LOCK_NONE, detergent_timed, 0},
    {10, NORMAL_LOCK_ADJUST, detergent_continuous, 0},
    // 11 (detergent key released) does nothing.
    {12, NORMAL_LOCK_ADJUST, quiet_toggle, 0},
    {13, NORMAL_LOCK_NONE, one_step_toggle, 0},
    {14, NORMAL_LOCK_ADJUST, ionyx_toggle, 0},
    {15, NORMAL_LOCK_NONE, preset_recall, 1},
    {16, NORMAL_LOCK_PRESET, preset_save_or_reset, 1},
    {17, NORMAL_LOCK_NONE, preset_recall, 2},
    {18, NORMAL_LOCK_PRESET, preset_save_or_reset, 2},
    {19, NORMAL_LOCK_NONE, preset_recall, 3},
    {20, NORMAL_LOCK_PRESET, preset_save_or_reset, 3},
    {21, NORMAL_LOCK_NONE, preset_recall, 4},
    {22, NORMAL_LOCK_PRESET, preset_save_or_reset, 4},
    {27, NORMAL_LOCK_NONE, suspend_all, 1},
    {28, NORMAL_LOCK_NONE, suspend_all, 0},
    {36, NORMAL_LOCK_NONE, brush_eject, 0},
    {37, NORMAL_LOCK_ADJUST, vacuum_toggle, 0},
};
const int normal_Event_Table_Size = sizeof normal_Event_Table / sizeof normal_Event_Table[0];

void normal_Key_Event(uint32_t code, uint32_t kind, const void *payload)
{
    uint32_t hold_ms = 0;
    if (kind == KEYS_PAYLOAD_MS && payload != nullptr) {
        std::memcpy(&hold_ms, payload, sizeof hold_ms);
    }
    for (int i = 0; i < normal_Event_Table_Size; ++i) {
        const normal_Event_Row_t &row = normal_Event_Table[i];
        if (row.code != code) {
            continue;
        }
        int lock = lock_mode();
        if ((row.lock == NORMAL_LOCK_ADJUST && lock == LOCK_MODE_ADJUST) ||
            (row.lock == NORMAL_LOCK_PRESET && lock != 0)) {
            return;
        }
        row.action(row.arg, hold_ms);
        return;
    }
}

void normal_Enter()
{
    solctrl_Init();
    machine_Init();
    water_Battery_Init();
    detergent_Init();
    lion_pack_bms_Keep_Alive_Start();
    hw_LSD_Init();
    hook_Legacy_Telemetry_Charge_Mode(false);
    headctrl_Suspend(0);
    accel_Init(ACCEL_ANGLE_X, ACCEL_ANGLE_Y, ACCEL_ANGLE_Z);
    inputs_Set_CAN_Table(inputs_CAN_Table_Normal);
    keys_Init(colour_display() ? keys_Map_Normal_ColorLCD : keys_Map_Normal_Membrane);
    keys_Set_Sink(normal_Key_Event);
    propelctrl_Init();
    normal_Lamp_Test();

    int selected = parameter_Get_PresetSelected();
    if (lock_mode() == LOCK_MODE_ADJUST && selected == 0) {
        selected = 1;
    }
    preset_Selected_Keep(selected);
    load_flow_tables();
    g_save_done.store(false);
    g_reset_done.store(false);
    g_detergent_was_dispensing.store(false);
    g_shown_one_step.store(-1);
    g_shown_vacuum.store(-1);

    swtimer_Set_ms(TIMER_DETERGENT, NORMAL_DETERGENT_INDICATION_MS);
    swtimer_Set_Callback(TIMER_DETERGENT, normal_Detergent_Timeout);
    if (parameter_Get_ScrubRemotelyDisabled()) {
        fault_Set(MACHINE_FAULT_REMOTE_DISABLE);
    }
    hook_Legacy_Telemetry_Enable(false);
}

void normal_Lamp_Test()
{
    display_Indicator_Test(1);
    display_Battery_Type(power_Battery_Type());
    if (parameter_Get_BatteryWatering_Installed()) {
        display_Watering(1);
    }
    if (parameter_Get_DetergentDispense_Installed()) {
        display_Detergent(1, 0);
        led_Set(LED_DETERGENT_ACTIVE, LED_MODE_ON, 0);
    }
    if (parameter_Get_QuietMode_Installed()) {
        display_Quiet(1);
        led_Set(LED_QUIET_ACTIVE, LED_MODE_ON, 0);
    }
    if (parameter_Get_IonyxWater_Installed()) {
        display_Ionyx(1);
        led_Set(LED_IONYX_WATER_RED, LED_MODE_ON, 0);
        led_Set(LED_IONYX_WATER_ACTIVE, LED_MODE_ON, 0);
    }
    if (parameter_Get_MagneticHead_Installed()) {
        display_Magnetic_Head(1);
        led_Set(LED_BRUSH_EJECT, LED_MODE_ON, 0);
    }
    if (parameter_Get_Telemetry_Installed()) {
        led_Set(LED_ZENLO_LED, LED_MODE_ON, 0);
        swtimer_Set_ms(TIMER_CELL, NORMAL_CELL_REFRESH_MS);
        swtimer_Start(TIMER_CELL);
    } else {
        led_Set(LED_ZENLO_LED, LED_MODE_OFF, 0);
    }
    swtimer_Set_ms(TIMER_LAMP_TEST, NORMAL_LAMP_TEST_MS);
    swtimer_Start(TIMER_LAMP_TEST);
}

void normal_Run()
{
    machine_Run();
    solctrl_Run();
    water_Battery_Run(solctrl_State());
    if (parameter_Get_Telemetry_Installed()) {
        accel_Process();
    }
    if (swtimer_Expired(TIMER_LAMP_TEST)) {
        display_Indicator_Test(0);
        swtimer_Stop(TIMER_LAMP_TEST);
        if (lock_mode() != 0) {
            preset_Load(preset_Selected(), false);
            display_Preset(preset_Selected());
        }
        solution_Flow_Apply(true);
        machine_Check_Propel_Profile();
        return;
    }
    if (swtimer_Is_Running(TIMER_LAMP_TEST)) {
        return;
    }
    normal_Indicators_Update();
    normal_Ionyx_Flow_Key_Poll();
    if (parameter_Get_DetergentDispense() && detergent_Mode() == DET_MODE_OFF) {
        detergent_Settings_End();
    }
}

void normal_Exit()
{
    machine_Disable(0);
    display_All_LEDs(0);
    display_Propel_Direction(3);
    keys_Set_Sink(nullptr);
    swtimer_Set_Callback(TIMER_DETERGENT, nullptr);
    machine_Suspend_All(1);
    machine_Vac_Output(0);
}

void normal_Indicators_Update()
{
    display_Quiet(machine_Quiet_Mode() ? 2 : 3);
    detergent_indicator();
    display_Ionyx(normal_Ionyx_Display(solctrl_IONYX_Status()));
    display_Propel_Direction(propel_direction_display_value(propelctrl_Direction()));
    if (colour_display()) {
        display_Speed(machine_Bail_Governor());
    }
    int one_step = machine_One_Step_Enabled() ? 1 : 0;
    int vacuum = machine_Vac_Enabled() ? 1 : 0;
    if (g_shown_one_step.exchange(one_step) != one_step) {
        display_One_Step(one_step ? 2 : 3);
    }
    if (g_shown_vacuum.exchange(vacuum) != vacuum) {
        display_Vacuum(vacuum ? 2 : 3);
    }
    if (!vacuum || one_step) {
        display_Down_Pressure(machine_Down_Pressure_Level(), machine_Down_Pressure_Level_Is_Adjusted() ? 6 : 1);
        display_Flow(g_flow_level.load(), 1);
        display_Preset(preset_Selected());
    } else {
        display_Down_Pressure(0, 0);
        display_Flow(0, 0);
        display_Preset(0);
    }
    display_Brush_Eject(vacuum || one_step || machine_Propelling() ? 7 : machine_Brush_Eject_State());
    int highest = fault_Get_Highest_Severity();
    display_Fault(highest, fault_Is_Warning(highest) ? 1 : 0);
    display_Battery(power_Battery_Level(), power_Battery_Level_Cutoff());
    display_Operator_Presence(propelctrl_Operator_Present());
    water_Battery_Display(water_Battery_Indicator());
    cell_indicator();
}

int normal_Ionyx_Display(uint32_t status)
{
    switch (status) {
    case 0:
        return 0;
    case 2:
    case 3:
    case 6:
        return static_cast<int>(status);
    case 4:
        return 8;
    case 7:
    case 8:
        return 4;
    case 9:
        return 10;
    default:
        return 1;
    }
}

void normal_Detergent_Timeout()
{
    swtimer_Stop(TIMER_DETERGENT);
    display_Detergent(1, 0);
    detergent_Settings_End();
}

void normal_Ionyx_Flow_Key(uint8_t input)
{
    if (input == 0) {
        g_ionyx_flow_key.store(0);
        return;
    }
    if (g_ionyx_flow_key.exchange(input) == input) {
        return;
    }
    uint16_t level = g_flow_level.load();
    g_flow_level.store(level < FLOW_MAX ? static_cast<uint16_t>(level + 1) : 1);
    solution_Flow_Apply(true);
    clear_selection();
}

void normal_Ionyx_Flow_Key_Poll()
{
    normal_Ionyx_Flow_Key(ionyx_Flow_Input_State());
}

void normal_Login_Reset()
{
    if (machine_One_Step_Enabled()) {
        machine_One_Step_Set(0);
    }
    if (machine_Vac_Enabled()) {
        machine_Vac_Set(0);
    }
    if (parameter_Get_DetergentDispense()) {
        detergent_Mode_Set(DET_MODE_OFF);
        detergent_Settings_End();
    }
    if (machine_Quiet_Mode()) {
        machine_Quiet_Mode_Set(0);
        display_Quiet(3);
    }
}

uint16_t normal_Flow_Level()
{
    return g_flow_level.load();
}

void normal_Flow_Level_Set(uint16_t level)
{
    g_flow_level.store(level);
}

solctrl_Flow_Rates_t normal_Flow_Rates()
{
    uint16_t level = g_flow_level.load();
    if (level >= NORMAL_FLOW_LEVELS) {
        level = 0;
    }
    solctrl_Flow_Rates_t rates{};
    rates.Conventional = g_flow[FLOW_SOLUTION][level].load();
    rates.Ionyx = g_flow[FLOW_IONYX][level].load();
    rates.Detergent = g_flow[FLOW_DETERGENT][level].load();
    return rates;
}

void solution_Flow_Apply(bool save)
{
    solctrl_Flow_Rates_Set(normal_Flow_Rates());
    if (parameter_Get_IonyxWater_Installed()) {
        solctrl_Flow_Indicator_Set(static_cast<uint8_t>(g_flow_level.load()));
    }
    if (save) {
        parameter_Set_SolutionFlow(g_flow_level.load());
    }
}

void detergent_Settings_End()
{
    parameter_Set_DetergentDispense(false);
    machine_Down_Pressure_Level_Set(static_cast<uint16_t>(parameter_Get_DownPressure()));
    g_flow_level.store(static_cast<uint16_t>(parameter_Get_SolutionFlow()));
    solution_Flow_Apply(true);
}

void machine_Lithium_Ion_Configure()
{
    parameter_Set_BatteryProfile(187);
    parameter_Set_BatteryCapacity(0);
    parameter_Set_LionBMSBuzzer(false);
    parameter_Set_LowBatteryThreshold(5);
    parameter_Set_LionNumberOfModules(lion_pack_bms_Num_Modules());
    power_Battery_Type_Set(BAT_TYPE_LION_BMS);
}

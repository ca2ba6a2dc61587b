#include "preset.h"

#include "ionyx.h"
#include "solctrl.h"
#include "detergent.h"
#include "display.h"
#include "log.h"
#include "machine.h"
#include "normal.h"
#include "parameter_accessors.h"

#include <atomic>

namespace {

// The parameters of one preset.
struct Preset_Params {
    int32_t (*get_flow)();
    parameter_Result_t (*set_flow)(int32_t);
    int32_t (*get_down_pressure)();
    parameter_Result_t (*set_down_pressure)(int32_t);
    int32_t (*get_speed)();
    parameter_Result_t (*set_speed)(int32_t);
    bool (*get_quiet)();
    parameter_Result_t (*set_quiet)(bool);
    bool (*get_ionyx)();
    parameter_Result_t (*set_ionyx)(bool);
    bool (*get_detergent)();
    parameter_Result_t (*set_detergent)(bool);
};

#define PRESET_PARAMS(n)                                                                           \
    {                                                                                              \
        parameter_Get_SolutionFlowPreset##n, parameter_Set_SolutionFlowPreset##n,                  \
            parameter_Get_DownPressurePreset##n, parameter_Set_DownPressurePreset##n,              \
            parameter_Get_SpeedPreset##n, parameter_Set_SpeedPreset##n,                            \
            parameter_Get_QuietModeOnPreset##n, parameter_Set_QuietModeOnPreset##n,                \
            parameter_Get_IonyxWaterOnPreset##n, parameter_Set_IonyxWaterOnPreset##n,              \
            parameter_Get_DetergentOnPreset##n, parameter_Set_DetergentOnPreset##n                 \
    }

const Preset_Params preset_params[PRESET_COUNT] = {PRESET_PARAMS(1), PRESET_PARAMS(2), PRESET_PARAMS(3),
                                                   PRESET_PARAMS(4)};
#undef PRESET_PARAMS

// Normal-mode defaults: solution flow and down pressure per preset.
struct Preset_Default {
    uint16_t solution_flow;
    uint16_t down_pressure;
};
const Preset_Default preset_defaults[PRESET_COUNT] = {{1, 1}, {2, 1}, {3, 2}, {3, 2}};

constexpr uint16_t SPEED_FULL = 4;
constexpr uint16_t FLOW_MAX = 3;
constexpr uint16_t DOWN_PRESSURE_MIN = 1;
constexpr uint16_t DOWN_PRESSURE_MAX = 4;

std::atomic<int> g_selected{0};

bool in_range(int n)
{
    return n >= 1 && n <= PRESET_COUNT;
}

} // namespace

bool preset_Read(int n, preset_Record_t *record)
{
    if (!in_range(n) || record == nullptr) {
        return false;
    }
    const Preset_Params &p = preset_params[n - 1];
    int32_t flow = p.get_flow();
    int32_t down_pressure = p.get_down_pressure();
    int32_t speed = p.get_speed();
    if (flow < 0 || flow > FLOW_MAX || down_pressure < DOWN_PRESSURE_MIN || down_pressure > DOWN_PRESSURE_MAX ||
        speed < 0 || speed > SPEED_FULL) {
        return false;
    }
    record->solution_flow = static_cast<uint16_t>(flow);
    record->down_pressure = static_cast<uint16_t>(down_pressure);
    record->speed = static_cast<uint16_t>(speed);
    record->quiet_on = p.get_quiet() ? 1 : 0;
    record->ionyx_on = p.get_ionyx() ? 1 : 0;
    record->detergent_on = p.get_detergent() ? 1 : 0;
    return true;
}

bool preset_Write(const preset_Record_t *record, int n)
{
    if (!in_range(n) || record == nullptr) {
        return false;
    }
    const Preset_Params &p = preset_params[n - 1];
    // Every write is tried, so one refused value does not keep the others from being stored.
    int failed = 0;
    failed += p.set_flow(record->solution_flow) != PARAMETER_OK;
    failed += p.set_down_pressure(record->down_pressure) != PARAMETER_OK;
    failed += p.set_speed(record->speed) != PARAMETER_OK;
    failed += p.set_quiet(record->quiet_on != 0) != PARAMETER_OK;
    failed += p.set_ionyx(record->ionyx_on != 0) != PARAMETER_OK;
    failed += p.set_detergent(record->detergent_on != 0) != PARAMETER_OK;
    return failed == 0;
}

bool preset_Save(int n)
{
    preset_Record_t record{};
    // The timed mode ends by itself: only the continuous mode is kept in a preset.
    record.detergent_on = detergent_Mode() == DET_MODE_ON && parameter_Is_Available_DetergentDispense();
    uint32_t ionyx = solctrl_IONYX_Status();
    record.ionyx_on = ionyx != IONYX_STATUS_UNAVAILABLE && ionyx != IONYX_STATUS_INACTIVE;
    record.down_pressure = machine_Down_Pressure_Level();
    record.solution_flow = normal_Flow_Level();
    // While detergent is dispensing the flow level is detergent's own, not the operator's: it is
    // applied but not stored, as with the solution key.
    solution_Flow_Apply(!parameter_Get_DetergentDispense());
    record.quiet_on = parameter_Get_QuietMode_Installed() ? machine_Quiet_Mode() != 0 : 0;
    record.speed = parameter_Get_ColorLCD_Installed() ? machine_Bail_Governor() : SPEED_FULL;
    if (!preset_Write(&record, n)) {
        log_Syslog(LOG_ERR, "could not save preset %d", n);
        return false;
    }
    log_Syslog(LOG_INFO, "saved preset %d", n);
    return true;
}

bool preset_Load(int n, bool reset)
{
    preset_Record_t record{};
    if (preset_Read(n, &record)) {
        bool ionyx_on = record.ionyx_on && solctrl_IONYX_Status() != IONYX_STATUS_UNAVAILABLE;
        parameter_Set_IonyxWater(ionyx_on);
        bool detergent_on = record.detergent_on && parameter_Is_Available_DetergentDispense();
        detergent_Mode_Set(detergent_on ? DET_MODE_ON : DET_MODE_OFF);
        parameter_Set_DetergentDispense(detergent_on);
        machine_Quiet_Mode_Set(parameter_Get_QuietMode_Installed() ? record.quiet_on : 0);
        normal_Flow_Level_Set(record.solution_flow);
        solution_Flow_Apply(true);
        machine_Down_Pressure_Level_Set(record.down_pressure);
        bool own_speed = parameter_Get_LockMode() != 0 || parameter_Get_ColorLCD_Installed();
        machine_Bail_Governor_Set(own_speed ? record.speed : SPEED_FULL);
        machine_Scrub_Reapply();
        return true;
    }
    if (reset && preset_Reset(n)) {
        return preset_Load(n, false);
    }
    return false;
}

bool preset_Reset(int n)
{
    bool written = false;
    if (in_range(n)) {
        preset_Record_t record{};
        record.solution_flow = preset_defaults[n - 1].solution_flow;
        record.down_pressure = preset_defaults[n - 1].down_pressure;
        record.speed = SPEED_FULL;
        record.quiet_on = 0;
        record.detergent_on = 0;
        record.ionyx_on = parameter_Get_IonyxWater_Installed() ? 1 : 0;
        written = preset_Write(&record, n);
    }
    if (!written) {
        log_Syslog(LOG_ERR, "could not reset preset %d", n);
        return false;
    }
    log_Syslog(LOG_INFO, "reset preset %d", n);
    return true;
}

void preset_Select(int n)
{
    g_selected.store(n);
    parameter_Set_PresetSelected(n);
    display_Preset(n);
}

int preset_Selected()
{
    return g_selected.load();
}

void preset_Selected_Keep(int n)
{
    g_selected.store(n);
}

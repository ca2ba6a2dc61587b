#include "machine_info.h"

#include "fault.h"
#include "il_actuator.h"
#include "il_motor.h"
#include "il_valve.h"
#include "ionyx.h"
#include "parameter_accessors.h"
#include "power.h"
#include "propel.h"
#include "rtos.h"
#include "spe.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>

namespace {

// The board's own consumption (0.01 A), larger with the Ionyx module fitted.
constexpr int64_t OWN_CURRENT = 14;
constexpr int64_t OWN_CURRENT_IONYX = 23;
// Offsets of the estimate (0.01 A): the charger's and the propel drive's own draw.
constexpr int64_t CHARGER_OFFSET = 5;
constexpr int64_t PROPEL_OFFSET = 3;
// Duty cycles are in 0.1 %.
constexpr int64_t DUTY_FULL = 1000;

std::atomic<int> g_scrubbing{0};
std::atomic<int> g_ionyx_active{0};
std::atomic<int> g_propel_active{0};
std::atomic<int16_t> g_battery_current{0};
std::atomic<uint16_t> g_battery_voltage{0};

int g_divider = 0; // main thread only

int16_t saturate_i16(int64_t value)
{
    return static_cast<int16_t>(std::clamp<int64_t>(value, std::numeric_limits<int16_t>::min(),
                                                    std::numeric_limits<int16_t>::max()));
}

uint16_t saturate_u16(int64_t value)
{
    return static_cast<uint16_t>(std::clamp<int64_t>(value, 0, std::numeric_limits<uint16_t>::max()));
}

// A load's share of the battery current: its current scaled by its duty cycle.
int64_t load(int64_t current, uint16_t duty)
{
    return current * duty / DUTY_FULL;
}

} // namespace

void machine_Info_Init()
{
    mInfoi_Reset();
    g_divider = 0;
}

void Machine_Info_Task()
{
    if (++g_divider >= MINFOI_UPDATE_RUNS) {
        g_divider = 0;
        mInfoi_Current_Update();
        mInfoi_Voltage_Update();
    }
    mInfoi_Fault_Poll();
    rtos_Task_Checkin(RTOS_SLOT_MACHINE_INFO, 1);
}

void mInfoi_Reset()
{
    g_scrubbing.store(0);
    g_ionyx_active.store(0);
    g_propel_active.store(0);
    g_battery_current.store(0);
    g_battery_voltage.store(0);
}

int mInfoi_Scrubbing() { return g_scrubbing.load(); }
int mInfoi_Ionyx_Active() { return g_ionyx_active.load(); }
int mInfoi_Propel_Active() { return g_propel_active.load(); }
int16_t mInfoi_Battery_Current() { return g_battery_current.load(); }
uint16_t mInfoi_Battery_Voltage() { return g_battery_voltage.load(); }

void mInfoi_Scrubbing_Set(int value) { g_scrubbing.store(value); }
void mInfoi_Ionyx_Active_Set(int value) { g_ionyx_active.store(value); }
void mInfoi_Propel_Active_Set(int value) { g_propel_active.store(value); }
void mInfoi_Battery_Current_Set(int16_t value) { g_battery_current.store(value); }
void mInfoi_Battery_Voltage_Set(uint16_t value) { g_battery_voltage.store(value); }

void mInfoi_Current_Update()
{
    int64_t total = 0;
    if (power_Source() == POWER_SOURCE_CHARGER) {
        // The charger reports 0.1 A; the current flows into the battery.
        total = CHARGER_OFFSET - 10 * static_cast<int64_t>(spe_Charger_Output_Current());
    } else {
        total += load(IL_Actuator_Current(), IL_Actuator_Duty_Cycle());
        total += load(IL_BWPump_Current(), IL_BWPump_Duty_Cycle());
        total += load(IL_H2OPump_Current(), IL_H2OPump_Duty_Cycle());
        total += load(IL_DPump_Current(), IL_DPump_Duty_Cycle());
        total += load(ionyx_IonyxPump_Current(), ionyx_IonyxPump_Duty_Cycle());
        total += load(ionyx_Cell_Current(), ionyx_Cell_Duty_Cycle());
        total += load(IL_Vac_Current(), IL_Vac_Duty_Cycle());
        // The scrub motor reports 0.1 A.
        total += load(10 * static_cast<int64_t>(IL_Motor_Current()), IL_Motor_Duty_Cycle());
        total += IL_Valve_Current();
        if (parameter_Get_SelfPropel_Installed()) {
            total += PROPEL_OFFSET + 10 * static_cast<int64_t>(propel_Motor_Current());
        }
        total += parameter_Get_IonyxWater_Installed() ? OWN_CURRENT_IONYX : OWN_CURRENT;
    }
    g_battery_current.store(saturate_i16(total));
}

void mInfoi_Voltage_Update()
{
    int64_t voltage = 0;
    if (power_Source() == POWER_SOURCE_CHARGER) {
        voltage = 10 * static_cast<int64_t>(spe_Charger_Output_Voltage()); // 0.1 V to 0.01 V
    } else {
        voltage = power_Battery_Voltage();
    }
    g_battery_voltage.store(saturate_u16(voltage));
}

void mInfoi_Fault_Poll()
{
    uint16_t codes[FAULT_ACTIVE_MAX];
    fault_Get_List(codes);
}

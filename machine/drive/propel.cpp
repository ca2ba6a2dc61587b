/*
 * Scales readings from the drive's serial link to the units its callers use, and hands enable,
 * installed and throttle-limit commands to ppi. The throttle gain and the profile are requested
 * here and land later in static atomics, which must outlive the request. The bail setting picks
 * the line by which a scale becomes a potentiometer value. Changing it moves nothing until the
 * next propel_Throttle_Scale_Set.
 */
#include "propel.h"

#include "ppi.h"
#include "parameter_accessors.h"
#include "traxo.h"
#include "txi.h"

#include <atomic>
#include <cstdlib>

namespace {

// For scales 1 to 999 the variable profile spans 63 to 101 and the fixed one 40 to 65; 0 and 1000
// bypass the profile in ppi_Bail_Scale_Set.
constexpr ppi_Profile_t VARIABLE_BAIL_PROFILE = {39, 63};
constexpr ppi_Profile_t FIXED_BAIL_PROFILE = {26, 40};

std::atomic<int> variable_bail{1};
// Stored through the link's result pointer by Traxo_Task when the drive answers, read by
// Application_Task.
std::atomic<uint16_t> throttle_gain{1};
std::atomic<uint16_t> profile_value{0};
std::atomic<int> drive_active{0};

} // namespace

void propel_Init()
{
    traxo_Get_Value(PROPEL_REQUEST_SLOT, PROPEL_TAG_THROTTLE_GAIN, TXI_CLASS_PARAMETER, &throttle_gain);
    ppi_Init();
    variable_bail.store(1);
    // Needs ppi_Init before it, since the value is written only while the output is enabled.
    propel_Throttle_Scale_Set(1000);
}

void propel_Variable_Bail_Set(int installed)
{
    variable_bail.store(installed);
}

void propel_Throttle_Enable(int on)
{
    ppi_Throttle_Output_Enable(on);
}

void propel_Throttle_Scale_Set(uint16_t permille)
{
    ppi_Bail_Scale_Set(permille, variable_bail.load() == 1 ? VARIABLE_BAIL_PROFILE : FIXED_BAIL_PROFILE);
}

uint16_t propel_Throttle_Scale()
{
    return ppi_Bail_Scale();
}

void propel_Enable_Set(int on)
{
    ppi_Enable_Set(on);
    traxo_Supervision_Enable(on);
}

int propel_Enable()
{
    return ppi_Enable();
}

void propel_Installed(int on)
{
    ppi_Propel_Installed_Set(on);
}

int propel_Is_Active()
{
    return parameter_Get_ScrubController_Installed() ? ppi_Is_Active() : drive_active.load();
}

void propel_Active_Set(int active)
{
    drive_active.store(active);
}

int propel_Direction_Is_Forward()
{
    return ppi_Direction_Is_Reverse() ? 0 : 1;
}

int propel_Breaker_Is_Tripped()
{
    return ppi_Circuit_Breaker_Is_Tripped();
}

uint16_t propel_Speed_Limit()
{
    return static_cast<uint16_t>(traxo_Get_Passive_Tag(TXPT_ANLG_SPEED_FLOAT) * 1000u / 1023u);
}

uint16_t propel_Throttle()
{
    uint32_t value = static_cast<uint32_t>(throttle_gain.load()) * traxo_Get_Passive_Tag(TXPT_ANLG_TILLER_FLOAT) * 15u / 1023u;
    // Limited before narrowing: a large gain must read as full throttle, not wrap to a small one.
    return static_cast<uint16_t>(value > 1000 ? 1000 : value);
}

uint16_t propel_Drive_PWM()
{
    // The tag is read as signed, so a negative demand counts by its size: 0xC000 is -16384, which
    // gives 16384 * 1000 / 32767 = 500.
    int demand = static_cast<int16_t>(traxo_Get_Passive_Tag(TXPT_ANLG_THROTTLE_DEMAND));
    uint32_t value = static_cast<uint32_t>(std::abs(demand)) * 1000u / 32767u;
    return static_cast<uint16_t>(value);
}

int16_t propel_Motor_Current()
{
    return static_cast<int16_t>(traxo_Get_Passive_Tag(TXPT_ANLG_MOTOR_CURRENT) * 10);
}

uint16_t propel_Profile()
{
    // The answer comes later, so a call normally returns what an earlier request brought, or 0
    // before the first answer.
    traxo_Get_Value(PROPEL_REQUEST_SLOT, PROPEL_TAG_PROFILE, TXI_CLASS_PARAMETER, &profile_value);
    return profile_value.load();
}

int propel_Fault_Status()
{
    switch (traxo_Error()) {
    case 0x0000: return PFE_NONE;
    case 0x2F01: return PFE_HIGH_THROTTLE;
    case 0x5300: return PFE_POWER_CYCLE_NEEDED;
    case 0xFFFF: return PFE_NO_COMMUNICATION;
    default: return PFE_UNKNOWN;
    }
}

int propel_Fault_Is_Detected()
{
    return propel_Fault_Status() != PFE_NONE ? 1 : 0;
}

uint16_t propel_Speed()
{
    return 0;
}

uint16_t propel_Motor_Temp()
{
    return 0;
}

uint16_t propel_Controller_Temp()
{
    return 0;
}

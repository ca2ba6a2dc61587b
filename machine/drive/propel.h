// Propel facade: how the rest of the machine control reads propel values and enables or limits
// propel, over the drive's serial link (traxo), the scrub controller's propel objects and the
// throttle potentiometer (ppi).
//
// Callers: the propel direction control (propel_Init at entry to the normal and manual modes),
// scrub control, machine information, pack supervision, charge mode, the USB data objects and the
// console, from the main thread and Application_Task. The throttle gain and the profile value
// arrive asynchronously from the drive through request slot 0 of the link and keep their previous
// values until then. Words are atomics, no lock of its own. Nothing is persisted.
#pragma once

#include <cstdint>

enum propel_Fault_t {
    PFE_NONE = 0,
    PFE_UNKNOWN = 1,
    PFE_NO_COMMUNICATION = 2,
    PFE_SPEED_CONTROL = 3,
    PFE_SPEED_REFERENCE_BAD = 4,
    PFE_HIGH_THROTTLE = 5,
    PFE_BAD_PROGRAM_SETTING = 6,
    PFE_MOTOR_OPEN = 7,
    PFE_MOTOR_SHORT_LOW = 8,
    PFE_MOTOR_SHORT_HIGH = 9,
    PFE_POWER_CYCLE_NEEDED = 10,
    PFE_WATCHDOG_ERROR = 11,
};

enum {
    PROPEL_TAG_THROTTLE_GAIN = 13344,
    PROPEL_TAG_PROFILE = 8049,
    PROPEL_REQUEST_SLOT = 0,
};

void propel_Init();
void propel_Variable_Bail_Set(int installed);
void propel_Throttle_Enable(int on);
void propel_Throttle_Scale_Set(uint16_t permille);
uint16_t propel_Throttle_Scale();
void propel_Enable_Set(int on);
int propel_Enable();
void propel_Installed(int on);
int propel_Is_Active();
// The debounced drive-active flag (without a scrub controller), set by the link's task.
void propel_Active_Set(int active);
int propel_Direction_Is_Forward();
int propel_Breaker_Is_Tripped();
uint16_t propel_Speed_Limit();
uint16_t propel_Throttle();
uint16_t propel_Drive_PWM();
int16_t propel_Motor_Current();
uint16_t propel_Profile();
int propel_Fault_Status();
int propel_Fault_Is_Detected();
uint16_t propel_Speed();
uint16_t propel_Motor_Temp();
uint16_t propel_Controller_Temp();

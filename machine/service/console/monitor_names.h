// Names that the console's status pages print: one name table per enumeration the machine's
// modules report (names in value order from 0), and the fault-flag families of the device fault
// words (flags in print order). Every page that prints an enumeration or a fault word uses the
// one table here.
//
// Constant data and a pure lookup: any thread, no lock, nothing persisted.
#pragma once

#include "monitor.h"

#include <cstddef>
#include <cstdint>

struct mon_Names_t {
    const char *const *names;
    uint32_t count;
};

extern const mon_Names_t mon_Names_Actuator_State;        // ACT_STATE_
extern const mon_Names_t mon_Names_Actuator_Position;     // ACT_POSITION_
extern const mon_Names_t mon_Names_Actuator_Direction;    // ACT_DIRECTION_
extern const mon_Names_t mon_Names_Actctrl_State;         // ACTCTRL_STATE_
extern const mon_Names_t mon_Names_Actctrl_Position;      // ACTCTRL_POSITION_
extern const mon_Names_t mon_Names_Head_State;            // HSM_
extern const mon_Names_t mon_Names_Head_Target;           // HEAD_TARGET_
extern const mon_Names_t mon_Names_Motor_State;           // MOTOR_: pumps and motors
extern const mon_Names_t mon_Names_Vac_State;             // VS_
extern const mon_Names_t mon_Names_Valve_State;           // VALVE_INIT ..
extern const mon_Names_t mon_Names_Detergent_Mode;        // DET_MODE_
extern const mon_Names_t mon_Names_Solctrl_State;         // SSM_
extern const mon_Names_t mon_Names_Ionyx_Status;          // IONYX_STATUS_
extern const mon_Names_t mon_Names_Ionyx_Operation_State; // IONYXSM_
extern const mon_Names_t mon_Names_Ionyx_Cell_State;      // CELL_
extern const mon_Names_t mon_Names_Wcm_Pump_State;        // VALVE_POWER_UP ..
extern const mon_Names_t mon_Names_Ionyx_Pump_Control;    // PUMP_MODE_
extern const mon_Names_t mon_Names_Machine_State;         // OSM_
extern const mon_Names_t mon_Names_App_State;             // STARTUP ..
extern const mon_Names_t mon_Names_Brush_Eject_State;     // BRUSH_EJECT_
extern const mon_Names_t mon_Names_Watering_State;        // WATER_BATTERY_STATE_
extern const mon_Names_t mon_Names_Power_Source;          // POWER_SOURCE_, an empty name for 6
extern const mon_Names_t mon_Names_Battery_Type;          // BAT_TYPE_, an empty name for 6 (the pack)
extern const mon_Names_t mon_Names_Propel_Fault;          // PFE_
extern const mon_Names_t mon_Names_Propel_State;          // PSM_
extern const mon_Names_t mon_Names_Propel_Direction;      // PROPEL_DIRECTION_
extern const mon_Names_t mon_Names_Led_Mode;              // LED_MODE_
extern const mon_Names_t mon_Names_Lsd_Device;            // LSD_DEVICE_
extern const mon_Names_t mon_Names_Fault_Severity;        // FSEV_ (the fault registry's own names)

// The name of value in the table, or, for a value the table does not reach, "UNKNOWN(<value>)"
// written into buffer (which must hold 24 bytes).
enum { MON_ENUM_TEXT_SIZE = 24 };
const char *mon_Enum_Name(const mon_Names_t &names, int32_t value, char *buffer);

// Names of codes that are not numbered from 0: a list of code and name pairs.
struct mon_Code_Name_t {
    int32_t code;
    const char *name;
};
struct mon_Code_Names_t {
    const mon_Code_Name_t *rows;
    uint32_t count;
};

// The text after a node's state on the CAN status page (" (Operational)\r\n" ...); a state not
// listed is " (Invalid State)\r\n".
extern const mon_Code_Names_t mon_Names_NMT_State;
const char *mon_NMT_State_Name(int32_t state);
// The battery pack's error codes (LION_PACK_BMS_ERROR_OCCP ...).
extern const mon_Code_Names_t mon_Names_Pack_Fault;
// The name of a listed code, or null.
const char *mon_Code_Name(const mon_Code_Names_t &names, int32_t code);

// The fault-flag families.
extern const mon_Fault_Family_t mon_Faults_Driver;
extern const mon_Fault_Family_t mon_Faults_Regulated; // driver's, with the regulation flags
extern const mon_Fault_Family_t mon_Faults_Motor;
extern const mon_Fault_Family_t mon_Faults_Watering;
extern const mon_Fault_Family_t mon_Faults_Lsd; // the low-side-driver devices' three flags

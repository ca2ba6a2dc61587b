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

// The name of value in the table, or, for a value the table does not reach, "UNKNOWN(<value>)"
// written into buffer (which must hold 24 bytes).
enum { MON_ENUM_TEXT_SIZE = 24 };
const char *mon_Enum_Name(const mon_Names_t &names, int32_t value, char *buffer);

// The fault-flag families.
extern const mon_Fault_Family_t mon_Faults_Driver;
extern const mon_Fault_Family_t mon_Faults_Regulated; // driver's, with the regulation flags
extern const mon_Fault_Family_t mon_Faults_Motor;
extern const mon_Fault_Family_t mon_Faults_Watering;

// Drivers of the five motor-type loads of the CAN nodes: the scrub motor (IL_Motor_), the vacuum
// motor (IL_Vac_), the detergent pump (IL_DPump_) and the battery-watering pump (IL_BWPump_) on the
// scrub controller (node 2), and the battery-watering node's own water pump (IL_H2OPump_, node
// 13). Every one has three objects at consecutive indexes with the same layout: command X/1,
// status X+1 (1 status byte, 2 driver state, 3..6 currents, 7 duty, 8, 9, 11 clipped pulses and
// their thresholds, 14 output voltage) and configuration X+2 (1 current threshold, 7 battery
// voltage). One table of the five devices drives one set of operations; the named functions
// below are thin entries into it.
//
// Access (il_object.h): *mirror* getters return the local copy that the node's PDOs keep
// current; *refresh* getters queue an SDO upload (not while the node is offline) and return the
// copy as it is now. Commands and settings queue SDO downloads; a command to an offline node is
// lost without a message, a setting returns the CAN manager's result (0 when nothing was queued).
// Units: voltages 0.01 V, delays 0.1 s, duty 0.1 %, currents 0.01 A except on the scrub motor
// (0.1 A). The turn-on and turn-off commands log a debug line once the command has been handed to
// the CAN manager (the watering pump on the scrub controller logs nothing).
//
// Callers: machine control (head, scrub, vacuum, detergent, battery watering, power estimate,
// propel direction), the debug console (Monitor_Task), remote test commands and USB data objects.
// Stateless: no lock of their own, nothing persisted.
#pragma once

#include "il_fault.h"

#include <cstdint>

// Driver state (status sub 2).
enum {
    MOTOR_POWER_UP = 0,
    MOTOR_IDLE = 1,
    MOTOR_RUNNING = 2,
    MOTOR_STOPPING = 3,
    MOTOR_SHUTDOWN = 4,
};
// The vacuum's names of the same states.
enum {
    VS_POWER_UP = 0,
    VS_IDLE = 1,
    VS_RUNNING = 2,
    VS_STOPPING = 3,
    VS_SHUTDOWN = 4,
};

extern const char *const IL_Motor_Version;    // "Scrub Motor 2.0"
extern const char *const IL_Vac_Version;      // "Vacuum 2.0"
extern const char *const IL_DPump_Version;    // "Detergent Pump 2.0"
extern const char *const IL_BWPump_Version;   // "Battery Watering Pump 1.0"
extern const char *const IL_H2OPump_Version;  // "H2O Pump 2.0"

// The operations every one of the five devices has, with its prefix:
//   _State                                   mirror  status 2
//   _Current                                 mirror  status 3
//   _Current_Raw                             refresh status 4
//   _Current_Offset                          refresh status 5
//   _Duty_Cycle                              mirror  status 7
//   _Clipped_Pulses                          refresh status 8
//   _Clipped_Pulses_Current_Limit_Threshold  refresh status 9
//   _Clipped_Pulses_Short_Threshold          refresh status 11
//   _Fault_Status                            mirror  status 1, mapped to fault bits
//   _Turn_On (voltage)                       command
//   _Battery_Voltage                         refresh configuration 7
#define IL_MOTOR_COMMON_OPERATIONS(prefix)                                                                   \
    uint8_t prefix##_State();                                                                                \
    uint16_t prefix##_Current();                                                                             \
    uint16_t prefix##_Current_Raw();                                                                         \
    uint16_t prefix##_Current_Offset();                                                                      \
    uint16_t prefix##_Duty_Cycle();                                                                          \
    uint16_t prefix##_Clipped_Pulses();                                                                      \
    uint16_t prefix##_Clipped_Pulses_Current_Limit_Threshold();                                              \
    uint16_t prefix##_Clipped_Pulses_Short_Threshold();                                                      \
    IL_Fault_Flags_t prefix##_Fault_Status();                                                                \
    void prefix##_Turn_On(uint16_t voltage);                                                                 \
    uint16_t prefix##_Battery_Voltage();

IL_MOTOR_COMMON_OPERATIONS(IL_Motor)
IL_MOTOR_COMMON_OPERATIONS(IL_Vac)
IL_MOTOR_COMMON_OPERATIONS(IL_DPump)
IL_MOTOR_COMMON_OPERATIONS(IL_BWPump)
IL_MOTOR_COMMON_OPERATIONS(IL_H2OPump)

#undef IL_MOTOR_COMMON_OPERATIONS

// Scrub motor (currents in 0.1 A). Turn-off is the command with voltage 0.
int IL_Motor_Is_Running();                      // mirror status 1, bit 0
uint16_t IL_Motor_Current_Average();            // refresh status 6
uint16_t IL_Motor_Output_Voltage();             // mirror status 14
void IL_Motor_Turn_Off();
int IL_Motor_Current_Threshold_Set(uint16_t threshold); // configuration 1, 0.1 A
uint16_t IL_Motor_Current_Threshold();          // refresh configuration 1

// Vacuum motor. Turn-off runs on at the voltage for the delay (0: at once).
int IL_Vac_Running();
uint16_t IL_Vac_Output_Voltage();
void IL_Vac_Turn_Off(uint8_t delay, uint16_t voltage);
int IL_Vac_Battery_Voltage_Set(uint16_t voltage);        // configuration 7
int IL_Vac_Current_Threshold_Set(uint16_t threshold);    // configuration 1, 0.01 A
uint16_t IL_Vac_Current_Limit_Threshold();               // refresh configuration 1

// Detergent pump.
int IL_DPump_Running();
uint16_t IL_DPump_Current_Average();
uint16_t IL_DPump_Output_Voltage();
void IL_DPump_Turn_Off(uint8_t delay, uint16_t voltage);
int IL_DPump_Battery_Voltage_Set(uint16_t voltage);

// Battery-watering pump on the scrub controller.
int IL_BWPump_Running();
void IL_BWPump_Turn_Off(uint8_t delay, uint16_t voltage);
int IL_BWPump_Battery_Voltage_Set(uint16_t voltage);

// Water pump of the battery-watering node. Turn-off is the command with voltage 0.
int IL_H2OPump_Running();
uint16_t IL_H2OPump_Current_Average();
uint16_t IL_H2OPump_Output_Voltage();
void IL_H2OPump_Turn_Off();
int IL_H2OPump_Battery_Voltage_Set(uint16_t voltage);

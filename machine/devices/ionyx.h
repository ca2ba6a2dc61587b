// Ionyx water-conditioning module (CAN node 11): the machine application's driver of the module.
//
// The module conditions the solution water electrically: an electrolysis cell driven at a set
// current, a pump that moves the water through it, a conditioner unit (WCM) with its own pump and
// usage counters, a pressure switch, a flow-selection input and a flow indicator bar. Each of its
// function blocks (operation, cell, module pump, pump control, conditioner, conditioner pump,
// panel) is a few objects; this driver has one small operation per object that the system uses,
// reached through the CAN object table:
//   mirror   returns the board's local copy, which the module's process data keeps current
//            (zeros before the first data arrived);
//   refresh  queues an SDO upload (nothing while the node is offline) and returns the local copy
//            as it is now: the fetched value shows in a later call (0 before the first upload);
//   write    queues an SDO download and returns 1 when queued, 0 when refused (node offline,
//            queue full).
// Values are little-endian. Units: currents 0.01 A, voltages 0.01 V, duty cycles 0.1 %, gallons
// 0.1 gal, periods 0.1 s, flows in thousandths.
//
// Behaviour of its own: running the module's operation starts and stops the IonyxWater event on
// the edges only; the blocks' status bytes are translated into device fault words; the cell's
// under-current bit counts only once the electrode check has been enabled (at the module's
// boot-up set-up, for module software from 1.03 on); the module pump's command is kept in the
// local copy so that its configured voltage can be read back.
//
// Callers: solution control on Application_Task; the module's boot-up set-up, the debug console,
// the USB data objects and the remote test commands on the main thread. Locks: none of its own;
// the CAN manager takes the stack mutex for each object access and the SDO queue's lock for each
// request, and the event log takes its list mutexes inside eventmgr_. The operation flag and the
// electrode-check flag are atomic words. Nothing is persisted.
#pragma once

#include "il_fault.h"
#include "il_motor.h"
#include "il_valve.h"

#include <cstdint>

// Operation state (0x31A1/2).
enum {
    IONYXSM_START_UP = 0,
    IONYXSM_OFF = 1,
    IONYXSM_RUN = 2,
    IONYXSM_FLUSH = 3,
    IONYXSM_BYPASS = 4,
    IONYXSM_SUSPEND = 5,
    IONYXSM_FAULT = 6,
};

// Cell state (0x3201/2).
enum {
    CELL_POWER_UP = 0,
    CELL_IDLE = 1,
    CELL_RUNNING = 2,
    CELL_REGULATION_SUSPEND = 3,
    CELL_SHUTDOWN = 4,
};

// Module pump state (0x31C1/2): the motor driver states MOTOR_POWER_UP .. MOTOR_SHUTDOWN (0..4)
// of il_motor.h.

// Conditioner pump state (0x31E1/2); 4 is VALVE_SHUTDOWN of il_valve.h, which has the same value.
enum {
    VALVE_POWER_UP = 0,
    VALVE_ON = 1,
    VALVE_PERIODIC = 2,
    VALVE_OFF = 3,
};
static_assert(VALVE_SHUTDOWN == 4, "the conditioner pump shares the valve's shutdown state");

// Pump control mode (0x31D1/2).
enum {
    PUMP_MODE_Off = 0,
    PUMP_MODE_Manual_Flush = 1,
    PUMP_MODE_Normal = 2,
    PUMP_MODE_Pulse_Prime = 3,
};

// Water-conditioning status shown to the operator (32-bit), derived by solution control; it also
// gives 9, which has no name (conditioner expired while Ionyx water is on). 7 prints as
// "IONYX_STATUS_FAULTED 2".
enum {
    IONYX_STATUS_UNAVAILABLE = 0,
    IONYX_STATUS_AVAILABLE = 1,
    IONYX_STATUS_ACTIVE = 2,
    IONYX_STATUS_INACTIVE = 3,
    IONYX_STATUS_FLUSH_NEEDED = 4,
    IONYX_STATUS_FLUSH_ACTIVE = 5,
    IONYX_STATUS_FAULTED = 6,
    IONYX_STATUS_FAULTED_2 = 7,
    IONYX_STATUS_OFFLINE = 8,
};

// Fault-status operations: each clears the caller's word, sets the fault bits that the block's
// status byte (local copy) names and returns the caller's pointer (null for a null word, which is
// left alone).
//   operation 0x31A1/1: 1 OVER_REGULATION, 2 UNDER_REGULATION, 4 OVER_CURRENT_1
//   cell 0x3201/1: 0 UNDER_CURRENT (only with the electrode check on), 2 OPEN_LOAD,
//       3 UNDER_REGULATION, 4 OVER_REGULATION, 5 SHORT_FET, 6 SHORTED_LOAD
//   module pump 0x31C1/1: 1 CURRENT_LIMIT, 2 OPEN_LOAD, 3 OVER_CURRENT_1, 4 OVER_CURRENT_2,
//       5 SHORT_FET, 6 SHORTED_LOAD, 7 BREAKER_TRIPPED
//   conditioner pump 0x31E1/1: 1 CURRENT_LIMIT, 2 OPEN_LOAD, 5 SHORT_FET, 6 SHORTED_LOAD
//   conditioner 0x3221/1: 2 TIMED_OUT
IL_Fault_Flags_t *ionyx_Operation_Fault_Status(IL_Fault_Flags_t *flags);
IL_Fault_Flags_t *ionyx_Cell_Fault_Status(IL_Fault_Flags_t *flags);
IL_Fault_Flags_t *ionyx_IonyxPump_Fault_Status(IL_Fault_Flags_t *flags);
IL_Fault_Flags_t *ionyx_wcmPump_Fault_Status(IL_Fault_Flags_t *flags);
IL_Fault_Flags_t *ionyx_WCM_Fault_Status(IL_Fault_Flags_t *flags);

// Operation block (0x31A0 command, 0x31A1 status, 0x31A2 configuration).
//
// Writes 1 (run) or 0 (stop) to 0x31A0/1 and logs "ionyxwater run" or "ionyxwater stop" (debug).
// Starts the IonyxWater event when the operation goes from stopped to running and stops it when it
// goes from running to stopped; a repeated call changes nothing. The flag and the event follow
// the call even when the write is refused (node offline).
int ionyx_Operation_Run(bool on);
// Writes 2 (flush) or 0 (stop) to 0x31A0/1 and logs "ionyxwater flush mode enable" or "... disable"
// (debug); neither the IonyxWater event nor the operation flag changes.
int ionyx_Operation_Flush(bool on);
int ionyx_Operation_Reset();                          // write 1 to 0x31A0/2
int ionyx_Operation_Is_Running();                     // mirror 0x31A1/1 bit 0
uint8_t ionyx_Operation_State();                      // mirror 0x31A1/2, IONYXSM_
uint32_t ionyx_Operation_Treated_Gallons();           // refresh 0x31A1/3
uint32_t ionyx_Operation_Fault_Gallon_Start();        // refresh 0x31A1/4
int ionyx_Operation_Configure_Cell_Current(uint16_t current); // write 0x31A2/1
uint16_t ionyx_Operation_Configured_Cell_Current();   // refresh 0x31A2/1
// Write 0x31A2/2: bytes 0-1 the flow, bytes 2-3 the pump voltage.
int ionyx_Operation_Configure_Pump(uint16_t flow, uint16_t voltage);
uint16_t ionyx_Operation_Pump_Flow_Rate();            // refresh 0x31A2/2, bytes 0-1

// Inputs and panel.
int ionyx_Input_Bit0_Is_Set();                        // mirror 0x3243/1 bit 0
int ionyx_Pressure_Is_Tripped();                      // mirror 0x3243/1 bit 1: 2 when set, else 0
uint8_t ionyx_Flow_Input_State();                     // mirror 0x3241/1
int ionyx_Flow_Indicator_Write(uint8_t bits);         // write 0x3242/1
int ionyx_Breaker_Is_Tripped();                       // mirror of the scrub controller's 0x3085/1 bit 5

// Conditioner block (0x3220 command, 0x3221 status, 0x3222 configuration).
// Writes 1 (run) to 0x3220/1 for command 1 (true), else 2 (stop): the USB service passes 1 run and
// 2 stop, other callers a flag.
int ionyx_WCM_Run(int command);
int ionyx_WCM_Is_Running();                           // mirror 0x3221/1 bit 0
int ionyx_WCM_Is_Prime_Expired();                     // mirror 0x3221/1 bit 1
uint32_t ionyx_WCM_Usage_Minutes();                   // refresh 0x3221/3
uint32_t ionyx_WCM_Usage_Gallons();                   // mirror 0x3221/4
uint32_t ionyx_WCM_Usage_Calendar();                  // refresh 0x3221/5, days
uint16_t ionyx_WCM_Conditioner_Period();              // refresh 0x3222/1
int ionyx_WCM_Configure_Conditioner_Period(uint16_t period); // write 0x3222/1
int ionyx_WCM_Parameter4_Set(uint16_t value);         // write 0x3222/4 (25000 at module boot)
uint16_t ionyx_WCM_Configured_Days_Expiration();      // refresh 0x3222/5
int ionyx_WCM_Configure_Days_Expiration(uint16_t days); // write 0x3222/5

// Cell block (0x3200 command, 0x3201 status).
// Writes {1, current low, current high, 0} to 0x3200/1; logs "turn ionyx cell on, %.2fA" (debug).
int ionyx_Cell_Turn_On(uint16_t current);
// Writes {2, 0, 0, 0}; logs "turn ionyx cell off" (debug).
int ionyx_Cell_Turn_Off();
int ionyx_Cell_Is_Direction_A();                      // mirror 0x3201/1 bit 7
uint8_t ionyx_Cell_State();                           // mirror 0x3201/2, CELL_
int ionyx_Cell_Is_Running();                          // CELL_RUNNING or CELL_REGULATION_SUSPEND
uint16_t ionyx_Cell_Current();                        // mirror 0x3201/3
uint16_t ionyx_Cell_Current_Raw();                    // refresh 0x3201/4
uint16_t ionyx_Cell_Current_Offset();                 // refresh 0x3201/5
uint16_t ionyx_Cell_Duty_Cycle();                     // mirror 0x3201/7
uint16_t ionyx_Cell_FET_Temperature();                // mirror 0x3201/10, 0.1 degree
uint16_t ionyx_Cell_Current_Target();                 // refresh 0x3201/12
uint16_t ionyx_Cell_Duty_Cycle_Minimum();             // refresh 0x3201/13
// Enables (non-zero) or disables the cell's UNDER_CURRENT fault bit.
void ionyx_Cell_Electrode_Check_Set(int on);

// Module pump block (0x31C0 command, 0x31C1 status, 0x31C2 configuration).
// Writes {1, voltage low, voltage high, 0} to 0x31C0/1; logs "turn IonyxPump on, %.2fV" (debug).
int ionyx_IonyxPump_Turn_On(uint16_t voltage);
// Writes {2, voltage low, voltage high, delay}; logs "turn IonyxPump off" (debug).
int ionyx_IonyxPump_Turn_Off(uint8_t delay, uint16_t voltage);
// Bytes 1-2 of the last pump command queued (the local copy of 0x31C0/1); 0 before any.
uint16_t ionyx_IonyxPump_Configured_Voltage();
int ionyx_IonyxPump_Running();                        // mirror 0x31C1/1 bit 0
uint8_t ionyx_IonyxPump_State();                      // mirror 0x31C1/2, MOTOR_
uint16_t ionyx_IonyxPump_Current();                   // mirror 0x31C1/3
uint16_t ionyx_IonyxPump_Current_Raw();               // refresh 0x31C1/4
uint16_t ionyx_IonyxPump_Current_Offset();            // refresh 0x31C1/5
uint16_t ionyx_IonyxPump_Duty_Cycle();                // mirror 0x31C1/7
uint16_t ionyx_IonyxPump_Clipped_Pulses();            // refresh 0x31C1/8
uint16_t ionyx_IonyxPump_Clipped_Pulses_Current_Limit_Threshold(); // refresh 0x31C1/9
uint16_t ionyx_IonyxPump_Clipped_Pulses_Short_Threshold();         // refresh 0x31C1/11
uint16_t ionyx_IonyxPump_Current_Limit_Threshold();   // refresh 0x31C2/1
uint16_t ionyx_IonyxPump_Battery_Voltage();           // refresh 0x31C2/7
int ionyx_IonyxPump_Breaker_Is_Tripped();             // the module reports no breaker: always 0

// Pump control block (0x31D0 command, 0x31D1 status, 0x31D2 configuration).
int ionyx_Pump_Control_Set(bool run, bool flag);      // write 0x31D0/1: bit 0 run, bit 1 flag
int ionyx_Pump_Control_Is_Running();                  // mirror 0x31D1/1 bit 0
uint8_t ionyx_Pump_Control_State();                   // mirror 0x31D1/2, PUMP_MODE_
int ionyx_Pump_Control_Voltage_Set(uint16_t voltage); // write 0x31D2/1
int ionyx_Pump_Control_Config2_Set(uint16_t value);   // write 0x31D2/2 (2160 at module boot)
int ionyx_Pump_Control_Max_Voltage_Set(uint16_t voltage); // write 0x31D2/7

// Conditioner pump block (0x31E0 command, 0x31E1 status).
// Writes {1, 0, 0, 0} to 0x31E0/1; logs "turn WCMPump on" (debug).
int ionyx_wcmPump_Turn_On();
// Writes {1, 0, period low, period high}; logs "turn WCMPump on periodic, %d" (debug).
int ionyx_wcmPump_Turn_On_Periodic(uint16_t period);
// Writes {0, 0, 0, 0}; logs "turn WCMPump off" (debug).
int ionyx_wcmPump_Turn_Off();
uint8_t ionyx_wcmPump_State();                        // mirror 0x31E1/2, VALVE_
uint16_t ionyx_wcmPump_Period();                      // mirror 0x31E1/13

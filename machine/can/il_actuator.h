// Driver of the down-pressure actuator on the scrub controller (node 2): stop command 0x3020/1,
// run command 0x3020/2, status 0x3021 (1 status byte, 2 state, 3 direction, 4 position, 5..7
// currents in 0.01 A, 8 duty in 0.1 %, 9 clipped pulses) and configuration 0x3022 (1 current
// threshold in 0.01 A, 2 current stall time, 3 voltage target; stall time and voltage target are
// passed through unchanged).
//
// The run command is the speed (0.1 %) as a u16 followed by a u16 whose bits 0..14 are the run
// time in ms and whose bit 15 is the direction (1 retract). A run time above 32767 ms is clamped
// to 32767 so that it can never reach the direction bit.
//
// Mirror getters return the local copy, refresh getters queue an SDO upload first (il_object.h).
// Run and stop log a debug line once the command has been handed to the CAN manager. Callers:
// head control, the debug console, remote test commands and USB data objects, on the main
// thread, Application_Task and Monitor_Task. Stateless: no lock of its own, nothing persisted.
#pragma once

#include "il_fault.h"

#include <cstdint>

// Actuator state (status sub 2).
enum {
    ACT_STATE_POWERUP = 0,
    ACT_STATE_STOPPED = 1,
    ACT_STATE_RETRACTING = 2,
    ACT_STATE_EXTENDING = 3,
    ACT_STATE_SHUTDOWN = 4,
};
// Direction (status sub 3, and the argument of IL_Actuator_Run).
enum {
    ACT_DIRECTION_EXTEND = 0,
    ACT_DIRECTION_RETRACT = 1,
};
// Position (status sub 4).
enum {
    ACT_POSITION_UNKNOWN = 0,
    ACT_POSITION_RETRACT_LIMIT = 1,
    ACT_POSITION_BETWEEN = 2,
    ACT_POSITION_EXTEND_LIMIT = 3,
};

enum {
    IL_ACTUATOR_RUN_TIME_MAX = 32767, // ms: the 15 bits below the direction bit
    IL_ACTUATOR_LIMIT_RUN_TIME = 16000, // ms: runs to a limit give up after this
};

uint8_t IL_Actuator_State();         // mirror sub 2
uint8_t IL_Actuator_Position();      // mirror sub 4
uint8_t IL_Actuator_Direction();     // mirror sub 3 (no PDO carries it)
int IL_Actuator_Moving();            // mirror sub 1, bit 0
int IL_Actuator_Timed_Out();         // mirror sub 1, bit 2
int IL_Actuator_Is_Stalling();       // mirror sub 1, bit 3
int IL_Actuator_Stalled();           // mirror sub 1, bit 4
int IL_Actuator_Breaker_Tripped();   // mirror sub 1, bit 7
uint16_t IL_Actuator_Current();      // mirror sub 5
uint16_t IL_Actuator_Duty_Cycle();   // mirror sub 8
uint16_t IL_Actuator_Current_Raw();  // refresh sub 6
uint16_t IL_Actuator_Current_Offset(); // refresh sub 7
uint16_t IL_Actuator_Clipped_Pulses(); // refresh sub 9
// Status bits 1 OPEN_LOAD, 2 TIMED_OUT, 3 STALLING, 4 STALLED, 5 SHORT_FET, 7 BREAKER_TRIPPED.
IL_Fault_Flags_t IL_Actuator_Fault_Status();

// direction ACT_DIRECTION_RETRACT retracts, any other value extends; speed in 0.1 %; run time in
// ms, clamped to IL_ACTUATOR_RUN_TIME_MAX.
void IL_Actuator_Run(int direction, uint16_t speed, uint16_t time);
void IL_Actuator_Run_Retract_Limit(uint16_t speed);
void IL_Actuator_Run_Extend_Limit(uint16_t speed);
void IL_Actuator_Stop();

int IL_Actuator_Current_Threshold_Set(uint16_t threshold); // 0x3022/1, 0.01 A
uint16_t IL_Actuator_Current_Threshold();                  // refresh 0x3022/1
int IL_Actuator_Current_Stall_Time_Set(uint16_t time);     // 0x3022/2
uint16_t IL_Actuator_Current_Stall_Time();                 // refresh 0x3022/2
int IL_Actuator_Voltage_Target_Set(uint16_t target);       // 0x3022/3

/*
 * Turns actuator calls into reads and writes of numbered object rows on the scrub controller. The
 * state, position and flag getters read the local copy, while the raw, offset, pulse and
 * configuration getters go through the refresh call. Both limit runs pass through IL_Actuator_Run,
 * so clamping, packing and logging happen in one place. The fault getter feeds the status byte
 * through a fixed map to build a fresh fault word.
 */
#include "il_actuator.h"

#include "bytes.h"
#include "il_object.h"
#include "log.h"

namespace {

// These numbers go straight into the IL_Object calls, so each must stay paired with the object
// noted beside it.
enum : int {
    ROW_STOP = 31,              // 0x3020/1
    ROW_RUN = 32,               // 0x3020/2
    ROW_STATUS = 33,            // 0x3021/1
    ROW_STATE = 34,             // 0x3021/2
    ROW_DIRECTION = 35,         // 0x3021/3
    ROW_POSITION = 36,          // 0x3021/4
    ROW_CURRENT = 37,           // 0x3021/5
    ROW_CURRENT_RAW = 38,       // 0x3021/6
    ROW_CURRENT_OFFSET = 39,    // 0x3021/7
    ROW_DUTY_CYCLE = 40,        // 0x3021/8
    ROW_CLIPPED_PULSES = 41,    // 0x3021/9
    ROW_CURRENT_THRESHOLD = 42, // 0x3022/1
    ROW_STALL_TIME = 43,        // 0x3022/2
    ROW_VOLTAGE_TARGET = 44,    // 0x3022/3
};

enum {
    BIT_MOVING = 0,
    BIT_TIMED_OUT = 2,
    BIT_STALLING = 3,
    BIT_STALLED = 4,
    BIT_BREAKER_TRIPPED = 7,
};

enum : uint16_t { RUN_RETRACT = 0x8000 };

// The position in the list is the status bit number: status 0x14 has bits 2 and 4 set and gives
// TIMED_OUT and STALLED.
constexpr IL_Fault_Map_t kFaults = {
    {IL_FAULT_NONE, OPEN_LOAD, TIMED_OUT, STALLING, STALLED, SHORT_FET, IL_FAULT_NONE, BREAKER_TRIPPED}};

} // namespace

uint8_t IL_Actuator_State() { return IL_Object_Read_U8(ROW_STATE); }
uint8_t IL_Actuator_Position() { return IL_Object_Read_U8(ROW_POSITION); }
uint8_t IL_Actuator_Direction() { return IL_Object_Read_U8(ROW_DIRECTION); }
int IL_Actuator_Moving() { return IL_Object_Read_Bit(ROW_STATUS, BIT_MOVING); }
int IL_Actuator_Timed_Out() { return IL_Object_Read_Bit(ROW_STATUS, BIT_TIMED_OUT); }
int IL_Actuator_Is_Stalling() { return IL_Object_Read_Bit(ROW_STATUS, BIT_STALLING); }
int IL_Actuator_Stalled() { return IL_Object_Read_Bit(ROW_STATUS, BIT_STALLED); }
int IL_Actuator_Breaker_Tripped() { return IL_Object_Read_Bit(ROW_STATUS, BIT_BREAKER_TRIPPED); }
uint16_t IL_Actuator_Current() { return IL_Object_Read_U16(ROW_CURRENT); }
uint16_t IL_Actuator_Duty_Cycle() { return IL_Object_Read_U16(ROW_DUTY_CYCLE); }
uint16_t IL_Actuator_Current_Raw() { return IL_Object_Refresh_U16(ROW_CURRENT_RAW); }
uint16_t IL_Actuator_Current_Offset() { return IL_Object_Refresh_U16(ROW_CURRENT_OFFSET); }
uint16_t IL_Actuator_Clipped_Pulses() { return IL_Object_Refresh_U16(ROW_CLIPPED_PULSES); }

IL_Fault_Flags_t IL_Actuator_Fault_Status() {
    return IL_Fault_Flags_From_Status(IL_Object_Read_U8(ROW_STATUS), kFaults);
}

void IL_Actuator_Run(int direction, uint16_t speed, uint16_t time) {
    const bool retract = direction == ACT_DIRECTION_RETRACT;
    // Has to come before the OR below: 40000 is 0x9C40, whose bit 15 would turn an extend into a
    // retract.
    if (time > IL_ACTUATOR_RUN_TIME_MAX)
        time = IL_ACTUATOR_RUN_TIME_MAX;
    // Retracting at 700 for 16000 ms gives BC 02 80 BE: 700 is 0x02BC, and 0x3E80 with 0x8000
    // added is 0xBE80, each low byte first.
    uint8_t payload[4];
    bytes_Put_U16_LE(payload, speed);
    bytes_Put_U16_LE(payload + 2, static_cast<uint16_t>(time | (retract ? RUN_RETRACT : 0)));
    IL_Object_Write(ROW_RUN, payload);
    // The result of the write is not looked at, so the line is logged either way. Whole seconds
    // are cut, not rounded: 32767 ms shows as 32s.
    log_Syslog(LOG_DEBUG, "%s actuator at %4.1f%% speed for up to %ds", retract ? "retract" : "extend", speed / 10.0,
               time / 1000);
}

void IL_Actuator_Run_Retract_Limit(uint16_t speed) {
    IL_Actuator_Run(ACT_DIRECTION_RETRACT, speed, IL_ACTUATOR_LIMIT_RUN_TIME);
}

void IL_Actuator_Run_Extend_Limit(uint16_t speed) {
    IL_Actuator_Run(ACT_DIRECTION_EXTEND, speed, IL_ACTUATOR_LIMIT_RUN_TIME);
}

void IL_Actuator_Stop() {
    const uint8_t payload[4] = {1, 0, 0, 0};
    IL_Object_Write(ROW_STOP, payload);
    log_Syslog(LOG_DEBUG, "stop actuator");
}

// Hands back the result of the write, which the bus test expects to be 1 while node 2 is online.
int IL_Actuator_Current_Threshold_Set(uint16_t threshold) {
    return IL_Object_Write_U16(ROW_CURRENT_THRESHOLD, threshold);
}
uint16_t IL_Actuator_Current_Threshold() { return IL_Object_Refresh_U16(ROW_CURRENT_THRESHOLD); }
int IL_Actuator_Current_Stall_Time_Set(uint16_t time) { return IL_Object_Write_U16(ROW_STALL_TIME, time); }
uint16_t IL_Actuator_Current_Stall_Time() { return IL_Object_Refresh_U16(ROW_STALL_TIME); }
int IL_Actuator_Voltage_Target_Set(uint16_t target) { return IL_Object_Write_U16(ROW_VOLTAGE_TARGET, target); }

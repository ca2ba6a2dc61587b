/*
 * Maps calls about the ionyx water module onto rows of the CAN object table and turns its status
 * bytes into fault flags. Commands are packed into one to four bytes and written to a row; their
 * return value is the result of that write, not a confirmation that the module acted. Getters
 * either read the table as it stands or go through a refresh variant, which for four-byte values
 * requests the object first. Little state is kept here: the last requested run state, the
 * electrode check switch, and the pump command mirrored in the table's local copy.
 */
#include "ionyx.h"

#include "bytes.h"
#include "canmgr.h"
#include "eventmgr.h"
#include "il_object.h"
#include "log.h"

#include <atomic>
#include <syslog.h>

namespace {

// Rows of the CAN object table (node 11 unless noted).
enum : int {
    // Each value is the row number handed to the CAN layer, and the note beside it gives object
    // index and sub-index. Rows noted as 4 bytes need a four-byte buffer; the others go through
    // the one-byte, two-byte or single-bit helpers.
    ROW_OPERATION_COMMAND = 161,          // 0x31A0/1
    ROW_OPERATION_RESET = 162,            // 0x31A0/2
    ROW_OPERATION_STATUS = 163,           // 0x31A1/1
    ROW_OPERATION_STATE = 164,            // 0x31A1/2
    ROW_OPERATION_TREATED_GALLONS = 165,  // 0x31A1/3, 4 bytes
    ROW_OPERATION_FAULT_GALLONS = 166,    // 0x31A1/4, 4 bytes
    ROW_OPERATION_CELL_CURRENT = 168,     // 0x31A2/1
    ROW_OPERATION_PUMP = 169,             // 0x31A2/2, 4 bytes
    ROW_PUMP_COMMAND = 172,               // 0x31C0/1, 4 bytes
    ROW_PUMP_STATUS = 173,                // 0x31C1/1
    ROW_PUMP_STATE = 174,                 // 0x31C1/2
    ROW_PUMP_CURRENT = 175,               // 0x31C1/3
    ROW_PUMP_CURRENT_RAW = 176,           // 0x31C1/4
    ROW_PUMP_CURRENT_OFFSET = 177,        // 0x31C1/5
    ROW_PUMP_DUTY = 179,                  // 0x31C1/7
    ROW_PUMP_CLIPPED = 180,               // 0x31C1/8
    ROW_PUMP_CLIPPED_LIMIT = 181,         // 0x31C1/9
    ROW_PUMP_CLIPPED_SHORT = 182,         // 0x31C1/11
    ROW_PUMP_CURRENT_LIMIT = 184,         // 0x31C2/1
    ROW_PUMP_BATTERY_VOLTAGE = 190,       // 0x31C2/7
    ROW_CONTROL_COMMAND = 192,            // 0x31D0/1
    ROW_CONTROL_STATUS = 193,             // 0x31D1/1
    ROW_CONTROL_STATE = 194,              // 0x31D1/2
    ROW_CONTROL_VOLTAGE = 195,            // 0x31D2/1
    ROW_CONTROL_CONFIG2 = 196,            // 0x31D2/2
    ROW_CONTROL_MAX_VOLTAGE = 201,        // 0x31D2/7
    ROW_WCM_PUMP_COMMAND = 202,           // 0x31E0/1, 4 bytes
    ROW_WCM_PUMP_STATUS = 203,            // 0x31E1/1
    ROW_WCM_PUMP_STATE = 204,             // 0x31E1/2
    ROW_WCM_PUMP_PERIOD = 206,            // 0x31E1/13
    ROW_CELL_COMMAND = 211,               // 0x3200/1, 4 bytes
    ROW_CELL_STATUS = 212,                // 0x3201/1
    ROW_CELL_STATE = 213,                 // 0x3201/2
    ROW_CELL_CURRENT = 214,               // 0x3201/3
    ROW_CELL_CURRENT_RAW = 215,           // 0x3201/4
    ROW_CELL_CURRENT_OFFSET = 216,        // 0x3201/5
    ROW_CELL_DUTY = 218,                  // 0x3201/7
    ROW_CELL_FET_TEMPERATURE = 221,       // 0x3201/10
    ROW_CELL_CURRENT_TARGET = 223,        // 0x3201/12
    ROW_CELL_DUTY_MINIMUM = 224,          // 0x3201/13
    ROW_WCM_COMMAND = 231,                // 0x3220/1
    ROW_WCM_STATUS = 233,                 // 0x3221/1
    ROW_WCM_USAGE_MINUTES = 235,          // 0x3221/3, 4 bytes
    ROW_WCM_USAGE_GALLONS = 236,          // 0x3221/4, 4 bytes
    ROW_WCM_USAGE_CALENDAR = 237,         // 0x3221/5, 4 bytes
    ROW_WCM_CONDITIONER_PERIOD = 239,     // 0x3222/1
    ROW_WCM_PARAMETER4 = 242,             // 0x3222/4
    ROW_WCM_DAYS_EXPIRATION = 243,        // 0x3222/5
    ROW_FLOW_INPUT = 244,                 // 0x3241/1
    ROW_FLOW_INDICATOR = 245,             // 0x3242/1
    ROW_INPUTS = 246,                     // 0x3243/1
    ROW_SCRUB_CONTROLLER_INPUTS = 92,     // 0x3085/1 of the scrub controller (node 2)
};

// Stop codes differ between blocks: the operation command stops with 0, while the cell, the module
// pump and the conditioner stop with 2. The groups are therefore not interchangeable.
enum : uint8_t {
    OPERATION_STOP = 0,
    OPERATION_RUN = 1,
    OPERATION_FLUSH = 2,
    DRIVER_ON = 1,  // first byte of the cell and pump commands
    DRIVER_OFF = 2,
    WCM_RUN = 1,
    WCM_STOP = 2,
};

// Handled apart from kCellFaults because this bit counts as a fault only while the electrode check
// is on.
enum { CELL_UNDER_CURRENT_STATUS_BIT = 0 };

// Status bit -> fault bit of each block (bit 0 is a running flag and never maps here).
constexpr IL_Fault_Map_t kOperationFaults = {
    {IL_FAULT_NONE, OVER_REGULATION, UNDER_REGULATION, IL_FAULT_NONE, OVER_CURRENT_1, IL_FAULT_NONE,
     IL_FAULT_NONE, IL_FAULT_NONE}};
// The position in the list is the status bit, so a cell status of 0x0C (bits 2 and 3) gives
// OPEN_LOAD and UNDER_REGULATION. Bit 7 has no fault, as ionyx_Cell_Is_Direction_A reads it as the
// direction.
constexpr IL_Fault_Map_t kCellFaults = {
    {IL_FAULT_NONE, IL_FAULT_NONE, OPEN_LOAD, UNDER_REGULATION, OVER_REGULATION, SHORT_FET, SHORTED_LOAD,
     IL_FAULT_NONE}};
// Here bit 7 does carry a fault: a status of 0x82 gives CURRENT_LIMIT and BREAKER_TRIPPED.
constexpr IL_Fault_Map_t kPumpFaults = {
    {IL_FAULT_NONE, CURRENT_LIMIT, OPEN_LOAD, OVER_CURRENT_1, OVER_CURRENT_2, SHORT_FET, SHORTED_LOAD,
     BREAKER_TRIPPED}};
// Agrees with kPumpFaults on bits 1, 2, 5 and 6; bits 3, 4 and 7 raise nothing for this pump.
constexpr IL_Fault_Map_t kWcmPumpFaults = {
    {IL_FAULT_NONE, CURRENT_LIMIT, OPEN_LOAD, IL_FAULT_NONE, IL_FAULT_NONE, SHORT_FET, SHORTED_LOAD,
     IL_FAULT_NONE}};
// Only bit 2 is a fault. Bit 1 is reported separately by ionyx_WCM_Is_Prime_Expired.
constexpr IL_Fault_Map_t kWcmFaults = {
    {IL_FAULT_NONE, IL_FAULT_NONE, TIMED_OUT, IL_FAULT_NONE, IL_FAULT_NONE, IL_FAULT_NONE, IL_FAULT_NONE,
     IL_FAULT_NONE}};

// Holds the last state requested through ionyx_Operation_Run, not what the module reports. It
// exists to detect changes, so that repeated requests do not repeat events.
std::atomic<bool> g_operation_on{false};
std::atomic<bool> g_electrode_check{false};

// The buffer starts as zeros, so a read that fills in nothing yields 0. The lowest byte comes
// first: 10 27 00 00 is 10000.
uint32_t read_u32(int id) {
    uint8_t bytes[4] = {0, 0, 0, 0};
    canmgr_Object_Read(id, bytes);
    return bytes_Get_U32_LE(bytes);
}

// The outcome of the request is not checked, so the result is whatever the table holds once the
// request call returns.
uint32_t refresh_u32(int id) {
    canmgr_Object_Request(id, nullptr);
    return read_u32(id);
}

// Overwrites the caller's flags rather than adding to them, so extra faults must be set after this
// call. The returned pointer is the caller's own, or null when null was passed, which lets callers
// test the result.
IL_Fault_Flags_t *fault_status(IL_Fault_Flags_t *flags, int status_row, const IL_Fault_Map_t &map) {
    if (flags == nullptr)
        return nullptr;
    *flags = IL_Fault_Flags_From_Status(IL_Object_Read_U8(status_row), map);
    return flags;
}

// A 4-byte driver command {code, value low, value high, last}.
struct Command {
    uint8_t bytes[4];
};

Command command(uint8_t code, uint16_t value, uint8_t last) {
    // The value is split low byte first: code 1 with value 1250 (0x04E2) becomes {0x01, 0xE2,
    // 0x04, last}.
    return Command{{code, static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), last}};
}

int driver_command(int row, uint8_t code, uint16_t value, uint8_t last) {
    // The temporary command exists only until this statement ends, so its bytes are valid just for
    // the duration of the write call.
    return IL_Object_Write(row, command(code, value, last).bytes);
}

// A queued pump command is also kept in the local copy of the command object, where the
// configured voltage is read back from (the module does not report it).
int pump_command(uint8_t code, uint16_t voltage, uint8_t delay) {
    const Command c = command(code, voltage, delay);
    const int queued = IL_Object_Write(ROW_PUMP_COMMAND, c.bytes);
    // If the write was not queued, the local copy keeps the previous command, so
    // ionyx_IonyxPump_Configured_Voltage does not report a voltage that was never sent.
    if (queued)
        canmgr_Object_Write_Local(ROW_PUMP_COMMAND, c.bytes);
    return queued;
}

int write_u8(int row, uint8_t value) {
    return IL_Object_Write(row, &value);
}

} // namespace

IL_Fault_Flags_t *ionyx_Operation_Fault_Status(IL_Fault_Flags_t *flags) {
    return fault_status(flags, ROW_OPERATION_STATUS, kOperationFaults);
}

IL_Fault_Flags_t *ionyx_Cell_Fault_Status(IL_Fault_Flags_t *flags) {
    if (fault_status(flags, ROW_CELL_STATUS, kCellFaults) == nullptr)
        return nullptr;
    // Runs after the mapped faults are filled in, because fault_status replaces the whole flag set
    // and would erase UNDER_CURRENT.
    if (g_electrode_check.load() && IL_Object_Read_Bit(ROW_CELL_STATUS, CELL_UNDER_CURRENT_STATUS_BIT))
        IL_Fault_Flags_Set(flags, UNDER_CURRENT);
    return flags;
}

IL_Fault_Flags_t *ionyx_IonyxPump_Fault_Status(IL_Fault_Flags_t *flags) {
    return fault_status(flags, ROW_PUMP_STATUS, kPumpFaults);
}

IL_Fault_Flags_t *ionyx_wcmPump_Fault_Status(IL_Fault_Flags_t *flags) {
    return fault_status(flags, ROW_WCM_PUMP_STATUS, kWcmPumpFaults);
}

IL_Fault_Flags_t *ionyx_WCM_Fault_Status(IL_Fault_Flags_t *flags) {
    return fault_status(flags, ROW_WCM_STATUS, kWcmFaults);
}

// Operation block.

int ionyx_Operation_Run(bool on) {
    // The command is written on each call, even when the state is unchanged; only the event below
    // depends on a change. Two calls with true send two run commands but start one event.
    const int queued = write_u8(ROW_OPERATION_COMMAND, on ? OPERATION_RUN : OPERATION_STOP);
    log_Syslog(LOG_DEBUG, "ionyxwater %s", on ? "run" : "stop");
    // One exchange decides the edge, so two threads switching at once start or stop one event.
    const bool was_on = g_operation_on.exchange(on);
    if (on && !was_on)
        eventmgr_Start_IonyxWater();
    else if (!on && was_on)
        eventmgr_Stop_IonyxWater();
    return queued;
}

int ionyx_Operation_Flush(bool on) {
    // Uses the same command row as ionyx_Operation_Run, so ending a flush sends the same 0 as
    // stopping a run. Flushing leaves g_operation_on alone and starts or stops no event.
    const int queued = write_u8(ROW_OPERATION_COMMAND, on ? OPERATION_FLUSH : OPERATION_STOP);
    log_Syslog(LOG_DEBUG, "ionyxwater flush mode %s", on ? "enable" : "disable");
    return queued;
}

int ionyx_Operation_Reset() { return write_u8(ROW_OPERATION_RESET, 1); }
// Taken from the status row, so it is independent of the requested state in g_operation_on.
int ionyx_Operation_Is_Running() { return IL_Object_Read_Bit(ROW_OPERATION_STATUS, 0); }
uint8_t ionyx_Operation_State() { return IL_Object_Read_U8(ROW_OPERATION_STATE); }
uint32_t ionyx_Operation_Treated_Gallons() { return refresh_u32(ROW_OPERATION_TREATED_GALLONS); }
uint32_t ionyx_Operation_Fault_Gallon_Start() { return refresh_u32(ROW_OPERATION_FAULT_GALLONS); }

int ionyx_Operation_Configure_Cell_Current(uint16_t current) {
    return IL_Object_Write_U16(ROW_OPERATION_CELL_CURRENT, current);
}

uint16_t ionyx_Operation_Configured_Cell_Current() { return IL_Object_Refresh_U16(ROW_OPERATION_CELL_CURRENT); }

int ionyx_Operation_Configure_Pump(uint16_t flow, uint16_t voltage) {
    // Flow goes in the first two bytes and voltage in the last two, each low byte first. Flow 100
    // with voltage 1200 gives 64 00 B0 04.
    uint8_t payload[4];
    bytes_Put_U16_LE(payload, flow);
    bytes_Put_U16_LE(payload + 2, voltage);
    return IL_Object_Write(ROW_OPERATION_PUMP, payload);
}

uint16_t ionyx_Operation_Pump_Flow_Rate() {
    // The row holds flow and voltage together; read as one little-endian number, the flow is the
    // low half. 0x04B00064 therefore gives 100.
    return static_cast<uint16_t>(refresh_u32(ROW_OPERATION_PUMP) & 0xFFFF);
}

// Inputs and panel.

int ionyx_Input_Bit0_Is_Set() { return IL_Object_Read_Bit(ROW_INPUTS, 0); }
// The USB data object carries this value as it is: 2, not 1, when tripped.
int ionyx_Pressure_Is_Tripped() { return IL_Object_Read_U8(ROW_INPUTS) & 0x02; }
uint8_t ionyx_Flow_Input_State() { return IL_Object_Read_U8(ROW_FLOW_INPUT); }
int ionyx_Flow_Indicator_Write(uint8_t bits) { return write_u8(ROW_FLOW_INDICATOR, bits); }
// This input comes from the scrub controller's row, not from the ionyx module's own inputs.
int ionyx_Breaker_Is_Tripped() { return IL_Object_Read_Bit(ROW_SCRUB_CONTROLLER_INPUTS, 5); }

// Conditioner block.

int ionyx_WCM_Run(int command) { return write_u8(ROW_WCM_COMMAND, command == 1 ? WCM_RUN : WCM_STOP); }
int ionyx_WCM_Is_Running() { return IL_Object_Read_Bit(ROW_WCM_STATUS, 0); }
int ionyx_WCM_Is_Prime_Expired() { return IL_Object_Read_Bit(ROW_WCM_STATUS, 1); }
uint32_t ionyx_WCM_Usage_Minutes() { return refresh_u32(ROW_WCM_USAGE_MINUTES); }
// Returns what the table already holds, without the request that the minutes and calendar counters
// make.
uint32_t ionyx_WCM_Usage_Gallons() { return read_u32(ROW_WCM_USAGE_GALLONS); }
uint32_t ionyx_WCM_Usage_Calendar() { return refresh_u32(ROW_WCM_USAGE_CALENDAR); }
uint16_t ionyx_WCM_Conditioner_Period() { return IL_Object_Refresh_U16(ROW_WCM_CONDITIONER_PERIOD); }

int ionyx_WCM_Configure_Conditioner_Period(uint16_t period) {
    return IL_Object_Write_U16(ROW_WCM_CONDITIONER_PERIOD, period);
}

int ionyx_WCM_Parameter4_Set(uint16_t value) { return IL_Object_Write_U16(ROW_WCM_PARAMETER4, value); }
uint16_t ionyx_WCM_Configured_Days_Expiration() { return IL_Object_Refresh_U16(ROW_WCM_DAYS_EXPIRATION); }
int ionyx_WCM_Configure_Days_Expiration(uint16_t days) { return IL_Object_Write_U16(ROW_WCM_DAYS_EXPIRATION, days); }

// Cell block.

int ionyx_Cell_Turn_On(uint16_t current) {
    // The current is in hundredths of an ampere, as the division in the log line shows: 250 goes
    // out as FA 00 and is logged as 2.50A.
    const int queued = driver_command(ROW_CELL_COMMAND, DRIVER_ON, current, 0);
    log_Syslog(LOG_DEBUG, "turn ionyx cell on, %.2fA", current / 100.0);
    return queued;
}

int ionyx_Cell_Turn_Off() {
    const int queued = driver_command(ROW_CELL_COMMAND, DRIVER_OFF, 0, 0);
    log_Syslog(LOG_DEBUG, "turn ionyx cell off");
    return queued;
}

int ionyx_Cell_Is_Direction_A() { return IL_Object_Read_Bit(ROW_CELL_STATUS, 7); }
uint8_t ionyx_Cell_State() { return IL_Object_Read_U8(ROW_CELL_STATE); }

int ionyx_Cell_Is_Running() {
    // Read once, so both comparisons below judge the same state. A cell whose regulation is
    // suspended still counts as running; other states give 0.
    const uint8_t state = ionyx_Cell_State();
    return state == CELL_RUNNING || state == CELL_REGULATION_SUSPEND ? 1 : 0;
}

// Current, duty cycle and FET temperature are plain table reads; raw current, offset, target and
// minimum duty cycle go through the refresh helper.
uint16_t ionyx_Cell_Current() { return IL_Object_Read_U16(ROW_CELL_CURRENT); }
uint16_t ionyx_Cell_Current_Raw() { return IL_Object_Refresh_U16(ROW_CELL_CURRENT_RAW); }
uint16_t ionyx_Cell_Current_Offset() { return IL_Object_Refresh_U16(ROW_CELL_CURRENT_OFFSET); }
uint16_t ionyx_Cell_Duty_Cycle() { return IL_Object_Read_U16(ROW_CELL_DUTY); }
uint16_t ionyx_Cell_FET_Temperature() { return IL_Object_Read_U16(ROW_CELL_FET_TEMPERATURE); }
uint16_t ionyx_Cell_Current_Target() { return IL_Object_Refresh_U16(ROW_CELL_CURRENT_TARGET); }
uint16_t ionyx_Cell_Duty_Cycle_Minimum() { return IL_Object_Refresh_U16(ROW_CELL_DUTY_MINIMUM); }

// Nothing is sent to the module; the switch only changes what later calls of
// ionyx_Cell_Fault_Status report. Any nonzero value turns it on.
void ionyx_Cell_Electrode_Check_Set(int on) { g_electrode_check.store(on != 0); }

// Module pump block.

int ionyx_IonyxPump_Turn_On(uint16_t voltage) {
    // The voltage is in hundredths of a volt, so 2400 is logged as 24.00V. The last byte, which
    // carries the delay when turning off, is 0 here.
    const int queued = pump_command(DRIVER_ON, voltage, 0);
    log_Syslog(LOG_DEBUG, "turn IonyxPump on, %.2fV", voltage / 100.0);
    return queued;
}

int ionyx_IonyxPump_Turn_Off(uint8_t delay, uint16_t voltage) {
    // The off command also carries a voltage and replaces the local copy when queued, so
    // ionyx_IonyxPump_Configured_Voltage then returns this voltage and not the one from the last
    // turn-on. The delay comes first in this function's parameters but last in the command.
    const int queued = pump_command(DRIVER_OFF, voltage, delay);
    log_Syslog(LOG_DEBUG, "turn IonyxPump off");
    return queued;
}

uint16_t ionyx_IonyxPump_Configured_Voltage() {
    uint8_t bytes[4] = {0, 0, 0, 0};
    canmgr_Object_Read(ROW_PUMP_COMMAND, bytes);
    // Skips the code byte and reads the two voltage bytes as command() stored them: {01, 60, 09,
    // 00} gives 0x0960, which is 2400.
    return bytes_Get_U16_LE(bytes + 1);
}

int ionyx_IonyxPump_Running() { return IL_Object_Read_Bit(ROW_PUMP_STATUS, 0); }
uint8_t ionyx_IonyxPump_State() { return IL_Object_Read_U8(ROW_PUMP_STATE); }
uint16_t ionyx_IonyxPump_Current() { return IL_Object_Read_U16(ROW_PUMP_CURRENT); }
uint16_t ionyx_IonyxPump_Current_Raw() { return IL_Object_Refresh_U16(ROW_PUMP_CURRENT_RAW); }
uint16_t ionyx_IonyxPump_Current_Offset() { return IL_Object_Refresh_U16(ROW_PUMP_CURRENT_OFFSET); }
uint16_t ionyx_IonyxPump_Duty_Cycle() { return IL_Object_Read_U16(ROW_PUMP_DUTY); }
uint16_t ionyx_IonyxPump_Clipped_Pulses() { return IL_Object_Refresh_U16(ROW_PUMP_CLIPPED); }

uint16_t ionyx_IonyxPump_Clipped_Pulses_Current_Limit_Threshold() {
    return IL_Object_Refresh_U16(ROW_PUMP_CLIPPED_LIMIT);
}

uint16_t ionyx_IonyxPump_Clipped_Pulses_Short_Threshold() { return IL_Object_Refresh_U16(ROW_PUMP_CLIPPED_SHORT); }
uint16_t ionyx_IonyxPump_Current_Limit_Threshold() { return IL_Object_Refresh_U16(ROW_PUMP_CURRENT_LIMIT); }
uint16_t ionyx_IonyxPump_Battery_Voltage() { return IL_Object_Refresh_U16(ROW_PUMP_BATTERY_VOLTAGE); }
int ionyx_IonyxPump_Breaker_Is_Tripped() { return 0; }

// Pump control block.

int ionyx_Pump_Control_Set(bool run, bool flag) {
    // Both bits are written together, run as bit 0 and flag as bit 1, so a caller changing one
    // must pass the current value of the other. Run with flag is 0x03, flag alone 0x02.
    return write_u8(ROW_CONTROL_COMMAND, static_cast<uint8_t>((run ? 0x01 : 0) | (flag ? 0x02 : 0)));
}

int ionyx_Pump_Control_Is_Running() { return IL_Object_Read_Bit(ROW_CONTROL_STATUS, 0); }
uint8_t ionyx_Pump_Control_State() { return IL_Object_Read_U8(ROW_CONTROL_STATE); }
int ionyx_Pump_Control_Voltage_Set(uint16_t voltage) { return IL_Object_Write_U16(ROW_CONTROL_VOLTAGE, voltage); }
int ionyx_Pump_Control_Config2_Set(uint16_t value) { return IL_Object_Write_U16(ROW_CONTROL_CONFIG2, value); }

int ionyx_Pump_Control_Max_Voltage_Set(uint16_t voltage) {
    return IL_Object_Write_U16(ROW_CONTROL_MAX_VOLTAGE, voltage);
}

// Conditioner pump block.

int ionyx_wcmPump_Turn_On() {
    const int queued = driver_command(ROW_WCM_PUMP_COMMAND, DRIVER_ON, 0, 0);
    log_Syslog(LOG_DEBUG, "turn WCMPump on");
    return queued;
}

int ionyx_wcmPump_Turn_On_Periodic(uint16_t period) {
    // Built by hand because the period belongs in bytes 2 and 3, while command() puts its value in
    // bytes 1 and 2. A period of 300 (0x012C) gives {01, 00, 2C, 01}, and 0 gives the same bytes
    // as ionyx_wcmPump_Turn_On.
    uint8_t payload[4] = {DRIVER_ON, 0, 0, 0};
    bytes_Put_U16_LE(payload + 2, period);
    const int queued = IL_Object_Write(ROW_WCM_PUMP_COMMAND, payload);
    log_Syslog(LOG_DEBUG, "turn WCMPump on periodic, %d", period);
    return queued;
}

int ionyx_wcmPump_Turn_Off() {
    // This pump is switched off with code 0, unlike the cell and the module pump, which use
    // DRIVER_OFF.
    const int queued = driver_command(ROW_WCM_PUMP_COMMAND, 0, 0, 0);
    log_Syslog(LOG_DEBUG, "turn WCMPump off");
    return queued;
}

uint8_t ionyx_wcmPump_State() { return IL_Object_Read_U8(ROW_WCM_PUMP_STATE); }
// Read from a row of its own, so no local copy of the command is needed as it is for the module
// pump's voltage.
uint16_t ionyx_wcmPump_Period() { return IL_Object_Read_U16(ROW_WCM_PUMP_PERIOD); }

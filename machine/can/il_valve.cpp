/*
 * Drives the solution valve through fixed rows of the CAN object table. The getters decode the
 * status rows, the fault getter maps the status byte to fault bits through kFaults, and the open
 * call sends a single command byte.
 */
#include "il_valve.h"

#include "il_object.h"

const char *const IL_Valve_Version = "Valve 2.0";

namespace {

enum : int {
    ROW_COMMAND = 78,        // 0x3050/1
    ROW_STATUS = 79,         // 0x3051/1
    ROW_STATE = 80,          // 0x3051/2
    ROW_CURRENT = 81,        // 0x3051/3
    ROW_CURRENT_RAW = 82,    // 0x3051/4
    ROW_CURRENT_OFFSET = 83, // 0x3051/5
};

enum : uint8_t {
    COMMAND_OPEN = 1,
    COMMAND_CLOSE = 2,
};

// Position is the status bit number; bit 0 is the open flag and so maps to no fault.
constexpr IL_Fault_Map_t kFaults = {
    {IL_FAULT_NONE, CURRENT_LIMIT, OPEN_LOAD, IL_FAULT_NONE, IL_FAULT_NONE, SHORT_FET, IL_FAULT_NONE, IL_FAULT_NONE}};

} // namespace

uint8_t IL_Valve_State() { return IL_Object_Read_U8(ROW_STATE); }
int IL_Valve_Is_Open() { return IL_Object_Read_Bit(ROW_STATUS, 0); }
uint16_t IL_Valve_Current() { return IL_Object_Read_U16(ROW_CURRENT); }
uint16_t IL_Valve_Current_Raw() { return IL_Object_Refresh_U16(ROW_CURRENT_RAW); }
uint16_t IL_Valve_Current_Offset() { return IL_Object_Refresh_U16(ROW_CURRENT_OFFSET); }

IL_Fault_Flags_t IL_Valve_Fault_Status() {
    return IL_Fault_Flags_From_Status(IL_Object_Read_U8(ROW_STATUS), kFaults);
}

void IL_Valve_Open(int command) {
    // Only the value 1 opens. A flag of 0, the command 2 and any other number all send 2, close.
    const uint8_t payload = command == COMMAND_OPEN ? COMMAND_OPEN : COMMAND_CLOSE;
    IL_Object_Write(ROW_COMMAND, &payload);
}

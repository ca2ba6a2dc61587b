// Driver of the solution valve on the scrub controller (node 2): command 0x3050/1 (1 byte: 1 open,
// 2 close) and status 0x3051 (1 status byte with bit 0 open, 2 state, 3..5 currents in 0.01 A).
//
// Mirror getters return the local copy, refresh getters queue an SDO upload first (il_object.h).
// The open command logs nothing. Callers: solution control, the debug console, remote test
// commands and USB data objects, on the main thread, Application_Task and Monitor_Task.
// Stateless: no lock of its own, nothing persisted.
#pragma once

#include "il_fault.h"

#include <cstdint>

// Valve state (status sub 2).
enum {
    VALVE_INIT = 0,
    VALVE_CLOSED = 1,
    VALVE_OPEN = 2,
    VALVE_RETRY = 3,
    VALVE_SHUTDOWN = 4,
};

extern const char *const IL_Valve_Version; // "Valve 2.0"

uint8_t IL_Valve_State();           // mirror sub 2
int IL_Valve_Is_Open();             // mirror sub 1, bit 0
uint16_t IL_Valve_Current();        // mirror sub 3
uint16_t IL_Valve_Current_Raw();    // refresh sub 4
uint16_t IL_Valve_Current_Offset(); // refresh sub 5
// Status bits 1 CURRENT_LIMIT, 2 OPEN_LOAD, 5 SHORT_FET.
IL_Fault_Flags_t IL_Valve_Fault_Status();
// Queues 1 (open) for command 1 (true), else 2 (close): the service tool passes 1 open and
// 2 close, other callers a flag.
void IL_Valve_Open(int command);

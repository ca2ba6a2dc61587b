// Fault registry: the machine application's single record of what is wrong with the machine.
//
// A module that detects a problem raises its 16-bit fault code with fault_Set and withdraws it
// with fault_Clear. The registry keeps up to 20 active faults in the order they were raised,
// latches every code more severe than a transmitted warning until fault_Reset, and writes one
// syslog line (warning priority) per accepted raise and per clear that removes a fault. Raises do
// not log on the spot: their records wait in a 30-record queue until 2000 ms after the latest
// raise (soft timer 24), and from then on each fault_Get_List call logs one record, oldest first;
// a clear logs at once unless records are still waiting, in which case it queues behind them.
// Codes missing from the table all count as the one code 0xffff "unknown fault". When the line of
// a raise of a transmitted code is written, a "DiagnosticTroubleCode" event opens (eventmgr) and the
// code is counted in the faults histogram (histomgr); the line of a clear closes the code's events.
//
// Callers: every module that detects faults; Machine_Info_Task reads the list every 50 ms (which
// drives the queue), the console, the USB data objects and some state modules read it too.
// Threads: any thread may call any operation. One registry mutex guards the active list, the
// unlisted-code list, the queue and their counts; nothing is called while it is held, and the log
// lines are written after it is released. Soft timer 24 is touched only under it. Nothing is
// persisted: the registry starts empty with each process and after fault_Reset.
#pragma once

#include <cstdint>

enum fault_Severity_t : uint32_t {
    FSEV_INACTIVE = 0,
    FSEV_INFO_LOCAL = 1,
    FSEV_INFO_TRANSMIT = 2,
    FSEV_SILENT_WARN_LOCAL = 3,
    FSEV_SILENT_WARN_TRANSMIT = 4,
    FSEV_WARNING_LOCAL = 5,
    FSEV_WARNING_TRANSMIT = 6,
    FSEV_WARNING_CRITICAL = 7,
    FSEV_FAULT_LOCAL = 8,
    FSEV_FAULT_TRANSMIT = 9,
    FSEV_FAULT_CRITICAL = 10,
    FSEV_FATAL = 11,
};

enum {
    FAULT_SEVERITY_COUNT = 12,
    FAULT_TABLE_ROWS = 202,
    FAULT_ACTIVE_MAX = 20,   // active faults, and remembered unlisted codes
    FAULT_LOG_QUEUE_SIZE = 30,
    FAULT_LOG_DELAY_MS = 2000,
    FAULT_UNKNOWN_CODE = 0xffff, // the row that stands for every unlisted code
};

struct fault_Entry_t {
    uint32_t code;
    uint32_t severity; // a fault_Severity_t
    const char *text;
};

// The fault table in priority order (expanded from fault_table.def), and the severity names by
// value ("FSEV_INACTIVE" .. "FSEV_FATAL").
extern const fault_Entry_t fault_Table[FAULT_TABLE_ROWS];
extern const char *const fault_Severity_Names[FAULT_SEVERITY_COUNT];

// Raises a fault. 1 when accepted (an unlisted code raises 0xffff instead and counts as accepted),
// 0 when refused: code 0, already active, 20 faults active, or the machine in standby.
int fault_Set(int code);
// Withdraws a fault. 1 when the fault is active and latched (it stays active), else 0.
int fault_Clear(int code);
// True when the code is active; for code 0, true when no fault is active.
bool fault_Is_Active(int code);
uint32_t fault_Count();
// Writes the active codes in the order raised into codes (room for 20; a single 0 when none is
// active) and returns the list's checksum: CRC-16/XMODEM over the codes, each low byte first, or
// 0x1D0F for the empty list. Then logs the next queued record when its time has come.
uint16_t fault_Get_List(uint16_t *codes);
// The table's severity of the code; FSEV_INACTIVE for 0 and unlisted codes.
fault_Severity_t fault_Get_Severity(int code);
// The code of the active fault whose table row comes first; 0 when none is active.
int fault_Get_Highest_Severity();
// Severity 3 to 6; true for code 0, false for unlisted codes.
bool fault_Is_Warning(int code);
// Severity 2, 4, 6, 7, 9, 10 or 11; false for code 0 and unlisted codes.
bool fault_Is_Transmit(int code);
// Exactly one fault is active, and it is this code.
bool fault_Is_Only_Active(int code);
// The code's text; "unknown" for codes not in the table.
const char *fault_Get_Text(int code);
// Empties the active list, the unlisted-code list and the queue (soft timer 24 is left alone).
void fault_Reset();

// The registry refuses raises while the machine is in standby (keyswitch off). The power module
// tells it so through this test, registered at start-up; without one the machine never counts as
// in standby.
typedef bool (*fault_Standby_Test_t)(void);
void fault_Standby_Test_Set(fault_Standby_Test_t test);

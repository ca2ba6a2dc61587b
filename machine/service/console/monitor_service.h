// The console's commands that act on the machine application as a whole rather than on one
// module: `system` (versions, CAN network management, hour meters, task timing, a forced watchdog
// reset, a word of the process's memory), `time` (clock and time source), `fault` (the active
// faults, raising and clearing codes), `led` (the indicator slots), `lsd` (the board's low-side
// driver outputs) and `can` (CANopen status and a probe that reads and writes any object of any
// node by SDO, or of the board's own dictionary).
//
// Each handler is a table of its options, one function per option character, walked by
// mon_Run_Option, and prints through the console's output operations; an option a handler does not
// take prints "Invalid Parameter.\r\n". The version lines of `system ?` and the hour meters of
// `system h` are tables of this module's own.
//
// What ends with a reboot: `system r` and `system n=0` send the reset command to every node, wait
// 800 ms and send it to the board's own node 1, which reboots the board (the CAN layer's node
// reset action); `system w` keeps the console task from ever checking in again, so the software
// watchdog trips after 19 s, resets the nodes and lets the hardware watchdog reset the board.
// `system c=<address>` reads the 32-bit word through the process's own memory file with pread,
// never through a pointer, so an address the process may not read prints an error line.
//
// The CAN probe (node, index, sub-index, byte count, the value read, the value to write) and the
// LED test settings (pattern 0-13, invert flag) keep their values from one command to the next
// until the process ends. The probe moves 1, 2 or 4 bytes, never more: `can b` refuses any other
// byte count, and the accesses refuse to run while the byte count is none of them (it is 0 at
// start). A value read fills the probe's value whole (the bytes beyond the byte count are 0).
//
// Threads: everything runs on Monitor_Task's thread except the completions of the probe's remote
// reads, which run on the CAN task (main thread): they store the value read and the completion of
// `can r` prints it through the console's output path, which any thread may use. The value read is
// an atomic word; the destination buffer of the remote reads is touched only by the CAN task once a
// read is queued. No lock of this module; nothing persisted.
#pragma once

#include "timedate.h"

#include <cstdint>

enum {
    MON_LED_SLOTS = 58,             // indicator slots 0 to 57
    MON_LED_PATTERN_MAX = 13,       // the last display mode
    MON_BROADCAST_RESET_MS = 800,   // between the reset of every node and the board's own
    MON_NMT_RESET_NODE = 129,
    MON_NMT_START = 5,
    MON_TIME_SET_LAST_FIELD = 6,    // what `time s` writes into the record's last field
};

// The console's handlers (rows of the command table).
int mon_System(const char *argument);
int mon_Time(const char *argument);
int mon_Fault(const char *argument);
int mon_Led(const char *argument);
int mon_Lsd(const char *argument);
int mon_Can(const char *argument);

// "Day,Month,Year" into the date {month, day, year}; all zero unless three numbers were read. A
// year of 2000 or later counts from 2000, as the date keeps it. 1 when three numbers were read.
int mon_Parse_Date(const char *text, time_Date_t *date);
// "Hour,Minute,Second" into the time fields of the record {second, minute, hour, zone 0}; all
// zero unless three numbers were read (the date fields are left alone). 1 when three were read.
int mon_Parse_Time(const char *text, time_Date_Time_t *record);

// The CAN probe and the LED test settings back to their start values (tests).
void mon_Service_Reset();

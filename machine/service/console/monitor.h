// The console room (machine/service/console): the service technician's line console. Its line
// input and output (this header), the command table (monitor_table.cpp), the module pages
// (monitor_pages.h, monitor_names.h), the power pages (monitor_power.h) and the system commands
// (monitor_service.h). Below it: the USB room (the console channel) and the system information (the
// version lines). Only main calls it.
//
// The "Test Monitor": the service technician's line console over the USB link's console channel.
//
// Text typed on the service tool arrives through the channel's receive hook (mon_Line_Receive,
// registered by mon_Init with usb_Console_Init) and is echoed at once; a carriage return
// completes a line and queues it whole (up to 16 lines wait), and Monitor_Task (slot 1, a thread
// of its own, every 100 ms) takes the waiting lines in order and runs each: the first word names
// one of the 39 commands of mon_Command_Table (lower-cased, the rest of the line is the command's
// argument text), the handler prints its answer, and the prompt ">" follows. Every carriage
// return gets its answer and its prompt (but for a paged help listing, which waits for Enter), so
// a sender that waits for the prompt before its next line is never ahead of the console. A line
// holds at most 82 characters before its carriage return; a longer one is not run and is answered
// "Line too long, not run: 82 characters at most". A line that finds 16 lines waiting is dropped;
// after the answer to the line before it the console prints "<n> line(s) dropped: the console was
// busy; send each after the prompt" and the prompt again. Backspace and delete erase the character before them in the line being
// typed. A line feed is an ordinary character; NUL characters are skipped.
//
// Output: mon_Puts and mon_Putc collect the text of the calling thread in a buffer of one console
// record (57 bytes) and hand it to usb_Console_Write when it is full and at mon_Flush. The receive
// hook sends its echo before a completed line can be taken (so the echo comes before the answer),
// Monitor_Task flushes after every line it ran, the paged help before each of its pauses; a thread
// that prints anything else calls mon_Flush after its text.
//
// Threads and locks: mon_Line_Receive runs on HID_Task's thread, everything else on Monitor_Task's.
// The line being typed and the completed lines in it are shared between the two under the
// console's line mutex: the receive hook writes (and sends its echo) under it, Monitor_Task takes a completed line by
// copy under it, so a line is never read while the next one is written. Handlers call the other
// modules without a console lock. The console keeps nothing across restarts and allocates no
// memory.
#pragma once

#include "il_fault.h"

#include <cstdint>

enum {
    MON_LINE_SIZE = 84,          // 83 characters and the NUL
    MON_LINE_LAST = 82,          // characters a line holds before its carriage return
    MON_LINE_QUEUE = 16,         // completed lines that wait for Monitor_Task
    MON_COMMAND_COUNT = 39,
    MON_HELP_PAGE_ROWS = 15,
    MON_HELP_TEXT_SIZE = 320,
    MON_HELP_COLUMN = 25,        // width of name, blank and argument summary in a help row
    MON_HELP_SEGMENT = 41,       // longest piece of a help text on one row
    MON_TASK_START_MS = 1000,
    MON_TASK_PERIOD_MS = 100,
    MON_HELP_PACE_MS = 50,
    MON_GUI_TOUCH_MESSAGE = 0x1000,
    MON_GUI_TOUCH_CALIBRATE = 6,
    MON_GUI_TOUCH_VERIFY = 7,
};

// The machine's banner in the version line and the help title.
extern const char *const MON_BANNER; // "R640 QX5"

// A command handler: the argument text (possibly empty); the result is not used.
typedef int (*mon_Handler_t)(const char *argument);

// One row of the command table.
struct mon_Command_t {
    const char *name;    // the command word, lower case
    const char *args;    // argument summary for help
    const char *help;    // help text, "\n" between its lines
    mon_Handler_t handler;
};

// The 39 commands in help order; the lookup takes the first equal name (monitor_table.cpp).
extern const mon_Command_t mon_Command_Table[MON_COMMAND_COUNT];

// A parsed argument: the option character (0 when none or malformed) and the number after "="
// (-1 when there is none).
struct mon_Arg_t {
    uint8_t op;
    int32_t value;
};

// Registers the receive hook on the console channel and empties the line. Start-up, after the
// USB link.
void mon_Init();

// Body of slot 1: waits 1 s, then runs mon_Task_Pass every 100 ms with a check-in, forever.
[[noreturn]] void Monitor_Task();
// One pass of Monitor_Task without its wait: when a completed line waits, takes the oldest,
// prints "\r\n", runs it and, unless a paged help listing waits for Enter, prints "\r\n>"; flushes.
// 1 when a line was run, 0 when none waited.
int mon_Task_Pass();

// The console channel's receive hook: count characters of one inbound record.
void mon_Line_Receive(const char *text, uint16_t count);

// Runs the line that mon_Task_Pass took: 1 when the prompt is to follow, 0 while a paged help
// listing waits for Enter.
int mon_Command_Process();

// "c" -> {c, -1}; "c=<number>" -> {c, number}; anything else -> {0, -1}. The number is read as
// strtol reads it (leading blanks and a sign taken, stops at the first non-digit, no digits 0) and
// held to the 32-bit range.
mon_Arg_t mon_Parse_Arg(const char *text);
// Up to max comma-separated decimal numbers into values; how many were read.
int mon_Parse_List(const char *text, int32_t *values, int max);

// One option of a command: its character and what it does, given the parsed argument and the whole
// argument text.
struct mon_Option_t {
    uint8_t op;
    void (*run)(mon_Arg_t arg, const char *argument);
};
// A command's options: parses the argument, runs the first row whose character it names, or prints
// "Invalid Parameter.\r\n" when none does. Always 1 (a handler's result).
int mon_Run_Option(const char *argument, const mon_Option_t *options, unsigned count);
template <unsigned N> int mon_Run_Option(const char *argument, const mon_Option_t (&options)[N])
{
    return mon_Run_Option(argument, options, N);
}

// Output of the calling thread (see above).
void mon_Puts(const char *text);
void mon_Putc(char c);
void mon_Flush();

// Number formats: decimal and upper-case hexadecimal zero-padded to at least minimum digits (at
// most 10); "0x" and the hexadecimal; a scaled value with as many decimals as the divisor (1, 10,
// 100, 1000) has zeros, "-" first when negative.
void mon_Print_Dec(uint32_t value, int minimum);
void mon_Print_Hex(uint32_t value, int minimum);
void mon_Print_Hex_0x(uint32_t value, int minimum);
void mon_Print_Fixed(int32_t value, int32_t divisor);

// A fault-flag family: the flags a device's fault word may carry, in print order.
struct mon_Fault_Flag_t {
    uint32_t bit;     // IL_Fault_Bit_t
    const char *name;
};
struct mon_Fault_Family_t {
    const mon_Fault_Flag_t *flags;
    uint32_t count;
};

// The line formats, each line ended by "\r\n":
//   Get_Bool     name() = True:1 | False:0
//   Get_Value    name() = fixed(value, divisor)
//   Get_Enum     name() = text:value
//   Set_Bool     name( True ) | name( False )
//   Set_Value    name( fixed(value, divisor) )
//   Set_Pair     name( fixed(a, da), fixed(b, db) )
//   Set_Result   name( fixed(value, divisor) ) = True:1 | False:0
//   Variable     "  " name = fixed(value, divisor) : 0x<8 hex digits>
//   Call         name()
//   Fault_Flags  name() = <low 32 bits>, then "    Fault: <flag> " for each set flag of the family
void mon_Print_Get_Bool(const char *name, uint8_t flag);
void mon_Print_Get_Value(const char *name, int32_t value, int32_t divisor);
void mon_Print_Get_Enum(const char *name, int32_t value, const char *text);
void mon_Print_Set_Bool(const char *name, uint8_t flag);
void mon_Print_Set_Value(const char *name, int32_t value, int32_t divisor);
void mon_Print_Set_Pair(const char *name, int32_t a, int32_t divisor_a, int32_t b, int32_t divisor_b);
void mon_Print_Set_Result(const char *name, int32_t value, int32_t divisor, uint8_t flag);
void mon_Print_Variable(const char *name, int32_t value, int32_t divisor);
void mon_Print_Call(const char *name);
void mon_Print_Fault_Flags(const char *name, IL_Fault_Flags_t word, const mon_Fault_Family_t &family);

// The commands of the console itself.
int mon_Version(const char *argument); // "R640 QX5 SW Rev: <version> HW Rev:<board>.00"
int mon_Clear(const char *argument);   // cursor home, erase display
int mon_Help(const char *argument);    // paged listing, or one command's whole help
int mon_Scratch(const char *argument);
int mon_Touch(const char *argument);   // touch-panel calibration (c) or verification (v)

// Back to the state after start-up: empty line, no help listing (tests).
void mon_Reset();

// The console's module commands: each prints the status page of one machine module (option ?)
// and drives the module's outputs or settings for service (the other options), with the limits
// and rejection texts of each option. An option the command does not take prints
// "Invalid Parameter.\r\n"; a value outside an option's range prints that option's own text, or
// nothing where the option ignores it.
//
// A status page is a table of lines (mon_Page_Line_t), each naming the operation that supplies its
// value, printed in order by mon_Print_Page; every value is read when its line is printed, so the
// values of one page come from slightly different moments.
//
// Handlers run on Monitor_Task's thread and call the machine modules without a console lock; the
// commands act at once (most queue a CAN write) and are not undone by the console. The only state
// is the actuator move settings of `act` (direction, speed, run time), kept until the process
// ends. Nothing is persisted.
#pragma once

#include "il_fault.h"
#include "monitor.h"
#include "monitor_names.h"

#include <cstdint>

enum mon_Line_Kind_t {
    MON_LINE_BOOL,      // name() = True:1
    MON_LINE_VALUE,     // name() = 12.34 (divisor 1, 10, 100 or 1000)
    MON_LINE_ENUM,      // name() = NAME:2, the name from a table
    MON_LINE_ENUM_TEXT, // name() = text:2, the text from its own operation
    MON_LINE_FAULTS,    // name() = 16, then the flag lines of the family
};

struct mon_Page_Line_t {
    mon_Line_Kind_t kind;
    const char *label;
    int32_t (*value)();            // BOOL, VALUE, ENUM, ENUM_TEXT
    int32_t divisor;               // VALUE
    const mon_Names_t *names;      // ENUM
    const char *(*text)();         // ENUM_TEXT
    IL_Fault_Flags_t (*faults)();  // FAULTS
    const mon_Fault_Family_t *family;
};

// Prints the lines of a page in order.
void mon_Print_Page(const mon_Page_Line_t *lines, uint32_t count);
template <uint32_t N> void mon_Print_Page(const mon_Page_Line_t (&lines)[N])
{
    mon_Print_Page(lines, N);
}

// Rows of a page table: the label is the operation's name unless given.
#define MON_PAGE_VALUE_OF(expr) [] { return static_cast<int32_t>(expr); }
#define MON_PAGE_BOOL_AS(label, expr) {MON_LINE_BOOL, label, MON_PAGE_VALUE_OF(expr), 1, nullptr, nullptr, nullptr, nullptr}
#define MON_PAGE_BOOL(op) MON_PAGE_BOOL_AS(#op, op())
#define MON_PAGE_VALUE_AS(label, expr, divisor)                                                               \
    {MON_LINE_VALUE, label, MON_PAGE_VALUE_OF(expr), divisor, nullptr, nullptr, nullptr, nullptr}
#define MON_PAGE_VALUE(op, divisor) MON_PAGE_VALUE_AS(#op, op(), divisor)
#define MON_PAGE_ENUM(op, names) {MON_LINE_ENUM, #op, MON_PAGE_VALUE_OF(op()), 1, &names, nullptr, nullptr, nullptr}
#define MON_PAGE_FAULTS(op, family) {MON_LINE_FAULTS, #op, nullptr, 1, nullptr, nullptr, [] { return op(); }, &family}
// For the fault operations that fill a caller's word.
#define MON_PAGE_FAULTS_INTO(op, family)                                                                      \
    {MON_LINE_FAULTS, #op, nullptr, 1, nullptr, nullptr,                                                      \
     [] {                                                                                                     \
         IL_Fault_Flags_t word{0, 0};                                                                         \
         op(&word);                                                                                           \
         return word;                                                                                         \
     },                                                                                                       \
     &family}

// Actuator move settings of `act` at start.
enum {
    MON_ACT_SPEED_START = 331,    // 0.1 %
    MON_ACT_RUN_TIME_START = 468, // ms
};

// The module commands (handlers of the command table).
int mon_Vac(const char *argument);
int mon_Motor(const char *argument);
int mon_DPump(const char *argument);
int mon_BWPump(const char *argument);
int mon_H2OPump(const char *argument);
int mon_Act(const char *argument);
int mon_Actrl(const char *argument);
int mon_Hdctrl(const char *argument);
int mon_Valve(const char *argument);
int mon_Sol(const char *argument);
int mon_Sctrl(const char *argument);
int mon_Det(const char *argument);
int mon_Detp(const char *argument);
int mon_Ionyx(const char *argument);
int mon_IonyxPump(const char *argument);
int mon_Cell(const char *argument);
int mon_Bw(const char *argument);
int mon_Inputs(const char *argument);
int mon_Machine(const char *argument);
int mon_Mach(const char *argument);

// The actuator move settings back to their start values (tests).
void mon_Pages_Reset();

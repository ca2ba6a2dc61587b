// The console's power, charger, battery-pack and propel commands: `power` (power source and battery
// level), `spe` (the onboard charger, node 10), `lpbms` (the lithium-ion pack's battery management,
// node 45), `ppi` (the propel interface on the scrub controller), `propel` (the propel facade),
// `txi` (the propel drive's serial link), `traxo` (the drive's parameter tags) and `ppctrl`
// (propel direction control). They follow the module pages' rules (monitor_pages.h): option ?
// prints the status page, a table of lines each naming the operation that supplies its value; the
// other options drive the module for service; an option a command does not take prints its
// rejection text.
//
// The charger's and the pack's fault lines print the code in four hexadecimal digits and its name
// from the charger's own fault table (spe.h) and the pack's fault list (monitor_names.h), nothing
// when the code is not listed; the drive's error takes its name from the link's table (txi.h), the
// passive tags theirs from the link's tag table.
//
// `txi r` and `traxo t`/`a` only queue a read of the drive in the console's request slot (1); the
// drive link's task stores the value when the reply comes, and `txi p` and `traxo v` show it later.
// A read that cannot be queued (the slot is busy) shows result False.
//
// Threads: the handlers run on Monitor_Task's thread. The two stored drive values are atomics that
// the drive link's task (main thread) writes; the rest of the state (the `txi` parameter number and
// result flag) belongs to the console's thread. No lock; nothing persisted.
#pragma once

#include <cstdint>

enum {
    MON_BATTERY_LEVEL_MAX = 100,  // percent
    MON_THROTTLE_SCALE_MAX = 1001, // 0.1 %
    MON_SPE_RECORD_MAX = 254,
    MON_DRIVE_SLOT = 1,           // the console's request slot of the drive link
    MON_PACK_FAULT_RECORDS = 10,
    MON_CELL_SERIAL_LENGTH = 10,
};

// The console's handlers (rows of the command table).
int mon_Power(const char *argument);
int mon_Spe(const char *argument);
int mon_Lpbms(const char *argument);
int mon_Ppi(const char *argument);
int mon_Propel(const char *argument);
int mon_Txi(const char *argument);
int mon_Traxo(const char *argument);
int mon_Ppctrl(const char *argument);

// The stored drive reads back to zero (tests).
void mon_Power_Reset();

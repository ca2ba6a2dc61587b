// Hour meters: how long the machine and its main functions have run, in seconds, kept in the
// parameter store so that the totals survive restarts.
//
// Each meter is a soft-timer stopwatch (soft timers 0..6, counting up while running) over a base
// loaded from its parameter at start-up; the total is the base plus the stopwatch's whole seconds.
// Soft timer 7 is the save timer: while a meter that keeps it runs, every meter is written back
// every 180 s; meters with the save-on-stop flag write every meter when they stop.
//
// Callers: start-up runs hour_Init once with hour_Machine_Meters, after the parameter store and the
// soft timers; the scrub system and solution control start and stop meters on Application_Task and
// the main thread; the save timer's callback runs in Timer_Task on the main thread; readers (USB
// data objects, console, histograms, metrics, battery watering) call the getters from any thread.
// Locks: none of its own. Stored seconds and the timers are single atomic words; the parameter
// setters take the store's mutex themselves.
// Persists: General/MachineMeter, General/PropelMeter, ScrubMachineProduct/ScrubMeter,
// General/VacuumMeter, IonyxWater/IonyxWaterMeter, DetergentDispense/DetergentMeter and
// QuietMode/QuietModeMeter, through the parameter store.
#pragma once

#include "parameter.h"

#include <atomic>
#include <cstdint>

typedef int32_t (*hour_Getter_t)(void);
typedef parameter_Result_t (*hour_Setter_t)(int32_t value);

struct hour_Meter_t {
    uint32_t id; // also the number of the soft timer used as the stopwatch
    hour_Getter_t getter;
    hour_Setter_t setter;
    uint32_t save_on_stop;
    uint32_t keeps_save_timer;
    std::atomic<uint32_t> stored_seconds; // base loaded at start-up
};

enum {
    HOUR_MACHINE = 0,
    HOUR_PROPEL = 1,
    HOUR_SCRUB = 2,
    HOUR_VACUUM = 3,
    HOUR_IONYX = 4,
    HOUR_DETERGENT = 5,
    HOUR_QUIET_MODE = 6,
    HOUR_TABLE_END = 255, // id of the row that ends a table
};

// Milliseconds between periodic saves while a meter that keeps the save timer runs.
constexpr uint64_t HOUR_SAVE_PERIOD_MS = 180000;

// The machine's seven meters, ended by the id-255 row.
extern hour_Meter_t hour_Machine_Meters[8];

// Installs the table (nullptr keeps the current one; before the first install the table is empty),
// loads every meter's base from its parameter, clears the stopwatches, arms the save timer
// (stopped) and registers the propel meter as the histograms' hour meter.
void hour_Init(hour_Meter_t *table);
// Start and stop a meter; an id not in the table does nothing.
void hour_Meter_Start(uint32_t id);
void hour_Meter_Stop(uint32_t id);
bool hour_Meter_Is_Running(uint32_t id);
// Stored seconds plus the stopwatch's whole seconds; 0 for an id not in the table.
uint32_t hour_Meter_Seconds(uint32_t id);
// hour_Meter_Seconds / 360, the unit of the USB data objects.
uint32_t hour_Meter_Tenth_Hours(uint32_t id);
// Writes every meter to its parameter and re-arms the save timer with the full period.
void hour_Save_All(void);
// Zeroes every meter and writes them (console command "hour_Reset_All").
void hour_Reset_All(void);
// Expiry callback of the save timer: saves and starts the next period.
void hour_Save_Timer_Expired(void);

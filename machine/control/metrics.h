// Machine metrics (prefix metrics_, with Mach_Metrics_Task): with telemetry installed, turns the
// machine-information values into lifetime battery statistics and daily scrub counts kept in
// Telemetry parameters, and feeds the connectivity histograms every 300 s.
//
// Callers: start-up runs metrics_Init and then registers Mach_Metrics_Task (slot 26, every 50 ms)
// only when Telemetry/Installed is true. The task runs the machine-information body, then the
// once-a-second battery statistics (battery machines only: scrub days and the charging and
// discharging sums), the battery extremes on every call, the save of the battery statistics once a
// minute and the connectivity feed when due. The battery statistics (sums, sample counts,
// extremes) are kept in memory between saves: metrics_Save writes them in one save of the
// parameter file, from the task at most once a minute and from every orderly end of the process,
// the entry to standby and the end of a charge. A power loss loses at most the last minute.
// Threads: the task and the statistics run on the main thread; metrics_Save also on the thread
// that ends the process, Application_Task and the CAN layer's thread (reboot).
// Locks: the statistics mutex guards what was gathered since the last save; it is taken before
// the parameter store's mutex, never inside it. Each parameter accessor takes the store's mutex;
// the scrub day's changes save the parameter file at once; the histograms take their own lock.
// Persists: Telemetry/ChargingVoltageSum, ChargingCurrentSum, ChargingSamples,
// DischargingVoltageSum, DischargingCurrentSum, DischargingSamples, MinBatteryVoltage,
// MaxBatteryVoltage, MaxBatteryCurrent, MaxChargingCurrent, MaxDischargingCurrent, ScrubDays and
// LastScrubDate, through the parameter store.
#pragma once

#include <cstdint>

enum {
    METRICS_STATISTICS_CALLS = 20,  // calls of the task between two battery-statistics runs
    METRICS_SCRUB_DAY_SECONDS = 900, // scrubbing seconds that make a scrub day
    METRICS_CONNECTIVITY_PERIOD_S = 300,
    METRICS_SAVE_PERIOD_S = 60, // the task saves the battery statistics at most this often
    METRICS_MACHINE_TYPE_BATTERY = 1, // General/MachineType "Battery"
    METRICS_SIGNAL_UNKNOWN = 99,      // Telemetry/CellSignalStrength when the modem knows none
    METRICS_REGISTERED_HOME = 1,      // Telemetry/CellRegistrationStatus "Registered, home network"
    METRICS_REGISTRATION_LAST = 5,
};

// Reads the machine type once and clears the divider, the scrubbing-seconds count, the time of
// the last connectivity feed and the statistics not yet saved; the next save is due a minute on.
void metrics_Init();
// Body of slot 26.
void Mach_Metrics_Task();

// Scrub days, then the charging or discharging sums by the battery current and
// Telemetry/BatteryCurrentThreshold, in memory until the next save. A sum that would pass the
// 32-bit range stops that side's statistics (sums and samples stay consistent) with one notice.
void metrics_Battery_Statistics();
// Writes the battery statistics gathered since the last save into their parameters: the sums and
// counts added to what the parameters hold (a value set from outside meanwhile is added to), the
// extremes where they pass the stored ones; one save of the parameter file, none when nothing was
// gathered. Any thread.
void metrics_Save();
// Counts scrubbing seconds on a day other than LastScrubDate; the 900th of one day counts a scrub
// day and stores today as LastScrubDate ("day,month,year", the year since 2000). While the clock
// gives no date (time_Get_Date) nothing is counted or written.
void metrics_Scrub_Days();
// Lifetime minimum and maximum battery voltage and the maximum currents, in memory until the next
// save. A voltage of 0 (no reading yet) never becomes the minimum.
void metrics_Battery_Extremes();
// The cellular and cloud connection histograms, when more than 300 s have passed since the last
// feed (monotonic clock).
void metrics_Connectivity_Histograms();

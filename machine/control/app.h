// The control room (machine/control): what the machine does. The application state machine (this
// header) with its modes (normal with the presets, supervisor, manual, charge), the scrub system
// (machine.h), machine information and metrics, and option detection. Below it: the drive
// (machine/drive) and the nodes' devices (machine/devices), which reach up into it only through
// hooks (hooks.h).
//
// Application state machine: decides in which operating mode the machine is (start-up, normal,
// supervisor, charge, firmware, functional test, manual, standby) and runs that mode.
//
// Each mode is one row {enter, exit, run, period, check} of app_State_Table; the check of the current
// mode returns the next mode. Application_Task, the thread of scheduler slot 15, runs the table:
// each pass checks, changes mode (the old mode's exit before the new mode's entry), runs the mode,
// pauses for the mode's period and checks in. This module owns the start-up, standby and
// functional-test modes, every check, the start-up key hold (supervisor or manual), the power-loss
// check of each start and the key-on exit from standby, which ends the process with status 0.
//
// Callers: start-up runs app_Init once (main thread, before the slot threads start); the key layer
// calls startup_Key_Event on the main thread; machine_Op_Mode and app_Op_Mode_Name are read from
// any thread (console, USB data objects, propel control). Checks, entries, exits and runs happen
// only on Application_Task; app_Shutdown_Save runs on whichever thread ends the process (the
// application, the SIGTERM thread, the CAN layer's thread for a reboot). Threads and locks: the mode
// words and the start-up key flags are atomics; the one lock of this module is the end lock that
// the first orderly end takes and never gives back (the parameter setters, the fault registry, the
// histograms, the metrics and the event log take theirs inside their calls).
// Persists: Telemetry/LastShutdownExpected (false while running, true after an orderly end) and
// General/RebootReason, through the parameter store.
#pragma once

#include <cstdint>

enum app_Op_Mode_t : uint32_t {
    STARTUP = 0,
    NORMAL = 1,
    SUPERVISOR = 2,
    CHARGE = 3,
    FIRMWARE = 4,
    SELF_TEST = 5,
    FUNCTIONAL_TEST = 6,
    MANUAL = 7,
    STANDBY = 8,
    APP_OP_MODE_COUNT = 9,
};

typedef void (*app_Operation_t)(void);
typedef app_Op_Mode_t (*app_Check_t)(void);

// One mode; an absent operation is skipped, and a mode without a check never changes by itself.
struct app_State_t {
    app_Operation_t enter;
    app_Operation_t exit;
    app_Operation_t run;
    uint32_t period_ms; // pause after each pass
    app_Check_t check;
};

// The modes, indexed by app_Op_Mode_t.
extern const app_State_t app_State_Table[APP_OP_MODE_COUNT];

enum : uint32_t {
    APP_TASK_START_DELAY_US = 500000,
    // A pass never pauses for less than one scheduler tick, so a mode with period 0 (standby) polls
    // its check every 5 ms instead of spinning the processor.
    APP_MIN_PAUSE_MS = 5,
    APP_STARTUP_HOLD_LIMIT_S = 1, // the start-up key's second pass must come within this
};

// The start-up key events of the start-up key map.
enum : uint32_t {
    APP_KEY_DOWN_PRESSURE = 25,
    APP_KEY_DOWN_PRESSURE_RELEASE = 26,
    APP_KEY_ONE_STEP = 29,
};

// What the checks decide on, read once per check.
struct app_Check_Inputs_t {
    int power_source;        // a power_Source_t
    bool firmware_active;    // a USB firmware or mass-storage request is in progress
    bool functest_requested; // functest_Is_Requested
    bool manual_requested;   // manual_Mode_Requested
    bool image_applying;     // an image is being applied (charge waits for it)
};

// Start-up set-up: the USB parameter channel, fault list cleared, hour meters, inputs, start-up key
// hold timer stopped, the start-up key map and sink, the mode STARTUP. Once, before
// Application_Task runs.
void app_Init();

// Body of thread slot 15: waits 500 ms, then runs passes for ever.
[[noreturn]] void Application_Task();

// One pass over the given table: check, mode change (exit before entry, with the transition log
// line), run. Returns the pause before the next pass in milliseconds (at least APP_MIN_PAUSE_MS).
// Application_Task passes app_State_Table; tests may pass a table of their own.
uint32_t app_Pass(const app_State_t *table);

app_Op_Mode_t machine_Op_Mode();
// "startup", "normal", ..., "standby"; "unknown" for any other value.
const char *app_Op_Mode_Name(uint32_t mode);
bool functest_Is_Requested();

// The inputs of the checks as they are now.
app_Check_Inputs_t app_Check_Inputs_Read();
// The decision of the given mode's check on the given inputs. For STARTUP the decision without a
// start-up key; for STANDBY on key-on the mode stays STANDBY (its check ends the process first).
// Modes without a check (and unknown values) stay as they are.
app_Op_Mode_t app_Next_Mode(app_Op_Mode_t mode, const app_Check_Inputs_t &inputs);

// The checks of the table.
app_Op_Mode_t startup_Check();
app_Op_Mode_t normal_Check();
app_Op_Mode_t supervisor_Check();
app_Op_Mode_t manual_Check();
app_Op_Mode_t firmware_Check();
// Reboots the board for a root file system "pending keycycle" once no image is queued or
// "applying" (the reboot's claim, hook Reboot_Claim), after "rebooting into the new root file system
// (image 'UIBoardRootfs' pending keycycle)" (notice).
app_Op_Mode_t charge_Check();
app_Op_Mode_t standby_Check();

// The own modes' operations.
void standby_Enter();
void standby_Exit();
void functest_Enter();

// Key sink of the start-up mode: 25 sets the down-pressure key flag, 29 the one-step key flag,
// anything else clears both.
void startup_Key_Event(uint32_t code, uint32_t kind, const void *payload);

// Once per start, on the main thread right after the parameter store has started and before the
// other threads: notes how the previous run ended (LastShutdownExpected, for app_Check_Powerloss),
// marks this run as not yet ended in the parameter file (LastShutdownExpected false), and only once
// the file holds that takes the data reserve back (datareserve_Take). In this order the file never
// says "expected" while the program runs: the last orderly end gave the reserve up for its saves,
// and on a partition that was full that freed room is all there is; a reserve taken first would
// leave the mark none, and a crash of this run would go unrecorded. When the mark cannot be stored
// even so, no reserve is taken ("data reserve not taken: this run is not marked as running on
// disk", error), since its room is the mark's, and the parameter store's saver keeps trying.
void app_Run_Mark();

// Once per start (from the first startup_Check): when the previous run did not end through a known
// path (LastShutdownExpected false as app_Run_Mark found it), logs it, stores the reboot reason and
// records one UnexpectedPowerLoss event. Without app_Run_Mark before it, nothing is reported.
void app_Check_Powerloss();

// Stores General/RebootReason: the current UTC time as "%FT%TZ" followed by the cause text
// (" - Unexpected app or board reset").
void app_Reboot_Reason_Store(const char *cause);

// What every orderly end of the process saves first (key-on, leaving charge mode, SIGTERM, the
// system reboot), from whichever thread ends it, once the agent's supervision has ended (the agent
// is not restarted from then on): the data reserve given up first, so that every save below finds
// its room on a full data partition, then the histograms, the hour meters, the battery
// statistics and the event files (the event log's threads finish their pending writes and stop),
// then LastShutdownExpected true.
// Only on the way out: the first caller goes on, a later one (SIGTERM during the key-on exit) waits
// here until the first has ended the process.
void app_Shutdown_Save();
// The same saves for a reboot that the watchdog carries out (charge mode): the data reserve given
// up, histograms, hour meters, battery statistics, the event files written now with the event log
// left running, and LastShutdownExpected true. Any thread, any number of times.
void app_Reboot_Save();

// Key-on from standby: the shutdown save, the log line "=============== KEY ON ===============",
// then the orderly exit (main_Orderly_Exit: watchdog closed, status 0).
[[noreturn]] void app_Key_On_Exit();

// Charge mode: what the machine does while its battery is on the charger.
//
// The CHARGE row of the application's state table. The entry disables the scrub system, resets
// the fault list, starts the pack's keep-alive and motion processing, takes the battery profile
// and the charger manufacturer, and may reboot the board when its uptime cannot be read. Each run
// (every 100 ms) steps a small sub-state machine: start of a charge (10 s start delay on soft
// timer 10; a BatteryCharge event starts counting 30 s after the start), the charge itself
// (charger faults, completion, opportunity and complete charge counts, phase ampere-hours and
// temperatures into the event, profile retries, the periodic reboot after long uptimes), the
// wait for the charger after an incomplete charge, and the restore of a charge that a periodic
// reboot interrupted. The exit towards standby (the charger unplugged) resets every CAN node and
// ends the process with status 0; its parent starts it again. The exit towards a firmware request
// or the functional test ends only the charge: those modes need the process and its nodes.
//
// A board reboot from here stores LastShutdownExpected and the reboot reason, saves the
// histograms and then holds Application_Task in 1 s sleeps for ever: the software watchdog misses
// its check-ins, resets the nodes and lets the hardware watchdog reset the board. Every reboot first
// claims it from the image manager (hook Reboot_Claim: no image starts after it, and a new machine
// application that waits for the next start is kept where the reboot keeps it). The reboot that
// the root file system image's reboot routine asks for and the periodic reboots wait while any
// image is queued or "applying" (a later check reboots); the reboot for an unreadable uptime does
// not wait.
//
// Callers: Application_Task (entry, exit, run and every step below); the CAN layer's thread calls
// charge_Node_Operational. The charge record is plain file-static data of the application thread;
// charge_Node_Operational touches only the charger driver's manufacturer word (an atomic) and a
// parameter. No lock of its own: the parameter accessors, the fault registry, the event log and
// the CAN layer take theirs inside their calls.
// Persists, through the parameter store: Battery/NumberOpportunityCharges,
// NumberCompleteCharges, LastChargeCycleComplete, BeenOnboardCharged, BatteryProfile (a profile
// set by hand at the charger), PeriodicRebootOccurred and RebootChargePhase; Charger/
// ChargerManufacturer; Telemetry/FOTAHarnessInstalled and LastShutdownExpected; General/
// RebootReason.
#pragma once

#include <cstdint>

// Sub-states of the charge; each is the value its step returns to stay.
enum charge_Sub_State_t : uint32_t {
    CHARGE_START = 0,
    CHARGE_RESTORE = 1,
    CHARGE_EXITING = 2,
    CHARGE_CHARGING = 3,
    CHARGE_CHARGER_WAIT = 4,
};

enum : uint32_t {
    CHARGE_START_DELAY_MS = 10000,       // soft timer 10
    CHARGE_OFFBOARD_CHECK_MS = 900000,   // soft timer 30: reboot check with an off-board charger
    CHARGE_COUNTING_DELAY_MS = 30000,    // from the start of a charge to counting it
    CHARGE_EXIT_WAIT_US = 800000,        // after the NMT reset, before the process ends
    CHARGE_TEMP_SAMPLE_S = 60,           // at most one temperature sample a minute
    CHARGE_PROFILE_RETRIES = 2,
    CHARGE_LOW_BATTERY_STEPS = 100,      // steps complete with a low battery before a restart
    CHARGE_LOW_BATTERY_VOLTAGE = 2414,   // 0.01 V
    CHARGE_PERIODIC_REBOOT_S = 864000,   // uptime beyond which a completed charge reboots
    CHARGE_MAX_UPTIME_S = 2074000,       // uptime beyond which the entry reboots
};

// Fault codes raised here.
enum {
    CHARGE_FAULT_GENERIC = 0xf100,
    CHARGE_FAULT_NO_BATTERY = 0xf101,
    CHARGE_FAULT_OVERHEAT = 0xf102,
    CHARGE_FAULT_CAN_LOST = 0xf103,
    CHARGE_FAULT_SCRUB_CAN = 0xff20,
    CHARGE_FAULT_IONYX_CAN = 0x0704,
    CHARGE_FAULT_WATERING_CAN = 0x0b04,
};

// The CHARGE row of the state table.
void charge_Enter();
void charge_Exit();
void charge_Run();

// Registered with the CAN layer at entry (CAN layer thread): node 10 operational while the
// manufacturer in use is not SPE makes it SPE, in the driver and in Charger/ChargerManufacturer.
void charge_Node_Operational(uint8_t node);

// Carries a charge over a periodic reboot: Battery/PeriodicRebootOccurred and the charger's phase
// in Battery/RebootChargePhase. Phases beyond that parameter's range (the finished phase 255,
// special phases) are kept as its maximum, and the restore compares the same way.
void charge_Periodic_Reboot_Prepare();

// The long-uptime reboot of the entry: with an uptime (s) beyond CHARGE_MAX_UPTIME_S while the
// root file system image has status 0 (ok) and no image is queued or applying (the reboot's
// claim), logs, prepares the restore and reboots with " - Max uptime reboot". Returns 1 when it rebooted (only a test's hold comes back), else 0.
int charge_Max_Uptime_Check(int32_t uptime_s, int rootfs_status);

// The node images' status from their nodes: an offline node's image (BatteryWatering node 13,
// IonyxWater node 11, ScrubController node 2) becomes "offline"; an online node whose image is
// "offline" gets "ok" and the version from its software version parameter. Run once per process,
// at the first charging step after the start delay.
void charge_Node_Images_Check();

// The board's uptime in whole seconds from "/proc/uptime" (through the board root): 0 read;
// 1 the file does not open (*seconds 0); -1 the file opens but starts with no number.
int charge_Uptime_Read(int32_t *seconds);

// The steps of the sub-states; each returns the next sub-state.
uint32_t charge_Start();
uint32_t charge_Restore();
uint32_t charge_Exiting();
uint32_t charge_Charging();
uint32_t charge_Charger_Wait();

// Pieces of the charging step, open to tests.
void charge_Fault_Check();
uint32_t charge_Incomplete_Check(uint32_t r);
// Node 10 offline counts as a match; a profile set by hand at the charger (manual switch) is
// adopted into Battery/BatteryProfile. 1 match, 0 mismatch.
int charge_Profile_Check();
void charge_Phase_Accounting();
void charge_Display(uint32_t r);

// The record, read by tests and the console.
uint32_t charge_Sub_State();
int32_t charge_Percent();
int charge_Counting();
int charge_Retries();

// What a board reboot does once the reason is stored. The default sleeps in 1 s steps for ever;
// a test installs a hold that returns, and the step that asked for the reboot then returns at
// once. nullptr restores the default.
typedef void (*charge_Reboot_Hold_t)(void);
void charge_Reboot_Hold_Set(charge_Reboot_Hold_t hold);

// Tests: the record back to its state at process start.
void charge_Reset();

// Battery watering: the automatic watering unit (CAN node 13) that tops up the cells of a
// lead-acid battery from a water tank, and the control that decides when a watering cycle is due,
// starts it, watches it and records its outcome.
//
// The control is a small state machine: normal mode's entry calls water_Battery_Init and its run
// function steps water_Battery_Run every 50 ms, both on the Application_Task thread. A cycle is due
// after a complete charge whose finish phase charged enough ampere-hours (or while the tank has
// been seen empty), or when 180 machine hours have passed since the last watering with the battery
// at 26.40 V or more. The control raises the watering faults (water_Battery_Fault_Check) and sets a
// lock-out that stops scrubbing while the tank has been empty for longer than allowed after a
// complete charge. The scrub system, the display and the key handlers read the lock-out and the
// indicator from the main thread and Application_Task: those words are atomic; no lock is taken.
//
// The driver reads the unit's objects from the board's mirror (no bus traffic) and writes its
// enable object as a queued SDO download (refused while the node is offline).
//
// Persists, through the parameter store: BatteryWatering/ABWOperatingMode, ABWCompleteTime,
// ABWCompleteCycles, ABWTimeoutCount, ABWTankEmptyStartTime, ABWAhCount (cleared after a watering),
// the four fault counters, and Battery/LastChargeCycleComplete (cleared after a watering); at the
// control's start the unit's version texts (BatteryWateringSoftwareVersion, ...HardwareVersion, as
// the system information service knows them then), with that software version on the
// "BatteryWatering" image, which reads "ok" only while the unit answers on the bus (an absent unit
// is not offline during the bus's start-up grace, but it does not answer either). A unit that
// boots after the control started installs the option then: the control, off for want of it,
// starts as at entry.
// Soft timers 16 and 19 are this module's.
#pragma once

#include "il_fault.h"
#include "inputs.h"

#include <cstdint>

enum {
    WATER_CAN_ID_STATUS = INPUTS_CAN_ID_WATER_STATUS, // 0x3901/1 of the battery watering unit, 1 byte
    WATER_CAN_ID_STATUS_STATE = 288, // 0x3901/2, 1 byte: half of the unit state
    WATER_CAN_ID_ENABLE = 292,      // 0x3910/1, 1 byte, written
    WATER_CAN_ID_STATE = 294,       // 0x3911/2, 1 byte: the other half of the unit state
    WATER_CAN_ID_WATER_USAGE = 295, // 0x3911/3, 4 bytes, thousandths
};

// The unit's own state (water_Battery_State).
enum {
    WATER_BATTERY_STATE_STARTUP = 0,
    WATER_BATTERY_STATE_IDLE = 1,
    WATER_BATTERY_STATE_STARTING = 2,
    WATER_BATTERY_STATE_RUNNING = 3,
    WATER_BATTERY_STATE_COMPLETE = 4,
    WATER_BATTERY_STATE_FAULT = 5,
};

// The control state (water_Battery_Control_State).
enum : uint32_t {
    WATER_CONTROL_STARTUP = 0,  // waits 400 ms, then decides whether to water
    WATER_CONTROL_OFF = 1,      // option not installed (yet), or watering disabled remotely
    WATER_CONTROL_WATERING = 2, // cycle started, waiting for the unit to complete
    WATER_CONTROL_DONE = 3,     // cycle finished or not due; watches for faults
    WATER_CONTROL_STOPPED = 4,  // unit fault, tank empty, unit lost or mode 1
};

// Fault codes of the watering control.
enum {
    WATER_FAULT_GENERIC = 0x0b00,
    WATER_FAULT_CAN_LOST = 0x0b04,
    WATER_FAULT_UNDER_WATER = 0x0b05,
    WATER_FAULT_TANK_EMPTY = 0x0b06,
    WATER_FAULT_SUSPEND_SCRUB = 0x0b07,
    WATER_FAULT_SUSPEND_SWEEP = 0x0b08, // no row in the fault table: the registry shows 0xffff
    WATER_FAULT_PRESSURE_SWITCH = 0x0b09,
    WATER_FAULT_PUMP_OPEN = 0x0b11,
    WATER_FAULT_PUMP_OVERCURRENT = 0x0b13,
    WATER_FAULT_PUMP_FAULT_1 = 0x0b14,
    WATER_FAULT_PUMP_FAULT_2 = 0x0b15,
    WATER_FAULT_PUMP_SHORT = 0x0b16,
    WATER_FAULT_PUMP_FET_SHORT = 0x0b17,
    WATER_FAULT_REMOTELY_DISABLED = 0x8002,
};

enum : uint32_t {
    WATER_START_DELAY_MS = 400,
    WATER_GENERIC_FAULT_DELAY_MS = 2000,
    WATER_TIMER_MS = 10000,       // soft timer 16, started with each cycle
    WATER_SHORT_TIMER_MS = 5000,  // soft timer 19: a unit complete before it ran out is under water
    WATER_DUE_SECONDS = 648001,   // machine seconds since the last watering (180 hours and 1 s)
    WATER_DUE_MIN_VOLTAGE = 2640, // 0.01 V
};

// Control.

// Normal mode's entry: control state 0, no cycle active, soft timers 16 and 19 armed (stopped),
// the 400 ms start delay armed, the control data loaded from the parameters.
void water_Battery_Init();
// One step (every 50 ms from normal mode, after solution control, whose step result comes in as
// pass): the control state after the step; pass unchanged in a state without a handler.
uint32_t water_Battery_Run(uint32_t pass);
uint32_t water_Battery_Control_State();
// The lock-out: scrubbing is refused while it is set. Lasts for the process run.
bool water_Battery_Tank_Empty_Lockout();
// 3 lock-out, else 1 stopped (control state 4), else 2 under water, else 0.
int water_Battery_Indicator();
// The display's watering indicator value for a water_Battery_Indicator value: 0 -> 3, 1 -> 4,
// 2 -> 8, 3 -> 6, 4 -> 4, 5 -> 0, any other -> 1, shown on the display's watering indicator
// (display_Watering) and returned. Normal mode's display step calls it.
int water_Battery_Display(int value);
// Due after a complete charge: while the tank has been seen empty, or once the finish-phase Ah
// count reached its threshold.
bool water_Battery_Due_By_Charge();
// Due by time: at least WATER_DUE_SECONDS machine seconds since the last watering (unsigned
// difference) with the battery at WATER_DUE_MIN_VOLTAGE or more.
bool water_Battery_Due_By_Time();
// The fault table of the watering unit, its counters and the generic fault; run by the control
// in states 2, 3 and 4.
void water_Battery_Fault_Check();
// Body of task slot 27 (main thread, every 100 ms): checks in only.
void Water_Task();
// Start-up's registration (no effect): stores nothing and returns the argument.
typedef void (*water_Battery_Callback_t)(void);
water_Battery_Callback_t water_Battery_Callback_Register(water_Battery_Callback_t callback);

// Unit driver (node 13).

// Switches the unit on (1) or off (0): 0x3910/1.
void water_Battery_Enable(bool on);
// The unit state: 0x3911/2 OR-ed with 0x3901/2.
uint8_t water_Battery_State();
// Water used, thousandths: 0x3911/3.
uint32_t water_Battery_Water_Usage();
// Fills word from 0x3901/1: bit 0 TIMED_OUT, bit 1 GENERIC_FAULT; returns word.
IL_Fault_Flags_t *water_Battery_Fault_Status(IL_Fault_Flags_t *word);
// Bit 0 of 0x3901/1: the unit timed out.
int water_Battery_Status_Bit0();
// The ABW mode, from the status byte s (0x3901/1): 1 when bit 4 is set, else 2 when bit 5 is set,
// else 3 when bit 6 is set; with none of them, 1 while neither input bit 1 nor the pressure switch
// is set, else 0.
int water_Battery_ABW_Mode();

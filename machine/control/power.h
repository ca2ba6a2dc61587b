// Power source and battery level.
//
// Decides where the board's power comes from (keyswitch, charger or standby), keeps a running
// average of the battery voltage, turns it into a battery level in percent through the level table
// of the battery type, keeps the battery level's low-water mark (persisted as Battery/BatteryLevel),
// counts complete discharges (Battery/NumberCompleteDischarges) and raises or withdraws the
// "very low battery" fault.
//
// Callers: start-up runs power_Init once, after the parameter store and before the propel link;
// Power_Task is the body of scheduler slot 9 (every 250 ms) on the main thread. The state machine,
// charge mode, pack supervision, displays and console read the accessors from any thread.
// Threads and locks: all state is written by start-up and Power_Task on the main thread (the
// battery type also by the battery configuration); each word is an atomic read without a lock.
// The parameter getters and setters take the parameter-store mutex themselves; the fault registry
// takes its own; this module holds no lock while calling them.
#pragma once

#include "hooks.h" // the power sources and battery types

#include <cstdint>

enum {
    POWER_BDI_POINTS = 6,     // 0 %, 20 %, 40 %, 60 %, 80 %, 100 %
    POWER_BDI_ROWS = 7,       // one per battery type; type 0 uses row 1
    POWER_FAULT_VERY_LOW_BATTERY = 0xFF12,
};

// Level points per battery type, 0.01 V.
extern const uint16_t power_BDI_Table[POWER_BDI_ROWS][POWER_BDI_POINTS];

// Start-up: ADC, the battery parameters read once, averaged voltage 28.00 V, battery type 0, the
// power source decided once, the resume delay already expired. Registers the standby test of the
// fault registry. A second call starts the module over (tests).
void power_Init();
// Body of slot 9.
void Power_Task();

int power_Source();
// The source decision now, without storing it.
int power_Source_Detect();
// "keyswitch", "charger", "corded", "battery", "standby", else "unknown".
const char *power_Source_Name(int source);

uint32_t power_Battery_Voltage();
// Level in percent for the current source; 0 unless keyswitch or charger.
uint16_t power_Battery_Level();
void power_Battery_Level_Set(uint16_t level);
uint16_t power_ADC_Battery_Level();
uint16_t power_Battery_Level_Cutoff();
int power_Battery_Below_Cutoff();
// The level table result for a voltage (0.01 V) with the current row (custom or battery type).
uint16_t power_Table_Level(uint32_t voltage);

int power_Battery_Type();
// Stores the type (type 5 also makes the level follow the voltage both ways, for the rest of the
// process), then runs power_Charge_Reset_Check.
void power_Battery_Type_Set(int type);
// Charger battery profile to battery type, then power_Battery_Type_Set.
void power_Battery_Profile_Set(int profile);
uint32_t power_Get_Nominal_Voltage();

uint32_t power_Start_Voltage();
int power_Missing_Start_Voltage();
uint16_t power_Start_Level();
// The complete-discharge flag, cleared by the call.
int power_Complete_Discharge_Take();
int power_Charger_Voltage_Matches();

// After a charge: the averaged voltage restarts from the current sample and, when the battery
// looks charged, the low-water mark goes back to 100.
void power_Charge_Reset_Check();
int power_Charger_Is_On_Board();
int power_Low_Water_Below_Cutoff();

// Machine information (prefix mInfoi_, with machine_Info_Init and Machine_Info_Task): a few live
// machine values in one place for the USB data objects, the debug console and the metrics:
// whether the machine is scrubbing, whether the Ionyx module is active, whether it propels, an
// estimate of the battery current and the battery voltage.
//
// The scrub system sets scrubbing and propel-active and clears Ionyx-active when the scrub output
// stops; solution control sets Ionyx-active. Machine_Info_Task (slot 12, every 50 ms, main thread)
// refreshes the current estimate and the voltage once a second and polls the fault list on every
// run, which is what drives the fault registry's deferred log lines. Mach_Metrics_Task runs the
// same body as well, so with telemetry installed it runs twice per 50 ms.
//
// Threads: the values are single atomic words, written on the main thread and Application_Task
// and read from any thread without a lock. The divider is touched only by the task body on the
// main thread. Locks: none of its own; the parameter getters and the fault registry take theirs.
// Persists nothing.
#pragma once

#include <cstdint>

// Runs of the task body between two refreshes of the current estimate and the voltage.
enum { MINFOI_UPDATE_RUNS = 20 };

// Start-up: every value cleared and the divider cleared.
void machine_Info_Init();
// Body of slot 12: on every 20th run the current estimate and the voltage update, on every run the
// fault poll, then the slot's check-in.
void Machine_Info_Task();

// Clears the five values.
void mInfoi_Reset();

int mInfoi_Scrubbing();
int mInfoi_Ionyx_Active();
int mInfoi_Propel_Active();
int16_t mInfoi_Battery_Current();  // 0.01 A, negative while charging
uint16_t mInfoi_Battery_Voltage(); // 0.01 V

void mInfoi_Scrubbing_Set(int value);
void mInfoi_Ionyx_Active_Set(int value);
void mInfoi_Propel_Active_Set(int value);
void mInfoi_Battery_Current_Set(int16_t value);
void mInfoi_Battery_Voltage_Set(uint16_t value);

// The battery current estimate from the power source, the charger's output current or the loads'
// currents and duty cycles, stored as the battery current. Worked out in 64 bits and saturated to
// the 16-bit range, so that large currents cannot wrap into a wrong sign.
void mInfoi_Current_Update();
// The charger's output voltage on the charger, else the averaged battery voltage; saturated to
// 16 bits.
void mInfoi_Voltage_Update();
// Reads the fault list, which lets the fault registry do its deferred processing.
void mInfoi_Fault_Poll();

// Detergent dispensing: the detergent pump of the severe-environment mode, on the scrub
// controller (node 2, IL_DPump_ driver), and the detergent tank switch (detperiph_). Turns a flow
// rate into a pump voltage; runs the pump continuously at 5.00 V and above, below that in pulses
// at 5.00 V for a share of each period; and keeps the operator's detergent mode: off, on, or timed
// (on for the configured time, counted down on soft timer 13 only while the pump runs, then off
// by itself). An empty tank or a pump fault other than an open load forces the mode off and
// refuses mode changes until it is gone.
//
// Solution control sets the run request and the flow rate; the operating modes and the service
// interfaces set the mode and the configuration; Det_Task (slot 11, every 50 ms on the main
// thread) drives the pump.
//
// Threads: Det_Task, the soft-timer callback, key handlers and service interfaces run on the main
// thread; solution control calls detergent_Run, detergent_Flow_Rate_Set and detergent_Mode_Set
// from Application_Task. Every shared word is an atomic; no lock. The two pulse timers are armed
// only by Det_Task and detergent_Init. Nothing is persisted.
#pragma once

#include <cstdint>

enum detergent_Mode_t : uint32_t {
    DET_MODE_OFF = 0,
    DET_MODE_ON = 1,
    DET_MODE_TIMED = 2,
};

enum {
    DETERGENT_CONTINUOUS_VOLTAGE = 500, // 0.01 V: from here the pump runs without pulses
    DETERGENT_DEFAULT_TIMEOUT_MS = 30000,
    DETERGENT_DEFAULT_FLOW_RATE = 100,
    DETERGENT_DEFAULT_PERIOD_MS = 4000,
};

// Entry of normal and manual mode: mode off, no run request, pump stopped (a running pump is
// switched off first), no pulsing, period 4000 ms, soft timer 13 set to the timed-mode length with
// its expiry callback, the pulse timers expired.
void detergent_Init();
void Det_Task();

// The run request of solution control; returns its argument.
bool detergent_Run(bool run);
bool detergent_Is_Running();

uint32_t detergent_Mode();
// 1 accepted (timed count-down refilled and stopped), 0 refused while the detergent fault is set.
int detergent_Mode_Set(uint32_t mode);

uint16_t detergent_Flow_Rate();
void detergent_Flow_Rate_Set(uint16_t rate);

uint16_t detergent_Timeout();            // s
void detergent_Timeout_Set(uint16_t seconds);
int16_t detergent_Time_Remaining();      // s left on soft timer 13

uint16_t detergent_Configured_Duty_Cycle(); // 0.1 %, 0 when not pulsing
uint16_t detergent_Configured_Period();     // 0.1 s
void detergent_Configured_Period_Set(uint16_t tenths);

bool detergent_Tank_Is_Empty();
uint16_t detergent_Potentiometer();

// Pump voltage (0.01 V) of a flow rate: (1000 * rate + 81600) / 934.
uint16_t detergent_Pump_Voltage(uint16_t rate);
// On-share of each period (0.1 %) for a voltage below 5.00 V: 0 up to 0.50 V, else
// 26 * (voltage - 25) / 10; above 1000 the pump stays on across periods.
uint16_t detergent_Pulse_Duty(uint16_t voltage);

// The expiry callback of soft timer 13: ends the timed mode.
void detergent_Timeout_Callback();

// Tests: everything back to the values at process start.
void detergent_Reset();

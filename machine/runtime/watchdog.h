// Watchdogs: the software watchdog thread (slot 2) and the hardware watchdog device.
//
// Every 250 ms Watchdog_Task checks that every watched scheduler slot has checked in since the last
// complete pass; only a complete pass feeds the hardware watchdog (/dev/watchdog, 20 s) and checks
// that the telemetry agent is alive. After 76 incomplete passes in a row it logs the missing slots,
// resets every CAN node, flushes the file systems and stops feeding, so the hardware resets the
// board.
//
// Threads: Watchdog_Task runs on its own thread and reads and clears the slot table's check-in
// words (atomics, no lock). The device calls come from start-up, the signal path, the application
// and the firmware download over USB. The agent's restart runs as a child process that is never
// waited for on this thread; the restart state (its pid, whether the supervision has ended, the
// hold of the agent's installer) is guarded by the restart mutex, never held across a wait for the
// child. Nothing is persisted.
#pragma once

#include <cstdint>

enum { WATCHDOG_TRIP_PASSES = 76, WATCHDOG_TIMEOUT_S = 20 };

void hw_Watchdog_Init(int timeout_s);
void hw_Watchdog_Open();
void hw_Watchdog_Keepalive();
void hw_Watchdog_Close();
void hw_Watchdog_Service();

// Number of keep-alives sent since start (the device itself cannot be asked).
uint32_t hw_Watchdog_Keepalive_Count();

// Thread body of slot 2; never returns.
[[noreturn]] void Watchdog_Task();

// One pass of the software watchdog (what Watchdog_Task does every 250 ms). Returns 1 when this
// pass tripped it (the caller then stops feeding for good), else 0.
int watchdog_Pass();
// Clears the pass state, an end of the agent's supervision and a hold of its restart (the start of
// Watchdog_Task).
void watchdog_Reset();
uint32_t watchdog_Miss_Count();
// The pid of the agent restart still in flight, 0 when none.
int watchdog_Agent_Restart_Pid();

// Holds the agent's restart from now for at most limit_ms (the agent's installer stops the agent on
// purpose while it puts the new program in place): a dead agent is not restarted until
// watchdog_Agent_Restart_Release or the limit. Then waits up to wait_ms for a restart that was
// already in flight to end; false when it still runs (it is left running, and still watched).
bool watchdog_Agent_Restart_Hold(int limit_ms, int wait_ms);
void watchdog_Agent_Restart_Release();
bool watchdog_Agent_Restart_Held();

// The most the end of the machine application waits for an agent restart still in flight.
enum { WATCHDOG_AGENT_RESTART_WAIT_MS = 10000 };
// An agent restart that runs longer (on the monotonic clock) is stopped (SIGKILL) by the next
// complete pass, and a new one starts at the pass after its end, so a hung restart script never
// leaves a dead agent dead.
enum { WATCHDOG_AGENT_RESTART_LIMIT_MS = 60000 };

// The machine application's end has begun (its shutdown save, whichever end it is): from now on the
// agent is not restarted, so an agent stopped together with the machine application stays
// stopped. Any thread, any number of times.
void watchdog_Agent_Supervision_End();
// Whether it has ended (the agent's thread supervision asks too).
bool watchdog_Agent_Supervision_Ended();

// The last step before the machine application ends: supervision ended as above, and an agent
// restart still in flight (started before the end began) awaited for at most limit_ms, so that
// the agent it starts is running, and its script gone, when the machine application's own end
// is seen. A restart that outlasts the limit is logged and left running.
void watchdog_Agent_Restart_Await(int limit_ms);

// CANopen stack timer loop and the global stack mutex.
//
// Every time-driven part of the stack (heartbeat producer and consumer supervision, SDO timeouts,
// PDO inhibit and event timers) sets an alarm here. One timer thread per process runs the alarms
// that are due, in order of due time (then in the order they were set), with the stack mutex held.
// The same mutex is held by every receive thread while it dispatches a frame (codriver.h), and by
// the application around every call into the stack, so the stack itself is single-threaded.
//
// Time comes from the clock seam (clock.h). Under the fake clock the timer thread only wakes when
// an alarm is set or cotimer_Wake is called; a test advances the fake clock and runs
// cotimer_Dispatch itself, so that everything due has run when the call returns.
//
// Locks: the stack mutex is not recursive. cotimer_Set, cotimer_Cancel and cotimer_Cancel_Owner
// need it held by the caller (alarm callbacks already hold it); cotimer_Dispatch, cotimer_Start,
// cotimer_Stop and cotimer_Wake take it themselves and must be called without it. Nothing is
// persisted.
#pragma once

#include <cstdint>
#include <mutex>

enum {
    COTIMER_NONE = -1,   // an alarm handle that names no alarm
    COTIMER_ALARMS = 512 // alarms that can be set at once in one process
};

// An alarm callback: the owner and the argument given to cotimer_Set.
typedef void (*cotimer_Callback_t)(void *owner, uint32_t arg);

// The global stack mutex.
std::mutex &cotimer_Mutex();

// The stack's time base in microseconds (the clock seam's monotonic clock).
uint64_t cotimer_Now_us();

// Sets an alarm due delay_us from now; with period_us not 0 it repeats with that period. Returns
// the alarm handle, or COTIMER_NONE when the table is full (logged once per occurrence).
int cotimer_Set(void *owner, uint64_t delay_us, uint64_t period_us, cotimer_Callback_t callback,
                uint32_t arg);

// Cancels the alarm *alarm names (if it is still set) and sets *alarm to COTIMER_NONE. A handle
// whose one-shot alarm already ran is recognised and nothing else is cancelled.
void cotimer_Cancel(int *alarm);

// Cancels every alarm of an owner.
void cotimer_Cancel_Owner(void *owner);

// Runs every alarm that is due now, takes the stack mutex.
void cotimer_Dispatch();

// Starts the timer thread when it is not running, and has first(owner, 0) run in it at once,
// under the stack mutex (first may be null).
void cotimer_Start(cotimer_Callback_t first, void *owner);

// Stops and joins the timer thread (tests and the simulator); alarms stay set.
void cotimer_Stop();

// Makes the timer thread look at the clock again (after a test advanced the fake clock).
void cotimer_Wake();

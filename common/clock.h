// Clock seam: the monotonic clock and sleeps of all three programs, and the setting of the
// system's wall clock.
//
// Periodic code reads time only through clock_Monotonic_ns and waits only through clock_Sleep_us
// and clock_Sleep_Until_ns,
// so that a test can switch to a fake clock: time then stands still until the test (or a body run
// under test) advances it, and a sleep advances the fake clock by the requested time at once
// instead of waiting. Callable from any thread; the fake time is one atomic word.
//
// The wall clock is set only through clock_Set_Realtime_s. On the board that sets the system
// clock; under a board root (tests, host runs) the host's clock is never touched: the time set is
// recorded in the board file "/tmp/system-clock" as "<seconds> <monotonic ns>", and
// clock_Realtime_s then reads the time set, advanced by the monotonic time since (the fake clock's
// in a test that enables it).
#pragma once

#include <cstdint>

// CLOCK_MONOTONIC (or the fake clock) in nanoseconds.
uint64_t clock_Monotonic_ns();

// Sleeps the calling thread (or advances the fake clock) by the given time.
void clock_Sleep_us(uint64_t microseconds);

// Sleeps the calling thread until the monotonic clock reads the deadline (clock_Monotonic_ns's
// nanoseconds; at once when it has passed), or advances the fake clock to it. A sleep to an
// absolute deadline does not grow by the time the thread lost between reading the clock and
// going to sleep, as a relative one would.
void clock_Sleep_Until_ns(uint64_t deadline_ns);

// Fake clock control, for tests.
void clock_Fake_Enable(uint64_t start_ns);
void clock_Fake_Disable();
bool clock_Fake_Is_Enabled();
void clock_Fake_Advance_ns(uint64_t nanoseconds);
void clock_Fake_Set_ns(uint64_t nanoseconds);
// Called on the sleeping thread by every sleep on the fake clock, after the time has advanced:
// what a test runs where a real sleep would have let another thread act (null: nothing).
void clock_Fake_Sleep_Hook_Set(void (*hook)());

// The wall clock in whole seconds since the epoch (see above for a board root).
int64_t clock_Realtime_s();

// Sets the wall clock to the seconds and 0 nanoseconds: 0, or -1 with errno set (EPERM without
// the right to set the system clock; under a board root the error of writing the record).
int clock_Set_Realtime_s(int64_t seconds);

// Clock seam: the monotonic clock and sleeps of all three programs.
//
// Periodic code reads time only through clock_Monotonic_ns and waits only through clock_Sleep_us,
// so that a test can switch to a fake clock: time then stands still until the test (or a body run
// under test) advances it, and a sleep advances the fake clock by the requested time at once
// instead of waiting. Callable from any thread; the fake time is one atomic word.
#pragma once

#include <cstdint>

// CLOCK_MONOTONIC (or the fake clock) in nanoseconds.
uint64_t clock_Monotonic_ns();

// Sleeps the calling thread (or advances the fake clock) by the given time.
void clock_Sleep_us(uint64_t microseconds);

// Fake clock control, for tests.
void clock_Fake_Enable(uint64_t start_ns);
void clock_Fake_Disable();
bool clock_Fake_Is_Enabled();
void clock_Fake_Advance_ns(uint64_t nanoseconds);
void clock_Fake_Set_ns(uint64_t nanoseconds);

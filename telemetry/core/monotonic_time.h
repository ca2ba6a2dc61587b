// Whole seconds of a clock that never jumps (arbitrary origin, typically the boot).
//
// Read through the clock seam, so tests that run on the fake clock move it. Schedules and expiry
// checks use it. Any thread; no state besides the scale.
//
// Time scale: tests and host runs of the whole agent run its schedules faster. CORVATEL_TIME_SCALE
// in the environment of a run under a board root (a whole number, read once per process; anything
// below 1 or not a number is 1) multiplies the seconds, so at 40 a 240 s upload period comes round
// every 6 s of real time. Only the schedules and expiry checks built on this clock, and the
// start-up's fixed waits (main), are scaled: other sleeps, the main loop's one-second pass and the
// hub client's own timers are not. On the board the factor is 1.
#pragma once

#include "interfaces.h"

class Monotonic_Time : public Time_Source_Iface {
public:
    // The process's scale (CORVATEL_TIME_SCALE).
    Monotonic_Time();
    // A given scale (below 1: 1).
    explicit Monotonic_Time(int64_t scale);

    int64_t now() override;

private:
    int64_t scale;
};

// The process's time scale for Monotonic_Time: CORVATEL_TIME_SCALE under a board root, or 1.
int64_t monotonic_Time_Scale();

// Whole seconds of a clock that never jumps (arbitrary origin, typically the boot).
//
// Read through the clock seam, so tests that run on the fake clock move it. Schedules and expiry
// checks use it. Any thread; no state.
#pragma once

#include "interfaces.h"

class Monotonic_Time : public Time_Source_Iface {
public:
    int64_t now() override;
};

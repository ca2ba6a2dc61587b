// Has a deadline passed on a clock: true when the clock's now is at or past it.
//
// Every instance of the agent is built on a Monotonic_Time of its own. The clock is not owned.
// Any thread that owns the instance; no state besides the pointer.
#pragma once

#include "interfaces.h"

class Expiration_Time : public Expiry_Iface {
public:
    explicit Expiration_Time(Time_Source_Iface *clock);

    bool expired(int64_t deadline) override;

private:
    Time_Source_Iface *clock;
};

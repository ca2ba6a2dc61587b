// Network-time synchronisation: the system clock set from the cellular network's time, at
// start-up (up to two tries) and whenever the network-time schedule is due.
//
// A time at or below 1604337927 (2020-11-02T17:25:27Z; the cellular source gives 0 when the modem
// has no time) is refused, compared in 64-bit seconds so no time wraps in 2038. After the clock is
// set the kernel is told it is synchronised (STA_UNSYNC cleared); a leap second announced or in
// progress is a synchronised clock, only TIME_ERROR counts as a failure.
//
// System_Clock_Setter is the real clock-setter port: the clock seam's wall-clock setting
// (clock_settime on the board; under a board root only the record "/tmp/system-clock") and
// adjtimex on the board; under a board root the host kernel's state is never touched and the
// synchronised mark is recorded as the line "synchronised" in "/tmp/system-clock-status".
//
// Main's thread; no state but the ports, which are not owned.
#pragma once

#include "interfaces.h"

#include <cstdint>

class System_Clock_Setter : public Clock_Setter_Iface {
public:
    int set_time(int64_t seconds) override;
    int mark_synchronised(int *step) override;
};

class Time_Sync_Interactor {
public:
    Time_Sync_Interactor(Time_Source_Iface *source, Clock_Setter_Iface *setter);
    // 0 synced; -1 (or the kernel's TIME_ERROR state) on failure, each logged.
    int sync();

    // The latest refused time.
    static constexpr int64_t too_old = 1604337927;

private:
    Time_Source_Iface *source;
    Clock_Setter_Iface *setter;
};

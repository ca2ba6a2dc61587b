// The schedule of one periodic cloud activity (the operational report, the twin report, the
// network-time update), and the queue of forced (out-of-band) upload requests of the operational
// report.
//
// The period comes from a machine parameter (seconds; 0 switches timed runs off; a non-zero value
// below twice the retry delay is raised to it) and is read again by refresh_period, which main
// calls every 60th pass; a changed period restarts from that moment. A schedule whose parameter
// equals the default period at construction is due at the first pass; any other value one new
// period after construction. A retry armed after a failed delivery fires once, 120 s later, and
// leaves the period's due time alone.
//
// Forced requests arrive through update (the UPLOAD_HOURS command on the command worker, the
// splitter on main) as the JSON document {"uuid", "compressionType", "removeEvents",
// "triageValidation"}; the reply "WAIT", "SUCCESS" or "FAILED" goes back into the argument. Main
// takes one waiting request at a time (take_forced), uploads it under its uuid and records the
// outcome (finish_forced); the finished request waits at the front of the queue until its
// requester asks again. The queue holds at most 5 entries: a full queue drops its newest entries.
//
// Time comes from the injected clock (monotonic seconds) and the expiry test over it. The mutex
// guards the queue and the current request (update, take_forced, forced_pending, finish_forced);
// forced_uuid, forced_compression and forced_remove_events read the current request without it,
// which is safe because only main changes it while it is in flight. The period and due times
// belong to main's thread. Collaborators are not owned.
#pragma once

#include "interfaces.h"
#include "observer_arg.h"

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

// One forced upload request. status: -99 waiting, 0 delivered, any other value failed (a delivery
// result, or 3 for a report that failed validation).
struct Forced_Upload {
    std::string uuid;
    bool triage_validation = false;
    bool remove_events = false;
    int status = -99;
    std::string compression = "none";
};

class Send_Report_Scheduled : public Observer_Iface {
public:
    // start: the clock's second read just before; then the period is read once.
    Send_Report_Scheduled(int64_t start, Time_Source_Iface *clock, Expiry_Iface *expiry,
                          Settings_Reader_Iface *period_reader);

    bool is_due();
    void refresh_period();
    void schedule_retry();

    bool take_forced();
    bool forced_pending();
    std::string forced_uuid() const { return current.uuid; }
    std::string forced_compression() const { return current.compression; }
    bool forced_remove_events() const { return current.remove_events; }
    void finish_forced(int result);

    // A forced request in; the reply text out through arg's value. The source is not used.
    void update(Observable_Iface *source, Observer_Arg *arg) override;

    int64_t period_seconds() const { return period; }

    static constexpr int64_t default_period = 21600;
    static constexpr int64_t retry_delay = 120;
    static constexpr int64_t min_period = 2 * retry_delay;
    static constexpr size_t max_forced = 5;

private:
    // Drops back entries until one more fits. Mutex held.
    void make_room();

    Time_Source_Iface *clock;
    Expiry_Iface *expiry;
    int64_t next_due;
    int64_t retry_due = 0;
    int64_t period = default_period;
    bool retry_armed = false;
    Settings_Reader_Iface *period_reader;
    std::deque<Forced_Upload> forced;
    Forced_Upload current;
    std::mutex mutex;
};

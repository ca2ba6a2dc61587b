// The real-time events source: the machine's events of selected types, collected as they happen
// and handed to the real-time report so that they reach the cloud within seconds.
//
// The signal thread passes every new event list (the change notification of resource 3) to update,
// which re-reads the machine's "RecordedEvents" parameters (Installed, Cooldown, MaxDelay and one
// boolean per event type) and takes the installed types' events into the pending list: a new event
// is appended and restarts the cooldown (3 s until read); a pending one (same UUID) is replaced and
// pushes the max-delay deadline (60 s until read) back, as does the first event of an empty list.
// Main asks is_due once a pass; due means a cooldown or max-delay deadline passed with events
// pending, or, while a retry is armed after a failed delivery, only the retry (120 s) passing.
// generate refreshes the pending events from the machine's current list (each in its present state,
// deleted ones dropped) and remembers what it sent; delivered removes what was sent unchanged, so an
// event that changed in flight goes out again.
//
// Locks: mutex guards the pending and sent documents, the merge counts and the cooldown and
// max-delay deadlines; held by update while it merges, by generate while it refreshes the pending
// events from the list it read without the lock (an event merged while the list was being read
// keeps its merged state), by delivered and by is_due while it tests the pending list. The installed types and the two timings
// belong to the signal thread, the retry fields to main's thread. Time comes from the injected
// monotonic clock and the expiry test over it. Readers and clock are not owned.
#pragma once

#include "interfaces.h"
#include "observer_arg.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class Realtime_Events : public Report_Generator_Iface, public Observer_Iface {
public:
    // params: the parameters resource rooted at "/data"; events: the event list without byte limit.
    Realtime_Events(Settings_Reader_Iface *params, Time_Source_Iface *clock, Expiry_Iface *expiry,
                    Settings_Reader_Iface *events);

    // The events document as a text in arg; the source is not used. Signal thread.
    void update(Observable_Iface *source, Observer_Arg *arg) override;
    // The pending "RecordedEvents" document ("null" when none is left), rc 0; rc -1 and "" when the
    // events could not be refreshed.
    std::string generate(int *rc) override;
    bool is_due();
    void schedule_retry();
    // 0: what was generated last has been delivered. Other statuses change nothing.
    void delivered(int status);

    // Steps of update, public for tests: 1 installed, 0 not, -1 unreadable.
    int realtime_installed();
    int load_event_types();
    int load_cooldown();
    int load_max_delay();

    std::vector<std::string> event_types() const { return installed_types; }
    int cooldown_seconds() const { return cooldown; }
    int max_delay_seconds() const { return max_delay; }
    nlohmann::json pending_events();

    static constexpr int retry_delay = 120;

private:
    // The machine's current event list; no lock held.
    int read_events(nlohmann::json &document);
    // Mutex held: the pending events in their state in the document, but those merged after the
    // read_after-th merge as merged.
    void refresh_pending(const nlohmann::json &document, uint64_t read_after);
    static int diffpatch(nlohmann::json &result, const nlohmann::json &sent, const nlohmann::json &pending);
    int load_seconds(const char *pointer, int &target, const char *read_failed, const char *what);

    int64_t retry_due = 0;
    int64_t cooldown_due = 0;
    int64_t max_delay_due = 0;
    bool retry_armed = false;
    nlohmann::json pending;
    nlohmann::json sent;
    // The merges counted, and the count at each pending event's last merge (by UUID).
    uint64_t merges = 0;
    std::map<std::string, uint64_t> merged_at;
    std::mutex mutex;
    Settings_Reader_Iface *params;
    Settings_Reader_Iface *events;
    Time_Source_Iface *clock;
    Expiry_Iface *expiry;
    std::vector<std::string> installed_types;
    int cooldown = 3;
    int max_delay = 60;
};

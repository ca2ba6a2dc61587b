// The use case through which start-up applies the application-state rule: the previous run's state
// is restored only when its start lies at least 120 s before this run's start (running time plus
// down time); an agent started again sooner discards it. In either case the document is then reset
// and stamped with this run's start.
//
// Main thread, during start-up only; no lock (Application_State_Mgr's unlocked operations).
#pragma once

#include "interfaces.h"

#include <functional>
#include <string>
#include <vector>

class Application_State_Mgr;

class App_State_Interactor {
public:
    explicit App_State_Interactor(Application_State_Iface *state);

    // True when the previous run started at least seconds before this one (a failed read is -1,
    // below any positive limit).
    bool uptime_at_least(int seconds);
    void reset();
    int stamp_start();

private:
    Application_State_Iface *state;
};

// The restore limit of start-up, in seconds.
enum { APP_STATE_RESTORE_SECONDS = 120 };

// Start-up's rule. At least limit seconds: logs "APPSTATE: uptime was at least 120.", lets the
// owners restore their keys (restore_owners: the firmware job, the reported-twin queue, the command
// queue, in that order), and keeps those keys; otherwise logs "APPSTATE: Last app run time < 120s,
// discard app state.", restores nothing, resets the document to the always kept keys and then
// lets the owners end what they discard with a status the cloud sees (discard_owners), so that
// what they store meanwhile stays. Then stamp_start, whose one write holds this run's start, the
// kept keys and the owners' new ones, so a restart before the owners' next change loses nothing. The
// keys named in always_kept record what was done, not what is to be done (the desired version
// applied, the firmware jobs finished): they are kept after a quick restart too, so that nothing
// is done twice. Returns whether the state was restored.
bool apply_app_state_rule(App_State_Interactor &interactor, Application_State_Mgr &manager, int limit,
                          const std::function<void()> &restore_owners,
                          const std::function<void()> &discard_owners = {},
                          const std::vector<std::string> &always_kept = {});

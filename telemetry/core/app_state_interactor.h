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

// Start-up's rule. The document is reset first; its writes wait for the start's write, and every
// owner reads the previous run's document as the file held it at start (the manager's copy), not
// what another owner stored since. At least limit seconds: logs "APPSTATE: uptime was at least
// 120.", keeps the owners' keys of the previous run and lets the owners restore them
// (restore_owners: the firmware job, the reported-twin queue, the command queue, in that order);
// otherwise logs "APPSTATE: Last app run time < 120s, discard app state.", restores nothing, keeps
// only the always kept keys and lets the owners end what they discard with a status the cloud
// sees (discard_owners). Then stamp_start, whose one write holds this run's start, the kept keys
// and what the owners stored meanwhile: a kill before it finds the previous run's file whole, a
// kill after it loses nothing. The keys named in always_kept record what was done, not what is to
// be done (the desired version applied, the firmware jobs finished): they are kept after a quick
// restart too, so that nothing is done twice. Returns whether the state was restored.
bool apply_app_state_rule(App_State_Interactor &interactor, Application_State_Mgr &manager, int limit,
                          const std::function<void()> &restore_owners,
                          const std::function<void()> &discard_owners = {},
                          const std::vector<std::string> &always_kept = {});

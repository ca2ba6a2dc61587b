#include "app_state_interactor.h"

#include "application_state_mgr.h"
#include "log.h"

App_State_Interactor::App_State_Interactor(Application_State_Iface *application_state) : state(application_state)
{
}

bool App_State_Interactor::uptime_at_least(int seconds)
{
    return state->run_time() >= seconds;
}

void App_State_Interactor::reset()
{
    state->reset();
}

int App_State_Interactor::stamp_start()
{
    return state->stamp_start();
}

bool apply_app_state_rule(App_State_Interactor &interactor, Application_State_Mgr &manager, int limit,
                          const std::function<void()> &restore_owners, const std::function<void()> &discard_owners,
                          const std::vector<std::string> &always_kept)
{
    bool restore = interactor.uptime_at_least(limit);
    // The reset holds the writes until the start's: the owners read the previous run's document,
    // and what they store as they restore or end it joins what is kept, in one write.
    interactor.reset();
    if (restore) {
        log_Syslog(LOG_INFO, "APPSTATE: uptime was at least %d.", limit);
        manager.carry_over();
        restore_owners();
    } else {
        log_Syslog(LOG_INFO, "APPSTATE: Last app run time < %ds, discard app state.", limit);
        if (!always_kept.empty()) {
            manager.carry_over(always_kept);
        }
        // What the owners store as they end what is discarded (the statuses the cloud is still
        // to see, the jobs recorded as ended) is part of the start's write.
        if (discard_owners) {
            discard_owners();
        }
    }
    interactor.stamp_start();
    return restore;
}

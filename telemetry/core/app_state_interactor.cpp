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
                          const std::function<void()> &restore_owners)
{
    bool restore = interactor.uptime_at_least(limit);
    if (restore) {
        log_Syslog(LOG_INFO, "APPSTATE: uptime was at least %d.", limit);
        restore_owners();
    } else {
        log_Syslog(LOG_INFO, "APPSTATE: Last app run time < %ds, discard app state.", limit);
    }
    interactor.reset();
    if (restore) {
        manager.carry_over();
    }
    interactor.stamp_start();
    return restore;
}

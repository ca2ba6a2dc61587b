// Keeps the "azure_sdk" thread flag alive while the operational schedule is switched off.
//
// The flag is normally fed by the hub's confirmations of what the agent sends; with the operational
// period at 0 no report goes out and none come. Main calls check every 60th pass: when the period
// parameter reads 0 and the hub link stands (the hub accepted its login, and it has not been lost
// since), the flag is fed; a link that is down feeds nothing, so the machine application restarts
// an agent whose logins the hub refuses. A failed read does nothing; a text that is not a number
// is logged. Main's thread; no lock. Neither collaborator is owned.
#pragma once

#include "interfaces.h"
#include "set_watchdog.h"

#include <functional>

class Period_Watchdog_Interactor {
public:
    // link_up: whether the hub link stands (called on main's thread).
    Period_Watchdog_Interactor(Settings_Reader_Iface *period_reader, Set_Watchdog *watchdog,
                               std::function<bool()> link_up);

    void check();

private:
    Settings_Reader_Iface *period_reader;
    Set_Watchdog *watchdog;
    std::function<bool()> link_up;
};

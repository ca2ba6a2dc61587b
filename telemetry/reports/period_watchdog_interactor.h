// Keeps the "azure_sdk" thread flag alive while the operational schedule is switched off.
//
// The flag is normally fed by the hub client's delivery confirmations; with the operational
// period at 0 no report goes out and none come. Main calls check every 60th pass: when the period
// parameter reads 0 the flag is fed. A failed read does nothing; a text that is not a number is
// logged. Main's thread; no lock. Neither collaborator is owned.
#pragma once

#include "interfaces.h"
#include "set_watchdog.h"

class Period_Watchdog_Interactor {
public:
    Period_Watchdog_Interactor(Settings_Reader_Iface *period_reader, Set_Watchdog *watchdog);

    void check();

private:
    Settings_Reader_Iface *period_reader;
    Set_Watchdog *watchdog;
};

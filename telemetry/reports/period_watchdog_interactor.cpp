#include "period_watchdog_interactor.h"

#include "log.h"

#include <exception>
#include <string>

Period_Watchdog_Interactor::Period_Watchdog_Interactor(Settings_Reader_Iface *reader, Set_Watchdog *feeder)
    : period_reader(reader), watchdog(feeder)
{
}

void Period_Watchdog_Interactor::check()
{
    std::string text;
    if (period_reader->read(text) != 0) {
        return;
    }
    try {
        if (std::stol(text) == 0) {
            watchdog->feed();
        }
    } catch (const std::exception &error) {
        log_Syslog(LOG_ERR, "Exception while getting operational payload period. Message: %s", error.what());
    }
}

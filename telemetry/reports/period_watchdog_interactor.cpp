#include "period_watchdog_interactor.h"

#include "log.h"

#include <exception>
#include <string>

Period_Watchdog_Interactor::Period_Watchdog_Interactor(Settings_Reader_Iface *reader, Set_Watchdog *feeder,
                                                       std::function<bool()> hub_link_up)
    : period_reader(reader), watchdog(feeder), link_up(std::move(hub_link_up))
{
}

void Period_Watchdog_Interactor::check()
{
    std::string text;
    if (period_reader->read(text) != 0) {
        return;
    }
    try {
        if (std::stol(text) == 0 && link_up && link_up()) {
            watchdog->feed();
        }
    } catch (const std::exception &error) {
        log_Syslog(LOG_ERR, "Exception while getting operational payload period. Message: %s", error.what());
    }
}

#include "delivered_events.h"

#include "log.h"

#include <nlohmann/json.hpp>

const char *const DELIVERED_EVENTS_KEY = "delivered_events";

Delivered_Events::Delivered_Events(Application_State_Iface *application_state) : state(application_state)
{
}

int Delivered_Events::record(const std::vector<std::string> &uuids)
{
    state->set(DELIVERED_EVENTS_KEY, nlohmann::json(uuids).dump());
    held.store(true);
    const int written = state->commit();
    if (written != 0) {
        log_Syslog(LOG_ERR, "Delivered events not stored <%d>, %zu events", written, uuids.size());
    }
    return written;
}

void Delivered_Events::clear()
{
    if (held.exchange(false)) {
        state->erase(DELIVERED_EVENTS_KEY);
    }
}

std::vector<std::string> Delivered_Events::previous()
{
    std::string text;
    if (state->get(DELIVERED_EVENTS_KEY, text) != 0) {
        return {};
    }
    std::vector<std::string> uuids;
    const nlohmann::json stored = nlohmann::json::parse(text, nullptr, false);
    if (stored.is_array()) {
        for (const nlohmann::json &uuid : stored) {
            if (uuid.is_string()) {
                uuids.push_back(uuid.get<std::string>());
            }
        }
    }
    // Carried over into this run's state: the next clear drops it.
    held.store(true);
    return uuids;
}

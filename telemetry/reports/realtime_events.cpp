#include "realtime_events.h"

#include "json_error.h"
#include "log.h"

#include <stdexcept>

namespace {

bool has_event_list(const nlohmann::json &document)
{
    return document.is_object() && document.contains("RecordedEvents") && document["RecordedEvents"].is_array();
}

bool has_string(const nlohmann::json &event, const char *key)
{
    return event.is_object() && event.contains(key) && event[key].is_string();
}

} // namespace

Realtime_Events::Realtime_Events(Settings_Reader_Iface *params_reader, Time_Source_Iface *monotonic,
                                 Expiry_Iface *deadline_test, Settings_Reader_Iface *events_reader)
    : params(params_reader), events(events_reader), clock(monotonic), expiry(deadline_test)
{
}

int Realtime_Events::realtime_installed()
{
    std::string text;
    params->set_path("/data/RealtimeEvents/Installed");
    if (params->read(text) != 0) {
        log_Syslog(LOG_ERR, "Failed to get RealtimeEvents Installed parameter. <%s>", text.c_str());
        return -1;
    }
    return text == "true" ? 1 : 0;
}

int Realtime_Events::load_event_types()
{
    std::string text;
    params->set_path("/data");
    if (params->read(text) != 0) {
        log_Syslog(LOG_ERR, "Failed to get real time types. <%s>", text.c_str());
        return -1;
    }
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception &e) {
        log_Syslog(LOG_ERR, "Exception when trying to parse RealtimeTypes data <%s>. Id: %d, At byte: %lu, Message: %s",
                   text.c_str(), e.id, static_cast<unsigned long>(json_error_byte(e)), e.what());
        return -1;
    }
    if (!document.is_object() || !document.contains("RealtimeEvents") || !document["RealtimeEvents"].is_object()) {
        log_Syslog(LOG_ERR, "Failed to find RealtimeEvents object!");
        return -1;
    }
    std::vector<std::string> types;
    for (auto member = document["RealtimeEvents"].begin(); member != document["RealtimeEvents"].end(); ++member) {
        if (member.key() != "Installed" && member.value().is_boolean() && member.value().get<bool>()) {
            types.push_back(member.key());
        }
    }
    installed_types = types;
    return 0;
}

int Realtime_Events::load_seconds(const char *pointer, int &target, const char *read_failed, const char *what)
{
    std::string text;
    params->set_path(pointer);
    if (params->read(text) != 0) {
        log_Syslog(LOG_ERR, read_failed, text.c_str());
        return -1;
    }
    try {
        target = std::stoi(text, nullptr, 10);
        return 0;
    } catch (const std::invalid_argument &e) {
        log_Syslog(LOG_ERR, "Invalid argument when trying to get RealtimeEvents %s. <%s>. In <%s>", what, e.what(),
                   text.c_str());
    } catch (const std::out_of_range &e) {
        log_Syslog(LOG_ERR, "Out of range when trying to get RealtimeEvents %s. <%s>. In <%s>", what, e.what(),
                   text.c_str());
    } catch (const std::exception &e) {
        log_Syslog(LOG_ERR, "Undefined error when trying to get RealtimeEvents %s. <%s>. In <%s>", what, e.what(),
                   text.c_str());
    }
    return -1;
}

int Realtime_Events::load_cooldown()
{
    return load_seconds("/data/RealtimeEvents/Cooldown", cooldown, "Failed to get real time cooldown parameter. <%s>",
                        "cooldown");
}

int Realtime_Events::load_max_delay()
{
    return load_seconds("/data/RealtimeEvents/MaxDelay", max_delay,
                        "Failed to get real time max delay parameter. <%s>", "max delay");
}

void Realtime_Events::update(Observable_Iface *, Observer_Arg *arg)
{
    bool failed = false;
    std::string text = arg ? arg->getString(&failed) : std::string();
    if (arg == nullptr || failed) {
        log_Syslog(LOG_ERR, "Failed to get string argument from sighandler in Realtime_events interactor <%s>",
                   arg ? arg->error().c_str() : "");
        return;
    }
    if (realtime_installed() != 1) {
        return;
    }
    load_event_types();
    if (installed_types.empty()) {
        return;
    }
    load_cooldown();
    load_max_delay();

    nlohmann::json document;
    try {
        document = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception &e) {
        log_Syslog(LOG_ERR, "Exception when trying to parse Realtime events data <%s>. Id: %d, At byte: %lu, Message: %s",
                   text.c_str(), e.id, static_cast<unsigned long>(json_error_byte(e)), e.what());
        return;
    }
    if (!has_event_list(document)) {
        log_Syslog(LOG_DEBUG, "No recorded events in file");
        return;
    }

    std::lock_guard<std::mutex> guard(mutex);
    ++merges;
    for (const nlohmann::json &event : document["RecordedEvents"]) {
        if (!has_string(event, "UUID") || !has_string(event, "EventType")) {
            continue;
        }
        const std::string type = event["EventType"].get<std::string>();
        bool installed = false;
        for (const std::string &name : installed_types) {
            installed = installed || name == type;
        }
        if (!installed) {
            continue;
        }
        if (!has_event_list(pending)) {
            pending = {{"RecordedEvents", nlohmann::json::array()}};
        }
        nlohmann::json &list = pending["RecordedEvents"];
        merged_at[event["UUID"].get<std::string>()] = merges;
        bool replaced = false;
        for (nlohmann::json &entry : list) {
            if (has_string(entry, "UUID") && entry["UUID"] == event["UUID"]) {
                entry = event;
                max_delay_due = clock->now() + max_delay;
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            if (list.empty()) {
                max_delay_due = clock->now() + max_delay;
            }
            list.push_back(event);
            cooldown_due = clock->now() + cooldown;
        }
    }
}

bool Realtime_Events::is_due()
{
    const bool retry_expired = retry_armed && expiry->expired(retry_due);
    bool cooldown_expired = false;
    bool max_delay_expired = false;
    {
        std::lock_guard<std::mutex> guard(mutex);
        cooldown_expired = !retry_armed && expiry->expired(cooldown_due);
        max_delay_expired = !retry_armed && expiry->expired(max_delay_due);
    }
    if (!retry_expired && !cooldown_expired && !max_delay_expired) {
        return false;
    }
    std::lock_guard<std::mutex> guard(mutex);
    if (!has_event_list(pending) || pending["RecordedEvents"].empty()) {
        return false;
    }
    if (retry_expired) {
        retry_armed = false;
    }
    return true;
}

void Realtime_Events::schedule_retry()
{
    retry_armed = true;
    retry_due = clock->now() + retry_delay;
}

int Realtime_Events::read_events(nlohmann::json &document)
{
    std::string text;
    events->set_path("/data");
    if (events->read(text) != 0) {
        log_Syslog(LOG_ERR, "Failed to get events data. <%s>", text.c_str());
        return -1;
    }
    try {
        document = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception &e) {
        log_Syslog(LOG_ERR,
                   "Exception when trying to parse ws events data for RT generate <%s>. Id: %d, At byte: %lu, Message: %s",
                   text.c_str(), e.id, static_cast<unsigned long>(json_error_byte(e)), e.what());
        return -1;
    }
    if (!has_event_list(document)) {
        log_Syslog(LOG_DEBUG, "No recorded events in events");
        return -1;
    }
    return 0;
}

void Realtime_Events::refresh_pending(const nlohmann::json &document, uint64_t read_after)
{
    nlohmann::json fresh;
    std::map<std::string, uint64_t> kept;
    if (has_event_list(pending)) {
        for (const nlohmann::json &entry : pending["RecordedEvents"]) {
            if (!has_string(entry, "UUID")) {
                continue;
            }
            const std::string uuid = entry["UUID"].get<std::string>();
            const uint64_t merged = merged_at[uuid];
            // What the notification brought while the list was being read is newer than the list.
            const nlohmann::json *current = merged > read_after ? &entry : nullptr;
            for (const nlohmann::json &event : document["RecordedEvents"]) {
                if (current == nullptr && has_string(event, "UUID") && event["UUID"] == entry["UUID"]) {
                    current = &event;
                }
            }
            if (current == nullptr) {
                continue;
            }
            if (fresh.is_null()) {
                fresh = {{"RecordedEvents", nlohmann::json::array()}};
            }
            fresh["RecordedEvents"].push_back(*current);
            kept[uuid] = merged;
        }
    }
    pending = fresh;
    merged_at = kept;
}

std::string Realtime_Events::generate(int *rc)
{
    uint64_t read_after;
    {
        std::lock_guard<std::mutex> guard(mutex);
        read_after = merges;
    }
    // The machine's list is read without the lock: the signal thread's notifications go on.
    nlohmann::json document;
    if (read_events(document) != 0) {
        if (rc) {
            *rc = -1;
        }
        return std::string();
    }
    std::lock_guard<std::mutex> guard(mutex);
    refresh_pending(document, read_after);
    std::string text;
    try {
        text = pending.dump();
    } catch (const nlohmann::json::exception &e) {
        log_Syslog(LOG_ERR, "Failed to dump realtime event data <%s>", e.what());
        text.clear();
    }
    sent = pending;
    if (rc) {
        *rc = 0;
    }
    log_Syslog(LOG_DEBUG, "Realtime event payload generated <%s>", text.c_str());
    return text;
}

int Realtime_Events::diffpatch(nlohmann::json &result, const nlohmann::json &sent_events,
                               const nlohmann::json &pending_events)
{
    if (!has_event_list(sent_events) && !has_event_list(pending_events)) {
        log_Syslog(LOG_ERR, "Realtime event diffpatch didn't find RecordedEvents array in all operands.");
        return -1;
    }
    result = has_event_list(pending_events) ? pending_events
                                            : nlohmann::json{{"RecordedEvents", nlohmann::json::array()}};
    if (!has_event_list(sent_events)) {
        return 0;
    }
    nlohmann::json &list = result["RecordedEvents"];
    for (const nlohmann::json &delivered_event : sent_events["RecordedEvents"]) {
        for (auto entry = list.begin(); entry != list.end();) {
            if (*entry == delivered_event) {
                log_Syslog(LOG_DEBUG, "Realtime event diffpatch erasing <%s>.",
                           entry->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
                entry = list.erase(entry);
            } else {
                ++entry;
            }
        }
    }
    return 0;
}

void Realtime_Events::delivered(int status)
{
    if (status != 0) {
        return;
    }
    std::lock_guard<std::mutex> guard(mutex);
    nlohmann::json result;
    if (diffpatch(result, sent, pending) != 0) {
        log_Syslog(LOG_ERR, "Realtime event diffpatch failed");
        pending = nullptr;
        return;
    }
    pending = result;
}

nlohmann::json Realtime_Events::pending_events()
{
    std::lock_guard<std::mutex> guard(mutex);
    return pending;
}

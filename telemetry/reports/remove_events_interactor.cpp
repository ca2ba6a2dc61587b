#include "remove_events_interactor.h"

#include "json_error.h"
#include "log.h"

#include <nlohmann/json.hpp>

namespace {

// The UUIDs of the ended events ("IsActive" false) of the document's "RecordedEvents"; false when
// the document has no event list.
bool ended_event_uuids(const nlohmann::json &document, std::vector<std::string> &uuids)
{
    if (!document.is_object() || !document.contains("RecordedEvents") || !document["RecordedEvents"].is_array()) {
        return false;
    }
    for (const nlohmann::json &event : document["RecordedEvents"]) {
        if (!event.is_object() || !event.contains("UUID") || !event["UUID"].is_string() ||
            !event.contains("IsActive") || !event["IsActive"].is_boolean() || event["IsActive"].get<bool>()) {
            continue;
        }
        uuids.push_back(event["UUID"].get<std::string>());
    }
    return true;
}

} // namespace

std::vector<std::string> Json_UUID_Scanner::ended_events(const std::string &payload)
{
    std::vector<std::string> uuids;
    ended_event_uuids(nlohmann::json::parse(payload, nullptr, false), uuids);
    return uuids;
}

int Json_UUID_Scanner::scan_events(std::string payload, Remove_UUID_Iface *remover)
{
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(payload);
    } catch (const nlohmann::json::exception &e) {
        log_Syslog(LOG_ERR, "Failed to parse report document for uuid scan <%s>. Id: %d, At byte: %lu, Message: %s",
                   payload.c_str(), e.id, static_cast<unsigned long>(json_error_byte(e)), e.what());
        return -1;
    }
    std::vector<std::string> uuids;
    if (!ended_event_uuids(document, uuids)) {
        log_Syslog(LOG_INFO, "UUID scan didn't find valid recorded events key.");
        return -1;
    }
    return remove_each(uuids, remover);
}

int Json_UUID_Scanner::remove_each(const std::vector<std::string> &uuids, Remove_UUID_Iface *remover)
{
    int count = 0;
    for (const std::string &uuid : uuids) {
        if (remover->remove(uuid) != 0) {
            log_Syslog(LOG_ERR, "Failed to remove UUID.");
        } else {
            ++count;
        }
    }
    return count;
}

Remove_Resource_UUID::Remove_Resource_UUID(Settings_Writer_Iface *events_writer) : writer(events_writer)
{
}

int Remove_Resource_UUID::remove(std::string uuid)
{
    std::string err;
    if (writer->write(err, "/events/" + uuid, "foo") != 0) {
        log_Syslog(LOG_ERR, "Write event failed: <%s>", err.c_str());
        return -1;
    }
    return 0;
}

Remove_Events_Interactor::Remove_Events_Interactor(Event_Scanner_Iface *event_scanner, Remove_UUID_Iface *uuid_remover)
    : scanner(event_scanner), remover(uuid_remover)
{
}

int Remove_Events_Interactor::remove_inactive(const Report_Entity &report)
{
    return scanner->scan_events(report.payload(), remover);
}

int Remove_Events_Interactor::remove_listed(const std::vector<std::string> &uuids)
{
    return Json_UUID_Scanner::remove_each(uuids, remover);
}

// The delivered-event clean-up: after a confirmed delivery, the inactive events that the delivered
// report carried are deleted from the machine application, so the next reports do not send them
// again.
//
// Remove_Events_Interactor runs its scanner over a report's payload as generated (main keeps a copy
// taken right after generation); Json_UUID_Scanner finds the events whose "IsActive" is false and
// hands each "UUID" to the remover; Remove_Resource_UUID deletes one event through the machine
// application's web service (a write to "/events/<uuid>", which the service answers by deleting the
// ended event). An event whose "IsActive" is missing or not a boolean is left alone; a failed
// deletion is logged and the scan goes on.
//
// No state, no locks: main's set runs on main's thread, the REMOVE_ALL_EVENTS command's set on the
// command worker. One HTTP request (with the writer's retries) per inactive event, on the caller's
// thread. Collaborators are not owned.
#pragma once

#include "interfaces.h"
#include "report_entity.h"

#include <string>
#include <vector>

class Json_UUID_Scanner : public Event_Scanner_Iface {
public:
    // The number of events deleted; -1 when the payload is not JSON or has no event list.
    int scan_events(std::string payload, Remove_UUID_Iface *remover) override;
    // The UUIDs of the ended events in a report's payload, in its order; none (and no log line)
    // when the payload is not JSON or has no event list.
    static std::vector<std::string> ended_events(const std::string &payload);
    // Hands each UUID to the remover, logging each failure; the number deleted.
    static int remove_each(const std::vector<std::string> &uuids, Remove_UUID_Iface *remover);
};

class Remove_Resource_UUID : public Remove_UUID_Iface {
public:
    explicit Remove_Resource_UUID(Settings_Writer_Iface *writer);
    // 0 deleted, -1 failed.
    int remove(std::string uuid) override;

private:
    Settings_Writer_Iface *writer;
};

class Remove_Events_Interactor {
public:
    Remove_Events_Interactor(Event_Scanner_Iface *scanner, Remove_UUID_Iface *remover);
    // The number of events deleted, or -1 when the payload holds no usable event list.
    int remove_inactive(const Report_Entity &report);
    // Deletes the events named (the ones a confirmed report carried, recorded before a restart);
    // the number deleted.
    int remove_listed(const std::vector<std::string> &uuids);

private:
    Event_Scanner_Iface *scanner;
    Remove_UUID_Iface *remover;
};

#include "publish_report_interactor.h"

#include "log.h"

#include <uuid/uuid.h>

Publish_Report_Interactor::Publish_Report_Interactor(File_Put_Iface *cloud_link) : cloud(cloud_link)
{
}

int Publish_Report_Interactor::publish(const std::string &properties, const std::string &payload,
                                       std::string &message_id, std::vector<std::string> ended_events)
{
    if (message_id.empty()) {
        uuid_t id;
        char text[37];
        uuid_generate(id);
        uuid_unparse_lower(id, text);
        message_id = text;
    }
    bool stored = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stored = outstanding.emplace(message_id, Outstanding{-1, std::move(ended_events)}).second;
    }
    int rc = cloud->put(properties, payload, message_id);
    if (rc != 0) {
        if (stored) {
            std::lock_guard<std::mutex> lock(mutex);
            outstanding.erase(message_id);
        }
        return rc;
    }
    log_Syslog(LOG_DEBUG, "Storing message <%s> to outstanding list.", message_id.c_str());
    return 0;
}

void Publish_Report_Interactor::update(Observable_Iface *, Observer_Arg *arg)
{
    if (arg == nullptr) {
        return;
    }
    Delivery_Confirmation confirmation;
    try {
        confirmation = std::any_cast<Delivery_Confirmation>(arg->value);
    } catch (const std::bad_any_cast &error) {
        log_Syslog(LOG_ERR, "Failed to get values from observable publisher <%s>", error.what());
        return;
    }
    std::unique_lock<std::mutex> lock(mutex);
    auto entry = outstanding.find(confirmation.first);
    if (entry != outstanding.end() && confirmation.second == 0 && delivered_events != nullptr &&
        !entry->second.ended_events.empty()) {
        // The events this confirmed message carried go to disk before main can see the delivery.
        const std::vector<std::string> ended = std::move(entry->second.ended_events);
        entry->second.ended_events.clear();
        lock.unlock();
        delivered_events->record(ended);
        lock.lock();
        entry = outstanding.find(confirmation.first);
    }
    if (entry != outstanding.end()) {
        entry->second.status = confirmation.second;
        log_Syslog(LOG_DEBUG, "Updated message <%s>  status <%d>", confirmation.first.c_str(), confirmation.second);
    }
}

int Publish_Report_Interactor::status(const std::string &message_id)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto entry = outstanding.find(message_id);
    return entry != outstanding.end() ? entry->second.status : -99;
}

int Publish_Report_Interactor::remove(const std::string &message_id)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto entry = outstanding.find(message_id);
    if (entry == outstanding.end()) {
        log_Syslog(LOG_DEBUG, "Message <%s> not found, can't delete.", message_id.c_str());
        return -99;
    }
    log_Syslog(LOG_DEBUG, "Removing message <%s>", message_id.c_str());
    outstanding.erase(entry);
    return 0;
}

bool Publish_Report_Interactor::busy()
{
    std::lock_guard<std::mutex> lock(mutex);
    return !outstanding.empty();
}

std::string Publish_Report_Interactor::property_value(const std::string &value)
{
    std::string text;
    for (char c : value) {
        if (c == '%') {
            text += "%25";
        } else if (c == '&') {
            text += "%26";
        } else {
            text += c;
        }
    }
    return text;
}

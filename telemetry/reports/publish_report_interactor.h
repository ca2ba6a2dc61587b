// Publishes report payloads to the IoT hub through the cloud link and tracks, per message id,
// whether the hub has confirmed them.
//
// Main publishes the real-time report as "realtime", the operational report as "operational" and
// each forced upload under its request's uuid (an empty id gets a fresh UUID), polls their status
// every pass, acts on a final one and removes the entry; it publishes only while nothing is
// outstanding, so at most one report message is in flight. Statuses: -1 published and not yet
// confirmed, 0 delivered, 1 or more the cloud link's failure result; -99 answers an id without an
// entry and is never stored.
//
// Confirmations arrive through update on the cloud link's own thread as an Observer_Arg
// holding std::pair<std::string, int> (message id, result); ids without an entry (command
// acknowledgements) are ignored. The entry is stored before the message is handed to the cloud
// link, so a confirmation that arrives while put still runs finds it, and it is taken out again
// when the cloud link refuses the message. The mutex guards the map and is never held across put.
// The cloud link is not owned.
//
// A message may carry ended events (their UUIDs, given to publish): its confirmation records them
// through the delivered-events record (set_delivered_events), on disk, before its status turns 0,
// so whatever main does on a delivery comes after the record. The record is written on the cloud
// link's thread without the mutex.
#pragma once

#include "delivered_events.h"
#include "interfaces.h"
#include "observer_arg.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// What the cloud link hands to its confirmation observers: the message id and the hub's result.
using Delivery_Confirmation = std::pair<std::string, int>;

class Publish_Report_Interactor : public Observer_Iface {
public:
    explicit Publish_Report_Interactor(File_Put_Iface *cloud);

    // 0 when the cloud link accepted the message, else its result (-2 too large); an empty id is
    // replaced by a fresh UUID first.
    int publish(const std::string &properties, const std::string &payload, std::string &message_id,
                std::vector<std::string> ended_events = {});
    // Before the first publish.
    void set_delivered_events(Delivered_Events *record) { delivered_events = record; }
    void update(Observable_Iface *source, Observer_Arg *arg) override;
    int status(const std::string &message_id);
    // 0 when an entry was erased, -99 when there was none.
    int remove(const std::string &message_id);
    bool busy();

    // The value as it goes into a properties text ("name=value&..."): '%' and '&' escaped as
    // "%25" and "%26", so that a value holding them stays one property (see File_Put_Iface).
    static std::string property_value(const std::string &value);

private:
    struct Outstanding {
        int status = -1;
        std::vector<std::string> ended_events;
    };
    File_Put_Iface *cloud;
    Delivered_Events *delivered_events = nullptr;
    std::map<std::string, Outstanding> outstanding;
    std::mutex mutex;
};

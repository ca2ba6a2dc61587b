// The splitter: turns an events backlog that did not fit into one report into further uploads.
//
// The operational report's events reader stops at 30000 bytes of events and remembers that it left
// some out. After a delivery (and its clean-up) main runs check_for_update: it first asks the
// schedule about the request it queued last (which lets the schedule answer and forget it), then,
// when the reader left events out, queues a forced upload request {"compressionType": "zlib",
// "removeEvents": true, "triageValidation": true, "uuid": a fresh UUID}. Each delivered part deletes
// its inactive events, so the next read starts with those left out, until nothing is left.
//
// Main's thread only; the schedule takes its own lock. Checker and scheduler are not owned.
#pragma once

#include "interfaces.h"

#include <nlohmann/json.hpp>

class Splitter {
public:
    Splitter(Update_Checker_Iface *checker, Observer_Iface *scheduler);
    // 0 when a new request was queued, -1 when nothing was left out.
    int check_for_update();
    nlohmann::json pending_request() const { return last_request; }

private:
    Update_Checker_Iface *checker;
    Observer_Iface *scheduler;
    nlohmann::json last_request;
};

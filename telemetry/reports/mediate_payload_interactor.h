// The repair of a report that failed validation: every event of "RecordedEvents" that a
// validation error points at as a whole ("<root>[RecordedEvents][<index>]") is removed, so one
// bad event does not stop a whole report.
//
// Removals run from the highest index down, so no removal shifts an index still to be removed;
// each is logged critical with the event's text. Errors deeper inside an event or outside the
// events are left alone: the caller's second validation then fails again and the report is
// dropped for this pass. The caller's validation decides; the count is only informational.
//
// One instance, built at start-up with the operational schema; runs on main's thread, no lock.
// The validator is not owned.
#pragma once

#include "interfaces.h"
#include "report_entity.h"

#include <string>

class Mediate_Payload_Interactor {
public:
    Mediate_Payload_Interactor(std::string schema, Validator_Iface *validator);

    // The number of events removed (possibly 0) with the report's payload replaced by the
    // re-serialised document; -1 with the payload unchanged when no repair was possible.
    int mediate(Report_Entity &report);

private:
    std::string schema;
    Validator_Iface *validator;
};

// The reducer of a report: runs every source, merges their JSON objects and keeps only the
// top-level members that the report schema names under "properties".
//
// Sources are generated on the copies the caller passes, in order; each non-empty payload is
// applied to the merged value as a JSON merge patch (RFC 7386): objects of later sources merge
// member by member at every depth, a null removes a member, anything else (arrays included) is
// replaced whole. A source whose payload is not JSON is skipped with an error line, so one broken
// source never costs the rest of the report. The result is compact JSON, members in byte order of
// their names, or "null" when nothing matched (also for a schema that is not JSON: validation then
// refuses the report).
//
// Runs on the thread that generates the report (main); no state, no lock.
#pragma once

#include "interfaces.h"
#include "report_entity.h"

#include <string>
#include <vector>

class Json_Scanner : public Schema_Scan_Iface {
public:
    std::string scan(std::string schema, std::vector<Report_Entity> sources) override;
};

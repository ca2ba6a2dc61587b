// The generator of a whole report: the report schema, its reducer and the report's sources.
//
// Each generation hands the reducer a copy of the schema and fresh copies of the source records,
// so the records kept here never change; the sources' generators are shared and keep their own
// caches. The result code is left as the caller set it. The report factories build one per report
// at start-up; it runs on main's thread and holds no lock. The reducer is not owned.
#pragma once

#include "interfaces.h"
#include "report_entity.h"

#include <string>
#include <vector>

class Generate_Report_Interactor : public Report_Generator_Iface {
public:
    Generate_Report_Interactor(std::string schema, Schema_Scan_Iface *scanner, std::vector<Report_Entity> sources);

    std::string generate(int *rc) override;

private:
    std::string schema;
    Schema_Scan_Iface *scanner;
    std::vector<Report_Entity> sources;
};

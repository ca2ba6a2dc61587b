#include "generate_report_interactor.h"

Generate_Report_Interactor::Generate_Report_Interactor(std::string schema_text, Schema_Scan_Iface *reducer,
                                                       std::vector<Report_Entity> source_records)
    : schema(std::move(schema_text)), scanner(reducer), sources(std::move(source_records))
{
}

std::string Generate_Report_Interactor::generate(int *)
{
    return scanner->scan(schema, sources);
}

// The validator of a report record: one report schema bound to the JSON Schema checker.
//
// The report factories build one per report over a checker of their own, with the schema text
// read at start-up. Runs on main's thread; no lock. The checker is not owned.
#pragma once

#include "interfaces.h"
#include "json_vali.h"

#include <string>

class Validate_JSON_Interactor : public Report_Validation_Iface {
public:
    Validate_JSON_Interactor(std::string schema, Json_Vali *validator);

    // 0 when the payload conforms to the schema.
    int validate(std::string payload) override;

private:
    std::string schema;
    Json_Vali *validator;
};

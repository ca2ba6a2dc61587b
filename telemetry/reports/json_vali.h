// The agent's JSON Schema checker (draft 7, valijson over nlohmann documents).
//
// Every call parses both texts and builds the schema again; nothing is cached. References to other
// documents ("file://<board path>", or a plain board path) are loaded through the loader pair
// below, under the board root. Types are checked strictly (no conversion between JSON types) and
// every error is collected with its context: "<root>" followed by "[member]" or "[index]" for each
// step into the document, joined without separators.
//
// validate logs the failing payload and one line per error; error_contexts collects the distinct
// contexts of the errors for the repair of reports. Anything valijson throws, while building the
// schema or while validating, fails the call with -1 and one error line. Runs on main's thread;
// no state, no lock.
#pragma once

#include "interfaces.h"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

class Json_Vali : public Validator_Iface {
public:
    // 0 valid; -1 invalid or unusable input.
    int validate(std::string schema, std::string payload) override;
    // Appends each error context not held yet and returns the number of entries; -1 on unusable
    // input.
    int error_contexts(std::string schema, std::string payload, std::vector<std::string> *contexts) override;
};

// The schema parser's loader pair for referenced documents: a parsed document the caller frees
// with free_schema_document, or null (logged) when the file cannot be read or parsed.
const nlohmann::json *fetch_schema_document(const std::string &reference);
void free_schema_document(const nlohmann::json *document);

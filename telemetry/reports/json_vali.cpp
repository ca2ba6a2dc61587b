#include "json_vali.h"

#include "boardroot.h"
#include "json_error.h"
#include "log.h"

#include <algorithm>
#include <fstream>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

namespace {

// Parses both texts, builds the schema and validates: 0 with the errors in results, or -1 after
// logging what made the input unusable.
int run_validation(const std::string &schema_text, const std::string &payload_text,
                   valijson::ValidationResults &results)
{
    nlohmann::json schema_document;
    try {
        schema_document = nlohmann::json::parse(schema_text);
    } catch (const nlohmann::json::exception &error) {
        log_Syslog(LOG_ERR, "Exception when trying to parse fs schema <%s>. Id: %d, At byte: %lu, Message: %s",
                   schema_text.c_str(), error.id, static_cast<unsigned long>(json_error_byte(error)), error.what());
        return -1;
    }
    nlohmann::json target;
    try {
        target = nlohmann::json::parse(payload_text);
    } catch (const nlohmann::json::exception &error) {
        log_Syslog(LOG_ERR, "Exception when trying to parse target doc <%s>. Id: %d, At byte: %lu, Message: %s",
                   payload_text.c_str(), error.id, static_cast<unsigned long>(json_error_byte(error)), error.what());
        return -1;
    }

    valijson::Schema schema;
    try {
        valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
        valijson::adapters::NlohmannJsonAdapter schema_adapter(schema_document);
        parser.populateSchema(schema_adapter, schema, fetch_schema_document, free_schema_document);
    } catch (const std::exception &error) {
        log_Syslog(LOG_ERR, "Exception when trying to populate schema. Message: %s", error.what());
        return -1;
    }

    // A pattern that the regular expression library cannot compile, or a value too long for it,
    // throws while validating: the payload then counts as unusable.
    try {
        valijson::Validator validator(valijson::Validator::kStrongTypes);
        valijson::adapters::NlohmannJsonAdapter target_adapter(target);
        validator.validate(schema, target_adapter, &results);
    } catch (const std::exception &error) {
        log_Syslog(LOG_ERR, "Exception when trying to validate payload. Message: %s", error.what());
        return -1;
    }
    return 0;
}

std::string joined(const std::vector<std::string> &context)
{
    std::string text;
    for (const std::string &step : context) {
        text += step;
    }
    return text;
}

} // namespace

int Json_Vali::validate(std::string schema, std::string payload)
{
    valijson::ValidationResults results;
    if (run_validation(schema, payload, results) != 0) {
        return -1;
    }
    if (results.numErrors() == 0) {
        return 0;
    }
    log_Syslog(LOG_ERR, "When validating payload <%s>", payload.c_str());
    unsigned number = 1;
    for (const auto &error : results) {
        std::string line = number == 1 ? "Json validation failure. " : "Json validation failure cont. ";
        line += "Error #" + std::to_string(number) + ". " + "Context: " + joined(error.context) + ". " +
                "Description: " + error.description + ".";
        log_Syslog(LOG_ERR, "%s", line.c_str());
        ++number;
    }
    return -1;
}

int Json_Vali::error_contexts(std::string schema, std::string payload, std::vector<std::string> *contexts)
{
    valijson::ValidationResults results;
    if (run_validation(schema, payload, results) != 0) {
        return -1;
    }
    for (const auto &error : results) {
        std::string context = joined(error.context);
        if (std::find(contexts->begin(), contexts->end(), context) == contexts->end()) {
            log_Syslog(LOG_DEBUG, "Found context <%s>", context.c_str());
            contexts->push_back(context);
        }
    }
    return static_cast<int>(contexts->size());
}

const nlohmann::json *fetch_schema_document(const std::string &reference)
{
    const std::string scheme = "file://";
    std::string path = reference.compare(0, scheme.size(), scheme) == 0 ? reference.substr(scheme.size()) : reference;
    std::ifstream in(boardroot_Path(path), std::ios::binary);
    if (in.is_open()) {
        try {
            return new nlohmann::json(nlohmann::json::parse(in));
        } catch (const nlohmann::json::exception &) {
        }
    }
    log_Syslog(LOG_ERR, "Failed to get json file <%s>", reference.c_str());
    return nullptr;
}

void free_schema_document(const nlohmann::json *document)
{
    delete document;
}

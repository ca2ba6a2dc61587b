#include "json_scanner.h"

#include "json_error.h"
#include "log.h"

#include <nlohmann/json.hpp>

std::string Json_Scanner::scan(std::string schema, std::vector<Report_Entity> sources)
{
    nlohmann::json merged;
    for (Report_Entity &source : sources) {
        source.generate();
        const std::string payload = source.payload();
        if (payload.empty()) {
            continue;
        }
        try {
            merged.merge_patch(nlohmann::json::parse(payload));
        } catch (const nlohmann::json::exception &error) {
            log_Syslog(LOG_ERR, "Skipping report source '%s' that is not JSON <%s>. Id: %d, At byte: %lu, Message: %s",
                       source.label().c_str(), payload.c_str(), error.id, static_cast<unsigned long>(json_error_byte(error)),
                       error.what());
        }
    }

    nlohmann::json properties;
    try {
        nlohmann::json document = nlohmann::json::parse(schema);
        if (document.is_object() && document.contains("properties")) {
            properties = document["properties"];
        }
    } catch (const nlohmann::json::exception &error) {
        log_Syslog(LOG_ERR, "Exception when trying to parse report schema <%s>. Id: %d, At byte: %lu, Message: %s",
                   schema.c_str(), error.id, static_cast<unsigned long>(json_error_byte(error)), error.what());
    }

    nlohmann::json report;
    if (properties.is_object() && merged.is_object()) {
        for (auto property = properties.begin(); property != properties.end(); ++property) {
            auto member = merged.find(property.key());
            if (member != merged.end()) {
                report[property.key()] = *member;
            }
        }
    }
    return report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

#include "mediate_payload_interactor.h"

#include "json_error.h"
#include "log.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

Mediate_Payload_Interactor::Mediate_Payload_Interactor(std::string schema_text, Validator_Iface *checker)
    : schema(std::move(schema_text)), validator(checker)
{
}

int Mediate_Payload_Interactor::mediate(Report_Entity &report)
{
    const std::string payload = report.payload();
    std::vector<std::string> contexts;
    const int count = validator->error_contexts(schema, payload, &contexts);

    nlohmann::json document;
    try {
        document = nlohmann::json::parse(payload);
    } catch (const nlohmann::json::exception &error) {
        log_Syslog(LOG_ERR,
                   "Exception when trying to parse operational payload document <%s>. Id: %d, At byte: %lu, Message: %s",
                   payload.c_str(), error.id, static_cast<unsigned long>(json_error_byte(error)), error.what());
        return -1;
    }
    if (!document.is_object()) {
        return -1;
    }
    auto events = document.find("RecordedEvents");
    if (events == document.end() || !events->is_array() || count <= 0) {
        return -1;
    }

    // Events are validated in index order: reversed, the removals run from the highest index.
    std::reverse(contexts.begin(), contexts.end());
    const std::string marker = "<root>[RecordedEvents][";
    int removed = 0;
    for (const std::string &context : contexts) {
        size_t at = context.find(marker);
        if (at == std::string::npos) {
            continue;
        }
        const std::string rest = context.substr(at + marker.size());
        if (rest.empty() || rest.find(']') != rest.size() - 1) {
            continue;
        }
        const std::string index_text = rest.substr(0, rest.size() - 1);
        int index = 0;
        try {
            index = std::stoi(index_text);
        } catch (const std::invalid_argument &error) {
            log_Syslog(LOG_ERR, "Exception when trying to convert index to number <%s>, <%s>", index_text.c_str(),
                       error.what());
            return -1;
        } catch (const std::out_of_range &error) {
            log_Syslog(LOG_ERR, "Exception when trying to remove index <%s>, <%s>", index_text.c_str(), error.what());
            return -1;
        }
        // An index the array does not hold fails the repair as a removal error would.
        if (index < 0 || static_cast<size_t>(index) >= events->size()) {
            log_Syslog(LOG_ERR, "Exception when trying to remove index <%s>, <%s>", index_text.c_str(),
                       "index outside the events");
            return -1;
        }
        const std::string text = (*events)[static_cast<size_t>(index)].dump(-1, ' ', false,
                                                                              nlohmann::json::error_handler_t::replace);
        events->erase(static_cast<size_t>(index));
        log_Syslog(LOG_CRIT, "Removing non-conforming event <%s>", text.c_str());
        ++removed;
    }
    report.set_payload(document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return removed;
}

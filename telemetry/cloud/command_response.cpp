#include "command_response.h"

#include "json_error.h"
#include "log.h"
#include "status_vocabulary.h"

#include <nlohmann/json.hpp>
#include <syslog.h>

std::string make_command_response(Timestamp_Holder *timestamp, int status, int detail, const std::string &text,
                                  const std::string &message_uuid)
{
    nlohmann::ordered_json reply;
    reply["StatusCode"] = status;
    reply["StatusDetail"] = command_status_detail_name(detail);
    reply["StatusDetailCode"] = detail;
    std::string message = command_status_detail_message(detail);
    if (!text.empty()) {
        message += ". " + text;
    }
    reply["message"] = message;
    reply["message_timestamp"] = timestamp != nullptr ? timestamp->timestamp() : std::string();
    reply["metadata"] = nlohmann::ordered_json::object();
    reply["metadata"]["message_UUID"] =
        message_uuid.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(message_uuid);
    reply["status"] = command_status_name(status);
    return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string work_queue_to_json(const std::vector<std::string> &queue)
{
    nlohmann::json array = nlohmann::json::array();
    for (const std::string &document : queue) {
        try {
            array.push_back(nlohmann::json::parse(document));
        } catch (const nlohmann::json::exception &error) {
            log_Syslog(LOG_ERR, "Failed to parse device work vector item <%s>. Id: %d, At byte: %lu, Message: %s",
                       document.c_str(), error.id, static_cast<unsigned long>(json_error_byte(error)), error.what());
            break;
        }
    }
    return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

int work_queue_from_json(const std::string &text, std::vector<std::string> &queue)
{
    queue.clear();
    nlohmann::json array;
    try {
        array = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception &error) {
        log_Syslog(LOG_ERR, "Exception when trying to parse serialized work queue <%s>. Id: %d, At byte: %lu, Message: %s",
                   text.c_str(), error.id, static_cast<unsigned long>(json_error_byte(error)), error.what());
        return -1;
    }
    if (!array.is_array()) {
        log_Syslog(LOG_ERR, "Exception when trying to parse serialized work queue <%s>. Id: %d, At byte: %lu, Message: %s",
                   text.c_str(), 0, 0ul, "not an array");
        return -1;
    }
    for (const nlohmann::json &document : array) {
        queue.push_back(document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    return 0;
}

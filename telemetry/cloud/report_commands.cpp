// The report commands of Cmd_Topic: UPLOAD_HOURS (a forced operational upload through the
// operational schedule) and REMOVE_ALL_EVENTS (the delivered-event clean-up run on the machine's
// whole event list). Both run on the command worker's thread; the schedule takes its own lock, the
// deletions block the worker for one request per inactive event.
#include "command_frame.h"
#include "command_response.h"
#include "command_table.h"
#include "json_error.h"
#include "log.h"
#include "observer_arg.h"
#include "remove_events_interactor.h"
#include "report_entity.h"
#include "status_vocabulary.h"

#include <nlohmann/json.hpp>

#include <regex>

namespace {

std::string frame_parse_text(const std::string &message, const nlohmann::json::exception &error)
{
    return "Command payload <" + message + ">. Id: " + std::to_string(error.id) +
           ", At byte: " + std::to_string(json_error_byte(error)) + ", Message: " + error.what();
}

} // namespace

std::string Cmd_Topic::upload_hours(std::string &message, Observer_Iface *observer, Observable_Iface *source)
{
    nlohmann::json request = {{"compressionType", "none"}, {"triageValidation", false}, {"removeEvents", false}};
    nlohmann::json document;
    std::string reply;
    if (command_frame_parse(timestamp, message, "upload hours", document, reply) != 0) {
        return reply;
    }
    const std::string uuid = command_frame_uuid(document);
    if (document.is_object() && document.contains("parameters") && document["parameters"].is_array()) {
        static const char pattern[] = "^(none|zlib)$";
        // Never destroyed: the agent's threads may still use it while the program exits.
        static const std::regex &compression_pattern = *new std::regex(pattern, std::regex::ECMAScript);
        for (const nlohmann::json &element : document["parameters"]) {
            if (!element.is_object()) {
                continue;
            }
            if (element.contains("compression") && element["compression"].is_string()) {
                const std::string value = element["compression"].get<std::string>();
                if (!std::regex_match(value, compression_pattern)) {
                    log_Syslog(LOG_ERR, "Upload hours param <%s> failed regex check <%s>", value.c_str(), pattern);
                    return make_command_response(timestamp, COMMAND_STATUS_FAILURE,
                                                 COMMAND_STATUS_DETAIL_PARAM_COMPRESSION_FAIL_REGEX, "", uuid);
                }
                request["compressionType"] = value;
            }
            if (element.contains("removeEvents") && element["removeEvents"].is_boolean()) {
                request["removeEvents"] = element["removeEvents"];
            }
            if (element.contains("triageValidation") && element["triageValidation"].is_boolean()) {
                request["triageValidation"] = element["triageValidation"];
            }
        }
    }
    request["uuid"] = uuid;

    Observer_Arg arg;
    arg.value = request;
    observer->update(source, &arg);
    bool failed = false;
    const std::string answer = arg.getString(&failed);
    if (failed) {
        log_Syslog(LOG_ERR, "Failed to get string argument from schedule interactor <%s>", arg.error().c_str());
        return make_command_response(timestamp, COMMAND_STATUS_FAILURE, COMMAND_STATUS_DETAIL_ARGUMENT_FAILED, "", uuid);
    }
    if (answer == "SUCCESS") {
        return make_command_response(timestamp, COMMAND_STATUS_SUCCESS, COMMAND_STATUS_DETAIL_PAYLOAD_SENT, "", uuid);
    }
    if (answer == "FAILED") {
        return make_command_response(timestamp, COMMAND_STATUS_FAILURE, COMMAND_STATUS_DETAIL_PAYLOAD_FAIL_SEND, "",
                                     uuid);
    }
    if (answer == "WAIT") {
        return make_command_response(timestamp, COMMAND_STATUS_WAIT, COMMAND_STATUS_DETAIL_NONE, "", uuid);
    }
    return std::string();
}

std::string Cmd_Topic::remove_all_events(std::string &message, Observer_Iface *, Observable_Iface *)
{
    nlohmann::json document;
    std::string reply;
    if (command_frame_parse(timestamp, message, "remove all events", document, reply) != 0) {
        return reply;
    }
    const std::string uuid = command_frame_uuid(document);
    std::string text;
    if (events_reader == nullptr || events_reader->read(text) != 0) {
        log_Syslog(LOG_ERR, "Failed to get events resource <%s>", text.c_str());
        return make_command_response(timestamp, COMMAND_STATUS_FAILURE, COMMAND_STATUS_DETAIL_HISTOGRAM_FAIL_RETRIEVE,
                                     "", uuid);
    }
    nlohmann::json events;
    try {
        events = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception &error) {
        log_Syslog(LOG_ERR, "Exception when trying to parse events <%s>. Id: %d, At byte: %lu, Message: %s", text.c_str(),
                   error.id, static_cast<unsigned long>(json_error_byte(error)), error.what());
        return make_command_response(timestamp, COMMAND_STATUS_FAILURE, COMMAND_STATUS_DETAIL_HISTOGRAM_PARSE_FAIL,
                                     frame_parse_text(message, error), uuid);
    }
    Report_Entity report;
    report.set_payload(events.dump());
    Json_UUID_Scanner scanner;
    Remove_Resource_UUID remover(events_writer);
    Remove_Events_Interactor cleanup(&scanner, &remover);
    const int removed = cleanup.remove_inactive(report);
    return make_command_response(timestamp, COMMAND_STATUS_SUCCESS, COMMAND_STATUS_DETAIL_NONE,
                                 "removed <" + std::to_string(removed) + "> events", uuid);
}

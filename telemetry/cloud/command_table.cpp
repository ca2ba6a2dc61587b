#include "command_table.h"

#include "azure_cloud.h"
#include "command_response.h"
#include "log.h"
#include "status_vocabulary.h"

#include <nlohmann/json.hpp>
#include <syslog.h>

Cmd_Topic::Cmd_Topic(Timestamp_Holder *timestamp) : timestamp(timestamp) {}

std::string command_parse_failure(Timestamp_Holder *timestamp, const std::string &message, int id, size_t byte,
                                  const std::string &what, const std::string &uuid)
{
    const std::string text = "Command payload <" + message + ">. Id: " + std::to_string(id) +
                             ", At byte: " + std::to_string(byte) + ", Message: " + what;
    log_Syslog(LOG_ERR, "%s", text.c_str());
    return make_command_response(timestamp, COMMAND_STATUS_FAILURE, COMMAND_STATUS_DETAIL_PARSE_FAIL, text, uuid);
}

std::string Cmd_Topic::test(std::string &message, Observer_Iface *, Observable_Iface *)
{
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(message);
    } catch (const nlohmann::json::parse_error &error) {
        return command_parse_failure(timestamp, message, error.id, error.byte, error.what(), "");
    }
    std::string uuid;
    const auto metadata = document.find("metadata");
    if (document.is_object() && metadata != document.end() && metadata->is_object()) {
        const auto found = metadata->find("message_UUID");
        if (found != metadata->end() && found->is_string()) {
            uuid = found->get<std::string>();
        }
    }
    return make_command_response(timestamp, COMMAND_STATUS_SUCCESS, COMMAND_STATUS_DETAIL_HELLO_WORLD, "", uuid);
}

Command_Map make_command_map(Cmd_Topic *topic, Observer_Iface *scheduler, Observer_Iface *connector)
{
    Command_Map map;
    Observer_Iface *const SCHEDULER = scheduler;
    Observer_Iface *const CONNECTOR = connector;
    (void)CONNECTOR; // bound by the rows of the connect interactor's commands
#define COMMAND_ROW(name, handler, observer)                                                                            \
    map.emplace(name, [topic, bound = observer](std::string &message, Observable_Iface *source) {                     \
        return topic->handler(message, bound, source);                                                                 \
    });
#include "command_table.def"
    (void)SCHEDULER;
    return map;
}

void build_command_table(Azure_Cloud *cloud, Timestamp_Holder *timestamp, Observer_Iface *scheduler,
                         Observer_Iface *connector)
{
    static Cmd_Topic topic(timestamp);
    attach_upload_clients(&topic);
    cloud->set_command_map(make_command_map(&topic, scheduler, connector));
}

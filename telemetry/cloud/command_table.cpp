#include "command_table.h"

#include "azure_cloud.h"
#include "command_frame.h"
#include "command_response.h"
#include "log.h"
#include "status_vocabulary.h"

#include <nlohmann/json.hpp>
#include <syslog.h>

Cmd_Topic::Cmd_Topic(Timestamp_Holder *timestamp) : timestamp(timestamp) {}

std::string Cmd_Topic::test(std::string &message, Observer_Iface *, Observable_Iface *)
{
    nlohmann::json document;
    std::string reply;
    if (command_frame_parse(timestamp, message, "test", document, reply) != 0) {
        return reply;
    }
    return make_command_response(timestamp, COMMAND_STATUS_SUCCESS, COMMAND_STATUS_DETAIL_HELLO_WORLD, "",
                                 command_frame_uuid(document));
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

void attach_command_clients(Cmd_Topic *topic, Service_Clients &clients)
{
    topic->parameters_reader = clients.make_client(WS_RESOURCE_PARAMETERS);
    topic->images_reader = clients.make_client(WS_RESOURCE_IMAGES);
    topic->image_reboot_writer = clients.make_images_writer("reboot");
    topic->events_writer = clients.make_client(WS_RESOURCE_EVENTS);
    topic->reset_writer = clients.make_images_writer("reset");
    topic->histograms_reader = clients.make_client(WS_RESOURCE_HISTOGRAMS);
    topic->events_reader = clients.make_client(WS_RESOURCE_EVENTS);
    topic->params_reader = clients.make_client(WS_RESOURCE_PARAMETERS);
}

void build_command_table(Azure_Cloud *cloud, Cmd_Topic *topic, Observer_Iface *scheduler, Observer_Iface *connector)
{
    topic->load_net_stat_settings();
    topic->store_progress = [cloud](const std::string &document) { return cloud->store_running_command(document); };
    cloud->set_command_map(make_command_map(topic, scheduler, connector));
}

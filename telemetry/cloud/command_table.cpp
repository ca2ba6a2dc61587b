#include "command_table.h"

#include "azure_cloud.h"
#include "command_frame.h"
#include "command_response.h"
#include "curl_data_transfer.h"
#include "exp_backoff.h"
#include "machine_service.h"
#include "ws_images.h"
#include "ws_parameters.h"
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

void build_command_table(Azure_Cloud *cloud, Timestamp_Holder *timestamp, Observer_Iface *scheduler,
                         Observer_Iface *connector)
{
    static Cmd_Topic topic(timestamp);
    attach_upload_clients(&topic);
    // The handlers' clients of the machine application's web service, for the life of the process.
    static const Service_Address service = machine_service_address();
    static Curl_Data_Transfer transfer;
    static Exp_Backoff backoff(1, 16, BACKOFF_CAP_AT_MAX | BACKOFF_JITTER);
    static WS_Parameters parameters(service.host, service.port, &transfer, WS_RESOURCE_PARAMETERS, "/data", &backoff,
                                    WS_NO_SPLIT);
    static WS_Parameters images(service.host, service.port, &transfer, WS_RESOURCE_IMAGES, "/data", &backoff,
                                WS_NO_SPLIT);
    static WS_Images image_reboot(service.host, service.port, &transfer, &backoff, "reboot");
    topic.parameters_reader = &parameters;
    topic.images_reader = &images;
    topic.image_reboot_writer = &image_reboot;
    topic.load_net_stat_settings();
    // REMOVE_ALL_EVENTS deletes through a writer of its own.
    static Curl_Data_Transfer events_transfer;
    static Exp_Backoff events_backoff(1, 16, BACKOFF_CAP_AT_MAX | BACKOFF_JITTER);
    static WS_Parameters events_writer(service.host, service.port, &events_transfer, WS_RESOURCE_EVENTS, "/data",
                                       &events_backoff, WS_NO_SPLIT);
    topic.events_writer = &events_writer;
    cloud->set_command_map(make_command_map(&topic, scheduler, connector));
}

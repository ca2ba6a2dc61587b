// The composition of the report pipelines: the factories that wire the operational, real-time and
// twin reports, the publisher, the schema repair, the delivered-event clean-up and the period
// watchdog, each called once by main after the device identity has been read and before the main
// loop starts.
//
// Report_Pipelines keeps every object a factory builds (readers, back-offs, HTTP transfers, scans,
// sources, scanner, validators, compressors, clocks) until it is destroyed, in reverse order of
// creation, so a test can build the whole graph more than once in one process. The products come
// back by value and live on the caller's side; their records share the generators kept here.
//
// Every machine-application reader comes from the clients' factory (service_clients.h) with its
// own HTTP transfer and back-off; nothing but the arguments is shared between two factories. The
// report's own timestamp reads the agent's timestamp form (none: UTC). Every source is generated once while it is built (so start-up reads each once:
// web-service requests, AT commands, the wifi and cell scans and the schema file); a report whose
// schema file does not read gets no validator ("Failed to get schema <%s>"), so it never passes
// validation until the agent is restarted with a readable schema.
//
// Main's thread only. The network manager, the AT channel, the events reader, the real-time events
// source and the cloud link are the caller's and not owned.
#pragma once

#include "device_identity.h"
#include "get_network_interactor.h"
#include "interfaces.h"
#include "iso8601_time.h"
#include "machine_service.h"
#include "mediate_payload_interactor.h"
#include "period_watchdog_interactor.h"
#include "publish_report_interactor.h"
#include "realtime_events.h"
#include "remove_events_interactor.h"
#include "report_entity.h"
#include "report_sources.h"
#include "service_clients.h"
#include "set_watchdog.h"
#include "ws_parameters.h"

#include <memory>
#include <utility>
#include <vector>

class Report_Pipelines {
public:
    explicit Report_Pipelines(const Service_Address &service = machine_service_address(),
                              const Timestamp_Form *form = nullptr);
    ~Report_Pipelines();
    Report_Pipelines(const Report_Pipelines &) = delete;
    Report_Pipelines &operator=(const Report_Pipelines &) = delete;

    // events_reader: the events resource at "/data" with the 30000-byte split limit.
    Report_Entity make_operational_report(Device_Identity identity, Get_Network_Interactor *network,
                                          AT_Drv_Iface *at, WS_Parameters *events_reader);
    Report_Entity make_realtime_report(Device_Identity identity, Get_Network_Interactor *network, AT_Drv_Iface *at,
                                       Realtime_Events *realtime);
    Report_Entity make_twin_report();
    // Over the cloud link's message port, kept here; main then adds the publisher to the link's
    // observers.
    Publish_Report_Interactor *make_publish_report_interactor(File_Put_Iface *cloud);
    Mediate_Payload_Interactor make_schema_mediation();
    Remove_Events_Interactor make_sent_events_cleanup();
    // Over a reader of Telemetry/OperationalDataUploadIntervalSeconds, an "azure_sdk" feeder and the
    // hub link's state.
    Period_Watchdog_Interactor make_period_watchdog(Watchdog_Feeders &feeders, std::function<bool()> link_up);

    // The labels of a report's sources in list order, as the last report factory built them.
    const std::vector<Report_Entity> &last_sources() const { return sources; }

private:
    template <class T, class... Args> T *keep(Args &&...args)
    {
        auto object = std::make_shared<T>(std::forward<Args>(args)...);
        owned.push_back(object);
        return object.get();
    }
    // A reader or writer of the machine application, with its own transfer and back-off.
    WS_Parameters *client(WS_Resource resource, const std::string &path, int split_limit = WS_NO_SPLIT);
    // A source record: name (unless empty), generator, one generation.
    Report_Entity source(Report_Generator_Iface *generator, const char *label);
    // Compressor "ZLIB" and the validator over the schema file, into the product.
    void finish(Report_Entity &product, const char *schema_path, const char *missing_message, bool compressed);
    Report_Entity build_report(const Device_Identity &identity, Get_Network_Interactor *network, AT_Drv_Iface *at,
                               Report_Generator_Iface *events_source, bool named);

    Service_Address service;
    const Timestamp_Form *form;
    Service_Clients clients;
    Archived_Files archived_files;
    std::vector<Report_Entity> sources;
    std::vector<std::shared_ptr<void>> owned;
};

#include "report_composition.h"

#include "compression.h"
#include "generate_report_interactor.h"
#include "get_modem_ident.h"
#include "get_timestamp.h"
#include "iso8601_time.h"
#include "iw_scrape.h"
#include "json_scanner.h"
#include "json_vali.h"
#include "linux_time.h"
#include "log.h"
#include "modem_id.h"
#include "network_report_sources.h"
#include "read_json_file.h"
#include "report_compression.h"
#include "scan_cell.h"
#include "scan_wifi.h"
#include "validate_json_interactor.h"
#include "zlib_compression.h"

namespace {

const char OPERATIONAL_SCHEMA[] = "/opt/vrd/schema.json";
const char TWIN_SCHEMA[] = "/opt/vrd/TwinSchema.json";

} // namespace

Report_Pipelines::Report_Pipelines(const Service_Address &address, const Timestamp_Form *timestamp_form)
    : service(address), form(timestamp_form), clients(address)
{
}

Report_Pipelines::~Report_Pipelines()
{
    while (!owned.empty()) {
        owned.pop_back();
    }
}

WS_Parameters *Report_Pipelines::client(WS_Resource resource, const std::string &path, int split_limit)
{
    return clients.make_client(resource, path, split_limit);
}

Report_Entity Report_Pipelines::source(Report_Generator_Iface *generator, const char *label)
{
    Report_Entity *record = keep<Report_Entity>();
    if (label != nullptr) {
        record->set_name(label);
    }
    record->set_generator(generator);
    record->generate();
    return *record;
}

void Report_Pipelines::finish(Report_Entity &product, const char *schema_path, const char *missing_message,
                              bool compressed)
{
    if (compressed) {
        Zlib_Compression *zlib = keep<Zlib_Compression>();
        Compression *compression = keep<Compression>(zlib, zlib);
        product.add_compressor(keep<Report_Compression>(compression), "ZLIB");
    }
    Json_Vali *checker = keep<Json_Vali>();
    std::string schema;
    if (Read_Json_File(schema_path, "").read(schema) != 0) {
        log_Syslog(LOG_ERR, missing_message, schema.c_str());
        return;
    }
    product.set_validator(keep<Validate_JSON_Interactor>(schema, checker));
}

Report_Entity Report_Pipelines::build_report(const Device_Identity &identity, Get_Network_Interactor *network,
                                             AT_Drv_Iface *at, Report_Generator_Iface *events_source, bool named)
{
    auto label = [named](const char *text) { return named ? text : nullptr; };
    Report_Entity product;

    Scan_Cell *cell = keep<Scan_Cell>(at);
    Iw_Scrape *scraper = keep<Iw_Scrape>();
    Scan_Wifi *wifi = keep<Scan_Wifi>(scraper);
    Report_Entity wifi_list = source(keep<Location_Update_Interactor>(cell, wifi), label("wifi list"));
    Report_Entity strength_list = source(keep<Get_Network_Cell_Strength>(network), label("strength list"));
    Modem_Id *modem = keep<Modem_Id>(at, service);
    Report_Entity modem_list = source(keep<Get_Modem_Ident>(modem), label("modem id list"));
    WS_Parameters *parameters_1 = client(WS_RESOURCE_PARAMETERS, "/data");
    Report_Entity parameters_list = source(keep<Get_Data_Resource>(parameters_1, SECRETS_MASKED), label("parameters list"));
    Report_Entity files_list = source(keep<Get_Archived_Count>(&archived_files), label("fs files list"));
    WS_Parameters *parameters_2 = client(WS_RESOURCE_PARAMETERS, "/data");
    Report_Entity hours_list = source(keep<Get_MachineMeter>(parameters_2), label("hours list"));
    Report_Entity type_list = source(keep<Get_Network_Type>(network), label("network type list"));
    Linux_Time *wall_clock = keep<Linux_Time>();
    ISO8601_Time *iso_time = keep<ISO8601_Time>(wall_clock, form);
    Get_Timestamp *timestamp = keep<Get_Timestamp>(iso_time);
    Report_Entity self_list = source(keep<Report_Identity>(identity, timestamp), label("self list"));
    Report_Entity events_list = source(events_source, label("events list"));
    Report_Entity schema = source(keep<Get_Data_Resource>(keep<Read_Json_File>(OPERATIONAL_SCHEMA, "")),
                                  label("schema"));

    Json_Scanner *scanner = keep<Json_Scanner>();
    sources = {self_list,       wifi_list,   strength_list, modem_list, parameters_list,
               events_list,     files_list,  hours_list,    type_list};
    product.set_generator(keep<Generate_Report_Interactor>(schema.payload(), scanner, sources));
    finish(product, OPERATIONAL_SCHEMA, "Failed to get schema <%s>", true);
    return product;
}

Report_Entity Report_Pipelines::make_operational_report(Device_Identity identity, Get_Network_Interactor *network,
                                                        AT_Drv_Iface *at, WS_Parameters *events_reader)
{
    return build_report(identity, network, at, keep<Get_Data_Resource>(events_reader), true);
}

Report_Entity Report_Pipelines::make_realtime_report(Device_Identity identity, Get_Network_Interactor *network,
                                                     AT_Drv_Iface *at, Realtime_Events *realtime)
{
    return build_report(identity, network, at, realtime, false);
}

Report_Entity Report_Pipelines::make_twin_report()
{
    Report_Entity product;
    Report_Entity parameters =
        source(keep<Get_Data_Resource>(client(WS_RESOURCE_PARAMETERS, "/data"), SECRETS_MASKED), nullptr);
    Report_Entity images = source(keep<Get_Twin_Images>(client(WS_RESOURCE_IMAGES, "/data")), nullptr);
    Report_Entity schema = source(keep<Get_Data_Resource>(keep<Read_Json_File>(TWIN_SCHEMA, "")), nullptr);
    Json_Scanner *scanner = keep<Json_Scanner>();
    sources = {parameters, images};
    product.set_generator(keep<Generate_Report_Interactor>(schema.payload(), scanner, sources));
    finish(product, TWIN_SCHEMA, "Failed to get Twin schema <%s>", false);
    return product;
}

Publish_Report_Interactor *Report_Pipelines::make_publish_report_interactor(File_Put_Iface *cloud)
{
    return keep<Publish_Report_Interactor>(cloud);
}

Mediate_Payload_Interactor Report_Pipelines::make_schema_mediation()
{
    Json_Vali *checker = keep<Json_Vali>();
    std::string schema;
    if (Read_Json_File(OPERATIONAL_SCHEMA, "").read(schema) != 0) {
        log_Syslog(LOG_ERR, "Failed to get schema <%s>", schema.c_str());
        schema.clear();
    }
    return Mediate_Payload_Interactor(schema, checker);
}

Remove_Events_Interactor Report_Pipelines::make_sent_events_cleanup()
{
    WS_Parameters *writer = client(WS_RESOURCE_EVENTS, "/data");
    Json_UUID_Scanner *scanner = keep<Json_UUID_Scanner>();
    Remove_Resource_UUID *remover = keep<Remove_Resource_UUID>(static_cast<Settings_Writer_Iface *>(writer));
    return Remove_Events_Interactor(scanner, remover);
}

Period_Watchdog_Interactor Report_Pipelines::make_period_watchdog(Watchdog_Feeders &feeders,
                                                                  std::function<bool()> link_up)
{
    WS_Parameters *reader =
        client(WS_RESOURCE_PARAMETERS, "/data/Telemetry/OperationalDataUploadIntervalSeconds");
    Set_Watchdog *feeder = keep<Set_Watchdog>(feeders.make_watchdog_azure_sdk());
    return Period_Watchdog_Interactor(reader, feeder, std::move(link_up));
}

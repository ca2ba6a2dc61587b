// corvatel, the telemetry agent: the composition root.
//
// main builds the agent's long-lived objects on its own stack, in the start-up order below, and
// never returns: the agent has no shutdown path, SIGTERM ends it with the default action and the
// machine application starts it again. Factories keep what they build in composition objects
// (Watchdog_Feeders, Network_Manager_Composition, Report_Pipelines), so the graph can be built
// twice in one test process. The last step is the main loop (main_loop.h), once a second for ever.
#include "agent_process.h"
#include "app_state_interactor.h"
#include "application_state_mgr.h"
#include "at_command.h"
#include "azure_cloud.h"
#include "azure_tpm_register.h"
#include "cellular_network_time.h"
#include "clock.h"
#include "command_table.h"
#include "connect_interactor.h"
#include "curl_data_transfer.h"
#include "device_fota.h"
#include "device_identity.h"
#include "emergency_powd_cell.h"
#include "exp_backoff.h"
#include "expiration_time.h"
#include "get_modem_ident.h"
#include "get_timestamp.h"
#include "iso8601_time.h"
#include "linux_fs_file.h"
#include "linux_time.h"
#include "log.h"
#include "machine_service.h"
#include "main_loop.h"
#include "mediate_payload_interactor.h"
#include "modem_id.h"
#include "monotonic_time.h"
#include "network_manager_factory.h"
#include "publish_report_interactor.h"
#include "read_json_file.h"
#include "realtime_events.h"
#include "register_tpm_interactor.h"
#include "remove_events_interactor.h"
#include "report_composition.h"
#include "resource_signal.h"
#include "send_report_scheduled.h"
#include "set_watchdog.h"
#include "splitter.h"
#include "time_sync_interactor.h"
#include "ws_images.h"
#include "ws_parameters.h"

#include <functional>
#include <thread>

int main(int argc, char **argv)
{
    const Service_Address service = machine_service_address();

    // The signal thread's reader of the event list; its transfer is also the split events
    // reader's, once the reports exist.
    Curl_Data_Transfer events_transfer;
    Exp_Backoff events_backoff(1, 16, BACKOFF_CAP_AT_MAX | BACKOFF_JITTER);
    WS_Parameters events_reader(service.host, service.port, &events_transfer, WS_RESOURCE_EVENTS, "/data",
                                &events_backoff, WS_NO_SPLIT);
    Resource_Signal resource_signal(&events_reader);
    Watchdog_Feeders feeders(service);
    Set_Watchdog sig_hdlr_feeder = feeders.make_watchdog_sig_hdlr();
    Set_Watchdog net_mgr_feeder = feeders.make_watchdog_net_mgr();

    handle_command_line(argc, argv);
    daemonize();

    // Never joined: the agent ends only by a signal.
    std::thread signal_thread(sig_hdlr_thread, std::ref(resource_signal), std::ref(sig_hdlr_feeder), 60);
    log_Syslog(LOG_ERR, "App started.");

    // The modem's one AT channel, shared by everything that talks to the modem; the constructor
    // tries the multiplexer's channel for about 10 s and leaves it to the first exchange otherwise.
    At_Command at_channel("/dev/chn/2");
    Emergency_Powd_Cell power_down_cell(&at_channel);
    resource_signal.power_down = &power_down_cell;

    // The network-time schedule, from this start.
    Monotonic_Time time_clock;
    const int64_t time_start = time_clock.now();
    Curl_Data_Transfer time_transfer;
    Exp_Backoff time_backoff(1, 16, BACKOFF_CAP_AT_MAX | BACKOFF_JITTER);
    WS_Parameters time_period(service.host, service.port, &time_transfer, WS_RESOURCE_PARAMETERS,
                              "/data/Telemetry/NetworkTimeUpdateInterval", &time_backoff, WS_NO_SPLIT);
    Expiration_Time time_expiry(&time_clock);
    Send_Report_Scheduled time_schedule(time_start, &time_clock, &time_expiry, &time_period);

    // The network's time from the modem, the source of the time sync.
    Cellular_Network_Time network_time(&at_channel);
    System_Clock_Setter clock_setter;
    Time_Sync_Interactor time_sync(&network_time, &clock_setter);

    // The network manager keeps the uplink from its own thread, never joined; the composition
    // makes the wifi and modem pins outputs before the thread's first pass.
    Network_Manager_Composition network_composition(service);
    Get_Network_Interactor &network_manager = network_composition.make_network_manager(&at_channel, &net_mgr_feeder);
    std::thread network_thread([&network_manager] { network_manager.run(); });

    // The clock from the network before anything is stamped: two tries, then on without it.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (time_sync.sync() == 0) {
            break;
        }
        log_Syslog(LOG_CRIT, "Failed to sync time (check internet connection).");
        clock_Sleep_us(5 * 1000000ull);
    }

    // The modem's identity into the machine's parameters, once.
    {
        Modem_Id modem_id(&at_channel, service);
        Get_Modem_Ident modem_ident(&modem_id);
        if (modem_ident.refresh() != 0) {
            log_Syslog(LOG_ERR, "Failed to set ICCID/IMEI parameters!");
        }
        clock_Sleep_us(10 * 1000000ull);
    }

    // Nothing goes on without an uplink.
    while (!network_manager.connected()) {
        log_Syslog(LOG_INFO, "Connecting Network Manager...");
        clock_Sleep_us(1000000);
    }

    // The board's TPM registered with the provisioning service under the configured ID scopes;
    // its collaborators are needed only here.
    {
        Curl_Data_Transfer transfer;
        Exp_Backoff parameters_backoff(1, 16, BACKOFF_CAP_AT_MAX | BACKOFF_JITTER);
        WS_Parameters parameters(service.host, service.port, &transfer, WS_RESOURCE_PARAMETERS, "/data",
                                 &parameters_backoff, WS_NO_SPLIT);
        Read_Json_File config_reader(AZURE_CLOUD_CONFIG_PATH, "");
        Azure_TPM_Register registrar;
        Exp_Backoff registration_backoff(1, 1800, BACKOFF_CAP_AT_MAX | BACKOFF_JITTER);
        Register_TPM_Interactor registration(&parameters, &parameters, &registrar, &config_reader,
                                             &registration_backoff);
        run_provisioning_loop([&registration] { return registration.ensure_registered(); });
    }

    // The application state, written atomically and readable by the agent only.
    Linux_FS_File data_files("/mnt/data", LINUX_FS_ATOMIC_PRIVATE);
    Read_Json_File state_reader("/mnt/data/corvatel_state.json", "");
    Application_State_Mgr state_manager(&state_reader, &data_files);
    App_State_Interactor app_state(&state_manager);

    Set_Watchdog azure_sdk_feeder = feeders.make_watchdog_azure_sdk();
    Set_Watchdog fota_feeder = feeders.make_watchdog_fota();
    Set_Watchdog worker_feeder = feeders.make_watchdog_worker();

    // The report pipelines' composition: it keeps what its factories build for the whole run.
    Report_Pipelines report_pipelines(service);
    // Keeps "azure_sdk" fed while the operational period is 0 and no confirmations come.
    Period_Watchdog_Interactor period_watchdog = report_pipelines.make_period_watchdog(feeders);

    // The firmware jobs' collaborators: the image list (read by the status document), the image
    // route that takes the staged files, and the timestamp of the job's log lines. The firmware
    // thread starts with the cloud link.
    Curl_Data_Transfer fota_images_transfer;
    Exp_Backoff fota_images_backoff(1, 16, BACKOFF_CAP_AT_MAX | BACKOFF_JITTER);
    WS_Parameters fota_status_reader(service.host, service.port, &fota_images_transfer, WS_RESOURCE_IMAGES,
                                     "/data/image", &fota_images_backoff, WS_NO_SPLIT);
    Exp_Backoff fota_writer_backoff(1, 16, BACKOFF_CAP_AT_MAX | BACKOFF_JITTER);
    WS_Images fota_image_writer(service.host, service.port, &fota_images_transfer, &fota_writer_backoff, "update");
    Linux_Time fota_time;
    Curl_Data_Transfer fota_time_transfer;
    Exp_Backoff fota_time_backoff(1, 16, BACKOFF_CAP_AT_MAX | BACKOFF_JITTER);
    WS_Parameters fota_time_reader(service.host, service.port, &fota_time_transfer, WS_RESOURCE_PARAMETERS, "/data",
                                   &fota_time_backoff, WS_NO_SPLIT);
    ISO8601_Time fota_clock(&fota_time, &fota_time_reader);
    Curl_Data_Transfer fota_list_transfer;
    Exp_Backoff fota_list_backoff(1, 16, BACKOFF_CAP_AT_MAX | BACKOFF_JITTER);
    WS_Parameters fota_images_reader(service.host, service.port, &fota_list_transfer, WS_RESOURCE_IMAGES,
                                     "/data/image", &fota_list_backoff, WS_NO_SPLIT);
    Device_FOTA device_fota(&fota_status_reader, &fota_image_writer, &fota_clock, &fota_images_reader,
                            &state_manager);

    // The cloud's timestamps: the wall clock in the format the machine's parameter asks for.
    Curl_Data_Transfer timestamp_transfer;
    Exp_Backoff timestamp_backoff(1, 16, BACKOFF_CAP_AT_MAX | BACKOFF_JITTER);
    WS_Parameters timestamp_reader(service.host, service.port, &timestamp_transfer, WS_RESOURCE_PARAMETERS, "/data",
                                   &timestamp_backoff, WS_NO_SPLIT);
    Linux_Time timestamp_clock;
    ISO8601_Time timestamp_time(&timestamp_clock, &timestamp_reader);
    Timestamp_Holder timestamp_holder(&timestamp_time);

    // The hub link: its parameter writes and reads go to the machine application, and every
    // connect registers the TPM again; its device twin reads and writes the machine's parameters
    // through clients of its own at the service's address.
    Curl_Data_Transfer cloud_transfer;
    Exp_Backoff cloud_backoff(1, 16, BACKOFF_CAP_AT_MAX | BACKOFF_JITTER);
    WS_Parameters cloud_parameters(service.host, service.port, &cloud_transfer, WS_RESOURCE_PARAMETERS, "/data",
                                   &cloud_backoff, WS_NO_SPLIT);
    Azure_TPM_Register cloud_registrar;
    Azure_Cloud cloud(&state_manager, &azure_sdk_feeder, &fota_feeder, &worker_feeder, &timestamp_holder,
                      {&cloud_parameters, &cloud_parameters, &cloud_registrar, &service});

    // Desired "fota" jobs go to the firmware executor; an interrupted one is resumed first.
    cloud.set_fota_job_slot(
        Fota_Job_Slot{&device_fota.job_mutex, &device_fota.pending_job, &device_fota.job_ready});
    apply_app_state_rule(app_state, state_manager, APP_STATE_RESTORE_SECONDS, [&cloud] {
        cloud.restore_fota_state();
        cloud.restore_twin_state();
        cloud.restore_command_state();
    });

    // The operational report's schedule, from this start.
    Monotonic_Time operational_clock;
    const int64_t operational_start = operational_clock.now();
    Curl_Data_Transfer operational_transfer;
    Exp_Backoff operational_backoff(1, 16, BACKOFF_CAP_AT_MAX | BACKOFF_JITTER);
    WS_Parameters operational_period(service.host, service.port, &operational_transfer, WS_RESOURCE_PARAMETERS,
                                     "/data/Telemetry/OperationalDataUploadIntervalSeconds", &operational_backoff,
                                     WS_NO_SPLIT);
    Expiration_Time operational_expiry(&operational_clock);
    Send_Report_Scheduled operational_schedule(operational_start, &operational_clock, &operational_expiry,
                                               &operational_period);

    // Delivery confirmations reach the publisher through the cloud's observers. It joins them
    // before the first connect: the hub client's thread walks that list without a lock.
    Publish_Report_Interactor publisher = report_pipelines.make_publish_report_interactor(&cloud);
    cloud.observers.push_back(&publisher);

    Connect_Interactor connector(&cloud);
    build_command_table(&cloud, &timestamp_holder, &operational_schedule, &connector);
    // Blocks until the hub takes the connection; each connect starts the command worker.
    connector.connect_with_retry();
    // The one firmware thread of the process, reporting each job's status to the cloud.
    device_fota.start(&cloud);

    Device_Identity identity = read_device_identity(service);

    // The operational report's events, at most 30000 bytes of them per report (the splitter
    // queues the rest); it shares the signal thread's transfer.
    Exp_Backoff split_events_backoff(1, 16, BACKOFF_CAP_AT_MAX | BACKOFF_JITTER);
    WS_Parameters split_events_reader(service.host, service.port, &events_transfer, WS_RESOURCE_EVENTS, "/data",
                                      &split_events_backoff, 30000);
    Report_Entity operational_report =
        report_pipelines.make_operational_report(identity, &network_manager, &at_channel, &split_events_reader);

    // The real-time events, fed by the signal thread's event notifications.
    Curl_Data_Transfer realtime_transfer;
    Exp_Backoff realtime_parameters_backoff(1, 16, BACKOFF_CAP_AT_MAX | BACKOFF_JITTER);
    WS_Parameters realtime_parameters(service.host, service.port, &realtime_transfer, WS_RESOURCE_PARAMETERS, "/data",
                                      &realtime_parameters_backoff, WS_NO_SPLIT);
    Exp_Backoff realtime_events_backoff(1, 16, BACKOFF_CAP_AT_MAX | BACKOFF_JITTER);
    WS_Parameters realtime_events_reader(service.host, service.port, &realtime_transfer, WS_RESOURCE_EVENTS, "/data",
                                         &realtime_events_backoff, WS_NO_SPLIT);
    Monotonic_Time realtime_clock;
    Expiration_Time realtime_expiry(&realtime_clock);
    Realtime_Events realtime_events(&realtime_parameters, &realtime_clock, &realtime_expiry, &realtime_events_reader);
    Report_Entity realtime_report =
        report_pipelines.make_realtime_report(identity, &network_manager, &at_channel, &realtime_events);
    Report_Entity twin_report = report_pipelines.make_twin_report();

    Splitter operational_splitter(&split_events_reader, &operational_schedule);
    Splitter realtime_splitter(&realtime_events_reader, &realtime_events);

    // The twin report's schedule, from this start.
    Monotonic_Time twin_clock;
    const int64_t twin_start = twin_clock.now();
    Curl_Data_Transfer twin_transfer;
    Exp_Backoff twin_backoff(1, 16, BACKOFF_CAP_AT_MAX | BACKOFF_JITTER);
    WS_Parameters twin_period(service.host, service.port, &twin_transfer, WS_RESOURCE_PARAMETERS,
                              "/data/Telemetry/ShadowUploadIntervalSeconds", &twin_backoff, WS_NO_SPLIT);
    Expiration_Time twin_expiry(&twin_clock);
    Send_Report_Scheduled twin_schedule(twin_start, &twin_clock, &twin_expiry, &twin_period);

    resource_signal.register_observer(&cloud, RESOURCE_PARAMETERS);
    resource_signal.register_observer(&realtime_events, RESOURCE_EVENTS);

    Mediate_Payload_Interactor mediation = report_pipelines.make_schema_mediation();
    Remove_Events_Interactor sent_events_cleanup = report_pipelines.make_sent_events_cleanup();

    Set_Watchdog main_feeder = feeders.make_watchdog_main();
    Main_Loop_Parts loop_parts;
    loop_parts.publisher = &publisher;
    loop_parts.operational_report = &operational_report;
    loop_parts.realtime_report = &realtime_report;
    loop_parts.twin_report = &twin_report;
    loop_parts.operational_schedule = &operational_schedule;
    loop_parts.twin_schedule = &twin_schedule;
    loop_parts.time_schedule = &time_schedule;
    loop_parts.realtime = &realtime_events;
    loop_parts.operational_splitter = &operational_splitter;
    loop_parts.realtime_splitter = &realtime_splitter;
    loop_parts.cleanup = &sent_events_cleanup;
    loop_parts.mediation = &mediation;
    loop_parts.period_watchdog = &period_watchdog;
    loop_parts.time_sync = &time_sync;
    loop_parts.main_feeder = &main_feeder;
    loop_parts.fota_feeder = &fota_feeder;
    loop_parts.twin_sync = [&cloud](Report_Entity &report) { cloud.sync_reported_twin(report); };
    loop_parts.serial = identity.serial();
    Main_Loop main_loop(loop_parts);
    log_Syslog(LOG_NOTICE, "Main loop started (serial <%s>, board id <%s>)", identity.serial().c_str(),
               identity.board_id().c_str());
    main_loop.run();
}

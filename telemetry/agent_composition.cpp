#include "agent_composition.h"

#include "agent_folder.h"
#include "boardroot.h"
#include "log.h"

Agent_Composition::Agent_Composition(const Service_Address &address)
    : service(address), clients(address), feeders(address)
{
    // The signal thread's reader of the event list.
    signal_events_reader = clients.make_client(WS_RESOURCE_EVENTS);
    resource_signal = std::make_unique<Resource_Signal>(signal_events_reader);
    sig_hdlr_feeder = std::make_unique<Set_Watchdog>(feeders.make_watchdog_sig_hdlr());
    net_mgr_feeder = std::make_unique<Set_Watchdog>(feeders.make_watchdog_net_mgr());
    // The agent's timestamps; the form is read in build_cloud, once the machine can be reached.
    timestamp_form = std::make_unique<Timestamp_Form>(clients.make_client(WS_RESOURCE_PARAMETERS));
    wall_clock = std::make_unique<Linux_Time>();
    timestamps = std::make_unique<ISO8601_Time>(wall_clock.get(), timestamp_form.get());
    timestamp_holder = std::make_unique<Timestamp_Holder>(timestamps.get());
}

Agent_Composition::~Agent_Composition()
{
    // The threads that use the graph go first: the firmware thread, then the cloud link's.
    if (device_fota) {
        device_fota->stop();
    }
    cloud.reset();
}

void Agent_Composition::build_modem(AT_Drv_Iface *at)
{
    power_down_cell = std::make_unique<Emergency_Powd_Cell>(at);
    resource_signal->power_down = power_down_cell.get();

    // The network-time schedule, from this start.
    time_clock = std::make_unique<Monotonic_Time>();
    const int64_t time_start = time_clock->now();
    time_expiry = std::make_unique<Expiration_Time>(time_clock.get());
    time_schedule = std::make_unique<Send_Report_Scheduled>(
        time_start, time_clock.get(), time_expiry.get(),
        clients.make_client(WS_RESOURCE_PARAMETERS, "/data/Telemetry/NetworkTimeUpdateInterval"));

    // The network's time from the modem, the source of the time sync.
    network_time = std::make_unique<Cellular_Network_Time>(at);
    clock_setter = std::make_unique<System_Clock_Setter>();
    time_sync = std::make_unique<Time_Sync_Interactor>(network_time.get(), clock_setter.get());

    // The network manager; the composition makes the wifi and modem pins outputs before the
    // thread's first pass.
    network_composition = std::make_unique<Network_Manager_Composition>(service);
    network_manager = &network_composition->make_network_manager(at, net_mgr_feeder.get());
}

void Agent_Composition::build_cloud(Register_TPM_Iface *registrar)
{
    // The timestamp form, then on the signal thread at each parameter change.
    timestamp_form->refresh();
    resource_signal->register_observer(timestamp_form.get(), RESOURCE_PARAMETERS);

    // The application state, written atomically and readable by the agent only.
    data_files = std::make_unique<Linux_FS_File>("/mnt/data", LINUX_FS_ATOMIC_PRIVATE);
    state_reader = std::make_unique<Read_Json_File>("/mnt/data/corvatel_state.json", "");
    state_manager = std::make_unique<Application_State_Mgr>(state_reader.get(), data_files.get(), timestamps.get());
    state_manager->watch_space(boardroot_Path("/mnt/data"));
    app_state = std::make_unique<App_State_Interactor>(state_manager.get());

    azure_sdk_feeder = std::make_unique<Set_Watchdog>(feeders.make_watchdog_azure_sdk());
    fota_feeder = std::make_unique<Set_Watchdog>(feeders.make_watchdog_fota());
    worker_feeder = std::make_unique<Set_Watchdog>(feeders.make_watchdog_worker());

    // The report pipelines' composition: it keeps what its factories build for the whole run.
    report_pipelines = std::make_unique<Report_Pipelines>(service, timestamp_form.get());
    // Keeps "azure_sdk" fed while the operational period is 0 (no confirmations come) and the hub
    // link stands; the cloud link, made below, tells.
    period_watchdog = std::make_unique<Period_Watchdog_Interactor>(
        report_pipelines->make_period_watchdog(feeders, [this] { return cloud && cloud->hub_link_up(); }));

    // The firmware jobs' collaborators (the firmware thread's): the image list (read by the status
    // document), the image route that takes the staged files, and the agent's timestamps for the
    // job's log lines. The firmware thread starts with the cloud link.
    device_fota = std::make_unique<Device_FOTA>(clients.make_client(WS_RESOURCE_IMAGES, "/data/image"),
                                                clients.make_images_writer("update"), timestamps.get(),
                                                clients.make_client(WS_RESOURCE_IMAGES, "/data/image"),
                                                state_manager.get());
    // Each image change of the machine application may free what a job staged for it.
    fota_stage_sweep = std::make_unique<Fota_Stage_Sweep>(device_fota.get());
    resource_signal->register_observer(fota_stage_sweep.get(), RESOURCE_IMAGES);

    // The hub link: its parameter reads (construction) and writes (construction, then its own
    // thread) go to the machine application through its client, and every connect registers the
    // TPM again; its device twin reads and writes the machine's parameters through clients of its
    // own at the service's address.
    if (registrar == nullptr) {
        cloud_registrar = std::make_unique<Azure_TPM_Register>();
        registrar = cloud_registrar.get();
    }
    WS_Parameters *cloud_parameters = clients.make_client(WS_RESOURCE_PARAMETERS);
    cloud = std::make_unique<Azure_Cloud>(state_manager.get(), azure_sdk_feeder.get(), fota_feeder.get(),
                                          worker_feeder.get(), timestamp_holder.get(),
                                          Azure_Cloud_Links{cloud_parameters, cloud_parameters, registrar, &service});

    // Desired "fota" jobs go to the firmware executor.
    Device_FOTA *fota = device_fota.get();
    cloud->set_fota_job_slot(Fota_Job_Slot{&fota->job_mutex, &fota->pending_job, &fota->job_ready,
                                           [fota](const std::string &job) { fota->keep_job(job); }});

    // The operational report's schedule, from this start.
    operational_clock = std::make_unique<Monotonic_Time>();
    const int64_t operational_start = operational_clock->now();
    operational_expiry = std::make_unique<Expiration_Time>(operational_clock.get());
    operational_schedule = std::make_unique<Send_Report_Scheduled>(
        operational_start, operational_clock.get(), operational_expiry.get(),
        clients.make_client(WS_RESOURCE_PARAMETERS, "/data/Telemetry/OperationalDataUploadIntervalSeconds"));

    // Delivery confirmations reach the publisher through the cloud's observers. It joins them
    // before the first connect: the hub client's thread walks that list without a lock.
    publisher = report_pipelines->make_publish_report_interactor(cloud.get());
    // A record the data partition cannot take waits in the agent's folder on /tmp.
    agent_folder_ready();
    delivered_events = std::make_unique<Delivered_Events>(state_manager.get(), DELIVERED_EVENTS_SPARE);
    publisher->set_delivered_events(delivered_events.get());
    cloud->observers.push_back(publisher);

    // The command handlers, on the command worker's thread with clients of their own.
    connector = std::make_unique<Connect_Interactor>(cloud.get());
    command_topic = std::make_unique<Cmd_Topic>(timestamp_holder.get());
    attach_command_clients(command_topic.get(), clients);
    build_command_table(cloud.get(), command_topic.get(), operational_schedule.get(), connector.get());
}

bool Agent_Composition::restore_state()
{
    Azure_Cloud &link = *cloud;
    Device_FOTA &firmware = *device_fota;
    link.restore_desired_state();
    link.restore_ended_commands();
    const bool restored = apply_app_state_rule(
        *app_state, *state_manager, APP_STATE_RESTORE_SECONDS,
        [&link] {
            link.restore_fota_state();
            link.restore_twin_state();
            link.restore_command_state();
        },
        [&link, &firmware] {
            // The firmware status not yet confirmed first: the end of a job discarded now
            // follows it.
            link.discard_twin_state();
            firmware.discard_stored_job(&link);
            link.discard_command_state();
        },
        {DESIRED_STATE_KEY, FOTA_DONE_KEY, COMMANDS_DONE_KEY, DELIVERED_EVENTS_KEY});
    link.store_commands();
    return restored;
}

Main_Loop &Agent_Composition::build_main_loop(const Device_Identity &identity, Get_Network_Interactor *network,
                                              AT_Drv_Iface *at)
{
    // The operational report's events, at most 30000 bytes of them per report (the splitter
    // queues the rest).
    split_events_reader = clients.make_client(WS_RESOURCE_EVENTS, "/data", 30000);
    operational_report = std::make_unique<Report_Entity>(
        report_pipelines->make_operational_report(identity, network, at, split_events_reader));

    // The real-time events, fed by the signal thread's event notifications.
    WS_Parameters *realtime_events_reader = clients.make_client(WS_RESOURCE_EVENTS);
    realtime_clock = std::make_unique<Monotonic_Time>();
    realtime_expiry = std::make_unique<Expiration_Time>(realtime_clock.get());
    realtime_events = std::make_unique<Realtime_Events>(clients.make_client(WS_RESOURCE_PARAMETERS),
                                                        realtime_clock.get(), realtime_expiry.get(),
                                                        realtime_events_reader);
    realtime_report = std::make_unique<Report_Entity>(
        report_pipelines->make_realtime_report(identity, network, at, realtime_events.get()));
    twin_report = std::make_unique<Report_Entity>(report_pipelines->make_twin_report());

    operational_splitter = std::make_unique<Splitter>(split_events_reader, operational_schedule.get());
    realtime_splitter = std::make_unique<Splitter>(realtime_events_reader, realtime_events.get());

    // The twin report's schedule, from this start.
    twin_clock = std::make_unique<Monotonic_Time>();
    const int64_t twin_start = twin_clock->now();
    twin_expiry = std::make_unique<Expiration_Time>(twin_clock.get());
    twin_schedule = std::make_unique<Send_Report_Scheduled>(
        twin_start, twin_clock.get(), twin_expiry.get(),
        clients.make_client(WS_RESOURCE_PARAMETERS, "/data/Telemetry/ShadowUploadIntervalSeconds"));

    resource_signal->register_observer(cloud.get(), RESOURCE_PARAMETERS);
    resource_signal->register_observer(realtime_events.get(), RESOURCE_EVENTS);

    mediation = std::make_unique<Mediate_Payload_Interactor>(report_pipelines->make_schema_mediation());
    sent_events_cleanup = std::make_unique<Remove_Events_Interactor>(report_pipelines->make_sent_events_cleanup());
    // The hub confirmed them before the restart: deleted before the first report can carry them.
    const std::vector<std::string> delivered_before = delivered_events->previous();
    if (!delivered_before.empty()) {
        log_Syslog(LOG_NOTICE, "Deleting %zu events of a report confirmed before the restart",
                   delivered_before.size());
        sent_events_cleanup->remove_listed(delivered_before);
    }
    delivered_events->clear();

    main_feeder = std::make_unique<Set_Watchdog>(feeders.make_watchdog_main());
    Main_Loop_Parts parts;
    parts.publisher = publisher;
    parts.operational_report = operational_report.get();
    parts.realtime_report = realtime_report.get();
    parts.twin_report = twin_report.get();
    parts.operational_schedule = operational_schedule.get();
    parts.twin_schedule = twin_schedule.get();
    parts.time_schedule = time_schedule.get();
    parts.realtime = realtime_events.get();
    parts.operational_splitter = operational_splitter.get();
    parts.realtime_splitter = realtime_splitter.get();
    parts.cleanup = sent_events_cleanup.get();
    parts.delivered_events = delivered_events.get();
    parts.mediation = mediation.get();
    parts.period_watchdog = period_watchdog.get();
    parts.time_sync = time_sync.get();
    parts.main_feeder = main_feeder.get();
    parts.fota_feeder = fota_feeder.get();
    Azure_Cloud *link = cloud.get();
    parts.twin_sync = [link](Report_Entity &report) { link->sync_reported_twin(report); };
    parts.twin_retry = [link] { link->retry_reported_twin(clock_Monotonic_ns()); };
    parts.serial = identity.serial();
    main_loop = std::make_unique<Main_Loop>(parts);
    return *main_loop;
}

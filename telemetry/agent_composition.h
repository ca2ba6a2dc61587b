// The agent's object graph: every long-lived object of corvatel, built by main (the composition
// root) in its start-up order, and by tests that want the same graph without the process around it.
//
// Agent_Composition keeps what its steps build as members, destroyed in reverse order of building,
// so a test can build the graph more than once in one process. The steps, in main's order:
//   construction    the clients' factory, the change notification with its events reader and the
//                   thread watchdog feeders of the signal and network-manager threads;
//   build_modem     over the AT channel: the modem's emergency power-down, the network time with
//                   its schedule and the network manager (its thread is main's to start);
//   build_cloud     the application state over "/mnt/data", the firmware jobs, the cloud link with
//                   its command table, the operational schedule, the publisher and the connect
//                   loop (connecting and starting the firmware thread are main's);
//   restore_state   start-up's rule over the previous run's state file, before the first connect;
//   build_main_loop the ended events a confirmed report carried before a restart deleted; the
//                   reports, their schedules and splitters, the change observers and the main
//                   loop itself.
//
// Every thread gets its own clients of the machine application from the factory (one per
// resource and thread, see service_clients.h); nothing that says "one thread at a time" is handed
// to two threads. The agent's timestamps are one ISO8601_Time over the wall clock and the
// timestamp form, which build_cloud reads once and the signal thread refreshes at each parameter
// change: any thread may stamp, none waits for the web service to do so. The members are public:
// main and the tests reach the parts through them. Steps run on the thread that builds the graph;
// each runs once, in order. Destroying the composition stops the firmware thread and the cloud
// link's threads first.
#pragma once

#include "app_state_interactor.h"
#include "application_state_mgr.h"
#include "azure_cloud.h"
#include "azure_tpm_register.h"
#include "cellular_network_time.h"
#include "clock.h"
#include "command_table.h"
#include "connect_interactor.h"
#include "delivered_events.h"
#include "device_fota.h"
#include "device_identity.h"
#include "emergency_powd_cell.h"
#include "expiration_time.h"
#include "get_timestamp.h"
#include "iso8601_time.h"
#include "linux_fs_file.h"
#include "linux_time.h"
#include "main_loop.h"
#include "mediate_payload_interactor.h"
#include "monotonic_time.h"
#include "network_manager_factory.h"
#include "period_watchdog_interactor.h"
#include "publish_report_interactor.h"
#include "read_json_file.h"
#include "realtime_events.h"
#include "remove_events_interactor.h"
#include "report_composition.h"
#include "resource_signal.h"
#include "send_report_scheduled.h"
#include "service_clients.h"
#include "set_watchdog.h"
#include "splitter.h"
#include "time_sync_interactor.h"

#include <memory>

class Agent_Composition {
public:
    explicit Agent_Composition(const Service_Address &service = machine_service_address());
    ~Agent_Composition();
    Agent_Composition(const Agent_Composition &) = delete;
    Agent_Composition &operator=(const Agent_Composition &) = delete;

    void build_modem(AT_Drv_Iface *at);
    // registrar: the TPM registration before every connect; null for the agent's own.
    void build_cloud(Register_TPM_Iface *registrar = nullptr);
    // What was done is known after any restart (the desired version applied, the commands and
    // firmware jobs that ended); an interrupted firmware job, the unconfirmed reported documents
    // and the stored commands are restored after a run of at least APP_STATE_RESTORE_SECONDS.
    // After a quicker restart what was pending is not done, but each command and job ends with a
    // failure the cloud sees, and the firmware status the hub has not confirmed still goes.
    // Returns whether the state was restored.
    bool restore_state();
    Main_Loop &build_main_loop(const Device_Identity &identity, Get_Network_Interactor *network, AT_Drv_Iface *at);

    Service_Address service;
    Service_Clients clients;
    Watchdog_Feeders feeders;

    // Construction.
    std::unique_ptr<Resource_Signal> resource_signal;
    std::unique_ptr<Set_Watchdog> sig_hdlr_feeder;
    std::unique_ptr<Set_Watchdog> net_mgr_feeder;
    std::unique_ptr<Timestamp_Form> timestamp_form;
    std::unique_ptr<Linux_Time> wall_clock;
    std::unique_ptr<ISO8601_Time> timestamps;
    std::unique_ptr<Timestamp_Holder> timestamp_holder;

    // build_modem.
    std::unique_ptr<Emergency_Powd_Cell> power_down_cell;
    std::unique_ptr<Monotonic_Time> time_clock;
    std::unique_ptr<Expiration_Time> time_expiry;
    std::unique_ptr<Send_Report_Scheduled> time_schedule;
    std::unique_ptr<Cellular_Network_Time> network_time;
    std::unique_ptr<System_Clock_Setter> clock_setter;
    std::unique_ptr<Time_Sync_Interactor> time_sync;
    std::unique_ptr<Network_Manager_Composition> network_composition;
    Get_Network_Interactor *network_manager = nullptr;

    // build_cloud.
    std::unique_ptr<Linux_FS_File> data_files;
    std::unique_ptr<Read_Json_File> state_reader;
    std::unique_ptr<Application_State_Mgr> state_manager;
    std::unique_ptr<App_State_Interactor> app_state;
    std::unique_ptr<Set_Watchdog> azure_sdk_feeder;
    std::unique_ptr<Set_Watchdog> fota_feeder;
    std::unique_ptr<Set_Watchdog> worker_feeder;
    std::unique_ptr<Report_Pipelines> report_pipelines;
    std::unique_ptr<Period_Watchdog_Interactor> period_watchdog;
    std::unique_ptr<Device_FOTA> device_fota;
    std::unique_ptr<Fota_Stage_Sweep> fota_stage_sweep;
    std::unique_ptr<Azure_TPM_Register> cloud_registrar;
    std::unique_ptr<Azure_Cloud> cloud;
    std::unique_ptr<Monotonic_Time> operational_clock;
    std::unique_ptr<Expiration_Time> operational_expiry;
    std::unique_ptr<Send_Report_Scheduled> operational_schedule;
    Publish_Report_Interactor *publisher = nullptr;
    std::unique_ptr<Delivered_Events> delivered_events;
    std::unique_ptr<Connect_Interactor> connector;
    std::unique_ptr<Cmd_Topic> command_topic;

    // build_main_loop.
    std::unique_ptr<Report_Entity> operational_report;
    std::unique_ptr<Monotonic_Time> realtime_clock;
    std::unique_ptr<Expiration_Time> realtime_expiry;
    std::unique_ptr<Realtime_Events> realtime_events;
    std::unique_ptr<Report_Entity> realtime_report;
    std::unique_ptr<Report_Entity> twin_report;
    std::unique_ptr<Splitter> operational_splitter;
    std::unique_ptr<Splitter> realtime_splitter;
    std::unique_ptr<Monotonic_Time> twin_clock;
    std::unique_ptr<Expiration_Time> twin_expiry;
    std::unique_ptr<Send_Report_Scheduled> twin_schedule;
    std::unique_ptr<Mediate_Payload_Interactor> mediation;
    std::unique_ptr<Remove_Events_Interactor> sent_events_cleanup;
    std::unique_ptr<Set_Watchdog> main_feeder;
    std::unique_ptr<Main_Loop> main_loop;

private:
    // The events reader of the signal thread, and the split reader of the operational report's
    // events (main's thread).
    WS_Parameters *signal_events_reader = nullptr;
    WS_Parameters *split_events_reader = nullptr;
};

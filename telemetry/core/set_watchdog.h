// The agent's thread watchdog feeders and the factories that build them.
//
// The machine application holds a deadline per agent thread name and stops (and later restarts)
// the agent when a thread has not reported in time. A thread reports by feeding its flag: one
// POST of {"value":"true"} to "/pipe/telem_watchdog/<name>/update" through a web-service writer,
// with the writer's pattern checks, 5 tries and back-off. A failed feed is logged and ignored; the
// thread feeds again at its next pass. The agent keeps no deadlines of its own.
//
// Names, builders and feeding threads:
//   "main"      start-up          the main loop, once per pass
//   "fota"      start-up          the main loop, right after "main" (also handed to the hub client)
//   "sig_hdlr"  start-up          the signal thread, before each wait for a signal
//   "net_mgr"   start-up          the network-manager thread, once per pass
//   "worker"    start-up          the command worker, once per pass
//   "azure_sdk" start-up and the  the hub client's callbacks on the cloud library's thread, and the
//               period watcher    operational-period check on the main thread
//
// Watchdog_Feeders is the composition object of the factories: every feeder it builds gets a
// writer of its own from the clients' factory (its own transfer and back-off, service_clients.h),
// so a feeder belongs to the one thread that feeds it and no feed takes a lock; the two
// "azure_sdk" feeders (the cloud link's thread and the period watcher on main's) are two feeders.
// A feed blocks its thread for the writer's whole try loop. The object must outlive every feeder
// it built.
#pragma once

#include "interfaces.h"
#include "machine_service.h"
#include "service_clients.h"

#include <string>

class Set_Watchdog {
public:
    Set_Watchdog(Settings_Writer_Iface *writer, std::string name);

    // One feed: 0, or -1 after logging "Write flag failed: <...>".
    int feed();

private:
    Settings_Writer_Iface *writer;
    std::string name;
};

class Watchdog_Feeders {
public:
    explicit Watchdog_Feeders(const Service_Address &address);
    ~Watchdog_Feeders();
    Watchdog_Feeders(const Watchdog_Feeders &) = delete;
    Watchdog_Feeders &operator=(const Watchdog_Feeders &) = delete;

    Set_Watchdog make_watchdog_main();
    Set_Watchdog make_watchdog_fota();
    Set_Watchdog make_watchdog_sig_hdlr();
    Set_Watchdog make_watchdog_net_mgr();
    Set_Watchdog make_watchdog_worker();
    // Called twice (the cloud link and the period watcher): two feeders, each with its writer.
    Set_Watchdog make_watchdog_azure_sdk();

private:
    Set_Watchdog make(const char *name);

    Service_Clients clients;
};

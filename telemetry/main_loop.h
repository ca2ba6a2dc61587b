// The agent's main loop: once a second it polls the delivery of the real-time, operational and
// forced uploads, acts on each outcome, starts at most one new upload, lets the twin report and the
// network time run when due, asks the cloud link to retry a kept reported document, and every
// 60th pass re-reads the schedules' periods.
//
// A pass, in order: the statuses of "realtime", "operational" and the current forced key; the
// "main" and "fota" flags fed; a delivered report's inactive events deleted (from the copy taken
// right after its generation) and its splitter run, a failed one retried 120 s later (a failed
// forced upload is finished with its status instead); then, while no message is outstanding, the
// first of: a due real-time report, a waiting forced request, a due operational report with no
// forced request waiting. Every report travels generate, snapshot, validate, one repair and a
// second validation (forced reports get no repair), compression "ZLIB" (forced ones only when they
// ask for "zlib") and publish with the message properties "version=v2&compressed=true&type=recorded
// &serial=<serial>" ("compressed=false" for an uncompressed forced report). A report goes out with
// the UUIDs of the ended events it carries (a forced one only when it asks for their removal): the
// publisher records them on disk at the hub's confirmation, and main clears the record once it has
// deleted them.
//
// Main's thread only; every collaborator guards what other threads share (the publisher its
// outstanding messages, the schedules their forced queue, the real-time source its pending events).
// Time goes through the clock seam (run sleeps 1 s after each pass). Nothing here is owned; the
// twin synchronisation is the cloud link's, handed in as a function (none: the twin step is not
// run).
#pragma once

#include "delivered_events.h"
#include "mediate_payload_interactor.h"
#include "period_watchdog_interactor.h"
#include "publish_report_interactor.h"
#include "realtime_events.h"
#include "remove_events_interactor.h"
#include "report_entity.h"
#include "send_report_scheduled.h"
#include "set_watchdog.h"
#include "splitter.h"
#include "time_sync_interactor.h"

#include <functional>
#include <string>

struct Main_Loop_Parts {
    Publish_Report_Interactor *publisher = nullptr;
    Report_Entity *operational_report = nullptr;
    Report_Entity *realtime_report = nullptr;
    Report_Entity *twin_report = nullptr;
    Send_Report_Scheduled *operational_schedule = nullptr;
    Send_Report_Scheduled *twin_schedule = nullptr;
    Send_Report_Scheduled *time_schedule = nullptr;
    Realtime_Events *realtime = nullptr;
    Splitter *operational_splitter = nullptr;
    Splitter *realtime_splitter = nullptr;
    Remove_Events_Interactor *cleanup = nullptr;
    // The record of a confirmed report's ended events, cleared once they are deleted (none: not kept).
    Delivered_Events *delivered_events = nullptr;
    Mediate_Payload_Interactor *mediation = nullptr;
    Period_Watchdog_Interactor *period_watchdog = nullptr;
    Time_Sync_Interactor *time_sync = nullptr;
    Set_Watchdog *main_feeder = nullptr;
    Set_Watchdog *fota_feeder = nullptr;
    // The cloud link's reported-twin synchronisation with the twin report.
    std::function<void(Report_Entity &)> twin_sync;
    // The cloud link's retry of a kept reported document, asked every pass (none: not asked).
    std::function<void()> twin_retry;
    // The device serial for the message properties.
    std::string serial;
};

class Main_Loop {
public:
    explicit Main_Loop(Main_Loop_Parts parts);

    // One pass without its sleep.
    void pass();
    // Passes one second apart, for ever.
    [[noreturn]] void run();

    std::string compressed_properties() const;
    std::string uncompressed_properties() const;

    const std::string &forced_key() const { return forced; }
    int pass_count() const { return pass_counter; }
    const Report_Entity &realtime_snapshot() const { return realtime_sent; }
    const Report_Entity &operational_snapshot() const { return operational_sent; }
    const Report_Entity &forced_snapshot() const { return forced_sent; }

private:
    // Validation with one repair; false when the report is still invalid.
    bool validate_with_repair(Report_Entity &report, const char *invalid, const char *uncorrected);
    void upload_realtime();
    void upload_forced();
    void upload_operational();
    // The deletions of a delivered report's ended events done: the record goes.
    void clear_delivered();

    Main_Loop_Parts parts;
    std::string realtime_key = "realtime";
    std::string operational_key = "operational";
    std::string forced;
    Report_Entity realtime_sent;
    Report_Entity operational_sent;
    Report_Entity forced_sent;
    int pass_counter = 0;
};

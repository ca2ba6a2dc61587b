/*
 * Settles uploads sent in earlier passes, then starts at most one new one. An upload function
 * generates a report, keeps a copy in its snapshot member and hands the payload to the publisher
 * under a key. A later pass reads the status under that key and, on 0, can delete the ended events
 * listed in the kept copy. A new upload of the same kind overwrites that copy, so the busy() test
 * must hold it back while a message is outstanding.
 */
#include "main_loop.h"

#include "clock.h"
#include "log.h"

Main_Loop::Main_Loop(Main_Loop_Parts loop_parts) : parts(std::move(loop_parts))
{
}

std::string Main_Loop::compressed_properties() const
{
    return "version=v2&compressed=true&type=recorded&serial=" +
           Publish_Report_Interactor::property_value(parts.serial);
}

std::string Main_Loop::uncompressed_properties() const
{
    return "version=v2&compressed=false&type=recorded&serial=" +
           Publish_Report_Interactor::property_value(parts.serial);
}

void Main_Loop::run()
{
    for (;;) {
        pass();
        clock_Sleep_us(1000000);
    }
}

void Main_Loop::pass()
{
    Publish_Report_Interactor &publisher = *parts.publisher;
    // All three statuses are read before anything is removed or uploaded, so this pass cannot
    // change what it acts on. A negative status, such as the -99 the tests see after a removal,
    // matches neither 0 nor >= 1 and leaves that upload alone.
    const int realtime_status = publisher.status(realtime_key);
    const int operational_status = publisher.status(operational_key);
    const int forced_status = publisher.status(forced);

    parts.main_feeder->feed();
    parts.fota_feeder->feed();

    if (realtime_status == 0) {
        // Removing the key keeps the next pass from settling this delivery again, and it frees the
        // publisher, so a waiting report can still go out further down in this pass.
        publisher.remove(realtime_key);
        Report_Entity delivered = realtime_sent;
        parts.cleanup->remove_inactive(delivered);
        // Follows the deletion: with the record dropped first, a stop between the two steps would
        // leave ended events neither deleted nor on record.
        clear_delivered();
        parts.realtime->delivered(0);
        parts.realtime_splitter->check_for_update();
    } else if (realtime_status >= 1) {
        parts.realtime->schedule_retry();
        log_Syslog(LOG_INFO, "Realtime payload failed to send. Scheduling a retry (2min).");
        publisher.remove(realtime_key);
    }

    if (operational_status == 0) {
        publisher.remove(operational_key);
        Report_Entity delivered = operational_sent;
        parts.cleanup->remove_inactive(delivered);
        clear_delivered();
        parts.operational_splitter->check_for_update();
    } else if (operational_status >= 1) {
        log_Syslog(LOG_INFO, "Operational payload failed to send. Scheduling a retry (2min).");
        publisher.remove(operational_key);
        parts.operational_schedule->schedule_retry();
    }

    if (forced_status == 0) {
        publisher.remove(forced);
        parts.operational_schedule->finish_forced(0);
        if (parts.operational_schedule->forced_remove_events()) {
            Report_Entity delivered = forced_sent;
            parts.cleanup->remove_inactive(delivered);
            clear_delivered();
        }
        parts.operational_splitter->check_for_update();
    } else if (forced_status >= 1) {
        log_Syslog(LOG_INFO, "Forced upload failed to send.");
        publisher.remove(forced);
        parts.operational_schedule->finish_forced(forced_status);
    }

    // busy() leads every condition so that no forced request is taken, and no due report used up,
    // while a message is outstanding. When a real-time report and a forced request both wait, the
    // request stays queued for a later pass.
    if (!publisher.busy() && parts.realtime->is_due()) {
        upload_realtime();
    } else if (!publisher.busy() && parts.operational_schedule->take_forced()) {
        upload_forced();
    } else if (!publisher.busy() && parts.operational_schedule->is_due() &&
               !parts.operational_schedule->forced_pending()) {
        upload_operational();
    }

    if (parts.twin_sync && parts.twin_schedule->is_due()) {
        parts.twin_sync(*parts.twin_report);
    }
    if (parts.twin_retry) {
        parts.twin_retry();
    }

    if (parts.time_schedule->is_due() && parts.time_sync->sync() != 0) {
        log_Syslog(LOG_CRIT, "Failed to sync network time (check internet).");
    }

    // After 59 passes the counter reads 59; the next pass makes it 60, which exceeds 59, so it
    // returns to 0 and the periods are read again.
    if (++pass_counter > 59) {
        pass_counter = 0;
        parts.operational_schedule->refresh_period();
        parts.twin_schedule->refresh_period();
        parts.time_schedule->refresh_period();
        parts.period_watchdog->check();
    }
}

void Main_Loop::clear_delivered()
{
    if (parts.delivered_events != nullptr) {
        parts.delivered_events->clear();
    }
}

bool Main_Loop::validate_with_repair(Report_Entity &report, const char *invalid, const char *uncorrected)
{
    if (report.validate() == 0) {
        return true;
    }
    log_Syslog(LOG_ERR, "%s", invalid);
    // The repair works on the caller's report and its success is not assumed: the second
    // validate() decides. The caller's snapshot, copied earlier, keeps the unrepaired text.
    parts.mediation->mediate(report);
    if (report.validate() == 0) {
        return true;
    }
    log_Syslog(LOG_ERR, "%s", uncorrected);
    return false;
}

void Main_Loop::upload_realtime()
{
    Report_Entity &report = *parts.realtime_report;
    report.generate();
    // Copied before repair and compression: the ended events are scanned from JSON text, while
    // report.payload() holds compressed bytes by the time it is published.
    realtime_sent = report;
    log_Syslog(LOG_DEBUG, "Realtime event payload <%s>", realtime_sent.payload().c_str());
    if (!validate_with_repair(report, "Realtime Payload failed schema validation. Attempting mediation steps",
                              "Realtime payload could not correct validation failure. Aborting.")) {
        return;
    }
    // A payload that did not compress is never sent as compressed; the source stays due.
    if (report.compress("ZLIB") != 0) {
        log_Syslog(LOG_ERR, "Realtime payload compression failed.");
        return;
    }
    if (parts.publisher->publish(compressed_properties(), report.payload(), realtime_key,
                                 Json_UUID_Scanner::ended_events(realtime_sent.payload())) != 0) {
        log_Syslog(LOG_ERR, "Realtime payload publish not accepted.");
    }
}

// Every exit without an accepted message closes the request through finish_forced(): 3 for a
// failed validation, -1 for a failed compression, otherwise the publisher's result. After an
// accepted message the request stays open until pass() sees its status.
void Main_Loop::upload_forced()
{
    Send_Report_Scheduled &schedule = *parts.operational_schedule;
    forced = schedule.forced_uuid();
    Report_Entity &report = *parts.operational_report;
    report.generate();
    forced_sent = report;
    if (report.validate() != 0) {
        log_Syslog(LOG_ERR, "Forced operational payload failed schema validation");
        schedule.finish_forced(3);
        return;
    }
    const std::vector<std::string> ended =
        schedule.forced_remove_events() ? Json_UUID_Scanner::ended_events(forced_sent.payload()) : std::vector<std::string>{};
    int result;
    // The match is exact: "zlib" compresses, while any other text, such as "none", goes out as
    // plain JSON marked compressed=false.
    if (schedule.forced_compression() != "zlib") {
        result = parts.publisher->publish(uncompressed_properties(), report.payload(), forced, ended);
    } else if (report.compress("ZLIB") != 0) {
        log_Syslog(LOG_ERR, "Forced payload compression failed.");
        schedule.finish_forced(-1);
        return;
    } else {
        result = parts.publisher->publish(compressed_properties(), report.payload(), forced, ended);
    }
    if (result == -2) {
        log_Syslog(LOG_CRIT, "Forced payload was too large.");
    } else if (result != 0) {
        log_Syslog(LOG_ERR, "Forced payload publish not accepted.");
    }
    // A message the cloud link did not take gets no confirmation: the request ends here.
    if (result != 0) {
        schedule.finish_forced(result);
    }
}

void Main_Loop::upload_operational()
{
    Report_Entity &report = *parts.operational_report;
    report.generate();
    operational_sent = report;
    if (!validate_with_repair(report, "Operational Payload failed schema validation. Attempting mediation steps",
                              "Operational payload could not correct validation failure. Aborting.")) {
        return;
    }
    if (report.compress("ZLIB") != 0) {
        log_Syslog(LOG_ERR, "Operational payload compression failed.");
        return;
    }
    int result = parts.publisher->publish(compressed_properties(), report.payload(), operational_key,
                                          Json_UUID_Scanner::ended_events(operational_sent.payload()));
    if (result == -2) {
        log_Syslog(LOG_CRIT, "Operational payload was too large.");
    } else if (result != 0) {
        log_Syslog(LOG_ERR, "Operational payload publish not accepted.");
    }
}

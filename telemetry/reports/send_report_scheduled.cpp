/*
 * Decides when an upload is due and moves forced requests between one queue and one current slot.
 * refresh_period and schedule_retry set the times that is_due tests. update appends a new request
 * at the back, take_forced moves the oldest waiting one into current, and finish_forced returns it
 * to the front with its result, where a later update with the same uuid reads and erases it.
 */
#include "send_report_scheduled.h"

#include "log.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

Send_Report_Scheduled::Send_Report_Scheduled(int64_t start, Time_Source_Iface *time_source, Expiry_Iface *deadline,
                                             Settings_Reader_Iface *reader)
    : clock(time_source), expiry(deadline), next_due(start), period_reader(reader)
{
    refresh_period();
}

bool Send_Report_Scheduled::is_due()
{
    // A retry that expires together with the period is used up by the same pass, so the two give
    // one run, not two.
    const bool period_expired = expiry->expired(next_due);
    const bool retry_expired = retry_armed && expiry->expired(retry_due);
    if (period >= 1 && (period_expired || retry_expired)) {
        retry_armed = false;
        if (period_expired) {
            // Counted from now, not from the old due time: a run due at 3600 but noticed at 3650
            // is next due at 7250 with a period of 3600.
            next_due = clock->now() + period;
        }
        return true;
    }
    // Reached with period 0 too, so forced requests still get through when timed runs are off.
    // Nothing is taken here, so this stays true until take_forced has removed the waiting entries.
    return forced_pending();
}

void Send_Report_Scheduled::refresh_period()
{
    std::string text;
    if (period_reader->read(text) != 0) {
        log_Syslog(LOG_ERR, "Error getting setting from parameters. Skipping update.");
        return;
    }
    long value = 0;
    try {
        // stol skips leading blanks and stops at the first character that is no digit, so "300 x"
        // gives 300, while "abc" throws.
        value = std::stol(text);
    } catch (const std::invalid_argument &error) {
        log_Syslog(LOG_ERR, "Error getting schedule period <%s>. Invalid argument: <%s>. Skipping update.", text.c_str(),
                   error.what());
        return;
    } catch (const std::out_of_range &error) {
        log_Syslog(LOG_ERR, "Error getting schedule period <%s>. Out of Range error: <%s>. Skipping update.",
                   text.c_str(), error.what());
        return;
    } catch (...) {
        log_Syslog(LOG_ERR, "Error getting schedule period <%s>. Undefined error. Skipping update.", text.c_str());
        return;
    }
    // Zero must pass unchanged because it means off; a negative value such as -5 is raised to 240.
    if (value != 0 && value < min_period) {
        log_Syslog(LOG_INFO, "Requested upload period <%ld> lower than minimum <%ld>. Using minimum.", value,
                   static_cast<long>(min_period));
        value = min_period;
    }
    // An unchanged value must leave next_due alone, or every re-read would push the run further
    // away.
    if (value != period) {
        period = value;
        next_due = clock->now() + value;
    }
}

void Send_Report_Scheduled::schedule_retry()
{
    retry_armed = true;
    retry_due = clock->now() + retry_delay;
}

bool Send_Report_Scheduled::take_forced()
{
    std::lock_guard<std::mutex> lock(mutex);
    for (auto entry = forced.begin(); entry != forced.end(); ++entry) {
        if (entry->status == -99) {
            // Copied before erase, which invalidates the iterator. From here on the request is
            // only in current, so update has to look there as well as in the queue.
            current = *entry;
            forced.erase(entry);
            return true;
        }
    }
    return false;
}

bool Send_Report_Scheduled::forced_pending()
{
    std::lock_guard<std::mutex> lock(mutex);
    for (const Forced_Upload &entry : forced) {
        if (entry.status == -99) {
            return true;
        }
    }
    return false;
}

void Send_Report_Scheduled::make_room()
{
    // Finished entries count towards the limit too. With 5 entries one is popped, which leaves
    // room for the caller's push.
    while (forced.size() >= max_forced) {
        log_Syslog(LOG_CRIT, "Too many concurrent forced uploads <%d>, popping stack.", static_cast<int>(forced.size()));
        forced.pop_back();
    }
}

void Send_Report_Scheduled::finish_forced(int result)
{
    std::lock_guard<std::mutex> lock(mutex);
    current.status = result;
    make_room();
    forced.push_front(current);
    // Without its uuid the slot no longer matches the request, so the next question finds the
    // queued copy. The status stays until the next take_forced.
    current.uuid.clear();
}

void Send_Report_Scheduled::update(Observable_Iface *, Observer_Arg *arg)
{
    if (arg == nullptr) {
        return;
    }
    bool failed = false;
    nlohmann::json doc = arg->getJson(&failed);
    if (failed) {
        log_Syslog(LOG_ERR, "Failed to get json argument from connect interactor <%s>", arg->error().c_str());
        arg->value = std::string("FAILED");
        return;
    }
    auto member = [&doc](const char *key) { return doc.is_object() ? doc.find(key) : doc.end(); };
    auto uuid = member("uuid");
    auto compression = member("compressionType");
    auto remove_events = member("removeEvents");
    auto triage = member("triageValidation");
    // Presence is tested before type, since the end iterator must not be dereferenced, and type
    // before get, which throws on a mismatch.
    if (uuid == doc.end() || !uuid->is_string() || compression == doc.end() || !compression->is_string() ||
        remove_events == doc.end() || !remove_events->is_boolean() || triage == doc.end() || !triage->is_boolean()) {
        arg->value = std::string("FAILED");
        return;
    }
    Forced_Upload request;
    request.uuid = uuid->get<std::string>();
    request.triage_validation = triage->get<bool>();
    request.remove_events = remove_events->get<bool>();
    request.compression = compression->get<std::string>();

    auto answer = [](int status) { return std::string(status == -99 ? "WAIT" : status == 0 ? "SUCCESS" : "FAILED"); };
    std::string reply;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A request in flight is not in the queue; without this test, asking about it again would
        // queue a second upload.
        if (current.uuid == request.uuid) {
            reply = answer(current.status);
            if (current.status != -99) {
                current.uuid.clear();
            }
        } else {
            auto found = forced.begin();
            while (found != forced.end() && found->uuid != request.uuid) {
                ++found;
            }
            if (found != forced.end()) {
                reply = answer(found->status);
                // A final result is handed out once. After that the uuid is unknown, and asking
                // again queues a new upload.
                if (found->status != -99) {
                    forced.erase(found);
                }
            } else {
                reply = "WAIT";
                make_room();
                forced.push_back(request);
            }
        }
    }
    arg->value = reply;
}

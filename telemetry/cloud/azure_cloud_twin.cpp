// The device twin of Azure_Cloud: the twin callbacks, the queue of reported documents with one
// in flight, the firmware status observer, the periodic twin report and the start-up restores.
// See azure_cloud.h for the threads and the twin mutex.
#include "azure_cloud.h"

#include "clock.h"
#include "json_depth.h"
#include "log.h"
#include "observer_arg.h"
#include "report_entity.h"
#include "status_vocabulary.h"
#include "twin_manager.h"
#include "twin_secrets.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <syslog.h>

namespace {

// The context of one reported-state send.
struct Twin_Send {
    Azure_Cloud *cloud;
    uint64_t seq;
};

std::string compact(const nlohmann::json &value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool has_object(const nlohmann::json &document, const char *member)
{
    return document.is_object() && document.contains(member) && document[member].is_object();
}

// A version member: a whole number from 0 to the top of int. Any other value (a fraction, a
// negative number, a number beyond int, a text) is no version, never a converted one.
bool version_member(const nlohmann::json &object, const char *name, int *version)
{
    if (!object.is_object()) {
        return false;
    }
    const auto found = object.find(name);
    if (found == object.end() || !found->is_number_integer()) {
        return false;
    }
    if (found->is_number_unsigned()) {
        const uint64_t value = found->get<uint64_t>();
        if (value > static_cast<uint64_t>(INT_MAX)) {
            return false;
        }
        *version = static_cast<int>(value);
        return true;
    }
    const int64_t value = found->get<int64_t>();
    if (value < 0 || value > INT_MAX) {
        return false;
    }
    *version = static_cast<int>(value);
    return true;
}

bool has_version(const nlohmann::json &desired)
{
    int version = 0;
    return version_member(desired, "$version", &version);
}

// reported "desiredStatus"."version", or -1.
int answered_version(const nlohmann::json &reported)
{
    int version = -1;
    if (!has_object(reported, "desiredStatus") || !version_member(reported["desiredStatus"], "version", &version)) {
        return -1;
    }
    return version;
}

bool success_status(int status_code) { return status_code >= 200 && status_code < 300; }

// A refusal of the document itself, which the same document would get again: a 4xx status but
// the client's time-out (408) and destroy (410) and the hub's throttling (429).
bool refused_for_good(int status_code)
{
    return status_code >= 400 && status_code < 500 && status_code != 408 && status_code != 410 &&
           status_code != 429;
}

// The members of a reported document that answer the cloud ("desiredStatus", "fotaStatus"), as
// against the machine's parameter values; an empty object when it has none.
nlohmann::json twin_answers_of(const nlohmann::json &document)
{
    nlohmann::json answers = nlohmann::json::object();
    for (const char *key : {"desiredStatus", "fotaStatus"}) {
        if (document.is_object() && document.contains(key)) {
            answers[key] = document[key];
        }
    }
    return answers;
}

} // namespace

const char *const DESIRED_STATE_KEY = "desired_state";

IOTHUB_DEVICE_CLIENT_HANDLE Azure_Cloud::client_handle()
{
    std::lock_guard<std::mutex> guard(publish_mutex);
    return client;
}

void Azure_Cloud::set_fota_job_slot(const Fota_Job_Slot &slot) { fota_job = slot; }

void Azure_Cloud::twin_update_callback(DEVICE_TWIN_UPDATE_STATE update_state, const unsigned char *payload,
                                       size_t size, void *context)
{
    auto *cloud = static_cast<Azure_Cloud *>(context);
    std::string text = payload == nullptr ? "" : std::string(reinterpret_cast<const char *>(payload), size);
    cloud->link_tasks->post([cloud, update_state, text] {
        cloud->feed_sdk_watchdog();
        log_Syslog(LOG_DEBUG, "Device Twin Update received (state=%s (%d), size=%zu)\r\n",
                   DEVICE_TWIN_UPDATE_STATEStrings(update_state), static_cast<int>(update_state), text.size());
        cloud->on_twin(update_state, text, false);
    });
}

void Azure_Cloud::twin_get_callback(DEVICE_TWIN_UPDATE_STATE update_state, const unsigned char *payload, size_t size,
                                    void *context)
{
    auto *cloud = static_cast<Azure_Cloud *>(context);
    std::string text = payload == nullptr ? "" : std::string(reinterpret_cast<const char *>(payload), size);
    const bool answered = payload != nullptr;
    cloud->link_tasks->post([cloud, update_state, text, answered] {
        if (answered) {
            cloud->feed_sdk_watchdog(); // the hub's answer; none comes at a time-out or a destroy
        }
        log_Syslog(LOG_DEBUG, "Device Twin GET received (state=%s (%d), size=%zu)\r\n",
                   DEVICE_TWIN_UPDATE_STATEStrings(update_state), static_cast<int>(update_state), text.size());
        cloud->on_twin(update_state, text, true);
    });
}

void Azure_Cloud::on_twin(DEVICE_TWIN_UPDATE_STATE update_state, const std::string &payload, bool request)
{
    if (links.machine_service == nullptr) {
        return;
    }
    if (request) {
        if (payload.empty()) {
            log_Syslog(LOG_INFO, "Twin empty.");
            return;
        }
        if (update_state != DEVICE_TWIN_UPDATE_COMPLETE) {
            log_Syslog(LOG_ERR, "Expected to get full twin");
            return;
        }
    }

    std::string answer;
    int reported_version = -1;
    nlohmann::json desired;
    bool have_desired = false;
    if (!json_depth_within(payload)) {
        log_Syslog(LOG_ERR, "Twin document nested deeper than %d levels refused", static_cast<int>(JSON_DEPTH_LIMIT));
        if (request) {
            return;
        }
        answer = make_twin_response(TWIN_STATUS_FAIL, TWIN_STATUS_DETAIL_PARSE_FAIL, json_depth_refusal());
    } else if (payload.empty()) {
        log_Syslog(LOG_ERR, "Failed to get Twin data");
        answer = make_twin_response(TWIN_STATUS_FAIL, TWIN_STATUS_DETAIL_EMPTY_PAYLOAD, "Empty payload.");
    } else if (update_state == DEVICE_TWIN_UPDATE_COMPLETE) {
        const nlohmann::json twin = nlohmann::json::parse(payload, nullptr, false);
        if (!has_object(twin, "reported")) {
            log_Syslog(LOG_ERR, request ? "Invalid server twin reported object." : "Invalid twin json object");
            if (request) {
                return;
            }
            answer = make_twin_response(TWIN_STATUS_FAIL, TWIN_STATUS_DETAIL_INVALID, "");
        } else if (request && !twin.contains("desired")) {
            std::lock_guard<std::mutex> guard(twin_mutex);
            twin_cloud_doc = compact(twin["reported"]);
            return;
        } else if (request && !twin["desired"].is_object()) {
            log_Syslog(LOG_ERR, "Unable to create desired doc from payload. Aborting update.");
            return;
        } else if (request && !has_version(twin["desired"])) {
            log_Syslog(LOG_ERR, "Desired document with no version. Aborting.");
            return;
        } else {
            {
                std::lock_guard<std::mutex> guard(twin_mutex);
                twin_cloud_doc = compact(twin["reported"]);
            }
            reported_version = answered_version(twin["reported"]);
            if (has_object(twin, "desired")) {
                desired = twin["desired"];
                have_desired = true;
            }
        }
    } else if (update_state == DEVICE_TWIN_UPDATE_PARTIAL) {
        desired = nlohmann::json::parse(payload, nullptr, false);
        have_desired = true;
    } else {
        log_Syslog(LOG_ERR, "Bad Twin state <%d>", static_cast<int>(update_state));
        answer = "{\"status\": {\"response\": \"Bad twin state. <" + std::to_string(static_cast<int>(update_state)) +
                 ">\"}}";
    }

    if (have_desired) {
        int version = 0;
        if (version_member(desired, "$version", &version)) {
            int applied;
            std::string applied_answer;
            {
                std::lock_guard<std::mutex> guard(twin_mutex);
                applied = desired_version_applied;
                applied_answer = desired_answer_applied;
            }
            // A full twin comes at every connect (the client's own refresh and the twin request),
            // also after a restart, when the answer may not have reached the hub: the version
            // applied last (remembered across restarts) is neither applied (nor its firmware job
            // handed over) nor refused again; its answer goes again when the hub lacks it. The
            // version the hub already holds an answer to is left as it is. Only a version older
            // than both is the inferior one.
            const bool full = update_state == DEVICE_TWIN_UPDATE_COMPLETE;
            if (full && (version == applied || version == reported_version)) {
                log_Syslog(LOG_DEBUG, "Desired document version <%d> applied already", version);
                if (reported_version >= version || version != applied || applied_answer.empty()) {
                    return;
                }
                answer = applied_answer;
            } else if (reported_version < version && (!full || version > applied)) {
                const bool has_fota = has_object(desired, "fota");
                answer = apply_desired(compact(desired), version, has_fota, has_fota ? compact(desired["fota"]) : "");
            } else {
                log_Syslog(LOG_DEBUG, "Desired document inferior version");
                if (request) {
                    return;
                }
                answer = make_twin_response(TWIN_STATUS_FAIL, TWIN_STATUS_DETAIL_INFERIOR_VERSION, "");
            }
        } else {
            log_Syslog(LOG_ERR, "Desired document with no version.");
            answer = make_twin_response(TWIN_STATUS_FAIL, TWIN_STATUS_DETAIL_NO_VERSION, "");
        }
    }
    const uint64_t ticket = twin_read_ticket();
    queue_reported_twin(build_reported_tree(*links.machine_service, answer, "", timestamp), false, ticket);
}

std::string Azure_Cloud::apply_desired(const std::string &desired, int version, bool has_fota, const std::string &fota)
{
    std::string firmware;
    if (has_fota) {
        if (fota_job.hand_over(fota)) {
            firmware = twin_fota_acceptance();
        } else {
            log_Syslog(LOG_ERR, "No firmware executor for fota job <%s>", without_url_queries(fota).c_str());
        }
    }
    const std::string answer = process_desired_twin(*links.machine_service, desired, version, firmware);
    std::lock_guard<std::mutex> guard(twin_mutex);
    if (version >= desired_version_applied) {
        desired_version_applied = version;
        desired_answer_applied = answer;
        if (state != nullptr) {
            const nlohmann::json record = {{"version", version},
                                           {"answer", nlohmann::json::parse(answer, nullptr, false)}};
            state->set(DESIRED_STATE_KEY, compact(record));
        }
    }
    return answer;
}

void Azure_Cloud::restore_desired_state()
{
    std::string stored;
    if (state == nullptr || state->get(DESIRED_STATE_KEY, stored) != 0) {
        return;
    }
    const nlohmann::json record = nlohmann::json::parse(stored, nullptr, false);
    int version = 0;
    if (!version_member(record, "version", &version) || !record.contains("answer") || !record["answer"].is_object()) {
        log_Syslog(LOG_ERR, "Applied desired version record not usable <%zu bytes>", stored.size());
        return;
    }
    std::lock_guard<std::mutex> guard(twin_mutex);
    desired_version_applied = version;
    desired_answer_applied = compact(record["answer"]);
    log_Syslog(LOG_INFO, "Desired version <%d> applied before this start", desired_version_applied);
}

uint64_t Azure_Cloud::twin_read_ticket()
{
    std::lock_guard<std::mutex> guard(twin_mutex);
    return ++twin_read_seq;
}

void Azure_Cloud::queue_reported_twin(const std::string &document, bool cache_sent, uint64_t ticket)
{
    // An empty document is a parameter read that failed, logged where it failed.
    queue_reported_twin(document.empty() ? nlohmann::json() : nlohmann::json::parse(document, nullptr, false),
                        cache_sent, ticket, document);
}

void Azure_Cloud::queue_reported_twin(const nlohmann::json &read, bool cache_sent, uint64_t ticket,
                                      const std::string &text)
{
    const IOTHUB_DEVICE_CLIENT_HANDLE handle = client_handle();
    // Null is a parameter read that failed, logged where it failed.
    const std::string refusal = read.is_null() ? "" : twin_format_refusal_of(read);
    if (!refusal.empty()) {
        log_Syslog(LOG_ERR, "Reported twin breaks the hub's twin format (%s), not queued <%s>", refusal.c_str(),
                   twin_loggable(text.empty() ? compact(read) : text).c_str());
    }
    std::lock_guard<std::mutex> guard(twin_mutex);
    nlohmann::json value = read;
    if (!value.is_null() && ticket < twin_queued_read) {
        // Read before a document that is queued or sent already: its parameter values are older.
        const nlohmann::json answers = twin_answers_of(value);
        value = answers.empty() ? nlohmann::json() : answers;
        cache_sent = false;
    } else if (value.is_object() && value.size() > twin_answers_of(value).size()) {
        // Only a document with parameter values is newer than the reads before it (a firmware
        // status alone, sent when the read failed, is not).
        twin_queued_read = ticket;
    }
    // A refused document waiting at the front takes in nothing: what follows goes on its own.
    const bool may_merge = !(twin_front_refusals > 0 && !twin_sending && twin_queue.size() == 1);
    if (!value.is_null() && refusal.empty() && twin_queue_push_object(twin_queue, value, may_merge) == 0) {
        store_twin_state_locked();
    }
    send_next_twin_locked(handle, cache_sent);
}

void Azure_Cloud::send_next_twin_locked(IOTHUB_DEVICE_CLIENT_HANDLE handle, bool cache_sent)
{
    if (twin_sending || twin_queue.empty()) {
        return;
    }
    const std::string document = twin_queue.front();
    std::unique_ptr<Twin_Send> send(new Twin_Send{this, ++twin_send_seq});
    const IOTHUB_CLIENT_RESULT result =
        IoTHubModuleClient_SendReportedState(handle, reinterpret_cast<const unsigned char *>(document.data()),
                                             document.size(), reported_state_callback, send.get());
    if (result != IOTHUB_CLIENT_OK) {
        log_Syslog(LOG_INFO, "Reported twin not sent, kept for the next send. Sdk returns <%d>",
                   static_cast<int>(result));
        return;
    }
    send.release(); // the client owes exactly one reported-state callback, which frees it
    twin_queue.pop_front();
    twin_in_flight_doc = document;
    twin_sending = true;
    if (cache_sent) {
        twin_cloud_doc = document;
    }
}

void Azure_Cloud::store_twin_state_locked()
{
    if (state == nullptr) {
        return;
    }
    std::deque<std::string> unconfirmed = twin_queue;
    if (twin_sending) {
        unconfirmed.push_front(twin_in_flight_doc);
    }
    state->set("twin_state", twin_queue_serialize(unconfirmed));
}

void Azure_Cloud::reported_state_callback(int status_code, void *context)
{
    std::unique_ptr<Twin_Send> send(static_cast<Twin_Send *>(context));
    if (!send) {
        return;
    }
    Azure_Cloud *cloud = send->cloud;
    const uint64_t seq = send->seq;
    cloud->link_tasks->post([cloud, status_code, seq] { cloud->on_reported_state(status_code, seq); });
}

void Azure_Cloud::on_reported_state(int status_code, uint64_t seq)
{
    const IOTHUB_DEVICE_CLIENT_HANDLE handle = client_handle();
    {
        std::lock_guard<std::mutex> guard(twin_mutex);
        // A document taken back at a connect or disconnect is no longer this send's.
        if (twin_sending && seq == twin_send_seq) {
            twin_sending = false;
            bool gone = success_status(status_code);
            if (gone) {
                twin_front_refusals = 0;
            } else if (refused_for_good(status_code) &&
                       ++twin_front_refusals >= AZURE_CLOUD_TWIN_REFUSALS) {
                log_Syslog(LOG_ERR, "Reported twin refused <%d> %d times, dropped <%s>", status_code,
                           twin_front_refusals, twin_loggable(twin_in_flight_doc).c_str());
                twin_front_refusals = 0;
                gone = true;
            } else if (refused_for_good(status_code)) {
                log_Syslog(LOG_ERR, "Reported twin refused <%d> (%d of %d), kept for the next send", status_code,
                           twin_front_refusals, static_cast<int>(AZURE_CLOUD_TWIN_REFUSALS));
            } else {
                log_Syslog(LOG_INFO, "Reported twin not confirmed <%d>, kept for the next send", status_code);
            }
            if (!gone) {
                twin_queue.push_front(twin_in_flight_doc);
                const int64_t wait_s = std::max<int64_t>(1, twin_retry_backoff.next());
                twin_retry_armed = true;
                twin_retry_due_ns = clock_Monotonic_ns() + static_cast<uint64_t>(wait_s) * 1000000000ull;
                log_Syslog(LOG_INFO, "Reported twin goes again in %lld s", static_cast<long long>(wait_s));
            } else if (success_status(status_code)) {
                twin_retry_backoff.reset();
                twin_retry_armed = false;
            }
            twin_in_flight_doc.clear();
            store_twin_state_locked();
            // A document kept goes again with the next document, twin report or connect, not at
            // once: a hub that refuses or fails it would otherwise be asked without a pause.
            if (gone) {
                send_next_twin_locked(handle, false);
            }
        }
    }
    log_Syslog(LOG_DEBUG, "Sent reported twin <%d>", status_code);
}

void Azure_Cloud::twin_reset_in_flight()
{
    std::lock_guard<std::mutex> guard(twin_mutex);
    if (!twin_sending) {
        return;
    }
    twin_queue.push_front(twin_in_flight_doc);
    twin_in_flight_doc.clear();
    twin_sending = false;
    ++twin_send_seq;
    store_twin_state_locked();
}

bool Azure_Cloud::retry_reported_twin(uint64_t now_ns)
{
    if (links.machine_service == nullptr) {
        return false;
    }
    const IOTHUB_DEVICE_CLIENT_HANDLE handle = client_handle();
    std::lock_guard<std::mutex> guard(twin_mutex);
    if (!twin_retry_armed || now_ns < twin_retry_due_ns || twin_sending || twin_queue.empty()) {
        return false;
    }
    twin_retry_armed = false;
    send_next_twin_locked(handle, false);
    return twin_sending;
}

void Azure_Cloud::twin_kick()
{
    if (links.machine_service == nullptr) {
        return;
    }
    const IOTHUB_DEVICE_CLIENT_HANDLE handle = client_handle();
    std::lock_guard<std::mutex> guard(twin_mutex);
    send_next_twin_locked(handle, false);
}

void Azure_Cloud::update(Observable_Iface *, Observer_Arg *arg)
{
    std::string text;
    // The parameters-changed notification hands over no value at all: nothing to report, no failure.
    if (arg != nullptr && arg->value.has_value()) {
        bool failed = false;
        text = arg->getString(&failed);
        if (failed) {
            log_Syslog(LOG_ERR, "Failed to get string argument twin observable <%s>", arg->error().c_str());
        }
    }
    if (text.empty()) {
        return;
    }
    log_Syslog(LOG_DEBUG, "APPSTATE: Parameter changes found, updating cloud. The shard %s",
               without_url_queries(text).c_str());
    if (links.machine_service == nullptr) {
        return;
    }
    const uint64_t ticket = twin_read_ticket();
    const nlohmann::json document = build_reported_tree(*links.machine_service, "", text, timestamp);
    if (!document.is_null()) {
        queue_reported_twin(document, true, ticket);
        return;
    }
    // The parameters could not be read: the firmware status goes on its own, since a job's
    // progress or end that is not reported now is never reported.
    const nlohmann::json status = nlohmann::json::parse(text, nullptr, false);
    if (!status.is_discarded() && !status.is_null() && !status.empty()) {
        queue_reported_twin(nlohmann::json{{"fotaStatus", status}}, false, ticket);
    }
}

void Azure_Cloud::sync_reported_twin(Report_Entity &twin_report)
{
    if (links.machine_service == nullptr) {
        return;
    }
    std::string cached;
    {
        std::lock_guard<std::mutex> guard(twin_mutex);
        cached = twin_cloud_doc;
    }
    if (cached.empty()) {
        log_Syslog(LOG_INFO, "Cloud doc cache empty, generating and updating cloud.");
    } else if (twin_state_matches(*links.machine_service, cached)) {
        log_Syslog(LOG_INFO, "Twin matches, skipping update");
        // Documents that the hub did not confirm still go.
        twin_kick();
        return;
    } else {
        log_Syslog(LOG_INFO, "Twin doesn't match, updating cloud.");
    }
    const uint64_t ticket = twin_read_ticket();
    twin_report.generate();
    if (twin_report.validate() != 0) {
        log_Syslog(LOG_ERR, "Device twin validation failed");
    }
    // The cached copy is compared with the masked parameter tree: it is masked the same way. A
    // read older than a queued document's is not what the hub will hold.
    const std::string payload = twin_masked(twin_report.payload());
    {
        std::lock_guard<std::mutex> guard(twin_mutex);
        if (ticket >= twin_queued_read) {
            twin_cloud_doc = payload;
        }
    }
    queue_reported_twin(payload, false, ticket);
}

void Azure_Cloud::restore_twin_state()
{
    std::string stored;
    if (state == nullptr || state->get("twin_state", stored) != 0) {
        log_Syslog(LOG_ERR, "No top level twin state key <%s>", "twin_state");
        return;
    }
    std::deque<std::string> restored;
    if (twin_queue_restore(restored, stored) != 0) {
        restored.clear();
    }
    // Documents stored before they were checked: what the hub would refuse goes now, from the
    // state file too.
    bool dropped = false;
    for (auto document = restored.begin(); document != restored.end();) {
        const std::string refusal = twin_format_refusal(*document);
        if (refusal.empty()) {
            ++document;
            continue;
        }
        log_Syslog(LOG_ERR, "Stored twin breaks the hub's twin format (%s), dropped <%s>", refusal.c_str(),
                   twin_loggable(*document).c_str());
        document = restored.erase(document);
        dropped = true;
    }
    for (size_t i = 0; i < restored.size(); ++i) {
        log_Syslog(LOG_DEBUG, "APPSTATE recovered this twin: %d . %s", static_cast<int>(restored.size() - i),
                   twin_loggable(restored[i]).c_str());
    }
    std::lock_guard<std::mutex> guard(twin_mutex);
    twin_queue = restored;
    if (dropped) {
        store_twin_state_locked();
    }
}

void Azure_Cloud::discard_twin_state()
{
    std::string stored;
    std::deque<std::string> documents;
    if (state == nullptr || state->get("twin_state", stored) != 0 || twin_queue_restore(documents, stored) != 0) {
        return;
    }
    std::deque<std::string> kept;
    for (const std::string &text : documents) {
        const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
        if (!document.is_object() || !document.contains("fotaStatus")) {
            continue;
        }
        const std::string status = compact(nlohmann::json{{"fotaStatus", document["fotaStatus"]}});
        if (twin_format_refusal(status).empty()) {
            twin_queue_push(kept, status);
        }
    }
    log_Syslog(LOG_INFO, "APPSTATE dropped %zu unconfirmed twin documents, their firmware status kept in %zu",
               documents.size(), kept.size());
    if (kept.empty()) {
        return;
    }
    std::lock_guard<std::mutex> guard(twin_mutex);
    twin_queue = kept;
    store_twin_state_locked();
}

void Azure_Cloud::restore_fota_state()
{
    std::string stored;
    if (state != nullptr && state->get("fota_state", stored) != 0) {
        stored.clear();
    }
    const nlohmann::json saved = nlohmann::json::parse(stored, nullptr, false);
    // A job with a partial package resumes its download; one stored at its hand-over, killed
    // before its first package transfer, runs from its start: either way it ends, with a status
    // the cloud sees.
    if (has_object(saved, "doc") &&
        (!saved["doc"].contains("partialFile") || saved["doc"]["partialFile"].is_string())) {
        const std::string job = compact(saved["doc"]);
        if (!fota_job.restore(job)) {
            log_Syslog(LOG_ERR, "No firmware executor for fota job <%s>", without_url_queries(job).c_str());
        }
        return;
    }
    log_Syslog(LOG_INFO, "No fota state or invalid document <%s>", without_url_queries(stored).c_str());
}

std::deque<std::string> Azure_Cloud::unconfirmed_twins()
{
    std::lock_guard<std::mutex> guard(twin_mutex);
    std::deque<std::string> unconfirmed = twin_queue;
    if (twin_sending) {
        unconfirmed.push_front(twin_in_flight_doc);
    }
    return unconfirmed;
}

bool Azure_Cloud::twin_in_flight()
{
    std::lock_guard<std::mutex> guard(twin_mutex);
    return twin_sending;
}

std::string Azure_Cloud::cloud_twin_cache()
{
    std::lock_guard<std::mutex> guard(twin_mutex);
    return twin_cloud_doc;
}

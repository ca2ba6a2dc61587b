#include "application_state_mgr.h"

#include "curl_data_transfer.h"
#include "exp_backoff.h"
#include "iso8601_time.h"
#include "json_error.h"
#include "linux_time.h"
#include "log.h"
#include "machine_service.h"
#include "ws_parameters.h"

#include <ctime>

const char *const APP_STATE_FILE_NAME = "corvatel_state.json";

namespace {

std::string compact(const nlohmann::json &value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Seconds since the epoch of a "%Y-%m-%dT%H:%M:%S" text read as UTC (what follows the seconds is
// ignored); false when the text does not begin with such a time.
bool utc_seconds(const std::string &text, time_t &seconds)
{
    struct tm broken {};
    if (strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &broken) == nullptr) {
        return false;
    }
    seconds = timegm(&broken);
    return true;
}

nlohmann::json &time_member(nlohmann::json &doc)
{
    if (!doc.is_object()) {
        doc = nlohmann::json::object();
    }
    nlohmann::json &time = doc["time"];
    if (!time.is_object()) {
        time = nlohmann::json::object();
    }
    return time;
}

} // namespace

Application_State_Mgr::Application_State_Mgr(Settings_Reader_Iface *reader, FS_Writer_Iface *writer,
                                             Current_Time_Iface *time_source)
    : state_reader(reader), state_writer(writer), clock(time_source)
{
    start_stamp = timestamp();
}

std::string Application_State_Mgr::timestamp()
{
    if (clock) {
        return clock->timestamp();
    }
    Service_Address address = machine_service_address();
    Curl_Data_Transfer transfer;
    Exp_Backoff backoff(1, 16, BACKOFF_CAP_AT_MAX | BACKOFF_JITTER);
    WS_Parameters parameters(address.host, address.port, &transfer, WS_RESOURCE_PARAMETERS, "/data", &backoff,
                             WS_NO_SPLIT);
    Linux_Time wall_clock;
    ISO8601_Time iso(&wall_clock, &parameters);
    return iso.timestamp();
}

int Application_State_Mgr::set(const std::string &key, const std::string &json_text)
{
    std::lock_guard<std::mutex> guard(mutex);
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(json_text);
    } catch (const nlohmann::json::exception &error) {
        log_Syslog(LOG_ERR, "Exception when trying to parse application state shard <%s>. Id: %d, At byte: %lu, Message: %s",
                   json_text.c_str(), error.id, static_cast<unsigned long>(json_error_byte(error)), error.what());
        return -1;
    }
    nlohmann::json before = doc;
    if (!doc.is_object()) {
        doc = nlohmann::json::object();
    }
    doc[key] = std::move(value);
    if (doc != before) {
        int rc = commit_document();
        log_Syslog(LOG_DEBUG, "APPSTATE commited to disk (%d). Added: %s : %s", rc, key.c_str(), json_text.c_str());
    }
    return 0;
}

int Application_State_Mgr::erase(const std::string &key)
{
    std::lock_guard<std::mutex> guard(mutex);
    if (!doc.is_object() || !doc.contains(key)) {
        log_Syslog(LOG_DEBUG, "APPSTATE failed to find key <%s> from state file <%s>", key.c_str(), compact(doc).c_str());
        return -1;
    }
    nlohmann::json before = doc;
    doc.erase(key);
    if (doc != before) {
        int rc = commit_document();
        log_Syslog(LOG_DEBUG, "APPSTATE commited to disk after erase %s (%d)", key.c_str(), rc);
    }
    return 0;
}

int Application_State_Mgr::get(const std::string &key, std::string &out)
{
    std::string text;
    state_reader->set_path("");
    if (state_reader->read(text) != 0) {
        log_Syslog(LOG_ERR, "Get state document object failed or file not found!");
        return -1;
    }
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception &error) {
        log_Syslog(LOG_ERR, "Exception when trying to parse app state <%s>. Id: %d, At byte: %lu, Message: %s",
                   text.c_str(), error.id, static_cast<unsigned long>(json_error_byte(error)), error.what());
        return -1;
    }
    if (!document.is_object() || !document.contains(key)) {
        log_Syslog(LOG_ERR, "Get state key not found <%s>", key.c_str());
        return -1;
    }
    out.clear();
    out = compact(document[key]);
    return 0;
}

void Application_State_Mgr::reset()
{
    nlohmann::json start = nullptr;
    if (doc.is_object() && doc.contains("time") && doc["time"].is_object() && doc["time"].contains("start_time")) {
        start = doc["time"]["start_time"];
    }
    doc = nlohmann::json{{"time", {{"start_time", start}}}};
}

int Application_State_Mgr::commit()
{
    return commit_document();
}

int Application_State_Mgr::commit_document()
{
    time_member(doc)["check_in"] = timestamp();
    return state_writer->overwrite(APP_STATE_FILE_NAME, compact(doc));
}

double Application_State_Mgr::run_time()
{
    std::string text;
    state_reader->set_path("/time");
    if (state_reader->read(text) != 0) {
        log_Syslog(LOG_ERR, "Get state document object failed or file not found!");
        return -1;
    }
    nlohmann::json time;
    try {
        time = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception &error) {
        log_Syslog(LOG_ERR, "Exception when trying to parse app state run time <%s>. Id: %d, At byte: %lu, Message: %s",
                   text.c_str(), error.id, static_cast<unsigned long>(json_error_byte(error)), error.what());
        return -1;
    }
    time_t stored = 0;
    time_t now = 0;
    // A start time that is no time stamp at all counts as missing: the file is no usable state.
    if (!time.is_object() || !time.contains("start_time") || !time["start_time"].is_string() ||
        !utc_seconds(time["start_time"].get<std::string>(), stored) || !utc_seconds(start_stamp, now)) {
        log_Syslog(LOG_ERR, "App state document missing fields! %s, %s", compact(time).c_str(), text.c_str());
        return -1;
    }
    std::string stored_text = time["start_time"].get<std::string>();
    log_Syslog(LOG_DEBUG, "App time start <%s> end <%s>", stored_text.c_str(), start_stamp.c_str());
    double difference = difftime(now, stored);
    log_Syslog(LOG_DEBUG, "App state time up <%d>", static_cast<int>(difference));
    return difference;
}

int Application_State_Mgr::stamp_start()
{
    time_member(doc)["start_time"] = start_stamp;
    return commit_document();
}

int Application_State_Mgr::carry_over()
{
    std::string text;
    state_reader->set_path("");
    if (state_reader->read(text) != 0) {
        return -1;
    }
    nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    if (!document.is_object()) {
        return -1;
    }
    if (!doc.is_object()) {
        doc = nlohmann::json::object();
    }
    for (auto member = document.begin(); member != document.end(); ++member) {
        if (member.key() != "time") {
            doc[member.key()] = member.value();
        }
    }
    return 0;
}

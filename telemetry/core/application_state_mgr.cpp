#include "application_state_mgr.h"

#include "iso8601_time.h"
#include "json_error.h"
#include "linux_time.h"
#include "log.h"

#include <algorithm>
#include <cerrno>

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

// The document's member names, for log lines (the values may hold credentials).
std::string key_names(const nlohmann::json &doc)
{
    if (!doc.is_object()) {
        return compact(doc);
    }
    std::string names;
    for (auto member = doc.begin(); member != doc.end(); ++member) {
        names += (names.empty() ? "" : ",") + member.key();
    }
    return names;
}

} // namespace

App_State_Previous::App_State_Previous(const std::string &text)
    : document(nlohmann::json::parse(text, nullptr, false)), read(!document.is_discarded())
{
}

const nlohmann::json *App_State_Previous::found() const
{
    if (!read) {
        log_Syslog(LOG_ERR, "Get state document object failed or file not found!");
        return nullptr;
    }
    return &document;
}

int App_State_Previous::get(const std::string &key, std::string &out) const
{
    const nlohmann::json *stored_doc = found();
    if (stored_doc == nullptr) {
        return -1;
    }
    if (!stored_doc->is_object() || !stored_doc->contains(key)) {
        log_Syslog(LOG_ERR, "Get state key not found <%s>", key.c_str());
        return -1;
    }
    out = compact((*stored_doc)[key]);
    return 0;
}

double App_State_Previous::run_time(const std::string &start_stamp) const
{
    const nlohmann::json *stored_doc = found();
    if (stored_doc == nullptr) {
        return -1;
    }
    // As a read of "/time" that finds no such member.
    if (!stored_doc->is_object() || !stored_doc->contains("time")) {
        log_Syslog(LOG_ERR, "Get state document object failed or file not found!");
        return -1;
    }
    const nlohmann::json &time = (*stored_doc)["time"];
    time_t stored = 0;
    time_t now = 0;
    // A start time that is no time stamp at all counts as missing: the file is no usable state.
    if (!time.is_object() || !time.contains("start_time") || !time["start_time"].is_string() ||
        !utc_seconds(time["start_time"].get<std::string>(), stored) || !utc_seconds(start_stamp, now)) {
        const std::string text = compact(time);
        log_Syslog(LOG_ERR, "App state document missing fields! %s, %s", text.c_str(), text.c_str());
        return -1;
    }
    std::string stored_text = time["start_time"].get<std::string>();
    log_Syslog(LOG_DEBUG, "App time start <%s> end <%s>", stored_text.c_str(), start_stamp.c_str());
    double difference = difftime(now, stored);
    // Whole seconds, printed as the number they are: a start centuries away is beyond an int.
    log_Syslog(LOG_DEBUG, "App state time up <%.0f>", difference);
    return difference;
}

Application_State_Mgr::Application_State_Mgr(Settings_Reader_Iface *reader, FS_Writer_Iface *writer,
                                             Current_Time_Iface *time_source)
    : state_reader(reader), state_writer(writer), clock(time_source),
      retry_first(std::chrono::milliseconds(1000 / monotonic_Time_Scale() + 1)),
      retry_most(std::chrono::milliseconds(60000 / monotonic_Time_Scale() + 1))
{
    if (clock == nullptr) {
        own_time_source = std::make_unique<Linux_Time>();
        own_clock = std::make_unique<ISO8601_Time>(own_time_source.get(), nullptr);
        clock = own_clock.get();
    }
    start_stamp = timestamp();
    // The previous run as it was on disk, before anything of this run is written.
    std::string text;
    state_reader->set_path("");
    if (state_reader->read(text) == 0) {
        previous = App_State_Previous(text);
    }
    writer_thread = std::thread([this] { writer_loop(); });
}

Application_State_Mgr::~Application_State_Mgr()
{
    {
        std::lock_guard<std::mutex> guard(mutex);
        stopping = true;
    }
    due.notify_one();
    writer_thread.join();
}

std::string Application_State_Mgr::timestamp()
{
    return clock->timestamp();
}

uint64_t Application_State_Mgr::request_write_locked()
{
    ++wanted;
    due.notify_one();
    return wanted;
}

int Application_State_Mgr::wait_written(uint64_t ticket)
{
    std::unique_lock<std::mutex> lock(mutex);
    done.wait(lock, [&] { return written >= ticket; });
    return last_result;
}

void Application_State_Mgr::writer_loop()
{
    using Clock = std::chrono::steady_clock;
    // While a failed write waits out its back-off, the partition's free bytes are looked at this
    // often: the document is written at once when there is room for it again.
    const std::chrono::milliseconds look{1000};
    std::unique_lock<std::mutex> lock(mutex);
    std::chrono::milliseconds delay{0};
    Clock::time_point failed_at{};
    Clock::time_point retry_at{};
    unsigned long long needed = 0;
    for (;;) {
        auto ready = [this] { return (wanted > written && !held) || stopping; };
        // After a failed write the document is written again when the back-off has passed, when
        // room returned, or at once when a change comes.
        const bool retry = unsaved_document && !held;
        if (retry) {
            bool room = false;
            if (!space_folder.empty() && Clock::now() >= failed_at + look) {
                const std::string folder = space_folder;
                lock.unlock();
                room = filesave_Free_Bytes(folder) >= needed;
                lock.lock();
            }
            if (!ready() && !room && Clock::now() < retry_at) {
                due.wait_until(lock, std::min(retry_at, Clock::now() + look), ready);
                continue;
            }
        } else {
            due.wait(lock, ready);
        }
        if (held || (wanted == written && !retry)) {
            return; // stopping with nothing due (a hold keeps the previous run's file)
        }
        const uint64_t ticket = wanted;
        lock.unlock();
        const std::string stamp = timestamp();
        lock.lock();
        time_member(doc)["check_in"] = stamp;
        const std::string text = compact(doc);
        lock.unlock();
        errno = 0;
        const int rc = state_writer->overwrite(APP_STATE_FILE_NAME, text);
        const int error = rc == 0 ? 0 : errno != 0 ? errno : EIO;
        // The state first, then its line, then the waiters: whoever reads the line finds the state
        // it tells, and a flush that returns finds the line written.
        lock.lock();
        unsaved_document = rc != 0;
        lock.unlock();
        if (rc != 0) {
            save_log.failed(error, save_clock.now());
        } else {
            save_log.saved();
        }
        lock.lock();
        if (rc != 0) {
            delay = delay.count() == 0 ? retry_first : std::min(delay * 2, retry_most);
            failed_at = Clock::now();
            retry_at = failed_at + delay;
            needed = text.size() + 4096;
        } else {
            delay = std::chrono::milliseconds{0};
        }
        written = std::max(written, ticket);
        last_result = rc;
        done.notify_all();
        if (stopping && wanted == written) {
            return; // at the end a failing write is tried once, not until it works
        }
    }
}

void Application_State_Mgr::watch_space(const std::string &host_folder)
{
    std::lock_guard<std::mutex> guard(mutex);
    space_folder = host_folder;
}

void Application_State_Mgr::set_retry_delays(std::chrono::milliseconds first, std::chrono::milliseconds most)
{
    std::lock_guard<std::mutex> guard(mutex);
    retry_first = first;
    retry_most = most;
}

bool Application_State_Mgr::unsaved()
{
    std::lock_guard<std::mutex> guard(mutex);
    return unsaved_document;
}

int Application_State_Mgr::set(const std::string &key, const std::string &json_text)
{
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(json_text);
    } catch (const nlohmann::json::exception &error) {
        log_Syslog(LOG_ERR, "Exception when trying to parse application state shard <%s> (%zu bytes). Id: %d, At byte: %lu",
                   key.c_str(), json_text.size(), error.id, static_cast<unsigned long>(json_error_byte(error)));
        return -1;
    }
    std::lock_guard<std::mutex> guard(mutex);
    if (!doc.is_object()) {
        doc = nlohmann::json::object();
    }
    auto existing = doc.find(key);
    if (existing != doc.end() && *existing == value) {
        return 0;
    }
    doc[key] = std::move(value);
    request_write_locked();
    log_Syslog(LOG_DEBUG, "APPSTATE queued for disk. Added: %s : <%zu bytes>", key.c_str(), json_text.size());
    return 0;
}

int Application_State_Mgr::erase(const std::string &key)
{
    std::lock_guard<std::mutex> guard(mutex);
    if (!doc.is_object() || !doc.contains(key)) {
        log_Syslog(LOG_DEBUG, "APPSTATE failed to find key <%s> from state file <%s>", key.c_str(),
                   key_names(doc).c_str());
        return -1;
    }
    doc.erase(key);
    request_write_locked();
    log_Syslog(LOG_DEBUG, "APPSTATE queued for disk after erase %s", key.c_str());
    return 0;
}

int Application_State_Mgr::get(const std::string &key, std::string &out)
{
    return previous.get(key, out);
}

void Application_State_Mgr::reset()
{
    std::lock_guard<std::mutex> guard(mutex);
    nlohmann::json start = nullptr;
    if (doc.is_object() && doc.contains("time") && doc["time"].is_object() && doc["time"].contains("start_time")) {
        start = doc["time"]["start_time"];
    }
    doc = nlohmann::json{{"time", {{"start_time", start}}}};
    held = true;
}

int Application_State_Mgr::commit()
{
    uint64_t ticket;
    {
        std::lock_guard<std::mutex> guard(mutex);
        held = false;
        ticket = request_write_locked();
    }
    return wait_written(ticket);
}

int Application_State_Mgr::flush()
{
    uint64_t ticket;
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (held) {
            held = false;
            due.notify_one();
        }
        ticket = wanted;
    }
    return wait_written(ticket);
}

double Application_State_Mgr::run_time()
{
    return previous.run_time(start_stamp);
}

int Application_State_Mgr::stamp_start()
{
    {
        std::lock_guard<std::mutex> guard(mutex);
        time_member(doc)["start_time"] = start_stamp;
    }
    return commit();
}

int Application_State_Mgr::carry_over(const std::vector<std::string> &only)
{
    if (!previous.read || !previous.document.is_object()) {
        return -1;
    }
    std::lock_guard<std::mutex> guard(mutex);
    if (!doc.is_object()) {
        doc = nlohmann::json::object();
    }
    for (auto member = previous.document.begin(); member != previous.document.end(); ++member) {
        const bool named = only.empty() || std::find(only.begin(), only.end(), member.key()) != only.end();
        if (member.key() != "time" && named) {
            doc[member.key()] = member.value();
        }
    }
    return 0;
}

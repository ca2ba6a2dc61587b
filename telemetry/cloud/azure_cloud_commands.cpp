// The cloud command intake, queue and worker of Azure_Cloud (see azure_cloud.h).
#include "azure_cloud.h"

#include "command_response.h"
#include "command_frame.h"
#include "json_depth.h"
#include "log.h"
#include "status_vocabulary.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <regex>
#include <chrono>
#include <sstream>
#include <strings.h>
#include <syslog.h>
#include <thread>

namespace {

const char *const ACK_PROPERTIES = "version=v2&compressed=false&type=commandack";

std::string thread_name()
{
    std::ostringstream out;
    out << std::this_thread::get_id();
    return out.str();
}

std::string compact(const nlohmann::json &document)
{
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

const char *const COMMANDS_DONE_KEY = "cmd_done";
const char *const COMMAND_ANSWER_ID = "command answer ";

void Azure_Cloud::set_command_map(Command_Map map) { command_map = std::move(map); }

void Azure_Cloud::set_intake_hold(std::function<void(const std::string &uuid)> hold) { intake_hold = std::move(hold); }

std::vector<std::string> Azure_Cloud::command_queue_copy()
{
    std::lock_guard<std::mutex> guard(queue_mutex);
    return command_queue;
}

namespace {

// A byte that ends a URL in a log text: white space or a quote.
bool ends_url(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == '"';
}

// The length of "http://" or "https://" (any case) at text[at], or 0.
size_t scheme_length(const std::string &text, size_t at)
{
    static const char *const schemes[] = {"https://", "http://"};
    for (const char *scheme : schemes) {
        const size_t length = std::strlen(scheme);
        if (text.size() - at >= length && strncasecmp(text.c_str() + at, scheme, length) == 0) {
            return length;
        }
    }
    return 0;
}

} // namespace

std::string Azure_Cloud::without_url_queries(const std::string &text)
{
    // One pass: every "http(s)://..." keeps its part up to the '?' and loses the query after it, up
    // to the next blank or quote. (A regular expression did this at many times the cost, on every
    // message body the agent logs.)
    std::string shown;
    shown.reserve(text.size());
    size_t at = 0;
    while (at < text.size()) {
        const size_t scheme = scheme_length(text, at);
        if (scheme == 0) {
            shown.push_back(text[at++]);
            continue;
        }
        size_t end = at + scheme;
        while (end < text.size() && text[end] != '?' && !ends_url(text[end])) {
            ++end;
        }
        shown.append(text, at, end - at);
        at = end;
        if (at < text.size() && text[at] == '?') {
            while (at < text.size() && !ends_url(text[at])) {
                ++at;
            }
        }
    }
    return shown;
}

std::string Azure_Cloud::stored_queue_locked(const std::string &front) const
{
    std::vector<std::string> stored(answered_commands);
    stored.reserve(answered_commands.size() + command_queue.size() + 2);
    if (!front.empty()) {
        stored.push_back(front);
    }
    stored.insert(stored.end(), command_queue.begin(), command_queue.end());
    if (!acknowledging.empty()) {
        stored.push_back(acknowledging);
    }
    return work_queue_to_json(stored);
}

void Azure_Cloud::send_refusal(const std::string &reply)
{
    // With the acknowledgement's properties, as every answer: the cloud routes answers by them.
    if (put(ACK_PROPERTIES, reply, "") != 0) {
        log_Syslog(LOG_ERR, "Publish command nack failed");
    }
}

IOTHUBMESSAGE_DISPOSITION_RESULT Azure_Cloud::message_callback(IOTHUB_MESSAGE_HANDLE message, void *context)
{
    auto *cloud = static_cast<Azure_Cloud *>(context);
    const bool binary = IoTHubMessage_GetContentType(message) == IOTHUBMESSAGE_BYTEARRAY;
    bool retrieved = false;
    std::string body;
    if (binary) {
        const unsigned char *bytes = nullptr;
        size_t size = 0;
        if (IoTHubMessage_GetByteArray(message, &bytes, &size) == IOTHUB_MESSAGE_OK) {
            body.assign(reinterpret_cast<const char *>(bytes), size);
            retrieved = true;
        }
    } else {
        const char *text = IoTHubMessage_GetString(message);
        if (text != nullptr) {
            body = text;
            retrieved = true;
        }
    }
    // The hub counts the message delivered at its acknowledgement: only once the intake has stored
    // (and committed) the command or answered it, so a power loss before that leaves it to the hub,
    // which delivers it again.
    const char *id = IoTHubMessage_GetMessageId(message);
    const std::string message_id = id != nullptr ? id : "";
    const IOTHUB_DEVICE_CLIENT_HANDLE handle = cloud->client_handle();
    // A stored command is accepted before the worker can take it, so a command that ends this
    // connection (a move to another hub) cannot end it ahead of its own acceptance.
    cloud->link_tasks->post([cloud, binary, retrieved, body, message_id, handle, message] {
        bool settled = false;
        auto settle = [&settled, handle, message](IOTHUBMESSAGE_DISPOSITION_RESULT disposition) {
            if (settled) {
                return;
            }
            settled = true;
            // Abandoned, it is not acknowledged (MQTT has no such answer: the call says so); the
            // hub keeps it.
            if (IoTHubDeviceClient_SendMessageDisposition(handle, message, disposition) != IOTHUB_CLIENT_OK &&
                disposition == IOTHUBMESSAGE_ACCEPTED) {
                log_Syslog(LOG_INFO,
                           "Command message not acknowledged: its connection has gone; the hub sends it again");
            }
        };
        cloud->settle_message = settle;
        cloud->on_message(binary, retrieved, body, message_id);
        cloud->settle_message = nullptr;
        settle(IOTHUBMESSAGE_ACCEPTED);
    });
    return IOTHUBMESSAGE_ASYNC_ACK;
}

void Azure_Cloud::on_message(bool binary, bool retrieved, const std::string &body, const std::string &message_id)
{
    feed_sdk_watchdog();
    if (!retrieved) {
        log_Syslog(LOG_INFO, binary ? "Failure retrieving byte array message" : "Failure retrieving string message");
    } else {
        const std::string shown = without_url_queries(body);
        if (binary) {
            log_Syslog(LOG_DEBUG, "Received binary message <<<%.*s>>>\r\n", static_cast<int>(shown.size()),
                       shown.c_str());
            printf("Received Binary Message\nData: <<<%s>>>\n", shown.c_str());
        } else {
            log_Syslog(LOG_DEBUG, "Received string message <<<%s>>>\r\n", shown.c_str());
            printf("Received String Message\nData: <<<%s>>>\n", shown.c_str());
        }
        fflush(stdout);
    }
    take_command(body, message_id);
}

void Azure_Cloud::take_command(const std::string &body, const std::string &message_id)
{
    if (body.empty()) {
        send_refusal(make_command_response(timestamp, COMMAND_STATUS_FAILURE, COMMAND_STATUS_DETAIL_NO_COMMAND, "", ""));
        return;
    }
    if (!json_depth_within(body)) {
        log_Syslog(LOG_ERR, "Command nested deeper than %d levels refused", static_cast<int>(JSON_DEPTH_LIMIT));
        send_refusal(make_command_response(timestamp, COMMAND_STATUS_FAILURE, COMMAND_STATUS_DETAIL_PARSE_FAIL,
                                       json_depth_refusal(), ""));
        return;
    }
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception &) {
        // A syntax error, or a number beyond a double's range (out of range, not a parse error).
        document = nullptr;
    }
    if (!document.is_object()) {
        send_refusal(make_command_response(timestamp, COMMAND_STATUS_FAILURE, COMMAND_STATUS_DETAIL_PARSE_FAIL, "", ""));
        return;
    }
    const auto metadata = document.find("metadata");
    if (metadata == document.end() || !metadata->is_object()) {
        send_refusal(make_command_response(timestamp, COMMAND_STATUS_FAILURE, COMMAND_STATUS_DETAIL_NO_METADATA, "", ""));
        return;
    }
    const auto uuid_member = metadata->find("message_UUID");
    if (uuid_member == metadata->end() || !uuid_member->is_string()) {
        send_refusal(make_command_response(timestamp, COMMAND_STATUS_FAILURE, COMMAND_STATUS_DETAIL_NO_UUID, "", ""));
        return;
    }
    const std::string uuid = uuid_member->get<std::string>();
    const auto command_member = document.find("command");
    if (command_member == document.end() || !command_member->is_string()) {
        send_refusal(make_command_response(timestamp, COMMAND_STATUS_FAILURE, COMMAND_STATUS_DETAIL_NO_COMMAND, "", uuid));
        return;
    }
    // Never destroyed: the agent's threads may still use it while the program exits.
    static const std::regex &uuid_pattern = *new std::regex(
        "^[0-9a-zA-Z]{8}-[0-9a-zA-Z]{4}-[0-9a-zA-Z]{4}-[0-9a-zA-Z]{4}-[0-9a-zA-Z]{12}$");
    if (!std::regex_match(uuid, uuid_pattern)) {
        send_refusal(make_command_response(timestamp, COMMAND_STATUS_FAILURE, COMMAND_STATUS_DETAIL_ARGUMENT_FAILED,
                                       "Failed to validate UUID for message.", ""));
        return;
    }
    const std::string command = command_member->get<std::string>();
    if (command_map.find(command) == command_map.end()) {
        log_Syslog(LOG_ERR, "Failed to process command.");
        put(ACK_PROPERTIES,
            make_command_response(timestamp, COMMAND_STATUS_FAILURE, COMMAND_STATUS_DETAIL_NO_METHOD, "", uuid), "");
        return;
    }

    // Progress is the handlers' to record; one arriving from outside could name any file.
    std::string queued = body;
    if (document.erase(".workerThread") > 0) {
        queued = compact(document);
    }
    if (intake_hold) {
        intake_hold(uuid);
    }

    {
        std::lock_guard<std::mutex> guard(queue_mutex);
        bool duplicate = uuid == current_command_uuid;
        std::string held = duplicate ? running_command : "";
        for (size_t i = 0; !duplicate && i < command_queue.size(); ++i) {
            try {
                duplicate = command_frame_uuid(nlohmann::json::parse(command_queue[i])) == uuid;
                held = command_queue[i];
            } catch (const nlohmann::json::exception &) {
                // passed over
            }
        }
        if (duplicate && delivered_again_locked(uuid, message_id, held, document)) {
            // Its acknowledgement never reached the hub: this is no second command.
            log_Syslog(LOG_INFO, "Command <%s> delivered again by the hub: acknowledged again, run once.", uuid.c_str());
            if (put(ACK_PROPERTIES,
                    make_command_response(timestamp, COMMAND_STATUS_RECEIVED, COMMAND_STATUS_DETAIL_NONE, "", uuid),
                    "") != 0) {
                log_Syslog(LOG_ERR, "Publish command ack failed");
            }
            return;
        }
        if (duplicate) {
            if (put(ACK_PROPERTIES,
                    make_command_response(timestamp, COMMAND_STATUS_FAILURE, COMMAND_STATUS_DETAIL_DUPLICATE_UUID, "",
                                          uuid),
                    "") != 0) {
                log_Syslog(LOG_ERR, "Publish command nack failed");
            }
            return;
        }
        // Delivered again by the hub after it ended: done already, its answer goes again.
        const auto ended = std::find_if(ended_commands.begin(), ended_commands.end(),
                                        [&uuid](const std::pair<std::string, std::string> &done) {
                                            return done.first == uuid;
                                        });
        if (ended != ended_commands.end()) {
            log_Syslog(LOG_INFO, "Command <%s> ended already, not run again: its answer goes again.", uuid.c_str());
            if (put(ACK_PROPERTIES, ended->second, "") != 0) {
                log_Syslog(LOG_ERR, "Publish command answer failed");
            }
            return;
        }
        // Stored at the end of the queue, but not the worker's yet: its answers must not overtake
        // the acknowledgement.
        acknowledging = queued;
        if (state != nullptr) {
            state->set("cmd_state", stored_queue_locked(running_command));
        }
    }
    // The command is on disk before the cloud learns that it arrived: an acknowledged command
    // survives a power loss. One the disk did not take stays the hub's: taken now, a restart
    // would lose it, and the hub would count it delivered.
    if (state != nullptr && state->commit() != 0) {
        {
            std::lock_guard<std::mutex> guard(queue_mutex);
            acknowledging.clear();
            state->set("cmd_state", stored_queue_locked(running_command));
        }
        log_Syslog(LOG_ERR, "APPSTATE: command <%s> could not be stored: not accepted, the hub delivers it again",
                   uuid.c_str());
        if (settle_message) {
            settle_message(IOTHUBMESSAGE_ABANDONED);
        }
        return;
    }
    if (settle_message) {
        settle_message(IOTHUBMESSAGE_ACCEPTED);
    }
    {
        std::lock_guard<std::mutex> guard(queue_mutex);
        acknowledging.clear();
        if (put(ACK_PROPERTIES,
                make_command_response(timestamp, COMMAND_STATUS_RECEIVED, COMMAND_STATUS_DETAIL_NONE, "", uuid),
                "") != 0) {
            log_Syslog(LOG_ERR, "Publish command ack failed");
            // Not acknowledged, so not queued: the stored queue goes back to what it was.
            if (state != nullptr) {
                state->set("cmd_state", stored_queue_locked(running_command));
            }
            return;
        }
        // It stands at the end of the queue, where the stored queue has held it since before the
        // acknowledgement.
        command_queue.push_back(queued);
        ++queue_generation;
        if (!message_id.empty()) {
            command_message_ids[uuid] = message_id;
        }
    }
    queue_changed.notify_all();
    log_Syslog(LOG_INFO, "Command <%s> enqueued for processing.", command.c_str());
}

bool Azure_Cloud::delivered_again_locked(const std::string &uuid, const std::string &message_id,
                                         const std::string &held, const nlohmann::json &arrived) const
{
    const auto known = command_message_ids.find(uuid);
    if (known != command_message_ids.end()) {
        return !message_id.empty() && known->second == message_id;
    }
    // Held since before this start: the hub's message id is not known, the command is.
    nlohmann::json stored = nlohmann::json::parse(held, nullptr, false);
    if (stored.is_object()) {
        stored.erase(".workerThread");
    }
    return stored == arrived;
}

void Azure_Cloud::worker_wait(std::unique_lock<std::mutex> &lock, int64_t milliseconds)
{
    queue_changed.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return stopping.load(); });
}

void Azure_Cloud::command_worker()
{
    const std::string name = thread_name();
    log_Syslog(LOG_DEBUG, "Worker thread <%s> started", name.c_str());
    std::unique_lock<std::mutex> lock(queue_mutex);
    // The queue as the last pass left it: commands that answered WAIT wait for a change (a new
    // command, a wake-up) or the pause between two feeds, never in a tight loop.
    uint64_t seen = queue_generation - 1;
    while (!stopping) {
        lock.unlock();
        if (worker_watchdog != nullptr) {
            worker_watchdog->feed();
        }
        lock.lock();
        queue_changed.wait_for(lock, std::chrono::milliseconds(hubclient_Scaled_ms(2000)), [this, seen] {
            return stopping.load() || (!command_queue.empty() && queue_generation != seen);
        });
        seen = queue_generation;
        lock.unlock();
        drain_queue(name);
        lock.lock();
    }
    log_Syslog(LOG_INFO, "Worker thread <%s> closing", name.c_str());
}

void Azure_Cloud::wake_commands()
{
    {
        std::lock_guard<std::mutex> guard(queue_mutex);
        ++queue_generation;
    }
    queue_changed.notify_all();
}

void Azure_Cloud::drain_queue(const std::string &name)
{
    // One pass: each command queued at its start runs once; what arrives meanwhile starts the next.
    size_t left;
    {
        std::lock_guard<std::mutex> guard(queue_mutex);
        left = command_queue.size();
    }
    for (; left > 0; --left) {
        std::string document_text;
        Command_Handler handler;
        std::string command;
        bool discarded = false;
        std::string stored_answer; // the command ended before a restart: its answer goes again
        std::string uuid;
        {
            // Taking the command out and naming it running is one step, so a duplicate arriving
            // meanwhile is still seen.
            std::lock_guard<std::mutex> guard(queue_mutex);
            if (command_queue.empty() || stopping) {
                return;
            }
            document_text = command_queue.front();
            command_queue.erase(command_queue.begin());
            running_command = document_text;
            try {
                const nlohmann::json document = nlohmann::json::parse(document_text);
                const auto member = document.is_object() ? document.find("command") : document.end();
                if (document.is_object() && member != document.end() && member->is_string()) {
                    command = member->get<std::string>();
                    const auto found = command_map.find(command);
                    if (found != command_map.end()) {
                        handler = found->second;
                    }
                }
                current_command_uuid = command_frame_uuid(document);
                uuid = current_command_uuid;
                const auto progress = document.is_object() ? document.find(".workerThread") : document.end();
                discarded = progress != document.end() && progress->is_object() &&
                            progress->value("discarded", false) == true;
                if (progress != document.end() && progress->is_object() && progress->contains("answer") &&
                    (*progress)["answer"].is_string()) {
                    stored_answer = (*progress)["answer"].get<std::string>();
                }
            } catch (const nlohmann::json::exception &) {
                current_command_uuid.clear();
            }
        }

        std::string status = "UNKNOWN";
        std::string response;
        const std::string as_queued = document_text;
        if (handler && !stored_answer.empty()) {
            response = stored_answer;
        } else if (handler && discarded) {
            response = make_command_response(timestamp, COMMAND_STATUS_FAILURE,
                                             COMMAND_STATUS_DETAIL_DISCARDED_AT_RESTART, "", uuid);
            status = "COMMAND_STATUS_FAILURE";
        } else if (handler) {
            response = handler(document_text, this);
        }
        if (handler && !discarded) {
            if (response.empty()) {
                log_Syslog(LOG_DEBUG, "Worker thread <%s> empty work response.", name.c_str());
            } else {
                nlohmann::json reply;
                try {
                    reply = nlohmann::json::parse(response);
                } catch (const nlohmann::json::exception &) {
                    reply = nullptr;
                }
                if (!reply.is_object()) {
                    log_Syslog(LOG_DEBUG, "Worker thread <%s> failed to parse work response <%s>.", name.c_str(),
                               response.c_str());
                } else if (!reply.contains("status") || !reply["status"].is_string()) {
                    log_Syslog(LOG_DEBUG, "Worker thread <%s> work response with no status <%s>.", name.c_str(),
                               response.c_str());
                } else {
                    status = reply["status"].get<std::string>();
                }
            }
        }

        if (handler && stored_answer.empty() &&
            (status == "COMMAND_STATUS_SUCCESS" || status == "COMMAND_STATUS_FAILURE")) {
            // The command is done: its answer is on disk before it goes out, so that a restart
            // before the queue is stored without it sends the answer again instead of running the
            // command a second time.
            store_answer(document_text, response);
        }
        {
            std::lock_guard<std::mutex> guard(queue_mutex);
            if (status != "COMMAND_STATUS_WAIT") {
                command_message_ids.erase(uuid);
            }
            if (!handler) {
                // Only a queue stored under another command table holds such a document.
                log_Syslog(LOG_ERR, "Worker thread <%s> has no handler for queued command <%s>, dropped.",
                           name.c_str(), command.c_str());
            } else if (status == "COMMAND_STATUS_WAIT") {
                command_queue.push_back(document_text);
                current_command_uuid.clear();
                running_command.clear();
                if (document_text == as_queued) {
                    // Nothing of it changed: the stored queue still holds it as it is.
                    continue;
                }
            } else if (status == "COMMAND_STATUS_SUCCESS" || status == "COMMAND_STATUS_FAILURE") {
                // Tracked until the hub confirms it: only then does the stored queue let it go.
                const std::string answered = with_answer(document_text, response);
                if (put(ACK_PROPERTIES, response, uuid.empty() ? "" : COMMAND_ANSWER_ID + uuid) != 0) {
                    log_Syslog(LOG_ERR, "Worker thread <%s> completed a work item, but failed to publish. Queue size <%d>",
                               name.c_str(), static_cast<int>(command_queue.size()));
                    // Its stored answer goes again at a later pass.
                    command_queue.push_back(answered);
                } else {
                    log_Syslog(LOG_DEBUG, "Worker thread <%s> completed a work item. Queue size <%d>", name.c_str(),
                               static_cast<int>(command_queue.size()));
                    if (!uuid.empty()) {
                        answered_commands.push_back(answered);
                    }
                }
                // Remembered before the queue is stored without it: a file written between the two
                // holds it in one of them.
                remember_ended_locked(uuid, response);
            } else {
                log_Syslog(LOG_ERR, "Worker thread <%s> unknown work item response. <%s>", name.c_str(),
                           status.c_str());
            }
            current_command_uuid.clear();
            running_command.clear();
            const std::string stored = stored_queue_locked("");
            log_Syslog(LOG_DEBUG, "APPSTATE: from the worker wait requeue <<%d commands, %zu bytes>>",
                       static_cast<int>(command_queue.size()), stored.size());
            if (state != nullptr) {
                state->set("cmd_state", stored);
            }
        }
        std::unique_lock<std::mutex> lock(queue_mutex);
        worker_wait(lock, hubclient_Scaled_ms(100));
    }
}

int Azure_Cloud::store_running_command(const std::string &document)
{
    if (state == nullptr) {
        return -1;
    }
    {
        std::lock_guard<std::mutex> guard(queue_mutex);
        // Every later store of the queue while it runs (an arrival, a confirmation) keeps it as
        // stored now, never as it was taken: its progress or answer is not lost to them.
        if (!running_command.empty()) {
            running_command = document;
        }
        state->set("cmd_state", stored_queue_locked(document));
    }
    return state->commit();
}

void Azure_Cloud::remember_ended_locked(const std::string &uuid, const std::string &answer)
{
    if (uuid.empty()) {
        return;
    }
    // A restart between the two stores finds it in both; it ends again with its stored answer.
    ended_commands.erase(std::remove_if(ended_commands.begin(), ended_commands.end(),
                                        [&uuid](const std::pair<std::string, std::string> &done) {
                                            return done.first == uuid;
                                        }),
                         ended_commands.end());
    ended_commands.emplace_back(uuid, answer);
    while (ended_commands.size() > AZURE_CLOUD_COMMANDS_DONE) {
        ended_commands.pop_front();
    }
    if (state != nullptr) {
        nlohmann::json stored = nlohmann::json::array();
        for (const auto &done : ended_commands) {
            stored.push_back({{"uuid", done.first}, {"answer", done.second}});
        }
        state->set(COMMANDS_DONE_KEY, compact(stored));
    }
}

void Azure_Cloud::restore_ended_commands()
{
    std::string stored;
    if (state == nullptr || state->get(COMMANDS_DONE_KEY, stored) != 0) {
        return;
    }
    const nlohmann::json done = nlohmann::json::parse(stored, nullptr, false);
    if (!done.is_array()) {
        return;
    }
    std::lock_guard<std::mutex> guard(queue_mutex);
    ended_commands.clear();
    for (const nlohmann::json &command : done) {
        if (command.is_object() && command.contains("uuid") && command["uuid"].is_string() &&
            command.contains("answer") && command["answer"].is_string()) {
            ended_commands.emplace_back(command["uuid"].get<std::string>(), command["answer"].get<std::string>());
        }
    }
    while (ended_commands.size() > AZURE_CLOUD_COMMANDS_DONE) {
        ended_commands.pop_front();
    }
}

std::string Azure_Cloud::with_answer(const std::string &document_text, const std::string &response)
{
    nlohmann::json document = nlohmann::json::parse(document_text, nullptr, false);
    if (!document.is_object()) {
        return document_text;
    }
    nlohmann::json &progress = document[".workerThread"];
    if (!progress.is_object()) {
        progress = nlohmann::json::object();
    }
    progress["answer"] = response;
    return compact(document);
}

void Azure_Cloud::store_answer(const std::string &document_text, const std::string &response)
{
    if (state == nullptr || !nlohmann::json::parse(document_text, nullptr, false).is_object()) {
        return;
    }
    const std::string answered = with_answer(document_text, response);
    if (store_running_command(answered) != 0) {
        log_Syslog(LOG_ERR, "APPSTATE: the answer of command <%s> could not be stored",
                   command_frame_uuid(nlohmann::json::parse(answered)).c_str());
    }
}

void Azure_Cloud::on_answer_confirmed(const std::string &uuid, IOTHUB_CLIENT_CONFIRMATION_RESULT result)
{
    const bool delivered = result == IOTHUB_CLIENT_CONFIRMATION_OK;
    {
        std::lock_guard<std::mutex> guard(queue_mutex);
        const auto found = std::find_if(answered_commands.begin(), answered_commands.end(), [&uuid](const std::string &text) {
            return command_frame_uuid(nlohmann::json::parse(text, nullptr, false)) == uuid;
        });
        if (found == answered_commands.end()) {
            return;
        }
        const std::string answered = *found;
        answered_commands.erase(found);
        if (!delivered) {
            log_Syslog(LOG_ERR, "The answer of command <%s> was not delivered (%s): it goes again.", uuid.c_str(),
                       IOTHUB_CLIENT_CONFIRMATION_RESULTStrings(result));
            command_queue.insert(command_queue.begin(), answered);
            ++queue_generation;
        }
        if (state != nullptr) {
            state->set("cmd_state", stored_queue_locked(running_command));
        }
    }
    if (!delivered) {
        queue_changed.notify_all();
    }
}

bool Azure_Cloud::stored_command_queue(std::vector<std::string> &restored)
{
    std::string stored;
    if (state == nullptr || state->get("cmd_state", stored) != 0) {
        return false;
    }
    work_queue_from_json(stored, restored);
    return true;
}

void Azure_Cloud::discard_command_state()
{
    std::vector<std::string> restored;
    if (!stored_command_queue(restored)) {
        return;
    }
    std::vector<std::string> discarded;
    for (const std::string &text : restored) {
        nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
        if (!document.is_object() || command_frame_uuid(document).empty()) {
            continue;
        }
        const auto progress = document.find(".workerThread");
        if (progress != document.end() && progress->is_object() && progress->contains("answer")) {
            // Done before the restart: its answer still goes out.
            discarded.push_back(text);
            continue;
        }
        log_Syslog(LOG_ERR, "APPSTATE discarded this command: %s", without_url_queries(text).c_str());
        // Only its end is told; nothing of what it asked for is done.
        document[".workerThread"] = {{"discarded", true}};
        discarded.push_back(compact(document));
    }
    std::lock_guard<std::mutex> guard(queue_mutex);
    command_queue = discarded;
    // Stored as the queue is set: the start's reset dropped "cmd_state", and its first write
    // (the start time) must not leave a file without the commands still to be ended.
    if (state != nullptr) {
        state->set("cmd_state", stored_queue_locked(""));
    }
}

void Azure_Cloud::store_commands()
{
    std::lock_guard<std::mutex> guard(queue_mutex);
    if (state != nullptr && !command_queue.empty()) {
        state->set("cmd_state", stored_queue_locked(running_command));
    }
}

void Azure_Cloud::restore_command_state()
{
    std::vector<std::string> restored;
    if (!stored_command_queue(restored)) {
        return;
    }
    for (size_t i = 0; i < restored.size(); ++i) {
        log_Syslog(LOG_ERR, "APPSTATE recovered this command: %d . %s", static_cast<int>(restored.size() - i),
                   without_url_queries(restored[i]).c_str());
    }
    std::lock_guard<std::mutex> guard(queue_mutex);
    command_queue = restored;
}

#include "twin_manager.h"

#include "clock.h"
#include "curl_data_transfer.h"
#include "exp_backoff.h"
#include "iso8601_time.h"
#include "json_error.h"
#include "linux_time.h"
#include "log.h"
#include "status_vocabulary.h"
#include "twin_secrets.h"
#include "ws_parameters.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <nlohmann/json.hpp>
#include <syslog.h>
#include <vector>

namespace {

std::string compact(const nlohmann::json &value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void log_parse_error(const char *format, const std::string &text, const nlohmann::json::exception &error)
{
    log_Syslog(LOG_ERR, format, twin_loggable(text).c_str(), error.id, static_cast<unsigned long>(json_error_byte(error)),
               error.what());
}

// A parse failure of a text that is JSON but not the kind of value wanted.
void log_wrong_kind(const char *format, const std::string &text, const char *wanted)
{
    log_Syslog(LOG_ERR, format, twin_loggable(text).c_str(), 0, 0ul, wanted);
}

// The short-lived client of the parameters resource that every call builds for itself.
struct Parameters_Client {
    explicit Parameters_Client(const Service_Address &service)
        : backoff(1, 16, BACKOFF_CAP_AT_MAX | BACKOFF_JITTER),
          client(service.host, service.port, &transfer, WS_RESOURCE_PARAMETERS, "/data", &backoff, WS_NO_SPLIT)
    {
    }
    Curl_Data_Transfer transfer;
    Exp_Backoff backoff;
    WS_Parameters client;
};

// The machine's parameter tree, its secrets masked; 0, or -1 when it cannot be read or parsed.
int read_parameter_tree(const Service_Address &service, nlohmann::json &tree)
{
    Parameters_Client parameters(service);
    std::string text;
    if (parameters.client.read(text) != 0) {
        return -1;
    }
    try {
        tree = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception &error) {
        log_parse_error("Exception when trying to parse machine twin state <%s>. Id: %d, At byte: %lu, Message: %s",
                        text, error);
        return -1;
    }
    if (!tree.is_object()) {
        log_wrong_kind("Exception when trying to parse machine twin state <%s>. Id: %d, At byte: %lu, Message: %s",
                       text, "not a JSON object");
        return -1;
    }
    twin_mask_secrets(tree);
    return 0;
}

std::string current_timestamp(Current_Time_Iface *clock)
{
    if (clock != nullptr) {
        return clock->timestamp();
    }
    Linux_Time wall_clock;
    ISO8601_Time time(&wall_clock, nullptr);
    return time.timestamp();
}

// "fotaStatus"."fotaLog" exists and is the empty string.
bool empty_fota_log(const nlohmann::json &document)
{
    if (!document.is_object()) {
        return false;
    }
    const auto status = document.find("fotaStatus");
    if (status == document.end() || !status->is_object()) {
        return false;
    }
    const auto log = status->find("fotaLog");
    return log != status->end() && log->is_string() && log->get<std::string>().empty();
}

nlohmann::json item_entry(int detail, const std::string &message)
{
    return nlohmann::json{{"StatusDetail", twin_status_detail_name(detail)},
                          {"StatusDetailCode", detail},
                          {"message", message}};
}

void set_overall(nlohmann::json &answer, int status, int detail)
{
    answer["status"] = twin_status_name(status);
    answer["statusCode"] = status;
    answer["StatusDetail"] = twin_status_detail_name(detail);
    answer["StatusDetailCode"] = detail;
    answer["message"] = twin_status_detail_message(detail);
}

// One patch that does what the earlier patch and then the later one do (JSON merge patch): unlike
// merging the later one into the earlier as into a document, a null of the later one stays a null,
// so what it removes at the hub is still removed there (a firmware job's cleared log, before the
// next job's entries).
void compose_patches(nlohmann::json &earlier, const nlohmann::json &later)
{
    if (!later.is_object()) {
        earlier = later;
        return;
    }
    if (!earlier.is_object()) {
        earlier = later;
        return;
    }
    for (auto member = later.begin(); member != later.end(); ++member) {
        auto found = earlier.find(member.key());
        if (member.value().is_object() && found != earlier.end() && found->is_object()) {
            compose_patches(*found, member.value());
        } else {
            earlier[member.key()] = member.value();
        }
    }
}

// False when the later patch puts an object where the earlier one removes a member: one patch
// cannot both clear the hub's object and set members in it, so the two go one after the other.
bool composable(const nlohmann::json &earlier, const nlohmann::json &later)
{
    if (!earlier.is_object() || !later.is_object()) {
        return true;
    }
    for (auto member = later.begin(); member != later.end(); ++member) {
        const auto found = earlier.find(member.key());
        if (found == earlier.end() || !member.value().is_object()) {
            continue;
        }
        if (found->is_null() || !composable(*found, member.value())) {
            return false;
        }
    }
    return true;
}

// One item of the response tree: its section, its key ("" for an entry of the section itself),
// its entry and whether it failed.
struct Tree_Entry {
    std::string section;
    std::string key;
    nlohmann::json entry;
    bool failed;
};

// The bytes the text takes as the value of a JSON string, its escapes counted.
size_t string_value_size(const std::string &text)
{
    return compact(nlohmann::json(text)).size() - 2;
}

// The response tree of the first `kept` entries, the rest summarised under "$leftOut".
std::string response_tree_text(const std::vector<Tree_Entry> &entries, size_t kept)
{
    nlohmann::json tree;
    int left = 0;
    int left_failed = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        const Tree_Entry &item = entries[i];
        if (i >= kept) {
            ++left;
            left_failed += item.failed ? 1 : 0;
        } else if (item.key.empty()) {
            tree[item.section] = item.entry;
        } else {
            tree[item.section][item.key] = item.entry;
        }
    }
    if (left > 0) {
        tree["$leftOut"] = {{"items", left}, {"failed", left_failed}};
    }
    return compact(tree);
}

// The response tree as a string the hub takes: whole when it fits, else the most entries in
// document order that fit with the summary of the others.
std::string bounded_response_tree(const std::vector<Tree_Entry> &entries)
{
    size_t kept = entries.size();
    std::string text = response_tree_text(entries, kept);
    while (kept > 0 && string_value_size(text) > TWIN_STRING_LIMIT) {
        --kept;
        text = response_tree_text(entries, kept);
    }
    return text;
}

std::string replace_all(std::string text, const std::string &what, const std::string &with)
{
    if (what.empty()) {
        return text;
    }
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
    return text;
}

// Why the hub would not take the key; "" when it would.
std::string key_refusal(const std::string &key)
{
    if (key.size() > TWIN_KEY_LIMIT) {
        return "is longer than " + std::to_string(TWIN_KEY_LIMIT) + " bytes";
    }
    for (unsigned char c : key) {
        if (c == '.' || c == '$' || c == ' ') {
            return std::string("holds '") + static_cast<char>(c) + "'";
        }
        if (c < 0x20 || c == 0x7F) {
            return "holds a control character";
        }
    }
    // C1 control characters, U+0080 to U+009F, are 0xC2 0x80 to 0xC2 0x9F in UTF-8.
    for (size_t i = 0; i + 1 < key.size(); ++i) {
        if (static_cast<unsigned char>(key[i]) == 0xC2 && static_cast<unsigned char>(key[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(key[i + 1]) <= 0x9F) {
            return "holds a control character";
        }
    }
    return "";
}

// The first breach of the twin format in the value at path, which lies in `depth` objects below
// the document; "" when there is none.
std::string format_refusal(const nlohmann::json &value, const std::string &path, size_t depth)
{
    if (value.is_array()) {
        return path + " is an array";
    }
    if (value.is_string() && value.get_ref<const std::string &>().size() > TWIN_STRING_LIMIT) {
        return path + " is a string longer than " + std::to_string(TWIN_STRING_LIMIT) + " bytes";
    }
    if (!value.is_object()) {
        return "";
    }
    if (depth > TWIN_DEPTH_LIMIT) {
        return path + " is nested deeper than " + std::to_string(TWIN_DEPTH_LIMIT) + " objects";
    }
    for (const auto &member : value.items()) {
        const std::string at = path.empty() ? member.key() : path + "/" + member.key();
        const std::string key = key_refusal(member.key());
        if (!key.empty()) {
            return "the key " + at + " " + key;
        }
        const std::string inner = format_refusal(member.value(), at, depth + 1);
        if (!inner.empty()) {
            return inner;
        }
    }
    return "";
}

} // namespace

std::string twin_format_refusal(const std::string &document)
{
    return twin_format_refusal_of(nlohmann::json::parse(document, nullptr, false));
}

std::string twin_format_refusal_of(const nlohmann::json &value)
{
    if (!value.is_object()) {
        return "the document is not a JSON object";
    }
    const std::string refusal = format_refusal(value, "", 0);
    if (!refusal.empty()) {
        return refusal;
    }
    const size_t size = compact(value).size();
    if (size > TWIN_REPORTED_LIMIT) {
        return "the document has " + std::to_string(size) + " bytes, more than " + std::to_string(TWIN_REPORTED_LIMIT);
    }
    return "";
}

bool twin_state_matches(const Service_Address &service, const std::string &cached)
{
    nlohmann::json tree;
    if (read_parameter_tree(service, tree) != 0) {
        return false;
    }
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(cached);
    } catch (const nlohmann::json::exception &error) {
        log_parse_error("Failed to parse cached cloud state <%s>. Id: %d, At byte: %lu, Message: %s", cached, error);
        return false;
    }
    if (!document.is_object()) {
        log_wrong_kind("Failed to parse cached cloud state <%s>. Id: %d, At byte: %lu, Message: %s", cached,
                       "not a JSON object");
        return false;
    }
    document.erase("$version");
    document.erase("desiredStatus");
    document.erase("fotaStatus");
    return tree == document;
}

nlohmann::json build_reported_tree(const Service_Address &service, const std::string &desired_status,
                                   const std::string &fota_status, Current_Time_Iface *clock)
{
    nlohmann::json tree;
    if (read_parameter_tree(service, tree) != 0) {
        return nlohmann::json();
    }
    if (!desired_status.empty()) {
        try {
            nlohmann::json status = nlohmann::json::parse(desired_status);
            if (status.is_object()) {
                status["message_timestamp"] = current_timestamp(clock);
            }
            tree["desiredStatus"] = status;
        } catch (const nlohmann::json::exception &error) {
            log_parse_error("Failed to parse desired status <%s>. Id: %d, At byte: %lu, Message: %s", desired_status,
                            error);
        }
    }
    if (!fota_status.empty()) {
        try {
            const nlohmann::json status = nlohmann::json::parse(fota_status);
            if (!status.empty()) {
                tree["fotaStatus"] = status;
            }
        } catch (const nlohmann::json::exception &error) {
            log_parse_error("Failed to parse fota status <%s>. Id: %d, At byte: %lu, Message: %s", fota_status, error);
        }
    }
    return tree;
}

std::string build_reported_twin(const Service_Address &service, const std::string &desired_status,
                                const std::string &fota_status, Current_Time_Iface *clock)
{
    const nlohmann::json tree = build_reported_tree(service, desired_status, fota_status, clock);
    return tree.is_null() ? "" : compact(tree);
}

int twin_queue_push(std::deque<std::string> &queue, const std::string &document, bool may_merge)
{
    const char *const payload_line = "Failed to parse device twin payload <%s>. Id: %d, At byte: %lu, Message: %s";
    nlohmann::json payload;
    try {
        payload = nlohmann::json::parse(document);
    } catch (const nlohmann::json::exception &error) {
        log_parse_error(payload_line, document, error);
        return -1;
    }
    if (!payload.is_object()) {
        log_wrong_kind(payload_line, document, "not a JSON object");
        return -1;
    }
    return twin_queue_push_object(queue, payload, may_merge);
}

int twin_queue_push_object(std::deque<std::string> &queue, const nlohmann::json &payload, bool may_merge)
{
    const char *const back_line = "Failed to parse device twin from queue back <%s>. Id: %d, At byte: %lu, Message: %s";
    if (!may_merge || empty_fota_log(payload) || queue.empty()) {
        queue.push_back(compact(payload));
        return 0;
    }
    nlohmann::json back;
    try {
        back = nlohmann::json::parse(queue.back());
    } catch (const nlohmann::json::exception &error) {
        log_parse_error(back_line, queue.back(), error);
        return -1;
    }
    if (!back.is_object()) {
        log_wrong_kind(back_line, queue.back(), "not a JSON object");
        return -1;
    }
    if (empty_fota_log(back) || !composable(back, payload)) {
        queue.push_back(compact(payload));
        return 0;
    }
    compose_patches(back, payload);
    queue.back() = compact(back);
    return 0;
}

std::string twin_queue_serialize(const std::deque<std::string> &queue)
{
    // The queued texts are compact JSON already (every push prints them so): they are checked and
    // joined, not built into one tree and printed again.
    std::string array;
    for (const std::string &document : queue) {
        if (!nlohmann::json::accept(document)) {
            try {
                // Parsed again only for the parser's account of the fault, for the log.
                const nlohmann::json again = nlohmann::json::parse(document);
                (void)again;
            } catch (const nlohmann::json::exception &error) {
                log_parse_error("Failed to parse device twin queue item <%s>. Id: %d, At byte: %lu, Message: %s",
                                document, error);
            }
            break;
        }
        array += array.empty() ? "[" : ",";
        array += document;
    }
    return array.empty() ? "null" : array + "]";
}

int twin_queue_restore(std::deque<std::string> &queue, const std::string &stored)
{
    const char *const line = "Exception when trying to parse serialized work queue <%s>. Id: %d, At byte: %lu, Message: %s";
    nlohmann::json documents;
    try {
        documents = nlohmann::json::parse(stored);
    } catch (const nlohmann::json::exception &error) {
        log_parse_error(line, stored, error);
        return -1;
    }
    if (documents.is_null()) {
        return 0;
    }
    if (!documents.is_array()) {
        log_wrong_kind(line, stored, "not a JSON array");
        return -1;
    }
    for (const nlohmann::json &document : documents) {
        queue.push_back(compact(document));
    }
    return 0;
}

std::string process_desired_twin(const Service_Address &service, const std::string &desired, int version,
                                 const std::string &fota_ack, int64_t deadline_seconds)
{
    const uint64_t started = clock_Monotonic_ns();
    nlohmann::json answer = nlohmann::json::object();
    answer["version"] = version;

    nlohmann::json document;
    try {
        document = nlohmann::json::parse(desired);
    } catch (const nlohmann::json::exception &error) {
        log_parse_error("Failed to parse desired payload <%s>. Id: %d, At byte: %lu, Message: %s", desired, error);
        set_overall(answer, TWIN_STATUS_FAIL, TWIN_STATUS_DETAIL_PARSE_FAIL);
        answer["response_tree"] = nullptr;
        return compact(answer);
    }

    nlohmann::json ack = {{"fota", nullptr}};
    if (!fota_ack.empty()) {
        try {
            ack = nlohmann::json::parse(fota_ack);
        } catch (const nlohmann::json::exception &error) {
            log_parse_error("Failed to parse fota results <%s>. Id: %d, At byte: %lu, Message: %s", fota_ack, error);
            const std::string message = twin_status_detail_message(TWIN_STATUS_DETAIL_FOTA_PARSE_FAIL) + " Doc was <" +
                                        fota_ack + "> Id: <" + std::to_string(error.id) + ">, At byte: <" +
                                        std::to_string(json_error_byte(error)) + ">, Message: <" + error.what() + ">";
            ack = {{"fota",
                    {{"message", message},
                     {"status", twin_status_detail_name(TWIN_STATUS_DETAIL_FOTA_PARSE_FAIL)},
                     {"statusCode", TWIN_STATUS_DETAIL_FOTA_PARSE_FAIL}}}};
        }
    }

    int counted = 0;
    int failed = 0;
    int unwritten = 0;
    std::vector<Tree_Entry> entries;
    if (document.is_object()) {
        for (const auto &member : document.items()) {
            const std::string &name = member.key();
            const nlohmann::json &section = member.value();
            if (name.compare(0, 1, "$") == 0 || !section.is_object() || name == "fota") {
                if (section.is_null()) {
                    entries.push_back({name, "", item_entry(TWIN_STATUS_DETAIL_NULL_OBJECT,
                                                            twin_status_detail_message(TWIN_STATUS_DETAIL_NULL_OBJECT)),
                                       false});
                    ++counted;
                }
                continue;
            }
            for (const auto &item : section.items()) {
                const std::string &key = item.key();
                if (item.value().is_null()) {
                    entries.push_back({name, key,
                                       item_entry(TWIN_STATUS_DETAIL_NULL_VALUE,
                                                  twin_status_detail_message(TWIN_STATUS_DETAIL_NULL_VALUE)),
                                       false});
                    ++counted;
                    continue;
                }
                const std::string value =
                    item.value().is_string() ? item.value().get<std::string>() : compact(item.value());
                const bool secret = twin_secret_key(key);
                std::string err;
                int rc;
                if (clock_Monotonic_ns() - started >= static_cast<uint64_t>(deadline_seconds) * 1000000000ull) {
                    err = "not written: the document's deadline passed";
                    rc = -1;
                    ++unwritten;
                } else {
                    Parameters_Client parameters(service);
                    parameters.client.secret_values = secret;
                    rc = parameters.client.write(err, "/parameters/" + name + "/" + key, value);
                }
                const int detail = rc != 0 ? TWIN_STATUS_DETAIL_WRITE_FAILED : TWIN_STATUS_DETAIL_WRITE_SUCCESS;
                const std::string shown_value = secret ? TWIN_HIDDEN : value;
                std::string shown_err = err;
                if (secret) {
                    // The machine application may quote the value in its refusal, which arrives as
                    // JSON text: both spellings go.
                    const std::string quoted = compact(nlohmann::json(value));
                    shown_err = replace_all(replace_all(err, value, TWIN_HIDDEN), quoted.substr(1, quoted.size() - 2), TWIN_HIDDEN);
                }
                entries.push_back({name, key,
                                   item_entry(detail, twin_status_detail_message(detail) + " Value <" + shown_value +
                                                          ">, WS returns <" + shown_err + ">"),
                                   rc != 0});
                ++counted;
                failed += rc != 0 ? 1 : 0;
            }
        }
    }
    if (unwritten > 0) {
        log_Syslog(LOG_ERR, "Desired document version <%d> not written within <%lld> s: <%d> items not tried",
                   version, static_cast<long long>(deadline_seconds), unwritten);
    }

    if (counted == 0) {
        set_overall(answer, TWIN_STATUS_SUCCESS, TWIN_STATUS_DETAIL_NO_ITEMS);
    } else if (failed == 0) {
        set_overall(answer, TWIN_STATUS_SUCCESS, TWIN_STATUS_DETAIL_ALL_SUCCESS);
    } else if (failed < counted) {
        set_overall(answer, TWIN_STATUS_PARTIAL, TWIN_STATUS_DETAIL_SOME_ITEMS);
    } else {
        set_overall(answer, TWIN_STATUS_FAIL, TWIN_STATUS_DETAIL_ALL_FAIL);
    }
    answer["response_tree"] = bounded_response_tree(entries);
    const auto fota = ack.is_object() ? ack.find("fota") : ack.end();
    answer["fota"] = fota != ack.end() && !fota->is_null() ? nlohmann::json(compact(*fota)) : nlohmann::json(nullptr);
    return compact(answer);
}

std::string make_twin_response(int status, int detail, const std::string &extra)
{
    nlohmann::ordered_json answer;
    answer["status"] = twin_status_name(status);
    answer["statusCode"] = status;
    answer["StatusDetail"] = twin_status_detail_name(detail);
    answer["StatusDetailCode"] = detail;
    answer["response_tree"] = nullptr;
    answer["message"] = twin_status_detail_message(detail) + (extra.empty() ? "" : " " + extra);
    return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string twin_fota_acceptance()
{
    return "{\"fota\":{\"message\":\"" + fota_status_message(FOTA_STATUS_ACCEPTED) +
           "\",\"statusCode\":" + std::to_string(static_cast<int>(FOTA_STATUS_ACCEPTED)) + ",\"status\":\"" +
           fota_status_name(FOTA_STATUS_ACCEPTED) + "\"}}";
}

#include "command_frame.h"

#include "azure_cloud.h"
#include "command_response.h"
#include "json_error.h"
#include "log.h"
#include "status_vocabulary.h"

#include <syslog.h>
#include <utility>

const char *const COMMAND_TEXT_CUT_MARK = "\n[output cut to fit the message limit]";

namespace {

// One reading of the timestamp source, for every trial reply and the final one.
class Read_Once_Time : public Current_Time_Iface {
public:
    explicit Read_Once_Time(std::string text) : text(std::move(text)) {}
    std::string timestamp() override { return text; }

private:
    std::string text;
};

// The longest prefix of text not splitting a UTF-8 sequence, at most length bytes.
size_t utf8_boundary(const std::string &text, size_t length)
{
    while (length > 0 && length < text.size() && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) {
        --length;
    }
    return length;
}

} // namespace

int command_frame_parse(Timestamp_Holder *timestamp, const std::string &message, const char *handler,
                        nlohmann::json &document, std::string &reply)
{
    try {
        document = nlohmann::json::parse(message);
        return 0;
    } catch (const nlohmann::json::exception &error) {
        log_Syslog(LOG_ERR, "Exception when trying to parse %s command payload <%s>. Id: %d, At byte: %lu, Message: %s",
                   handler, Azure_Cloud::without_url_queries(message).c_str(), error.id,
                   static_cast<unsigned long>(json_error_byte(error)), error.what());
        const std::string text = "Command payload <" + message + ">. Id: " + std::to_string(error.id) +
                                 ", At byte: " + std::to_string(json_error_byte(error)) + ", Message: " + error.what();
        reply = command_response_fitted(timestamp, COMMAND_STATUS_FAILURE, COMMAND_STATUS_DETAIL_PARSE_FAIL, text, "");
        return -1;
    }
}

std::string command_frame_uuid(const nlohmann::json &document)
{
    if (!document.is_object()) {
        return "";
    }
    const auto metadata = document.find("metadata");
    if (metadata == document.end() || !metadata->is_object()) {
        return "";
    }
    const auto uuid = metadata->find("message_UUID");
    return uuid != metadata->end() && uuid->is_string() ? uuid->get<std::string>() : "";
}

std::string command_text_utf8(const std::string &bytes)
{
    const std::string quoted = nlohmann::json(bytes).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return nlohmann::json::parse(quoted).get<std::string>();
}

size_t command_reply_body_size(const std::string &reply)
{
    // The body put makes: {"data": "<the reply as a JSON string's text>"}.
    return std::string("{\"data\": \"\"}").size() + Azure_Cloud::escape_json(reply).size();
}

std::string command_response_fitted(Timestamp_Holder *timestamp, int status, int detail, const std::string &text,
                                    const std::string &uuid)
{
    const std::string clean = command_text_utf8(text);
    Read_Once_Time stamp(timestamp != nullptr ? timestamp->timestamp() : std::string());
    Timestamp_Holder sizing(&stamp);
    const auto fits = [&](const std::string &candidate) {
        return command_reply_body_size(make_command_response(&sizing, status, detail, candidate, uuid)) <
               AZURE_CLOUD_BODY_LIMIT;
    };
    if (fits(clean)) {
        return make_command_response(&sizing, status, detail, clean, uuid);
    }
    // The longest prefix that fits with the mark after it: each byte of the text costs what its
    // two escapings make of it (the reply's JSON string, then the body's).
    const std::string mark = COMMAND_TEXT_CUT_MARK;
    const size_t marked_only = command_reply_body_size(make_command_response(&sizing, status, detail, mark, uuid));
    size_t budget = marked_only < AZURE_CLOUD_BODY_LIMIT ? AZURE_CLOUD_BODY_LIMIT - 1 - marked_only : 0;
    size_t low = 0;
    for (; low < clean.size(); ++low) {
        const unsigned char byte = static_cast<unsigned char>(clean[low]);
        const size_t cost = byte == '"' || byte == '\\'                                              ? 4
                            : byte == '\b' || byte == '\f' || byte == '\n' || byte == '\r' || byte == '\t' ? 3
                            : byte < 0x20                                                           ? 7
                                                                                                    : 1;
        if (cost > budget) {
            break;
        }
        budget -= cost;
    }
    low = utf8_boundary(clean, low);
    while (low > 0 && !fits(clean.substr(0, low) + mark)) {
        low = utf8_boundary(clean, low - 1);
    }
    const std::string cut = clean.substr(0, utf8_boundary(clean, low)) + COMMAND_TEXT_CUT_MARK;
    log_Syslog(LOG_WARNING, "Command reply text of %lu bytes cut to %lu bytes to fit the message limit",
               static_cast<unsigned long>(clean.size()), static_cast<unsigned long>(cut.size()));
    return make_command_response(&sizing, status, detail, cut, uuid);
}

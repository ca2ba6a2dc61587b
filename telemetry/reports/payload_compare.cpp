#include "payload_compare.h"

#include "json_error.h"
#include "log.h"

#include <nlohmann/json.hpp>

namespace {

// The parsed text, or false after the conventional parse line with the given lead text.
bool parse_logged(const std::string &text, nlohmann::json &out, const char *lead)
{
    try {
        out = nlohmann::json::parse(text);
        return true;
    } catch (const nlohmann::json::exception &e) {
        log_Syslog(LOG_ERR, "%s <%s>. Id: %d, At byte: %lu, Message: %s", lead, text.c_str(), e.id,
                   static_cast<unsigned long>(json_error_byte(e)), e.what());
        return false;
    }
}

} // namespace

int Payload_Diff::diff(std::string payload, std::string cache, std::string &out)
{
    nlohmann::json document;
    nlohmann::json cached;
    if (!parse_logged(payload, document, "Failed to parse JSON file") ||
        !parse_logged(cache, cached, "Failed to parse JSON cache")) {
        return -1;
    }
    nlohmann::json result;
    if (document.is_object()) {
        for (auto member = document.begin(); member != document.end(); ++member) {
            const std::string &name = member.key();
            const nlohmann::json &value = member.value();
            if (name == "BoardID" || name == "Serial#" || name == "CreatedDateTime" || !cached.is_object() ||
                !cached.contains(name)) {
                result[name] = value;
            } else if (value.is_array() && cached[name].is_array()) {
                for (const nlohmann::json &element : value) {
                    bool known = false;
                    for (const nlohmann::json &old : cached[name]) {
                        known = known || old == element;
                    }
                    if (!known) {
                        result[name].push_back(element);
                    }
                }
            } else if (value != cached[name]) {
                result[name] = value;
            }
        }
    }
    out = result.dump();
    return 0;
}

int Payload_Diff::update_cache(std::string &update, std::string &cache, std::string &out)
{
    if (update.size() > size_limit) {
        log_Syslog(LOG_DEBUG, "Cache update too large, skipping update. Update size was <%lu>",
                   static_cast<unsigned long>(update.size()));
        update = "{}";
    }
    if (cache.size() > size_limit) {
        log_Syslog(LOG_DEBUG, "Cache too large, clearing cache. Cache size was <%lu>",
                   static_cast<unsigned long>(cache.size()));
        cache = "{}";
    }
    nlohmann::json patch;
    nlohmann::json merged;
    if (!parse_logged(update, patch, "Failed to parse JSON file") ||
        !parse_logged(cache, merged, "Failed to parse JSON cache")) {
        return -1;
    }
    merged.merge_patch(patch);
    out = merged.dump();
    if (out.size() > size_limit) {
        log_Syslog(LOG_DEBUG, "New cache too large, clearing cache. New cache size was <%lu>",
                   static_cast<unsigned long>(out.size()));
        out = "{}";
    }
    return 0;
}

int Json_Equality::equal(std::string a, std::string b)
{
    nlohmann::json first = nlohmann::json::parse(a, nullptr, false);
    nlohmann::json second = nlohmann::json::parse(b, nullptr, false);
    if (first.is_discarded() || second.is_discarded()) {
        return 0;
    }
    return first == second ? 1 : 0;
}

Diff_Payload_Interactor::Diff_Payload_Interactor(Diff_Iface *payload_diff) : diff(payload_diff)
{
}

Setting_Change_Interactor::Setting_Change_Interactor(Equal_Iface *equality, Settings_Reader_Iface *settings_reader)
    : equal(equality), reader(settings_reader)
{
}

int Setting_Change_Interactor::changed()
{
    std::string text;
    if (reader->read(text) != 0) {
        return -1;
    }
    if (equal->equal(text, last) == 1) {
        return 0;
    }
    last = text;
    return 1;
}

#include "hub_topics.h"

#include <cctype>

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace

std::string hub_Url_Encode(const std::string &text)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::string hub_Url_Decode(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string hub_Property_Bag(const Hub_Properties &properties)
{
    std::string bag;
    for (const auto &property : properties) {
        if (!bag.empty()) {
            bag += '&';
        }
        bag += hub_Url_Encode(property.first) + "=" + hub_Url_Encode(property.second);
    }
    return bag;
}

Hub_Properties hub_Parse_Property_Bag(const std::string &bag, std::vector<std::string> *null_names)
{
    Hub_Properties properties;
    size_t start = 0;
    while (start < bag.size()) {
        size_t end = bag.find('&', start);
        if (end == std::string::npos) {
            end = bag.size();
        }
        const std::string item = bag.substr(start, end - start);
        if (!item.empty()) {
            const size_t equals = item.find('=');
            if (equals == std::string::npos) {
                properties.emplace_back(hub_Url_Decode(item), "");
                if (null_names != nullptr) {
                    null_names->push_back(properties.back().first);
                }
            } else {
                properties.emplace_back(hub_Url_Decode(item.substr(0, equals)), hub_Url_Decode(item.substr(equals + 1)));
            }
        }
        start = end + 1;
    }
    return properties;
}

std::string hub_System_Property_Bag(const Hub_Properties &properties)
{
    std::string bag;
    for (const auto &property : properties) {
        bag += (bag.empty() ? "" : "&") + property.first + "=" + hub_Url_Encode(property.second);
    }
    return bag;
}

bool hub_Topic_Query(const std::string &topic, const std::string &key, std::string *value)
{
    const size_t question = topic.find('?');
    if (question == std::string::npos) {
        return false;
    }
    for (const auto &item : hub_Parse_Property_Bag(topic.substr(question + 1))) {
        if (item.first == key) {
            *value = item.second;
            return true;
        }
    }
    return false;
}

std::vector<std::string> hub_Topic_Levels(const std::string &topic)
{
    std::vector<std::string> levels;
    const size_t question = topic.find('?');
    size_t start = 0;
    for (;;) {
        size_t slash = topic.find('/', start);
        if (slash == std::string::npos || (question != std::string::npos && slash > question)) {
            levels.push_back(topic.substr(start));
            return levels;
        }
        levels.push_back(topic.substr(start, slash - start));
        start = slash + 1;
    }
}

int hub_Topic_Status(const std::string &level)
{
    if (level.size() != 3) {
        return -1;
    }
    int status = 0;
    for (char c : level) {
        if (c < '0' || c > '9') {
            return -1;
        }
        status = status * 10 + (c - '0');
    }
    return status;
}

std::string hub_Events_Topic(const std::string &device_id, const Hub_Properties &properties,
                             const Hub_Properties &system)
{
    const std::string application = hub_Property_Bag(properties);
    const std::string own = hub_System_Property_Bag(system);
    return "devices/" + device_id + "/messages/events/" + application +
           (!application.empty() && !own.empty() ? "&" : "") + own;
}

std::string hub_Devicebound_Prefix(const std::string &device_id)
{
    return "devices/" + device_id + "/messages/devicebound/";
}

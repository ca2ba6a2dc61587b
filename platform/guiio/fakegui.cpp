#include "fakegui.h"

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace {

bool number(const std::string &text, unsigned long limit, unsigned long *value)
{
    if (text.empty()) {
        return false;
    }
    char *end = nullptr;
    unsigned long parsed = std::strtoul(text.c_str(), &end, 0);
    if (*end != '\0' || parsed > limit) {
        return false;
    }
    *value = parsed;
    return true;
}

std::string json_text(const std::string &text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

std::vector<uint8_t> word_message(uint16_t id, unsigned long value)
{
    return fakegui_Message(id, {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)});
}

} // namespace

std::vector<uint8_t> fakegui_Message(uint16_t id, const std::vector<uint8_t> &bytes)
{
    std::vector<uint8_t> data(4 + bytes.size());
    data[0] = static_cast<uint8_t>(id);
    data[1] = static_cast<uint8_t>(id >> 8);
    data[2] = static_cast<uint8_t>(bytes.size());
    data[3] = static_cast<uint8_t>(bytes.size() >> 8);
    std::copy(bytes.begin(), bytes.end(), data.begin() + 4);
    return data;
}

std::vector<uint8_t> fakegui_Action(const std::vector<std::string> &words)
{
    unsigned long value = 0;
    if (words.size() == 2 && words[0] == "button" && number(words[1], 0xFFFF, &value)) {
        return fakegui_Message(static_cast<uint16_t>(value), {});
    }
    if (words.size() == 2 && words[0] == "command" && number(words[1], 0xFFFF, &value)) {
        return word_message(0x8000, value);
    }
    if (words.size() == 2 && words[0] == "fault" && number(words[1], 0xFFFF, &value)) {
        return word_message(0x800B, value);
    }
    if ((words.size() == 2 || words.size() == 3) && words[0] == "login") {
        std::string json = "{\"name\": " + json_text(words[1]);
        if (words.size() == 3) {
            json += ", \"id\": " + json_text(words[2]);
        }
        json += "}";
        return fakegui_Message(0x8100, std::vector<uint8_t>(json.begin(), json.end()));
    }
    if (words.size() == 1 && words[0] == "logout") {
        return fakegui_Message(0x8101, {});
    }
    return {};
}

std::string fakegui_Describe(const guiio_Event_t &event)
{
    std::ostringstream line;
    if (std::string(event.name) != "tarvel_message" || event.data_size < 4) {
        line << "event " << event.name << " to " << event.target << " (" << event.data_size << " bytes)";
        return line.str();
    }
    const uint8_t *d = event.data;
    char head[48];
    std::snprintf(head, sizeof head, "msg id=0x%04X len=%u bytes=", d[0] | d[1] << 8, d[2] | d[3] << 8);
    line << head;
    for (size_t i = 4; i < event.data_size; ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, i > 4 ? " %02X" : "%02X", d[i]);
        line << hex;
    }
    line << " |";
    // Fields of the format: "<size><u|s><n> <name>"; a string field runs to its zero.
    std::istringstream format(event.format);
    std::string kind, name;
    size_t at = 0;
    while (format >> kind >> name && kind.size() >= 2) {
        if (kind[1] == 's') {
            std::string text;
            while (at < event.data_size && d[at] != 0) {
                text += static_cast<char>(d[at++]);
            }
            ++at;
            line << ' ' << name << "=\"" << text << '"';
            continue;
        }
        size_t size = static_cast<size_t>(kind[0] - '0');
        if (size < 1 || size > 4 || at + size > event.data_size) {
            line << ' ' << name << "=?";
            break;
        }
        uint32_t value = 0;
        for (size_t i = 0; i < size; ++i) {
            value |= static_cast<uint32_t>(d[at + i]) << (8 * i);
        }
        at += size;
        line << ' ' << name << '=' << value;
    }
    return line.str();
}

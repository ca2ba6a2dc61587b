#include "cosim.h"

#include "conmt.h"
#include "cotimer.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

using json = nlohmann::json;

// A follower with its move under way (an alarm of the node), if any.
struct cosim_Follower_t {
    cosim_Follow_t follow;
    int alarm = COTIMER_NONE;
};

// What a node that takes firmware has received since its last initialize record.
struct cosim_Firmware_t {
    uint32_t bytes = 0;
    uint16_t crc = 0xFFFF;
    char file_type[5] = {};
};

struct cosim_Node_t {
    std::unique_ptr<cosim_Dict_t> dict;
    bool firmware = false;
    cosim_Firmware_t received;
    uint16_t parameter_index = 0;
    std::vector<cosim_Parameter_t> parameters;
    std::vector<cosim_Parameter_t> start_parameters;
    conode_Node_t node;
    codriver_Port_t *port = nullptr;
    bool start_operational = false;
    std::vector<cosim_Follower_t> followers;
    cosim_Report_t report = nullptr;
    void *report_user = nullptr;
    bool booted = false; // the first start has sent the boot-up frame (stack mutex)
    std::condition_variable boot_sent;
};

namespace {

// The node firmware object and its records.
enum : uint16_t { FIRMWARE_INDEX = 0x1F50 };
enum : uint32_t {
    FIRMWARE_INITIALIZE_SIZE = 9,
    FIRMWARE_BLOCK_MAX = 64,
    FIRMWARE_FINALIZE_SIZE = 5,
    FIRMWARE_CONFIRM_SIZE = 18,
};

void set_error(char *error, size_t error_size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

void set_error(char *error, size_t error_size, const char *format, ...)
{
    if (error == nullptr || error_size == 0) {
        return;
    }
    va_list args;
    va_start(args, format);
    std::vsnprintf(error, error_size, format, args);
    va_end(args);
}

uint32_t type_size(uint8_t type)
{
    switch (type) {
    case CODICT_BOOLEAN:
    case CODICT_INTEGER8:
    case CODICT_UNSIGNED8:
        return 1;
    case CODICT_INTEGER16:
    case CODICT_UNSIGNED16:
        return 2;
    case CODICT_INTEGER32:
    case CODICT_UNSIGNED32:
        return 4;
    default:
        return 0;
    }
}

// A JSON number, or a text holding one ("0x3001", "-5"), as a 64-bit integer.
bool integer_of(const json &item, int64_t *out)
{
    if (item.is_number_integer()) {
        *out = item.get<int64_t>();
        return true;
    }
    if (!item.is_string()) {
        return false;
    }
    const std::string &text = item.get_ref<const std::string &>();
    if (text.empty()) {
        return false;
    }
    errno = 0;
    char *end = nullptr;
    long long value = std::strtoll(text.c_str(), &end, 0);
    if (errno != 0 || end == nullptr || *end != '\0') {
        return false;
    }
    *out = value;
    return true;
}

bool field(const json &object, const char *name, int64_t low, int64_t high, int64_t *out,
           bool required, char *error, size_t error_size)
{
    auto found = object.find(name);
    if (found == object.end()) {
        if (required) {
            set_error(error, error_size, "missing \"%s\"", name);
        }
        return !required;
    }
    int64_t value = 0;
    if (!integer_of(*found, &value) || value < low || value > high) {
        set_error(error, error_size, "\"%s\" is not a number from %lld to %lld", name,
                  static_cast<long long>(low), static_cast<long long>(high));
        return false;
    }
    *out = value;
    return true;
}

bool type_of(const std::string &name, uint8_t *type)
{
    static const struct {
        const char *name;
        uint8_t type;
    } types[] = {
        {"bool", CODICT_BOOLEAN},    {"i8", CODICT_INTEGER8},   {"i16", CODICT_INTEGER16},
        {"i32", CODICT_INTEGER32},   {"u8", CODICT_UNSIGNED8},  {"u16", CODICT_UNSIGNED16},
        {"u32", CODICT_UNSIGNED32},  {"string", CODICT_VISIBLE_STRING},
    };
    for (const auto &t : types) {
        if (name == t.name) {
            *type = t.type;
            return true;
        }
    }
    return false;
}

bool access_of(const std::string &name, uint8_t *access)
{
    if (name == "ro") {
        *access = CODICT_RO;
    } else if (name == "wo") {
        *access = CODICT_WO;
    } else if (name == "rw") {
        *access = CODICT_RW;
    } else {
        return false;
    }
    return true;
}

bool parse_entry(const json &item, cosim_Entry_t *entry, char *error, size_t error_size)
{
    if (!item.is_object()) {
        set_error(error, error_size, "an entry is not an object");
        return false;
    }
    int64_t index = 0;
    int64_t subindex = 0;
    if (!field(item, "index", 0x1000, 0xFFFF, &index, true, error, error_size) ||
        !field(item, "subindex", 0, 0xFF, &subindex, false, error, error_size)) {
        return false;
    }
    auto type_item = item.find("type");
    uint8_t type = 0;
    if (type_item == item.end() || !type_item->is_string() ||
        !type_of(type_item->get<std::string>(), &type)) {
        set_error(error, error_size, "entry 0x%04llX/%lld: unknown \"type\"",
                  static_cast<long long>(index), static_cast<long long>(subindex));
        return false;
    }
    uint8_t access = CODICT_RW;
    auto access_item = item.find("access");
    if (access_item != item.end() &&
        (!access_item->is_string() || !access_of(access_item->get<std::string>(), &access))) {
        set_error(error, error_size, "entry 0x%04llX/%lld: \"access\" is not ro, wo or rw",
                  static_cast<long long>(index), static_cast<long long>(subindex));
        return false;
    }
    auto value_item = item.find("value");
    if (type == CODICT_VISIBLE_STRING) {
        int64_t size = 0;
        if (!field(item, "size", 1, COSDO_MAX_SIZE, &size, true, error, error_size)) {
            return false;
        }
        std::string text;
        if (value_item != item.end()) {
            if (!value_item->is_string() || value_item->get<std::string>().size() > size_t(size)) {
                set_error(error, error_size, "entry 0x%04llX/%lld: \"value\" is not a text of at "
                          "most %lld bytes", static_cast<long long>(index),
                          static_cast<long long>(subindex), static_cast<long long>(size));
                return false;
            }
            text = value_item->get<std::string>();
        }
        *entry = cosim_String_Entry(static_cast<uint16_t>(index), static_cast<uint8_t>(subindex),
                                    access, static_cast<uint32_t>(size), text);
        return true;
    }
    int64_t value = 0;
    if (!field(item, "value", INT32_MIN, UINT32_MAX, &value, false, error, error_size)) {
        return false;
    }
    *entry = cosim_Entry(static_cast<uint16_t>(index), static_cast<uint8_t>(subindex), type,
                         access, static_cast<uint32_t>(value));
    return true;
}

// The "follows" object of an entry, if it has one; *found tells whether it had.
bool parse_follow(const json &item, const cosim_Entry_t &entry, cosim_Follow_t *follow,
                  bool *found, char *error, size_t error_size)
{
    auto object = item.find("follows");
    *found = object != item.end();
    if (!*found) {
        return true;
    }
    int64_t index = 0;
    int64_t subindex = 0;
    int64_t delay = 0;
    if (!object->is_object()) {
        set_error(error, error_size, "entry 0x%04X/%u: \"follows\" is not an object", entry.index,
                  entry.subindex);
        return false;
    }
    if (!field(*object, "index", 0x1000, 0xFFFF, &index, true, error, error_size) ||
        !field(*object, "subindex", 0, 0xFF, &subindex, false, error, error_size) ||
        !field(*object, "delay_ms", 0, 3600000, &delay, true, error, error_size)) {
        return false;
    }
    follow->index = entry.index;
    follow->subindex = entry.subindex;
    follow->source_index = static_cast<uint16_t>(index);
    follow->source_subindex = static_cast<uint8_t>(subindex);
    follow->delay_ms = static_cast<uint32_t>(delay);
    follow->except.clear();
    follow->map.clear();
    int64_t shift = 0;
    int64_t mask = -1;
    if (!field(*object, "shift", 0, 63, &shift, false, error, error_size) ||
        !field(*object, "mask", 0, INT64_MAX, &mask, false, error, error_size)) {
        return false;
    }
    follow->shift = static_cast<uint32_t>(shift);
    follow->mask = object->contains("mask") ? static_cast<uint64_t>(mask) : ~uint64_t{0};
    auto map = object->find("map");
    if (map != object->end()) {
        bool pairs = map->is_array();
        for (size_t i = 0; pairs && i < map->size(); i++) {
            const json &pair = (*map)[i];
            int64_t from = 0;
            int64_t to = 0;
            pairs = pair.is_array() && pair.size() == 2 && integer_of(pair[0], &from) && integer_of(pair[1], &to);
            if (pairs) {
                follow->map.emplace_back(from, to);
            }
        }
        if (!pairs) {
            set_error(error, error_size, "entry 0x%04X/%u: \"map\" is not a list of [from, to] numbers",
                      entry.index, entry.subindex);
            return false;
        }
    }
    auto except = object->find("except");
    if (except == object->end()) {
        return true;
    }
    if (!except->is_array()) {
        set_error(error, error_size, "entry 0x%04X/%u: \"except\" is not a list of numbers",
                  entry.index, entry.subindex);
        return false;
    }
    for (const json &value : *except) {
        int64_t number = 0;
        if (!integer_of(value, &number)) {
            set_error(error, error_size, "entry 0x%04X/%u: \"except\" is not a list of numbers",
                      entry.index, entry.subindex);
            return false;
        }
        follow->except.push_back(number);
    }
    return true;
}

bool parse_pdo(const json &item, bool transmit, cosim_Pdo_t *pdo, char *error, size_t error_size)
{
    if (!item.is_object()) {
        set_error(error, error_size, "a PDO is not an object");
        return false;
    }
    int64_t cob = 0;
    int64_t type = transmit ? 255 : 0;
    int64_t inhibit = 0;
    int64_t event = 0;
    if (!field(item, "cob_id", 1, 0x7FF, &cob, true, error, error_size) ||
        !field(item, "transmission_type", 0, 255, &type, false, error, error_size) ||
        !field(item, "inhibit_100us", 0, 0xFFFF, &inhibit, false, error, error_size) ||
        !field(item, "event_ms", 0, 0xFFFF, &event, false, error, error_size)) {
        return false;
    }
    pdo->cob_id = static_cast<uint16_t>(cob);
    pdo->transmission_type = static_cast<uint8_t>(type);
    pdo->inhibit_100us = static_cast<uint16_t>(inhibit);
    pdo->event_ms = static_cast<uint16_t>(event);
    pdo->mapping.clear();
    auto map = item.find("map");
    if (map == item.end() || !map->is_array() || map->size() > 8) {
        set_error(error, error_size, "PDO 0x%03llX: \"map\" is not a list of at most 8 objects",
                  static_cast<long long>(cob));
        return false;
    }
    for (const json &object : *map) {
        int64_t index = 0;
        int64_t subindex = 0;
        int64_t bits = 0;
        if (!object.is_object() ||
            !field(object, "index", 0x1000, 0xFFFF, &index, true, error, error_size) ||
            !field(object, "subindex", 0, 0xFF, &subindex, false, error, error_size) ||
            !field(object, "bits", 8, 64, &bits, true, error, error_size)) {
            if (!object.is_object()) {
                set_error(error, error_size, "a mapped object is not an object");
            }
            return false;
        }
        pdo->mapping.push_back(static_cast<uint32_t>((index << 16) | (subindex << 8) | bits));
    }
    return true;
}

bool parse_pdos(const json &root, const char *name, bool transmit, std::vector<cosim_Pdo_t> *pdos,
                char *error, size_t error_size)
{
    auto list = root.find(name);
    if (list == root.end()) {
        return true;
    }
    if (!list->is_array()) {
        set_error(error, error_size, "\"%s\" is not a list", name);
        return false;
    }
    for (const json &item : *list) {
        cosim_Pdo_t pdo;
        if (!parse_pdo(item, transmit, &pdo, error, error_size)) {
            return false;
        }
        pdos->push_back(pdo);
    }
    return true;
}

enum { PARAMETER_RECORD_SIZE = 112, PARAMETER_VALUE_SIZE = 104 };

bool parse_parameters(const json &root, cosim_Config_t *config, char *error, size_t error_size)
{
    auto object = root.find("parameters");
    if (object == root.end()) {
        return true;
    }
    int64_t index = 0;
    if (!object->is_object() || !field(*object, "index", 0x1000, 0xFFFF, &index, true, error, error_size)) {
        if (!object->is_object()) {
            set_error(error, error_size, "\"parameters\" is not an object");
        }
        return false;
    }
    config->parameter_index = static_cast<uint16_t>(index);
    auto values = object->find("values");
    if (values == object->end()) {
        return true;
    }
    if (!values->is_array()) {
        set_error(error, error_size, "\"parameters\": \"values\" is not a list");
        return false;
    }
    for (const json &item : *values) {
        int64_t id = 0;
        if (!item.is_object() || !field(item, "id", 0, 0xFFFF, &id, true, error, error_size)) {
            if (!item.is_object()) {
                set_error(error, error_size, "a parameter is not an object");
            }
            return false;
        }
        cosim_Parameter_t parameter;
        parameter.id = static_cast<uint16_t>(id);
        auto type_item = item.find("type");
        if (type_item == item.end() || !type_item->is_string() ||
            !type_of(type_item->get<std::string>(), &parameter.type)) {
            set_error(error, error_size, "parameter %lld: unknown \"type\"", static_cast<long long>(id));
            return false;
        }
        auto value_item = item.find("value");
        if (parameter.type == CODICT_VISIBLE_STRING) {
            if (value_item == item.end() || !value_item->is_string() ||
                value_item->get<std::string>().size() > PARAMETER_VALUE_SIZE) {
                set_error(error, error_size, "parameter %lld: \"value\" is not a text of at most %d bytes",
                          static_cast<long long>(id), PARAMETER_VALUE_SIZE);
                return false;
            }
            const std::string &text = value_item->get_ref<const std::string &>();
            parameter.value.assign(text.begin(), text.end());
        } else {
            int64_t value = 0;
            if (!field(item, "value", INT32_MIN, UINT32_MAX, &value, true, error, error_size)) {
                return false;
            }
            for (uint32_t i = 0; i < type_size(parameter.type); i++) {
                parameter.value.push_back(static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i)));
            }
        }
        config->parameters.push_back(parameter);
    }
    return true;
}

typedef std::map<uint32_t, cosim_Entry_t> Entries; // key (index << 8) | subindex

uint32_t key_of(uint16_t index, uint8_t subindex)
{
    return (uint32_t{index} << 8) | subindex;
}

bool has_index(const Entries &entries, uint16_t index)
{
    auto found = entries.lower_bound(key_of(index, 0));
    return found != entries.end() && (found->first >> 8) == index;
}

// Adds the entries of an index unless the description already has that index.
void add_default(Entries *entries, const Entries &given, const std::vector<cosim_Entry_t> &add)
{
    for (const cosim_Entry_t &entry : add) {
        if (!has_index(given, entry.index)) {
            (*entries)[key_of(entry.index, entry.subindex)] = entry;
        }
    }
}

void add_pdo(std::vector<cosim_Entry_t> *add, uint16_t comm, const cosim_Pdo_t &pdo)
{
    add->push_back(cosim_Entry(comm, 0, CODICT_UNSIGNED8, CODICT_RO, 5));
    add->push_back(cosim_Entry(comm, 1, CODICT_UNSIGNED32, CODICT_RW, pdo.cob_id));
    add->push_back(cosim_Entry(comm, 2, CODICT_UNSIGNED8, CODICT_RW, pdo.transmission_type));
    add->push_back(cosim_Entry(comm, 3, CODICT_UNSIGNED16, CODICT_RW, pdo.inhibit_100us));
    add->push_back(cosim_Entry(comm, 4, CODICT_UNSIGNED8, CODICT_RW, 0));
    add->push_back(cosim_Entry(comm, 5, CODICT_UNSIGNED16, CODICT_RW, pdo.event_ms));
    uint16_t mapping = static_cast<uint16_t>(comm + 0x200);
    add->push_back(cosim_Entry(mapping, 0, CODICT_UNSIGNED8, CODICT_RW,
                               static_cast<uint32_t>(pdo.mapping.size())));
    for (size_t i = 0; i < pdo.mapping.size(); i++) {
        add->push_back(cosim_Entry(mapping, static_cast<uint8_t>(i + 1), CODICT_UNSIGNED32,
                                   CODICT_RW, pdo.mapping[i]));
    }
}

bool check_mapping(const Entries &entries, const cosim_Pdo_t &pdo, char *error, size_t error_size)
{
    for (uint32_t map : pdo.mapping) {
        uint16_t index = static_cast<uint16_t>(map >> 16);
        uint8_t subindex = static_cast<uint8_t>(map >> 8);
        uint32_t bits = map & 0xFF;
        auto found = entries.find(key_of(index, subindex));
        if (found == entries.end() || bits % 8 != 0 || bits / 8 > found->second.size) {
            set_error(error, error_size, "PDO 0x%03X maps 0x%04X/%u (%u bits), which it cannot",
                      pdo.cob_id, index, subindex, bits);
            return false;
        }
    }
    return true;
}

bool is_number_entry(const Entries &entries, uint16_t index, uint8_t subindex)
{
    auto found = entries.find(key_of(index, subindex));
    return found != entries.end() && type_size(found->second.type) != 0;
}

bool check_follow(const Entries &entries, const cosim_Follow_t &follow, char *error,
                  size_t error_size)
{
    if (!is_number_entry(entries, follow.index, follow.subindex) ||
        !is_number_entry(entries, follow.source_index, follow.source_subindex) ||
        (follow.index == follow.source_index && follow.subindex == follow.source_subindex)) {
        set_error(error, error_size, "entry 0x%04X/%u follows 0x%04X/%u, which it cannot",
                  follow.index, follow.subindex, follow.source_index, follow.source_subindex);
        return false;
    }
    return true;
}

bool is_signed(uint8_t type)
{
    return type == CODICT_INTEGER8 || type == CODICT_INTEGER16 || type == CODICT_INTEGER32;
}

// The value of a number entry, sign-extended for the signed types (stack mutex held).
bool read_number(conode_Node_t *node, uint16_t index, uint8_t subindex, int64_t *value)
{
    const codict_Sub_t *sub = nullptr;
    if (codict_Sub(node->dict, index, subindex, &sub) != CODICT_OK || type_size(sub->type) == 0) {
        return false;
    }
    uint8_t bytes[4] = {0, 0, 0, 0};
    uint32_t size = sizeof(bytes);
    if (conode_Read(node, index, subindex, bytes, &size, 0) != CODICT_OK) {
        return false;
    }
    uint64_t raw = 0;
    for (uint32_t i = 0; i < size; i++) {
        raw |= uint64_t{bytes[i]} << (8 * i);
    }
    if (is_signed(sub->type) && (raw >> (8 * size - 1)) != 0) {
        raw |= ~uint64_t{0} << (8 * size);
    }
    *value = static_cast<int64_t>(raw);
    return true;
}

// Writes a number into an entry of its own size (the value must fit; stack mutex held).
uint32_t write_number(conode_Node_t *node, uint16_t index, uint8_t subindex, int64_t value)
{
    const codict_Sub_t *sub = nullptr;
    uint32_t code = codict_Sub(node->dict, index, subindex, &sub);
    if (code != CODICT_OK) {
        return code;
    }
    uint8_t bytes[4] = {0, 0, 0, 0};
    uint32_t size = type_size(sub->type);
    for (uint32_t i = 0; i < size; i++) {
        bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
    }
    return conode_Write(node, index, subindex, bytes, size, 0);
}

// An entry's value as the reports and answers show it: a number, or a string in double quotes.
std::string value_text(conode_Node_t *node, uint16_t index, uint8_t subindex)
{
    char name[16];
    std::snprintf(name, sizeof(name), "0x%04X/%u", index, subindex);
    const codict_Sub_t *sub = nullptr;
    if (codict_Sub(node->dict, index, subindex, &sub) != CODICT_OK) {
        return std::string(name) + " = ?";
    }
    if (type_size(sub->type) != 0) {
        int64_t value = 0;
        read_number(node, index, subindex, &value);
        return std::string(name) + " = " + std::to_string(value);
    }
    std::string text(sub->size, '\0');
    uint32_t size = sub->size;
    conode_Read(node, index, subindex, &text[0], &size, 0);
    text.resize(std::strlen(text.c_str()));
    return std::string(name) + " = \"" + text + "\"";
}

void report(cosim_Node_t *sim, const std::string &line)
{
    if (sim->report != nullptr) {
        sim->report(sim->report_user, line);
    }
}

bool excepted(const cosim_Follow_t &follow, int64_t value)
{
    return std::find(follow.except.begin(), follow.except.end(), value) != follow.except.end();
}

// The part of the followed value that the follower takes.
int64_t picked(const cosim_Follow_t &follow, int64_t value)
{
    int64_t part = static_cast<int64_t>((static_cast<uint64_t>(value) >> follow.shift) & follow.mask);
    for (const auto &pair : follow.map) {
        if (pair.first == part) {
            return pair.second;
        }
    }
    return part;
}

// The value a follower should move to now: false when it stays where it is.
bool move_target(cosim_Node_t *sim, const cosim_Follow_t &follow, int64_t *target)
{
    int64_t now = 0;
    int64_t source = 0;
    if (!read_number(&sim->node, follow.source_index, follow.source_subindex, &source) || excepted(follow, source)) {
        return false;
    }
    *target = picked(follow, source);
    return read_number(&sim->node, follow.index, follow.subindex, &now) && now != *target;
}

void follower_due(void *owner, uint32_t number)
{
    conode_Node_t *node = static_cast<conode_Node_t *>(owner);
    cosim_Node_t *sim = static_cast<cosim_Node_t *>(node->user);
    cosim_Follower_t &follower = sim->followers[number];
    follower.alarm = COTIMER_NONE;
    const cosim_Follow_t &follow = follower.follow;
    int64_t target = 0;
    if (!move_target(sim, follow, &target) ||
        write_number(node, follow.index, follow.subindex, target) != CODICT_OK) {
        return;
    }
    report(sim, "follow " + value_text(node, follow.index, follow.subindex));
}

std::string parameter_text(const cosim_Parameter_t &parameter)
{
    if (parameter.type == CODICT_VISIBLE_STRING) {
        std::string text(parameter.value.begin(), parameter.value.end());
        return "\"" + text.substr(0, std::strlen(text.c_str())) + "\"";
    }
    uint64_t raw = 0;
    for (size_t i = 0; i < parameter.value.size() && i < 8; i++) {
        raw |= uint64_t{parameter.value[i]} << (8 * i);
    }
    uint32_t size = static_cast<uint32_t>(parameter.value.size());
    if (is_signed(parameter.type) && size > 0 && size < 8 && (raw >> (8 * size - 1)) != 0) {
        raw |= ~uint64_t{0} << (8 * size);
    }
    return std::to_string(static_cast<int64_t>(raw));
}

// A request written to <index>/2 is answered in <index>/1 (stack mutex held).
void answer_parameter(cosim_Node_t *sim)
{
    conode_Node_t *node = &sim->node;
    uint8_t request[PARAMETER_RECORD_SIZE] = {};
    uint32_t size = sizeof request;
    if (conode_Read(node, sim->parameter_index, 2, request, &size, 0) != CODICT_OK) {
        return;
    }
    uint16_t id = static_cast<uint16_t>(request[2] | request[3] << 8);
    uint32_t length = static_cast<uint32_t>(request[4]) | static_cast<uint32_t>(request[5]) << 8 |
                      static_cast<uint32_t>(request[6]) << 16 | static_cast<uint32_t>(request[7]) << 24;
    bool set = request[1] != 0;
    uint8_t answer[PARAMETER_RECORD_SIZE] = {};
    answer[1] = request[1];
    answer[2] = request[2];
    answer[3] = request[3];
    auto found = std::find_if(sim->parameters.begin(), sim->parameters.end(),
                              [id](const cosim_Parameter_t &p) { return p.id == id; });
    std::string operation = set ? "parameter set " : "parameter get ";
    if (found == sim->parameters.end()) {
        answer[0] = 1;
        report(sim, operation + std::to_string(id) + ": unknown");
    } else {
        if (set) {
            uint32_t taken = std::min<uint32_t>(length, PARAMETER_VALUE_SIZE);
            if (found->type != CODICT_VISIBLE_STRING) {
                taken = static_cast<uint32_t>(found->value.size()); // a number keeps its size
            }
            found->value.assign(request + 8, request + 8 + taken);
        }
        uint32_t stored = static_cast<uint32_t>(found->value.size());
        for (int i = 0; i < 4; i++) {
            answer[4 + i] = static_cast<uint8_t>(stored >> (8 * i));
        }
        std::memcpy(answer + 8, found->value.data(), stored);
        report(sim, operation + std::to_string(id) + " = " + parameter_text(*found));
    }
    conode_Write(node, sim->parameter_index, 1, answer, sizeof answer, 0);
}

// CRC-16/CCITT (polynomial 0x1021, most significant bit first), continued over more bytes.
uint16_t crc16_ccitt(uint16_t crc, const uint8_t *bytes, uint32_t length)
{
    for (uint32_t i = 0; i < length; i++) {
        crc = static_cast<uint16_t>(crc ^ (bytes[i] << 8));
        for (int bit = 0; bit < 8; bit++) {
            crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
        }
    }
    return crc;
}

// A record written to 0x1F50 (stack mutex held): 1 starts an image, 2 adds a block, 3 ends it and
// fills the confirm record 4 {name, type, the check value received, size, CRC computed}.
void take_firmware(cosim_Node_t *sim, uint8_t subindex)
{
    conode_Node_t *node = &sim->node;
    uint8_t record[FIRMWARE_BLOCK_MAX] = {};
    uint32_t size = sizeof record;
    if (conode_Read(node, FIRMWARE_INDEX, subindex, record, &size, 0) != CODICT_OK) {
        return;
    }
    cosim_Firmware_t &received = sim->received;
    switch (subindex) {
    case 1:
        received = cosim_Firmware_t{};
        std::memcpy(received.file_type, record + 4, sizeof received.file_type);
        break;
    case 2: {
        uint32_t length = std::min<uint32_t>(node->written_size, FIRMWARE_BLOCK_MAX);
        received.crc = crc16_ccitt(received.crc, record, length);
        received.bytes += length;
        break;
    }
    case 3: {
        uint8_t confirm[FIRMWARE_CONFIRM_SIZE] = {'A', 'P', 'P'};
        std::memcpy(confirm + 5, received.file_type, sizeof received.file_type);
        confirm[10] = record[0];
        confirm[11] = record[1];
        for (int i = 0; i < 4; i++) {
            confirm[12 + i] = static_cast<uint8_t>(received.bytes >> (8 * i));
        }
        confirm[16] = static_cast<uint8_t>(received.crc);
        confirm[17] = static_cast<uint8_t>(received.crc >> 8);
        conode_Write(node, FIRMWARE_INDEX, 4, confirm, sizeof confirm, 0);
        char line[64];
        std::snprintf(line, sizeof line, "firmware %u bytes, crc 0x%04x", received.bytes, received.crc);
        report(sim, line);
        break;
    }
    default:
        break;
    }
}

void on_written(conode_Node_t *node, uint16_t index, uint8_t subindex, int writer)
{
    // Every value of the node changes through a write: its PDOs need looking at only then.
    copdo_Event_Send(node);
    cosim_Node_t *sim = static_cast<cosim_Node_t *>(node->user);
    if (sim->parameter_index != 0 && index == sim->parameter_index && subindex == 2) {
        answer_parameter(sim);
        return;
    }
    if (sim->firmware && index == FIRMWARE_INDEX) {
        if (writer == CONODE_BY_SDO) {
            take_firmware(sim, subindex);
        }
        return;
    }
    if (writer == CONODE_BY_SDO) {
        report(sim, "write " + value_text(node, index, subindex));
    }
    for (size_t n = 0; n < sim->followers.size(); n++) {
        cosim_Follower_t &follower = sim->followers[n];
        const cosim_Follow_t &follow = follower.follow;
        int64_t target = 0;
        if (follow.source_index != index || follow.source_subindex != subindex ||
            follower.alarm != COTIMER_NONE || !move_target(sim, follow, &target)) {
            continue;
        }
        follower.alarm = cotimer_Set(node, uint64_t{follow.delay_ms} * 1000u, 0, follower_due,
                                     static_cast<uint32_t>(n));
    }
}

void restore_start_values(conode_Node_t *node)
{
    cosim_Node_t *sim = static_cast<cosim_Node_t *>(node->user);
    cosim_Dict_Restore(sim->dict.get());
    sim->parameters = sim->start_parameters;
    sim->received = cosim_Firmware_t{};
}

// Every initialisation cancels the node's alarms (moves under way among them).
void on_initialisation(conode_Node_t *node)
{
    for (cosim_Follower_t &follower : static_cast<cosim_Node_t *>(node->user)->followers) {
        follower.alarm = COTIMER_NONE;
    }
}

// Operational: every transmit PDO goes out once with the values of the moment.
void on_operational(conode_Node_t *node)
{
    copdo_Event_Send(node);
}

void go_operational(void *owner, uint32_t)
{
    conmt_Set_State(static_cast<conode_Node_t *>(owner), CONMT_OPERATIONAL);
}

// A node that starts by itself leaves pre-operational once the state change has completed.
void on_preoperational(conode_Node_t *node)
{
    if (static_cast<cosim_Node_t *>(node->user)->start_operational) {
        int alarm = cotimer_Set(node, 1000u, 0, go_operational, 0);
        (void)alarm;
    }
}

void start_node(void *owner, uint32_t)
{
    conode_Node_t *node = static_cast<conode_Node_t *>(owner);
    conmt_Set_State(node, CONMT_INITIALISATION); // sends the boot-up frame
    cosim_Node_t *sim = static_cast<cosim_Node_t *>(node->user);
    sim->booted = true;
    sim->boot_sent.notify_all();
}

} // namespace

cosim_Entry_t cosim_Entry(uint16_t index, uint8_t subindex, uint8_t type, uint8_t access,
                          uint32_t value)
{
    cosim_Entry_t entry;
    entry.index = index;
    entry.subindex = subindex;
    entry.type = type;
    entry.access = access;
    entry.size = type_size(type);
    entry.value.assign(entry.size, 0);
    for (uint32_t i = 0; i < entry.size; i++) {
        entry.value[i] = static_cast<uint8_t>(value >> (8 * i));
    }
    return entry;
}

cosim_Entry_t cosim_String_Entry(uint16_t index, uint8_t subindex, uint8_t access, uint32_t size,
                                 const std::string &value)
{
    cosim_Entry_t entry;
    entry.index = index;
    entry.subindex = subindex;
    entry.type = CODICT_VISIBLE_STRING;
    entry.access = access;
    entry.size = size;
    entry.value.assign(size, 0);
    std::memcpy(entry.value.data(), value.data(), value.size() < size ? value.size() : size);
    return entry;
}

int cosim_Config_Parse(const std::string &text, cosim_Config_t *config, char *error,
                       size_t error_size)
{
    json root = json::parse(text, nullptr, false);
    if (root.is_discarded() || !root.is_object()) {
        set_error(error, error_size, "not a JSON object");
        return -1;
    }
    cosim_Config_t result;
    int64_t node_id = 0;
    int64_t heartbeat = 0;
    if (!field(root, "node_id", 1, 127, &node_id, true, error, error_size) ||
        !field(root, "heartbeat_ms", 0, 0xFFFF, &heartbeat, false, error, error_size)) {
        return -1;
    }
    result.node_id = static_cast<uint8_t>(node_id);
    result.heartbeat_ms = static_cast<uint16_t>(heartbeat);
    auto start = root.find("start_operational");
    if (start != root.end()) {
        if (!start->is_boolean()) {
            set_error(error, error_size, "\"start_operational\" is not true or false");
            return -1;
        }
        result.start_operational = start->get<bool>();
    }
    auto firmware = root.find("firmware");
    if (firmware != root.end()) {
        if (!firmware->is_boolean()) {
            set_error(error, error_size, "\"firmware\" is not true or false");
            return -1;
        }
        result.firmware = firmware->get<bool>();
    }
    auto entries = root.find("entries");
    if (entries != root.end()) {
        if (!entries->is_array()) {
            set_error(error, error_size, "\"entries\" is not a list");
            return -1;
        }
        for (const json &item : *entries) {
            cosim_Entry_t entry;
            cosim_Follow_t follow;
            bool follows = false;
            if (!parse_entry(item, &entry, error, error_size) ||
                !parse_follow(item, entry, &follow, &follows, error, error_size)) {
                return -1;
            }
            result.entries.push_back(entry);
            if (follows) {
                result.follows.push_back(follow);
            }
        }
    }
    if (!parse_pdos(root, "tpdos", true, &result.tpdos, error, error_size) ||
        !parse_pdos(root, "rpdos", false, &result.rpdos, error, error_size) ||
        !parse_parameters(root, &result, error, error_size)) {
        return -1;
    }
    *config = result;
    return 0;
}

int cosim_Config_Load(const std::string &path, cosim_Config_t *config, char *error,
                      size_t error_size)
{
    std::ifstream file(path);
    if (!file) {
        set_error(error, error_size, "%s: %s", path.c_str(), std::strerror(errno));
        return -1;
    }
    std::stringstream text;
    text << file.rdbuf();
    return cosim_Config_Parse(text.str(), config, error, error_size);
}

std::unique_ptr<cosim_Dict_t> cosim_Dict_Build(const cosim_Config_t &config, char *error,
                                               size_t error_size)
{
    Entries given;
    for (const cosim_Entry_t &entry : config.entries) {
        if (!given.emplace(key_of(entry.index, entry.subindex), entry).second) {
            set_error(error, error_size, "entry 0x%04X/%u is given twice", entry.index,
                      entry.subindex);
            return nullptr;
        }
    }
    std::vector<cosim_Entry_t> add = {
        cosim_Entry(0x1000, 0, CODICT_UNSIGNED32, CODICT_RO, 0),
        cosim_Entry(0x1001, 0, CODICT_UNSIGNED8, CODICT_RO, 0),
        cosim_Entry(0x1017, 0, CODICT_UNSIGNED16, CODICT_RW, config.heartbeat_ms),
        cosim_Entry(0x1018, 0, CODICT_UNSIGNED8, CODICT_RO, 4),
        cosim_Entry(0x1018, 1, CODICT_UNSIGNED32, CODICT_RO, 0),
        cosim_Entry(0x1018, 2, CODICT_UNSIGNED32, CODICT_RO, 0),
        cosim_Entry(0x1018, 3, CODICT_UNSIGNED32, CODICT_RO, 0),
        cosim_Entry(0x1018, 4, CODICT_UNSIGNED32, CODICT_RO, 0),
        cosim_Entry(0x1200, 0, CODICT_UNSIGNED8, CODICT_RO, 2),
        cosim_Entry(0x1200, 1, CODICT_UNSIGNED32, CODICT_RO, 0x600u + config.node_id),
        cosim_Entry(0x1200, 2, CODICT_UNSIGNED32, CODICT_RO, 0x580u + config.node_id),
    };
    for (size_t n = 0; n < config.tpdos.size(); n++) {
        add_pdo(&add, static_cast<uint16_t>(0x1800 + n), config.tpdos[n]);
    }
    for (size_t n = 0; n < config.rpdos.size(); n++) {
        add_pdo(&add, static_cast<uint16_t>(0x1400 + n), config.rpdos[n]);
    }
    if (config.parameter_index != 0) {
        add.push_back(cosim_String_Entry(config.parameter_index, 1, CODICT_RO, PARAMETER_RECORD_SIZE, ""));
        add.push_back(cosim_String_Entry(config.parameter_index, 2, CODICT_WO, PARAMETER_RECORD_SIZE, ""));
    }
    if (config.firmware) {
        const struct {
            uint8_t subindex;
            uint8_t access;
            uint32_t size;
        } records[] = {{1, CODICT_WO, FIRMWARE_INITIALIZE_SIZE},
                       {2, CODICT_WO, FIRMWARE_BLOCK_MAX},
                       {3, CODICT_WO, FIRMWARE_FINALIZE_SIZE},
                       {4, CODICT_RO, FIRMWARE_CONFIRM_SIZE}};
        for (const auto &record : records) {
            cosim_Entry_t entry = cosim_String_Entry(FIRMWARE_INDEX, record.subindex, record.access, record.size, "");
            entry.type = CODICT_DOMAIN;
            add.push_back(entry);
        }
    }
    Entries all = given;
    add_default(&all, given, add);
    // Subindex 0 of each index with subindexes from 1 on: the highest subindex.
    std::map<uint16_t, uint8_t> highest;
    for (const auto &item : all) {
        uint8_t &top = highest[item.second.index];
        top = std::max(top, item.second.subindex);
    }
    for (const auto &item : highest) {
        if (item.second > 0 && all.find(key_of(item.first, 0)) == all.end()) {
            all[key_of(item.first, 0)] =
                cosim_Entry(item.first, 0, CODICT_UNSIGNED8, CODICT_RO, item.second);
        }
    }
    for (const cosim_Pdo_t &pdo : config.tpdos) {
        if (!check_mapping(all, pdo, error, error_size)) {
            return nullptr;
        }
    }
    for (const cosim_Pdo_t &pdo : config.rpdos) {
        if (!check_mapping(all, pdo, error, error_size)) {
            return nullptr;
        }
    }
    for (const cosim_Follow_t &follow : config.follows) {
        if (!check_follow(all, follow, error, error_size)) {
            return nullptr;
        }
    }

    std::unique_ptr<cosim_Dict_t> dict(new cosim_Dict_t);
    dict->storage.reserve(all.size());
    for (const auto &item : all) {
        dict->storage.push_back(item.second.value);
    }
    dict->start_values = dict->storage;
    dict->subs.reserve(highest.size());
    dict->entries.reserve(highest.size());
    size_t k = 0;
    auto it = all.begin();
    for (const auto &item : highest) {
        std::vector<codict_Sub_t> subs(item.second + 1u, codict_Sub_t{0, 0, 0, 0, nullptr});
        for (; it != all.end() && it->second.index == item.first; ++it, ++k) {
            const cosim_Entry_t &entry = it->second;
            subs[entry.subindex] = codict_Sub_t{entry.access, entry.type, 0, entry.size,
                                                dict->storage[k].data()};
        }
        dict->subs.push_back(std::move(subs));
        dict->entries.push_back(codict_Index_t{item.first,
                                               static_cast<uint8_t>(item.second + 1u),
                                               dict->subs.back().data()});
    }
    dict->dict.entries = dict->entries.data();
    dict->dict.count = static_cast<uint32_t>(dict->entries.size());
    return dict;
}

void cosim_Dict_Restore(cosim_Dict_t *dict)
{
    for (size_t i = 0; i < dict->storage.size(); i++) {
        std::memcpy(dict->storage[i].data(), dict->start_values[i].data(), dict->storage[i].size());
    }
}

cosim_Node_t *cosim_Create(const cosim_Config_t &config, char *error, size_t error_size)
{
    std::unique_ptr<cosim_Dict_t> dict = cosim_Dict_Build(config, error, error_size);
    if (!dict) {
        return nullptr;
    }
    cosim_Node_t *sim = new cosim_Node_t;
    sim->dict = std::move(dict);
    conode_Init(&sim->node, &sim->dict->dict, config.node_id);
    sim->node.user = sim;
    sim->start_operational = config.start_operational;
    sim->firmware = config.firmware;
    sim->parameter_index = config.parameter_index;
    sim->parameters = config.parameters;
    sim->start_parameters = config.parameters;
    conode_Callbacks_t callbacks{};
    callbacks.on_initialisation = on_initialisation;
    callbacks.on_preoperational = on_preoperational;
    callbacks.on_operational = on_operational;
    callbacks.on_node_reset = restore_start_values;
    callbacks.on_written = on_written;
    sim->node.callbacks = callbacks;
    for (const cosim_Follow_t &follow : config.follows) {
        cosim_Follower_t follower;
        follower.follow = follow;
        sim->followers.push_back(follower);
    }
    return sim;
}

void cosim_Report_Set(cosim_Node_t *sim, cosim_Report_t report, void *user)
{
    sim->report = report;
    sim->report_user = user;
}

int cosim_Start(cosim_Node_t *sim, const codriver_Library_t *library, const char *busname)
{
    cocan_Board_t board{busname, "125K"};
    sim->port = codriver_Open(library, &board, &sim->node, nullptr);
    if (sim->port == nullptr) {
        return -1;
    }
    cotimer_Start(start_node, &sim->node);
    std::unique_lock<std::mutex> lock(cotimer_Mutex());
    sim->boot_sent.wait(lock, [sim] { return sim->booted; });
    return 0;
}

void cosim_Stop(cosim_Node_t *sim)
{
    {
        std::lock_guard<std::mutex> lock(cotimer_Mutex());
        conode_Stop(&sim->node);
    }
    codriver_Close(sim->port);
    sim->port = nullptr;
}

void cosim_Destroy(cosim_Node_t *sim)
{
    delete sim;
}

conode_Node_t *cosim_Node(cosim_Node_t *sim)
{
    return &sim->node;
}

int cosim_Value_Set(cosim_Node_t *sim, uint16_t index, uint8_t subindex, const void *value,
                    uint32_t size)
{
    std::lock_guard<std::mutex> lock(cotimer_Mutex());
    return conode_Write(&sim->node, index, subindex, value, size, 0) == CODICT_OK ? 0 : -1;
}

int cosim_Value_Get(cosim_Node_t *sim, uint16_t index, uint8_t subindex, void *value,
                    uint32_t *size)
{
    std::lock_guard<std::mutex> lock(cotimer_Mutex());
    return conode_Read(&sim->node, index, subindex, value, size, 0) == CODICT_OK ? 0 : -1;
}

namespace {

// The range of values a number type holds.
void type_range(uint8_t type, int64_t *low, int64_t *high)
{
    uint32_t bits = 8 * type_size(type);
    if (type == CODICT_BOOLEAN) {
        *low = 0;
        *high = 1;
    } else if (is_signed(type)) {
        *low = -(int64_t{1} << (bits - 1));
        *high = (int64_t{1} << (bits - 1)) - 1;
    } else {
        *low = 0;
        *high = (int64_t{1} << bits) - 1;
    }
}

bool number_word(const std::string &word, int64_t *value)
{
    if (word.empty()) {
        return false;
    }
    errno = 0;
    char *end = nullptr;
    long long parsed = std::strtoll(word.c_str(), &end, 0);
    if (errno != 0 || *end != '\0') {
        return false;
    }
    *value = parsed;
    return true;
}

// The next space-separated word of line from *at on; *at moves past it.
std::string next_word(const std::string &line, size_t *at)
{
    size_t start = line.find_first_not_of(" \t", *at);
    if (start == std::string::npos) {
        *at = line.size();
        return "";
    }
    size_t end = line.find_first_of(" \t", start);
    if (end == std::string::npos) {
        end = line.size();
    }
    *at = end;
    return line.substr(start, end - start);
}

// Sets an entry from the text of a command (stack mutex held): "" or the reason it cannot.
std::string set_from_text(conode_Node_t *node, uint16_t index, uint8_t subindex,
                          const codict_Sub_t *sub, const std::string &text, const char *name)
{
    if (type_size(sub->type) == 0) {
        if (text.size() > sub->size) {
            return "the text is longer than " + std::string(name) + " (" +
                   std::to_string(sub->size) + " bytes)";
        }
        return conode_Write(node, index, subindex, text.data(), static_cast<uint32_t>(text.size()),
                            0) == CODICT_OK
                   ? ""
                   : std::string(name) + " cannot be set";
    }
    int64_t value = 0;
    int64_t low = 0;
    int64_t high = 0;
    type_range(sub->type, &low, &high);
    if (!number_word(text, &value) || value < low || value > high) {
        return "\"" + text + "\" is not a value of " + name + " (" + std::to_string(low) +
               " to " + std::to_string(high) + ")";
    }
    return write_number(node, index, subindex, value) == CODICT_OK
               ? ""
               : std::string(name) + " cannot be set";
}

} // namespace

int cosim_Command(cosim_Node_t *sim, const std::string &line, std::string *answer)
{
    size_t at = 0;
    std::string command = next_word(line, &at);
    bool set = command == "set";
    if (!set && command != "get") {
        *answer = "error: unknown command \"" + command + "\" (set, get)";
        return -1;
    }
    int64_t index = 0;
    int64_t subindex = 0;
    bool numbers = number_word(next_word(line, &at), &index) && index >= 0 && index <= 0xFFFF &&
                   number_word(next_word(line, &at), &subindex) && subindex >= 0 &&
                   subindex <= 0xFF;
    std::string value;
    if (set) {
        size_t start = line.find_first_not_of(" \t", at);
        value = start == std::string::npos ? "" : line.substr(start);
    } else {
        numbers = numbers && next_word(line, &at).empty();
    }
    if (!numbers || (set && value.empty())) {
        *answer = set ? "error: usage: set <index> <subindex> <value>"
                      : "error: usage: get <index> <subindex>";
        return -1;
    }
    char name[16];
    std::snprintf(name, sizeof(name), "0x%04X/%u", static_cast<unsigned>(index),
                  static_cast<unsigned>(subindex));
    uint16_t idx = static_cast<uint16_t>(index);
    uint8_t sub_index = static_cast<uint8_t>(subindex);
    std::lock_guard<std::mutex> lock(cotimer_Mutex());
    const codict_Sub_t *sub = nullptr;
    if (codict_Sub(sim->node.dict, idx, sub_index, &sub) != CODICT_OK) {
        *answer = "error: no entry " + std::string(name);
        return -1;
    }
    if (set) {
        std::string reason = set_from_text(&sim->node, idx, sub_index, sub, value, name);
        if (!reason.empty()) {
            *answer = "error: " + reason;
            return -1;
        }
    }
    *answer = value_text(&sim->node, idx, sub_index);
    return 0;
}

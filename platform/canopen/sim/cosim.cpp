#include "cosim.h"

#include "conmt.h"
#include "cotimer.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

using json = nlohmann::json;

struct cosim_Node_t {
    std::unique_ptr<cosim_Dict_t> dict;
    conode_Node_t node;
    codriver_Port_t *port = nullptr;
    bool start_operational = false;
};

namespace {

enum { TICK_MS = 10 };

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

void restore_start_values(conode_Node_t *node)
{
    cosim_Node_t *sim = static_cast<cosim_Node_t *>(node->user);
    cosim_Dict_Restore(sim->dict.get());
}

void tick(void *owner, uint32_t)
{
    copdo_Event_Send(static_cast<conode_Node_t *>(owner));
}

// Every initialisation cancels the node's alarms; the PDO check is set again here.
void on_initialisation(conode_Node_t *node)
{
    int alarm = cotimer_Set(node, TICK_MS * 1000u, TICK_MS * 1000u, tick, 0);
    (void)alarm;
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
    conmt_Set_State(static_cast<conode_Node_t *>(owner), CONMT_INITIALISATION);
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
    auto entries = root.find("entries");
    if (entries != root.end()) {
        if (!entries->is_array()) {
            set_error(error, error_size, "\"entries\" is not a list");
            return -1;
        }
        for (const json &item : *entries) {
            cosim_Entry_t entry;
            if (!parse_entry(item, &entry, error, error_size)) {
                return -1;
            }
            result.entries.push_back(entry);
        }
    }
    if (!parse_pdos(root, "tpdos", true, &result.tpdos, error, error_size) ||
        !parse_pdos(root, "rpdos", false, &result.rpdos, error, error_size)) {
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
    conode_Callbacks_t callbacks{};
    callbacks.on_initialisation = on_initialisation;
    callbacks.on_preoperational = on_preoperational;
    callbacks.on_node_reset = restore_start_values;
    sim->node.callbacks = callbacks;
    return sim;
}

int cosim_Start(cosim_Node_t *sim, const codriver_Library_t *library, const char *busname)
{
    cocan_Board_t board{busname, "125K"};
    sim->port = codriver_Open(library, &board, &sim->node, nullptr);
    if (sim->port == nullptr) {
        return -1;
    }
    cotimer_Start(start_node, &sim->node);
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

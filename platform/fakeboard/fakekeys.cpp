#include "fakekeys.h"

#include "boardroot.h"
#include "inputs_table.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace {

enum : uint16_t { EVENT_SYNC = 0, EVENT_KEY = 1 };
enum { RECORD_SIZE = 16 };

// Short names a person types, for keys whose table names are long.
const struct {
    const char *name;
    int slot;
} short_names[] = {
    {"vacuum", IN_VAC_FAN},
    {"quiet", IN_FAN_QUIET},
    {"detergent", IN_DETERGENT_DISPENSE},
    {"solution", IN_SOLUTION_FLOW_ADJUST},
    {"down-pressure", IN_DOWN_PRESSURE_ADJUST},
    {"ionyx", IN_IONYX_SWITCH},
};

const struct {
    const char *name;
    int slot;
} switch_names[] = {
    {"sw-1", IN_SW_1}, {"sw-3", IN_SW_3}, {"sw-5", IN_SW_5}, {"sw-6", IN_SW_6}, {"bail", IN_BAIL_SWITCH},
};

void put_le(std::vector<uint8_t> *bytes, size_t at, uint32_t value, int size)
{
    for (int i = 0; i < size; i++) {
        (*bytes)[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

std::string dashed(const char *name)
{
    std::string text = name;
    for (char &c : text) {
        if (c == ' ') {
            c = '-';
        }
    }
    return text;
}

// Writes one key event and its synchronisation record in one write.
int write_key(uint16_t code, int32_t value, std::string *error)
{
    std::vector<uint8_t> bytes = fakekeys_Record(EVENT_KEY, code, value);
    std::vector<uint8_t> sync = fakekeys_Record(EVENT_SYNC, 0, 0);
    bytes.insert(bytes.end(), sync.begin(), sync.end());
    std::string path = boardroot_Path("/dev/input/event0");
    // Not blocking: a key fifo that nobody reads is an error, not a hang.
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = path + ": " + std::strerror(errno);
        return -1;
    }
    ssize_t written = write(fd, bytes.data(), bytes.size());
    int saved = errno;
    close(fd);
    if (written != static_cast<ssize_t>(bytes.size())) {
        *error = path + ": " + (written < 0 ? std::strerror(saved) : "short write");
        return -1;
    }
    return 0;
}

int set_line(int gpio, int level, std::string *error)
{
    std::string path = boardroot_Path("/sys/class/gpio/gpio" + std::to_string(gpio) + "/value");
    std::string temporary = path + ".new";
    FILE *file = std::fopen(temporary.c_str(), "w");
    if (file == nullptr || std::fprintf(file, "%d\n", level) < 0 || std::fclose(file) != 0 ||
        std::rename(temporary.c_str(), path.c_str()) != 0) {
        *error = path + ": " + std::strerror(errno);
        return -1;
    }
    return 0;
}

} // namespace

std::vector<uint8_t> fakekeys_Record(uint16_t type, uint16_t code, int32_t value)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::vector<uint8_t> bytes(RECORD_SIZE);
    put_le(&bytes, 0, static_cast<uint32_t>(now.tv_sec), 4);
    put_le(&bytes, 4, static_cast<uint32_t>(now.tv_nsec / 1000), 4);
    put_le(&bytes, 8, type, 2);
    put_le(&bytes, 10, code, 2);
    put_le(&bytes, 12, static_cast<uint32_t>(value), 4);
    return bytes;
}

int fakekeys_Key_Code(const std::string &name)
{
    for (const inputs_Slot_Config_t &row : inputs_Slot_Config_Table) {
        if (row.key_name != nullptr && dashed(row.key_name) == name) {
            return row.key_code;
        }
    }
    for (const auto &short_name : short_names) {
        if (name == short_name.name) {
            return inputs_Slot_Config_Table[short_name.slot].key_code;
        }
    }
    return -1;
}

int fakekeys_Switch_Line(const std::string &name)
{
    for (const auto &line : switch_names) {
        if (name == line.name) {
            const hw_GPIO_t *gpio = inputs_Slot_Config_Table[line.slot].gpio;
            return static_cast<int>(gpio->base + gpio->offset);
        }
    }
    return -1;
}

int fakekeys_Run(const std::string &line, uint32_t tap_ms, std::string *error)
{
    std::istringstream words(line);
    std::string command;
    std::string name;
    std::string level;
    std::string extra;
    words >> command >> name >> level >> extra;
    if (command.empty()) {
        return 0;
    }
    if (command == "line") {
        int gpio = fakekeys_Switch_Line(name);
        if (gpio < 0 || (level != "0" && level != "1") || !extra.empty()) {
            *error = gpio < 0 ? "unknown switch \"" + name + "\" (sw-1, sw-3, sw-5, sw-6, bail)"
                              : "usage: line <switch> <0|1>";
            return -1;
        }
        return set_line(gpio, level == "1" ? 1 : 0, error);
    }
    if (command != "press" && command != "release" && command != "tap") {
        *error = "unknown command \"" + command + "\" (press, release, tap, line)";
        return -1;
    }
    if (name.empty() || !level.empty()) {
        *error = "usage: " + command + " <key>";
        return -1;
    }
    if (name == "bail" && command != "tap") {
        return set_line(fakekeys_Switch_Line(name), command == "press" ? 1 : 0, error);
    }
    int code = fakekeys_Key_Code(name);
    if (code < 0) {
        *error = "unknown key \"" + name + "\"";
        return -1;
    }
    if (command != "release" && write_key(static_cast<uint16_t>(code), 1, error) != 0) {
        return -1;
    }
    if (command == "tap") {
        std::this_thread::sleep_for(std::chrono::milliseconds(tap_ms));
    }
    if (command != "press" && write_key(static_cast<uint16_t>(code), 0, error) != 0) {
        return -1;
    }
    return 0;
}

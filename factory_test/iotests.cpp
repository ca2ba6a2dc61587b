#include "iotests.h"

#include "board_io.h"
#include "boardroot.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

namespace {

enum { KEY_RECORD_SIZE = 16, KEY_READ_SIZE = 1024, EVENT_TYPE_KEY = 1 };

const char KEYPAD_DEVICE[] = "/dev/input/event0";

// The 4 x 4 membrane keypad: Linux key codes and the row,column printed for them.
const struct {
    unsigned code;
    const char *position;
} keypad_keys[] = {
    {30, "1,1"}, {23, "1,2"}, {38, "1,3"}, {24, "1,4"}, //
    {46, "2,1"}, {35, "2,2"}, {36, "2,3"}, {49, "2,4"}, //
    {18, "3,1"}, {33, "3,2"}, {37, "3,3"}, {25, "3,4"}, //
    {48, "4,1"}, {32, "4,2"}, {34, "4,3"}, {50, "4,4"},
};

std::string gpio_folder(int gpio)
{
    return "/sys/class/gpio/gpio" + std::to_string(gpio);
}

// Drives the output and reads it back; false with the failure's text when the line is not an
// output at that level afterwards. Unexport and export may fail on a line in either state: only
// what follows them counts.
bool drive_output(int gpio, const char *level, std::string *failure)
{
    std::string number = std::to_string(gpio);
    write_board_file("/sys/class/gpio/unexport", number);
    write_board_file("/sys/class/gpio/export", number);
    const std::string value_file = gpio_folder(gpio) + "/value";
    if (!write_board_file(gpio_folder(gpio) + "/direction", "out", failure) ||
        !write_board_file(value_file, level, failure)) {
        return false;
    }
    long value = -1;
    if (!read_board_int(value_file, &value, failure)) {
        return false;
    }
    if (value != std::strtol(level, nullptr, 10)) {
        *failure = value_file + " reads " + std::to_string(value) + " after " + level + " was written";
        return false;
    }
    return true;
}

void report_output(const std::string &label, bool driven, const std::string &failure)
{
    std::cout << "\r\n";
    if (driven) {
        std::cout << label << "=OK\n";
    } else {
        print_failed(label, failure);
    }
}

std::string led_brightness(int led)
{
    return "/sys/class/leds/membrane:led" + std::to_string(led) + "/brightness";
}

void set_led(const std::string &name, int led, const char *brightness)
{
    std::string failure;
    if (write_board_file(led_brightness(led), brightness, &failure)) {
        std::cout << name << "=OK\n";
    } else {
        print_failed(name, failure);
    }
}

unsigned get_u16_le(const uint8_t *p)
{
    return static_cast<unsigned>(p[0]) | static_cast<unsigned>(p[1]) << 8;
}

} // namespace

MenuGpioOn::MenuGpioOn(const std::string &prefix, const std::string &label, int gpio)
    : Menu(prefix + label), gpio(gpio), label(label)
{
}

void MenuGpioOn::run()
{
    std::string failure;
    bool driven = drive_output(gpio, "1", &failure);
    report_output(label, driven, failure);
}

MenuGpioOff::MenuGpioOff(const std::string &prefix, const std::string &label, int gpio)
    : Menu(prefix + label), gpio(gpio), label(label)
{
}

void MenuGpioOff::run()
{
    std::string failure;
    bool driven = drive_output(gpio, "0", &failure);
    report_output(label, driven, failure);
}

MenuGpioRead::MenuGpioRead(const std::string &name, int gpio) : Menu(name), gpio(gpio)
{
}

void MenuGpioRead::run()
{
    long value = 0;
    std::string failure;
    if (read_gpio_input(gpio, &value, &failure)) {
        std::cout << "Input is " << (value != 0 ? "HIGH" : "LOW") << "\n";
    } else {
        print_failed(name, failure);
    }
}

MenuAdcRead::MenuAdcRead(const std::string &name, int channel) : Menu(name), channel(channel)
{
}

void MenuAdcRead::run()
{
    const std::string file = "in_voltage" + std::to_string(channel) + "_raw";
    int offered = 0;
    for (int device = 0; device < 8; ++device) {
        const std::string path = "/sys/bus/iio/devices/iio:device" + std::to_string(device) + "/" + file;
        if (access(boardroot_Path(path).c_str(), F_OK) != 0) {
            continue; // a device without the channel
        }
        ++offered;
        long raw = 0;
        std::string failure;
        if (!read_board_int(path, &raw, &failure)) {
            print_failed(name, failure);
            continue;
        }
        // The full-scale reading times the divider's constant passes 32 bits: multiply in 64.
        float millivolts = static_cast<float>(static_cast<long long>(raw) * 739476LL) / 40950.0f;
        std::cout << millivolts << "mV\n";
    }
    if (offered == 0) {
        print_failed(name, "no IIO device offers " + file);
    }
}

MenuMembraneLedOn::MenuMembraneLedOn(const std::string &name, int led) : Menu(name), led(led)
{
}

void MenuMembraneLedOn::run()
{
    set_led(name, led, "255");
}

MenuMembraneLedOff::MenuMembraneLedOff(const std::string &name, int led) : Menu(name), led(led)
{
}

void MenuMembraneLedOff::run()
{
    set_led(name, led, "0");
}

int open_keypad()
{
    return open(boardroot_Path(KEYPAD_DEVICE).c_str(), O_RDONLY | O_CLOEXEC);
}

const char *keypad_position(unsigned code)
{
    for (const auto &key : keypad_keys) {
        if (key.code == code) {
            return key.position;
        }
    }
    return "?";
}

void MenuMembraneKeyRead::run()
{
    std::cout << "Press a button on the membrane keypad: " << std::flush;
    int fd = open_keypad();
    if (fd < 0) {
        std::cout << "\n";
        print_failed(name, std::string("cannot open ") + KEYPAD_DEVICE + ": " + std::strerror(errno));
        return;
    }
    // A dead keypad delivers nothing: the wait ends at the limit for a person, and the menu comes
    // back with the failure.
    int ready = wait_readable(fd, key_wait_s * 1000);
    if (ready <= 0) {
        int error = errno;
        close(fd);
        std::cout << "\n";
        print_failed(name, ready == 0 ? "no key within " + std::to_string(key_wait_s) + " s"
                                      : std::string("cannot read ") + KEYPAD_DEVICE + ": " + std::strerror(error));
        return;
    }
    uint8_t buffer[KEY_READ_SIZE];
    ssize_t got;
    do {
        got = read(fd, buffer, sizeof buffer);
    } while (got < 0 && errno == EINTR);
    int error = errno;
    close(fd);
    if (got < KEY_RECORD_SIZE) {
        // An error, or the device's end (a keypad that went away) before a whole record.
        std::cout << "\n";
        print_failed(name, got < 0 ? std::string("cannot read ") + KEYPAD_DEVICE + ": " + std::strerror(error)
                                   : std::string(KEYPAD_DEVICE) + " gave no key record");
        return;
    }
    for (ssize_t at = 0; at + KEY_RECORD_SIZE <= got; at += KEY_RECORD_SIZE) {
        const uint8_t *record = buffer + at;
        if (get_u16_le(record + 8) == EVENT_TYPE_KEY) {
            std::cout << keypad_position(get_u16_le(record + 10)) << "\n";
        }
    }
}

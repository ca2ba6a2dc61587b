#include "iotests.h"

#include "board_io.h"
#include "boardroot.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

namespace {

enum { KEY_RECORD_SIZE = 16, KEY_READ_SIZE = 1024, EVENT_TYPE_KEY = 1 };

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

void drive_output(int gpio, const char *level)
{
    std::string number = std::to_string(gpio);
    write_board_file("/sys/class/gpio/unexport", number);
    write_board_file("/sys/class/gpio/export", number);
    write_board_file(gpio_folder(gpio) + "/direction", "out");
    write_board_file(gpio_folder(gpio) + "/value", level);
}

std::string led_brightness(int led)
{
    return "/sys/class/leds/membrane:led" + std::to_string(led) + "/brightness";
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
    drive_output(gpio, "1");
    std::cout << "\r\n" << label << "=OK\n";
}

MenuGpioOff::MenuGpioOff(const std::string &prefix, const std::string &label, int gpio)
    : Menu(prefix + label), gpio(gpio), label(label)
{
}

void MenuGpioOff::run()
{
    drive_output(gpio, "0");
    std::cout << "\r\n" << label << "=OK\n";
}

MenuGpioRead::MenuGpioRead(const std::string &name, int gpio) : Menu(name), gpio(gpio)
{
}

void MenuGpioRead::run()
{
    std::string number = std::to_string(gpio);
    write_board_file("/sys/class/gpio/unexport", number);
    write_board_file("/sys/class/gpio/export", number);
    write_board_file(gpio_folder(gpio) + "/direction", "in");
    long value = 0;
    if (read_board_int(gpio_folder(gpio) + "/value", &value)) {
        std::cout << "Input is " << (value != 0 ? "HIGH" : "LOW") << "\n";
    }
}

MenuAdcRead::MenuAdcRead(const std::string &name, int channel) : Menu(name), channel(channel)
{
}

void MenuAdcRead::run()
{
    for (int device = 0; device < 8; ++device) {
        long raw = 0;
        if (!read_board_int("/sys/bus/iio/devices/iio:device" + std::to_string(device) + "/in_voltage" +
                                std::to_string(channel) + "_raw",
                            &raw)) {
            continue;
        }
        // The full-scale reading times the divider's constant passes 32 bits: multiply in 64.
        float millivolts = static_cast<float>(static_cast<long long>(raw) * 739476LL) / 40950.0f;
        std::cout << millivolts << "mV\n";
    }
}

MenuMembraneLedOn::MenuMembraneLedOn(const std::string &name, int led) : Menu(name), led(led)
{
}

void MenuMembraneLedOn::run()
{
    write_board_file(led_brightness(led), "255");
}

MenuMembraneLedOff::MenuMembraneLedOff(const std::string &name, int led) : Menu(name), led(led)
{
}

void MenuMembraneLedOff::run()
{
    write_board_file(led_brightness(led), "0");
}

int open_keypad()
{
    return open(boardroot_Path("/dev/input/event0").c_str(), O_RDONLY | O_CLOEXEC);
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
        return;
    }
    uint8_t buffer[KEY_READ_SIZE];
    ssize_t got;
    do {
        got = read(fd, buffer, sizeof buffer);
    } while (got < 0 && errno == EINTR);
    close(fd);
    for (ssize_t at = 0; at + KEY_RECORD_SIZE <= got; at += KEY_RECORD_SIZE) {
        const uint8_t *record = buffer + at;
        if (get_u16_le(record + 8) == EVENT_TYPE_KEY) {
            std::cout << keypad_position(get_u16_le(record + 10)) << "\n";
        }
    }
}

#include "gpio_hw.h"

#include "log.h"
#include "sudo_command.h"

#include <unistd.h>

namespace {

void take_ownership(const std::string &board_path)
{
    if (geteuid() != 0) {
        sudo_Run({"/usr/bin/chown", "zenlo", board_path}, SUDO_COMMAND_LIMIT_MS);
    }
}

} // namespace

Gpio_Hw::Gpio_Hw(int number, int direction) : pin(number), gpio_files("/sys/class/gpio")
{
    setup(direction);
}

std::string Gpio_Hw::file(const char *attribute) const
{
    return "gpio" + std::to_string(pin) + "/" + attribute;
}

int Gpio_Hw::setup(int direction)
{
    take_ownership("/sys/class/gpio/export");
    std::string line;
    bool value_read = gpio_files.read_line(file("value"), line, 1) == 0;
    bool direction_read = gpio_files.read_line(file("direction"), line, 1) == 0;
    if (!value_read && !direction_read && gpio_files.append("export", std::to_string(pin)) != 0) {
        log_Syslog(LOG_ERR, "Failed to write pin <%d> export.", pin);
        return -1;
    }
    take_ownership("/sys/class/gpio/" + file("direction"));
    take_ownership("/sys/class/gpio/" + file("value"));
    if (!value_read && gpio_files.append(file("direction"), direction != 0 ? "out" : "in") != 0) {
        log_Syslog(LOG_ERR, "Failed to write pin <%d> direction.", pin);
        return -1;
    }
    return 0;
}

int Gpio_Hw::write(int value)
{
    if (gpio_files.append(file("value"), value != 0 ? "1" : "0") != 0) {
        log_Syslog(LOG_ERR, "Failed to write pin <%d>.", pin);
        return -1;
    }
    return 0;
}

int Gpio_Hw::read()
{
    std::string line;
    if (gpio_files.read_line(file("value"), line, 1) != 0) {
        log_Syslog(LOG_ERR, "Failed to read pin <%d>.", pin);
        return -1;
    }
    if (line == "0") {
        return 0;
    }
    if (line == "1") {
        return 1;
    }
    log_Syslog(LOG_ERR, "Pin <%d>, unknown characters <%s>.", pin, line.c_str());
    return -1;
}

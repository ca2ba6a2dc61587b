#include "display_tests.h"

#include "board_io.h"
#include "boardroot.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <iostream>
#include <unistd.h>
#include <vector>

namespace {

enum { SCREEN_WIDTH = 800, SCREEN_HEIGHT = 480, BAND_WIDTH = 266, PIXEL_BYTES = 4 };

const uint32_t band_colours[] = {0xFF0000, 0x00FF00, 0x0000FF, 0x000000};

const char BRIGHTNESS[] = "/sys/class/backlight/lcd_backlight/brightness";
const char BACKLIGHT_POWER[] = "/sys/class/backlight/lcd_backlight/bl_power";
const char FRAME_BUFFER[] = "/dev/fb0";

// The touch tools' settings; the values are the board's own paths, read by the tools themselves.
const struct {
    const char *name;
    const char *value;
} touch_environment[] = {
    {"TSLIB_CALIBFILE", "/etc/pointercal"}, {"TSLIB_CONFFILE", "/etc/ts.conf"},
    {"TSLIB_CONSOLEDEVICE", "none"},        {"TSLIB_FBDEVICE", "/dev/fb0"},
    {"TSLIB_TSDEVICE", "/dev/input/event1"}, {"TSLIB_PLUGINDIR", "/usr/lib/ts"},
};

// The backlight lit; false with the failure's text when either write is refused.
bool backlight_on(std::string *failure)
{
    return write_board_file(BRIGHTNESS, "10", failure) && write_board_file(BACKLIGHT_POWER, "0", failure);
}

void set_touch_environment()
{
    for (const auto &variable : touch_environment) {
        setenv(variable.name, variable.value, 1);
    }
}

// A touch tool run until it ends, or its limit passes; "" or why it failed.
std::string run_touch_tool(const char *tool)
{
    set_touch_environment();
    return command_failure(tool, run_command_quietly({tool}, OPERATOR_WAIT_S), OPERATOR_WAIT_S);
}

void report(const std::string &name, const std::string &failure, bool print_ok)
{
    if (!failure.empty()) {
        print_failed(name, failure);
    } else if (print_ok) {
        std::cout << name << "=OK\n";
    }
}

// One screen row, pixels in the board's byte order (little-endian), red in bits 16 to 23.
std::vector<uint8_t> bar_row()
{
    std::vector<uint8_t> row(SCREEN_WIDTH * PIXEL_BYTES);
    for (int x = 0; x < SCREEN_WIDTH; ++x) {
        uint32_t pixel = band_colours[x / BAND_WIDTH];
        for (int byte = 0; byte < PIXEL_BYTES; ++byte) {
            row[x * PIXEL_BYTES + byte] = static_cast<uint8_t>(pixel >> (8 * byte));
        }
    }
    return row;
}

bool write_all(int fd, const uint8_t *data, size_t size)
{
    errno = 0;
    while (size > 0) {
        ssize_t wrote = write(fd, data, size);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return false;
        }
        data += wrote;
        size -= static_cast<size_t>(wrote);
    }
    return true;
}

} // namespace

void disable_console_blanking()
{
    int fd = open(boardroot_Path("/dev/tty1").c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    static const char blank_never[] = "\033[9;0]";
    write_all(fd, reinterpret_cast<const uint8_t *>(blank_never), sizeof blank_never - 1);
    close(fd);
}

void MenuLcdTest::run()
{
    disable_console_blanking();
    std::cout << "Display should show red-green-blue bars\n";
    write_board_file("/sys/class/graphics/fbcon/cursor_blink", "0");
    std::string failure;
    int fd = open(boardroot_Path(FRAME_BUFFER).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        failure = std::string("cannot open ") + FRAME_BUFFER + ": " + std::strerror(errno);
    } else {
        std::vector<uint8_t> row = bar_row();
        for (int y = 0; y < SCREEN_HEIGHT && failure.empty(); ++y) {
            if (!write_all(fd, row.data(), row.size())) {
                failure = std::string("cannot write ") + FRAME_BUFFER + ": " + std::strerror(errno != 0 ? errno : EIO);
            }
        }
        close(fd);
    }
    std::string backlight;
    if (!backlight_on(&backlight) && failure.empty()) {
        failure = backlight;
    }
    // The picture is for the operator to judge: only a failure is reported.
    report(name, failure, false);
}

void MenuTsTest::run()
{
    disable_console_blanking();
    std::string failure;
    backlight_on(&failure);
    std::cout << "Touch 'Quit' on the screen to exit\n";
    std::string tool = run_touch_tool("/bin/ts_test");
    report(name, failure.empty() ? tool : failure, true);
}

void MenuTsCalibrate::run()
{
    disable_console_blanking();
    std::string failure;
    backlight_on(&failure);
    std::string tool = run_touch_tool("/bin/ts_calibrate");
    report(name, failure.empty() ? tool : failure, true);
}

#include "display_tests.h"

#include "board_io.h"
#include "boardroot.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>
#include <vector>

namespace {

enum { SCREEN_WIDTH = 800, SCREEN_HEIGHT = 480, BAND_WIDTH = 266, PIXEL_BYTES = 4 };

const uint32_t band_colours[] = {0xFF0000, 0x00FF00, 0x0000FF, 0x000000};

const char BRIGHTNESS[] = "/sys/class/backlight/lcd_backlight/brightness";
const char BACKLIGHT_POWER[] = "/sys/class/backlight/lcd_backlight/bl_power";

// The touch tools' settings; the values are the board's own paths, read by the tools themselves.
const struct {
    const char *name;
    const char *value;
} touch_environment[] = {
    {"TSLIB_CALIBFILE", "/etc/pointercal"}, {"TSLIB_CONFFILE", "/etc/ts.conf"},
    {"TSLIB_CONSOLEDEVICE", "none"},        {"TSLIB_FBDEVICE", "/dev/fb0"},
    {"TSLIB_TSDEVICE", "/dev/input/event1"}, {"TSLIB_PLUGINDIR", "/usr/lib/ts"},
};

void backlight_on()
{
    write_board_file(BRIGHTNESS, "10");
    write_board_file(BACKLIGHT_POWER, "0");
}

void set_touch_environment()
{
    for (const auto &variable : touch_environment) {
        setenv(variable.name, variable.value, 1);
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
    int fd = open(boardroot_Path("/dev/fb0").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        std::vector<uint8_t> row = bar_row();
        for (int y = 0; y < SCREEN_HEIGHT; ++y) {
            if (!write_all(fd, row.data(), row.size())) {
                break;
            }
        }
        close(fd);
    }
    backlight_on();
}

void MenuTsTest::run()
{
    disable_console_blanking();
    backlight_on();
    std::cout << "Touch 'Quit' on the screen to exit\n";
    set_touch_environment();
    run_command_quietly({"/bin/ts_test"});
}

void MenuTsCalibrate::run()
{
    disable_console_blanking();
    backlight_on();
    set_touch_environment();
    run_command_quietly({"/bin/ts_calibrate"});
}

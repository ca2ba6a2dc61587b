/*
 * Drives and reads the board's hardware by reading and writing small text files under sysfs, with
 * every path passed through boardroot_Path so that another root can stand in for the real one. A
 * line must be exported with its direction before its value file can be used, so the init
 * functions run before the matching set and read calls. LED requests split by slot: slots 0 to 5
 * go to GPIO lines, higher slots to membrane LED devices looked up by name. Two pieces of state
 * outlive a call: the mutex-guarded cache of open value files and the array with the input
 * device's descriptor.
 */
#include "hw_sysfs.h"

#include "boardroot.h"
#include "inputs_table.h"
#include "io.h"
#include "log.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <glob.h>
#include <linux/input.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

const hw_GPIO_t hw_GPIO_LSD_Enable = {0, 20};
const hw_GPIO_t hw_GPIO_LSD_Out[6] = {{496, 8}, {496, 9}, {496, 10}, {496, 11}, {64, 5}, {32, 28}};
const hw_GPIO_t hw_GPIO_LSD0_1_Fault = {496, 12};
const hw_GPIO_t hw_GPIO_LSD2_Fault = {496, 13};
const hw_GPIO_t hw_GPIO_LSD3_Fault = {496, 14};
const hw_GPIO_t hw_GPIO_LSD4_5_Fault = {496, 15};
const hw_GPIO_t hw_GPIO_Revision[3] = {{496, 4}, {496, 5}, {496, 6}};
const hw_GPIO_t hw_GPIO_Board_Id = {496, 7};

namespace {

const hw_GPIO_t gpio_heartbeat_led = {32, 22};

const char *const input_device_path = "/dev/input/event0";
// Allocated by the first hw_Input_Devices_Open and then reused; hw_Input_Devices_Get hands out
// this same array, so it must stay in place while a caller polls it.
struct pollfd *input_devices = nullptr;
const int input_device_count = 1;

// Builds the path of one file of a line: {496, 8} with "value" gives /sys/class/gpio/gpio504/value
// under the board root. The line must not be null; the public functions check that first.
std::string gpio_file(const hw_GPIO_t *gpio, const char *leaf)
{
    return boardroot_Path("/sys/class/gpio/gpio" + std::to_string(gpio->base + gpio->offset) + "/" + leaf);
}

// The perror form: "text: system error" on the error stream.
void report(const char *text)
{
    std::perror(text);
}

// Value files of the lines read so far, kept open: the inputs are read every 10 ms and a path
// walk per read costs more than the read. An entry serves only the same path (another board root
// is another file) and only while the file is still linked; otherwise the path is opened again.
struct Value_File {
    std::string path;
    int fd = -1;
};
// Held for the whole of read_value, so that one thread cannot close or replace a descriptor while
// another is reading from it.
std::mutex value_files_mutex;
// Keyed by the sysfs number, base + offset.
std::map<unsigned, Value_File> value_files;

// The line's value character, or -1 (reported) when the value file cannot be opened or read.
int read_value(const hw_GPIO_t *gpio)
{
    std::string path = gpio_file(gpio, "value");
    std::lock_guard<std::mutex> guard(value_files_mutex);
    // The first read of a line creates its entry here with fd -1, which sends it straight to the
    // open below.
    Value_File &file = value_files[gpio->base + gpio->offset];
    char value = 0;
    struct stat status {};
    // pread at offset 0 reads the start of the file each time without moving the file position, so
    // the same descriptor can serve the next read. A link count of 0 means the file was removed,
    // as when a line is unexported, and the descriptor no longer stands for the line at that path.
    if (file.fd >= 0 && file.path == path && fstat(file.fd, &status) == 0 && status.st_nlink > 0 &&
        pread(file.fd, &value, 1, 0) == 1) {
        return value;
    }
    // The kept descriptor is stale or failed to read; it is closed before its slot is overwritten,
    // or it would leak.
    if (file.fd >= 0) {
        close(file.fd);
    }
    file.path = path;
    // A failed open leaves -1 in the entry, so the next read of this line tries the open again.
    file.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0) {
        report("GPIO Get Value");
        return -1;
    }
    if (pread(file.fd, &value, 1, 0) != 1) {
        report("GPIO Read");
    }
    return value;
}

// Active low: only a line read as 0 is a fault. An unreadable line gives -1 from hw_GPIO_Get and
// so reports no fault.
int fault_active(const hw_GPIO_t *line)
{
    return hw_GPIO_Get(line) == 0 ? 1 : 0;
}

} // namespace

// Indexed by LED slot 0 to 5. Slots 2 and 3 share their lines with low-side outputs 1 and 0, in
// that crossed order, so an LED call on them moves the same line as hw_LSD1_On or hw_LSD0_On.
// Slots without a line are skipped by the code that walks or indexes the table.
const hw_LED_GPIO_t hw_LED_GPIO_Table[6] = {
    {&gpio_heartbeat_led, 1}, {nullptr, 0}, {&hw_GPIO_LSD_Out[1], 1},
    {&hw_GPIO_LSD_Out[0], 1}, {nullptr, 0}, {nullptr, 0},
};

// The position is the slot number: 0 is HEARTBEAT, 20 is FLOW_1, 47 is BRUSH_EJECT. Inserting a
// name shifts the later ones, and dropping one leaves a null pointer at the end, because the size
// is fixed by HW_LED_NAME_COUNT.
const char *const hw_LED_Name_Table[HW_LED_NAME_COUNT] = {
    "HEARTBEAT",       "CAN",               "FORWARD",           "REVERSE",
    "HOPPER_ROLL_IN",  "HOPPER_ROLL_OUT",   "BATTERY_1",         "BATTERY_2",
    "BATTERY_3",       "BATTERY_4",         "BATTERY_5",         "SERVICE_LED",
    "DETERGENT_ACTIVE", "DETERGENT_ICON",   "DOWN_PRESSURE_1",   "DOWN_PRESSURE_2",
    "DOWN_PRESSURE_3", "IONYX_WATER_BLUE_1", "IONYX_WATER_BLUE_2", "IONYX_WATER_RED",
    "FLOW_1",          "FLOW_2",            "FLOW_3",            "ZENLO_LED",
    "PARKING_BRAKE",   "PRESET_1",          "PRESET_2",          "PRESET_3",
    "QUIET_ACTIVE",    "QUIET_ICON",        "ONE_STEP",          "ABW",
    "ECO_MODE",        "SHAKER",            "VAC_FAN",           "DOWN_PRESSURE",
    "MIST_BKLT",       "RT_BRUSH",          "RT_BR_BKLT",        "LT_BRUSH",
    "LT_BR_BKLT",      "WORN_BRUSH",        "HEPA",              "HPR_SAFE",
    "HPR_SAFE_BKLT",   "IONYX_WATER_ICON",  "IONYX_WATER_ACTIVE", "BRUSH_EJECT",
    "DOWN_PRESSURE_HIGH", "DOWN_PRESSURE_MEDIUM", "DOWN_PRESSURE_LOW", "DOWN_PRESSURE_LOCK",
    "VAC_FAN_LOW",     "VAC_FAN_HIGH",
};

// Makes the line available in sysfs and sets its direction. The result is -1 when the export or
// direction file cannot be opened; a failed write is reported but still gives 0. A null line is a
// no-op with result 0.
int hw_GPIO_Export(const hw_GPIO_t *gpio, int output)
{
    if (!gpio) {
        return 0;
    }
    int export_fd = open(boardroot_Path("/sys/class/gpio/export").c_str(), O_WRONLY | O_CLOEXEC);
    if (export_fd < 0) {
        report("GPIO Export");
        return -1;
    }
    std::string number = std::to_string(gpio->base + gpio->offset);
    if (write(export_fd, number.data(), number.size()) != static_cast<ssize_t>(number.size())) {
        report("GPIO Export FD"); // already exported: go on
    }
    // Opened after the export write, because the kernel creates the line's directory in answer to
    // it.
    int direction_fd = open(gpio_file(gpio, "direction").c_str(), O_RDWR | O_CLOEXEC);
    if (direction_fd < 0) {
        report("GPIO Direction");
        close(export_fd);
        return -1;
    }
    if (output) {
        // An output that is already configured keeps its level: rewriting "out" would drive it low.
        char current[8] = {};
        ssize_t got = read(direction_fd, current, sizeof current - 1);
        if (got != 4 || std::memcmp(current, "out\n", 4) != 0) {
            // The read above moved the file position, so it goes back to the start before the
            // direction is written.
            lseek(direction_fd, 0, SEEK_SET);
            if (write(direction_fd, "out", 3) != 3) {
                report("GPIO Out");
            }
        }
    } else if (write(direction_fd, "in", 2) != 2) {
        report("GPIO In");
    }
    close(direction_fd);
    close(export_fd);
    return 0;
}

// A nonzero value drives the line high. The result is -1 when the value file cannot be opened,
// while a failed write is reported and still gives 0.
int hw_GPIO_Set(const hw_GPIO_t *gpio, int value)
{
    if (!gpio) {
        return 0;
    }
    int fd = open(gpio_file(gpio, "value").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        report("GPIO Set Value");
        return -1;
    }
    if (write(fd, value ? "1" : "0", 1) != 1) {
        report("GPIO Set Value");
    }
    close(fd);
    return 0;
}

// Gives 0 or 1 for the level, -1 when read_value fails, and 0 for a null line. Callers choose what
// -1 means to them: no fault in fault_active, on in hw_Input_Read.
int hw_GPIO_Get(const hw_GPIO_t *gpio)
{
    if (!gpio) {
        return 0;
    }
    int value = read_value(gpio);
    if (value < 0) {
        return -1;
    }
    return value == '0' ? 0 : 1;
}

void hw_LSD_Init()
{
    hw_GPIO_Export(&hw_GPIO_LSD_Enable, 1);
    hw_GPIO_Export(&hw_GPIO_LSD0_1_Fault, 0);
    hw_GPIO_Export(&hw_GPIO_LSD2_Fault, 0);
    hw_GPIO_Export(&hw_GPIO_LSD3_Fault, 0);
    hw_GPIO_Export(&hw_GPIO_LSD4_5_Fault, 0);
    hw_GPIO_Set(&hw_GPIO_LSD_Enable, 1);
    for (const hw_GPIO_t &out : hw_GPIO_LSD_Out) {
        hw_GPIO_Export(&out, 1);
        // Export keeps the level of a line that is already an output, so this write is what
        // switches off an output left on earlier.
        hw_GPIO_Set(&out, 0);
    }
}

int hw_LSD0_On(int on) { return hw_GPIO_Set(&hw_GPIO_LSD_Out[0], on ? 1 : 0); }
int hw_LSD1_On(int on) { return hw_GPIO_Set(&hw_GPIO_LSD_Out[1], on ? 1 : 0); }
int hw_LSD2_On(int on) { return hw_GPIO_Set(&hw_GPIO_LSD_Out[2], on ? 1 : 0); }
int hw_LSD3_On(int on) { return hw_GPIO_Set(&hw_GPIO_LSD_Out[3], on ? 1 : 0); }
int hw_LSD4_On(int on) { return hw_GPIO_Set(&hw_GPIO_LSD_Out[4], on ? 1 : 0); }
int hw_LSD5_On(int on) { return hw_GPIO_Set(&hw_GPIO_LSD_Out[5], on ? 1 : 0); }

int hw_LSD0_1_Fault_Status() { return fault_active(&hw_GPIO_LSD0_1_Fault); }
int hw_LSD2_Fault_Status() { return fault_active(&hw_GPIO_LSD2_Fault); }
int hw_LSD3_Fault_Status() { return fault_active(&hw_GPIO_LSD3_Fault); }
int hw_LSD4_5_Fault_Status() { return fault_active(&hw_GPIO_LSD4_5_Fault); }

int hw_LSD_Enable(int enable)
{
    return enable;
}

void hw_LED_GPIO_Init()
{
    for (const hw_LED_GPIO_t &led : hw_LED_GPIO_Table) {
        if (led.gpio) {
            hw_GPIO_Export(led.gpio, 1);
            // Drives the inactive level: 0 for an active-high LED, 1 for an active-low one.
            hw_GPIO_Set(led.gpio, led.active_level == 1 ? 0 : 1);
        }
    }
}

const char *hw_LED_Name(unsigned slot)
{
    // The slot is unsigned, so this one comparison covers each value outside the table; slot 57
    // gives "Undefined LED".
    return slot < HW_LED_NAME_COUNT ? hw_LED_Name_Table[slot] : "Undefined LED";
}

namespace {

// Fully on or off: a membrane LED at 100 % or 0 %, a GPIO LED at its active or inactive level.
void led_switch(unsigned slot, bool on)
{
    // The GPIO table has six entries, so this test also keeps the index below in range.
    if (slot > 5) {
        hw_LED_Sysfs_Set(slot, on ? 100 : 0);
        return;
    }
    const hw_LED_GPIO_t &led = hw_LED_GPIO_Table[slot];
    if (led.gpio) {
        bool active_high = led.active_level == 1;
        // The line goes high when the request and the polarity agree: on with active high gives 1,
        // off with active high gives 0, off with active low gives 1.
        hw_GPIO_Set(led.gpio, on == active_high ? 1 : 0);
    }
}

} // namespace

void hw_LED_On(unsigned slot)
{
    led_switch(slot, true);
}

void hw_LED_Off(unsigned slot)
{
    led_switch(slot, false);
}

// Sets a linear share of the device's own maximum. The perceived-brightness curve is applied
// earlier, in hw_LED_Brightness_Set, and this function does not clamp the percentage.
void hw_LED_Sysfs_Set(unsigned slot, int percent)
{
    std::string name = io_Membrane_LED_Name(slot);
    // A slot without a membrane LED is ignored silently.
    if (name.empty()) {
        return;
    }
    std::string max_path = boardroot_Path("/sys/class/leds/" + name + "/max_brightness");
    FILE *max_file = std::fopen(max_path.c_str(), "re");
    if (!max_file) {
        log_Syslog(LOG_ERR, "Could not open %s", max_path.c_str());
        return;
    }
    int maximum = 0;
    int scanned = std::fscanf(max_file, "%d", &maximum);
    std::fclose(max_file);
    if (scanned != 1) {
        return;
    }
    // Multiplying before dividing keeps the fraction until the end: with a maximum of 255, 10 % is
    // 2550 / 100 = 25, and 1 % is 2.
    int value = maximum * percent / 100;
    FILE *out = std::fopen(boardroot_Path("/sys/class/leds/" + name + "/brightness").c_str(), "we");
    // A percentage below 0 or above 100 ends here: 200 % of 255 is 510, which is logged and not
    // written.
    if (!out || value < 0 || value > maximum) {
        log_Syslog(LOG_ERR, "Could not set LED brightness");
    } else {
        std::fprintf(out, "%d", value);
    }
    if (out) {
        std::fclose(out);
    }
}

// Clamps to 0..100 before logging, so 250 is logged and handled as fully on. The result tells the
// kind of slot, 0 for a GPIO slot and 1 for the others, not whether the write worked.
int hw_LED_Brightness_Set(unsigned slot, int percent)
{
    if (percent < 0) {
        percent = 0;
    }
    if (percent > 100) {
        percent = 100;
    }
    if (percent == 100) {
        log_Syslog(LOG_DEBUG, "LED on: %s", hw_LED_Name(slot));
    } else if (percent == 0) {
        log_Syslog(LOG_DEBUG, "LED off: %s", hw_LED_Name(slot));
    }
    if (slot <= 5) {
        // A GPIO LED has no steps between, so 40 % switches it fully on, without the "LED on" line
        // that belongs to 100 %.
        if (percent) {
            hw_LED_On(slot);
        } else {
            hw_LED_Off(slot);
        }
        return 0;
    }
    // Perceived brightness: an exponential curve from 1 at 1 % to 100 at 100 % (factor ln(100)/100).
    int level = percent == 0 ? 0 : static_cast<int>(std::exp(static_cast<float>(percent) * 0.046051703f));
    // 50 % gives level 10, which on a device with maximum 255 is written as 25.
    hw_LED_Sysfs_Set(slot, level);
    return 1;
}

int hw_Board_Revision()
{
    // Each line adds one bit: 500 high, 501 low and 502 high give 1 + 4 = 5.
    int revision = 0;
    for (int bit = 0; bit < 3; ++bit) {
        // An unreadable line (-1) counts as 1 through its lowest bit.
        revision |= (hw_GPIO_Get(&hw_GPIO_Revision[bit]) & 1) << bit;
    }
    return revision;
}

void hw_Input_Devices_Open()
{
    if (!input_devices) {
        input_devices = static_cast<struct pollfd *>(std::calloc(input_device_count, sizeof(struct pollfd)));
        for (int i = 0; input_devices && i < input_device_count; ++i) {
            // calloc leaves 0, which is a valid descriptor; without -1 the loop below would close
            // standard input.
            input_devices[i].fd = -1;
        }
    }
    if (!input_devices) {
        report("could not alloc");
        return;
    }
    // Opened at process set-up and again by the input manager's start: the earlier descriptor is
    // closed, not leaked.
    for (int i = 0; i < input_device_count; ++i) {
        if (input_devices[i].fd >= 0) {
            close(input_devices[i].fd);
        }
        // Stays -1 if the open below fails, and poll ignores an entry with a negative descriptor.
        input_devices[i].fd = -1;
    }
    int fd = open(boardroot_Path(input_device_path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        report("could not open input device");
        return;
    }
    char name[256] = {};
    // The name is only printed, so a device that does not answer is still used.
    if (ioctl(fd, EVIOCGNAME(sizeof name), name) < 0) {
        report("EVIOCGNAME");
    } else {
        std::printf("opened %s\n", name);
    }
    input_devices[0].fd = fd;
    input_devices[0].events = POLLIN;
}

void hw_Inputs_Init()
{
    hw_Input_Devices_Open();
    for (unsigned slot = 10; slot <= 14; ++slot) {
        hw_GPIO_Export(inputs_Slot_Config_Table[slot].gpio, 0);
    }
}

void hw_Input_Devices_Get(struct pollfd **devices, int *count)
{
    // The caller gets the module's own array, not a copy, and must not free it. Before the first
    // hw_Input_Devices_Open the pointer is null although the count is 1.
    if (devices && count) {
        *devices = input_devices;
        *count = input_device_count;
    }
}

int hw_Input_Read(int slot)
{
    if (slot < 0 || slot >= INPUTS_SLOT_CONFIG_ROWS || !inputs_Slot_Config_Table[slot].gpio) {
        return 0;
    }
    // An unreadable line (-1) counts as on, since only a level of 0 gives 0.
    return hw_GPIO_Get(inputs_Slot_Config_Table[slot].gpio) != 0 ? 1 : 0;
}

// Matches the text anywhere in the name. With several matches the last path in glob's order wins;
// that order is by text, so iio:device10 comes before iio:device2.
int hw_IIO_Device_Find(const char *text)
{
    std::string pattern = boardroot_Path("/sys/bus/iio/devices/iio:device*/name");
    glob_t found{};
    int last = -1;
    if (glob(pattern.c_str(), 0, nullptr, &found) != 0) {
        globfree(&found);
        return -1;
    }
    for (size_t i = 0; i < found.gl_pathc; ++i) {
        const char *path = found.gl_pathv[i];
        FILE *file = std::fopen(path, "re");
        if (!file) {
            log_Syslog(LOG_DEBUG, "could not open %s", path);
            continue;
        }
        char line[256] = {};
        bool have_line = std::fgets(line, sizeof line, file) != nullptr;
        std::fclose(file);
        if (!have_line) {
            report("could not get iio number");
            continue;
        }
        if (std::strstr(line, text)) {
            // The search starts after the board root, so a root that itself contains "iio:device"
            // cannot be taken for the device part.
            const char *number = std::strstr(path + boardroot_Root().size(), "iio:device");
            if (number) {
                // atoi stops at the slash: "3/name" gives 3.
                last = std::atoi(number + std::strlen("iio:device"));
            }
        }
    }
    globfree(&found);
    return last;
}

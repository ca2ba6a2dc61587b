#include "hw_devices.h"

#include "boardroot.h"
#include "clock.h"
#include "cmdrun.h"
#include "hooks.h"
#include "hw_sysfs.h"
#include <string>
#include "log.h"

#include "parameter_accessors.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

const hw_ADC_Channel_t hw_ADC_Battery = {4, 41082};
const hw_ADC_Channel_t hw_ADC_Charger_Sense = {5, 41082};
const hw_I2C_Device_t hw_I2C_Throttle = {1, 0x3E};

namespace {

// The configuration file system's mount is stopped after this.
const int MOUNT_LIMIT_MS = 10000;

// ADC ------------------------------------------------------------------------------------------

std::atomic<uint32_t> adc_device{0};
// A sample that cannot be scanned is retried every 3 ms, at most this many times.
const int ADC_SAMPLE_RETRIES = 20;

std::string adc_file(uint32_t channel, const char *format)
{
    char path[128];
    std::snprintf(path, sizeof path, format, adc_device.load(), channel);
    return boardroot_Path(path);
}

// USB ------------------------------------------------------------------------------------------

const char *const gadget_dir = "/sys/kernel/config/usb_gadget/g1";
const char *const udc_name = "musb-hdrc.0.auto";
const uint8_t hid_report_descriptor[31] = {
    0x05, 0xFF, 0x09, 0xFF, 0xA1, 0x01, 0x09, 0xFF, 0x75, 0x08, 0x95, 0x40, 0x15, 0x00, 0x25, 0x01,
    0x81, 0x00, 0x09, 0xFF, 0x75, 0x08, 0x95, 0x40, 0x15, 0x00, 0x25, 0x01, 0x91, 0x00, 0xC0,
};
std::atomic<int> hid_fd{-1};
uint64_t last_connect_check_s = 0;
bool connect_checked = false;

std::string gadget_path(const std::string &leaf)
{
    return boardroot_Path(std::string(gadget_dir) + (leaf.empty() ? "" : "/" + leaf));
}

// Writes bytes into an attribute file; 0 on success. configfs and sysfs attributes exist once their
// folder does; a plain file is created (a host's stand-in tree).
int write_attribute(const std::string &path, const void *data, size_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
    if (fd < 0) {
        return -1;
    }
    ssize_t written = write(fd, data, size);
    close(fd);
    return written == static_cast<ssize_t>(size) ? 0 : -1;
}

int write_attribute(const std::string &path, const std::string &text)
{
    return write_attribute(path, text.data(), text.size());
}

int make_dir(const std::string &path)
{
    return mkdir(path.c_str(), 0755) == 0 ? 0 : -1;
}

std::string hex_text(unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

// Serial ---------------------------------------------------------------------------------------

const int UART_PORTS = 6;
const int UART_READ_SIZE = 64;

struct UartSlot {
    int fd = -1;
    termios settings{};
    hw_UART_Callback_t callback = nullptr;
    bool hung_up = false; // the line hung up: left out of the read set until opened again
};

std::mutex uart_mutex;
UartSlot uart_slots[UART_PORTS];
bool reader_running = false;
// Opens and closes count up this event descriptor, so the reader leaves its wait and builds its
// read set anew at once; made with the first reader and kept for the process.
int uart_change_fd = -1;
std::atomic<uint64_t> reader_passes{0};

hw_UART_t propel_port = {HW_PROPEL_PORT, 1, 3, 2, 1, nullptr, 10};

speed_t speed_of(uint32_t code, bool *valid)
{
    *valid = true;
    switch (code) {
    case 0:
        return B9600;
    case 1:
        return B19200;
    case 2:
        return B115200;
    default:
        *valid = false;
        return B0;
    }
}

tcflag_t data_bits_of(uint32_t code)
{
    switch (code) {
    case 1:
        return CS6;
    case 2:
        return CS7;
    case 3:
        return CS8;
    default:
        return CS5;
    }
}

bool same_settings(const termios &a, const termios &b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME] &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

// Tells the reader that the slots changed. Caller holds uart_mutex.
void reader_signal_change()
{
    if (uart_change_fd >= 0) {
        uint64_t one = 1;
        ssize_t written = write(uart_change_fd, &one, sizeof one);
        (void)written; // a full counter already wakes the reader
    }
}

void reader_end()
{
    std::lock_guard<std::mutex> guard(uart_mutex);
    reader_running = false;
}

// Watches every port that has a callback, and the change descriptor: it sleeps until bytes arrive
// or a port is opened or closed, then reads or builds the read set anew. A port is read under the
// mutex after checking that its slot still holds the descriptor polled (a port closed meanwhile,
// whose number may already name another file, is not read); its callback runs without the mutex,
// so a callback may write to a port. poll's readiness follows the port's VMIN, so the read does
// not wait.
void *uart_reader_thread(void *)
{
    pthread_setname_np(pthread_self(), "uart_reader");
    for (;;) {
        struct Watched {
            int port;
            int fd;
        } watched[UART_PORTS];
        pollfd waits[UART_PORTS + 1];
        int count = 0;
        {
            std::lock_guard<std::mutex> guard(uart_mutex);
            waits[0] = {uart_change_fd, POLLIN, 0};
            for (int port = 0; port < UART_PORTS; ++port) {
                const UartSlot &slot = uart_slots[port];
                if (slot.callback && slot.fd >= 0 && !slot.hung_up) {
                    watched[count] = {port, slot.fd};
                    waits[1 + count] = {slot.fd, POLLIN, 0};
                    ++count;
                }
            }
        }
        int ready = poll(waits, static_cast<nfds_t>(count + 1), -1);
        reader_passes.fetch_add(1);
        if (ready < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            std::perror("UART Select Error!");
            reader_end();
            return nullptr;
        }
        if (waits[0].revents & POLLIN) {
            uint64_t changes = 0;
            ssize_t got = read(uart_change_fd, &changes, sizeof changes);
            (void)got;
            continue; // the slots changed: what was polled may be stale
        }
        for (int i = 0; i < count; ++i) {
            if (!(waits[1 + i].revents & (POLLIN | POLLHUP | POLLERR))) {
                continue; // quiet, or POLLNVAL: closed meanwhile, and the change follows
            }
            uint8_t buffer[UART_READ_SIZE] = {};
            ssize_t got = 0;
            hw_UART_Callback_t callback = nullptr;
            {
                std::lock_guard<std::mutex> guard(uart_mutex);
                UartSlot &slot = uart_slots[watched[i].port];
                if (slot.fd != watched[i].fd || !slot.callback) {
                    continue;
                }
                callback = slot.callback;
                got = read(slot.fd, buffer, sizeof buffer);
                if (got == 0 && (waits[1 + i].revents & POLLHUP)) {
                    // The far end is gone (a host's pseudo-terminal whose other side closed):
                    // every further wait would return at once with nothing to read.
                    slot.hung_up = true;
                    std::fprintf(stderr, "UART Read: port %d hung up\n", watched[i].port);
                }
            }
            if (got < 0) {
                if (errno == EINTR || errno == EAGAIN) {
                    continue;
                }
                std::perror("UART Read");
                reader_end();
                return nullptr;
            }
            if (got > 0) {
                callback(buffer, static_cast<int>(got));
            }
        }
    }
}

} // namespace

// ADC --------------------------------------------------------------------------------------------

int hw_ADC_Init()
{
    int device = hw_IIO_Device_Find("TI-am335x-adc");
    if (device < 0) {
        return -1;
    }
    for (const hw_ADC_Channel_t *input : {&hw_ADC_Battery, &hw_ADC_Charger_Sense}) {
        adc_device.store(static_cast<uint32_t>(device));
        std::string path = adc_file(input->channel, "/sys/bus/iio/devices/iio:device%u/scan_elements/in_voltage%u_en");
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            std::perror("ADC Open Device");
            continue;
        }
        if (write(fd, "1", 1) != 1) {
            std::perror("ADC Open Device");
        }
        close(fd);
    }
    return 0;
}

unsigned hw_ADC_Read_Raw(uint32_t channel)
{
    FILE *file = std::fopen(adc_file(channel, "/sys/bus/iio/devices/iio:device%u/in_voltage%u_raw").c_str(), "re");
    if (!file) {
        return 0;
    }
    int samples[4] = {0, 0, 0, 0};
    bool failed = false;
    for (int &sample : samples) {
        int tries = 0;
        while (std::fscanf(file, "%i", &sample) != 1) {
            if (++tries > ADC_SAMPLE_RETRIES) {
                failed = true;
                break;
            }
            std::rewind(file);
            clock_Sleep_us(3000);
        }
        if (failed) {
            break;
        }
    }
    std::fclose(file);
    if (failed) {
        std::fprintf(stderr, "ADC Read: no sample from channel %u\n", channel);
        return 0;
    }
    float mean = (static_cast<float>(samples[0]) + static_cast<float>(samples[1]) +
                  static_cast<float>(samples[2]) + static_cast<float>(samples[3])) / 4.0f;
    return mean <= 0.0f ? 0 : static_cast<unsigned>(mean);
}

unsigned hw_ADC_Read_mV(const hw_ADC_Channel_t *input)
{
    uint32_t raw = hw_ADC_Read_Raw(input->channel);
    return static_cast<uint32_t>(raw * input->gain * 18u / 40950u);
}

// Power sensing ----------------------------------------------------------------------------------

int hw_Power_Battery_Voltage()
{
    if (hook_Pack_Online()) {
        return hook_Pack_Battery_Voltage();
    }
    return static_cast<int>(hw_ADC_Read_mV(&hw_ADC_Battery) / 10);
}

int hw_Power_Charger_Voltage()
{
    if (hook_Pack_Online() && hook_Pack_Charger_Connected()) {
        return hook_Pack_Battery_Voltage();
    }
    const hw_ADC_Channel_t *input = hook_Battery_Type() == BAT_TYPE_LION_BMS ? &hw_ADC_Battery : &hw_ADC_Charger_Sense;
    return static_cast<int>(hw_ADC_Read_mV(input) / 10);
}

bool hw_Power_Keyswitch_Is_On()
{
    if (hook_Pack_Online()) {
        return !hook_Pack_Charger_Connected() && hook_Pack_Battery_Voltage() > 1200;
    }
    return hw_ADC_Read_mV(&hw_ADC_Battery) > 12000;
}

bool hw_Power_Charger_Is_Connected()
{
    if (hook_Pack_Online()) {
        return hook_Pack_Charger_Connected();
    }
    return hook_Battery_Type() != BAT_TYPE_LION_BMS && hw_ADC_Read_mV(&hw_ADC_Charger_Sense) > 3000;
}

// USB --------------------------------------------------------------------------------------------

int hw_USB_Gadget_Setup()
{
    int failures = 0;
    auto step = [&failures](int result) { failures += result != 0 ? 1 : 0; };
    std::string config_root = boardroot_Path("/sys/kernel/config");
    step(cmd_Run({"mount", "-t", "configfs", "none", config_root}, MOUNT_LIMIT_MS) == 0 ? 0 : -1);
    step(make_dir(gadget_path("")));
    step(write_attribute(gadget_path("idVendor"), hex_text(HW_USB_VENDOR_ID)));
    step(write_attribute(gadget_path("idProduct"), hex_text(static_cast<unsigned>(parameter_Get_USBPID()))));
    step(make_dir(gadget_path("strings")) == 0 || errno == EEXIST ? make_dir(gadget_path("strings/0x409")) : -1);
    step(write_attribute(gadget_path("strings/0x409/serialnumber"), parameter_Get_Serial()));
    step(write_attribute(gadget_path("strings/0x409/manufacturer"), std::string("Vorlund Company")));
    step(write_attribute(gadget_path("strings/0x409/product"), parameter_Get_Model()));
    step(make_dir(gadget_path("configs")) == 0 || errno == EEXIST ? make_dir(gadget_path("configs/c.1")) : -1);
    step(write_attribute(gadget_path("configs/c.1/MaxPower"), std::string("2")));
    step(make_dir(gadget_path("functions")) == 0 || errno == EEXIST ? make_dir(gadget_path("functions/hid.0")) : -1);
    step(write_attribute(gadget_path("functions/hid.0/protocol"), std::string("0")));
    step(write_attribute(gadget_path("functions/hid.0/subclass"), std::string("0")));
    step(write_attribute(gadget_path("functions/hid.0/report_length"), std::string("64")));
    step(write_attribute(gadget_path("functions/hid.0/report_desc"), hid_report_descriptor, sizeof hid_report_descriptor));
    step(symlink(gadget_path("functions/hid.0").c_str(), gadget_path("configs/c.1/hid.0").c_str()));
    step(make_dir(gadget_path("functions/mass_storage.0")));
    step(write_attribute(gadget_path("functions/mass_storage.0/stall"), std::string("1")));
    step(symlink(gadget_path("functions/mass_storage.0").c_str(), gadget_path("configs/c.1/mass_storage.0").c_str()));
    return failures;
}

int hw_USB_Gadget_Bind()
{
    // The controller listed under /sys/class/udc (the board has one).
    std::string controller;
    if (DIR *udc = opendir(boardroot_Path("/sys/class/udc").c_str())) {
        while (dirent *entry = readdir(udc)) {
            if (entry->d_name[0] != '.') {
                controller = entry->d_name;
                break;
            }
        }
        closedir(udc);
    }
    write_attribute(gadget_path("UDC"), controller + "\n");
    // Non-blocking: a host that stops reading must not hold the task in a write.
    int fd = open(boardroot_Path("/dev/hidg0").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return 1;
    }
    hid_fd.store(fd);
    return 0;
}

void hw_USB_Gadget_Unbind()
{
    int fd = hid_fd.exchange(-1);
    if (fd >= 0) {
        close(fd);
    }
    write_attribute(gadget_path("UDC"), std::string("\n"));
}

bool hw_USB_HID_Is_Open()
{
    return hid_fd.load() >= 0;
}

int hw_USB_HID_Device()
{
    return hid_fd.load();
}

bool hw_USB_HID_Poll()
{
    int fd = hid_fd.load();
    if (fd < 0) {
        return false;
    }
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

int hw_USB_HID_Read(uint8_t *report)
{
    int fd = hid_fd.load();
    return fd < 0 ? -1 : static_cast<int>(read(fd, report, HW_HID_REPORT_SIZE));
}

int hw_USB_HID_Write(const uint8_t *report, int wait_ms)
{
    int fd = hid_fd.load();
    if (fd < 0) {
        return -1;
    }
    ssize_t written = write(fd, report, HW_HID_REPORT_SIZE);
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_ms > 0) {
        pollfd room{fd, POLLOUT, 0};
        if (poll(&room, 1, wait_ms) == 1 && (room.revents & POLLOUT)) {
            written = write(fd, report, HW_HID_REPORT_SIZE);
        }
    }
    return static_cast<int>(written);
}

void hw_USB_Connect_Check()
{
    uint64_t now_s = clock_Monotonic_ns() / 1000000000ull;
    if (connect_checked && now_s - last_connect_check_s < 2) {
        return;
    }
    std::string base = std::string("/sys/class/udc/") + udc_name;
    if (FILE *state = std::fopen(boardroot_Path(base + "/state").c_str(), "re")) {
        char line[64] = {};
        bool have_line = std::fgets(line, sizeof line, state) != nullptr;
        std::fclose(state);
        if (have_line) {
            line[std::strcspn(line, "\n")] = '\0';
            if (std::strcmp(line, "not attached") == 0 && hw_USB_HID_Is_Open()) {
                write_attribute(boardroot_Path(base + "/soft_connect"), std::string("connect"));
            }
        }
    }
    last_connect_check_s = now_s;
    connect_checked = true;
}

int hw_USB_Mass_Storage_File_Set(const char *path)
{
    std::string value = path ? path : "";
    if (value.empty()) {
        value = "\n";
    }
    return write_attribute(gadget_path("functions/mass_storage.0/lun.0/file"), value);
}

// Serial -----------------------------------------------------------------------------------------

void hw_UART_Open(const hw_UART_t *config)
{
    if (config->port >= static_cast<uint32_t>(UART_PORTS)) {
        return;
    }
    std::string device = boardroot_Path("/dev/ttyS" + std::to_string(config->port));
    int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        std::perror("UART Device Open");
        return;
    }
    termios settings{};
    tcgetattr(fd, &settings);
    settings.c_iflag = BRKINT | (config->parity == 1 || config->parity == 2 ? INPCK : 0);
    settings.c_oflag = 0;
    settings.c_cflag = CREAD | CLOCAL | data_bits_of(config->data_bits);
    if (config->parity == 1) {
        settings.c_cflag |= PARENB | PARODD;
    } else if (config->parity == 2) {
        settings.c_cflag |= PARENB;
    }
    if (config->stop_bits == 2) {
        settings.c_cflag |= CSTOPB;
    }
    settings.c_lflag = 0;
    settings.c_cc[VMIN] = config->vmin;
    settings.c_cc[VTIME] = 0;
    bool valid = false;
    speed_t speed = speed_of(config->speed, &valid);
    if (!valid || cfsetispeed(&settings, speed) != 0 || cfsetospeed(&settings, speed) != 0) {
        std::perror("UART Set Speed");
    }
    tcflush(fd, TCIOFLUSH);
    tcsetattr(fd, TCSANOW, &settings);
    termios applied{};
    if (tcgetattr(fd, &applied) != 0 || !same_settings(settings, applied)) {
        std::perror("TTY Set Attributes");
    }

    std::lock_guard<std::mutex> guard(uart_mutex);
    UartSlot &slot = uart_slots[config->port];
    if (slot.fd >= 0) {
        close(slot.fd);
    }
    slot.fd = fd;
    slot.settings = settings;
    slot.callback = config->callback;
    slot.hung_up = false;
    reader_signal_change();
    if (config->callback && !reader_running) {
        if (uart_change_fd < 0) {
            uart_change_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        }
        pthread_t thread;
        if (uart_change_fd >= 0 && pthread_create(&thread, nullptr, uart_reader_thread, nullptr) == 0) {
            pthread_detach(thread);
            reader_running = true;
        }
    }
}

void hw_UART_Close(int port)
{
    if (port < 0 || port >= UART_PORTS) {
        return;
    }
    std::lock_guard<std::mutex> guard(uart_mutex);
    UartSlot &slot = uart_slots[port];
    if (slot.fd >= 0) {
        close(slot.fd);
    }
    slot.fd = -1;
    slot.callback = nullptr;
    reader_signal_change();
}

uint64_t hw_UART_Reader_Passes()
{
    return reader_passes.load();
}

int hw_UART_Write(int port, const void *data, uint16_t count)
{
    int fd = -1;
    if (port >= 0 && port < UART_PORTS) {
        std::lock_guard<std::mutex> guard(uart_mutex);
        fd = uart_slots[port].fd;
    }
    ssize_t written = fd < 0 ? -1 : write(fd, data, count);
    if (written < 0) {
        std::perror("could not write uart data");
    }
    return static_cast<int>(written);
}

void hw_Propel_UART_Open(hw_UART_Callback_t callback)
{
    propel_port.callback = callback;
    propel_port.vmin = 10;
    hw_UART_Open(&propel_port);
}

int hw_Propel_UART_Write(const void *data, uint16_t count)
{
    return hw_UART_Write(HW_PROPEL_PORT, data, count);
}

// I2C --------------------------------------------------------------------------------------------

int hw_I2C_Register_Read(const hw_I2C_Device_t *device, uint8_t reg)
{
    std::string bus = boardroot_Path("/dev/i2c-" + std::to_string(device->bus));
    int fd = open(bus.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    uint8_t value = 0;
    i2c_msg messages[2] = {
        {device->address, 0, 1, &reg},
        {device->address, I2C_M_RD, 1, &value},
    };
    i2c_rdwr_ioctl_data transfer{messages, 2};
    int rc = ioctl(fd, I2C_RDWR, &transfer);
    close(fd);
    return rc < 0 ? -1 : value;
}

int hw_I2C_Register_Write(const hw_I2C_Device_t *device, uint8_t reg, uint8_t value)
{
    std::string bus = boardroot_Path("/dev/i2c-" + std::to_string(device->bus));
    int fd = open(bus.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    uint8_t bytes[2] = {reg, value};
    i2c_msg message = {device->address, 0, 2, bytes};
    i2c_rdwr_ioctl_data transfer{&message, 1};
    int rc = ioctl(fd, I2C_RDWR, &transfer);
    close(fd);
    return rc < 0 ? 0 : 1;
}

void hw_I2C_Init()
{
}

int hw_I2C_Read(uint8_t reg)
{
    return hw_I2C_Register_Read(&hw_I2C_Throttle, reg);
}

int hw_I2C_Write(uint8_t reg, uint8_t value)
{
    return hw_I2C_Register_Write(&hw_I2C_Throttle, reg, value);
}

// Display ----------------------------------------------------------------------------------------

void hw_Backlight_Power(int on)
{
    std::string path = boardroot_Path("/sys/class/backlight/lcd_backlight/bl_power");
    FILE *file = std::fopen(path.c_str(), "we");
    if (!file) {
        std::fprintf(stderr, "Could not open %s\n", path.c_str());
        return;
    }
    std::fputs(on == 1 ? "0" : "1", file);
    std::fclose(file);
}

void hw_Console_Blank_Disable()
{
    std::string path = boardroot_Path("/dev/tty1");
    FILE *file = std::fopen(path.c_str(), "we");
    if (!file) {
        std::fprintf(stderr, "Could not open %s\n", path.c_str());
        return;
    }
    std::fputs("\033[9;0]", file);
    std::fclose(file);
}

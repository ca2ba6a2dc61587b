#include "link_tests.h"

#include "board_io.h"
#include "boardroot.h"
#include "clock.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

const int OPEN_RETRIES = 3;
const uint64_t RETRY_US = 1000000;
const int REPLY_WAIT_MS = 10000;
const size_t REPLY_BYTES = 1023;
const int CAN_WAIT_MS = 3000;
const int USB_STATE_CHECKS = 10;
const uint64_t USB_CHECK_US = 1000000;
const uint64_t WIFI_STEP_US = 1000000;

// The two serial exchanges: the modem's AT channel and the RS-232 port with its loopback plug.
const struct SerialTest {
    const char *device;
    speed_t speed;
    const char *text;
    const char *prefix;
} modem_test = {"/dev/pts/0", B921600, "AT\r", "Modem responds: "},
  loopback_test = {"/dev/ttyS4", B19200, "OK", "Loopback test: "};

const char GADGET_UDC[] = "/sys/kernel/config/usb_gadget/g1/UDC";
const char GADGET_BACKING_FILE[] = "/sys/kernel/config/usb_gadget/g1/functions/mass_storage.0/lun.0/file";
const char USB_BACKING_FILE[] = "/tmp/usb_test";
const size_t USB_BACKING_BYTES = 1024 * 1024;
const char USB_CONTROLLERS[] = "/sys/class/udc";

const char WIFI_POWER_VALUE[] = "/sys/class/gpio/gpio28/value";
const char WIFI_STATE[] = "/sys/class/net/wlan0/operstate";

void run_serial_test(const SerialTest &test)
{
    std::cout << test.prefix << std::flush;
    std::string reply;
    if (serial_exchange(test.device, test.speed, test.text, &reply) == 0) {
        std::cout << reply << "\n";
    } else {
        std::cout << "ERROR\n";
    }
}

int open_port(const std::string &device)
{
    std::string path = boardroot_Path(device);
    for (int attempt = 0;; ++attempt) {
        int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_SYNC | O_CLOEXEC);
        if (fd >= 0 || attempt == OPEN_RETRIES) {
            return fd;
        }
        clock_Sleep_us(RETRY_US);
    }
}

// The reply on an open port: 0 with the reply, 1 when nothing came, -1 when the wait failed or the
// port gave nothing to read.
int receive_reply(int fd, std::string *reply)
{
    int ready = wait_readable(fd, REPLY_WAIT_MS);
    if (ready <= 0) {
        return ready < 0 ? -1 : 1;
    }
    char buffer[REPLY_BYTES + 1] = {};
    ssize_t got;
    do {
        got = read(fd, buffer, REPLY_BYTES);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        // Readable with nothing to read: the device went away (a hung-up terminal reads empty for
        // ever), so reading again would only spin.
        return -1;
    }
    reply->assign(buffer, strnlen(buffer, static_cast<size_t>(got)));
    return 0;
}

// The controllers the system lists, as ls prints them: sorted, one a line.
std::string listed_controllers()
{
    std::vector<std::string> names;
    DIR *folder = opendir(boardroot_Path(USB_CONTROLLERS).c_str());
    if (folder != nullptr) {
        while (dirent *entry = readdir(folder)) {
            if (entry->d_name[0] != '.') {
                names.emplace_back(entry->d_name);
            }
        }
        closedir(folder);
    }
    std::sort(names.begin(), names.end());
    std::string text;
    for (const std::string &name : names) {
        text += name + "\n";
    }
    return text;
}

// A new backing file of zero bytes. Whatever was at its place goes first: a link there is removed,
// never written through. False with the failure's text when it could not be made whole.
bool make_backing_file(std::string *failure)
{
    std::string path = boardroot_Path(USB_BACKING_FILE);
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        *failure = std::string("cannot make ") + USB_BACKING_FILE + ": " + std::strerror(errno);
        return false;
    }
    std::vector<char> zeros(USB_BACKING_BYTES);
    size_t done = 0;
    while (done < zeros.size()) {
        ssize_t wrote = write(fd, zeros.data() + done, zeros.size() - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            break;
        }
        done += static_cast<size_t>(wrote);
    }
    int error = errno;
    close(fd);
    if (done != zeros.size()) {
        *failure = std::string("cannot write ") + USB_BACKING_FILE + ": " + std::strerror(error != 0 ? error : EIO);
        return false;
    }
    return true;
}

// The gadget given a fresh backing file and bound to the system's controller; false with the
// failure's text at the first step that fails. *controllers gets the controllers as listed.
bool bind_gadget(std::string *controllers, std::string *failure)
{
    // Unbound, without its backing file, then a fresh backing file and bound to the controller.
    if (!write_board_file(GADGET_UDC, "\n", failure) || !write_board_file(GADGET_BACKING_FILE, "\n", failure) ||
        !make_backing_file(failure) ||
        !write_board_file(GADGET_BACKING_FILE, std::string(USB_BACKING_FILE) + "\n", failure)) {
        return false;
    }
    *controllers = listed_controllers();
    if (controllers->empty()) {
        *failure = std::string("no USB device controller in ") + USB_CONTROLLERS;
        return false;
    }
    return write_board_file(GADGET_UDC, *controllers, failure);
}

std::string first_word(const std::string &board_path)
{
    std::ifstream file(boardroot_Path(board_path));
    std::string word;
    file >> word;
    return word;
}

// Drives the wifi module's power line (GPIO 28) high, exporting it first when it is not exported.
void wifi_power_on()
{
    int fd = open(boardroot_Path(WIFI_POWER_VALUE).c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t wrote = write(fd, "1", 1);
        (void)wrote;
        close(fd);
        return;
    }
    write_board_file("/sys/class/gpio/export", "28");
    write_board_file("/sys/class/gpio/gpio28/direction", "out");
    write_board_file(WIFI_POWER_VALUE, "1");
}

} // namespace

int (*can_test_socket)() = open_can0_socket;

int configure_port(int fd, speed_t speed)
{
    termios settings{};
    if (tcgetattr(fd, &settings) != 0) {
        return -1;
    }
    cfsetospeed(&settings, speed);
    cfsetispeed(&settings, speed);
    settings.c_cflag |= CLOCAL | CREAD;
    settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    settings.c_cflag |= CS8;
    settings.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 1;
    return tcsetattr(fd, TCSANOW, &settings) != 0 ? -1 : 0;
}

int set_read_timeout(int fd, bool block)
{
    termios settings{};
    if (tcgetattr(fd, &settings) != 0) {
        return -1;
    }
    settings.c_cc[VMIN] = block ? 1 : 0;
    settings.c_cc[VTIME] = 5;
    return tcsetattr(fd, TCSANOW, &settings);
}

int serial_exchange(const std::string &device, speed_t speed, const std::string &text, std::string *reply)
{
    reply->clear();
    int fd = open_port(device);
    if (fd < 0) {
        return -1;
    }
    // Exclusive use for the exchange; a port that refuses either is used all the same.
    ioctl(fd, TIOCEXCL);
    flock(fd, LOCK_EX | LOCK_NB);
    configure_port(fd, speed);
    set_read_timeout(fd, false);
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        close(fd);
        return -1;
    }
    tcdrain(fd);
    int result = receive_reply(fd, reply);
    close(fd);
    return result;
}

void MenuModemTest::run()
{
    run_serial_test(modem_test);
}

void MenuRs232Read::run()
{
    run_serial_test(loopback_test);
}

int open_can0_socket()
{
    int fd = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    if (fd < 0) {
        return -1;
    }
    unsigned index = if_nametoindex("can0");
    sockaddr_can address{};
    address.can_family = AF_CAN;
    address.can_ifindex = static_cast<int>(index);
    if (index == 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void MenuCanbusRead::run()
{
    std::cout << "Read CAN bus: " << std::flush;
    run_command_quietly({"/sbin/ip", "link", "set", "can0", "down"});
    run_command_quietly(
        {"/sbin/ip", "link", "set", "can0", "up", "type", "can", "bitrate", "125000", "triple-sampling", "on"});
    int fd = can_test_socket();
    if (fd < 0) {
        std::cout << "ERROR\n";
        return;
    }
    // Any frame from another node makes the socket readable; none is read.
    int ready = wait_readable(fd, CAN_WAIT_MS);
    std::cout << (ready < 0 ? "ERROR" : ready == 0 ? "TIMEOUT" : "OK") << "\n";
    close(fd);
}

void MenuUsbTest::run()
{
    std::string controllers;
    std::string failure;
    if (!bind_gadget(&controllers, &failure)) {
        // A controller that stays configured from an earlier binding must not pass for this one.
        print_failed(name, failure);
        return;
    }
    std::cout << "USB test: " << std::flush;
    // The state of the controller the gadget was bound to (the board has one).
    std::string state = std::string(USB_CONTROLLERS) + "/" + controllers.substr(0, controllers.find('\n')) + "/state";
    bool configured = false;
    for (int check = 0; check < USB_STATE_CHECKS && !configured; ++check) {
        clock_Sleep_us(USB_CHECK_US);
        configured = first_word(state) == "configured";
    }
    std::cout << (configured ? "OK" : "TIMEOUT") << "\n";
}

void MenuWifiTest::run()
{
    std::cout << "Wifi responds: " << std::flush;
    wifi_power_on();
    run_command({"modprobe", "wilc-spi"});
    clock_Sleep_us(WIFI_STEP_US);
    run_command_quietly({"ip", "link", "set", "dev", "wlan0", "up"});
    clock_Sleep_us(WIFI_STEP_US);
    std::ifstream state_file(boardroot_Path(WIFI_STATE));
    std::string state;
    bool opened = static_cast<bool>(state_file);
    std::getline(state_file, state);
    std::cout << (opened && state != "down" ? "OK" : "ERROR") << "\n";
}

#include "link_tests.h"

#include "board_io.h"
#include "boardroot.h"
#include "clock.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <iostream>
#include <sstream>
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
// How long the line must stay quiet after a complete reply: at 19200 bit/s the time of nearly 200
// characters, so that bytes that follow the reply (a second echo, noise) are part of it.
const int LINE_QUIET_MS = 100;
const int CAN_WAIT_MS = 3000;
const int USB_STATE_CHECKS = 10;
const uint64_t USB_CHECK_US = 1000000;
const uint64_t WIFI_STEP_US = 1000000;

// The loopback's pattern: the "OK" of old, then bytes that a port left in a cooked or 7-bit mode
// changes or eats (alternating bits, zero, all ones, CR, LF, XON, XOFF).
const char LOOPBACK_PATTERN[] = "OK\x55\xAA\x00\xFF\r\n\x11\x13";

// Result lines of the modem: the one that passes and the ones that end the answer as a refusal.
const char MODEM_OK[] = "OK";
const char *const modem_refusals[] = {"ERROR", "+CME ERROR:", "+CMS ERROR:", "NO CARRIER"};

// The lines of a modem's answer that are complete (followed by CR or LF), without their ends and
// without empty ones; the echo of the command ("AT" and its CR) is one of them.
std::vector<std::string> complete_lines(const std::string &reply)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = reply.find_first_of("\r\n", start)) != std::string::npos; start = end + 1) {
        if (end > start) {
            lines.push_back(reply.substr(start, end - start));
        }
    }
    return lines;
}

bool is_refusal(const std::string &line)
{
    for (const char *refusal : modem_refusals) {
        if (line.compare(0, std::strlen(refusal), refusal) == 0) {
            return true;
        }
    }
    return false;
}

// The modem's answer is complete at its first result line.
bool modem_answer_complete(const std::string &, const std::string &reply)
{
    for (const std::string &line : complete_lines(reply)) {
        if (line == MODEM_OK || is_refusal(line)) {
            return true;
        }
    }
    return false;
}

// The loopback's answer is complete with as many bytes as were sent, or at the first byte that
// differs from them.
bool loopback_complete(const std::string &sent, const std::string &reply)
{
    return reply.size() >= sent.size() || sent.compare(0, reply.size(), reply) != 0;
}

// "" when the modem said OK before anything else final; otherwise why not.
std::string modem_verdict(const std::string &, const std::string &reply)
{
    for (const std::string &line : complete_lines(reply)) {
        if (line == MODEM_OK) {
            return "";
        }
        if (is_refusal(line)) {
            return "the modem answered " + printable_line(line);
        }
    }
    return reply.empty() ? "no answer within 10 s" : "no \"OK\" within 10 s, the modem sent " + printable_line(reply);
}

// "" when the same bytes came back; otherwise why not.
std::string loopback_verdict(const std::string &sent, const std::string &reply)
{
    if (reply == sent) {
        return "";
    }
    if (reply.empty()) {
        return "nothing came back within 10 s";
    }
    if (reply.size() < sent.size() && sent.compare(0, reply.size(), reply) == 0) {
        return "only " + std::to_string(reply.size()) + " of the " + std::to_string(sent.size()) +
               " bytes sent came back within 10 s";
    }
    if (reply.compare(0, sent.size(), sent) == 0) {
        return std::to_string(reply.size()) + " bytes came back for the " + std::to_string(sent.size()) +
               " sent: " + printable_line(reply.substr(sent.size()));
    }
    return "the bytes that came back differ from those sent: " + printable_line(reply);
}

// The two serial exchanges: the modem's AT channel and the RS-232 port with its loopback plug.
const struct SerialTest {
    const char *device;
    speed_t speed;
    std::string text;
    const char *prefix;
    bool (*complete)(const std::string &sent, const std::string &reply);
    std::string (*verdict)(const std::string &sent, const std::string &reply);
} modem_test = {"/dev/pts/0", B921600, "AT\r", "Modem responds: ", modem_answer_complete, modem_verdict},
  loopback_test = {"/dev/ttyS4", B19200, std::string(LOOPBACK_PATTERN, sizeof LOOPBACK_PATTERN - 1),
                   "Loopback test: ", loopback_complete, loopback_verdict};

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
    std::string failure;
    int result = serial_exchange(test.device, test.speed, test.text, test.complete, &reply, &failure);
    if (result >= 0) {
        failure = test.verdict(test.text, reply);
    }
    std::cout << (failure.empty() ? std::string("OK") : "ERROR: " + failure) << "\n";
}

// An outside tool of a link test run with its time limit: "" or why it failed, with its own text.
std::string run_tool(const std::string &label, const std::vector<std::string> &argv)
{
    std::string output;
    std::string errors;
    return tool_failure(label, run_command_limited(argv, &output, &errors), output, errors);
}

// The failure's text, and the tools' failures after it (they may be why).
std::string with_tool_failures(const std::string &failure, const std::vector<std::string> &tools)
{
    std::string text = failure;
    for (const std::string &tool : tools) {
        if (!tool.empty()) {
            text += "; " + tool;
        }
    }
    return text;
}

int open_port(const std::string &device)
{
    std::string path = boardroot_Path(device);
    for (int attempt = 0;; ++attempt) {
        int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_SYNC | O_CLOEXEC);
        if (fd >= 0 || attempt == OPEN_RETRIES) {
            return fd;
        }
        int error = errno;
        clock_Sleep_us(RETRY_US);
        errno = error;
    }
}

// Whatever else comes within LINE_QUIET_MS of a complete reply, appended to it (up to REPLY_BYTES,
// and no later than the exchange's deadline, so that a line that keeps talking cannot hold the
// test): what follows the expected bytes is compared too. A port that fails or goes away now
// leaves the reply as it was.
void take_what_follows(int fd, uint64_t deadline_ns, std::string *reply)
{
    char buffer[REPLY_BYTES];
    for (;;) {
        const uint64_t now_ns = clock_Monotonic_ns();
        if (reply->size() >= REPLY_BYTES || now_ns >= deadline_ns) {
            return;
        }
        const uint64_t left_ms = (deadline_ns - now_ns + 999999ull) / 1000000ull;
        if (wait_readable(fd, static_cast<int>(std::min<uint64_t>(LINE_QUIET_MS, left_ms))) <= 0) {
            return;
        }
        ssize_t got;
        do {
            got = read(fd, buffer, REPLY_BYTES - reply->size());
        } while (got < 0 && errno == EINTR);
        if (got <= 0) {
            return;
        }
        reply->append(buffer, static_cast<size_t>(got));
    }
}

// The reply on an open port, collected until it is complete or 10 s have passed: 0 complete, 1
// the time passed first (the reply holds what came), -1 with the failure's text when the wait
// failed or the port gave nothing to read.
int receive_reply(int fd, const std::string &device, const std::string &text,
                  bool (*complete)(const std::string &, const std::string &), std::string *reply,
                  std::string *failure)
{
    uint64_t deadline_ns = clock_Monotonic_ns() + static_cast<uint64_t>(REPLY_WAIT_MS) * 1000000ull;
    while (reply->size() < REPLY_BYTES) {
        uint64_t now_ns = clock_Monotonic_ns();
        if (now_ns >= deadline_ns) {
            return 1;
        }
        int ready = wait_readable(fd, static_cast<int>((deadline_ns - now_ns + 999999ull) / 1000000ull));
        if (ready < 0) {
            *failure = "cannot wait for " + device + ": " + std::strerror(errno);
            return -1;
        }
        if (ready == 0) {
            return 1;
        }
        char buffer[REPLY_BYTES];
        ssize_t got;
        do {
            got = read(fd, buffer, REPLY_BYTES - reply->size());
        } while (got < 0 && errno == EINTR);
        if (got <= 0) {
            // Readable with nothing to read: the device went away (a hung-up terminal reads empty
            // for ever), so reading again would only spin.
            *failure = device + " went away" + (got < 0 ? std::string(": ") + std::strerror(errno) : "");
            return -1;
        }
        reply->append(buffer, static_cast<size_t>(got));
        if (complete(text, *reply)) {
            take_what_follows(fd, deadline_ns, reply);
            return 0;
        }
    }
    return 1;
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

std::string first_word(const std::string &line)
{
    std::istringstream text(line);
    std::string word;
    text >> word;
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

int serial_exchange(const std::string &device, speed_t speed, const std::string &text,
                    bool (*complete)(const std::string &sent, const std::string &reply), std::string *reply,
                    std::string *failure)
{
    reply->clear();
    failure->clear();
    int fd = open_port(device);
    if (fd < 0) {
        *failure = "cannot open " + device + ": " + std::strerror(errno);
        return -1;
    }
    // Exclusive use for the exchange; a port that refuses either is used all the same.
    ioctl(fd, TIOCEXCL);
    flock(fd, LOCK_EX | LOCK_NB);
    // A file or another device in the port's place takes no line settings: whatever it gives back
    // is no answer.
    if (configure_port(fd, speed) != 0 || set_read_timeout(fd, false) != 0) {
        *failure = device + " is no serial port: " + std::strerror(errno);
        close(fd);
        return -1;
    }
    // What the line holds before the request goes out (an earlier test's echo, noise, a modem's
    // late answer) is no reply to it: the input waiting in the driver is thrown away.
    if (tcflush(fd, TCIFLUSH) != 0) {
        *failure = "cannot empty " + device + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    ssize_t wrote = write(fd, text.data(), text.size());
    if (wrote != static_cast<ssize_t>(text.size())) {
        *failure = "cannot write " + device + ": " + std::strerror(wrote < 0 ? errno : EIO);
        close(fd);
        return -1;
    }
    tcdrain(fd);
    int result = receive_reply(fd, device, text, complete, reply, failure);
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
        int error = index == 0 ? ENODEV : errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

void MenuCanbusRead::run()
{
    std::cout << "Read CAN bus: " << std::flush;
    // The tools' failures are told with the test's, whose outcome is the frame alone: an interface
    // that was up already may carry frames all the same.
    std::vector<std::string> tools = {
        run_tool("ip link set can0 down", {"/sbin/ip", "link", "set", "can0", "down"}),
        run_tool("ip link set can0 up",
                 {"/sbin/ip", "link", "set", "can0", "up", "type", "can", "bitrate", "125000", "triple-sampling", "on"}),
    };
    errno = 0;
    int fd = can_test_socket();
    if (fd < 0) {
        std::cout << "ERROR: "
                  << with_tool_failures(std::string("no CAN socket on can0: ") + std::strerror(errno != 0 ? errno : ENODEV),
                                        tools)
                  << "\n";
        return;
    }
    // A frame from another node makes the socket readable; the test passes once one whole frame
    // is taken from it (a socket that is readable for an error or its end gives none).
    int ready = wait_readable(fd, CAN_WAIT_MS);
    int error = errno;
    ssize_t got = -1;
    if (ready > 0) {
        can_frame frame{};
        do {
            got = recv(fd, &frame, sizeof frame, MSG_DONTWAIT);
        } while (got < 0 && errno == EINTR);
        error = got < 0 ? errno : EIO;
    }
    close(fd);
    if (ready < 0) {
        std::cout << "ERROR: " << with_tool_failures(std::string("cannot wait on can0: ") + std::strerror(error), tools)
                  << "\n";
    } else if (ready == 0) {
        std::cout << "TIMEOUT: " << with_tool_failures("no frame from another node within 3 s", tools) << "\n";
    } else if (got != static_cast<ssize_t>(sizeof(can_frame))) {
        std::string failure = got < 0 ? std::string("can0 gave no frame: ") + std::strerror(error)
                                      : "can0 gave " + std::to_string(got) + " bytes, no frame";
        std::cout << "ERROR: " << with_tool_failures(failure, tools) << "\n";
    } else {
        std::cout << "OK\n";
    }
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
    std::string seen;
    std::string unread;
    bool configured = false;
    for (int check = 0; check < USB_STATE_CHECKS && !configured; ++check) {
        clock_Sleep_us(USB_CHECK_US);
        unread.clear();
        if (!read_board_line(state, &seen, &unread)) {
            seen.clear();
        }
        configured = first_word(seen) == "configured";
    }
    if (configured) {
        std::cout << "OK\n";
    } else if (!unread.empty()) {
        std::cout << "TIMEOUT: " << unread << "\n";
    } else {
        std::cout << "TIMEOUT: the controller's state was " << printable_line(seen) << ", not \"configured\", after 10 s\n";
    }
}

void MenuWifiTest::run()
{
    std::cout << "Wifi responds: " << std::flush;
    wifi_power_on();
    std::vector<std::string> tools;
    tools.push_back(run_tool("modprobe wilc-spi", {"modprobe", "wilc-spi"}));
    clock_Sleep_us(WIFI_STEP_US);
    tools.push_back(run_tool("ip link set dev wlan0 up", {"ip", "link", "set", "dev", "wlan0", "up"}));
    clock_Sleep_us(WIFI_STEP_US);
    // Any state the kernel names but "down" is a module that came up ("dormant" and "unknown"
    // too); a state that cannot be read names nothing.
    std::string state;
    std::string failure;
    if (read_board_line(WIFI_STATE, &state, &failure) && state.empty()) {
        failure = std::string(WIFI_STATE) + " names no state";
    } else if (failure.empty() && state == "down") {
        failure = "wlan0 is down";
    }
    std::cout << (failure.empty() ? std::string("OK") : "ERROR: " + with_tool_failures(failure, tools)) << "\n";
}

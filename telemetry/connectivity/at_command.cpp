#include "at_command.h"

#include "boardroot.h"
#include "clock.h"
#include "log.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

constexpr size_t REPLY_LIMIT = 1023;
constexpr int OPEN_RETRIES = 10;
constexpr int EMPTY_READ_LIMIT = 10;

// Lines that end a reply: the modem sends nothing more for this command after one of them.
bool final_result_line(const std::string &line)
{
    return line == "OK" || line == "ERROR" || line.rfind("+CME ERROR:", 0) == 0 || line.rfind("+CMS ERROR:", 0) == 0;
}

// Follows the lines of a reply across reads and tells when its final result line has ended.
class Line_Watch {
public:
    // True once a final result line has been completed by a line break.
    bool feed(const char *bytes, size_t count)
    {
        for (size_t i = 0; i < count; ++i) {
            char c = bytes[i];
            if (c == '\r' || c == '\n') {
                if (final_result_line(line)) {
                    done = true;
                }
                line.clear();
            } else if (line.size() < 16) {
                line += c;
            }
        }
        return done;
    }

private:
    std::string line;
    bool done = false;
};

} // namespace

At_Command::Channel_Use::Channel_Use(At_Command &owner) : port(owner)
{
    std::unique_lock<std::mutex> lock(port.state_mutex);
    port.channel_freed.wait(lock, [this] { return !port.channel_taken; });
    port.channel_taken = true;
}

At_Command::Channel_Use::~Channel_Use()
{
    {
        std::lock_guard<std::mutex> guard(port.state_mutex);
        port.channel_taken = false;
    }
    port.channel_freed.notify_one();
}

At_Command::At_Command(const std::string &device_path, int silence_ms)
    : At_Command(device_path, std::chrono::milliseconds(silence_ms))
{
}

At_Command::At_Command(const std::string &device_path, std::chrono::microseconds silence_time)
    : At_Command(device_path, silence_time, silence_time * EMPTY_READ_LIMIT)
{
}

At_Command::At_Command(const std::string &device_path, std::chrono::microseconds silence_time,
                       std::chrono::microseconds answer_time)
    : device(device_path), silence(silence_time),
      answer_part(std::max(answer_time / EMPTY_READ_LIMIT, std::chrono::microseconds(1)))
{
    Channel_Use use(*this);
    open_port();
}

At_Command::~At_Command()
{
    Channel_Use use(*this);
    close_line();
}

bool At_Command::port_open()
{
    Channel_Use use(*this);
    return is_open;
}

void At_Command::open_port()
{
    close_line();
    const std::string path = boardroot_Path(device);
    int retries_left = OPEN_RETRIES;
    fd = open_locked(path);
    while (fd < 0) {
        if (retries_left == 0 || hold.load()) {
            break;
        }
        --retries_left;
        log_Syslog(LOG_DEBUG, "Failed to open pts <%s>, retry <%d>, errno <%d>.", device.c_str(), retries_left, errno);
        clock_Sleep_us(1000000);
        fd = open_locked(path);
    }
    if (fd < 0) {
        log_Syslog(LOG_ERR, "Error opening %s: %s", device.c_str(), std::strerror(errno));
        return;
    }
    setup_termios(fd, B115200);
    set_read_timeout(fd, false);
    log_Syslog(LOG_DEBUG, "Opened %s", device.c_str());
    is_open = true;
}

int At_Command::open_locked(const std::string &path)
{
    int line = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_SYNC | O_CLOEXEC);
    if (line < 0) {
        return -1;
    }
    // The lock belongs to this open descriptor: the kernel drops it with the descriptor, at a
    // close or with the process however it ends, while the multiplexer keeps the line open.
    if (flock(line, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(line);
        errno = error;
        return -1;
    }
    return line;
}

int At_Command::setup_termios(int port, speed_t speed)
{
    termios tty{};
    if (tcgetattr(port, &tty) != 0) {
        std::printf("Error from tcgetattr: %s\n", std::strerror(errno));
        return -1;
    }
    cfsetospeed(&tty, speed);
    cfsetispeed(&tty, speed);
    tty.c_cflag |= (CLOCAL | CREAD);
    tty.c_cflag &= ~CSIZE;
    tty.c_cflag |= CS8;
    tty.c_cflag &= ~(PARENB | CSTOPB | CRTSCTS);
    tty.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    tty.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tty.c_oflag &= ~OPOST;
    tty.c_cc[VMIN] = 1;
    tty.c_cc[VTIME] = 1;
    if (tcsetattr(port, TCSANOW, &tty) != 0) {
        std::printf("Error from tcsetattr: %s\n", std::strerror(errno));
        return -1;
    }
    return 0;
}

void At_Command::set_read_timeout(int port, bool block)
{
    termios tty{};
    if (tcgetattr(port, &tty) != 0) {
        std::printf("Error tcgetattr: %s\n", std::strerror(errno));
        return;
    }
    tty.c_cc[VMIN] = block ? 1 : 0;
    tty.c_cc[VTIME] = 5;
    if (tcsetattr(port, TCSANOW, &tty) != 0) {
        std::printf("Error tcsetattr: %s\n", std::strerror(errno));
    }
}

void At_Command::close_line()
{
    if (fd >= 0) {
        ::close(fd);
    }
    fd = -1;
    is_open = false;
}

void At_Command::set_hold(bool held)
{
    hold.store(held);
    if (held) {
        // After the running exchange, whose read loop ends within one silence time.
        Channel_Use use(*this);
        close_line();
    }
}

int At_Command::read_reply(std::string &buffer)
{
    Line_Watch watch;
    bool got_data = false;
    int empty_reads = 0;
    for (;;) {
        // The line is set to return at once with what has arrived: the wait for data is here, so
        // that the silence time can be scaled.
        pollfd ready{fd, POLLIN, 0};
        const std::chrono::microseconds quiet = got_data ? silence : answer_part;
        const timespec wait{static_cast<time_t>(quiet.count() / 1000000), static_cast<long>(quiet.count() % 1000000) * 1000};
        int waited = ppoll(&ready, 1, &wait, nullptr);
        if (waited < 0 && errno == EINTR) {
            continue;
        }
        ssize_t n = 0;
        char chunk[REPLY_LIMIT];
        if (waited < 0) {
            n = -1;
        } else if (waited > 0) {
            n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) {
                continue; // a signal before anything was read: the reply is still there
            }
        }
        if (n > 0) {
            size_t room = REPLY_LIMIT - buffer.size();
            size_t kept = static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
            if (kept > 0) {
                std::string part(chunk, kept);
                std::printf("Read %d: \"%s\"\n", static_cast<int>(n), part.c_str());
                buffer.append(part);
            }
            got_data = true;
            if (watch.feed(chunk, static_cast<size_t>(n))) {
                return 0;
            }
        } else if (n < 0) {
            log_Syslog(LOG_ERR, "Error from read: %d: %s", static_cast<int>(n), std::strerror(errno));
            close_line();
            return -1;
        } else {
            log_Syslog(LOG_DEBUG, "Timeout from read");
            if (got_data) {
                return 0; // the reply ended without a final result line
            }
            if (++empty_reads >= EMPTY_READ_LIMIT) {
                clock_Sleep_us(static_cast<uint64_t>(silence.count()) * 6 / 10);
                tcflush(fd, TCIFLUSH);
                close_line();
                return -1;
            }
        }
        if (hold.load()) {
            return got_data ? 0 : -1;
        }
    }
}

int At_Command::send(const std::string &command, std::string &reply)
{
    Channel_Use use(*this);
    int result = -1;
    if (!is_open) {
        log_Syslog(LOG_DEBUG, "Pts not open. Opening now.");
        open_port();
    }
    if (is_open) {
        // Leftovers of an earlier reply or unsolicited codes are no answer to this command.
        tcflush(fd, TCIFLUSH);
        // The whole command, also when a signal cuts a write short (after some bytes, or
        // before any): half a command would be taken by the modem for another one.
        size_t done = 0;
        ssize_t written = 0;
        while (done < command.size()) {
            written = ::write(fd, command.data() + done, command.size() - done);
            if (written > 0) {
                done += static_cast<size_t>(written);
            } else if (written < 0 && errno == EINTR) {
                continue;
            } else {
                break;
            }
        }
        if (done < command.size()) {
            log_Syslog(LOG_ERR, "Error from write: %d, %d", static_cast<int>(written), errno);
            close_line();
            return -1;
        }
        tcdrain(fd);
        std::string buffer;
        result = read_reply(buffer);
        reply = buffer;
    }
    if (hold.load()) {
        close_line();
        return AT_HOLD;
    }
    return result;
}

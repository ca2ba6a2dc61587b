#include "board_io.h"

#include "boardroot.h"
#include "clock.h"
#include "cmdrun.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <poll.h>
#include <unistd.h>

namespace {

const size_t PRINTABLE_LINE_MAX = 160;

void flush_all()
{
    std::cout.flush();
    std::fflush(stdout);
    std::fflush(stderr);
}

// The tool's standard output and error pointed at another file for the start of a child, which
// inherits them, and set back afterwards (closed again when they were closed).
class StandardStreamsTo {
public:
    explicit StandardStreamsTo(int fd)
        : saved_out_(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3)), saved_err_(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3))
    {
        if (fd >= 0) {
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
        }
    }
    ~StandardStreamsTo()
    {
        restore(saved_out_, STDOUT_FILENO);
        restore(saved_err_, STDERR_FILENO);
    }
    StandardStreamsTo(const StandardStreamsTo &) = delete;
    StandardStreamsTo &operator=(const StandardStreamsTo &) = delete;

private:
    static void restore(int saved, int target)
    {
        if (saved >= 0) {
            dup2(saved, target);
            close(saved);
        } else {
            close(target);
        }
    }
    int saved_out_;
    int saved_err_;
};

// Keeps the failure's text when the caller wants it; always false.
bool set_failure(std::string *failure, const std::string &text)
{
    if (failure != nullptr) {
        *failure = text;
    }
    return false;
}

} // namespace

bool write_board_file(const std::string &board_path, const std::string &text, std::string *failure)
{
    int fd = open(boardroot_Path(board_path).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        return set_failure(failure, "cannot write " + board_path + ": " + std::strerror(errno));
    }
    size_t done = 0;
    int error = 0;
    while (done < text.size()) {
        ssize_t wrote = write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            error = wrote < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(wrote);
    }
    if (close(fd) != 0 && error == 0 && errno != EINTR) {
        error = errno; // a device may report a refused value only at the close
    }
    if (done != text.size() || error != 0) {
        return set_failure(failure, "cannot write " + board_path + ": " + std::strerror(error != 0 ? error : EIO));
    }
    return true;
}

bool read_board_int(const std::string &board_path, long *value, std::string *failure)
{
    FILE *file = std::fopen(boardroot_Path(board_path).c_str(), "re");
    if (file == nullptr) {
        return set_failure(failure, "cannot read " + board_path + ": " + std::strerror(errno));
    }
    errno = 0;
    bool read = std::fscanf(file, "%ld", value) == 1;
    int error = std::ferror(file) ? errno : 0;
    std::fclose(file);
    if (!read) {
        return set_failure(failure, error != 0 ? "cannot read " + board_path + ": " + std::strerror(error)
                                               : board_path + " holds no number");
    }
    return true;
}

bool read_board_line(const std::string &board_path, std::string *line, std::string *failure)
{
    line->clear();
    FILE *file = std::fopen(boardroot_Path(board_path).c_str(), "re");
    if (file == nullptr) {
        return set_failure(failure, "cannot read " + board_path + ": " + std::strerror(errno));
    }
    errno = 0;
    int c;
    while ((c = std::fgetc(file)) != EOF && c != '\n') {
        line->push_back(static_cast<char>(c));
    }
    bool read = c == '\n' || !line->empty();
    int error = std::ferror(file) ? errno : 0;
    std::fclose(file);
    if (error != 0) {
        return set_failure(failure, "cannot read " + board_path + ": " + std::strerror(error));
    }
    if (!read) {
        return set_failure(failure, board_path + " is empty");
    }
    return true;
}

void print_failed(const std::string &label, const std::string &reason)
{
    std::cout << label << "=FAILED: " << reason << "\n";
}

std::string command_failure(const std::string &program, int status, int limit_s)
{
    if (status == 0) {
        return "";
    }
    if (status == CMD_NOT_STARTED) {
        return "could not start " + program;
    }
    if (status == CMD_TIMED_OUT) {
        return program + ": no answer within " + std::to_string(limit_s) + " s";
    }
    return program + " ended with status " + std::to_string(status);
}

bool read_gpio_input(int gpio, long *value, std::string *failure)
{
    std::string number = std::to_string(gpio);
    std::string folder = "/sys/class/gpio/gpio" + number;
    write_board_file("/sys/class/gpio/unexport", number);
    write_board_file("/sys/class/gpio/export", number);
    write_board_file(folder + "/direction", "in");
    return read_board_int(folder + "/value", value, failure);
}

int read_gpio(int gpio)
{
    long value = 0;
    if (!read_gpio_input(gpio, &value)) {
        return 0;
    }
    return static_cast<int>(value);
}

int run_command(const std::vector<std::string> &argv, int limit_s)
{
    flush_all();
    return cmd_Run_Group(argv, limit_s * 1000);
}

int run_command_quietly(const std::vector<std::string> &argv, int limit_s)
{
    return run_command_quietly_ms(argv, limit_s * 1000);
}

int run_command_quietly_ms(const std::vector<std::string> &argv, int limit_ms)
{
    flush_all();
    // The child inherits the tool's descriptors 1 and 2: point them at /dev/null for its run.
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd < 0) {
        return cmd_Run_Group(argv, limit_ms);
    }
    StandardStreamsTo null(null_fd);
    close(null_fd);
    return cmd_Run_Group(argv, limit_ms);
}

int run_command_output(const std::vector<std::string> &argv, std::string *output, int limit_s)
{
    output->clear();
    flush_all();
    return cmd_Run_Group_Merged(argv, limit_s * 1000, output);
}

int run_command_limited(const std::vector<std::string> &argv, std::string *output, std::string *errors, int limit_s)
{
    output->clear();
    errors->clear();
    flush_all();
    return cmd_Run_Group_Apart(argv, limit_s * 1000, output, errors);
}

std::string printable_line(const std::string &text)
{
    size_t start = 0;
    std::string line;
    while (line.empty() && start < text.size()) {
        size_t end = text.find('\n', start);
        line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        // White space alone (a CR of a CR LF line end among it) says nothing.
        if (line.find_first_not_of(" \t\r") == std::string::npos) {
            line.clear();
        }
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    line = line.substr(0, PRINTABLE_LINE_MAX);
    for (char &c : line) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
            c = '?';
        }
    }
    return line.empty() ? "nothing" : "\"" + line + "\"";
}

std::string tool_failure(const std::string &program, int status, const std::string &output, const std::string &errors)
{
    std::string failure = command_failure(program, status);
    if (failure.empty() || status == CMD_NOT_STARTED) {
        return failure;
    }
    std::string said = printable_line(errors);
    if (said == "nothing") {
        said = printable_line(output);
    }
    return said == "nothing" ? failure : failure + ": " + said;
}

int wait_readable(int fd, int timeout_ms)
{
    pollfd p{fd, POLLIN, 0};
    if (clock_Fake_Is_Enabled()) {
        int ready = poll(&p, 1, 0);
        if (ready < 0 || (p.revents & POLLNVAL)) {
            return -1;
        }
        if (ready > 0) {
            return 1;
        }
        clock_Sleep_us(static_cast<uint64_t>(timeout_ms) * 1000ull);
        return 0;
    }
    uint64_t deadline_ns = clock_Monotonic_ns() + static_cast<uint64_t>(timeout_ms) * 1000000ull;
    for (;;) {
        uint64_t now_ns = clock_Monotonic_ns();
        int left_ms = now_ns >= deadline_ns ? 0 : static_cast<int>((deadline_ns - now_ns + 999999ull) / 1000000ull);
        int ready = poll(&p, 1, left_ms);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0 || (ready > 0 && (p.revents & POLLNVAL))) {
            return -1;
        }
        return ready > 0 ? 1 : 0;
    }
}

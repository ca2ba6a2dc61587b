#include "board_io.h"

#include "boardroot.h"
#include "cmdrun.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

bool write_board_file(const std::string &board_path, const std::string &text)
{
    int fd = open(boardroot_Path(board_path).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        ssize_t wrote = write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            break;
        }
        done += static_cast<size_t>(wrote);
    }
    close(fd);
    return done == text.size();
}

bool read_board_int(const std::string &board_path, long *value)
{
    FILE *file = std::fopen(boardroot_Path(board_path).c_str(), "re");
    if (file == nullptr) {
        return false;
    }
    bool read = std::fscanf(file, "%ld", value) == 1;
    std::fclose(file);
    return read;
}

int read_gpio(int gpio)
{
    std::string number = std::to_string(gpio);
    std::string folder = "/sys/class/gpio/gpio" + number;
    write_board_file("/sys/class/gpio/unexport", number);
    write_board_file("/sys/class/gpio/export", number);
    write_board_file(folder + "/direction", "in");
    long value = 0;
    if (!read_board_int(folder + "/value", &value)) {
        return 0;
    }
    return static_cast<int>(value);
}

void run_command(const std::vector<std::string> &argv)
{
    std::cout.flush();
    std::fflush(stdout);
    cmd_Run(argv);
}

void run_command_quietly(const std::vector<std::string> &argv)
{
    std::cout.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    // The child inherits the tool's descriptors 1 and 2: point them at /dev/null for its run.
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    int saved_out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    int saved_err = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (null_fd >= 0) {
        dup2(null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
        close(null_fd);
    }
    cmd_Run(argv);
    if (saved_out >= 0) {
        dup2(saved_out, STDOUT_FILENO);
        close(saved_out);
    }
    if (saved_err >= 0) {
        dup2(saved_err, STDERR_FILENO);
        close(saved_err);
    }
}

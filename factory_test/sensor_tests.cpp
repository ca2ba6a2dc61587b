#include "sensor_tests.h"

#include "board_io.h"
#include "boardroot.h"
#include "cmdrun.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <iostream>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace {

const char I2C_BUS[] = "/dev/i2c-1";

const uint16_t POTENTIOMETER_ADDRESS = 0x3E;
const uint8_t POTENTIOMETER_REGISTER = 0x00;
const uint8_t POTENTIOMETER_SETTING = 0x3F;

// i2cget's whole answers and what the IMU test prints for them: the identity register's value, a
// kernel driver holding the device (it is there), and no answer on the bus.
const struct {
    const char *output;
    const char *printed;
} imu_answers[] = {
    {"0x6a\n", "IMU Detected\n"},
    {"Error: Could not set address to 0x6a: Device or resource busy\n", "IMU Detected\n"},
    {"Error: Read failed\n", "IMU Not Present\n"},
};

const char *const accel_axes[] = {"x", "y", "z"};

const char IIO_DEVICES[] = "/sys/bus/iio/devices";
const char IIO_DEVICE_PREFIX[] = "iio:device";

// What the accelerometers' IIO devices are called (a name contains one of these): the FXLS8471
// and the LSM6DSM inertial module's accelerometer (its gyroscope, motion and temperature devices
// carry other names). The ADC and every other device are none of them.
const char *const accelerometer_names[] = {"fxls8471", "lsm6dsm_accel"};

const char I2CGET[] = "/sbin/i2cget";

int ioctl_transfer(int fd, i2c_rdwr_ioctl_data *transfer)
{
    return ioctl(fd, I2C_RDWR, transfer);
}

// The scale of an accelerometer's readings; false with the failure's text when the device has none.
bool read_scale(const std::string &device, float *scale, std::string *failure)
{
    const std::string path = device + "/in_accel_scale";
    FILE *file = std::fopen(boardroot_Path(path).c_str(), "re");
    if (file == nullptr) {
        *failure = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    bool read = std::fscanf(file, "%f", scale) == 1;
    std::fclose(file);
    if (!read) {
        *failure = path + " holds no number";
    }
    return read;
}

// The numbers of the IIO devices whose name is an accelerometer's, in ascending order.
std::vector<int> accelerometer_devices()
{
    std::vector<int> numbers;
    DIR *folder = opendir(boardroot_Path(IIO_DEVICES).c_str());
    if (folder == nullptr) {
        return numbers;
    }
    const size_t prefix = sizeof IIO_DEVICE_PREFIX - 1;
    while (const dirent *entry = readdir(folder)) {
        const char *digits = entry->d_name + prefix;
        char *end = nullptr;
        long number = std::strncmp(entry->d_name, IIO_DEVICE_PREFIX, prefix) == 0 && std::isdigit(*digits)
                          ? std::strtol(digits, &end, 10)
                          : -1;
        if (number < 0 || *end != '\0' || number > INT_MAX) {
            continue;
        }
        std::string name;
        read_board_line(std::string(IIO_DEVICES) + "/" + entry->d_name + "/name", &name);
        for (const char *accelerometer : accelerometer_names) {
            if (name.find(accelerometer) != std::string::npos) {
                numbers.push_back(static_cast<int>(number));
                break;
            }
        }
    }
    closedir(folder);
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

} // namespace

int (*i2c_transfer)(int fd, i2c_rdwr_ioctl_data *transfer) = ioctl_transfer;

void MenuAccelRead::run()
{
    const std::vector<int> numbers = accelerometer_devices();
    if (numbers.empty()) {
        std::string names;
        for (const char *accelerometer : accelerometer_names) {
            names += std::string(names.empty() ? "" : " or ") + "\"" + accelerometer + "\"";
        }
        print_failed(name, std::string("no IIO device in ") + IIO_DEVICES + " is named " + names);
        return;
    }
    for (int number : numbers) {
        std::string device = std::string(IIO_DEVICES) + "/" + IIO_DEVICE_PREFIX + std::to_string(number);
        float scale = 0;
        std::string failure;
        if (!read_scale(device, &scale, &failure)) {
            print_failed(name, failure);
            continue;
        }
        // Raw readings are only offered while the buffer is off (a device without a buffer has no
        // switch: nothing to check).
        write_board_file(device + "/buffer/enable", "0");
        long raw[3] = {};
        for (int axis = 0; axis < 3 && failure.empty(); ++axis) {
            read_board_int(device + "/in_accel_" + accel_axes[axis] + "_raw", &raw[axis], &failure);
        }
        if (!failure.empty()) {
            print_failed(name, failure);
            continue;
        }
        std::cout << "<" << static_cast<float>(raw[0]) * scale << ", " << static_cast<float>(raw[1]) * scale << ", "
                  << static_cast<float>(raw[2]) * scale << ">\n";
    }
}

const char *imu_answer(const std::string &output)
{
    for (const auto &answer : imu_answers) {
        if (output == answer.output) {
            return answer.printed;
        }
    }
    return "";
}

void MenuIMURead::run()
{
    std::string output;
    // The answer's text tells the outcomes apart, not the exit status (a device that its driver
    // holds is there, though i2cget fails on it); a tool that did not start or was ended at its
    // limit gave no answer at all.
    int status = run_command_output({I2CGET, "-y", "1", "0x6a", "0xf"}, &output);
    if (status == CMD_NOT_STARTED || status == CMD_TIMED_OUT) {
        print_failed(name, command_failure(I2CGET, status));
        return;
    }
    const char *answer = imu_answer(output);
    if (*answer == '\0') {
        print_failed(name, "i2cget answered " + printable_line(output));
        return;
    }
    std::cout << answer;
}

bool i2c_write_register(uint16_t address, uint8_t reg, uint8_t value, std::string *failure)
{
    int fd = open(boardroot_Path(I2C_BUS).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        if (failure != nullptr) {
            *failure = std::string("cannot open ") + I2C_BUS + ": " + std::strerror(errno);
        }
        return false;
    }
    uint8_t data[2] = {reg, value};
    i2c_msg message{};
    message.addr = address;
    message.flags = 0; // a write
    message.len = sizeof data;
    message.buf = data;
    i2c_rdwr_ioctl_data transfer{};
    transfer.msgs = &message;
    transfer.nmsgs = 1;
    int result = i2c_transfer(fd, &transfer);
    int error = errno;
    close(fd);
    if (result < 0 && failure != nullptr) {
        char device[8];
        std::snprintf(device, sizeof device, "0x%02x", static_cast<unsigned>(address));
        *failure = std::string("no answer from ") + device + " on " + I2C_BUS + ": " + std::strerror(error);
    }
    return result >= 0;
}

void MenuPotentiometerTest::run()
{
    std::string failure;
    if (i2c_write_register(POTENTIOMETER_ADDRESS, POTENTIOMETER_REGISTER, POTENTIOMETER_SETTING, &failure)) {
        std::cout << name << "=OK\n";
    } else {
        print_failed(name, failure);
    }
}

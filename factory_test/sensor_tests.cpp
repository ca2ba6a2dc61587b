#include "sensor_tests.h"

#include "board_io.h"
#include "boardroot.h"
#include "cmdrun.h"

#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <sys/ioctl.h>
#include <unistd.h>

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

int ioctl_transfer(int fd, i2c_rdwr_ioctl_data *transfer)
{
    return ioctl(fd, I2C_RDWR, transfer);
}

// The scale of an accelerometer's readings; false when the device has none.
bool read_scale(const std::string &device, float *scale)
{
    FILE *file = std::fopen(boardroot_Path(device + "/in_accel_scale").c_str(), "re");
    if (file == nullptr) {
        return false;
    }
    bool read = std::fscanf(file, "%f", scale) == 1;
    std::fclose(file);
    return read;
}

} // namespace

int (*i2c_transfer)(int fd, i2c_rdwr_ioctl_data *transfer) = ioctl_transfer;

void MenuAccelRead::run()
{
    for (int number = 0; number < 2; ++number) {
        std::string device = "/sys/bus/iio/devices/iio:device" + std::to_string(number);
        float scale = 0;
        if (!read_scale(device, &scale)) {
            continue;
        }
        // Raw readings are only offered while the buffer is off.
        write_board_file(device + "/buffer/enable", "0");
        const char *const before[] = {"<", "", ""};
        const char *const after[] = {", ", ", ", ">\n"};
        for (int axis = 0; axis < 3; ++axis) {
            long raw = 0;
            if (read_board_int(device + "/in_accel_" + accel_axes[axis] + "_raw", &raw)) {
                std::cout << before[axis] << static_cast<float>(raw) * scale << after[axis];
            }
        }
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
    if (run_command_output({"/sbin/i2cget", "-y", "1", "0x6a", "0xf"}, &output) == CMD_NOT_STARTED) {
        return;
    }
    std::cout << imu_answer(output);
}

bool i2c_write_register(uint16_t address, uint8_t reg, uint8_t value)
{
    int fd = open(boardroot_Path(I2C_BUS).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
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
    close(fd);
    return result >= 0;
}

void MenuPotentiometerTest::run()
{
    i2c_write_register(POTENTIOMETER_ADDRESS, POTENTIOMETER_REGISTER, POTENTIOMETER_SETTING);
}

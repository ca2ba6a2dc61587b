// The factory tests of the sensors and the digital potentiometer: the IIO accelerometers' scaled
// readings (the devices found by their names, never by their numbers: the ADC is an IIO device
// too), the inertial module on I2C bus 1 asked for its identity register through the i2cget tool,
// and one setting written to the potentiometer at I2C address 0x3E with an i2c-dev transfer. Each test is a Menu node whose run prints its outcome on standard output: the readings,
// the IMU's presence, "<name>=OK" for the potentiometer's write, and "<name>=FAILED: <reason>"
// (board_io.h) for a device without its files, an answer of i2cget that names no outcome, or a
// transfer the bus refused.
//
// i2cget runs as an argument vector through board_io's runner with its standard output and error
// caught and its time limit, and its whole answer is compared with the texts of the board's tool. The I2C transfer
// goes through i2c_transfer, which tests replace. Single-threaded.
#pragma once

#include "menu.h"

#include <cstdint>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <string>

// Prints "<x, y, z>" (raw readings times the device's scale) for each IIO device named as an
// accelerometer ("fxls8471", "lsm6dsm_accel"), in the order of their numbers; a device without its
// scale or an axis gets a failure line instead, and a board without such a device one failure line.
class MenuAccelRead : public Menu {
public:
    using Menu::Menu;
    void run() override;
};

// Prints "IMU Detected" or "IMU Not Present" by what i2cget answers for register 0x0F of the
// device at 0x6a; a failure line with the answer's first line for any other answer, or when
// i2cget cannot be started or gives no answer within its limit ("Read IMU=FAILED: /sbin/i2cget: no
// answer within 10 s": a stuck bus).
class MenuIMURead : public Menu {
public:
    using Menu::Menu;
    void run() override;
};

// Writes 0x3F to register 0x00 of the potentiometer at 0x3E; prints "<name>=OK" or the failure.
class MenuPotentiometerTest : public Menu {
public:
    using Menu::Menu;
    void run() override;
};

// What the IMU test prints for i2cget's whole output: "IMU Detected\n", "IMU Not Present\n" or "".
const char *imu_answer(const std::string &output);

// Writes one register of a device on I2C bus 1 ("/dev/i2c-1") in one I2C_RDWR transfer of a single
// write message (address, flags 0, length 2, the register then the value); true when the device
// opened and the transfer succeeded, otherwise false with *failure (when given) saying which.
bool i2c_write_register(uint16_t address, uint8_t reg, uint8_t value, std::string *failure = nullptr);

// The transfer of i2c_write_register on the open bus device: the I2C_RDWR ioctl on the board;
// tests put their own here. A negative result is a failure.
extern int (*i2c_transfer)(int fd, i2c_rdwr_ioctl_data *transfer);

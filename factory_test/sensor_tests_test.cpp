// The sensor and I2C tests on the fake board: accelerometer lines from the IIO devices named as
// accelerometers, beside the ADC and the gyroscope, the IMU's verdict from what i2cget (a stand-in
// script) answers on its output and error or from its time limit, and the potentiometer's one I2C
// message as the transfer receives it.
#include "sensor_tests.h"

#include "board_io.h"
#include "console_fixture.h"
#include "fakeboard.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace fct_test;

namespace {

int (*const board_transfer)(int, i2c_rdwr_ioctl_data *) = i2c_transfer;

class SensorTest : public ::testing::Test {
protected:
    void SetUp() override { board.add_factory_test_extras(); }
    void TearDown() override { i2c_transfer = board_transfer; }

    std::string run(Menu &node)
    {
        ConsoleCapture console;
        node.run();
        return console.output();
    }

    FakeBoard board;
};

// One IIO device: its name and its accelerometer files; nullptr: not laid (a device without a
// name is not laid at all).
struct IioDevice {
    const char *name;
    const char *scale;
    const char *x;
    const char *y;
    const char *z;
};

#define NO_FILE "No such file or directory"
#define NO_SCALE_2 "Read Accelerometer=FAILED: cannot read /sys/bus/iio/devices/iio:device2/in_accel_scale: " NO_FILE "\n"

TEST_F(SensorTest, EachAccelerometerFoundByItsNameGivesItsLineOrItsFailure)
{
    // The fake board's ADC is iio:device0 in every case: it is no accelerometer.
    const IioDevice none = {nullptr, nullptr, nullptr, nullptr, nullptr};
    const IioDevice level = {"fxls8471", "0.009806\n", "0\n", "-12\n", "1000\n"};
    const IioDevice module = {"lsm6dsm_accel", "0.5", "2", "-4", "0"};
    const IioDevice gyroscope = {"lsm6dsm_gyro", "0.5", "7", "7", "7"};
    const struct {
        const char *name;
        IioDevice devices[3]; // iio:device2, iio:device3 and iio:device10
        const char *printed;
    } cases[] = {
        {"both parts", {level, gyroscope, module}, "<0, -0.117672, 9.806>\n<1, -2, 0>\n"},
        {"in the order of their numbers", {module, none, level}, "<1, -2, 0>\n<0, -0.117672, 9.806>\n"},
        {"only the inertial module", {none, gyroscope, module}, "<1, -2, 0>\n"},
        {"no accelerometer", {none, gyroscope, none},
         "Read Accelerometer=FAILED: no IIO device in /sys/bus/iio/devices is named \"fxls8471\" or "
         "\"lsm6dsm_accel\"\n"},
        {"no scale", {{"fxls8471", nullptr, "1", "2", "3"}, none, module}, NO_SCALE_2 "<1, -2, 0>\n"},
        {"a scale that is no number", {{"fxls8471", "n/a\n", "1", "2", "3"}, none, module},
         "Read Accelerometer=FAILED: /sys/bus/iio/devices/iio:device2/in_accel_scale holds no number\n"
         "<1, -2, 0>\n"},
        {"no x axis", {{"fxls8471", "0.5", nullptr, "2", "4"}, none, module},
         "Read Accelerometer=FAILED: cannot read /sys/bus/iio/devices/iio:device2/in_accel_x_raw: " NO_FILE "\n"
         "<1, -2, 0>\n"},
        {"no y axis", {{"fxls8471", "0.5", "2", nullptr, "4"}, none, module},
         "Read Accelerometer=FAILED: cannot read /sys/bus/iio/devices/iio:device2/in_accel_y_raw: " NO_FILE "\n"
         "<1, -2, 0>\n"},
        {"no z axis", {{"fxls8471", "0.5", "2", "4", nullptr}, none, module},
         "Read Accelerometer=FAILED: cannot read /sys/bus/iio/devices/iio:device2/in_accel_z_raw: " NO_FILE "\n"
         "<1, -2, 0>\n"},
        {"an axis that is no number", {{"fxls8471", "0.5", "2", "x", "4"}, none, module},
         "Read Accelerometer=FAILED: /sys/bus/iio/devices/iio:device2/in_accel_y_raw holds no number\n"
         "<1, -2, 0>\n"},
    };
    const int numbers[] = {2, 3, 10};
    MenuAccelRead accel("Read Accelerometer");
    for (const auto &c : cases) {
        for (int n = 0; n < 3; ++n) {
            const IioDevice &device = c.devices[n];
            std::string folder = "/sys/bus/iio/devices/iio:device" + std::to_string(numbers[n]);
            remove_tree(board.root().path(folder));
            if (device.name == nullptr) {
                continue;
            }
            board.add_iio_device(unsigned(numbers[n]), device.name);
            const struct {
                const char *file;
                const char *content;
            } files[] = {{"/in_accel_scale", device.scale},
                         {"/in_accel_x_raw", device.x},
                         {"/in_accel_y_raw", device.y},
                         {"/in_accel_z_raw", device.z}};
            for (const auto &file : files) {
                if (file.content) {
                    board.root().write(folder + file.file, file.content);
                }
            }
            board.root().write(folder + "/buffer/enable", "1\n");
        }
        EXPECT_EQ(run(accel), c.printed) << c.name;
        // Raw readings need the buffer off: only an accelerometer with a scale gets that far.
        const IioDevice &first = c.devices[0];
        if (first.name) {
            EXPECT_EQ(board.get("/sys/bus/iio/devices/iio:device2/buffer/enable"),
                      first.scale && std::string(first.scale) != "n/a\n" ? "0" : "1\n")
                << c.name;
        }
        EXPECT_EQ(board.get("/sys/bus/iio/devices/iio:device3/buffer/enable"), c.devices[1].name ? "1\n" : "")
            << c.name;
    }
}

TEST_F(SensorTest, TheImuVerdictComesFromI2cgetsWholeAnswer)
{
    const struct {
        const char *name;
        const char *script; // nullptr: no i2cget on the board
        const char *printed;
    } cases[] = {
        {"the identity register", "echo 0x6a\n", "IMU Detected\n"},
        {"a driver holds the device",
         "echo 'Error: Could not set address to 0x6a: Device or resource busy' >&2\nexit 1\n", "IMU Detected\n"},
        {"no answer on the bus", "echo 'Error: Read failed' >&2\nexit 1\n", "IMU Not Present\n"},
        {"another register value", "echo 0x69\n", "Read IMU=FAILED: i2cget answered \"0x69\"\n"},
        {"the value without its line end", "printf 0x6a\n", "Read IMU=FAILED: i2cget answered \"0x6a\"\n"},
        {"the value and a warning", "echo 0x6a\necho 'Warning: low voltage' >&2\n",
         "Read IMU=FAILED: i2cget answered \"0x6a\"\n"},
        {"a control character", "printf 'Err\\033[2J\\n'\n", "Read IMU=FAILED: i2cget answered \"Err?[2J\"\n"},
        {"nothing at all", "exit 0\n", "Read IMU=FAILED: i2cget answered nothing\n"},
        {"no i2cget", nullptr, "Read IMU=FAILED: could not start /sbin/i2cget\n"},
    };
    MenuIMURead imu("Read IMU");
    for (const auto &c : cases) {
        unlink(board.root().path("/sbin/i2cget").c_str());
        if (c.script) {
            board.root().script("/sbin/i2cget", "echo \"$*\" >> \"$BOARD_ROOT/tmp/i2cget.args\"\n" +
                                                    std::string(c.script));
        }
        EXPECT_EQ(run(imu), c.printed) << c.name;
    }
    // Every stand-in that was there was asked for the same register, as separate arguments.
    std::istringstream args(board.get("/tmp/i2cget.args"));
    int runs = 0;
    for (std::string line; std::getline(args, line); ++runs) {
        EXPECT_EQ(line, "-y 1 0x6a 0xf");
    }
    EXPECT_EQ(runs, 8);
}

// i2cget on a stuck bus never ends (here with a child of its own, as a wrapper script would
// have): at the tool's limit both are ended and the test fails with that reason. The two hold a
// pipe's writing end, which reads as ended once neither is left.
TEST_F(SensorTest, AnI2cgetThatNeverEndsFailsAtItsLimit)
{
    board.root().script("/sbin/i2cget", "sleep 600 &\nexec sleep 600\n");
    int alive[2];
    ASSERT_EQ(pipe(alive), 0);
    fcntl(alive[0], F_SETFD, FD_CLOEXEC);
    MenuIMURead imu("Read IMU");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run(imu), "Read IMU=FAILED: /sbin/i2cget: no answer within 10 s\n");
    const auto waited = std::chrono::steady_clock::now() - started;
    close(alive[1]);
    EXPECT_GE(waited, std::chrono::seconds(TOOL_LIMIT_S));
    ASSERT_TRUE(holders_gone(alive[0])) << "i2cget or its child";
}

TEST_F(SensorTest, TheFakeBoardsInertialModuleIsDetected)
{
    MenuIMURead imu("Read IMU");
    EXPECT_EQ(run(imu), "IMU Detected\n");
    EXPECT_EQ(board.get("/tmp/commands.log"), board.folder() + "/sbin/i2cget -y 1 0x6a 0xf\n");
}

// What the transfer received: the device it was given and its messages.
struct Transfer {
    ino_t device;
    std::vector<uint16_t> header; // address, flags, length of each message
    std::vector<uint8_t> data;
};
std::vector<Transfer> transfers;
int transfer_result = 0;

int record_transfer(int fd, i2c_rdwr_ioctl_data *transfer)
{
    struct stat status {};
    fstat(fd, &status);
    Transfer seen{status.st_ino, {}, {}};
    for (unsigned i = 0; i < transfer->nmsgs; ++i) {
        const i2c_msg &message = transfer->msgs[i];
        seen.header.insert(seen.header.end(), {message.addr, message.flags, message.len});
        seen.data.insert(seen.data.end(), message.buf, message.buf + message.len);
    }
    transfers.push_back(seen);
    if (transfer_result < 0) {
        errno = ENXIO; // as the bus driver says for an address that nobody acknowledges
    }
    return transfer_result;
}

TEST_F(SensorTest, ThePotentiometerGetsOneWriteOfItsSetting)
{
    struct stat bus {};
    ASSERT_EQ(stat(board.root().path("/dev/i2c-1").c_str(), &bus), 0);
    const struct {
        const char *name;
        bool device;
        int result;
        bool written;
        size_t transfers;
        const char *printed;
    } cases[] = {
        {"the device answers", true, 0, true, 1, "Potentiometer Test=OK\n"},
        {"the transfer fails", true, -1, false, 1,
         "Potentiometer Test=FAILED: no answer from 0x3e on /dev/i2c-1: No such device or address\n"},
        {"no bus device", false, 0, false, 0,
         "Potentiometer Test=FAILED: cannot open /dev/i2c-1: No such file or directory\n"},
    };
    i2c_transfer = record_transfer;
    MenuPotentiometerTest potentiometer("Potentiometer Test");
    for (const auto &c : cases) {
        transfers.clear();
        transfer_result = c.result;
        if (!c.device) {
            unlink(board.root().path("/dev/i2c-1").c_str());
        }
        EXPECT_EQ(run(potentiometer), c.printed) << c.name;
        ASSERT_EQ(transfers.size(), c.transfers) << c.name;
        if (c.transfers) {
            EXPECT_EQ(transfers[0].device, bus.st_ino) << c.name;
            EXPECT_EQ(transfers[0].header, (std::vector<uint16_t>{0x3E, 0, 2})) << c.name;
            EXPECT_EQ(transfers[0].data, (std::vector<uint8_t>{0x00, 0x3F})) << c.name;
        }
        transfers.clear();
        EXPECT_EQ(i2c_write_register(0x3E, 0x00, 0x3F), c.written) << c.name;
    }
}

TEST_F(SensorTest, TheBoardsTransferOnAFileThatIsNoBusFails)
{
    // The fake board's bus is a plain file: the ioctl itself is refused, and that is reported.
    EXPECT_FALSE(i2c_write_register(0x3E, 0x00, 0x3F));
    MenuPotentiometerTest potentiometer("Potentiometer Test");
    EXPECT_EQ(run(potentiometer),
              "Potentiometer Test=FAILED: no answer from 0x3e on /dev/i2c-1: Inappropriate ioctl for device\n");
    EXPECT_EQ(board.get("/dev/i2c-1"), "");
}

} // namespace

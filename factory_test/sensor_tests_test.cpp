// The sensor and I2C tests on the fake board: accelerometer lines from the IIO files that are
// there, the IMU's verdict from what i2cget (a stand-in script) answers on its output and error,
// and the potentiometer's one I2C message as the transfer receives it.
#include "sensor_tests.h"

#include "console_fixture.h"
#include "fakeboard.h"

#include <cerrno>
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

// One accelerometer's files; nullptr: the file is missing.
struct Accelerometer {
    const char *scale;
    const char *x;
    const char *y;
    const char *z;
};

#define NO_FILE "No such file or directory"
#define NO_SCALE_0 "Read Accelerometer=FAILED: cannot read /sys/bus/iio/devices/iio:device0/in_accel_scale: " NO_FILE "\n"
#define NO_SCALE_1 "Read Accelerometer=FAILED: cannot read /sys/bus/iio/devices/iio:device1/in_accel_scale: " NO_FILE "\n"

TEST_F(SensorTest, EachAccelerometerGivesItsLineOrItsFailure)
{
    const Accelerometer none = {nullptr, nullptr, nullptr, nullptr};
    const Accelerometer level = {"0.009806\n", "0\n", "-12\n", "1000\n"};
    const struct {
        const char *name;
        Accelerometer device0;
        Accelerometer device1;
        const char *printed;
    } cases[] = {
        {"both devices", level, {"0.5", "2", "-4", "0"}, "<0, -0.117672, 9.806>\n<1, -2, 0>\n"},
        {"only device 0", level, none, "<0, -0.117672, 9.806>\n" NO_SCALE_1},
        {"only device 1", none, {"0.000598", "1024", "1", "-1"}, NO_SCALE_0 "<0.612352, 0.000598, -0.000598>\n"},
        {"neither", none, none, NO_SCALE_0 NO_SCALE_1},
        {"no scale on device 0", {nullptr, "1", "2", "3"}, level, NO_SCALE_0 "<0, -0.117672, 9.806>\n"},
        {"a scale that is no number", {"n/a\n", "1", "2", "3"}, level,
         "Read Accelerometer=FAILED: /sys/bus/iio/devices/iio:device0/in_accel_scale holds no number\n"
         "<0, -0.117672, 9.806>\n"},
        {"no x axis", {"0.5", nullptr, "2", "4"}, level,
         "Read Accelerometer=FAILED: cannot read /sys/bus/iio/devices/iio:device0/in_accel_x_raw: " NO_FILE "\n"
         "<0, -0.117672, 9.806>\n"},
        {"no y axis", {"0.5", "2", nullptr, "4"}, level,
         "Read Accelerometer=FAILED: cannot read /sys/bus/iio/devices/iio:device0/in_accel_y_raw: " NO_FILE "\n"
         "<0, -0.117672, 9.806>\n"},
        {"no z axis", {"0.5", "2", "4", nullptr}, level,
         "Read Accelerometer=FAILED: cannot read /sys/bus/iio/devices/iio:device0/in_accel_z_raw: " NO_FILE "\n"
         "<0, -0.117672, 9.806>\n"},
        {"an axis that is no number", {"0.5", "2", "x", "4"}, level,
         "Read Accelerometer=FAILED: /sys/bus/iio/devices/iio:device0/in_accel_y_raw holds no number\n"
         "<0, -0.117672, 9.806>\n"},
    };
    MenuAccelRead accel("Read Accelerometer");
    for (const auto &c : cases) {
        const Accelerometer *devices[] = {&c.device0, &c.device1};
        for (int n = 0; n < 2; ++n) {
            std::string folder = "/sys/bus/iio/devices/iio:device" + std::to_string(n);
            const struct {
                const char *file;
                const char *content;
            } files[] = {{"/in_accel_scale", devices[n]->scale},
                         {"/in_accel_x_raw", devices[n]->x},
                         {"/in_accel_y_raw", devices[n]->y},
                         {"/in_accel_z_raw", devices[n]->z}};
            for (const auto &file : files) {
                unlink(board.root().path(folder + file.file).c_str());
                if (file.content) {
                    board.root().write(folder + file.file, file.content);
                }
            }
            board.root().write(folder + "/buffer/enable", "1\n");
        }
        EXPECT_EQ(run(accel), c.printed) << c.name;
        // Raw readings need the buffer off: only a device with a scale gets that far.
        EXPECT_EQ(board.get("/sys/bus/iio/devices/iio:device0/buffer/enable"),
                  c.device0.scale && std::string(c.device0.scale) != "n/a\n" ? "0" : "1\n")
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

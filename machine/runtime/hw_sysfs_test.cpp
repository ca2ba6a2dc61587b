/*
 * Checks the board I/O functions against a fake board whose files stand in for sysfs and the input
 * device. Each test arranges line values, LED files or missing entries, calls the hw_ functions,
 * and compares the files, the captured log and the captured error stream with what is expected.
 * Brightness and board revision run from tables, the rest as single tests. The input device array
 * belongs to the code under test and outlives a test, so tests that open the device close it and
 * put -1 back.
 */
#include "hw_sysfs.h"

#include "fakeboard.h"
#include "log.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <ostream>

namespace {

// Each test gets its own FakeBoard and LogCapture, because googletest builds a new fixture object
// for every test.
class BoardIo : public ::testing::Test {
protected:
    FakeBoard board;
    LogCapture log;
};

// One row: the call's slot and percent, then the effects to look for. A row checks a GPIO line, a
// membrane LED or neither, and the result is 0 for slots 0 to 5 and 1 above.
struct BrightnessCase {
    const char *name;
    unsigned slot;
    int percent;
    unsigned gpio;               // 0: none checked
    const char *gpio_value;      // expected value of that line
    const char *led;             // membrane LED checked, or nullptr
    const char *led_brightness;  // expected brightness file content
    const char *log_line;        // expected debug line, or nullptr for none
    int result;
};

// googletest finds this overload by argument type and prints the row's name instead of its raw
// bytes.
void PrintTo(const BrightnessCase &c, std::ostream *os) { *os << c.name; }

const BrightnessCase brightness_cases[] = {
    {"gpio_led_partly_on_logs_nothing", 3, 40, 504, "1", nullptr, nullptr, nullptr, 0},
    {"gpio_led_off_logs_its_name", 3, 0, 504, "0", nullptr, nullptr, "LED off: REVERSE", 0},
    {"forward_led_on", 2, 100, 505, "1", nullptr, nullptr, "LED on: FORWARD", 0},
    {"half_is_a_tenth_of_max", 20, 50, 0, nullptr, "membrane:led9", "25", nullptr, 1},
    {"full_is_max", 20, 100, 0, nullptr, "membrane:led9", "255", "LED on: FLOW_1", 1},
    {"one_percent_is_level_one", 6, 1, 0, nullptr, "membrane:led16", "2", nullptr, 1},
    {"above_100_clamps", 47, 250, 0, nullptr, "membrane:led1", "255", "LED on: BRUSH_EJECT", 1},
    {"off_writes_zero", 47, -3, 0, nullptr, "membrane:led1", "0", "LED off: BRUSH_EJECT", 1},
    {"undefined_slot_logs_undefined", 57, 0, 0, nullptr, nullptr, nullptr, "LED off: Undefined LED", 1},
    {"can_led_has_no_gpio", 1, 100, 0, nullptr, nullptr, nullptr, "LED on: CAN", 0},
};

class Brightness : public BoardIo, public ::testing::WithParamInterface<BrightnessCase> {};

TEST_P(Brightness, DrivesTheSlotsDevice)
{
    const BrightnessCase &c = GetParam();
    EXPECT_EQ(hw_LED_Brightness_Set(c.slot, c.percent), c.result);
    if (c.gpio) {
        EXPECT_EQ(board.gpio_value(c.gpio), c.gpio_value);
    }
    if (c.led) {
        EXPECT_EQ(board.led_brightness(c.led), c.led_brightness);
    }
    if (c.log_line) {
        // Exactly one record, so an unexpected error line fails the row as well as a missing debug
        // line.
        ASSERT_EQ(log.records().size(), 1u);
        EXPECT_TRUE(log.contains(LOG_DEBUG, c.log_line));
    } else {
        // A partial percentage must leave the log empty, with no on or off line and no error.
        EXPECT_TRUE(log.records().empty());
    }
}

// The row names become part of the test names, so they must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, Brightness, ::testing::ValuesIn(brightness_cases),
                         [](const ::testing::TestParamInfo<BrightnessCase> &info) { return info.param.name; });

// Covers two failures: a maximum that cannot be read because the device is gone, and a value out
// of range.
TEST_F(BoardIo, BrightnessWriteFailuresAreLogged)
{
    remove_tree(board.root().path("/sys/class/leds/membrane:led9"));
    hw_LED_Sysfs_Set(20, 10);
    EXPECT_TRUE(log.contains(LOG_ERR, "Could not open " + board.root().path("/sys/class/leds/membrane:led9/max_brightness")));
    log.clear();
    board.root().write("/sys/class/leds/membrane:led9/max_brightness", "255\n");
    // 200 % of 255 is 510, above the maximum, so the value is refused.
    hw_LED_Sysfs_Set(20, 200); // above the maximum
    EXPECT_TRUE(log.contains(LOG_ERR, "Could not set LED brightness"));
}

TEST_F(BoardIo, ExportKeepsAnOutputThatIsAlreadyConfigured)
{
    board.add_gpio(504, "out", "1");
    EXPECT_EQ(hw_GPIO_Export(&hw_GPIO_LSD_Out[0], 1), 0);
    EXPECT_EQ(board.root().read("/sys/class/gpio/gpio504/direction"), "out\n");
    EXPECT_EQ(board.gpio_value(504), "1");
    EXPECT_EQ(board.root().read("/sys/class/gpio/export"), "504");
}

TEST_F(BoardIo, ExportSetsDirectionAndFailsWithoutSysfs)
{
    EXPECT_EQ(hw_GPIO_Export(&hw_GPIO_LSD_Out[2], 1), 0);
    EXPECT_EQ(board.gpio_direction(506), "out");
    board.add_gpio(506, "out", "0");
    EXPECT_EQ(hw_GPIO_Export(&hw_GPIO_LSD_Out[2], 0), 0);
    EXPECT_EQ(board.gpio_direction(506), "in");
    EXPECT_EQ(hw_GPIO_Export(nullptr, 1), 0);
    // The export file is still there, so the call gets past its first open and fails at the
    // direction file.
    board.remove_gpio(506);
    testing::internal::CaptureStderr();
    EXPECT_EQ(hw_GPIO_Export(&hw_GPIO_LSD_Out[2], 1), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("GPIO Direction: "), std::string::npos);
    remove_tree(board.root().path("/sys/class/gpio/export"));
    // With the export file gone the first open fails, whichever line is asked for.
    EXPECT_EQ(hw_GPIO_Export(&hw_GPIO_LSD_Out[1], 1), -1);
}

TEST_F(BoardIo, UnreadableLinesGiveTheirFailValues)
{
    board.remove_gpio(509);
    board.remove_gpio(33);
    testing::internal::CaptureStderr();
    EXPECT_EQ(hw_GPIO_Get(&hw_GPIO_LSD2_Fault), -1);
    EXPECT_EQ(hw_LSD2_Fault_Status(), 0);
    EXPECT_EQ(hw_Input_Read(10), 1);
    EXPECT_EQ(hw_GPIO_Set(&hw_GPIO_LSD2_Fault, 1), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("GPIO Get Value: No such file or directory"), std::string::npos);
    EXPECT_NE(err.find("GPIO Set Value: "), std::string::npos);
}

TEST_F(BoardIo, FaultLinesAreActiveLowAndInputsReadTheirLine)
{
    board.set_gpio_value(508, "0");
    board.set_gpio_value(511, "1");
    EXPECT_EQ(hw_LSD0_1_Fault_Status(), 1);
    EXPECT_EQ(hw_LSD4_5_Fault_Status(), 0);
    board.set_gpio_value(48, "1");
    EXPECT_EQ(hw_Input_Read(14), 1);
    // The value changes between two reads of the same line, so a value file kept open between
    // reads must still give the new content.
    board.set_gpio_value(48, "0");
    EXPECT_EQ(hw_Input_Read(14), 0);
    EXPECT_EQ(hw_Input_Read(3), 0);  // a key slot: no line
    EXPECT_EQ(hw_Input_Read(24), 0); // beyond the table
    EXPECT_EQ(hw_Input_Read(-1), 0);
}

TEST_F(BoardIo, LowSideDriverInit)
{
    // Output 3 starts configured and high. The export leaves that level alone, so the 0 expected
    // below can only come from the explicit switch-off in hw_LSD_Init.
    board.add_gpio(507, "out", "1");
    hw_LSD_Init();
    EXPECT_EQ(board.gpio_value(20), "1");
    EXPECT_EQ(board.gpio_direction(20), "out");
    // The six outputs in order, from 496 + 8 = 504 to 32 + 28 = 60.
    for (unsigned line : {504u, 505u, 506u, 507u, 69u, 60u}) {
        EXPECT_EQ(board.gpio_direction(line), "out") << line;
        EXPECT_EQ(board.gpio_value(line), "0") << line;
    }
    EXPECT_EQ(board.gpio_direction(510), "in");
    EXPECT_EQ(hw_LSD5_On(7), 0);
    EXPECT_EQ(board.gpio_value(60), "1");
    EXPECT_EQ(hw_LSD_Enable(5), 5);
}

struct RevisionCase {
    const char *name;
    const char *bit0;
    const char *bit1;
    const char *bit2; // nullptr: line unreadable
    int revision;
};

void PrintTo(const RevisionCase &c, std::ostream *os) { *os << c.name; }

// "1", "0", "1" is 1 + 4 = 5. In the last row the missing line counts as 1 in bit 2, so 2 + 4 = 6.
const RevisionCase revision_cases[] = {
    {"all_low", "0", "0", "0", 0},
    {"one_zero_one", "1", "0", "1", 5},
    {"all_high", "1", "1", "1", 7},
    {"unreadable_counts_as_one", "0", "1", nullptr, 6},
};

class Revision : public BoardIo, public ::testing::WithParamInterface<RevisionCase> {};

TEST_P(Revision, LinesGiveTheNumber)
{
    const RevisionCase &c = GetParam();
    board.set_gpio_value(500, c.bit0);
    board.set_gpio_value(501, c.bit1);
    if (c.bit2) {
        board.set_gpio_value(502, c.bit2);
    } else {
        board.remove_gpio(502);
    }
    // The row with the missing line makes the code write to the error stream; capturing it keeps
    // that text out of the test output.
    testing::internal::CaptureStderr();
    EXPECT_EQ(hw_Board_Revision(), c.revision);
    testing::internal::GetCapturedStderr();
}

INSTANTIATE_TEST_SUITE_P(Table, Revision, ::testing::ValuesIn(revision_cases),
                         [](const ::testing::TestParamInfo<RevisionCase> &info) { return info.param.name; });

TEST_F(BoardIo, LedGpioInitDrivesInactiveLevels)
{
    // The heartbeat line, 32 + 22, starts high, so the 0 below shows that the init drove it to its
    // inactive level.
    board.add_gpio(54, "out", "1");
    hw_LED_GPIO_Init();
    EXPECT_EQ(board.gpio_value(54), "0");
    EXPECT_EQ(board.gpio_value(505), "0");
    EXPECT_EQ(board.gpio_direction(504), "out");
}

TEST_F(BoardIo, IioDeviceFoundByNameLastMatchWins)
{
    EXPECT_EQ(hw_IIO_Device_Find("TI-am335x-adc"), 0);
    EXPECT_EQ(hw_IIO_Device_Find("lsm6dsl"), -1);
    board.add_iio_device(2, "lsm6dsl_accel");
    board.add_iio_device(3, "lsm6dsl_gyro");
    // Both added names contain the text, and the path of device 3 sorts after that of device 2.
    EXPECT_EQ(hw_IIO_Device_Find("lsm6dsl"), 3);
    // The text may stand anywhere in the name, here at its end.
    EXPECT_EQ(hw_IIO_Device_Find("accel"), 2);
}

TEST_F(BoardIo, InputDeviceOpenedEvenWithoutAName)
{
    testing::internal::CaptureStderr();
    hw_Inputs_Init(); // a plain file answers no EVIOCGNAME
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("EVIOCGNAME: "), std::string::npos);
    struct pollfd *devices = nullptr;
    int count = 0;
    hw_Input_Devices_Get(&devices, &count);
    ASSERT_EQ(count, 1);
    EXPECT_GE(devices[0].fd, 0);
    EXPECT_EQ(devices[0].events, POLLIN);
    EXPECT_EQ(board.gpio_direction(33), "in");
    close(devices[0].fd);
    // Without -1 the next open in this process would close this number again, which may by then
    // belong to another file.
    devices[0].fd = -1;
}

TEST_F(BoardIo, OpeningTheInputDeviceAgainClosesTheEarlierDescriptor)
{
    // The count includes the "." and ".." entries and the descriptor opendir itself uses. These
    // are the same in both counts, so only the comparison means anything.
    auto open_descriptors = [] {
        int n = 0;
        if (DIR *dir = opendir("/proc/self/fd")) {
            while (readdir(dir) != nullptr) {
                ++n;
            }
            closedir(dir);
        }
        return n;
    };
    // Process set-up opens the key device, and the input manager's start opens it again.
    testing::internal::CaptureStderr();
    hw_Input_Devices_Open();
    int after_first = open_descriptors();
    hw_Input_Devices_Open();
    int after_second = open_descriptors();
    testing::internal::GetCapturedStderr();
    // A second open that kept the earlier descriptor would make this count one higher.
    EXPECT_EQ(after_second, after_first);
    struct pollfd *devices = nullptr;
    int count = 0;
    hw_Input_Devices_Get(&devices, &count);
    ASSERT_GE(devices[0].fd, 0);
    close(devices[0].fd);
    devices[0].fd = -1;
}

TEST_F(BoardIo, MissingInputDeviceLeavesMinusOne)
{
    remove_tree(board.root().path("/dev/input/event0"));
    testing::internal::CaptureStderr();
    hw_Input_Devices_Open();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("could not open input device: "), std::string::npos);
    struct pollfd *devices = nullptr;
    int count = 0;
    hw_Input_Devices_Get(&devices, &count);
    // The array exists even though the open failed, and its entry holds -1, which poll skips.
    EXPECT_EQ(devices[0].fd, -1);
}

} // namespace

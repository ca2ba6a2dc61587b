#include "hw_devices.h"

#include "clock.h"
#include "composition.h"
#include "fakeboard.h"
#include "parameter.h"
#include "parameter_accessors.h"
#include "power.h"

#include <ostream>

#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <unistd.h>
#include <vector>


namespace {

class BoardDevices : public ::testing::Test {
protected:
    void SetUp() override
    {
        composition_Hooks_Register(); // the pack and power functions behind the board layer's hooks
    }
    void TearDown() override { clock_Fake_Disable(); }
    FakeBoard board;
};

TEST_F(BoardDevices, AdcMeanOfFourSamplesToMillivolts)
{
    board.set_adc_raw(4, "1000\n1001\n1001\n1001\n");
    ASSERT_EQ(hw_ADC_Init(), 0);
    EXPECT_EQ(board.first_line("/sys/bus/iio/devices/iio:device0/scan_elements/in_voltage4_en"), "1");
    EXPECT_EQ(hw_ADC_Read_Raw(4), 1000u);
    EXPECT_EQ(hw_ADC_Read_mV(&hw_ADC_Battery), 18058u);
}

TEST_F(BoardDevices, AdcRescansAfterEndOfFile)
{
    board.set_adc_raw(5, "2000\n"); // sysfs gives one value per read from the start
    ASSERT_EQ(hw_ADC_Init(), 0);
    clock_Fake_Enable(0);
    EXPECT_EQ(hw_ADC_Read_Raw(5), 2000u);
    EXPECT_EQ(clock_Monotonic_ns(), 3u * 3000000u); // three rewinds, 3 ms apart
}

TEST_F(BoardDevices, AdcThatNeverYieldsGivesUpWithZero)
{
    board.set_adc_raw(4, "");
    ASSERT_EQ(hw_ADC_Init(), 0);
    clock_Fake_Enable(0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(hw_ADC_Read_mV(&hw_ADC_Battery), 0u);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("ADC Read"), std::string::npos);
}

TEST_F(BoardDevices, AdcWithoutDevice)
{
    remove_tree(board.root().path("/sys/bus/iio"));
    EXPECT_EQ(hw_ADC_Init(), -1);
}

struct PowerCase {
    const char *name;
    int battery_type;
    const char *battery_raw; // ADC samples of the battery input (channel 4)
    const char *charger_raw; // ... and of the charger-sense input (channel 5)
    int battery_voltage;     // 0.01 V
    int charger_voltage;
    bool keyswitch;
    bool charger;
};

void PrintTo(const PowerCase &c, std::ostream *os) { *os << c.name; }

// 665 raw is 12008 mV, 664 is 11990 mV; 167 raw is 3015 mV, 166 is 2997 mV.
const PowerCase power_cases[] = {
    {"keyswitch_just_on", BAT_TYPE_LEAD_ACID, "665\n", "0\n", 1200, 0, true, false},
    {"keyswitch_just_off", BAT_TYPE_LEAD_ACID, "664\n", "0\n", 1199, 0, false, false},
    {"charger_just_connected", BAT_TYPE_AGM, "0\n", "167\n", 0, 301, false, true},
    {"charger_just_not", BAT_TYPE_AGM, "0\n", "166\n", 0, 299, false, false},
    {"pack_type_offline_ignores_charger_sense", BAT_TYPE_LION_BMS, "1400\n", "1400\n", 2528, 2528, true, false},
    {"unreadable_reads_zero", BAT_TYPE_UNKNOWN, nullptr, nullptr, 0, 0, false, false},
};

class PowerInputs : public BoardDevices, public ::testing::WithParamInterface<PowerCase> {};

TEST_P(PowerInputs, FromTheAdcWhileNoPackIsOnline)
{
    const PowerCase &c = GetParam();
    if (c.battery_raw) {
        board.set_adc_raw(4, c.battery_raw);
        board.set_adc_raw(5, c.charger_raw);
    }
    ASSERT_EQ(hw_ADC_Init(), 0);
    power_Battery_Type_Set(c.battery_type);
    clock_Fake_Enable(0); // an empty input retries on the fake clock
    testing::internal::CaptureStderr();
    EXPECT_EQ(hw_Power_Battery_Voltage(), c.battery_voltage);
    EXPECT_EQ(hw_Power_Charger_Voltage(), c.charger_voltage);
    EXPECT_EQ(hw_Power_Keyswitch_Is_On(), c.keyswitch);
    EXPECT_EQ(hw_Power_Charger_Is_Connected(), c.charger);
    testing::internal::GetCapturedStderr();
    power_Battery_Type_Set(BAT_TYPE_UNKNOWN);
}

INSTANTIATE_TEST_SUITE_P(Table, PowerInputs, ::testing::ValuesIn(power_cases),
                         [](const ::testing::TestParamInfo<PowerCase> &info) { return info.param.name; });

TEST_F(BoardDevices, GadgetAttributesWrittenUnderTheRoot)
{
    make_dirs(board.root().path("/mnt/data"));
    ASSERT_EQ(parameter_Init(), 0);
    parameter_Set_USBPID(0x4A2);
    parameter_Set_Serial("SN-0042");
    parameter_Set_Model("T380");
    board.root().script("/bin/mount", "echo \"$@\" > \"$BOARD_ROOT/tmp/mount-args\"\n");
    make_dirs(board.root().path("/tmp"));
    EXPECT_EQ(hw_USB_Gadget_Setup(), 0);
    const std::string g = "/sys/kernel/config/usb_gadget/g1/";
    EXPECT_EQ(board.first_line("/tmp/mount-args"), "-t configfs none " + board.root().path("/sys/kernel/config"));
    EXPECT_EQ(board.root().read(g + "idProduct"), "0x4A2");
    EXPECT_EQ(board.root().read(g + "strings/0x409/serialnumber"), "SN-0042");
    EXPECT_EQ(board.root().read(g + "strings/0x409/manufacturer"), "Vorlund Company");
    EXPECT_EQ(board.root().read(g + "strings/0x409/product"), "T380");
    EXPECT_EQ(board.root().read(g + "configs/c.1/MaxPower"), "2");
    EXPECT_EQ(board.root().read(g + "functions/hid.0/report_length"), "64");
    std::string descriptor = board.root().read(g + "functions/hid.0/report_desc");
    ASSERT_EQ(descriptor.size(), 31u);
    EXPECT_EQ(static_cast<uint8_t>(descriptor[0]), 0x05);
    EXPECT_EQ(static_cast<uint8_t>(descriptor[30]), 0xC0);
    EXPECT_EQ(board.root().read(g + "functions/mass_storage.0/stall"), "1");
    EXPECT_TRUE(board.root().exists(g + "configs/c.1/hid.0/report_length")); // linked
    EXPECT_TRUE(board.root().exists(g + "configs/c.1/mass_storage.0/stall"));
    // A second set-up finds the tree: the creating steps fail, the rest still runs.
    EXPECT_NE(hw_USB_Gadget_Setup(), 0);
    make_dirs(board.root().path(g + "functions/mass_storage.0/lun.0")); // the kernel makes the first unit
    EXPECT_EQ(hw_USB_Mass_Storage_File_Set("/dev/mmcblk0p5"), 0);
    EXPECT_EQ(board.first_line(g + "functions/mass_storage.0/lun.0/file"), "/dev/mmcblk0p5");
    EXPECT_EQ(hw_USB_Mass_Storage_File_Set(""), 0);
    EXPECT_EQ(board.first_line(g + "functions/mass_storage.0/lun.0/file"), "");
    parameter_Deinit();
}

TEST_F(BoardDevices, BindWithoutHidNodeFails)
{
    make_dirs(board.root().path("/sys/kernel/config/usb_gadget/g1"));
    EXPECT_EQ(hw_USB_Gadget_Bind(), 1);
    EXPECT_FALSE(hw_USB_HID_Is_Open());
    EXPECT_EQ(board.first_line("/sys/kernel/config/usb_gadget/g1/UDC"), "musb-hdrc.0.auto");
}

TEST_F(BoardDevices, ConnectCheckActsAtMostEveryTwoSeconds)
{
    make_dirs(board.root().path("/sys/kernel/config/usb_gadget/g1"));
    board.root().write("/dev/hidg0", "");
    clock_Fake_Enable(1000ull * 1000000000ull);
    ASSERT_EQ(hw_USB_Gadget_Bind(), 0);
    ASSERT_TRUE(hw_USB_HID_Is_Open());
    const std::string base = "/sys/class/udc/musb-hdrc.0.auto/";
    board.root().write(base + "state", "not attached\n");
    hw_USB_Connect_Check();
    EXPECT_EQ(board.root().read(base + "soft_connect"), "connect");
    remove_tree(board.root().path(base + "soft_connect"));
    clock_Fake_Advance_ns(1999000000ull);
    hw_USB_Connect_Check(); // within 2 s: nothing read, nothing written
    EXPECT_FALSE(board.root().exists(base + "soft_connect"));
    clock_Fake_Advance_ns(1000000ull);
    hw_USB_Connect_Check();
    EXPECT_EQ(board.root().read(base + "soft_connect"), "connect");
    hw_USB_Gadget_Unbind();
    EXPECT_FALSE(hw_USB_HID_Is_Open());
    EXPECT_EQ(board.first_line("/sys/kernel/config/usb_gadget/g1/UDC"), "");
}

std::mutex received_mutex;
std::condition_variable received_cv;
std::vector<uint8_t> received;

void on_serial(const uint8_t *bytes, int count)
{
    std::lock_guard<std::mutex> guard(received_mutex);
    received.insert(received.end(), bytes, bytes + count);
    received_cv.notify_all();
}

TEST_F(BoardDevices, PropelPortCarriesBytesBothWays)
{
    int master = board.add_serial_port(4);
    received.clear();
    hw_Propel_UART_Open(on_serial);
    const uint8_t frame[10] = {0xA5, 1, 2, 3, 4, 5, 6, 7, 8, 0x5A};
    ASSERT_EQ(write(master, frame, sizeof frame), 10);
    {
        std::unique_lock<std::mutex> lock(received_mutex);
        ASSERT_TRUE(received_cv.wait_for(lock, std::chrono::seconds(10), [] { return received.size() >= 10; }));
        EXPECT_EQ(received, std::vector<uint8_t>(frame, frame + 10));
    }
    const uint8_t reply[3] = {9, 8, 7};
    EXPECT_EQ(hw_Propel_UART_Write(reply, 3), 3);
    uint8_t back[3] = {};
    pollfd p{master, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    ASSERT_EQ(read(master, back, 3), 3);
    EXPECT_EQ(back[0], 9);
    EXPECT_EQ(back[2], 7);
    hw_UART_Close(HW_PROPEL_PORT);
}

// Bytes per port, delivered by callbacks on the reader thread.
std::mutex ports_mutex;
std::condition_variable ports_cv;
std::vector<uint8_t> port_bytes[2];

void on_first(const uint8_t *bytes, int count)
{
    std::lock_guard<std::mutex> guard(ports_mutex);
    port_bytes[0].insert(port_bytes[0].end(), bytes, bytes + count);
    ports_cv.notify_all();
}

void on_second(const uint8_t *bytes, int count)
{
    std::lock_guard<std::mutex> guard(ports_mutex);
    port_bytes[1].insert(port_bytes[1].end(), bytes, bytes + count);
    ports_cv.notify_all();
}

// Waits (bounded) until the callback has received `size` bytes in all.
bool await_bytes(int callback, size_t size)
{
    std::unique_lock<std::mutex> lock(ports_mutex);
    return ports_cv.wait_for(lock, std::chrono::seconds(10), [&] { return port_bytes[callback].size() >= size; });
}

// The reader sleeps in one wait on its ports; an open or a close ends that wait at once, so a port
// opened while another one is watched is read without anything else happening on the line, a port
// reopened with another callback feeds that one, and while nothing arrives the reader stays asleep.
TEST_F(BoardDevices, SerialReaderFollowsOpensAndClosesAtOnce)
{
    int propel = board.add_serial_port(4);
    int other = board.add_serial_port(2);
    port_bytes[0].clear();
    port_bytes[1].clear();
    hw_UART_t first = {4, 1, 3, 0, 1, on_first, 1};
    hw_UART_Open(&first);
    ASSERT_EQ(write(propel, "ab", 2), 2);
    ASSERT_TRUE(await_bytes(0, 2));

    hw_UART_t second = {2, 1, 3, 0, 1, on_second, 1};
    hw_UART_Open(&second); // the reader waits on port 4 alone until told
    ASSERT_EQ(write(other, "xyz", 3), 3);
    ASSERT_TRUE(await_bytes(1, 3));

    hw_UART_Close(4);
    first.callback = on_second;
    hw_UART_Open(&first);
    ASSERT_EQ(write(propel, "cd", 2), 2);
    ASSERT_TRUE(await_bytes(1, 5));
    {
        std::lock_guard<std::mutex> guard(ports_mutex);
        EXPECT_EQ(std::string(port_bytes[0].begin(), port_bytes[0].end()), "ab");
        EXPECT_EQ(std::string(port_bytes[1].begin(), port_bytes[1].end()), "xyzcd");
    }

    // Nothing on the lines: no pass at all (a timed wait would come back thousands of times a second).
    uint64_t passes = hw_UART_Reader_Passes();
    usleep(100000);
    EXPECT_EQ(hw_UART_Reader_Passes(), passes);

    // With every port closed the reader waits for the next open.
    hw_UART_Close(2);
    hw_UART_Close(4);
    hw_UART_Open(&second);
    ASSERT_EQ(write(other, "r", 1), 1);
    ASSERT_TRUE(await_bytes(1, 6));
    hw_UART_Close(2);
}

// A line whose far end went away (the propel drive simulator ended) reads nothing for ever and
// would end every wait at once: the reader leaves it alone until it is opened again.
TEST_F(BoardDevices, SerialReaderLeavesAHungUpLineAlone)
{
    board.add_serial_port(4);
    port_bytes[0].clear();
    hw_UART_t port = {4, 1, 3, 0, 1, on_first, 1};
    hw_UART_Open(&port);
    uint64_t passes = hw_UART_Reader_Passes();
    board.hang_up_serial_port(4);
    usleep(100000);
    EXPECT_LE(hw_UART_Reader_Passes() - passes, 2u); // the hang-up seen once, not thousands of times

    int line = board.add_serial_port(4);
    hw_UART_Open(&port);
    ASSERT_EQ(write(line, "ok", 2), 2);
    EXPECT_TRUE(await_bytes(0, 2));
    hw_UART_Close(4);
}

TEST_F(BoardDevices, SerialSettingsAndInvalidSpeed)
{
    board.add_serial_port(2);
    hw_UART_t config = {2, 3, 3, 0, 1, nullptr, 1};
    testing::internal::CaptureStderr();
    hw_UART_Open(&config);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("UART Set Speed"), std::string::npos);
    hw_UART_Close(2);
    hw_UART_t missing = {3, 0, 3, 0, 1, on_serial, 1};
    testing::internal::CaptureStderr();
    hw_UART_Open(&missing);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("UART Device Open: "), std::string::npos);
    testing::internal::CaptureStderr();
    EXPECT_EQ(hw_UART_Write(3, "x", 1), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("could not write uart data"), std::string::npos);
}

TEST_F(BoardDevices, I2cFailuresAreReported)
{
    EXPECT_EQ(hw_I2C_Read(0x10), -1); // no bus device
    board.root().write("/dev/i2c-1", "");
    EXPECT_EQ(hw_I2C_Read(0x10), -1); // a file that is no bus: the transfer fails
    EXPECT_EQ(hw_I2C_Write(0x10, 1), 0);
}

struct BacklightCase {
    int on;
    const char *bl_power;
};

TEST_F(BoardDevices, BacklightAndConsole)
{
    const BacklightCase cases[] = {{1, "0"}, {0, "1"}, {2, "1"}};
    for (const BacklightCase &c : cases) {
        hw_Backlight_Power(c.on);
        EXPECT_EQ(board.root().read("/sys/class/backlight/lcd_backlight/bl_power"), c.bl_power) << c.on;
    }
    hw_Console_Blank_Disable();
    EXPECT_EQ(board.root().read("/dev/tty1"), "\033[9;0]");
    remove_tree(board.root().path("/sys/class/backlight"));
    testing::internal::CaptureStderr();
    hw_Backlight_Power(1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Could not open " + board.root().path("/sys/class/backlight/lcd_backlight/bl_power") + "\n");
}

} // namespace

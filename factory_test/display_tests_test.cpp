// The display and touch tests on the fake board: the frame buffer's bytes, the console and
// backlight files, and the touch tools as the board's command log records them.
#include "display_tests.h"

#include "console_fixture.h"
#include "fakeboard.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace fct_test;

namespace {

const char BLANK_NEVER[] = "\x1b[9;0]";

class DisplayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        board.add_factory_test_extras();
        board.root().write("/sys/class/backlight/lcd_backlight/bl_power", "1\n");
    }
    void TearDown() override
    {
        for (const char *name : {"TSLIB_CALIBFILE", "TSLIB_CONFFILE", "TSLIB_CONSOLEDEVICE", "TSLIB_FBDEVICE",
                                 "TSLIB_TSDEVICE", "TSLIB_PLUGINDIR"}) {
            unsetenv(name);
        }
    }

    std::string run(Menu &node)
    {
        ConsoleCapture console;
        node.run();
        return console.output();
    }

    void expect_screen_awake()
    {
        EXPECT_EQ(board.get("/dev/tty1"), BLANK_NEVER);
        EXPECT_EQ(board.get("/sys/class/backlight/lcd_backlight/brightness"), "10");
        EXPECT_EQ(board.get("/sys/class/backlight/lcd_backlight/bl_power"), "0");
    }

    FakeBoard board;
};

// The four bytes of a pixel in the frame buffer file, as hexadecimal text.
std::string pixel(const std::string &frame, int row, int column)
{
    size_t at = (size_t(row) * 800 + size_t(column)) * 4;
    if (at + 4 > frame.size()) {
        return "missing";
    }
    char text[16];
    snprintf(text, sizeof text, "%02x%02x%02x%02x", uint8_t(frame[at]), uint8_t(frame[at + 1]), uint8_t(frame[at + 2]),
             uint8_t(frame[at + 3]));
    return text;
}

TEST_F(DisplayTest, TheBarsFillTheFrameBufferToTheBandEdges)
{
    MenuLcdTest lcd("Test LCD");
    EXPECT_EQ(run(lcd), "Display should show red-green-blue bars\n");
    std::string frame = board.get("/dev/fb0");
    ASSERT_EQ(frame.size(), 800u * 480u * 4u);
    const struct {
        int column;
        const char *bytes; // little-endian 0x00RRGGBB
    } edges[] = {
        {0, "0000ff00"},   {265, "0000ff00"}, // red
        {266, "00ff0000"}, {531, "00ff0000"}, // green
        {532, "ff000000"}, {797, "ff000000"}, // blue
        {798, "00000000"}, {799, "00000000"}, // the black strip
    };
    for (int row : {0, 1, 240, 479}) {
        for (const auto &edge : edges) {
            EXPECT_EQ(pixel(frame, row, edge.column), edge.bytes) << "row " << row << " column " << edge.column;
        }
    }
    EXPECT_EQ(board.get("/sys/class/graphics/fbcon/cursor_blink"), "0");
    expect_screen_awake();
}

TEST_F(DisplayTest, WithoutTheFrameBufferTheTestFailsAndTheScreenIsLitAllTheSame)
{
    unlink(board.root().path("/dev/tty1").c_str());
    unlink(board.root().path("/dev/fb0").c_str());
    MenuLcdTest lcd("Test LCD");
    EXPECT_EQ(run(lcd), "Display should show red-green-blue bars\n"
                        "Test LCD=FAILED: cannot open /dev/fb0: No such file or directory\n");
    EXPECT_FALSE(board.root().exists("/dev/tty1"));
    EXPECT_FALSE(board.root().exists("/dev/fb0"));
    EXPECT_EQ(board.get("/sys/class/backlight/lcd_backlight/brightness"), "10");
    EXPECT_EQ(board.get("/sys/class/backlight/lcd_backlight/bl_power"), "0");
}

TEST_F(DisplayTest, TheTouchToolsRunWithTheirEnvironment)
{
    const std::string environment = "TSLIB_CALIBFILE=/etc/pointercal\n"
                                    "TSLIB_CONFFILE=/etc/ts.conf\n"
                                    "TSLIB_CONSOLEDEVICE=none\n"
                                    "TSLIB_FBDEVICE=/dev/fb0\n"
                                    "TSLIB_PLUGINDIR=/usr/lib/ts\n"
                                    "TSLIB_TSDEVICE=/dev/input/event1\n";
    ASSERT_EQ(getenv("TSLIB_TSDEVICE"), nullptr);

    MenuTsTest test("Test Touchscreen");
    EXPECT_EQ(run(test), "Touch 'Quit' on the screen to exit\nTest Touchscreen=OK\n");
    expect_screen_awake();
    EXPECT_EQ(board.get("/tmp/commands.log"), board.folder() + "/bin/ts_test \n" + environment);
    // The settings stay with the tool for the tools it runs later.
    EXPECT_STREQ(getenv("TSLIB_TSDEVICE"), "/dev/input/event1");

    unlink(board.root().path("/tmp/commands.log").c_str());
    board.root().write("/dev/tty1", "");
    board.root().write("/sys/class/backlight/lcd_backlight/bl_power", "1\n");
    MenuTsCalibrate calibrate("Calibrate Touchscreen");
    EXPECT_EQ(run(calibrate), "Calibrate Touchscreen=OK\n");
    expect_screen_awake();
    EXPECT_EQ(board.get("/tmp/commands.log"), board.folder() + "/bin/ts_calibrate \n" + environment);
}

TEST_F(DisplayTest, ATouchToolThatFailsOrIsMissingIsReported)
{
    const struct {
        const char *name;
        const char *script; // nullptr: no tool
        const char *test_printed;
        const char *calibrate_printed;
    } cases[] = {
        {"no tool", nullptr, "Test Touchscreen=FAILED: could not start /bin/ts_test\n",
         "Calibrate Touchscreen=FAILED: could not start /bin/ts_calibrate\n"},
        {"a tool that fails", "exit 3", "Test Touchscreen=FAILED: /bin/ts_test ended with status 3\n",
         "Calibrate Touchscreen=FAILED: /bin/ts_calibrate ended with status 3\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const char *tool : {"/bin/ts_test", "/bin/ts_calibrate"}) {
            unlink(board.root().path(tool).c_str());
            if (c.script != nullptr) {
                board.root().script(tool, c.script);
            }
        }
        MenuTsTest test("Test Touchscreen");
        EXPECT_EQ(run(test), std::string("Touch 'Quit' on the screen to exit\n") + c.test_printed);
        expect_screen_awake();
        MenuTsCalibrate calibrate("Calibrate Touchscreen");
        EXPECT_EQ(run(calibrate), c.calibrate_printed);
    }
    // Without a backlight the screen cannot be lit: that is the failure, whatever the tool does.
    unlink(board.root().path("/sys/class/backlight/lcd_backlight/brightness").c_str());
    MenuTsCalibrate calibrate("Calibrate Touchscreen");
    EXPECT_EQ(run(calibrate), "Calibrate Touchscreen=FAILED: cannot write /sys/class/backlight/lcd_backlight/brightness: "
                              "No such file or directory\n");
}

} // namespace

// GPIO pins on a temporary board root: export only of a pin whose attributes do not read, the
// direction of a pin exported here, a pin exported before left as it is, and the value reads and
// writes (appended, as the kernel takes them).
#include "gpio_hw.h"

#include "testsupport.h"

#include <gtest/gtest.h>


namespace {

const char *const gpio = "/sys/class/gpio";

TEST(GpioHw, ExportsAMissingPinAndMakesItAnOutput)
{
    TempBoardRoot root;
    // The pin's folder as the kernel makes it on export, before its attributes read.
    make_dirs(root.path("/sys/class/gpio/gpio28"));
    Gpio_Hw pin(28, 1);
    EXPECT_EQ(root.read("/sys/class/gpio/export"), "28");
    EXPECT_EQ(root.read("/sys/class/gpio/gpio28/direction"), "out");

    EXPECT_EQ(pin.write(5), 0);
    EXPECT_EQ(pin.write(0), 0);
    EXPECT_EQ(root.read("/sys/class/gpio/gpio28/value"), "10");
}

TEST(GpioHw, APinExportedBeforeKeepsItsDirection)
{
    TempBoardRoot root;
    root.write("/sys/class/gpio/gpio58/direction", "in\n");
    root.write("/sys/class/gpio/gpio58/value", "1\n");
    Gpio_Hw pin(58, 1);
    EXPECT_EQ(root.read("/sys/class/gpio/gpio58/direction"), "in\n");
    EXPECT_FALSE(root.exists("/sys/class/gpio/export"));
}

TEST(GpioHw, ReadsTheValueFile)
{
    const struct {
        const char *content;
        int expected;
        const char *message;
    } rows[] = {
        {"1\n", 1, ""},
        {"0\n", 0, ""},
        {"1", 1, ""},
        {"x\n", -1, "Pin <59>, unknown characters <x>."},
        {"", -1, "Pin <59>, unknown characters <>."},
    };
    for (const auto &row : rows) {
        TempBoardRoot root;
        root.write("/sys/class/gpio/gpio59/direction", "out\n");
        root.write("/sys/class/gpio/gpio59/value", row.content);
        Gpio_Hw pin(59, 1);
        LogCapture log;
        EXPECT_EQ(pin.read(), row.expected) << row.content;
        if (*row.message) {
            EXPECT_TRUE(log.contains(LOG_ERR, row.message)) << row.content;
        }
    }
}

TEST(GpioHw, FailuresAreLoggedAndReported)
{
    TempBoardRoot root;
    LogCapture log;
    // No GPIO folder at all: the export file cannot be written.
    Gpio_Hw pin(28, 1);
    EXPECT_TRUE(log.contains(LOG_ERR, "Failed to write pin <28> export."));
    EXPECT_EQ(pin.read(), -1);
    EXPECT_TRUE(log.contains(LOG_ERR, "Failed to read pin <28>."));
    EXPECT_EQ(pin.write(1), -1);
    EXPECT_TRUE(log.contains(LOG_ERR, "Failed to write pin <28>."));

    // Exported, but the pin never appears: its direction cannot be written.
    make_dirs(root.path(gpio));
    log.clear();
    EXPECT_EQ(pin.setup(1), -1);
    EXPECT_EQ(root.read("/sys/class/gpio/export"), "28");
    EXPECT_TRUE(log.contains(LOG_ERR, "Failed to write pin <28> direction."));
}

} // namespace

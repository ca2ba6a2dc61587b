// The low-side-driver LED devices on the fake board: switching through the board's outputs, the
// remembered state, and the fault latch on the shared fault input (active low).
#include "hw_sysfs.h"
#include "il_lsd.h"

#include "fakeboard.h"

#include <gtest/gtest.h>

namespace {

enum : unsigned {
    GPIO_LSD0 = 504, // reverse LED
    GPIO_LSD1 = 505, // forward LED
    GPIO_LSD0_1_FAULT = 508,
};

uint64_t whole(IL_Fault_Flags_t word) {
    return static_cast<uint64_t>(word.high) << 32 | word.low;
}

class Lsd : public ::testing::Test {
protected:
    FakeBoard board;
    void SetUp() override {
        board.set_gpio_value(GPIO_LSD0_1_FAULT, "1"); // no fault
        IL_LSD_Init();
    }
};

TEST_F(Lsd, DevicesSwitchTheirOutputsAndRememberTheState) {
    IL_LSD_Device_On(LSD_DEVICE_REVERSE_LED, 1);
    EXPECT_EQ(board.gpio_value(GPIO_LSD0), "1");
    EXPECT_EQ(board.gpio_value(GPIO_LSD1), "0");
    EXPECT_EQ(IL_LSD_Device_Active(LSD_DEVICE_REVERSE_LED), 1);
    EXPECT_EQ(IL_LSD_Device_Active(LSD_DEVICE_FORWARD_LED), 0);

    IL_LSD_Device_On(LSD_DEVICE_FORWARD_LED, 5); // any non-zero value drives the output high
    EXPECT_EQ(board.gpio_value(GPIO_LSD1), "1");
    EXPECT_EQ(IL_LSD_Device_Active(LSD_DEVICE_FORWARD_LED), 5);
    IL_LSD_Device_On(LSD_DEVICE_REVERSE_LED, 0);
    EXPECT_EQ(board.gpio_value(GPIO_LSD0), "0");
    EXPECT_EQ(IL_LSD_Device_Active(LSD_DEVICE_REVERSE_LED), 0);

    IL_LSD_Init();
    EXPECT_EQ(IL_LSD_Device_Active(LSD_DEVICE_FORWARD_LED), 0);
}

TEST_F(Lsd, UnknownDevicesActLikeTheEmptyRow) {
    for (uint32_t device : {0u, 3u, 7u, 0xFFFFFFFFu}) {
        IL_LSD_Device_On(device, 1);
        EXPECT_EQ(IL_LSD_Device_Active(device), 0) << device;
    }
    EXPECT_EQ(board.gpio_value(GPIO_LSD0), "0");
    EXPECT_EQ(board.gpio_value(GPIO_LSD1), "0");
    board.set_gpio_value(GPIO_LSD0_1_FAULT, "0");
    EXPECT_EQ(whole(IL_LSD_Device_Fault_Status(7)), 0u);
}

TEST_F(Lsd, AFaultOnTheSharedInputLatchesGenericFaultUntilInit) {
    EXPECT_EQ(whole(IL_LSD_Device_Fault_Status(LSD_DEVICE_FORWARD_LED)), 0u);

    IL_LSD_Device_On(LSD_DEVICE_FORWARD_LED, 1); // active: still the shared input's fault bit
    board.set_gpio_value(GPIO_LSD0_1_FAULT, "0");
    EXPECT_EQ(whole(IL_LSD_Device_Fault_Status(LSD_DEVICE_FORWARD_LED)), 1ull << GENERIC_FAULT);
    board.set_gpio_value(GPIO_LSD0_1_FAULT, "1");
    EXPECT_EQ(whole(IL_LSD_Device_Fault_Status(LSD_DEVICE_FORWARD_LED)), 1ull << GENERIC_FAULT);
    // The other device has not looked yet: its word is still clear until it samples.
    EXPECT_EQ(whole(IL_LSD_Device_Fault_Status(LSD_DEVICE_REVERSE_LED)), 0u);

    IL_LSD_Init();
    EXPECT_EQ(whole(IL_LSD_Device_Fault_Status(LSD_DEVICE_FORWARD_LED)), 0u);
}

TEST_F(Lsd, ALatchedFaultIsNotSampledAgain) {
    board.set_gpio_value(GPIO_LSD0_1_FAULT, "0");
    EXPECT_EQ(whole(IL_LSD_Device_Fault_Status(LSD_DEVICE_REVERSE_LED)), 1ull << GENERIC_FAULT);
    // With the fault line gone a sample would fail; the latched word needs none.
    board.remove_gpio(GPIO_LSD0_1_FAULT);
    EXPECT_EQ(whole(IL_LSD_Device_Fault_Status(LSD_DEVICE_REVERSE_LED)), 1ull << GENERIC_FAULT);
}

} // namespace

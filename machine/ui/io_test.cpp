// Names and numbers of the input slots: log names, key names and the key codes that feed the
// keypad slots, and the slot table the board layer shares.
#include "inputs_table.h"
#include "io.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One expected row. The log name and the key name are kept apart because they differ for slots 7
// and 8: the input lookup gives "unknown" there while the key lookup still names the key.
struct Slot {
    int slot;
    const char *label;
    const char *log_name;
    int key_code; // 0: not a key
    const char *key_name;
};

const Slot slots[] = {
    {0, "IN_DOWN_PRESSURE_ADJUST", "down pressure adjust", 23, "down pressure adjust"},
    {1, "IN_SOLUTION_FLOW_ADJUST", "solution flow adjust", 24, "solution flow adjust"},
    {2, "IN_PRESET_1", "preset 1", 46, "preset 1"},
    {3, "IN_PRESET_2", "preset 2", 35, "preset 2"},
    {4, "IN_DETERGENT_DISPENSE", "detergent dispense", 49, "detergent dispense"},
    {5, "IN_FAN_QUIET", "fan quiet", 36, "fan quiet"},
    {6, "IN_IONYX_SWITCH", "ionyx switch", 18, "ionyx switch"},
    {7, "IN_PAD_CHANGE", "unknown", 30, "pad change"},
    {8, "IN_VAC_FAN", "unknown", 33, "vac fan"},
    {9, "IN_ONE_STEP", "one step", 38, "one step"},
    {10, "J7-03 IN_SW_1", "unknown", 0, nullptr},
    {11, "J7-01 IN_SW_3", "unknown", 0, nullptr},
    {12, "J7-02 IN_SW_5", "unknown", 0, nullptr},
    {13, "J7-04 IN_SW_6", "unknown", 0, nullptr},
    {14, "J4-04 IN_BAIL_SWITCH", "bail switch", 0, nullptr},
    {15, "IN_UNUSED", "unknown", 0, nullptr},
    {16, "IN_OPERATOR_PRESENCE", "operator presence", 0, nullptr},
    {17, "IN_ESTOP", "estop", 0, nullptr},
    {18, "IN_PROPEL_FORWARD", "propel forward", 0, nullptr},
    {19, "IN_PROPEL_REVERSE", "propel reverse", 0, nullptr},
    {20, "IN_ACTUATOR_SWITCH_1", "actuator switch 1", 0, nullptr},
    {21, "IN_ACTUATOR_SWITCH_2", "actuator switch 2", 0, nullptr},
    {22, "IN_ABW_TANK_EMPTY", "abw tank empty", 0, nullptr},
    {23, "IN_ABW_PRESSURE", "abw pressure", 0, nullptr},
    {24, "IN_ABW_INPUT_24", "unknown", 0, nullptr},
};

TEST(InputNames, EverySlot)
{
    // Ties the list above to the size of the shared table, so a row added there fails here until
    // it is listed. It is an ASSERT because the loop indexes the table by these slots.
    ASSERT_EQ(sizeof slots / sizeof slots[0], static_cast<size_t>(INPUTS_SLOT_CONFIG_ROWS));
    for (const Slot &s : slots) {
        SCOPED_TRACE(s.slot);
        EXPECT_STREQ(inputs_Slot_Config_Table[s.slot].name, s.label);
        EXPECT_STREQ(io_Input_Name(s.slot), s.log_name);
        // Slots 10 to 24 have key code 0 and are skipped: no key feeds them, and looking up code 0
        // would only write the complaint.
        if (s.key_code != 0) {
            EXPECT_EQ(io_Key_Code_To_Input(s.key_code), s.slot);
            EXPECT_STREQ(io_Key_Name(s.key_code), s.key_name);
        }
        // The board layer reads the switch lines of slots 10 to 14 from the same rows.
        EXPECT_EQ(inputs_Slot_Config_Table[s.slot].gpio != nullptr, s.slot >= 10 && s.slot <= 14);
    }
    // The numbers just outside 0..24 on both sides must give the fallback name.
    EXPECT_STREQ(io_Input_Name(-1), "unknown");
    EXPECT_STREQ(io_Input_Name(25), "unknown");
}

TEST(InputNames, SwitchLinesAreTheBoardsGpios)
{
    // Expected line numbers, base plus offset, for slots 10 to 14 in order; slot 13 takes entry 3,
    // which is 38.
    const unsigned gpios[] = {33, 35, 37, 38, 48};
    for (int slot = 10; slot <= 14; ++slot) {
        const hw_GPIO_t *gpio = inputs_Slot_Config_Table[slot].gpio;
        // ASSERT stops the test here, since the next line dereferences the pointer.
        ASSERT_NE(gpio, nullptr);
        EXPECT_EQ(gpio->base + gpio->offset, gpios[slot - 10]);
    }
}

TEST(InputNames, UnknownKeyCodeComplainsOnStandardError)
{
    for (int code : {0, 1, 28, 255, -4}) {
        SCOPED_TRACE(code);
        // Capture starts before both lookups and is read once after them, so the text must be the
        // complaint twice, one line from each lookup.
        testing::internal::CaptureStderr();
        EXPECT_EQ(io_Key_Code_To_Input(code), -1);
        EXPECT_STREQ(io_Key_Name(code), "");
        std::string line = "don't know what to do with key code: " + std::to_string(code) + "\n";
        EXPECT_EQ(testing::internal::GetCapturedStderr(), line + line);
    }
}

} // namespace

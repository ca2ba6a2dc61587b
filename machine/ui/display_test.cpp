// The display setters on a fake board with the real parameter store, the real LED manager and,
// for the colour display, the real GUI link over message queues of the board root: the test reads
// "tarvel_OUT" as the GUI engine would. To see what a call sent (or that it sent nothing) the test
// sends a marker message after it and collects everything up to the marker.
#include "display.h"

#include "composition.h"
#include "fakeboard.h"
#include "guiio.h"
#include "hw_devices.h"
#include "imgmgr.h"
#include "led.h"
#include "log.h"
#include "parameter.h"
#include "parameter_accessors.h"
#include "power.h"
#include "tarvel.h"
#include "tarvel_fixture.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

// Every slot starts a case in this mode, so that "left alone" shows.
constexpr int UNTOUCHED = LED_MODE_WINK;

// A sent GUI message as "id: bytes" in hex, e.g. "1: 02 00 00 00".
std::string describe(uint16_t id, const uint8_t *data, size_t size)
{
    std::string text = std::to_string(id) + ":";
    for (size_t i = 0; i < size; ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, " %02X", data[i]);
        text += byte;
    }
    return text;
}

char mode_letter(int mode)
{
    switch (mode) {
    case LED_MODE_OFF:
        return '-';
    case LED_MODE_ON:
        return 'O';
    case LED_MODE_FLASH:
        return 'F';
    case LED_MODE_SLOW_FLASH:
        return 's';
    case LED_MODE_FAST_FLASH:
        return 'f';
    case LED_MODE_DOUBLE_FLASH:
        return 'D';
    case LED_MODE_SLOWEST_FLASH:
        return 'S';
    case UNTOUCHED:
        return 'w';
    default:
        return '?';
    }
}

class Display : public ::testing::Test {
protected:
    void SetUp() override
    {
        composition_Hooks_Register(); // the service rooms' functions behind the hooks
        make_dirs(board.root().path("/mnt/data"));
        make_dirs(board.root().path("/run"));
        ASSERT_EQ(parameter_Init(), 0);
        led_Set_Override(0);
        led_Init(0);
        power_Battery_Type_Set(BAT_TYPE_LEAD_ACID);
        display_Forget();
        untouch_all();
    }
    void TearDown() override
    {
        gui_link_remove(gui_out);
        parameter_Deinit();
    }

    static void untouch_all()
    {
        for (int slot = 0; slot < LED_SLOT_COUNT; ++slot) {
            led_Set(slot, UNTOUCHED, 0);
        }
    }

    // Starts the GUI link with the test as the engine; with colour true the machine has the
    // colour display.
    void link(bool colour)
    {
        ASSERT_EQ(parameter_Set_ColorLCD_Installed(colour), PARAMETER_OK);
        gui_out = gui_engine_open();
        ASSERT_NE(gui_out, nullptr);
    }

    // Every message sent since the last call, in order.
    std::vector<std::string> sent()
    {
        std::vector<std::string> messages;
        for (const GuiMessage &m : gui_sent_messages(gui_out)) {
            messages.push_back(describe(m.id, m.data.data(), m.data.size()));
        }
        return messages;
    }

    // Modes of slots as letters (see mode_letter).
    static std::string modes(const std::vector<int> &slots)
    {
        std::string text;
        for (int slot : slots) {
            text += mode_letter(led_Get_Mode(slot));
        }
        return text;
    }
    // The bar BATTERY_1 .. BATTERY_5.
    static std::string bar() { return modes({6, 7, 8, 9, 10}); }

    FakeBoard board;
    LogCapture log;
    guiio_Channel_t *gui_out = nullptr;
};

using Strings = std::vector<std::string>;

// Membrane indicators ------------------------------------------------------------------------

struct LedRow {
    const char *name;
    std::function<void()> call;
    std::vector<std::pair<int, int>> expected; // slot, mode; every other slot stays untouched
};

TEST_F(Display, MembraneIndicatorsSetTheirSlotsAndNothingElse)
{
    const int OFF = LED_MODE_OFF, ON = LED_MODE_ON, FLASH = LED_MODE_FLASH, SLOW = LED_MODE_SLOW_FLASH,
              FAST = LED_MODE_FAST_FLASH;
    const LedRow rows[] = {
        {"one step on", [] { display_One_Step(2); }, {{30, ON}}},
        {"one step refused", [] { display_One_Step(5); }, {{30, FAST}}},
        {"one step unknown value", [] { display_One_Step(4); }, {}},
        {"vacuum off", [] { display_Vacuum(3); }, {{34, OFF}}},
        {"brush eject 1", [] { display_Brush_Eject(1); }, {{47, FLASH}}},
        {"brush eject 4", [] { display_Brush_Eject(4); }, {{47, ON}}},
        {"brush eject 6", [] { display_Brush_Eject(6); }, {{47, FAST}}},
        {"brush eject 7", [] { display_Brush_Eject(7); }, {{47, OFF}}},
        {"brush eject above 7", [] { display_Brush_Eject(8); }, {}},
        {"propel select", [] { display_Propel_Direction(2); }, {{2, SLOW}, {3, SLOW}}},
        {"propel alert", [] { display_Propel_Direction(4); }, {{2, FAST}, {3, FAST}}},
        {"propel forward", [] { display_Propel_Direction(6); }, {{2, ON}, {3, OFF}}},
        {"propel reverse", [] { display_Propel_Direction(7); }, {{2, OFF}, {3, ON}}},
        {"propel unknown", [] { display_Propel_Direction(5); }, {}},
        {"quiet icon off", [] { display_Quiet(0); }, {{29, OFF}}},
        {"quiet active", [] { display_Quiet(2); }, {{28, ON}}},
        {"down pressure 1 reduced", [] { display_Down_Pressure(1, 6); },
         {{14, LED_MODE_SLOWEST_FLASH}, {15, OFF}, {16, OFF}}},
        {"down pressure 2", [] { display_Down_Pressure(2, 1); }, {{14, ON}, {15, ON}, {16, ON}}},
        {"down pressure 4", [] { display_Down_Pressure(4, 1); }, {{14, OFF}, {15, OFF}, {16, OFF}}},
        {"flow 2", [] { display_Flow(2, 1); }, {{20, ON}, {21, ON}, {22, OFF}}},
        {"flow 0", [] { display_Flow(0, 0); }, {{20, OFF}, {21, OFF}, {22, OFF}}},
        {"speed 0", [] { display_Speed(0); }, {{6, ON}, {7, OFF}, {8, OFF}, {9, OFF}, {10, OFF}}},
        {"speed 3", [] { display_Speed(3); }, {{6, ON}, {7, ON}, {8, ON}, {9, ON}, {10, OFF}}},
        {"speed 5", [] { display_Speed(5); }, {{6, OFF}, {7, OFF}, {8, OFF}, {9, OFF}, {10, OFF}}},
        {"preset 3", [] { display_Preset(3); }, {{25, ON}, {26, ON}}},
        {"preset low byte 2", [] { display_Preset(0x102); }, {{25, OFF}, {26, ON}, {27, OFF}}},
        {"watering 4", [] { display_Watering(4); }, {{31, FLASH}}},
        {"watering 8", [] { display_Watering(8); }, {{31, ON}}},
        {"watering 5", [] { display_Watering(5); }, {}},
        {"cell registered", [] { display_Cell(5); }, {{23, ON}}},
        {"cell searching", [] { display_Cell(2); }, {{23, OFF}}},
        {"ionyx 3", [] { display_Ionyx(3); }, {{17, OFF}, {18, OFF}, {19, OFF}, {45, ON}, {46, OFF}}},
        {"ionyx 6", [] { display_Ionyx(6); }, {{17, OFF}, {18, OFF}, {19, FLASH}, {45, OFF}, {46, OFF}}},
        {"ionyx 10", [] { display_Ionyx(10); }, {{19, SLOW}, {45, SLOW}, {46, ON}}},
        {"ionyx 5", [] { display_Ionyx(5); }, {}},
        {"lock mode 1 of 2", [] { display_Lock_Mode(1, 2); }, {{10, ON}, {25, OFF}, {26, SLOW}, {34, OFF}}},
        {"lock mode 2 of 2", [] { display_Lock_Mode(2, 2); }, {{10, ON}, {25, OFF}, {26, OFF}, {34, ON}}},
        {"charge screen", [] { display_Charge_Screen(); }, {{6, OFF}, {7, OFF}, {8, SLOW}, {9, OFF}, {10, OFF}}},
        {"firmware leds target 12", [] { display_Firmware_LEDs(12, 1); },
         {{11, ON}, {6, ON}, {7, OFF}, {8, FLASH}, {9, OFF}, {10, FLASH}}},
        {"firmware leds target 2 done", [] { display_Firmware_LEDs(2, 0); },
         {{11, ON}, {6, ON}, {7, OFF}, {8, OFF}, {9, OFF}, {10, OFF}}},
        {"parking brake 2", [] { display_Parking_Brake(2); }, {{24, FLASH}}},
        {"bar code 19", [] { display_Bar_Code(19); }, {{6, ON}, {7, OFF}, {8, OFF}, {9, ON}, {10, ON}}},
        {"bar code 6 flashing", [] { display_Bar_Code_Flashing(6); },
         {{6, OFF}, {7, OFF}, {8, FLASH}, {9, FLASH}, {10, OFF}}},
    };
    for (const LedRow &row : rows) {
        SCOPED_TRACE(row.name);
        display_Forget();
        untouch_all();
        row.call();
        for (int slot = 0; slot < LED_SLOT_COUNT; ++slot) {
            int expected = UNTOUCHED;
            for (const auto &pair : row.expected) {
                if (pair.first == slot) {
                    expected = pair.second;
                }
            }
            EXPECT_EQ(led_Get_Mode(slot), expected) << "slot " << slot;
        }
    }
}

TEST_F(Display, MembraneLedsOfChangeCheckedSettersOnlyOnChangeOthersEveryCall)
{
    display_Quiet(0);
    led_Set(LED_QUIET_ICON, LED_MODE_ON, 0);
    display_Quiet(0);
    EXPECT_EQ(led_Get_Mode(LED_QUIET_ICON), LED_MODE_OFF);

    display_Flow(3, 1);
    led_Set(LED_FLOW_3, LED_MODE_OFF, 0);
    display_Flow(3, 1);
    EXPECT_EQ(led_Get_Mode(LED_FLOW_3), LED_MODE_ON);

    display_One_Step(2);
    led_Set(LED_ONE_STEP, LED_MODE_OFF, 0);
    display_One_Step(2);
    EXPECT_EQ(led_Get_Mode(LED_ONE_STEP), LED_MODE_OFF);
    display_One_Step(3);
    display_One_Step(2);
    EXPECT_EQ(led_Get_Mode(LED_ONE_STEP), LED_MODE_ON);

    display_Watering(1);
    led_Set(LED_ABW, LED_MODE_OFF, 0);
    display_Watering(1);
    EXPECT_EQ(led_Get_Mode(LED_ABW), LED_MODE_OFF);
}

TEST_F(Display, IonyxRedFlashesAgainstTheBlueOnesAtStatus8)
{
    display_Ionyx(8);
    EXPECT_EQ(modes({17, 18, 19, 45, 46}), "ssss-");
    do {
        led_Cycle(nullptr);
    } while (led_Phase() != 0);
    std::string blue, red;
    for (int i = 0; i < 16; ++i) {
        led_Cycle(nullptr);
        blue += led_Lit(LED_IONYX_WATER_BLUE_1) ? '1' : '0';
        red += led_Lit(LED_IONYX_WATER_RED) ? '1' : '0';
    }
    EXPECT_EQ(blue, "1111000011110000");
    EXPECT_EQ(red, "0000111100001111");
}

TEST_F(Display, PresetAndLockConfirmationsBlink)
{
    display_Preset_Saved(3);
    EXPECT_EQ(modes({25, 26, 27}), "OOw");
    EXPECT_EQ(led_Blink_Pending(LED_PRESET_1), 1);
    EXPECT_EQ(led_Blink_Pending(LED_PRESET_2), 1);

    untouch_all();
    display_Preset_Cleared(2);
    EXPECT_EQ(modes({25, 26, 27}), "-O-");
    EXPECT_EQ(led_Blink_Pending(LED_PRESET_1), 0);
    EXPECT_EQ(led_Blink_Pending(LED_PRESET_2), 1);

    untouch_all();
    display_Preset_Saved(4);
    EXPECT_EQ(modes({25, 26, 27}), "www");

    untouch_all();
    display_Lock_Mode_Saved(2);
    EXPECT_EQ(modes({10, 25, 26, 34}), "O--O");
    EXPECT_EQ(led_Blink_Pending(LED_VAC_FAN), 1);
}

TEST_F(Display, DetergentMembraneBlinkFlag)
{
    display_Detergent(5, 30);
    EXPECT_EQ(led_Get_Mode(LED_DETERGENT_ACTIVE), LED_MODE_SLOW_FLASH);
    display_Detergent(5, 4);
    EXPECT_EQ(led_Get_Mode(LED_DETERGENT_ACTIVE), LED_MODE_FAST_FLASH);
    untouch_all();
    display_Detergent(5, 3); // already fast
    EXPECT_EQ(led_Get_Mode(LED_DETERGENT_ACTIVE), UNTOUCHED);

    display_Detergent(2, 30);
    EXPECT_EQ(led_Get_Mode(LED_DETERGENT_ACTIVE), LED_MODE_ON);
    display_Detergent(5, 30); // dispensing steadily: no slow flash
    EXPECT_EQ(led_Get_Mode(LED_DETERGENT_ACTIVE), LED_MODE_ON);
    display_Detergent(3, 0);
    EXPECT_EQ(led_Get_Mode(LED_DETERGENT_ACTIVE), LED_MODE_OFF);
    display_Detergent(6, 0);
    EXPECT_EQ(led_Get_Mode(LED_DETERGENT_ICON), LED_MODE_FLASH);
}

// Battery, charge and fault bars ----------------------------------------------------------------

struct BarRow {
    int type;
    int level;
    int cutoff;
    const char *bar; // BATTERY_1 .. BATTERY_5
};

TEST_F(Display, BatteryBarThresholds)
{
    // With a cut-off of 20 the thresholds of the other battery types are 60, 50, 40 and 30.
    const BarRow rows[] = {
        {BAT_TYPE_LEAD_ACID, 61, 20, "OOOOO"}, {BAT_TYPE_LEAD_ACID, 60, 20, "OOOO-"},
        {BAT_TYPE_LEAD_ACID, 51, 20, "OOOO-"}, {BAT_TYPE_LEAD_ACID, 50, 20, "OOO--"},
        {BAT_TYPE_LEAD_ACID, 41, 20, "OOO--"}, {BAT_TYPE_LEAD_ACID, 40, 20, "OO---"},
        {BAT_TYPE_LEAD_ACID, 31, 20, "OO---"}, {BAT_TYPE_LEAD_ACID, 30, 20, "O----"},
        {BAT_TYPE_LEAD_ACID, 21, 20, "O----"}, {BAT_TYPE_LEAD_ACID, 20, 20, "F----"},
        {BAT_TYPE_AGM, 71, 30, "OOOOO"},       {BAT_TYPE_AGM, 65, 30, "OOOO-"}, // mid 65, step 87
        {BAT_TYPE_AGM, 57, 30, "OOO--"},       {BAT_TYPE_AGM, 39, 30, "O----"},
        {BAT_TYPE_LION_BMS, 78, 20, "OOOOO"},  {BAT_TYPE_LION_BMS, 77, 20, "OOOO-"},
        {BAT_TYPE_LION_BMS, 55, 20, "OOOO-"},  {BAT_TYPE_LION_BMS, 54, 20, "OOO--"},
        {BAT_TYPE_LION_BMS, 32, 20, "OOO--"},  {BAT_TYPE_LION_BMS, 31, 20, "OO---"},
        {BAT_TYPE_LION_BMS, 11, 10, "OO---"},  {BAT_TYPE_LION_BMS, 10, 5, "O----"},
        {BAT_TYPE_LION_BMS, 9, 10, "F----"},
    };
    for (const BarRow &row : rows) {
        SCOPED_TRACE(std::to_string(row.type) + " " + std::to_string(row.level) + "/" + std::to_string(row.cutoff));
        power_Battery_Type_Set(row.type);
        display_Forget();
        untouch_all();
        display_Battery(row.level, row.cutoff);
        EXPECT_EQ(bar(), row.bar);
        // The service LED belongs to the fault display on lithium-ion packs.
        EXPECT_EQ(led_Get_Mode(LED_SERVICE_LED), row.type == BAT_TYPE_LION_BMS ? UNTOUCHED : LED_MODE_OFF);
    }
}

TEST_F(Display, BatteryBarDrawnOnChangeOfTheLevelOnly)
{
    display_Battery(70, 20);
    untouch_all();
    display_Battery(70, 50);
    EXPECT_EQ(bar(), "wwwww");
    display_Battery(45, 50);
    EXPECT_EQ(bar(), "F----");
}

struct ChargeRow {
    int type;
    int level;
    const char *bar;
};

TEST_F(Display, ChargeLevelOnTheMembrane)
{
    const ChargeRow rows[] = {
        {BAT_TYPE_LEAD_ACID, 100, "DDDDD"}, {BAT_TYPE_LION_BMS, 100, "DDDDD"}, {BAT_TYPE_LION_BMS, 78, "OOOOF"},
        {BAT_TYPE_LION_BMS, 77, "OOOF-"},   {BAT_TYPE_LION_BMS, 55, "OOOF-"},  {BAT_TYPE_LION_BMS, 54, "OOF--"},
        {BAT_TYPE_LION_BMS, 32, "OOF--"},   {BAT_TYPE_LION_BMS, 31, "OF---"},  {BAT_TYPE_LION_BMS, 11, "OF---"},
        {BAT_TYPE_LION_BMS, 10, "F----"},   {BAT_TYPE_LEAD_ACID, 0, "wwwww"},
    };
    for (const ChargeRow &row : rows) {
        SCOPED_TRACE(std::to_string(row.type) + " " + std::to_string(row.level));
        power_Battery_Type_Set(row.type);
        display_Forget();
        untouch_all();
        display_Charge_Level(row.level);
        EXPECT_EQ(bar(), row.bar);
    }

    // Other battery types: a running light over the bar, four lit and one dark gap.
    power_Battery_Type_Set(BAT_TYPE_LEAD_ACID);
    display_Charge_Level(40);
    for (int slot = LED_BATTERY_1; slot <= LED_BATTERY_5; ++slot) {
        EXPECT_EQ(led_In_Sequence(slot), 1) << slot;
    }
    led_Cycle(nullptr);
    int lit = 0;
    for (int slot = LED_BATTERY_1; slot <= LED_BATTERY_5; ++slot) {
        lit += led_Lit(slot);
    }
    EXPECT_EQ(lit, 4);
}

struct BlinkRow {
    uint16_t code;
    display_Blink_Action_t action;
    int bits;
};

// Rows of the blink-code table, written out from the table of codes.
TEST_F(Display, BlinkCodeTableAsData)
{
    const display_Blink_Action_t BAR = DISPLAY_BLINK_BAR, BAR_B1 = DISPLAY_BLINK_BAR_BATTERY_1,
                                 FLASH_B1 = DISPLAY_BLINK_FLASH_BATTERY_1, FLASH_B5 = DISPLAY_BLINK_FLASH_BATTERY_5;
    const BlinkRow rows[] = {
        {0x0101, BAR, 3},   {0x0171, BAR, 3},    {0x0102, BAR, 30},      {0x0175, BAR, 19},
        {0x0133, BAR, 19},  {0x0166, BAR, 29},   {0x0B17, BAR, 22},      {0x049D, BAR, 22},
        {0x0271, BAR, 2},   {0xF104, BAR, 13},   {0x0321, BAR, 9},       {0xFF00, BAR, 11},
        {0x0711, BAR, 10},  {0x0717, BAR, 16},   {0x0712, BAR, 20},      {0x0531, BAR, 4},
        {0x0524, BAR, 23},  {0x0539, BAR, 23},   {0x0536, BAR, 24},      {0x0641, BAR, 5},
        {0x0644, BAR, 25},  {0x0B02, BAR, 26},   {0x0B16, BAR, 26},      {0xFF20, BAR, 14},
        {0x09F0, BAR, 14},  {0x0714, BAR, 15},   {0x0900, BAR, 17},      {0x090F, BAR, 17},
        {0x0911, BAR, 17},  {0x0942, BAR, 17},   {0x0980, BAR, 17},      {0x09E3, BAR, 17},
        {0x0901, BAR, 7},   {0x09A7, BAR, 7},    {0x0902, BAR, 21},      {0x0907, BAR, 18},
        {0x09A9, BAR, 18},  {0x0B09, BAR, 18},   {0x0B11, BAR, 18},      {0x0910, BAR, 6},
        {0x1005, BAR, 6},   {0x0943, BAR, 27},   {0xF100, BAR, 28},      {0xF101, BAR, 12},
        {0xF102, BAR, 8},   {0xFFF0, BAR, 31},   {0x0D00, BAR_B1, 15},   {0x0D30, BAR_B1, 15},
        {0x0D35, BAR_B1, 15}, {0x0D0B, BAR_B1, 13}, {0x0D36, BAR_B1, 13}, {0x0D05, BAR_B1, 14},
        {0x0D3C, BAR_B1, 14}, {0x0D06, FLASH_B1, 1}, {0x0D3A, FLASH_B1, 1}, {0x0D34, FLASH_B1, 7},
        {0x8001, FLASH_B5, 30}, {0x8002, FLASH_B5, 2}, {0x0B00, DISPLAY_BLINK_WATERING_FLASH, 1},
        {0x0B05, DISPLAY_BLINK_WATERING_END, 0}, {0x0B08, DISPLAY_BLINK_WATERING_END, 0},
        {0x0700, DISPLAY_BLINK_IONYX_END, 0}, {0x0708, DISPLAY_BLINK_IONYX_END, 0},
        {0x0746, DISPLAY_BLINK_IONYX_END, 0}, {0x0729, DISPLAY_BLINK_END, 0}, {0x072B, DISPLAY_BLINK_END, 0},
        {0x0010, DISPLAY_BLINK_SERVICE_OFF_END, 0}, {0x0781, DISPLAY_BLINK_SERVICE_OFF_END, 0},
    };
    for (const BlinkRow &row : rows) {
        const display_Blink_Row_t *found = display_Blink_Code_Find(row.code);
        ASSERT_NE(found, nullptr) << std::hex << row.code;
        EXPECT_EQ(found->action, row.action) << std::hex << row.code;
        if (row.action != DISPLAY_BLINK_WATERING_END && row.action < DISPLAY_BLINK_IONYX_END) {
            EXPECT_EQ(found->bits, row.bits) << std::hex << row.code;
        }
    }
    for (uint16_t unlisted : {0x0000, 0x0100, 0x0B03, 0x0B10, 0x0D3D, 0x09E4, 0x0800, 0xFF10, 0x0701, 0x0B0A}) {
        EXPECT_EQ(display_Blink_Code_Find(unlisted), nullptr) << std::hex << unlisted;
    }

    // Every code has one row at most, and every bar code fits the bar.
    for (int code = 0; code <= 0xFFFF; ++code) {
        int rows_found = 0;
        for (int i = 0; i < display_Blink_Code_Count; ++i) {
            rows_found += code >= display_Blink_Codes[i].first && code <= display_Blink_Codes[i].last;
        }
        ASSERT_LE(rows_found, 1) << std::hex << code;
    }
    for (int i = 0; i < display_Blink_Code_Count; ++i) {
        EXPECT_LE(display_Blink_Codes[i].first, display_Blink_Codes[i].last) << i;
        EXPECT_LE(display_Blink_Codes[i].bits, 31) << i;
    }
}

struct FaultRow {
    int code;
    int warning;
    const char *bar;   // BATTERY_1 .. BATTERY_5
    char service_led;
};

TEST_F(Display, MembraneFaultBlinkCodes)
{
    // Only codes of the fault table above severity 4 reach the blink display.
    const FaultRow rows[] = {
        {0x0102, 0, "OOOO-", 'F'},
        {0x0101, 1, "---OO", 'F'},
        {0x0D00, 0, "OOOOO", 'F'},
        {0x0D06, 0, "O---F", 'F'},
        {0x0D34, 0, "O-FFF", 'F'},
        {0x8001, 0, "FFFFO", 'F'},
        {0x8002, 1, "---FO", 'F'},
        {0x0B00, 0, "----F", 'F'},
        {0xFF10, 0, "----O", 'F'}, // not in the blink table: bar code 1
        {0xFF10, 1, "F----", '-'}, // ... as a warning: as for 0, the bar redrawn at level 0
        {0x0727, 0, "F----", '-'}, // Ionyx codes end the display and redraw the bar
        {0x0781, 1, "F----", '-'},
        {0x0001, 0, "wwwww", 'w'}, // not in the fault table: severity 0
        {0xFFFF, 0, "wwwww", 'w'}, // severity 4
    };
    for (const FaultRow &row : rows) {
        SCOPED_TRACE(std::to_string(row.code) + (row.warning ? " warning" : ""));
        display_Forget();
        untouch_all();
        display_Fault(row.code, row.warning);
        EXPECT_EQ(bar(), row.bar);
        EXPECT_EQ(mode_letter(led_Get_Mode(LED_SERVICE_LED)), row.service_led);
    }
}

TEST_F(Display, FaultDisplayHoldsTheBarUntilItEnds)
{
    display_Battery(80, 20);
    display_Fault(0x0102, 0);
    EXPECT_EQ(bar(), "OOOO-");
    display_Battery(25, 20);
    EXPECT_EQ(bar(), "OOOO-");

    untouch_all();
    display_Fault(0x0102, 0); // the same code again: nothing
    EXPECT_EQ(bar(), "wwwww");
    EXPECT_EQ(led_Get_Mode(LED_SERVICE_LED), UNTOUCHED);

    display_Fault(0, 0);
    EXPECT_EQ(bar(), "F----");
    EXPECT_EQ(led_Get_Mode(LED_SERVICE_LED), LED_MODE_OFF);
    display_Battery(25, 20);
    EXPECT_EQ(bar(), "O----");
}

TEST_F(Display, EndOfAFaultRedrawsTheBarEvenAtLevelZero)
{
    // A machine whose battery level reads 0 (no keyswitch or charger source): the bar code of the
    // fault must not stay when the fault display ends.
    display_Battery(0, 20);
    display_Fault(0x0102, 0);
    EXPECT_EQ(bar(), "OOOO-");
    display_Fault(0x0728, 0);
    EXPECT_EQ(bar(), "F----");
    untouch_all();
    display_Battery(0, 20);
    EXPECT_EQ(bar(), "wwwww");
}

TEST_F(Display, LithiumBatteryLeavesTheServiceLedToTheFaultDisplay)
{
    power_Battery_Type_Set(BAT_TYPE_LION_BMS);
    display_Battery(9, 10);
    EXPECT_EQ(bar(), "F----");
    display_Fault(0x0727, 0);
    EXPECT_EQ(led_Get_Mode(LED_SERVICE_LED), LED_MODE_FLASH);
    EXPECT_EQ(bar(), "F----");
}

TEST_F(Display, IndicatorTestAndInit)
{
    display_Fault(0x0102, 0);
    untouch_all();
    display_Indicator_Test(1);
    for (int i = 0; i < display_Indicator_Test_Slot_Count; ++i) {
        EXPECT_EQ(led_Get_Mode(display_Indicator_Test_Slots[i]), LED_MODE_ON) << display_Indicator_Test_Slots[i];
    }
    EXPECT_EQ(display_Indicator_Test_Slot_Count, 37);
    EXPECT_EQ(modes({23, 24}), "--");
    // The option LEDs are the normal mode's to test.
    EXPECT_EQ(modes({12, 13, 16, 17, 18, 19, 28, 29, 45, 46, 47}), "wwwwwwwwwww");
    // The fault display was reset: the same fault shows again and the bar is the battery's.
    display_Battery(70, 20);
    EXPECT_EQ(bar(), "OOOOO");
    display_Fault(0x0102, 0);
    EXPECT_EQ(bar(), "OOOO-");

    untouch_all();
    display_Init();
    EXPECT_EQ(board.first_line("/sys/class/backlight/lcd_backlight/bl_power"), "1");
    for (int slot = 0; slot < LED_SLOT_COUNT; ++slot) {
        EXPECT_EQ(led_Get_Mode(slot), slot < 6 ? UNTOUCHED : LED_MODE_OFF) << slot;
    }
    display_All_LEDs(1);
    EXPECT_EQ(modes({5, 6, 30, 57}), "wOOO");
}

TEST_F(Display, FirmwareProgressLogsEachNewValueOnce)
{
    display_Firmware_Progress(2, 505);
    display_Firmware_Progress(2, 505);
    display_Firmware_Progress(2, 0);
    display_Firmware_Progress(0x11, 7);
    EXPECT_EQ(modes({11, 6, 9}), "OO-");
    int lines = 0;
    for (const std::string &text : log.texts()) {
        lines += text == "Firmware download (target 0x02) progress: 50.5%";
    }
    EXPECT_EQ(lines, 1);
    EXPECT_TRUE(log.contains(LOG_INFO, "Firmware download (target 0x11) progress: 0.7%"));
}

std::mutex g_install_mutex;
std::condition_variable g_install_changed;
bool g_install_started = false;
bool g_install_release = false;

int held_install(const char *name)
{
    std::unique_lock<std::mutex> lock(g_install_mutex);
    g_install_started = true;
    g_install_changed.notify_all();
    g_install_changed.wait(lock, [] { return g_install_release; });
    lock.unlock();
    imgmgr_Set_Status(name, IMG_STATUS_OK);
    return 0;
}

// An image applied on the charger installs itself without the firmware display.
TEST_F(Display, FirmwareDisplayIsQuietWhileAnImageAppliesOnTheCharger)
{
    make_dirs(board.root().path("/tmp"));
    ASSERT_EQ(imgmgr_Stage_Prepare(), 0);
    board.root().write("/tmp/fotaStage/scrub.bin", "image");
    imgmgr_Reset();
    imgmgr_Set_Status("ScrubController", IMG_STATUS_OK);
    ASSERT_EQ(imgmgr_Queue_Update("ScrubController", "/tmp/fotaStage/scrub.bin"), IMGMGR_UPDATE_QUEUED);
    imgmgr_Apply_Routine_Set("ScrubController", held_install);
    imgmgr_Task_Step(POWER_SOURCE_CHARGER);
    {
        std::unique_lock<std::mutex> lock(g_install_mutex);
        ASSERT_TRUE(g_install_changed.wait_for(lock, std::chrono::seconds(30), [] { return g_install_started; }));
    }
    const struct {
        const char *name;
        bool charger;
        bool shown;
    } cases[] = {{"on the charger", true, false}, {"off the charger", false, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        board.set_adc_raw(hw_ADC_Battery.channel, "1400\n");
        board.set_adc_raw(hw_ADC_Charger_Sense.channel, c.charger ? "1400\n" : "0\n");
        power_Init();
        ASSERT_EQ(power_Source() == POWER_SOURCE_CHARGER, c.charger);
        untouch_all();
        log.clear();
        display_Firmware_Progress(2, 505);
        display_Firmware_State(2, 1);
        display_Firmware_LEDs(2, 1);
        EXPECT_EQ(modes({11, 6, 9}), c.shown ? "OOF" : "www");
        EXPECT_EQ(log.contains(LOG_INFO, "Firmware download (target 0x02) progress: 50.5%"), c.shown);
    }
    {
        std::lock_guard<std::mutex> guard(g_install_mutex);
        g_install_release = true;
        g_install_changed.notify_all();
    }
    imgmgr_Reset();
}

// Colour display --------------------------------------------------------------------------------

struct GuiRow {
    const char *name;
    std::function<void()> calls;
    Strings messages;
};

TEST_F(Display, ColourSettersSendOnlyOnChange)
{
    link(true);
    ASSERT_EQ(parameter_Set_CellSignalStrength(17), PARAMETER_OK);
    const GuiRow rows[] = {
        {"one step twice", [] { display_One_Step(2); display_One_Step(2); }, {"1: 02 00 00 00"}},
        {"vacuum", [] { display_Vacuum(2); display_Vacuum(2); display_Vacuum(5); },
         {"61: 02 00 00 00", "61: 05 00 00 00"}},
        {"brush eject", [] { display_Brush_Eject(7); display_Brush_Eject(7); }, {"58: 07 00 00 00"}},
        {"quiet, then the login's -1", [] { display_Quiet(3); display_Quiet(3); display_Quiet(-1); },
         {"34: 03 00 00 00", "34: FF FF FF FF"}},
        {"down pressure level and mode", [] { display_Down_Pressure(2, 6); display_Down_Pressure(2, 6);
                                              display_Down_Pressure(2, 1); },
         {"4: 02 00 00 06", "4: 02 00 00 01"}},
        {"flow", [] { display_Flow(3, 1); display_Flow(3, 1); }, {"3: 03 00 00 01"}},
        {"speed", [] { display_Speed(4); display_Speed(4); }, {"41: 04 00 00 00"}},
        {"preset starts at 255, low byte", [] { display_Preset(255); display_Preset(0x103); display_Preset(3); },
         {"39: 03 00 00 00"}},
        {"preset saved every call", [] { display_Preset_Saved(2); display_Preset_Saved(2); },
         {"40: 02 00 00 00", "40: 02 00 00 00"}},
        {"preset cleared sends nothing", [] { display_Preset_Cleared(2); }, {}},
        {"magnetic head starts at 0", [] { display_Magnetic_Head(0); display_Magnetic_Head(1); },
         {"60: 01 00 00 00"}},
        {"operator presence", [] { display_Operator_Presence(1); display_Operator_Presence(1); },
         {"59: 01 00 00 00"}},
        {"cell", [] { display_Cell(1); display_Cell(5); display_Cell(2); display_Cell(0); },
         {"37: 11 00 00 00", "37: FF 00 00 00"}},
        {"battery on change of the level", [] { display_Battery(40, 20); display_Battery(40, 25); },
         {"32: 28 00 14 00"}},
        {"battery type every call", [] { display_Battery_Type(6); display_Battery_Type(6); },
         {"82: 06 00 00 00", "82: 06 00 00 00"}},
        {"charge level of lead-acid", [] { display_Charge_Level(50); display_Charge_Level(50);
                                           display_Charge_Level(100); },
         {"33: 63 00 00 00", "33: 64 00 00 00"}},
        {"ionyx", [] { display_Ionyx(2); display_Ionyx(2); }, {"35: 02 00 00 00"}},
        {"watering without a latched code", [] { display_Watering(4); display_Watering(6); }, {"62: 01 00 00 00"}},
        {"parking brake", [] { display_Parking_Brake(1); display_Parking_Brake(1); }, {"36: 01 00 00 00"}},
        {"spare", [] { display_Spare(6); display_Spare(6); display_Spare(2); display_Spare(2); display_Spare(6);
                       display_Spare(4); },
         {"80: 06 00 00 00", "80: 02 00 00 00", "80: 02 00 00 00", "80: 06 00 00 00"}},
        {"spare value", [] { display_Spare_Value(9); display_Spare_Value(9); },
         {"84: 09 00 00 00", "84: 09 00 00 00"}},
        {"screens", [] { display_Indicator_Test(1); display_Indicator_Test(0); display_Manual_Screen();
                         display_Charge_Screen(); },
         {"4096: 01 00 00 00", "4096: 06 00 00 00", "4096: 02 00 00 00"}},
        {"membrane-only operations", [] { display_Lock_Mode(1, 1); display_Bar_Code(3); display_All_LEDs(1); }, {}},
        {"firmware progress and stage", [] { display_Firmware_Progress(2, 505); display_Firmware_State(13, 1); },
         {"4096: 05 00 00 00", "38: 02 00 00 00 F9 01 00 00 00 00 00 00", "4096: 05 00 00 00",
          "38: 0D 00 00 00 E8 03 00 00 01 00 00 00"}},
    };
    for (const GuiRow &row : rows) {
        SCOPED_TRACE(row.name);
        display_Forget();
        untouch_all();
        row.calls();
        EXPECT_EQ(sent(), row.messages);
        // No LED of the membrane moves on a colour display.
        EXPECT_EQ(modes({6, 7, 8, 9, 10, 11, 25, 26, 30, 34}), "wwwwwwwwww");
    }
}

TEST_F(Display, ColourChargeLevelOfALithiumPackIsSentAsIs)
{
    link(true);
    power_Battery_Type_Set(BAT_TYPE_LION_BMS);
    display_Charge_Level(50);
    EXPECT_EQ(sent(), Strings{"33: 32 00 00 00"});
}

TEST_F(Display, ColourDetergentGroupsShareTheSeconds)
{
    link(true);
    display_Detergent(5, 30);
    display_Detergent(5, 30);
    display_Detergent(5, 4);  // five seconds or less: state 7
    display_Detergent(1, 4);  // the other group's first state
    display_Detergent(1, 4);
    display_Detergent(5, 4);  // state 7 again, same seconds: nothing
    display_Detergent(4, 9);  // never sent
    display_Detergent(8, 9);
    display_Detergent(2, 4);
    EXPECT_EQ(sent(), (Strings{"31: 05 00 00 00 1E 00 00 00", "31: 07 00 00 00 04 00 00 00",
                               "31: 01 00 00 00 04 00 00 00", "31: 02 00 00 00 04 00 00 00"}));
}

TEST_F(Display, ColourFaultFilterAndLatchedCodes)
{
    link(true);
    display_Fault(0x0102, 0);
    display_Fault(0x0102, 0);
    display_Fault(0x0101, 1);
    display_Fault(0xFFFF, 0); // severity 4: nothing
    EXPECT_EQ(sent(), (Strings{"8: 02 01 00", "8: 01 01 01"}));

    // Watering codes are latched for the watering indicator, not sent.
    display_Fault(0x0B00, 0);
    display_Watering(4);
    EXPECT_EQ(sent(), Strings{"62: 04 00 00 0B"});
    display_Fault(0x0B07, 0);
    display_Watering(4);
    EXPECT_EQ(sent(), Strings{"62: 04 00 07 0B"});

    // Ionyx codes likewise; codes of the silent list change nothing.
    display_Fault(0x0727, 0);
    display_Fault(0x0728, 0);
    display_Ionyx(2);
    EXPECT_EQ(sent(), Strings{"35: 02 00 27 07"});

    // Ionyx CAN lost is latched and sent.
    display_Fault(0x0704, 1);
    display_Ionyx(2);
    EXPECT_EQ(sent(), (Strings{"8: 04 07 01", "35: 02 00 04 07"}));

    // No fault: both latches cleared.
    display_Fault(0, 0);
    display_Ionyx(2);
    display_Watering(4);
    EXPECT_EQ(sent(), (Strings{"8: 00 00 00", "35: 02 00 00 00", "62: 01 00 00 00"}));
}

TEST_F(Display, ColourTextLineIsThirtyTwoBytes)
{
    link(true);
    display_Text_Line("0123456789abcdefghijABCDEFGHIJ++--++--");
    display_Text_Line("AB");
    display_Text_Line(nullptr);
    Strings messages = sent();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "55: 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 67 68 69 6A 41 42 43 44 45 46 47 48 49 "
                           "4A 2B 2B");
    std::string short_line = "55: 41 42";
    for (int i = 0; i < 30; ++i) {
        short_line += " 00";
    }
    EXPECT_EQ(messages[1], short_line);
}

TEST_F(Display, ColourInitSwitchesTheBacklightOn)
{
    link(true);
    board.root().write("/sys/class/backlight/lcd_backlight/bl_power", "1\n");
    display_Init();
    EXPECT_EQ(board.first_line("/sys/class/backlight/lcd_backlight/bl_power"), "0");
    EXPECT_EQ(modes({6, 30, 57}), "www");
}

TEST_F(Display, MembraneSendsOnlyTheIndicatorsOfEitherDisplay)
{
    link(false);
    display_Operator_Presence(1);
    display_Magnetic_Head(1);
    display_One_Step(2);
    display_Quiet(2);
    display_Battery(50, 20);
    display_Text_Line("line");
    display_Fault(0x0102, 0);
    display_Indicator_Test(1);
    EXPECT_EQ(sent(), (Strings{"59: 01 00 00 00", "60: 01 00 00 00"}));
}

} // namespace

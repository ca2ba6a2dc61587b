// Manual service mode over the recording fake of the CAN manager: the technician's keys go through
// the real key layer into the mode's sink, the bail switch is the real input slot on the fake
// board's GPIO line, the emergency stop is the scrub controller's input byte in the CAN mirror, and
// every load shows up as the exact SDO write it queues. The measured values of the service pages
// are set in the mirror as the nodes' PDOs would. With the colour display the test plays the GUI
// engine on the real GUI link and reads the page lines it is sent. Time is the fake clock.
#include "manual.h"

#include "canfake.h"
#include "detergent.h"
#include "display.h"
#include "event.h"
#include "guiio.h"
#include "il_actuator.h"
#include "keys.h"
#include "led.h"
#include "parameter_accessors.h"
#include "propelctrl_fixture.h"
#include "swtimer.h"
#include "tarvel.h"
#include "tarvel_fixture.h"

#include <cstring>
#include <string>
#include <vector>

using namespace propel_test;

namespace {

using Bytes = std::vector<uint8_t>;

// The CAN object id of (index, subindex) on a node.
int object_id(uint16_t index, uint8_t subindex, uint8_t node)
{
    for (int id = 0; id < CANMGR_OBJECT_COUNT; ++id) {
        const canmgr_Object_t &row = canmgr_Object_Table[id];
        if (row.index == index && row.subindex == subindex && row.node == node) {
            return id;
        }
    }
    ADD_FAILURE() << "no row for " << index << "/" << int(subindex) << " on node " << int(node);
    return -1;
}

const int ID_MOTOR_COMMAND = object_id(0x3000, 1, 2);
const int ID_VAC_COMMAND = object_id(0x3040, 1, 2);
const int ID_ACTUATOR_STOP = object_id(0x3020, 1, 2);
const int ID_ACTUATOR_RUN = object_id(0x3020, 2, 2);
const int ID_ACTUATOR_THRESHOLD = object_id(0x3022, 1, 2);
const int ID_ACTUATOR_TO_POSITION = object_id(0x3035, 1, 2);
const int ID_WATER_PUMP_COMMAND = object_id(0x3920, 1, 13);
const int ID_SWITCHES_2 = object_id(0x3080, 2, 2);
const int ID_IONYX_OPERATION = object_id(0x31A0, 1, 11);
const int ID_IONYX_FLOW_INDICATOR = object_id(0x3242, 1, 11);
const int ID_VALVE_ENABLE = object_id(0x3058, 1, 2);
const int ID_VALVE_DUTY = object_id(0x305A, 1, 2);

Bytes u16(uint16_t value)
{
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
}

Bytes vac(uint8_t opcode, uint16_t voltage, uint8_t delay)
{
    return {opcode, static_cast<uint8_t>(voltage), static_cast<uint8_t>(voltage >> 8), delay};
}

// The actuator's run command: speed, then the run time with the retract bit.
Bytes actuator_run(bool retract, uint16_t speed)
{
    Bytes bytes = u16(speed);
    Bytes time = u16(static_cast<uint16_t>(IL_ACTUATOR_LIMIT_RUN_TIME | (retract ? 0x8000 : 0)));
    bytes.insert(bytes.end(), time.begin(), time.end());
    return bytes;
}

class ManualMode : public PropelCtrl {
protected:
    void SetUp() override
    {
        PropelCtrl::SetUp();
        make_dirs(board.root().path("/run"));
        canfake_Reset();
        swtimer_Init();
        Timer_Task();
        detergent_Reset();
        manual_Reset();
        display_Forget();
        led_Set_Override(0);
        led_Init(0);
    }
    void TearDown() override
    {
        keys_Set_Sink(nullptr);
        gui_link_remove(gui_out);
        event_Store_Free();
        manual_Reset();
        canfake_Reset();
        PropelCtrl::TearDown();
    }

    static void install(bool quiet, bool detergent, bool ionyx, bool watering)
    {
        ASSERT_EQ(parameter_Set_QuietMode_Installed(quiet), PARAMETER_OK);
        ASSERT_EQ(parameter_Set_DetergentDispense_Installed(detergent), PARAMETER_OK);
        ASSERT_EQ(parameter_Set_IonyxWater_Installed(ionyx), PARAMETER_OK);
        ASSERT_EQ(parameter_Set_BatteryWatering_Installed(watering), PARAMETER_OK);
    }

    // Starts the GUI link with the test as the engine: the machine has the colour display.
    void colour_display()
    {
        ASSERT_EQ(parameter_Set_ColorLCD_Installed(true), PARAMETER_OK);
        gui_out = gui_engine_open();
        ASSERT_NE(gui_out, nullptr);
    }

    // Everything the GUI was sent since the last call, in order: page lines as their text, other
    // messages as "id: bytes".
    std::vector<std::string> sent()
    {
        std::vector<std::string> messages;
        for (const GuiMessage &m : gui_sent_messages(gui_out)) {
            if (m.id == DISPLAY_MSG_TEXT_LINE) {
                messages.emplace_back(m.data.begin(), m.data.end());
            } else {
                messages.push_back(std::to_string(m.id) + ": " + hex(m.data.data(), m.data.size()));
            }
        }
        return messages;
    }

    // One pass of the mode, with the soft timers brought up to the present first.
    static void pass()
    {
        Timer_Task();
        manual_Run();
    }

    static void elapse_ms(uint64_t ms)
    {
        for (uint64_t t = 0; t < ms; t += 10) {
            advance_ms(10);
            Timer_Task();
        }
    }

    // Entry, the lamp test over (membrane) and the first pass; the record starts empty.
    static void enter_ready()
    {
        manual_Enter();
        if (!parameter_Get_ColorLCD_Installed()) {
            elapse_ms(MANUAL_LAMP_TEST_MS);
        }
        pass();
        canfake_Ops_Clear();
    }

    // The bail switch as machine_Init configures it: active high through its debounce window.
    void bail(int pulled)
    {
        const hw_GPIO_t *gpio = inputs_Slot_Config_Table[IN_BAIL_SWITCH].gpio;
        board.set_gpio_value(gpio->base + gpio->offset, pulled ? "1" : "0");
        for (int i = 0; i < 10; ++i) {
            inputs_run();
        }
    }

    static void key(uint32_t code) { ASSERT_EQ(keys_Event_Send(code), 1) << code; }

    // A key event and what a state reader returns after it.
    struct KeyStep {
        uint32_t code;
        int expected;
    };
    // Sends each step's key (followed by a pass of the mode when pass_after) and checks the reader.
    static void key_steps(const std::vector<KeyStep> &steps, int (*read)(), bool pass_after)
    {
        for (size_t i = 0; i < steps.size(); ++i) {
            key(steps[i].code);
            if (pass_after) {
                pass();
            }
            EXPECT_EQ(read(), steps[i].expected) << "step " << i;
        }
    }

    static std::vector<Bytes> writes(int id) { return canfake_Writes(id); }

    static std::string page_line(int index)
    {
        char line[MANUAL_LINE_LENGTH + 1];
        std::memset(line, '#', sizeof line);
        manual_Page_Line(index, line);
        if (line[0] != '\0') {
            EXPECT_EQ(line[MANUAL_LINE_LENGTH], '\0');
        }
        return line;
    }

    guiio_Channel_t *gui_out = nullptr;
};

// -------------------------------------------------------------------------------------------------
// Service pages

TEST(ManualPages, EveryTemplateIsOneLineAndTheTableIsInOrder)
{
    const char *names[MANUAL_PAGE_COUNT] = {"M01", "M02", "M04", "M05", "M06", "M07", "M09", "M10", "M11"};
    for (int i = 0; i < MANUAL_PAGE_COUNT; ++i) {
        EXPECT_EQ(std::strlen(manual_Pages[i].title), static_cast<size_t>(MANUAL_LINE_LENGTH)) << i;
        EXPECT_EQ(std::string(manual_Pages[i].title, 3), names[i]);
        EXPECT_NE(manual_Pages[i].format, nullptr) << i;
    }
    // Which pages have an action and which an adjust.
    EXPECT_EQ(manual_Pages[0].action, nullptr);
    EXPECT_EQ(manual_Pages[0].adjust, manual_Actuator_Direction_Adjust);
    EXPECT_EQ(manual_Pages[1].adjust, manual_Actuator_Direction_Adjust);
    EXPECT_EQ(manual_Pages[2].adjust, nullptr);
    EXPECT_EQ(manual_Pages[3].adjust, nullptr);
    for (int i : {4, 5, 6, 7}) {
        EXPECT_EQ(manual_Pages[i].adjust, manual_Flow_Adjust) << i;
    }
    EXPECT_EQ(manual_Pages[8].adjust, nullptr);
    EXPECT_EQ(manual_Pages[6].action, manual_Pages[7].action); // pump and cell: one operation
}

TEST(ManualPages, DutyDigits)
{
    const struct {
        uint32_t tenths;
        const char *digits;
    } cases[] = {{0, "00"}, {9, "00"}, {50, "05"}, {567, "56"}, {999, "99"}, {1000, "99"}, {65535, "99"}};
    for (const auto &c : cases) {
        char out[3] = {'#', '#', '\0'};
        manual_Duty_Digits(c.tenths, out);
        EXPECT_STREQ(out, c.digits) << c.tenths;
    }
}

TEST_F(ManualMode, PageLinesForGivenValues)
{
    struct Value {
        uint16_t index;
        uint8_t subindex;
        uint8_t node;
        uint16_t value;
    };
    const struct {
        const char *name;
        int page;
        bool installed; // the page's option (every option for this row)
        std::vector<Value> values;
        const char *line;
    } cases[] = {
        {"actuator", 0, true, {{0x3021, 8, 2, 567}, {0x3021, 5, 2, 1234}}, "M01:Scrub Act   E  056.7%  12.3A"},
        {"actuator full", 0, true, {{0x3021, 8, 2, 1000}, {0x3021, 5, 2, 9}}, "M01:Scrub Act   E  100.0%  00.0A"},
        {"scrub motor", 1, true, {{0x3001, 7, 2, 567}, {0x3001, 3, 2, 57}}, "M02:Scrub Motor    56%   05.7A  "},
        {"scrub motor full", 1, true, {{0x3001, 7, 2, 1000}, {0x3001, 3, 2, 234}}, "M02:Scrub Motor   100%   23.4A  "},
        {"vacuum", 2, true, {{0x3041, 14, 2, 2412}, {0x3041, 3, 2, 1530}}, "M04:Normal Vac   24.1V   15.3A  "},
        {"quiet vacuum", 3, true, {{0x3041, 14, 2, 1500}, {0x3041, 3, 2, 95}}, "M05:Quiet Vac    15.0V   00.9A  "},
        {"quiet not installed", 3, false, {}, "M05:Quiet Vac    Not Configured "},
        {"valve", 4, true, {{0x3051, 3, 2, 250}}, "M06:Water Valve  Valve   02.5A  "},
        {"detergent pump", 5, true, {{0x3091, 14, 2, 1234}, {0x3091, 7, 2, 450}, {0x3091, 3, 2, 57}},
         "M07:Det Pump    12.34V 45% 0.57A"},
        {"detergent pump at 100 %", 5, true, {{0x3091, 14, 2, 500}, {0x3091, 7, 2, 1000}, {0x3091, 3, 2, 1234}},
         "M07:Det Pump    05.00V 99%12.34A"},
        {"detergent not installed", 5, false, {}, "M07:Det Pump     Not Configured "},
        {"Ionyx pump", 6, true, {{0x31C1, 7, 11, 1000}, {0x31C1, 3, 11, 57}}, "M09:Ionyx Pump    99%     0.57A "},
        {"Ionyx pump not installed", 6, false, {}, "M09:Ionyx Pump   Not Configured "},
        {"Ionyx cell", 7, true, {{0x3201, 7, 11, 305}, {0x3201, 3, 11, 450}}, "M10:Ionyx Cell    30%     4.50A "},
        {"Ionyx cell at 100 %", 7, true, {{0x3201, 7, 11, 1000}, {0x3201, 3, 11, 1234}},
         "M10:Ionyx Cell    99%    12.34A "},
        {"Ionyx cell not installed", 7, false, {}, "M10:Ionyx Cell   Not Configured "},
        {"watering pump", 8, true, {{0x3921, 7, 13, 567}, {0x3921, 3, 13, 1234}}, "M11:ABW Pump      56%    12.34A "},
        {"watering pump at 100 %", 8, true, {{0x3921, 7, 13, 1000}, {0x3921, 3, 13, 5}}, "M11:ABW Pump      99%     0.05A "},
        {"watering not installed", 8, false, {}, "M11:ABW Pump     Not Configured "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        install(c.installed, c.installed, c.installed, c.installed);
        canfake_Reset();
        for (const Value &v : c.values) {
            canfake_Object_Set_U16(object_id(v.index, v.subindex, v.node), v.value);
        }
        EXPECT_EQ(page_line(c.page), c.line);
    }
    EXPECT_EQ(page_line(-1), "");
    EXPECT_EQ(page_line(MANUAL_PAGE_COUNT), "");
}

TEST_F(ManualMode, ActuatorPageShowsTheDirectionChosenByTheAdjusts)
{
    enter_ready();
    EXPECT_EQ(page_line(0)[16], 'E');
    manual_Actuator_Direction_Adjust(1, 0);
    EXPECT_EQ(page_line(0)[16], 'R');
    manual_Actuator_Direction_Adjust(0, 1);
    EXPECT_EQ(page_line(0)[16], 'E');
}

TEST_F(ManualMode, PagesWrapBothWays)
{
    colour_display();
    enter_ready();
    key_steps({{MANUAL_KEY_PAGE_PREVIOUS, 8}, {MANUAL_KEY_PAGE_NEXT, 0}, {MANUAL_KEY_PAGE_NEXT, 1},
               {MANUAL_KEY_PAGE_PREVIOUS, 0}, {MANUAL_KEY_PAGE_PREVIOUS, 8}, {MANUAL_KEY_PAGE_PREVIOUS, 7},
               {MANUAL_KEY_PAGE_NEXT, 8}, {MANUAL_KEY_PAGE_NEXT, 0}},
              manual_Page_Index, true);
    for (int n = 0; n < MANUAL_PAGE_COUNT; ++n) {
        key(MANUAL_KEY_PAGE_NEXT);
        pass();
    }
    EXPECT_EQ(manual_Page_Index(), 0) << "nine steps come round";
}

TEST_F(ManualMode, PageLineIsSentAtOnceAfterARequestAndOnceASecond)
{
    install(false, false, false, false);
    colour_display();
    manual_Enter();
    pass();
    // The manual screen, the flow indicator of the ready loads, the first page.
    EXPECT_EQ(sent(), (std::vector<std::string>{"4096: 06 00 00 00", "3: 00 00 00 01", "M01:Scrub Act   E  000.0%  00.0A"}));

    elapse_ms(990);
    pass();
    EXPECT_EQ(sent(), std::vector<std::string>{}) << "nothing new within the second";
    elapse_ms(10);
    pass();
    EXPECT_EQ(sent(), std::vector<std::string>{"M01:Scrub Act   E  000.0%  00.0A"}) << "resent once a second";

    key(MANUAL_KEY_PAGE_NEXT);
    pass();
    key(MANUAL_KEY_PAGE_PREVIOUS);
    pass();
    key(MANUAL_KEY_PAGE_PREVIOUS);
    pass();
    EXPECT_EQ(sent(), (std::vector<std::string>{"M02:Scrub Motor    00%   00.0A  ",
                                                "M01:Scrub Act   E  000.0%  00.0A",
                                                "M11:ABW Pump     Not Configured "}));
    key(MANUAL_KEY_PAGE_ACTION); // M11 without battery watering: nothing runs, the line is redrawn
    pass();
    EXPECT_EQ(sent(), std::vector<std::string>{"M11:ABW Pump     Not Configured "});
    EXPECT_TRUE(writes(ID_WATER_PUMP_COMMAND).empty());
}

// -------------------------------------------------------------------------------------------------
// Entry and the lamp test

TEST_F(ManualMode, MembraneLampTestThenTheLoadsAreReady)
{
    install(true, true, false, true);
    manual_Enter();
    EXPECT_TRUE(swtimer_Is_Running(SWTIMER_STATE_1250));
    EXPECT_EQ(led_Get_Mode(LED_ONE_STEP), LED_MODE_ON);
    EXPECT_EQ(keys_Get_Sink(), manual_Key_Event);
    EXPECT_EQ(inputs_Get_Callbacks(IN_BAIL_SWITCH).on_active, manual_Bail_Active);
    EXPECT_EQ(propelctrl_State(), PSM_START_UP);

    key(MANUAL_KEY_PAGE_NEXT); // requests wait: nothing runs during the lamp test
    elapse_ms(MANUAL_LAMP_TEST_MS - 10);
    pass();
    EXPECT_TRUE(writes(ID_ACTUATOR_THRESHOLD).empty());
    EXPECT_EQ(detergent_Mode(), DET_MODE_OFF);
    EXPECT_EQ(manual_Page_Index(), 0);

    elapse_ms(10);
    pass();
    EXPECT_FALSE(swtimer_Is_Running(SWTIMER_STATE_1250));
    EXPECT_EQ(led_Get_Mode(LED_ONE_STEP), LED_MODE_OFF);
    EXPECT_EQ(writes(ID_ACTUATOR_THRESHOLD), std::vector<Bytes>{u16(500)});
    EXPECT_EQ(writes(ID_ACTUATOR_TO_POSITION), std::vector<Bytes>{{0}});
    EXPECT_EQ(detergent_Mode(), DET_MODE_ON);
    EXPECT_EQ(writes(ID_VALVE_DUTY), std::vector<Bytes>{u16(0)});
    EXPECT_EQ(writes(ID_IONYX_FLOW_INDICATOR), std::vector<Bytes>{{0}});
    EXPECT_EQ(led_Get_Mode(LED_FLOW_1), LED_MODE_OFF); // flow level 0
    EXPECT_EQ(manual_Flow_Level(), 0);

    pass();
    EXPECT_EQ(manual_Page_Index(), 1) << "the request is taken once the loads are ready";
    EXPECT_EQ(writes(ID_ACTUATOR_THRESHOLD).size(), 1u) << "the set-up runs once";
}

TEST_F(ManualMode, ColourDisplayReadiesTheLoadsOnTheFirstPass)
{
    colour_display();
    manual_Enter();
    EXPECT_FALSE(swtimer_Is_Running(SWTIMER_STATE_1250));
    pass();
    EXPECT_EQ(writes(ID_ACTUATOR_THRESHOLD), std::vector<Bytes>{u16(500)});
    EXPECT_EQ(writes(ID_ACTUATOR_TO_POSITION), std::vector<Bytes>{{0}});
    EXPECT_EQ(detergent_Mode(), DET_MODE_ON);
}

TEST_F(ManualMode, EntryWithIonyxInstalledTurnsDetergentAndIonyxWaterOff)
{
    install(false, true, true, false);
    ASSERT_EQ(parameter_Set_DetergentDispense(true), PARAMETER_OK);
    ASSERT_EQ(parameter_Set_IonyxWater(true), PARAMETER_OK);
    manual_Enter();
    EXPECT_FALSE(parameter_Get_DetergentDispense());
    EXPECT_FALSE(parameter_Get_IonyxWater());
}

// -------------------------------------------------------------------------------------------------
// Loads by hand

TEST_F(ManualMode, KeysSwitchTheLoads)
{
    install(true, false, false, true);
    enter_ready();

    key(MANUAL_KEY_SCRUB_MOTOR);
    EXPECT_EQ(led_Get_Mode(LED_ONE_STEP), LED_MODE_ON);
    key(MANUAL_KEY_SCRUB_MOTOR);
    EXPECT_EQ(led_Get_Mode(LED_ONE_STEP), LED_MODE_OFF);
    EXPECT_EQ(writes(ID_MOTOR_COMMAND), (std::vector<Bytes>{u16(2400), u16(0)}));

    key(MANUAL_KEY_WATER_PUMP);
    EXPECT_EQ(led_Get_Mode(LED_PRESET_1), LED_MODE_ON);
    key(MANUAL_KEY_WATER_PUMP);
    EXPECT_EQ(led_Get_Mode(LED_PRESET_1), LED_MODE_OFF);
    EXPECT_EQ(writes(ID_WATER_PUMP_COMMAND), (std::vector<Bytes>{u16(1200), u16(0)}));

    key(99); // not in the map's codes: nothing
    EXPECT_EQ(canfake_Ops().size(), 4u);
}

TEST_F(ManualMode, VacuumFollowsTheQuietFlag)
{
    install(true, false, false, false);
    ASSERT_EQ(parameter_Set_VacNormalVoltage(1900), PARAMETER_OK);
    ASSERT_EQ(parameter_Set_VacQuietModeVoltage(1500), PARAMETER_OK);
    enter_ready();
    key(MANUAL_KEY_VACUUM);
    key(MANUAL_KEY_QUIET); // while running: the new voltage at once
    key(MANUAL_KEY_QUIET);
    key(MANUAL_KEY_VACUUM); // off without delay
    key(MANUAL_KEY_QUIET);  // quiet while stopped: nothing sent
    key(MANUAL_KEY_VACUUM); // on at the quiet voltage
    EXPECT_EQ(writes(ID_VAC_COMMAND), (std::vector<Bytes>{vac(1, 1900, 0), vac(1, 1500, 0), vac(1, 1900, 0),
                                                          vac(2, 0, 0), vac(1, 1500, 0)}));
    EXPECT_EQ(led_Get_Mode(LED_VAC_FAN), LED_MODE_ON);
}

TEST_F(ManualMode, QuietWithoutTheOptionStaysOff)
{
    install(false, false, false, false);
    enter_ready();
    key(MANUAL_KEY_QUIET);
    key(MANUAL_KEY_VACUUM);
    EXPECT_EQ(writes(ID_VAC_COMMAND), std::vector<Bytes>{vac(1, parameter_Get_VacNormalVoltage(), 0)});
}

TEST_F(ManualMode, OptionsNotInstalledDoNothing)
{
    install(false, false, false, false);
    enter_ready();
    for (uint32_t code : {MANUAL_KEY_DETERGENT, MANUAL_KEY_IONYX, MANUAL_KEY_WATER_PUMP}) {
        key(code);
    }
    EXPECT_TRUE(canfake_Ops().empty());
    EXPECT_FALSE(parameter_Get_DetergentDispense());
    EXPECT_FALSE(parameter_Get_IonyxWater());
}

TEST_F(ManualMode, DetergentAndIonyxExcludeEachOther)
{
    install(false, true, true, false);
    enter_ready();
    const struct {
        uint32_t code;
        bool detergent, ionyx;
    } steps[] = {
        {MANUAL_KEY_IONYX, false, true},
        {MANUAL_KEY_DETERGENT, true, false}, // the Ionyx operation goes off first
        {MANUAL_KEY_IONYX, false, true},     // and the pump goes off first
        {MANUAL_KEY_IONYX, false, false},
        {MANUAL_KEY_DETERGENT, true, false},
        {MANUAL_KEY_DETERGENT, false, false},
    };
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        key(steps[i].code);
        Det_Task();
        EXPECT_EQ(detergent_Is_Running(), steps[i].detergent) << i;
        EXPECT_EQ(parameter_Get_DetergentDispense(), steps[i].detergent) << i;
        EXPECT_EQ(parameter_Get_IonyxWater(), steps[i].ionyx) << i;
    }
    // Run, stop (for the pump), run (after the pump stopped), stop.
    EXPECT_EQ(writes(ID_IONYX_OPERATION), (std::vector<Bytes>{{1}, {0}, {1}, {0}}));
}

TEST_F(ManualMode, FlowLevelCyclesAndAdjustsWithinItsRange)
{
    enter_ready();
    key_steps({{MANUAL_KEY_FLOW_CYCLE, 1}, {MANUAL_KEY_FLOW_CYCLE, 2}, {MANUAL_KEY_FLOW_CYCLE, 3},
               {MANUAL_KEY_FLOW_CYCLE, 0}, {MANUAL_KEY_FLOW_DOWN, 0}, {MANUAL_KEY_FLOW_UP, 1},
               {MANUAL_KEY_FLOW_UP, 2}, {MANUAL_KEY_FLOW_UP, 3}, {MANUAL_KEY_FLOW_UP, 3},
               {MANUAL_KEY_FLOW_DOWN, 2}},
              manual_Flow_Level, false);
    // Each change applies the level's valve duty (the default flow table) and shows the level on
    // the Ionyx module's flow bar, module or not; the adjusts at the ends change nothing.
    EXPECT_EQ(writes(ID_VALVE_DUTY), (std::vector<Bytes>{u16(230), u16(480), u16(660), u16(0), u16(230), u16(480),
                                                         u16(660), u16(480)}));
    EXPECT_EQ(writes(ID_IONYX_FLOW_INDICATOR), (std::vector<Bytes>{{1}, {3}, {7}, {0}, {1}, {3}, {7}, {3}}));
    // The solution key redraws the membrane's flow bar at once.
    key(MANUAL_KEY_FLOW_CYCLE);
    EXPECT_EQ(led_Get_Mode(LED_FLOW_3), LED_MODE_ON);
}

TEST_F(ManualMode, PageActionAndAdjustReachThePageOperations)
{
    install(false, false, false, true);
    colour_display();
    enter_ready();
    key(MANUAL_KEY_PAGE_NEXT); // M02
    pass();
    key(MANUAL_KEY_PAGE_ACTION);
    pass();
    EXPECT_EQ(writes(ID_MOTOR_COMMAND), std::vector<Bytes>{u16(2400)});
    key(MANUAL_KEY_ADJUST_UP);
    pass();
    EXPECT_EQ(manual_Actuator_Direction(), MANUAL_DIRECTION_RETRACT);

    for (int n = 0; n < 3; ++n) { // M06, with the flow adjust
        key(MANUAL_KEY_PAGE_NEXT);
        pass();
    }
    key(MANUAL_KEY_ADJUST_UP);
    pass();
    key(MANUAL_KEY_ADJUST_UP);
    pass();
    key(MANUAL_KEY_ADJUST_DOWN);
    pass();
    EXPECT_EQ(manual_Flow_Level(), 1);
    key(MANUAL_KEY_PAGE_ACTION); // the valve, switched directly
    pass();
    key(MANUAL_KEY_PAGE_ACTION);
    pass();
    // Solution control opened the valve on its first enabled step; the toggle's first press opens
    // it again, the second closes it.
    EXPECT_EQ(writes(ID_VALVE_ENABLE), (std::vector<Bytes>{{1}, {1}, {0}}));

    key(MANUAL_KEY_PAGE_PREVIOUS); // M05: no adjust
    pass();
    key(MANUAL_KEY_ADJUST_UP);
    pass();
    EXPECT_EQ(manual_Flow_Level(), 1);
    EXPECT_EQ(manual_Actuator_Direction(), MANUAL_DIRECTION_RETRACT);
}

// -------------------------------------------------------------------------------------------------
// The bail-driven actuator

TEST_F(ManualMode, BailRunsTheActuatorToTheChosenLimit)
{
    enter_ready();
    bail(1);
    EXPECT_TRUE(manual_Actuator_Running());
    EXPECT_EQ(writes(ID_ACTUATOR_RUN), std::vector<Bytes>{actuator_run(false, 700)});

    manual_Actuator_Direction_Adjust(1, 0); // not while it runs
    EXPECT_EQ(manual_Actuator_Direction(), MANUAL_DIRECTION_EXTEND);

    key(MANUAL_KEY_DIRECTION); // reverses at once
    EXPECT_EQ(manual_Actuator_Direction(), MANUAL_DIRECTION_RETRACT);
    EXPECT_EQ(led_Get_Mode(LED_DOWN_PRESSURE_1), LED_MODE_OFF);
    EXPECT_EQ(led_Get_Mode(LED_DOWN_PRESSURE_2), LED_MODE_ON);
    EXPECT_EQ(writes(ID_ACTUATOR_RUN), (std::vector<Bytes>{actuator_run(false, 700), actuator_run(true, 700)}));

    bail(0);
    EXPECT_FALSE(manual_Actuator_Running());
    EXPECT_EQ(writes(ID_ACTUATOR_STOP).size(), 1u);

    key(MANUAL_KEY_DIRECTION); // stopped: only the direction and its LEDs change
    EXPECT_EQ(manual_Actuator_Direction(), MANUAL_DIRECTION_EXTEND);
    EXPECT_EQ(led_Get_Mode(LED_DOWN_PRESSURE_1), LED_MODE_ON);
    EXPECT_EQ(led_Get_Mode(LED_DOWN_PRESSURE_2), LED_MODE_OFF);
    EXPECT_EQ(writes(ID_ACTUATOR_RUN).size(), 2u);
}

// -------------------------------------------------------------------------------------------------
// The emergency stop

TEST_F(ManualMode, EmergencyStopSwitchesEveryLoadOffAndLatches)
{
    install(true, true, false, true);
    colour_display();
    enter_ready();
    for (uint32_t code : {MANUAL_KEY_SCRUB_MOTOR, MANUAL_KEY_VACUUM, MANUAL_KEY_WATER_PUMP, MANUAL_KEY_DETERGENT}) {
        key(code);
    }
    bail(1);
    ASSERT_TRUE(manual_Actuator_Running());
    pass();
    sent();
    canfake_Ops_Clear();

    canfake_Object_Set(ID_SWITCHES_2, {0x20}); // the stop's debounced state
    pass();
    EXPECT_TRUE(manual_Estop_Latched());
    EXPECT_EQ(writes(ID_MOTOR_COMMAND), std::vector<Bytes>{u16(0)});
    EXPECT_EQ(writes(ID_VAC_COMMAND), std::vector<Bytes>{vac(2, 0, 0)});
    EXPECT_EQ(writes(ID_WATER_PUMP_COMMAND), std::vector<Bytes>{u16(0)});
    EXPECT_EQ(writes(ID_IONYX_OPERATION), std::vector<Bytes>{{0}});
    EXPECT_EQ(writes(ID_VALVE_ENABLE), std::vector<Bytes>{{0}});
    EXPECT_EQ(writes(ID_ACTUATOR_STOP).size(), 1u);
    EXPECT_FALSE(manual_Actuator_Running());
    Det_Task();
    EXPECT_FALSE(detergent_Is_Running());
    EXPECT_EQ(sent(), std::vector<std::string>{" EMERGENCY STOP                 "});

    // Latched: released stop, keys and the bail switch change nothing any more.
    canfake_Object_Set(ID_SWITCHES_2, {0x00});
    canfake_Ops_Clear();
    EXPECT_EQ(keys_Event_Send(MANUAL_KEY_SCRUB_MOTOR), 0) << "no key sink";
    bail(0);
    bail(1);
    pass();
    EXPECT_TRUE(manual_Estop_Latched());
    EXPECT_TRUE(canfake_Ops().empty());
    elapse_ms(MANUAL_PAGE_REFRESH_MS);
    pass();
    EXPECT_EQ(sent(), std::vector<std::string>{" EMERGENCY STOP                 "});
}

// A stop pressed before the mode is entered: the keys tapped during the membrane lamp test and
// the bail pulled then switch nothing on, the first pass switches everything off and latches,
// and the loads are never made ready when the lamp test would have ended.
TEST_F(ManualMode, EmergencyStopPressedAtEntryHoldsFromTheLampTest)
{
    install(true, true, false, true);
    canfake_Object_Set(ID_SWITCHES_2, {0x20});
    manual_Enter();
    ASSERT_TRUE(swtimer_Is_Running(SWTIMER_STATE_1250));
    for (uint32_t code : {MANUAL_KEY_SCRUB_MOTOR, MANUAL_KEY_VACUUM, MANUAL_KEY_WATER_PUMP, MANUAL_KEY_DETERGENT,
                          MANUAL_KEY_QUIET, MANUAL_KEY_FLOW_CYCLE, MANUAL_KEY_DIRECTION}) {
        key(code);
    }
    bail(1);
    EXPECT_FALSE(manual_Actuator_Running());
    EXPECT_TRUE(writes(ID_MOTOR_COMMAND).empty());
    EXPECT_TRUE(writes(ID_VAC_COMMAND).empty());
    EXPECT_TRUE(writes(ID_WATER_PUMP_COMMAND).empty());
    EXPECT_TRUE(writes(ID_ACTUATOR_RUN).empty());
    EXPECT_EQ(manual_Flow_Level(), 0);
    EXPECT_EQ(manual_Actuator_Direction(), MANUAL_DIRECTION_EXTEND);
    Det_Task();
    EXPECT_FALSE(detergent_Is_Running());

    pass(); // the first pass, inside the lamp test
    EXPECT_TRUE(manual_Estop_Latched());
    EXPECT_FALSE(swtimer_Is_Running(SWTIMER_STATE_1250));
    EXPECT_EQ(keys_Get_Sink(), nullptr);
    EXPECT_EQ(writes(ID_MOTOR_COMMAND), std::vector<Bytes>{u16(0)});
    EXPECT_EQ(writes(ID_ACTUATOR_STOP).size(), 1u);

    canfake_Ops_Clear();
    elapse_ms(MANUAL_LAMP_TEST_MS);
    pass();
    EXPECT_TRUE(writes(ID_ACTUATOR_THRESHOLD).empty()) << "the loads are not made ready";
    EXPECT_TRUE(writes(ID_VALVE_ENABLE).empty());
    EXPECT_EQ(detergent_Mode(), DET_MODE_OFF);
}

// With the colour display the first pass would make the loads ready: with the stop pressed it
// switches them off instead, and the page shows the stop.
TEST_F(ManualMode, EmergencyStopPressedAtEntryIsSeenOnTheFirstPass)
{
    colour_display();
    canfake_Object_Set(ID_SWITCHES_2, {0x20});
    manual_Enter();
    key(MANUAL_KEY_PAGE_NEXT);
    pass();
    EXPECT_TRUE(manual_Estop_Latched());
    EXPECT_TRUE(writes(ID_ACTUATOR_THRESHOLD).empty());
    EXPECT_EQ(manual_Page_Index(), 0);
    EXPECT_EQ(sent().back(), " EMERGENCY STOP                 ");
}

TEST_F(ManualMode, ExitSwitchesEveryLoadOff)
{
    install(false, false, false, true);
    enter_ready();
    for (uint32_t code : {MANUAL_KEY_SCRUB_MOTOR, MANUAL_KEY_VACUUM, MANUAL_KEY_WATER_PUMP}) {
        key(code);
    }
    canfake_Ops_Clear();
    manual_Exit();
    EXPECT_EQ(writes(ID_MOTOR_COMMAND), std::vector<Bytes>{u16(0)});
    EXPECT_EQ(writes(ID_VAC_COMMAND), std::vector<Bytes>{vac(2, 0, 0)});
    EXPECT_EQ(writes(ID_WATER_PUMP_COMMAND), std::vector<Bytes>{u16(0)});
    EXPECT_EQ(writes(ID_IONYX_OPERATION), std::vector<Bytes>{{0}});
    EXPECT_EQ(writes(ID_VALVE_ENABLE), std::vector<Bytes>{{0}});
    EXPECT_EQ(writes(ID_ACTUATOR_STOP).size(), 1u);
    EXPECT_EQ(keys_Get_Sink(), nullptr);
    EXPECT_EQ(inputs_Get_Callbacks(IN_BAIL_SWITCH).on_active, nullptr);
    EXPECT_FALSE(manual_Estop_Latched());
}

} // namespace

// The one-step road end to end: normal mode over the running CAN layer against the simulated scrub
// controller (node 2). The operator sits down, chooses forward and presses the one-step key; the
// key layer hands the event to normal mode, the scrub system selects scrubbing, and once the
// machine drives forward with the head in its scrub range the scrub motor and vacuum commands
// reach node 2 as SDO downloads; they stop 1500 ms after propelling stops. The operator's inputs
// come from the input manager on a fake board laid into the layer's board root; the head position
// comes in the node's transmit PDO.
#include "scrubnode_fixture.h"

#include "accel.h"
#include "event.h"
#include "eventmgr.h"
#include "fakeboard.h"
#include "hour.h"
#include "hw_devices.h"
#include "inputs.h"
#include "inputs_table.h"
#include "json.h"
#include "keys.h"
#include "machine.h"
#include "normal.h"
#include "power.h"
#include "ppi.h"
#include "propelctrl.h"
#include "propelctrl_fixture.h"
#include "swtimer.h"

#include <memory>
#include <string>
#include <vector>

using namespace scrubnode_test;

namespace {

const char *const kMotor = "602 [8] 2B 00 30 01"; // download of 0x3000/1, 2 bytes
const char *const kVac = "602 [8] 23 40 30 01";   // download of 0x3040/1, 4 bytes
const char *const kMotorOn = "602 [8] 2B 00 30 01 60 09 00 00";  // 24.00 V
const char *const kMotorOff = "602 [8] 2B 00 30 01 00 00 00 00";
const char *const kVacOn = "602 [8] 23 40 30 01 01 6C 07 00";    // on at 19.00 V
const char *const kVacOff = "602 [8] 23 40 30 01 02 60 09 64";   // off after running 1.00 s at 24.00 V

class OneStepRoad : public ScrubNode {
protected:
    void SetUp() override
    {
        ScrubNode::SetUp();
        board.reset(new FakeBoard(root.root()));
        keys.reset(new keypad_test::KeyPipe(root));
        board->set_adc_raw(hw_ADC_Battery.channel, "1400\n1400\n1400\n1400\n");
        board->set_adc_raw(hw_ADC_Charger_Sense.channel, "0\n0\n0\n0\n");
        swtimer_Init();
        Timer_Task();
        power_Init();
        hour_Init(hour_Machine_Meters);
        propel_test::presence = propel_test::forward_button = propel_test::reverse_button = 0;
        ppi_I2C_Set(propel_test::pot_read, propel_test::pot_write);
        inputs_Init();
    }
    void TearDown() override
    {
        keys_Set_Sink(nullptr);
        inputs_Set_CAN_Table(nullptr);
        ppi_I2C_Set(nullptr, nullptr);
        accel_Deinit();
        event_Store_Free();
        keys.reset();
        board.reset();
        ScrubNode::TearDown();
    }

    // The fake clock and the soft timers move on in 10 ms steps, the master's alarms run, and the
    // nodes' heartbeats are dispatched every 500 ms so that their supervision stays renewed.
    void elapse_ms(uint64_t ms)
    {
        for (uint64_t t = 10; t <= ms; t += 10) {
            if (t % 500 == 0) {
                settle();
            }
            clock_Fake_Advance_ns(10 * 1000000ull);
            cotimer_Dispatch();
            Timer_Task();
        }
    }

    void inputs_step()
    {
        elapse_ms(10);
        Inputs_Task();
        PropelCtrl_Task();
    }

    void bail(int pulled)
    {
        const hw_GPIO_t *gpio = inputs_Slot_Config_Table[IN_BAIL_SWITCH].gpio;
        board->set_gpio_value(gpio->base + gpio->offset, pulled ? "1" : "0");
        for (int i = 0; i < 10; ++i) {
            inputs_step();
        }
    }

    // Runs the CAN task, collecting the requests that go out to node 2, until one request of each
    // of the given kinds has gone out. Between runs the fake clock moves on by 10 ms, as it does
    // between the CAN task's runs on the board, so that a request to a node that is absent (the
    // battery pack's keep-alive) times out and the queue moves on.
    std::vector<std::string> until_sent(const std::vector<std::string> &kinds)
    {
        std::vector<std::string> frames;
        auto all_sent = [&] {
            for (const std::string &kind : kinds) {
                if (only(frames, kind).empty()) {
                    return false;
                }
            }
            return true;
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
        while (!all_sent() && std::chrono::steady_clock::now() < deadline) {
            const size_t seen = FrameWatch::instance().count();
            CAN_Task();
            cocan_Frame_t frame;
            while (probe->next(&frame, 0x602, 0)) {
                frames.push_back(testbus_Text(frame));
            }
            if (!all_sent()) {
                elapse_ms(10);
                FrameWatch::instance().wait_beyond(seen, 50);
            }
        }
        EXPECT_TRUE(all_sent()) << ::testing::PrintToString(frames);
        return frames;
    }

    static std::vector<std::string> only(const std::vector<std::string> &frames, const std::string &prefix)
    {
        std::vector<std::string> out;
        for (const std::string &f : frames) {
            if (f.rfind(prefix, 0) == 0) {
                out.push_back(f);
            }
        }
        return out;
    }

    static bool scrub_event_running()
    {
        bool running = false;
        json_Item_t *list = event_List_Copy(EVENT_LIST_ACTIVE);
        for (const json_Item_t *e = list ? list->child : nullptr; e; e = e->next) {
            const char *type = json_Get_String_Value(json_Get_Object_Item(e, "EventType"));
            running |= type && std::string(type).rfind("Scrub", 0) == 0 &&
                       json_Is_True(json_Get_Object_Item(e, "IsActive"));
        }
        json_Delete(list);
        return running;
    }

    std::unique_ptr<FakeBoard> board;
    std::unique_ptr<keypad_test::KeyPipe> keys;
};

TEST_F(OneStepRoad, ForwardWithTheHeadDownScrubsAndStopsAfterTheRunOn)
{
    start_scrub_controller();
    advance(5000); // past the CAN start-up grace: requests to the absent nodes are dropped
    normal_Enter();
    inputs_Set_CAN_Table(propel_test::test_table);
    for (int slot : {IN_OPERATOR_PRESENCE, IN_PROPEL_FORWARD, IN_PROPEL_REVERSE}) {
        inputs_Configure(slot, 10, 1);
    }
    bail(0);

    // The operator sits down and chooses forward.
    propel_test::presence = 1;
    inputs_step();
    inputs_step();
    propel_test::forward_button = 1;
    inputs_step();
    propel_test::forward_button = 0;
    inputs_step();
    ASSERT_EQ(propelctrl_Direction(), PROPEL_DIRECTION_FORWARD);
    normal_Run();
    ASSERT_EQ(machine_State(), OSM_TRANSPORT);

    ASSERT_EQ(keys_Event_Send(13), 1); // the one-step key's event
    EXPECT_EQ(machine_One_Step_Enabled(), 1);
    normal_Run();
    EXPECT_EQ(machine_State(), OSM_SCRUB);

    // Propelling forward; the scrub controller reports the head in its scrub range.
    bail(1);
    ASSERT_EQ(propelctrl_Active(), 1);
    ASSERT_EQ(probe->send(testbus_Frame(0x342, {1, 6, 6, 0})), 0);
    flush();
    normal_Run();
    EXPECT_EQ(machine_Running(), 1);
    std::vector<std::string> sent = until_sent({kMotor, kVac});
    EXPECT_EQ(only(sent, kMotor), std::vector<std::string>{kMotorOn});
    EXPECT_EQ(only(sent, kVac), std::vector<std::string>{kVacOn});
    EXPECT_TRUE(hour_Meter_Is_Running(HOUR_SCRUB));
    EXPECT_TRUE(hour_Meter_Is_Running(HOUR_VACUUM));
    EXPECT_TRUE(hour_Meter_Is_Running(HOUR_MACHINE));
    EXPECT_TRUE(scrub_event_running());

    // Propelling stops: both run on for 1500 ms from the last pass that saw it, then go off.
    normal_Run();
    bail(0); // 100 ms of the run-on
    ASSERT_EQ(propelctrl_Active(), 0);
    normal_Run();
    elapse_ms(1380);
    normal_Run();
    EXPECT_EQ(machine_Running(), 1) << "inside the run-on";
    elapse_ms(20);
    normal_Run();
    EXPECT_EQ(machine_Running(), 0);
    sent = until_sent({kMotor, kVac});
    EXPECT_EQ(only(sent, kMotor), std::vector<std::string>{kMotorOff});
    EXPECT_EQ(only(sent, kVac), std::vector<std::string>{kVacOff});
    EXPECT_FALSE(hour_Meter_Is_Running(HOUR_SCRUB));
    EXPECT_FALSE(hour_Meter_Is_Running(HOUR_VACUUM));
    EXPECT_FALSE(scrub_event_running());
    EXPECT_GT(hour_Meter_Seconds(HOUR_SCRUB), 0u);
}

} // namespace

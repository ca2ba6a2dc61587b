// The scrub system over the recording fake of the CAN manager: the operator drives propel control
// through the real input manager on the fake board (bail line, presence and direction buttons),
// the head position comes from the actuator's mirror as node 2 would report it, and the motor and
// vacuum commands show up as the exact SDO writes queued. Time is the fake clock; the soft timers
// advance through Timer_Task.
#include "machine.h"

#include "actcontrol.h"
#include "canfake.h"
#include "composition.h"
#include "event.h"
#include "eventmgr.h"
#include "gui.h"
#include "headctrl.h"
#include "hour.h"
#include "hw_devices.h"
#include "ionyx.h"
#include "json.h"
#include "machine_info.h"
#include "parameter_accessors.h"
#include "power.h"
#include "ppi.h"
#include "propelctrl_fixture.h"
#include "solctrl.h"
#include "solution.h"
#include "swtimer.h"

#include <cstring>

using namespace propel_test;

namespace {

using Bytes = std::vector<uint8_t>;

enum {
    ID_SCRUB_MOTOR_COMMAND = 11, // 2 bytes: the voltage, 0 stops
    ID_SCRUB_MOTOR_STATUS = 12,  // status byte
    ID_VAC_COMMAND = 58,         // {opcode, voltage low, voltage high, delay}
    ID_VAC_STATE = 60,
    ID_SCRUB_COMMAND_RECORD = 1, // 0x2000/2 of node 2
};

Bytes motor(uint16_t voltage)
{
    return {static_cast<uint8_t>(voltage), static_cast<uint8_t>(voltage >> 8)};
}

Bytes vac(uint8_t opcode, uint16_t voltage, uint8_t delay)
{
    return {opcode, static_cast<uint8_t>(voltage), static_cast<uint8_t>(voltage >> 8), delay};
}

class ScrubSystem : public PropelCtrl {
protected:
    void SetUp() override
    {
        composition_Hooks_Register(); // the service rooms' functions behind the hooks
        PropelCtrl::SetUp();
        canfake_Reset();
        swtimer_Init();
        Timer_Task(); // the soft timers measure from here
        set_power(true, false);
        hour_Init(hour_Machine_Meters);
        machine_Init();
        bail(0);
        headctrl_Reset();
        position(3);
        log.clear();
    }
    void TearDown() override
    {
        event_Store_Free();
        canfake_Reset();
        PropelCtrl::TearDown();
    }

    // Battery on the key switch (about 25 V), and the charger's sense line; the source is decided
    // by power_Init.
    void set_power(bool battery, bool charger)
    {
        board.set_adc_raw(hw_ADC_Battery.channel, battery ? "1400\n1400\n1400\n1400\n" : "0\n0\n0\n0\n");
        board.set_adc_raw(hw_ADC_Charger_Sense.channel, charger ? "1400\n1400\n1400\n1400\n" : "0\n0\n0\n0\n");
        power_Init();
    }

    static void position(uint8_t p) { canfake_Object_Set(ACTCONTROL_ID_POSITION, {p}); }

    // One pass of the scrub system, with the soft timers brought up to the present first.
    static void step()
    {
        Timer_Task();
        machine_Run();
    }

    // Advances the fake clock and runs the soft timers over it.
    static void elapse_ms(uint64_t ms)
    {
        for (uint64_t t = 0; t < ms; t += 10) {
            advance_ms(10);
            Timer_Task();
        }
    }

    // Operator seated, forward chosen: propel control in neutral with the forward direction.
    void seat_forward()
    {
        presence = 1;
        inputs_run();
        PropelCtrl_Task();
        PropelCtrl_Task();
        ASSERT_EQ(propelctrl_State(), PSM_OPERATOR);
        press(&forward_button);
        PropelCtrl_Task();
        ASSERT_EQ(propelctrl_Direction(), PROPEL_DIRECTION_FORWARD);
    }
    // machine_Init reads the bail line active high through a 100 ms window.
    void bail(int pulled)
    {
        const hw_GPIO_t *gpio = inputs_Slot_Config_Table[IN_BAIL_SWITCH].gpio;
        board.set_gpio_value(gpio->base + gpio->offset, pulled ? "1" : "0");
        for (int i = 0; i < 10; ++i) {
            inputs_run();
        }
        PropelCtrl_Task();
    }

    static Bytes last_write(int id)
    {
        std::vector<Bytes> all = canfake_Writes(id);
        return all.empty() ? Bytes{} : all.back();
    }

    // Types of the active events that are running.
    static std::vector<std::string> running_events()
    {
        std::vector<std::string> out;
        json_Item_t *list = event_List_Copy(EVENT_LIST_ACTIVE);
        for (const json_Item_t *e = list->child; e; e = e->next) {
            if (json_Is_True(json_Get_Object_Item(e, "IsActive"))) {
                out.push_back(json_Get_String_Value(json_Get_Object_Item(e, "EventType")));
            }
        }
        json_Delete(list);
        return out;
    }
    static bool has(const std::vector<std::string> &list, const std::string &prefix)
    {
        for (const std::string &s : list) {
            if (s.rfind(prefix, 0) == 0) {
                return true;
            }
        }
        return false;
    }
};

TEST_F(ScrubSystem, OneStepScrubsWhileDrivingForwardAndStopsAfterTheDelay)
{
    seat_forward();
    step();
    EXPECT_EQ(machine_State(), OSM_TRANSPORT);
    machine_One_Step_Set(1);
    EXPECT_TRUE(log.contains(LOG_INFO, "one step enabled"));
    EXPECT_EQ(machine_Vac_Enabled(), 1);
    step();
    EXPECT_EQ(machine_State(), OSM_SCRUB);
    step(); // forward but standing: the head is brought to ready, nothing runs
    EXPECT_EQ(headctrl_Target(), HEAD_TARGET_READY);
    EXPECT_TRUE(canfake_Writes(ID_SCRUB_MOTOR_COMMAND).empty());

    bail(1);
    ASSERT_EQ(propelctrl_Active(), 1);
    position(6);
    step();
    EXPECT_EQ(headctrl_Target(), HEAD_TARGET_SCRUB_LOW);
    EXPECT_EQ(last_write(ID_SCRUB_MOTOR_COMMAND), motor(2400));
    EXPECT_EQ(last_write(ID_VAC_COMMAND), vac(1, 1900, 0));
    EXPECT_EQ(machine_Running(), 1);
    EXPECT_TRUE(hour_Meter_Is_Running(HOUR_SCRUB));
    EXPECT_TRUE(hour_Meter_Is_Running(HOUR_VACUUM));
    EXPECT_TRUE(hour_Meter_Is_Running(HOUR_PROPEL));
    EXPECT_TRUE(hour_Meter_Is_Running(HOUR_MACHINE));
    EXPECT_TRUE(has(running_events(), "Scrub"));
    EXPECT_TRUE(has(running_events(), "Propel"));
    size_t motor_writes = canfake_Writes(ID_SCRUB_MOTOR_COMMAND).size();

    bail(0); // takes 100 ms of the run-on
    elapse_ms(1390);
    step();
    EXPECT_EQ(machine_Running(), 1) << "still inside the run-on";
    EXPECT_EQ(canfake_Writes(ID_SCRUB_MOTOR_COMMAND).size(), motor_writes);
    elapse_ms(10);
    step();
    EXPECT_EQ(machine_Running(), 0);
    EXPECT_EQ(last_write(ID_SCRUB_MOTOR_COMMAND), motor(0));
    EXPECT_EQ(last_write(ID_VAC_COMMAND), vac(2, 2400, 100));
    EXPECT_FALSE(hour_Meter_Is_Running(HOUR_SCRUB));
    EXPECT_FALSE(hour_Meter_Is_Running(HOUR_MACHINE));
    EXPECT_FALSE(has(running_events(), "Scrub"));
    EXPECT_EQ(machine_State(), OSM_SCRUB);
}

TEST_F(ScrubSystem, MachineInformationFollowsTheScrubOutputAndPropelling)
{
    // {scrubbing, propel active, Ionyx active}
    auto info = [] {
        return std::vector<int>{mInfoi_Scrubbing(), mInfoi_Propel_Active(), mInfoi_Ionyx_Active()};
    };
    machine_Info_Init();
    seat_forward();
    step();
    machine_One_Step_Set(1);
    step();
    step();
    EXPECT_EQ(info(), (std::vector<int>{0, 0, 0}));

    bail(1);
    position(6);
    step();
    ASSERT_EQ(machine_Running(), 1);
    mInfoi_Ionyx_Active_Set(1); // as solution control does while the module runs
    EXPECT_EQ(info(), (std::vector<int>{1, 1, 1}));

    bail(0);
    elapse_ms(1400);
    step();
    ASSERT_EQ(machine_Running(), 0);
    EXPECT_EQ(info(), (std::vector<int>{0, 0, 0})) << "Ionyx-active is cleared when the scrub output stops";
}

TEST_F(ScrubSystem, AtReadyTheVacuumRunsButNotTheScrubMotor)
{
    seat_forward();
    step();
    machine_One_Step_Set(1);
    step();
    bail(1);
    position(5);
    step();
    EXPECT_EQ(headctrl_Target(), HEAD_TARGET_SCRUB_LOW);
    EXPECT_EQ(last_write(ID_VAC_COMMAND), vac(1, 1900, 0));
    EXPECT_TRUE(canfake_Writes(ID_SCRUB_MOTOR_COMMAND).empty());
    EXPECT_EQ(machine_Running(), 0);
}

TEST_F(ScrubSystem, QuietModeRunsTheVacuumAtItsVoltageAndMeter)
{
    ASSERT_EQ(parameter_Set_QuietMode_Installed(true), 0);
    ASSERT_EQ(machine_Quiet_Mode_Set(1), 0);
    EXPECT_EQ(machine_Quiet_Mode(), 1);
    machine_Vac_Output(1);
    EXPECT_EQ(last_write(ID_VAC_COMMAND), vac(1, 1500, 0));
    EXPECT_TRUE(hour_Meter_Is_Running(HOUR_QUIET_MODE));
    machine_Vac_Output(0);
    EXPECT_EQ(last_write(ID_VAC_COMMAND), vac(2, 1500, 100));
    EXPECT_FALSE(hour_Meter_Is_Running(HOUR_QUIET_MODE));
}

TEST_F(ScrubSystem, RequestPriorities)
{
    struct Case {
        const char *what;
        int present, one_step, vacuum, inhibit, suspend, eject, charger, fault;
        machine_OSM_t expected;
        int code = MACHINE_FAULT_ESTOP; // the fault raised when fault is set
    };
    const Case cases[] = {
        {"one-step", 1, 1, 0, 0, 0, 0, 0, 0, OSM_SCRUB},
        {"vacuum only", 1, 0, 1, 0, 0, 0, 0, 0, OSM_PICKUP},
        {"nothing asked", 1, 0, 0, 0, 0, 0, 0, 0, OSM_TRANSPORT},
        {"scrub inhibited", 1, 1, 0, 1, 0, 0, 0, 0, OSM_TRANSPORT},
        {"brush eject", 1, 0, 0, 0, 0, 1, 0, 0, OSM_PAD_CHANGE},
        {"operator away", 0, 1, 0, 0, 0, 0, 0, 0, OSM_SUSPEND},
        {"suspend-all", 1, 1, 0, 0, 1, 0, 0, 0, OSM_SUSPEND},
        {"charger over suspend", 0, 1, 0, 0, 1, 0, 1, 0, OSM_DISABLE},
        {"fault over all", 1, 1, 0, 0, 1, 0, 1, 1, OSM_FAULT},
        {"a warning does not park", 1, 1, 0, 0, 0, 0, 0, 1, OSM_SCRUB, GUI_FAULT_CODE},
    };
    for (const Case &c : cases) {
        presence = c.present;
        inputs_run();
        PropelCtrl_Task();
        set_power(true, c.charger);
        fault_Reset();
        machine_One_Step_Off();
        machine_Vac_Set(0);
        if (c.one_step) {
            machine_One_Step_Set(1);
        }
        if (c.vacuum) {
            machine_Vac_Set(1);
        }
        machine_Scrub_Inhibit_Set(c.inhibit);
        machine_Suspend_All(c.suspend);
        machine_Brush_Eject_Start(c.eject, 0);
        if (c.fault) {
            fault_Set(c.code);
        }
        EXPECT_EQ(machine_State_Request(OSM_TRANSPORT), c.expected) << c.what;
        machine_Brush_Eject_Start(0, 0);
    }
}

TEST_F(ScrubSystem, OneStepAndVacuumInhibits)
{
    fault_Set(MACHINE_FAULT_REMOTE_DISABLE);
    machine_One_Step_Set(1);
    EXPECT_EQ(log.texts(), std::vector<std::string>{"one step inhibited due to remote disable"});
    EXPECT_EQ(machine_One_Step_Enabled(), 0);
    fault_Reset();

    machine_One_Step_Set(1);
    ASSERT_EQ(machine_One_Step_Enabled(), 1);
    log.clear();
    power_Battery_Level_Set(0);
    machine_One_Step_Set(1);
    EXPECT_TRUE(log.contains(LOG_INFO, "one step inhibited due to low battery"));
    EXPECT_EQ(machine_One_Step_Enabled(), 0);

    ASSERT_EQ(parameter_Get_VacPowerCutoff(), 10);
    power_Battery_Level_Set(10);
    EXPECT_EQ(machine_Vac_Set(1), 0);
    EXPECT_TRUE(log.contains(LOG_INFO, "vacuum inhibited due to low battery"));
    power_Battery_Level_Set(11);
    EXPECT_EQ(machine_Vac_Set(1), 1);
    EXPECT_TRUE(log.contains(LOG_INFO, "vacuum enabled"));
}

TEST_F(ScrubSystem, ChargerParksTheScrubSystemUntilTheNextInit)
{
    seat_forward();
    step();
    machine_One_Step_Set(1);
    step();
    ASSERT_EQ(machine_State(), OSM_SCRUB);
    set_power(true, true);
    step();
    EXPECT_EQ(machine_State(), OSM_DISABLE);
    set_power(true, false);
    step();
    step();
    EXPECT_EQ(machine_State(), OSM_DISABLE);
    machine_Init();
    step();
    EXPECT_EQ(machine_State(), OSM_TRANSPORT);
}

TEST_F(ScrubSystem, DriveErrorsMapToFaultCodes)
{
    EXPECT_EQ(machine_Propel_Error_Table_Size, 64);
    const struct {
        uint16_t error, fault;
    } cases[] = {
        {0x0001, 0x0908}, {0x0815, 0x090A}, {0x1E08, 0x0943}, {0x3D02, 0x0907},
        {0x5300, 0x0904}, {0xFFFF, 0x0903}, {0x1234, 0x0900}, {0x0000, 0x0900},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(machine_Propel_Error_Code(c.error), c.fault) << std::hex << c.error;
    }
}

TEST_F(ScrubSystem, OverloadLowersThePressureThenRaisesTheFault)
{
    seat_forward();
    step();
    machine_Down_Pressure_Level_Set(2);
    machine_One_Step_Set(1);
    step(); // into SCRUB
    step(); // arms the 30 s delay of the level change
    ASSERT_EQ(machine_State(), OSM_SCRUB);
    ASSERT_TRUE(swtimer_Is_Running(SWTIMER_SCRUB_SYSTEM_LONG));
    canfake_Object_Set(ID_SCRUB_MOTOR_STATUS, {0x08}); // over-current 1
    elapse_ms(29990);
    step();
    ASSERT_EQ(machine_State(), OSM_SCRUB);
    EXPECT_EQ(machine_Down_Pressure_Level(), 2);
    elapse_ms(10);
    step();
    EXPECT_EQ(machine_Down_Pressure_Level(), 1);
    EXPECT_EQ(machine_Down_Pressure_Level_Is_Adjusted(), 1);
    EXPECT_FALSE(fault_Is_Active(MACHINE_FAULT_SCRUB_OVERLOAD_1));
    elapse_ms(10000); // the reduced level's own delay
    step();
    EXPECT_TRUE(fault_Is_Active(MACHINE_FAULT_SCRUB_OVERLOAD_1));
    // The fault parks the scrub system; leaving SCRUB gives back the requested level.
    EXPECT_EQ(machine_State(), OSM_FAULT);
    EXPECT_EQ(machine_Down_Pressure_Level(), 2);
}

TEST_F(ScrubSystem, ScrubControllerSetUpAndItsDelayedCommand)
{
    machine_Node_Operational(2);
    EXPECT_EQ(last_write(PPI_ID_INSTALLED), Bytes{1});
    EXPECT_EQ(last_write(PPI_ID_ENABLE), Bytes{1});
    EXPECT_TRUE(canfake_Writes(ID_SCRUB_COMMAND_RECORD).empty());
    elapse_ms(MACHINE_SCRUB_COMMAND_DELAY_MS);
    std::vector<Bytes> records = canfake_Writes(ID_SCRUB_COMMAND_RECORD);
    ASSERT_EQ(records.size(), 1u);
    Bytes expected(MACHINE_SCRUB_COMMAND_SIZE, 0);
    expected[1] = 1;
    expected[2] = 0xCC; // 1996
    expected[3] = 0x07;
    expected[4] = 2;
    expected[8] = 1;
    EXPECT_EQ(records[0], expected);
    elapse_ms(MACHINE_SCRUB_COMMAND_DELAY_MS);
    EXPECT_EQ(canfake_Writes(ID_SCRUB_COMMAND_RECORD).size(), 1u) << "sent once per start of the node";
}

// The module's set-up: its flow configuration from the current flow rates, then the pump
// control's settings, the voltage limit being that of the high flow level.
TEST_F(ScrubSystem, IonyxModuleSetUpInItsOrder)
{
    ASSERT_EQ(parameter_Set_IonyxWaterFlowHigh(350), PARAMETER_OK);
    solctrl_Flow_Rates_Set({500, 250, 350});
    canfake_Ops_Clear();
    machine_Node_Operational(11);
    std::vector<std::pair<int, Bytes>> writes;
    for (const canfake_Op_t &op : canfake_Ops()) {
        if (op.kind == CANFAKE_WRITE)
            writes.emplace_back(op.id, op.bytes);
    }
    const std::vector<std::pair<int, Bytes>> expected = {
        {169, {250, 0, 0xF5, 0x03}}, // 0x31A2/2: flow 250, pump 10.13 V
        {168, {0x2C, 0x01}},         // 0x31A2/1: cell 3.00 A
        {196, {0x70, 0x08}},         // 0x31D2/2: 2160
        {201, {0x36, 0x05}},         // 0x31D2/7: 13.34 V, the pump voltage of flow 350
        {242, {0xA8, 0x61}},         // 0x3222/4: 25000
    };
    EXPECT_EQ(writes, expected);
    solctrl_Reset();
}

// The scrub output enables solution delivery and its end disables it.
TEST_F(ScrubSystem, ScrubOutputEnablesTheSolution)
{
    solctrl_Reset();
    solctrl_Init();
    solctrl_Run();
    canfake_Ops_Clear();
    machine_Scrub_Output(1);
    solctrl_Run();
    EXPECT_EQ(canfake_Writes(SOLUTION_ID_ENABLE), std::vector<Bytes>{Bytes{1}});
    machine_Scrub_Output(0);
    solctrl_Run();
    EXPECT_EQ(canfake_Writes(SOLUTION_ID_ENABLE), (std::vector<Bytes>{Bytes{1}, Bytes{0}}));
    solctrl_Reset();
}

TEST_F(ScrubSystem, EmergencyStopParksInFaultWithTheVacuumOffAtOnce)
{
    seat_forward();
    step();
    machine_One_Step_Set(1);
    step();
    bail(1);
    position(6);
    step();
    ASSERT_EQ(last_write(ID_VAC_COMMAND), vac(1, 1900, 0));
    fault_Set(MACHINE_FAULT_ESTOP);
    step();
    EXPECT_EQ(machine_State(), OSM_FAULT);
    step();
    EXPECT_EQ(last_write(ID_VAC_COMMAND), vac(2, 0, 0));
    EXPECT_EQ(last_write(ID_SCRUB_MOTOR_COMMAND), motor(0));
    EXPECT_EQ(machine_One_Step_Enabled(), 0);
    EXPECT_EQ(machine_Vac_Enabled(), 0);
    fault_Reset();
    step();
    EXPECT_EQ(machine_State(), OSM_FAULT) << "only machine_Init leaves the fault state";
}

} // namespace

namespace {

TEST_F(ScrubSystem, PadChangeWithTheMagneticHead)
{
    ASSERT_TRUE(parameter_Get_MagneticHead_Installed());
    seat_forward();
    step();
    ASSERT_EQ(machine_State(), OSM_TRANSPORT);
    machine_Brush_Eject_Start(1, 0);
    EXPECT_EQ(machine_Brush_Eject_State(), BRUSH_EJECT_RUNNING);
    step();
    ASSERT_EQ(machine_State(), OSM_PAD_CHANGE);
    step(); // asks the operator to cycle and raises the head to the top
    EXPECT_EQ(headctrl_Target(), HEAD_TARGET_PAD_CHANGE);
    EXPECT_EQ(propelctrl_Operator_Ready(), 0);
    PropelCtrl_Task();
    PropelCtrl_Task();
    ASSERT_EQ(propelctrl_State(), PSM_OPERATOR_CYCLE);

    position(2);
    step();
    EXPECT_TRUE(canfake_Writes(ID_SCRUB_MOTOR_COMMAND).empty()) << "not at the top yet";
    position(1);
    step();
    EXPECT_EQ(machine_Brush_Eject_State(), BRUSH_EJECT_WAITING_MAGNETIC);
    EXPECT_EQ(last_write(ID_SCRUB_MOTOR_COMMAND), motor(600));
    elapse_ms(490);
    step();
    EXPECT_EQ(canfake_Writes(ID_SCRUB_MOTOR_COMMAND).size(), 1u);
    elapse_ms(10);
    step();
    EXPECT_EQ(last_write(ID_SCRUB_MOTOR_COMMAND), motor(0));
    EXPECT_EQ(headctrl_Target(), HEAD_TARGET_TRANSPORT);
    position(3);
    step();
    EXPECT_EQ(machine_Brush_Eject_State(), BRUSH_EJECT_OP_CYCLE);

    // The operator leaves (the pad is changed) and comes back.
    presence = 0;
    inputs_run();
    PropelCtrl_Task();
    EXPECT_EQ(machine_Brush_Eject_State(), BRUSH_EJECT_COMPLETE);
    EXPECT_EQ(propelctrl_State(), PSM_IDLE);
    step();
    EXPECT_EQ(machine_State(), OSM_SUSPEND);
    presence = 1;
    inputs_run();
    PropelCtrl_Task();
    ASSERT_EQ(propelctrl_Operator_Ready(), 1);
    step();
    EXPECT_EQ(machine_State(), OSM_PAD_CHANGE);
    step();
    EXPECT_EQ(machine_Brush_Eject_State(), BRUSH_EJECT_READY);
    step();
    EXPECT_EQ(machine_State(), OSM_TRANSPORT);
}

} // namespace

namespace {

TEST(MachineVersion, NumbersOfAVersionText)
{
    const struct {
        const char *text;
        bool number;
        int major;
        int minor;
    } cases[] = {
        {"1.03", true, 1, 3}, {"12.34", true, 12, 34}, {"0.99", true, 0, 99}, {"1.", false, 0, 0},
        {".5", false, 0, 0},  {"1.0a", false, 0, 0},   {"N/A", false, 0, 0},  {"", false, 0, 0},
        {"1.2.3", false, 0, 0},
    };
    for (const auto &c : cases) {
        int major = -1;
        int minor = -1;
        EXPECT_EQ(machine_Version_Numbers(c.text, &major, &minor), c.number) << c.text;
        if (c.number) {
            EXPECT_EQ(major, c.major) << c.text;
            EXPECT_EQ(minor, c.minor) << c.text;
        }
    }
}

// The Ionyx module's set-up when it becomes operational, and its version deciding the cell's
// electrode check.
TEST_F(ScrubSystem, IonyxSetUpAndTheElectrodeCheckByVersion)
{
    // The node keeps its version text with the bytes reversed: "30.1" is 1.03.
    const struct {
        const char *version;
        bool check;
    } cases[] = {{"20.1", false}, {"30.1", true}, {"40.1", true}, {"00.2", true},
                 {"99.0", false}, {"01.1", true}, {"10.1", false}, {"A/N\0", false}};
    for (const auto &c : cases) {
        ionyx_Cell_Electrode_Check_Set(0);
        canfake_Ops_Clear();
        canfake_Node_Operational(11);
        EXPECT_EQ(canfake_Writes(196), std::vector<Bytes>{motor(2160)}); // 0x31D2/2
        EXPECT_EQ(canfake_Writes(242), std::vector<Bytes>{motor(25000)}); // 0x3222/4
        int id = -1;
        while (canfake_Pending_Count() > 0 && id != 639) {
            id = canfake_Complete(CANFAKE_SUCCESS, Bytes(c.version, c.version + 4));
        }
        ASSERT_EQ(id, 639) << "the software version upload of node 11";
        canfake_Object_Set(212, {0x01}); // the cell's status bit 0
        IL_Fault_Flags_t flags;
        ionyx_Cell_Fault_Status(&flags);
        EXPECT_EQ(IL_Fault_Flags_Test(flags, UNDER_CURRENT) != 0, c.check) << c.version;
    }
}

} // namespace

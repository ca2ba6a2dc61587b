// Solution control over the recording fake of the CAN manager: the devices' status bytes are set
// in the board's mirror as their PDOs would set them, the outputs show up as the exact SDO writes
// queued for the scrub controller and the water-conditioning module. The parameter store runs in
// a temporary board root; the fault registry, the hour meters, detergent dispensing and the
// module's driver are the real ones, on the fake clock.
#include "solctrl.h"

#include "canfake.h"
#include "clock.h"
#include "detergent.h"
#include "event.h"
#include "fault.h"
#include "hour.h"
#include "ionyx.h"
#include "machine_info.h"
#include "parameter_accessors.h"
#include "parameter_test_support.h"
#include "solution.h"
#include "swtimer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Texts = std::vector<std::string>;

// CAN object ids of the objects the tests look at.
enum {
    // Ids the drivers do not share with the tests under a name. The status and input ids are fed
    // through status() or the fake's setters, while the command ids are matched by writes(). A
    // command id that no case there matches turns up in the result as "id N", so a wrong number
    // breaks the exact comparisons.
    ID_VALVE_STATUS = 79,         // 0x3051/1 (node 2)
    ID_DETERGENT_FLAGS = 90,      // 0x3083/1, bit 7 tank empty
    ID_DETERGENT_KNOB = 91,       // 0x3083/2
    ID_SCRUB_INPUTS = 92,         // 0x3085/1, bit 5 module breaker
    ID_DPUMP_COMMAND = 93,        // 0x3090/1
    ID_DPUMP_STATUS = 94,         // 0x3091/1
    ID_OPERATION_COMMAND = 161,   // 0x31A0/1 (node 11)
    ID_OPERATION_STATUS = 163,    // 0x31A1/1
    ID_OPERATION_STATE = 164,     // 0x31A1/2
    ID_CELL_CURRENT = 168,        // 0x31A2/1
    ID_OPERATION_PUMP = 169,      // 0x31A2/2: flow, pump voltage
    ID_PUMP_STATUS = 173,         // 0x31C1/1
    ID_CONTROL_COMMAND = 192,     // 0x31D0/1
    ID_CONTROL_STATUS = 193,      // 0x31D1/1, bit 0 running
    ID_CONTROL_VOLTAGE = 195,     // 0x31D2/1
    ID_WCM_PUMP_STATUS = 203,     // 0x31E1/1
    ID_CELL_STATUS = 212,         // 0x3201/1
    ID_WCM_STATUS = 233,          // 0x3221/1
    ID_FLOW_INDICATOR = 245,      // 0x3242/1
    ID_MODULE_INPUTS = 246,       // 0x3243/1, bit 1 pressure switch
};

// Assembles up to four bytes, lowest first, as CANopen sends them: {0xF4, 0x01} gives 0x01F4 =
// 500. Bytes past the end of the vector are left out and so count as zero, which means a write
// that is too short shows up as a wrong number and not as a read out of bounds.
uint32_t le(const std::vector<uint8_t> &bytes, size_t from, size_t count)
{
    uint32_t value = 0;
    for (size_t i = 0; i < count && from + i < bytes.size(); i++)
        value |= static_cast<uint32_t>(bytes[from + i]) << (8 * i);
    return value;
}

// The queued writes of the outputs under test, in order, as "valve 1", "duty 500", "run 1",
// "control 1", "control voltage 1815", "pump 120 596", "cell 300", "indicator 7", "dpump on 500".
Texts writes()
{
    Texts out;
    // Only writes are turned into text; read requests and other recorded operations are skipped.
    // Each case reads b[0] directly, so it relies on every recorded write carrying at least one
    // byte.
    for (const canfake_Op_t &op : canfake_Ops()) {
        if (op.kind != CANFAKE_WRITE)
            continue;
        const std::vector<uint8_t> &b = op.bytes;
        switch (op.id) {
        case SOLUTION_ID_ENABLE:
            out.push_back("valve " + std::to_string(b[0]));
            break;
        case SOLUTION_ID_DUTY_CYCLE:
            out.push_back("duty " + std::to_string(le(b, 0, 2)));
            break;
        case ID_OPERATION_COMMAND:
            out.push_back("run " + std::to_string(b[0]));
            break;
        case ID_CONTROL_COMMAND:
            out.push_back("control " + std::to_string(b[0]));
            break;
        case ID_CONTROL_VOLTAGE:
            out.push_back("control voltage " + std::to_string(le(b, 0, 2)));
            break;
        case ID_OPERATION_PUMP:
            // Flow and pump voltage travel in one four-byte object, the flow in bytes 0 and 1 and
            // the voltage in bytes 2 and 3. "pump 120 596" is therefore a single write, and the
            // two values cannot arrive separately.
            out.push_back("pump " + std::to_string(le(b, 0, 2)) + " " + std::to_string(le(b, 2, 2)));
            break;
        case ID_CELL_CURRENT:
            out.push_back("cell " + std::to_string(le(b, 0, 2)));
            break;
        case ID_FLOW_INDICATOR:
            out.push_back("indicator " + std::to_string(b[0]));
            break;
        case ID_DPUMP_COMMAND:
            // The rate starts at byte 1, straight after the command byte, with no padding between
            // them.
            out.push_back(std::string(b[0] == 1 ? "dpump on " : "dpump off ") + std::to_string(le(b, 1, 2)));
            break;
        default:
            // A write to any other object still gets an entry, so an unexpected output fails the
            // comparison and does not go unnoticed. The valve's period has no case of its own and
            // appears this way, as "id 87".
            out.push_back("id " + std::to_string(op.id));
            break;
        }
    }
    // Taking the list also empties it, so each call returns just what was queued since the last
    // one. Tests use a bare writes() to throw away the output of a step they do not examine.
    canfake_Ops_Clear();
    return out;
}

// Replaces the whole object by one byte, so bits set earlier in the same object are lost: two
// faults of one device have to be given in one value, and 0 clears them all.
void status(int id, uint8_t value) { canfake_Object_Set(id, {value}); }

class SolCtrl : public ParameterStoreTest {
protected:
    void SetUp() override
    {
        ParameterStoreTest::SetUp();
        // The fake clock, standing at 1000 s, has to be in place before the timers are set up,
        // because the first Timer_Task takes its reference time from it. Later calls of
        // advance_ms() are then measured exactly from that point.
        clock_Fake_Enable(1000ull * 1000000000ull);
        swtimer_Init();
        Timer_Task(); // the first run only takes the time
        canfake_Reset();
        canfake_Grace_Expired_Set(1);
        // Both nodes must be operational before a test begins. With the scrub controller stopped
        // the valve commands are refused, and with the module away an installed IonyxWater option
        // raises 0x0704 at the first fault check.
        canfake_Node_State_Set(cCANOPEN_NODE_ID_SCRUB_CONTROLLER, CANMGR_NMT_OPERATIONAL);
        canfake_Node_State_Set(cCANOPEN_NODE_ID_IONYX, CANMGR_NMT_OPERATIONAL);
        fault_Reset();
        init();
        hour_Init(hour_Machine_Meters);
        detergent_Reset();
        detergent_Init();
        solctrl_Reset();
    }
    void TearDown() override
    {
        // The modules are reset while the fake clock and the parameter store are still in place;
        // the base class, which owns the store, is taken down last.
        solctrl_Reset();
        detergent_Reset();
        fault_Reset();
        event_Store_Free();
        clock_Fake_Disable();
        ParameterStoreTest::TearDown();
    }

    // The options installed; Ionyx water is not switched on by mode entry.
    static void options(bool ionyx, bool detergent)
    {
        // With the default off, solctrl_Init leaves IonyxWater as the test has set it, provided
        // the option is installed; without the option it still writes 0. An ASSERT that fails in
        // here ends just this helper, and the calling test goes on.
        ASSERT_EQ(parameter_Set_IonyxWaterDefaultOn(false), PARAMETER_OK);
        ASSERT_EQ(parameter_Set_IonyxWater_Installed(ionyx), PARAMETER_OK);
        ASSERT_EQ(parameter_Set_DetergentDispense_Installed(detergent), PARAMETER_OK);
    }
    // Mode entry and the start-up step; the writes so far are forgotten.
    static void start(solctrl_Flow_Rates_t rates)
    {
        // The rates are kept across solctrl_Init, so they can be set first and their writes
        // discarded together with those of the start-up step. The delivery is disabled afterwards:
        // a test that expects outputs has to call solctrl_Enable(true) after start(), not before.
        solctrl_Flow_Rates_Set(rates);
        solctrl_Init();
        solctrl_Run();
        canfake_Ops_Clear();
    }
    static void advance_ms(uint64_t ms)
    {
        // Moving the clock alone expires no software timer; Timer_Task has to run to notice the
        // new time. One call covers the whole interval, however long it is.
        clock_Fake_Advance_ns(ms * 1000000ull);
        Timer_Task();
    }
};

// The detergent value also matters for the module's pump: in the severe-environment way 350 gives
// (350 x 3208 / 100 + 2119) / 10 = 1334.
constexpr solctrl_Flow_Rates_t kMedium{500, 250, 350};

TEST_F(SolCtrl, PumpVoltageCellCurrentAndDetergentRate)
{
    // The default scale 3208 and offset 2119.
    const struct {
        uint16_t flow, voltage, current;
    } ionyx[] = {
        {0, 0, 0},       {1, 215, 300},    {120, 596, 300}, {272, 1084, 300}, {300, 1174, 330},
        {454, 1668, 499}, {455, 1671, 500}, {500, 1815, 500}, {2200, 7269, 500},
    };
    // Every division drops its remainder. Flow 120 gives 384960 / 100 = 3849, plus 2119 = 5968,
    // and 596 after the last division. Its cell current of 132 is lifted to 300. Flow 272 gives
    // 299, still lifted; 454 gives 499, just inside the range; 455 is the first to reach 500.
    for (const auto &c : ionyx) {
        EXPECT_EQ(solctrl_Ionyx_Pump_Voltage(c.flow), c.voltage) << c.flow;
        EXPECT_EQ(solctrl_Ionyx_Cell_Current(c.flow), c.current) << c.flow;
    }
    // 65535 x 3208 / 100 / 10 is beyond 16 bits: the voltage stops at the top, it does not wrap.
    EXPECT_EQ(solctrl_Ionyx_Pump_Voltage(65535), 65535);

    // The knob is cut to k first, so 9 acts like 0. For 1010, k = 101 and d = 102010 / 169 - 1212
    // + 640 = 603 - 572 = 31, and 500 x 128 / 31 = 2064. Beyond the minimum d grows again: at k =
    // 200 it is 2366 - 2400 + 640 = 606, and the rate falls to 126.
    const struct {
        uint16_t flow, knob, rate;
    } detergent[] = {
        {500, 0, 100},     // d = 640
        {500, 9, 100},     // k = 0
        {500, 1010, 2064}, // k = 101: d = 31, the smallest
        {500, 1020, 2064}, // k = 102: d = 31
        {600, 2000, 126},  // k = 200: d = 606
        {0, 1010, 0},
        {65535, 1010, 65535}, // 270600 does not fit: the rate stops at the top
    };
    for (const auto &c : detergent) {
        EXPECT_EQ(solctrl_Detergent_Flow_Rate(c.flow, c.knob), c.rate) << c.flow << " " << c.knob;
    }
}

TEST_F(SolCtrl, PumpVoltageFollowsScaleAndOffset)
{
    ASSERT_EQ(parameter_Set_IonyxWaterFlowScale(10000), PARAMETER_OK);
    ASSERT_EQ(parameter_Set_IonyxWaterFlowOffset(0), PARAMETER_OK);
    EXPECT_EQ(solctrl_Ionyx_Pump_Voltage(120), 1200);
    // The intermediate values need more than 16 bits even where the result fits: 2200 x 10000 /
    // 100 = 220000, plus 10000 = 230000, and a tenth of that is 23000.
    ASSERT_EQ(parameter_Set_IonyxWaterFlowOffset(10000), PARAMETER_OK);
    EXPECT_EQ(solctrl_Ionyx_Pump_Voltage(2200), 23000);
}

TEST_F(SolCtrl, InitSetsIonyxWaterByOption)
{
    // The third row tells "left alone" from "set to 0": the default is off, yet a setting that was
    // on stays on. The fourth shows that a missing option outranks the default.
    const struct {
        bool installed, default_on, before, after;
    } cases[] = {
        {true, true, false, true},
        {true, false, false, false},
        {true, false, true, true}, // left as the operator had it
        {false, true, true, false},
    };
    for (const auto &c : cases) {
        options(c.installed, false);
        // Has to follow options(), which itself switches the default off and would overwrite the
        // case's value.
        ASSERT_EQ(parameter_Set_IonyxWaterDefaultOn(c.default_on), PARAMETER_OK);
        ASSERT_EQ(parameter_Set_IonyxWater(c.before), PARAMETER_OK);
        solctrl_Init();
        EXPECT_EQ(parameter_Get_IonyxWater(), c.after) << c.installed << c.default_on << c.before;
        EXPECT_EQ(solctrl_State(), SSM_START_UP);
    }
}

TEST_F(SolCtrl, FlowRatesGoToTheValveAndTheInstalledDevices)
{
    // A knob reading of 0 makes d = 640, so the detergent rate is a fifth of the flow: 500 x 128 /
    // 640 = 100.
    canfake_Object_Set_U16(ID_DETERGENT_KNOB, 0);
    options(false, false);
    solctrl_Flow_Rates_Set(kMedium);
    // Without the options neither the module's pump nor its cell is configured, although the
    // record holds rates for them.
    EXPECT_EQ(writes(), (Texts{"duty 500"}));

    options(true, true);
    solctrl_Flow_Rates_Set({750, 120, 500});
    EXPECT_EQ(writes(), (Texts{"duty 750", "pump 120 596", "cell 300"}));
    EXPECT_EQ(detergent_Flow_Rate(), 100);
    solctrl_Flow_Rates_t now{};
    EXPECT_EQ(solctrl_Flow_Rates(&now), &now);
    EXPECT_EQ(now.Conventional, 750);
    EXPECT_EQ(now.Ionyx, 120);
    EXPECT_EQ(now.Detergent, 500);

    solctrl_Flow_Rates_Set({0, 0, 0});
    // Flow 0 is a case of its own. The formula would leave 2119 / 10 = 211 for the voltage from
    // the offset alone, and the lower limit would hold the cell current at 300; both must be 0 for
    // the water to be off.
    EXPECT_EQ(writes(), (Texts{"duty 0", "pump 0 0", "cell 0"}));
}

TEST_F(SolCtrl, FlowIndicatorShowsOneBarPerLevel)
{
    // A level n sets the lowest n bits, (1 << n) - 1, so level 3 gives 7 and level 8 gives 255.
    // Level 9 checks the cap.
    for (uint8_t level : {0, 1, 2, 3, 8, 9}) {
        solctrl_Flow_Indicator_Set(level);
    }
    EXPECT_EQ(writes(), (Texts{"indicator 0", "indicator 1", "indicator 3", "indicator 7", "indicator 255",
                               "indicator 255"}));
}

// The state selected from the operator settings, the flow level, the detergent mode and the
// devices' conditions (each set as the device reports it, so the fault check raises it first).
TEST_F(SolCtrl, StateSelection)
{
    struct Case {
        const char *name;
        bool ionyx_on;
        uint16_t ionyx_rate;
        bool detergent_on;
        uint32_t detergent_mode;
        int status_id; // a device status to set, 0 none
        uint8_t status_value;
        solctrl_State_t expected;
    };
    // Detergent comes before Ionyx, and Ionyx before the plain valve. A detergent pump fault rules
    // out just the detergent way, so Ionyx takes over if it is switched on. A module pump or
    // breaker fault rules out both, since the detergent way uses the module's pump too. Cell over
    // regulation, an expired conditioner and a valve with an open load leave the choice as it was.
    const Case cases[] = {
        {"plain water", false, 250, false, DET_MODE_OFF, 0, 0, SSM_CONVENTIONAL},
        {"ionyx water", true, 250, false, DET_MODE_OFF, 0, 0, SSM_IONYX},
        {"ionyx water at flow 0", true, 0, false, DET_MODE_OFF, 0, 0, SSM_CONVENTIONAL},
        {"detergent wins over ionyx", true, 250, true, DET_MODE_ON, 0, 0, SSM_SEVERE_ENVIRONMENT},
        {"detergent timed", false, 250, true, DET_MODE_TIMED, 0, 0, SSM_SEVERE_ENVIRONMENT},
        {"detergent mode off", true, 250, true, DET_MODE_OFF, 0, 0, SSM_IONYX},
        {"detergent setting off", true, 250, false, DET_MODE_ON, 0, 0, SSM_IONYX},
        {"detergent pump open", true, 250, true, DET_MODE_ON, ID_DPUMP_STATUS, 0x04, SSM_IONYX},
        {"detergent pump short", false, 250, true, DET_MODE_ON, ID_DPUMP_STATUS, 0x40, SSM_CONVENTIONAL},
        {"module pump open", true, 250, true, DET_MODE_ON, ID_PUMP_STATUS, 0x04, SSM_CONVENTIONAL},
        {"module pump overcurrent", true, 250, false, DET_MODE_OFF, ID_PUMP_STATUS, 0x02, SSM_CONVENTIONAL},
        {"module breaker", true, 250, true, DET_MODE_ON, ID_SCRUB_INPUTS, 0x20, SSM_CONVENTIONAL},
        {"cell open", true, 250, false, DET_MODE_OFF, ID_CELL_STATUS, 0x04, SSM_CONVENTIONAL},
        {"cell short", true, 250, false, DET_MODE_OFF, ID_CELL_STATUS, 0x40, SSM_CONVENTIONAL},
        {"cell over regulation only warns", true, 250, false, DET_MODE_OFF, ID_CELL_STATUS, 0x10, SSM_IONYX},
        {"over regulation", true, 250, false, DET_MODE_OFF, ID_OPERATION_STATUS, 0x02, SSM_CONVENTIONAL},
        {"conditioner pump open", true, 250, false, DET_MODE_OFF, ID_WCM_PUMP_STATUS, 0x04, SSM_CONVENTIONAL},
        {"conditioner pump short", true, 250, false, DET_MODE_OFF, ID_WCM_PUMP_STATUS, 0x40, SSM_CONVENTIONAL},
        {"conditioner expired", true, 250, false, DET_MODE_OFF, ID_WCM_STATUS, 0x04, SSM_IONYX},
        {"valve open load", true, 250, false, DET_MODE_OFF, ID_VALVE_STATUS, 0x04, SSM_IONYX},
    };
    options(true, true);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from clean conditions. The reset drops the last case's status bytes,
        // and also the node states, which are therefore set again. fault_Reset is needed besides,
        // because a raise-only fault would otherwise outlive its condition and decide the next
        // case.
        canfake_Reset();
        canfake_Grace_Expired_Set(1);
        canfake_Node_State_Set(cCANOPEN_NODE_ID_SCRUB_CONTROLLER, CANMGR_NMT_OPERATIONAL);
        canfake_Node_State_Set(cCANOPEN_NODE_ID_IONYX, CANMGR_NMT_OPERATIONAL);
        fault_Reset();
        detergent_Init();
        ASSERT_EQ(parameter_Set_IonyxWater(c.ionyx_on), PARAMETER_OK);
        ASSERT_EQ(parameter_Set_DetergentDispense(c.detergent_on), PARAMETER_OK);
        ASSERT_EQ(detergent_Mode_Set(c.detergent_mode), 1);
        if (c.status_id != 0)
            status(c.status_id, c.status_value);
        start({500, c.ionyx_rate, 350});
        // The start-up step goes to the conventional state whatever the settings are; the first
        // real choice is made in the step after it. The third step checks that the choice holds
        // and does not swing between two ways.
        EXPECT_EQ(solctrl_State(), SSM_CONVENTIONAL); // the start-up step
        solctrl_Run();
        EXPECT_EQ(solctrl_State(), c.expected);
        solctrl_Run();
        EXPECT_EQ(solctrl_State(), c.expected);
    }
}

TEST_F(SolCtrl, LostModuleRaisesItsFaultOnceAndFallsBackToTheValve)
{
    options(true, false);
    ASSERT_EQ(parameter_Set_IonyxWater(true), PARAMETER_OK);
    start(kMedium);
    solctrl_Run();
    EXPECT_EQ(solctrl_State(), SSM_IONYX);

    // The fault check runs before the selection within a step, so one solctrl_Run both raises
    // 0x0704 and leaves the Ionyx state.
    canfake_Node_State_Set(cCANOPEN_NODE_ID_IONYX, CANMGR_NMT_DISCONNECTED);
    solctrl_Run();
    EXPECT_TRUE(fault_Is_Active(0x0704));
    EXPECT_EQ(solctrl_State(), SSM_CONVENTIONAL);
    EXPECT_EQ(solctrl_IONYX_Status(), uint32_t{IONYX_STATUS_OFFLINE});

    // Back online: the raise-only fault keeps the module's water unavailable until a reset.
    canfake_Node_State_Set(cCANOPEN_NODE_ID_IONYX, CANMGR_NMT_OPERATIONAL);
    solctrl_Run();
    EXPECT_TRUE(fault_Is_Active(0x0704));
    EXPECT_EQ(solctrl_State(), SSM_CONVENTIONAL);
    fault_Reset();
    solctrl_Run();
    EXPECT_EQ(solctrl_State(), SSM_IONYX);
}

// Every fault the check knows: the condition set as the device reports it, the code and text
// raised, and what happens once the condition is gone (a following fault clears, a raised one
// stays until reset). The rows are in the check's order.
TEST_F(SolCtrl, FaultCheckTable)
{
    struct Row {
        int id; // status object, or one of the special sources below
        uint8_t value;
        uint16_t code;
        const char *text;
        bool follows;
    };
    // Negative, so they cannot be mistaken for an object id.
    enum { OFFLINE = -1, NEVER = -2 };
    const Row rows[] = {
        {ID_VALVE_STATUS, 0x04, 0x0301, "solution valve open", true},
        {ID_VALVE_STATUS, 0x20, 0x0307, "solution valve fet short", false},
        {ID_VALVE_STATUS, 0x02, 0x0303, "solution valve overcurrent", false},
        {ID_DETERGENT_FLAGS, 0x80, 0x0781, "detergent empty", true},
        {ID_DPUMP_STATUS, 0x04, 0x0601, "detergent pump open", true},
        {ID_DPUMP_STATUS, 0x02, 0x0603, "detergent pump overcurrent", false},
        {ID_DPUMP_STATUS, 0x20, 0x0607, "detergent pump fet short", false},
        {ID_DPUMP_STATUS, 0x40, 0x0606, "detergent pump short", false},
        {ID_DPUMP_STATUS, 0x08, 0x0604, "detergent pump fault 1", false},
        {ID_DPUMP_STATUS, 0x10, 0x0605, "detergent pump fault 2", false},
        {ID_MODULE_INPUTS, 0x02, 0x0702, "ionyx pressure switch active", false},
        {ID_OPERATION_STATUS, 0x02, 0x0708, "ionyx over regulation", true},
        {ID_CELL_STATUS, 0x10, 0x0728, "ionyx cell over regulation", true},
        {ID_OPERATION_STATUS, 0x10, 0x072b, "ionyx cell overcurrent warning", true},
        {ID_CELL_STATUS, 0x08, 0x0729, "ionyx cell under regulation", true},
        {ID_CELL_STATUS, 0x01, 0x072a, "ionyx cell electrode", false},
        {ID_CELL_STATUS, 0x40, 0x0726, "ionyx cell short", false},
        {ID_CELL_STATUS, 0x20, 0x0727, "ionyx cell fet short", false},
        {ID_CELL_STATUS, 0x04, 0x0721, "ionyx cell open", true},
        {ID_PUMP_STATUS, 0x04, 0x0711, "ionyx pump open", true},
        {ID_PUMP_STATUS, 0x02, 0x0713, "ionyx pump overcurrent", false},
        {ID_PUMP_STATUS, 0x20, 0x0717, "ionyx pump fet short", false},
        {ID_PUMP_STATUS, 0x40, 0x0716, "ionyx pump short", false},
        {ID_PUMP_STATUS, 0x08, 0x0714, "ionyx pump fault 1", false},
        {ID_PUMP_STATUS, 0x10, 0x0715, "ionyx pump fault 2", false},
        {NEVER, 0, 0x0712, "ionyx pump breaker", false}, // the module reports no pump breaker
        {ID_SCRUB_INPUTS, 0x20, 0x0703, "ionyx breaker", false},
        {ID_WCM_PUMP_STATUS, 0x40, 0x0746, "ionyx wcm pump short", false},
        {ID_WCM_PUMP_STATUS, 0x20, 0x0747, "ionyx wcm pump fet short", false},
        {ID_WCM_PUMP_STATUS, 0x04, 0x0741, "ionyx wcm pump open", true},
        {ID_WCM_STATUS, 0x04, 0x0707, "ionyx wcm expired", true},
        {OFFLINE, 0, 0x0704, "ionyx CAN lost", false},
        {NEVER, 0, 0x0700, "ionyx generic", false}, // its own test below
    };
    // The table is indexed with this test's row numbers, so the sizes must agree before the loop
    // starts. Comparing codes by index also fixes the order of the rows, which the one-at-a-time
    // checks further down would not notice.
    ASSERT_EQ(std::size(rows), size_t{SOLCTRL_FAULT_ROWS});
    for (size_t i = 0; i < std::size(rows); i++) {
        EXPECT_EQ(solctrl_Fault_Table[i].code, rows[i].code) << "row " << i;
        EXPECT_EQ(solctrl_Fault_Table[i].handling == SOLCTRL_FOLLOWS, rows[i].follows) << "row " << i;
    }

    options(true, true);
    ionyx_Cell_Electrode_Check_Set(1);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        // Clears what the previous row left behind; its raise-only fault would spoil
        // fault_Is_Only_Active.
        fault_Reset();
        if (row.id == OFFLINE)
            canfake_Node_State_Set(cCANOPEN_NODE_ID_IONYX, CANMGR_NMT_STOPPED);
        else if (row.id != NEVER)
            status(row.id, row.value);
        solctrl_Fault_Check();
        // With no condition set nothing may be active, which also shows that the row before has
        // put its device back.
        if (row.id == NEVER) {
            EXPECT_EQ(fault_Count(), 0u);
            continue;
        }
        // Stronger than asking for the code alone: one condition must not trigger a second row,
        // for instance where several rows read different bits of the same status word.
        EXPECT_TRUE(fault_Is_Only_Active(row.code));
        EXPECT_STREQ(fault_Get_Text(row.code), row.text);

        if (row.id == OFFLINE)
            canfake_Node_State_Set(cCANOPEN_NODE_ID_IONYX, CANMGR_NMT_OPERATIONAL);
        else
            status(row.id, 0);
        solctrl_Fault_Check();
        EXPECT_EQ(fault_Is_Active(row.code), !row.follows);
    }
    ionyx_Cell_Electrode_Check_Set(0);
}

TEST_F(SolCtrl, FaultsOfOptionsNotInstalledAreNotChecked)
{
    options(false, false);
    canfake_Node_State_Set(cCANOPEN_NODE_ID_IONYX, CANMGR_NMT_STOPPED);
    // 0xFE sets every bit but bit 0, so the fault bits tested one by one above are nearly all
    // present at once. Still no row may fire, as the option is looked at and not merely the
    // device's report.
    for (int id : {ID_DETERGENT_FLAGS, ID_DPUMP_STATUS, ID_MODULE_INPUTS, ID_CELL_STATUS, ID_PUMP_STATUS,
                   ID_SCRUB_INPUTS, ID_WCM_PUMP_STATUS, ID_WCM_STATUS}) {
        status(id, 0xFE);
    }
    solctrl_Fault_Check();
    EXPECT_EQ(fault_Count(), 0u);

    // The valve's rows belong to no option and are checked on every machine.
    status(ID_VALVE_STATUS, 0x04);
    solctrl_Fault_Check();
    EXPECT_TRUE(fault_Is_Only_Active(0x0301));
}

// The module's generic fault waits 2 s in the fault state, and then only when no specific code
// of the module explains the fault; every new fault episode waits again.
TEST_F(SolCtrl, GenericModuleFaultAfterItsDelay)
{
    options(true, false);
    status(ID_OPERATION_STATE, IONYXSM_FAULT);
    // The delay starts with the first check that sees the fault state, not with the state itself.
    // At 1999 ms nothing is raised yet; at exactly 2000 ms it is.
    solctrl_Fault_Check();
    advance_ms(SOLCTRL_GENERIC_FAULT_DELAY_MS - 1);
    solctrl_Fault_Check();
    EXPECT_FALSE(fault_Is_Active(0x0700));
    advance_ms(1);
    solctrl_Fault_Check();
    EXPECT_TRUE(fault_Is_Only_Active(0x0700));
    EXPECT_EQ(solctrl_IONYX_Status(), uint32_t{IONYX_STATUS_FAULTED_2});

    // A later episode after a reset waits its own 2 s.
    fault_Reset();
    status(ID_OPERATION_STATE, IONYXSM_RUN);
    // The check has to see the module out of its fault state once for the episode to end. Without
    // this call the module would look as if it had been faulted throughout, and the delay would
    // not start anew.
    solctrl_Fault_Check();
    status(ID_OPERATION_STATE, IONYXSM_FAULT);
    solctrl_Fault_Check();
    EXPECT_FALSE(fault_Is_Active(0x0700));
    advance_ms(SOLCTRL_GENERIC_FAULT_DELAY_MS);
    solctrl_Fault_Check();
    EXPECT_TRUE(fault_Is_Active(0x0700));

    // With a specific fault of the module active the generic one is not raised.
    fault_Reset();
    status(ID_CELL_STATUS, 0x04); // cell open
    solctrl_Fault_Check();
    // The module is still in its fault state, and 20 s is ten times the delay, so time alone
    // cannot be what holds the generic fault back. Its row is the last of the table, so a specific
    // code found in the same check is already active when it is evaluated.
    advance_ms(10 * SOLCTRL_GENERIC_FAULT_DELAY_MS);
    solctrl_Fault_Check();
    EXPECT_TRUE(fault_Is_Active(0x0721));
    EXPECT_FALSE(fault_Is_Active(0x0700));
}

TEST_F(SolCtrl, ValveOpensOnceWhileEnabledAndClosesWhenDisabled)
{
    options(false, false);
    start(kMedium);
    solctrl_Run();
    // The conventional state is reached, but the valve stays shut until the delivery is enabled.
    EXPECT_EQ(writes(), Texts{});
    solctrl_Enable(true);
    solctrl_Run();
    // The second step writes nothing: the valve is commanded on a change and not in every 50 ms
    // step, which keeps the bus free of repeats. The same holds for closing.
    solctrl_Run();
    EXPECT_EQ(writes(), (Texts{"valve 1"}));
    solctrl_Enable(false);
    solctrl_Run();
    solctrl_Run();
    EXPECT_EQ(writes(), (Texts{"valve 0"}));
}

TEST_F(SolCtrl, ChangingWaysTakesTwoSteps)
{
    options(true, false);
    ASSERT_EQ(parameter_Set_IonyxWater(false), PARAMETER_OK);
    start(kMedium);
    solctrl_Enable(true);
    solctrl_Run();
    EXPECT_EQ(writes(), (Texts{"valve 1"}));

    ASSERT_EQ(parameter_Set_IonyxWater(true), PARAMETER_OK);
    // solctrl_State() already names the new way although its outputs are still off. The old way's
    // output is switched off a full step before the new one starts, so the two never deliver
    // together.
    solctrl_Run(); // the valve's step leaves
    EXPECT_EQ(solctrl_State(), SSM_IONYX);
    EXPECT_EQ(writes(), (Texts{"valve 0"}));
    EXPECT_FALSE(hour_Meter_Is_Running(HOUR_IONYX));
    solctrl_Run(); // the module's step starts it
    EXPECT_EQ(writes(), (Texts{"run 1"}));
    EXPECT_TRUE(hour_Meter_Is_Running(HOUR_IONYX));
    EXPECT_EQ(mInfoi_Ionyx_Active(), 1);
    solctrl_Run();
    EXPECT_EQ(writes(), Texts{});

    solctrl_Enable(false);
    solctrl_Run();
    EXPECT_EQ(writes(), (Texts{"run 0"}));
    EXPECT_FALSE(hour_Meter_Is_Running(HOUR_IONYX));
    EXPECT_EQ(mInfoi_Ionyx_Active(), 0);
}

TEST_F(SolCtrl, SevereEnvironmentRunsDetergentAndTheModulePump)
{
    options(true, true);
    canfake_Object_Set_U16(ID_DETERGENT_KNOB, 0);
    ASSERT_EQ(parameter_Set_DetergentDispense(true), PARAMETER_OK);
    ASSERT_EQ(detergent_Mode_Set(DET_MODE_ON), 1);
    // Ionyx and detergent rates differ on purpose. The pump's voltage must come from the detergent
    // flow, 500 giving 1815; the Ionyx rate of 250 would give 1013.
    start({500, 250, 500});
    solctrl_Enable(true);
    solctrl_Run(); // selects the detergent way
    EXPECT_EQ(solctrl_State(), SSM_SEVERE_ENVIRONMENT);
    writes();
    solctrl_Run();
    // The voltage is written before the run command, so the pump starts at the right setting.
    EXPECT_EQ(writes(), (Texts{"control voltage 1815", "control 1"}));
    EXPECT_TRUE(hour_Meter_Is_Running(HOUR_DETERGENT));
    Det_Task(); // the run request reaches the detergent pump
    EXPECT_TRUE(detergent_Is_Running());
    writes();
    solctrl_Run();
    EXPECT_EQ(writes(), Texts{});

    // A new flow level is applied in the next step.
    solctrl_Flow_Rates_Set({500, 250, 150});
    writes();
    solctrl_Run();
    EXPECT_EQ(writes(), (Texts{"control voltage 693", "control 1"}));
    EXPECT_EQ(detergent_Flow_Rate(), 30);

    // Flow off: the pump and the detergent stop while the way stays.
    solctrl_Flow_Rates_Set({0, 0, 0});
    writes();
    solctrl_Run();
    EXPECT_EQ(writes(), (Texts{"control 0"}));
    EXPECT_FALSE(hour_Meter_Is_Running(HOUR_DETERGENT));
    EXPECT_EQ(solctrl_State(), SSM_SEVERE_ENVIRONMENT);
}

TEST_F(SolCtrl, SevereEnvironmentWaitsWhileTheModulePumpStillRuns)
{
    options(true, true);
    ASSERT_EQ(parameter_Set_DetergentDispense(true), PARAMETER_OK);
    ASSERT_EQ(detergent_Mode_Set(DET_MODE_ON), 1);
    // The module reports its pump as running before this way has started it. The start is held
    // back in each step until the bit clears, and the hour meter waits with it, so no detergent
    // time is counted meanwhile.
    status(ID_CONTROL_STATUS, 0x01);
    start({500, 250, 500});
    solctrl_Enable(true);
    solctrl_Run();
    solctrl_Run();
    solctrl_Run();
    // Covers the selecting step as well: although the delivery is enabled, a step that leaves the
    // conventional state does not open the valve first.
    EXPECT_EQ(writes(), Texts{});
    EXPECT_FALSE(hour_Meter_Is_Running(HOUR_DETERGENT));

    status(ID_CONTROL_STATUS, 0x00);
    solctrl_Run();
    EXPECT_EQ(writes(), (Texts{"control voltage 1815", "control 1"}));
}

TEST_F(SolCtrl, PumpFaultEndsDetergentMode)
{
    options(true, true);
    ASSERT_EQ(parameter_Set_DetergentDispense(true), PARAMETER_OK);
    ASSERT_EQ(detergent_Mode_Set(DET_MODE_ON), 1);
    start({500, 250, 500});
    solctrl_Enable(true);
    solctrl_Run();
    solctrl_Run();
    writes();

    // The same step raises the fault, ends the detergent mode, stops the module's pump and hour
    // meter and picks the valve. The valve opens one step later, as with any change of way.
    status(ID_PUMP_STATUS, 0x40); // module pump short
    solctrl_Run();
    EXPECT_TRUE(fault_Is_Active(0x0716));
    EXPECT_EQ(detergent_Mode(), uint32_t{DET_MODE_OFF});
    EXPECT_EQ(writes(), (Texts{"control 0"}));
    EXPECT_FALSE(hour_Meter_Is_Running(HOUR_DETERGENT));
    EXPECT_EQ(solctrl_State(), SSM_CONVENTIONAL);
    solctrl_Run();
    EXPECT_EQ(writes(), (Texts{"valve 1"}));
}

// A mode left and entered again: whatever was still on goes off in the first step, so the module
// and its hour meter do not run on unseen and the next selection starts them afresh.
TEST_F(SolCtrl, ModeEntrySwitchesOffWhatWasLeftOn)
{
    options(true, true);
    ASSERT_EQ(parameter_Set_DetergentTimer(45), PARAMETER_OK);
    ASSERT_EQ(parameter_Set_IonyxWater(true), PARAMETER_OK);
    start(kMedium);
    solctrl_Enable(true);
    solctrl_Run();
    solctrl_Run();
    EXPECT_EQ(writes(), (Texts{"run 1"}));

    // Keeps the next selection from returning to Ionyx; solctrl_Init does not switch it on again
    // because options() has turned the default off.
    ASSERT_EQ(parameter_Set_IonyxWater(false), PARAMETER_OK);
    solctrl_Init();
    solctrl_Run();
    EXPECT_EQ(writes(), (Texts{"run 0"}));
    EXPECT_FALSE(hour_Meter_Is_Running(HOUR_IONYX));

    // The detergent way's module pump as well.
    ASSERT_EQ(parameter_Set_DetergentDispense(true), PARAMETER_OK);
    ASSERT_EQ(detergent_Mode_Set(DET_MODE_ON), 1);
    // Needed again, since mode entry has disabled the delivery. The flow rates were kept, hence
    // the 1334 from kMedium's detergent value of 350.
    solctrl_Enable(true);
    solctrl_Run();
    solctrl_Run();
    EXPECT_EQ(writes(), (Texts{"control voltage 1334", "control 1"}));
    solctrl_Init();
    solctrl_Run();
    EXPECT_EQ(writes(), (Texts{"control 0"}));
    EXPECT_FALSE(hour_Meter_Is_Running(HOUR_DETERGENT));
    EXPECT_EQ(detergent_Timeout(), 45);
}

TEST_F(SolCtrl, OperatorStatus)
{
    struct Case {
        const char *name;
        bool ionyx_on, detergent_on;
        uint8_t operation_state;
        std::vector<int> faults;
        uint32_t expected;
    };
    // The order of precedence, shown by cases with several causes: expired (9 while on, 4 while
    // off) beats flushing (5), which beats pressure switch and cell short (6), then conditioner
    // pump and breaker (7), then CAN lost (8). The bare fault state gives 7 too. A code outside
    // these, such as 0x0711, leaves the status at active (2).
    const Case cases[] = {
        {"active", true, false, IONYXSM_RUN, {}, 2},
        {"ionyx water off", false, false, IONYXSM_OFF, {}, 3},
        {"detergent selected", true, true, IONYXSM_RUN, {}, 3},
        {"expired while on", true, false, IONYXSM_FLUSH, {0x0707, 0x0702, 0x0704}, 9},
        {"expired while off", false, false, IONYXSM_FAULT, {0x0707, 0x0741}, 4},
        {"flushing", true, false, IONYXSM_FLUSH, {0x0702}, 5},
        {"pressure switch", true, false, IONYXSM_RUN, {0x0702, 0x0741}, 6},
        {"cell short", true, false, IONYXSM_RUN, {0x0726}, 6},
        {"conditioner pump open", true, false, IONYXSM_RUN, {0x0741, 0x0704}, 7},
        {"module breaker", true, false, IONYXSM_RUN, {0x0703}, 7},
        {"CAN lost", true, false, IONYXSM_RUN, {0x0704}, 8},
        {"fault state", true, false, IONYXSM_FAULT, {}, 7},
        {"other fault", true, false, IONYXSM_RUN, {0x0711}, 2},
    };
    options(true, true);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fault_Reset();
        ASSERT_EQ(parameter_Set_IonyxWater(c.ionyx_on), PARAMETER_OK);
        ASSERT_EQ(parameter_Set_DetergentDispense(c.detergent_on), PARAMETER_OK);
        status(ID_OPERATION_STATE, c.operation_state);
        // The codes are set in the registry directly and no step or fault check runs in this test,
        // which would clear the following ones again because no device reports their condition.
        for (int code : c.faults)
            ASSERT_EQ(fault_Set(code), 1);
        EXPECT_EQ(solctrl_IONYX_Status(), c.expected);
    }
    // Ionyx water is still on and the last case's fault still active, but without the option the
    // status is 0.
    options(false, true);
    EXPECT_EQ(solctrl_IONYX_Status(), 0u);
}

TEST_F(SolCtrl, ValveDriverObjectsAndLines)
{
    EXPECT_EQ(solution_Enable(true), 1);
    EXPECT_EQ(solution_Configure_Duty_Cycle(125), 1);
    EXPECT_EQ(solution_Configure_Period(20), 1);
    // Looks at the recorded writes before the next line empties them. The period is sent as two
    // bytes, lowest first.
    EXPECT_EQ(canfake_Writes(SOLUTION_ID_PERIOD), (std::vector<std::vector<uint8_t>>{{20, 0}}));
    EXPECT_EQ(writes(), (Texts{"valve 1", "duty 125", "id 87"}));
    Texts lines;
    for (const std::string &text : log.texts()) {
        if (text.rfind("solution valve", 0) == 0)
            lines.push_back(text);
    }
    EXPECT_EQ(lines, (Texts{"solution valve on", "solution valve duty cycle 12.5%", "solution valve period 2.0s"}));

    // Bits 0 and 2 together, so both getters are checked on one status byte.
    status(SOLUTION_ID_STATUS, 0x05);
    EXPECT_TRUE(solution_Is_Running());
    EXPECT_TRUE(solution_Status_Bit2());
    canfake_Object_Set_U16(SOLUTION_ID_DUTY_CYCLE, 300);
    EXPECT_EQ(solution_Configured_Duty_Cycle(), 300);
    canfake_Object_Set_U16(SOLUTION_ID_PERIOD, 40);
    EXPECT_EQ(solution_Configured_Period(), 40);
    EXPECT_EQ(canfake_Request_Count(SOLUTION_ID_PERIOD), 1);

    canfake_Node_State_Set(cCANOPEN_NODE_ID_SCRUB_CONTROLLER, CANMGR_NMT_STOPPED);
    // With the controller stopped the command is refused with 0 and nothing is queued that could
    // reach the valve later.
    EXPECT_EQ(solution_Enable(false), 0);
    EXPECT_EQ(writes(), Texts{});
}

} // namespace

// The console's module commands over the real machine modules and device drivers, with the
// recording CAN fake holding a known machine state: typed lines through the console channel's
// receive hook, one Monitor_Task pass each, the exact page or answer the service tool gets, and
// the exact CAN writes each command queued.
#include "monitor.h"
#include "monitor_pages.h"
#include "monitor_test_support.h"

#include "usb.h"
#include "usb_console.h"
#include "usb_test_support.h"

#include "canfake.h"
#include "canmgr.h"
#include "clock.h"
#include "detergent.h"
#include "headctrl.h"
#include "inputs.h"
#include "fakeboard.h"
#include "machine.h"
#include "machine_info.h"
#include "parameter_accessors.h"
#include "parameter_test_support.h"
#include "solctrl.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using monitor_test::ConsoleOnFakeCan;
using monitor_test::id_of;
using monitor_test::lines;
using monitor_test::set;

// One queued SDO download: the object and the bytes.
struct Write {
    // The four members are filled by position in the test table, as in {0x3040, 1, SC, {1, 0x0F,
    // 0x27, 0}}, so their order here is part of how the rows read. A reordering would still
    // compile in part, since the three numbers convert into each other, and would then change what
    // the rows expect.
    uint16_t index;
    uint8_t subindex;
    uint8_t node;
    // Payload in the order it is queued, low byte first for 16-bit values: 9999 is 0x270F and
    // stands as 0x0F, 0x27. The length counts as well, because a missing or additional byte
    // changes the text that describe() makes of it.
    std::vector<uint8_t> bytes;
};

// Turns the fake's log into text, one line per queued write in queue order, so that it can be
// compared with the expected writes as a string and a mismatch prints readably. A write of 1,
// 0x0F, 0x27, 0 to 0x3040 subindex 1 becomes "3040/1@", the node number in decimal, then ": 01 0F
// 27 00". A log without writes gives an empty string.
std::string describe(const std::vector<canfake_Op_t> &ops)
{
    std::string text;
    for (const canfake_Op_t &op : ops) {
        // Operations of other kinds are passed over, so a row states just the writes it expects;
        // whatever else the log holds does not make it fail.
        if (op.kind != CANFAKE_WRITE) {
            continue;
        }
        // The log names the object by its row number in the manager's table, while the test rows
        // spell out index, subindex and node. Looking the row up here means the comparison also
        // covers the table: a command that used the wrong object id would show as a different
        // address.
        const canmgr_Object_t &row = canmgr_Object_Table[op.id];
        char head[32];
        std::snprintf(head, sizeof head, "%04X/%u@%u:", row.index, row.subindex, row.node);
        text += head;
        // The buffer that held the address is reused for each byte, which is possible because its
        // text has already been appended. Two fixed hex digits keep 0x04 and 0x40 apart and make
        // the text independent of the value's size.
        for (uint8_t byte : op.bytes) {
            std::snprintf(head, sizeof head, " %02X", byte);
            text += head;
        }
        text += "\n";
    }
    return text;
}

// Counterpart for the expected side. Both overloads must produce the same format down to the
// spaces and line ends, since the test compares their results as strings; a change to one needs
// the same change in the other. An empty list gives an empty string, which is how a row with {}
// asserts that the command queued no write at all.
std::string describe(const std::vector<Write> &writes)
{
    std::string text;
    for (const Write &w : writes) {
        // The longest address the member types allow is "FFFF/255@255:", 13 characters and the
        // terminator, so 32 bytes leave room; snprintf would cut a longer text instead of running
        // past the end.
        char head[32];
        std::snprintf(head, sizeof head, "%04X/%u@%u:", w.index, w.subindex, w.node);
        text += head;
        for (uint8_t byte : w.bytes) {
            std::snprintf(head, sizeof head, " %02X", byte);
            text += head;
        }
        text += "\n";
    }
    return text;
}

// Parameter set the fixture starts from; the "bw ?" page prints much of it. The count of 1234
// appears as 12.34 and the threshold of 20000 as 200.00, both with two decimals. The six event
// counters hold different numbers (5, 1, 2, 3, 4 and 6), so a page line wired to the wrong counter
// prints a visibly wrong value. The threshold is later overwritten by the row "bw a=65000".
const char *const PARAMETERS = R"({
  "BatteryWatering": {"Installed": true, "ABWOperatingMode": "ABW 2.0", "ABWAhCount": 1234,
                      "ABWAhCountThreshold": 20000, "ABWCompleteCycles": 5, "ABWTimeoutCount": 1,
                      "ABWTankEmptyFaultCount": 2, "ABWTankEmptyWarningCount": 3,
                      "ABWUnderWaterWarningCount": 4, "ABWPressureSwitchFaultCount": 6},
  "Battery": {"LastChargeCycleComplete": true},
  "IonyxWater": {"Installed": true, "IonyxWater": true}
})";

// Fixture that adds the machine modules to the console on the fake CAN. Googletest makes a new
// fixture object for each test, but the modules and the fake are reached through free functions
// and keep their state outside it, so SetUp() has to put them into a defined state and TearDown()
// has to take back what it installed.
class MonitorPages : public ConsoleOnFakeCan {
protected:
    // Runs in three stages: the base is started with the parameters, the modules are initialised
    // or reset, and the machine state is laid on top. The last stage has to stay last, because it
    // stores flow rates in solctrl and battery readings in mInfoi, which a reset after it could
    // drop again.
    void SetUp() override
    {
        start(PARAMETERS);
        inputs_Init();
        detergent_Reset();
        headctrl_Reset();
        solctrl_Reset();
        mInfoi_Reset();
        // Installs the CAN table the input lookups work with. It stays installed beyond the
        // fixture object, so TearDown() has to undo it; keep the two calls paired.
        inputs_Set_CAN_Table(inputs_CAN_Table_Normal);
        known_machine_state();
    }
    void TearDown() override
    {
        // The fixture's own setting is withdrawn before the base is taken down, the reverse of the
        // order in SetUp(), so the base is still up while the inputs module is changed.
        inputs_Set_CAN_Table(nullptr);
        // Googletest calls just the overriding TearDown(), so the base's part runs only through
        // this explicit call; without it the set-up made by start() would not get its matching
        // teardown.
        ConsoleOnFakeCan::TearDown();
    }

    // The machine as the pages show it: the nodes up but the battery-watering node, which the
    // board has lost.
    void known_machine_state()
    {
        // The node states decide whether a command reaches the bus. With the grace period marked
        // as expired and the watering node held at pre-operational, the "bw ?" page reports that
        // node offline, and "h2opump v=1" prints its answer while its row expects no write. The
        // two operational nodes accept the writes listed in the rows.
        canfake_Grace_Expired_Set(1);
        canfake_Node_State_Set(cCANOPEN_NODE_ID_SCRUB_CONTROLLER, CANMGR_NMT_OPERATIONAL);
        canfake_Node_State_Set(cCANOPEN_NODE_ID_IONYX, CANMGR_NMT_OPERATIONAL);
        canfake_Node_State_Set(cCANOPEN_NODE_ID_BATTERY_WATERING, CANMGR_NMT_PREOPERATIONAL);
        // The scrub controller's values are raw object contents; the page's divisor places the
        // decimal point. Vacuum current 1234 prints as 12.34, motor current 123 as 12.3. Raw
        // reading, offset and current are set to agree with each other: 1250 - 16 = 1234 for the
        // vacuum, 130 - 7 = 123 for the motor, 160 - 10 = 150 for the actuator. Objects left unset
        // show as 0, which is why the "bwpump ?" page is all zeros with state MOTOR_POWER_UP:0.
        const uint8_t SC = cCANOPEN_NODE_ID_SCRUB_CONTROLLER;
        // One object of this node can feed several pages, so changing a value here means changing
        // more than one expected page. The pump current of 80 prints as 0.80 under "ionyx ?",
        // "ionyx a" and "ionyxpump ?", and the cell current of 450 as 4.50 under "ionyx ?", "ionyx
        // a" and "cell ?".
        const uint8_t IX = cCANOPEN_NODE_ID_IONYX;
        // This node is offline, yet its objects keep their values and the pages print them: usage
        // 12345 as 12.345, flow rate 1500 as 1.500, and the 4 in 0x3921 as the H2OPump state
        // MOTOR_SHUTDOWN:4. The "bw ?" page's fault value 16386 is 16384 + 2, one bit for each of
        // its two flag lines.
        const uint8_t BW = cCANOPEN_NODE_ID_BATTERY_WATERING;
        // Vacuum: running, over current 1 and breaker.
        set(0x3041, 1, SC, 0x89);
        set(0x3041, 2, SC, 2);
        set(0x3041, 3, SC, 1234);
        set(0x3041, 4, SC, 1250);
        set(0x3041, 5, SC, 16);
        set(0x3041, 7, SC, 655);
        set(0x3041, 8, SC, 3);
        set(0x3041, 9, SC, 40);
        set(0x3041, 11, SC, 7);
        set(0x3042, 7, SC, 2456);
        set(0x3042, 1, SC, 2500);
        // Scrub motor: running with an open load and a voltage loss, in a state beyond the names.
        set(0x3001, 1, SC, 0x85);
        set(0x3001, 2, SC, 9);
        set(0x3001, 3, SC, 123);
        set(0x3001, 4, SC, 130);
        set(0x3001, 5, SC, 7);
        set(0x3001, 6, SC, 120);
        set(0x3001, 7, SC, 800);
        set(0x3002, 7, SC, 2400);
        set(0x3002, 1, SC, 300);
        // Pumps at rest.
        set(0x3091, 2, SC, 1);
        set(0x3921, 2, BW, 4);
        // Actuator: extending, moving, an open load and stalling.
        set(0x3021, 1, SC, 0x0B);
        set(0x3021, 2, SC, 3);
        set(0x3021, 3, SC, 0);
        set(0x3021, 4, SC, 2);
        set(0x3021, 5, SC, 150);
        set(0x3021, 6, SC, 160);
        set(0x3021, 7, SC, 10);
        set(0x3021, 8, SC, 331);
        set(0x3021, 9, SC, 2);
        set(0x3022, 1, SC, 500);
        set(0x3022, 2, SC, 500);
        // Actuator control between B and C, heading for C; its second switch on.
        set(0x3036, 1, SC, 1);
        set(0x3036, 2, SC, 4);
        set(0x3036, 3, SC, 5);
        set(0x3036, 4, SC, 0x20);
        set(0x3037, 1, SC, 950);
        // Solution valve open, solution running.
        set(0x3051, 1, SC, 0x01);
        set(0x3051, 2, SC, 2);
        set(0x3051, 3, SC, 25);
        set(0x3059, 1, SC, 0x01);
        set(0x305A, 1, SC, 500);
        set(0x305A, 2, SC, 40);
        // Detergent tank: knob at 75.0, tank empty, float switch up.
        set(0x3083, 1, SC, 0xC0);
        set(0x3083, 2, SC, 750);
        // Water-conditioning module running, pressure switch tripped.
        set(0x31A1, 1, IX, 0x01);
        set(0x31A1, 2, IX, 2);
        set(0x31A1, 3, IX, 98765);
        set(0x3201, 1, IX, 0x84);
        set(0x3201, 2, IX, 2);
        set(0x3201, 3, IX, 450);
        set(0x3201, 7, IX, 500);
        set(0x3201, 10, IX, 253);
        set(0x3243, 1, IX, 0x02);
        set(0x31C1, 1, IX, 0x01);
        set(0x31C1, 2, IX, 2);
        set(0x31C1, 3, IX, 80);
        set(0x31D1, 2, IX, 2);
        set(0x3221, 1, IX, 0x03);
        set(0x3221, 4, IX, 1234);
        set(0x31E1, 2, IX, 2);
        set(0x31E1, 13, IX, 300);
        // Battery watering: ABW 2.0, watering, tank empty, timed out, pressure switch closed.
        set(0x3901, 1, BW, 0x27);
        set(0x3911, 2, BW, 3);
        set(0x3911, 3, BW, 12345);
        set(0x3928, 1, BW, 0x08);
        set(0x3928, 2, BW, 1500);
        // The flow rates live in the solctrl module, not in a CAN object, so they go in through
        // its setter. The order is conventional, Ionyx, detergent, and the scales differ: "sctrl
        // ?" prints 500 as 50.0 but 1100 as 1.100 and 250 as 0.250.
        solctrl_Flow_Rates_Set(solctrl_Flow_Rates_t{500, 1100, 250});
        mInfoi_Scrubbing_Set(1);
        // A negative value, so the "mach ?" page also has to print a sign together with two
        // decimals: -1234 becomes -12.34.
        mInfoi_Battery_Current_Set(-1234);
        mInfoi_Battery_Voltage_Set(2468);
        // Drops whatever the set-up left in the log, so a test that reads it without clearing
        // first sees the effects of its own commands alone. The state set above is kept.
        canfake_Ops_Clear();
    }
};

// One typed line with everything it must cause. The answer is compared exactly, line ends
// included; an empty answer asserts that the command stays silent, as for "vac 5=10000", where the
// option ignores a value out of its range.
struct Row {
    const char *line;
    std::string answer;
    // Expected writes in the order they must be queued. Order matters for "ionyx r=350", which has
    // to send the cell current (0x31A2) before the run command (0x31A0); the same two writes
    // swapped would fail the row.
    std::vector<Write> writes;
};

// Shared by three rows, which together show that the command name is taken in either case and that
// a value after the question mark is ignored. The fault value 2064 is 2048 + 16, two set bits and
// therefore two flag lines. A flag line follows the value it belongs to, so the state line comes
// after them.
const std::string VAC_PAGE =
    lines({"IL_Vac_Running() = True:1", "IL_Vac_Current_Raw() = 12.50", "IL_Vac_Current_Offset() = 0.16",
           "IL_Vac_Current() = 12.34", "IL_Vac_Duty_Cycle() = 65.5", "IL_Vac_Clipped_Pulses() = 3",
           "IL_Vac_Clipped_Pulses_Current_Limit_Threshold() = 40", "IL_Vac_Clipped_Pulses_Short_Threshold() = 7",
           "IL_Vac_Battery_Voltage() = 24.56", "IL_Vac_Current_Limit_Threshold() = 25.00",
           "IL_Vac_Fault_Status() = 2064", "    Fault: OVER_CURRENT_1 ", "    Fault: BREAKER_TRIPPED ",
           "IL_Vac_State() = VS_RUNNING:2"});

// Answer to an option letter the command does not take, and also to a missing option, a doubled
// letter ("vac vv") or a second space before the option. It is not universal: "inputs x" and a
// bare "inputs" answer with nothing.
const char *const INVALID_PARAMETER = "Invalid Parameter.\r\n";
// Shared by the commands whose voltage option stops below 10000: 9999 is accepted and 10000 gets
// this text. A missing value and a negative one get it too. The motor has its own text because its
// limit is 7200, and the delayed turn-off options 0, 3 and 5 print nothing for a value they
// refuse.
const char *const INVALID_VOLTAGE = "Invalid Argument. Enter value between 0 and 10000.\r\n";
// Shared by the on/off options of sol, det, ionyx and machine. Other commands treat a wrong value
// differently, so check before reusing it: "bw e=2" has its own wording, and "valve o=2" and
// "sctrl e=5" are silent.
const char *const INVALID_ZERO_OR_ONE = "Invalid Argument. Enter value 0 or 1.\r\n";

// Every module command in a known machine state, with the limits of each option at their last
// accepted value and one past it. Rows run in order: a setter's effect shows in later rows.
TEST_F(MonitorPages, EveryModuleCommandFromAKnownMachineState)
{
    // Node part of the expected writes. The watering node needs no name here, since it is offline
    // and no row expects a write to it.
    const uint8_t SC = cCANOPEN_NODE_ID_SCRUB_CONTROLLER;
    const uint8_t IX = cCANOPEN_NODE_ID_IONYX;
    // The expected bytes follow from the typed values. "vac 3=2400" sends 2 for off, 2400 = 0x0960
    // as 60 09, and the delay 3.0 as 30. "act m" sends speed 331 = 0x014B and time 468 = 0x01D4;
    // retracting sets the top bit of the time, so 5 becomes 0x8005. The limit runs use time
    // 0x3E80, or 0xBE80 with that bit. "vac v=4294967297" is 2^32 + 1 and would pass as 1 if it
    // wrapped.
    const Row rows[] = {
        // Vacuum: the family's model.
        {"vac ?", VAC_PAGE, {}},
        {"VAC ?", VAC_PAGE, {}},
        {"vac ?=5", VAC_PAGE, {}},
        {"vac v=10000", INVALID_VOLTAGE, {}},
        {"vac v=9999", "IL_Vac_Turn_On( 99.99 )\r\n", {{0x3040, 1, SC, {1, 0x0F, 0x27, 0}}}},
        {"Vac V=1200", "IL_Vac_Turn_On( 12.00 )\r\n", {{0x3040, 1, SC, {1, 0xB0, 0x04, 0}}}},
        {"vac v=1", "IL_Vac_Turn_On( 0.01 )\r\n", {{0x3040, 1, SC, {1, 0x01, 0x00, 0}}}},
        {"vac v=0", "IL_Vac_Turn_Off( 0 )\r\n", {{0x3040, 1, SC, {2, 0, 0, 0}}}},
        {"vac v", INVALID_VOLTAGE, {}},
        {"vac v=-1", INVALID_VOLTAGE, {}},
        // A number beyond 32 bits is held at the largest one, never wrapped into the range.
        {"vac v=4294967297", INVALID_VOLTAGE, {}},
        {"vac 3=2400", "IL_Vac_Turn_Off( 3.0, 24.00 )\r\n", {{0x3040, 1, SC, {2, 0x60, 0x09, 30}}}},
        {"vac 5=9999", "IL_Vac_Turn_Off( 5.0, 99.99 )\r\n", {{0x3040, 1, SC, {2, 0x0F, 0x27, 50}}}},
        {"vac 0=1", "IL_Vac_Turn_Off( 0.0, 0.01 )\r\n", {{0x3040, 1, SC, {2, 0x01, 0x00, 0}}}},
        {"vac 3", "", {}},
        {"vac 5=10000", "", {}},
        {"vac 0=0", "", {}},
        {"vac i=2500", "IL_Vac_Current_Threshold_Set( 25.00 )\r\n", {{0x3042, 1, SC, {0xC4, 0x09}}}},
        {"vac b=2456", "IL_Vac_Battery_Voltage_Set( 24.56 )\r\n", {{0x3042, 7, SC, {0x98, 0x09}}}},
        {"vac x", INVALID_PARAMETER, {}},
        {"vac", INVALID_PARAMETER, {}},
        {"vac  ?", INVALID_PARAMETER, {}},
        {"vac vv", INVALID_PARAMETER, {}},
        // Scrub motor.
        {"motor ?",
         lines({"IL_Motor_Is_Running() = True:1", "IL_Motor_Current_Raw() = 13.0", "IL_Motor_Current_Offset() = 0.7",
                "IL_Motor_Current() = 12.3", "IL_Motor_Current_Average() = 12.0", "IL_Motor_Duty_Cycle() = 80.0",
                "IL_Motor_Clipped_Pulses() = 0", "IL_Motor_Clipped_Pulses_Current_Limit_Threshold() = 0",
                "IL_Motor_Clipped_Pulses_Short_Threshold() = 0", "IL_Motor_Battery_Voltage() = 24.00",
                "IL_Motor_Current_Threshold() = 30.0",
                // The voltage loss is no flag of the motor family: in the value, without a line.
                "IL_Motor_Fault_Status() = 8704", "    Fault: OPEN_LOAD ",
                // A state beyond the name table.
                "IL_Motor_State() = UNKNOWN(9):9"}),
         {}},
        {"motor v=7200", "Invalid Argument. Enter value between 0 and 7200.\r\n", {}},
        {"motor v=7199", "IL_Motor_Turn_On( 71.99 )\r\n", {{0x3000, 1, SC, {0x1F, 0x1C}}}},
        {"motor v=0", "IL_Motor_Turn_Off( 0 )\r\n", {{0x3000, 1, SC, {0, 0}}}},
        {"motor i=250", "IL_Motor_Current_Threshold_Set( 25.0 )\r\n", {{0x3002, 1, SC, {0xFA, 0}}}},
        {"motor 3=100", INVALID_PARAMETER, {}},
        // Pumps.
        {"dpump ?",
         lines({"IL_DPump_Running() = False:0", "IL_DPump_Current_Raw() = 0.00", "IL_DPump_Current_Offset() = 0.00",
                "IL_DPump_Current() = 0.00", "IL_DPump_Current_Average() = 0.00", "IL_DPump_Duty_Cycle() = 0.0",
                "IL_DPump_Clipped_Pulses() = 0", "IL_DPump_Clipped_Pulses_Current_Limit_Threshold() = 0",
                "IL_DPump_Clipped_Pulses_Short_Threshold() = 0", "IL_DPump_Battery_Voltage() = 0.00",
                "IL_DPump_Fault_Status() = 0", "IL_DPump_State() = MOTOR_IDLE:1"}),
         {}},
        {"dpump v=9999", "IL_DPump_Turn_On( 99.99 )\r\n", {{0x3090, 1, SC, {1, 0x0F, 0x27, 0}}}},
        {"dpump 5=1200", "IL_DPump_Turn_Off( 5.0, 12.00 )\r\n", {{0x3090, 1, SC, {2, 0xB0, 0x04, 50}}}},
        {"dpump b=2400", "IL_DPump_Battery_Voltage_Set( 24.00 )\r\n", {{0x3092, 7, SC, {0x60, 0x09}}}},
        {"dpump i=1", INVALID_PARAMETER, {}},
        {"bwpump ?",
         lines({"IL_BWPump_Running() = False:0", "IL_BWPump_Current_Raw() = 0.00", "IL_BWPump_Current_Offset() = 0.00",
                "IL_BWPump_Current() = 0.00", "IL_BWPump_Duty_Cycle() = 0.0", "IL_BWPump_Clipped_Pulses() = 0",
                "IL_BWPump_Clipped_Pulses_Current_Limit_Threshold() = 0",
                "IL_BWPump_Clipped_Pulses_Short_Threshold() = 0", "IL_BWPump_Battery_Voltage() = 0.00",
                "IL_BWPump_Fault_Status() = 0", "IL_BWPump_State() = MOTOR_POWER_UP:0"}),
         {}},
        {"bwpump v=10000", INVALID_VOLTAGE, {}},
        {"bwpump 0=500", "IL_BWPump_Turn_Off( 0.0, 5.00 )\r\n", {{0x30B0, 1, SC, {2, 0xF4, 0x01, 0}}}},
        {"h2opump ?",
         lines({"IL_H2OPump_Running() = False:0", "IL_H2OPump_Current_Raw() = 0.00",
                "IL_H2OPump_Current_Offset() = 0.00", "IL_H2OPump_Current() = 0.00",
                "IL_H2OPump_Current_Average() = 0.00", "IL_H2OPump_Duty_Cycle() = 0.0",
                "IL_H2OPump_Clipped_Pulses() = 0", "IL_H2OPump_Clipped_Pulses_Current_Limit_Threshold() = 0",
                "IL_H2OPump_Clipped_Pulses_Short_Threshold() = 0", "IL_H2OPump_Battery_Voltage() = 0.00",
                "IL_H2OPump_Fault_Status() = 0", "IL_H2OPump_State() = MOTOR_SHUTDOWN:4"}),
         {}},
        // The watering node is offline: nothing is queued, the console prints its line all the
        // same; the delayed turn-off switches off at once but prints the pair.
        {"h2opump v=1", "IL_H2OPump_Turn_On( 0.01 )\r\n", {}},
        {"h2opump 3=1200", "IL_H2OPump_Turn_Off( 3.0, 12.00 )\r\n", {}},
        // Down-pressure actuator and its move settings.
        {"act ?",
         lines({"IL_Actuator_State() = ACT_STATE_EXTENDING:3", "IL_Actuator_Position() = ACT_POSITION_BETWEEN:2",
                "IL_Actuator_Direction() = ACT_DIRECTION_EXTEND:0", "IL_Actuator_Moving() = True:1",
                "IL_Actuator_Current_Raw() = 1.60", "IL_Actuator_Current_Offset() = 0.10",
                "IL_Actuator_Current() = 1.50", "IL_Actuator_Duty_Cycle() = 33.1", "IL_Actuator_Clipped_Pulses() = 2",
                "IL_Actuator_Timed_Out() = False:0", "IL_Actuator_Stalled() = False:0",
                "IL_Actuator_Is_Stalling() = True:1", "IL_Actuator_Current_Threshold() = 5.00",
                "IL_Actuator_Current_Stall_Time() = 500", "IL_Actuator_Fault_Status() = 33280",
                "    Fault: OPEN_LOAD ", "    Fault: STALLING "}),
         {}},
        {"act m", "IL_Actuator_Run( ACT_DIRECTION_EXTEND, 331, 468 )\r\n", {{0x3020, 2, SC, {0x4B, 0x01, 0xD4, 0x01}}}},
        {"act %=1100", "Argument too high. Must be less than 1100\r\n", {}},
        {"act %=1099", "speed (%x10) = 1099%\r\n", {}},
        {"act d=0", "direction (d) = ACT_DIRECTION_RETRACT\r\n", {}},
        {"act d=2", "Invalid argument.\r\n", {}},
        {"act t=31000", "Argument too high. Must be less than 31000\r\n", {}},
        {"act t=30999", "run time (t) = 30999 ms\r\n", {}},
        {"act t=5", "run time (t) = 5 ms\r\n", {}},
        {"act m", "IL_Actuator_Run( ACT_DIRECTION_RETRACT, 1099, 005 )\r\n", {{0x3020, 2, SC, {0x4B, 0x04, 0x05, 0x80}}}},
        {"act d=1", "direction (d) = ACT_DIRECTION_EXTEND\r\n", {}},
        {"act h=3000", "Argument too high. Must be less than 3000\r\n", {}},
        {"act h=2999", "IL_Actuator_Current_Threshold_Set( 2999 )\r\n", {{0x3022, 1, SC, {0xB7, 0x0B}}}},
        {"act h=5", "IL_Actuator_Current_Threshold_Set( 05 )\r\n", {{0x3022, 1, SC, {0x05, 0x00}}}},
        {"act j=10000", "Argument too high. Must be less than 10000\r\n", {}},
        {"act j=9999", "IL_Actuator_Current_Stall_Time_Set( 9999 )\r\n", {{0x3022, 2, SC, {0x0F, 0x27}}}},
        {"act e=1100", "Argument too high. Must be less than 1100\r\n", {}},
        {"act e=1099", "IL_Actuator_Run_Extend_Limit( 109.9 )\r\n", {{0x3020, 2, SC, {0x4B, 0x04, 0x80, 0x3E}}}},
        {"act r=500", "IL_Actuator_Run_Retract_Limit( 50.0 )\r\n", {{0x3020, 2, SC, {0xF4, 0x01, 0x80, 0xBE}}}},
        {"act s", "IL_Actuator_Stop()\r\n", {{0x3020, 1, SC, {1, 0, 0, 0}}}},
        {"act x", INVALID_PARAMETER, {}},
        // Actuator control on the scrub controller.
        {"actrl ?",
         lines({"actcontrol_State() = ACTCTRL_STATE_STOPPED:1", "actcontrol_Position() = ACTCTRL_POSITION_BC:4",
                "actcontrol_Position_Target() = ACTCTRL_POSITION_C:5", "actcontrol_Speed() = 95.0",
                "actcontrol_Status_SW1() = 0", "actcontrol_Status_SW2() = 1"}),
         {}},
        {"actrl c=6", "actcontrol_Run_To_Position( 4 )\r\n", {{0x3035, 1, SC, {4}}}},
        {"actrl c=7", "Invalid Argument. Enter value 1, 2, 3, 4, or 5.\r\n", {}},
        {"actrl c=2", "actcontrol_Run_To_Position( 3 )\r\n", {{0x3035, 1, SC, {3}}}},
        {"actrl c=0", "actcontrol_Run_To_Position( 0 )\r\n", {{0x3035, 1, SC, {0}}}},
        {"actrl c", "Invalid Argument. Enter value 1, 2, 3, 4, or 5.\r\n", {}},
        {"actrl %=500", "actcontrol_Speed_Set( 50.0 )\r\n", {{0x3037, 1, SC, {0xF4, 0x01}}}},
        // Head control.
        {"hdctrl ?", lines({"headctrl_State() = HSM_START_UP:0", "headctrl_Target() = HEAD_TARGET_TRANSPORT:1"}), {}},
        {"hdctrl c=0", "Invalid Argument. Enter value 1, 2, 3, or 4.\r\n", {}},
        {"hdctrl c=6", "Invalid Argument. Enter value 1, 2, 3, or 4.\r\n", {}},
        {"hdctrl c=2", "headctrl_Target( 1 )\r\n", {}},
        {"hdctrl c=1", "headctrl_Target( 1 )\r\n", {}},
        {"hdctrl c=5", "headctrl_Target( 4 )\r\n", {}},
        {"hdctrl ?", lines({"headctrl_State() = HSM_START_UP:0", "headctrl_Target() = HEAD_TARGET_SCRUB_HIGH:4"}), {}},
        // Solution valve, flow and control.
        {"valve ?",
         lines({"IL_Valve_Is_Open() = True:1", "IL_Valve_Current_Raw() = 0.00", "IL_Valve_Current_Offset() = 0.00",
                "IL_Valve_Current() = 0.25", "IL_Valve_Fault_Status() = 0", "IL_Valve_State() = VALVE_OPEN:2"}),
         {}},
        {"valve o=1", "IL_Valve_Open( True )\r\n", {{0x3050, 1, SC, {1}}}},
        {"valve o=0", "IL_Valve_Open( False )\r\n", {{0x3050, 1, SC, {2}}}},
        {"valve o=2", "", {}},
        {"sol ?",
         lines({"solution_Is_Running() = True:1", "solution_Configured_Duty_Cycle() = 50.0",
                "solution_Configured_Period() = 4.0"}),
         {}},
        {"sol e=1", "solution_Enable() = True:1\r\n", {{0x3058, 1, SC, {1}}}},
        {"sol e=2", INVALID_ZERO_OR_ONE, {}},
        {"sol d=333", "solution_Configure_Duty_Cycle( 33.3 )\r\n", {{0x305A, 1, SC, {0x4D, 0x01}}}},
        {"sol p=25", "solution_Configure_Period( 2.5 )\r\n", {{0x305A, 2, SC, {25, 0}}}},
        {"sctrl ?",
         lines({"solctrl_State() = SSM_START_UP:0", "solctrl_Flow_Rates.Conventional() = 50.0",
                "solctrl_Flow_Rates.Ionyx() = 1.100", "solctrl_Flow_Rates.Detergent() = 0.250",
                "solctrl_IONYX_Status() = IONYX_STATUS_ACTIVE:2"}),
         {}},
        {"sctrl e=0", "solctrl_Enable(False)\r\n", {}},
        {"sctrl e=5", "", {}},
        // Detergent.
        {"det ?",
         lines({"detergent_Mode() = DET_MODE_OFF:0", "detergent_Is_Running() = False:0",
                "detergent_Potentiometer() = 75.0", "detergent_Tank_Is_Empty() = True:1",
                "detergent_Time_Remaining() = 0", "detergent_Flow_Rate() = 0.100", "detergent_Timeout() = 30",
                "detergent_Configured_Duty_Cycle() = 0.0", "detergent_Configured_Period() = 4.0"}),
         {}},
        {"det e=1", "detergent_Run( True )\r\n", {}},
        {"det e=2", INVALID_ZERO_OR_ONE, {}},
        {"det f=250", "detergent_Flow_Rate_Set( 0.250 )\r\n", {}},
        {"det t=45", "detergent_Timeout_Set( 45 )\r\n", {}},
        {"det m=1", "detergent_Mode_Set( 1 )\r\n", {}},
        {"detp ?",
         lines({"detperiph_Potentiometer() = 75.0", "detperiph_Tank_Is_Empty() = True:1",
                "detperiph_Float_Switch() = True:1", "detperiph_Float_Switch_Raw() = False:0"}),
         {}},
        {"detp x", INVALID_PARAMETER, {}},
        // Water-conditioning module.
        {"ionyx ?",
         lines({"ionyx_Operation_Is_Running() = True:1", "ionyx_Operation_State() = IONYXSM_RUN:2",
                "ionyx_Pressure_Is_Tripped() = True:1", "ionyx_Cell_Current() = 4.50", "ionyx_Cell_Duty_Cycle() = 50.0",
                "ionyx_Cell_State() = CELL_RUNNING:2", "ionyx_IonyxPump_Current() = 0.80",
                "ionyx_IonyxPump_Duty_Cycle() = 0.0", "ionyx_IonyxPump_State() = MOTOR_RUNNING:2",
                "ionyx_WCM_Is_Running() = True:1", "ionyx_wcmPump_State() = VALVE_PERIODIC:2"}),
         {}},
        {"ionyx a",
         lines({"ionyx_Operation_Is_Running() = True:1", "ionyx_Operation_State() = IONYXSM_RUN:2",
                "ionyx_Operation_Configured_Cell_Current() = 0.00", "ionyx_Operation_Pump_Flow_Rate() = 0.000",
                "ionyx_Operation_Treated_Gallons() = 9876.5", "ionyx_Operation_Fault_Gallon_Start() = 0.0",
                "ionyx_Cell_Is_Operating() = True:1", "ionyx_Cell_Current() = 4.50", "ionyx_Cell_Duty_Cycle() = 50.0",
                "ionyx_Cell_Duty_Cycle_Minimum() = 0.0", "ionyx_Cell_Is_Direction_A() = True:1",
                "ionyx_Cell_Current_Target() = 0.00", "ionyx_Cell_Fault_Status() = 512", "    Fault: OPEN_LOAD ",
                "ionyx_Cell_State() = CELL_RUNNING:2", "ionyx_IonyxPump_Current() = 0.80",
                "ionyx_IonyxPump_Duty_Cycle() = 0.0", "ionyx_IonyxPump_Clipped_Pulses() = 0",
                "ionyx_IonyxPump_Fault_Status() = 0", "ionyx_IonyxPump_State() = MOTOR_RUNNING:2"}),
         {}},
        {"ionyx w",
         lines({"ionyx_wcmPump_Period() = 30.0", "ionyx_wcmPump_Fault_Status() = 0",
                "ionyx_wcmPump_State() = VALVE_PERIODIC:2", "ionyx_WCM_Configured_Days_Expiration() = 0",
                "ionyx_WCM_Is_Running() = True:1", "ionyx_WCM_Is_Prime_Expired() = True:1",
                "ionyx_WCM_Conditioner_Period() = 0.0", "ionyx_WCM_Usage_Gallons() = 123.4",
                "ionyx_WCM_Usage_Calendar() = 0", "ionyx_WCM_Usage_Minutes() = 0", "ionyx_WCM_Fault_Status() = 0"}),
         {}},
        {"ionyx f=2", INVALID_ZERO_OR_ONE, {}},
        {"ionyx f=1", "ionyx_Operation_Flush( True )\r\n", {{0x31A0, 1, IX, {2}}}},
        {"ionyx r=350", "ionyx_Operation_Configure_Cell_Current\r\nionyx_Operation_Run\r\n",
         {{0x31A2, 1, IX, {0x5E, 0x01}}, {0x31A0, 1, IX, {1}}}},
        {"ionyx r=0", "ionyx_Operation_Run(False)\r\n", {{0x31A0, 1, IX, {0}}}},
        {"ionyx r=-1", "", {}},
        {"ionyx x=30", "  WCM Expiration Period (Days) = 30 : 0x0000001E\r\nValue will reset on key cycle\r\n",
         {{0x3222, 5, IX, {30, 0}}}},
        {"ionyxpump ?",
         lines({"ionyx_IonyxPump_Running() = True:1", "ionyx_IonyxPump_Current_Raw() = 0.00",
                "ionyx_IonyxPump_Current_Offset() = 0.00", "ionyx_IonyxPump_Current() = 0.80",
                "ionyx_IonyxPump_Duty_Cycle() = 0.0", "ionyx_IonyxPump_Clipped_Pulses() = 0",
                "ionyx_IonyxPump_Clipped_Pulses_Current_Limit_Threshold() = 0",
                "ionyx_IonyxPump_Clipped_Pulses_Short_Threshold() = 0", "ionyx_IonyxPump_Battery_Voltage() = 0.00",
                "ionyx_IonyxPump_Current_Limit_Threshold() = 0.00", "ionyx_IonyxPump_Fault_Status() = 0",
                "ionyx_IonyxPump_State() = MOTOR_RUNNING:2", "ionyx_Pump_Control_State() = PUMP_MODE_Normal:2"}),
         {}},
        {"ionyxpump v=10000", INVALID_VOLTAGE, {}},
        {"ionyxpump v=9999", "ionyx_IonyxPump_Turn_On( 99.99 )\r\n", {{0x31C0, 1, IX, {1, 0x0F, 0x27, 0}}}},
        {"ionyxpump v=0", "ionyx_IonyxPump_Turn_Off( 0 )\r\n", {{0x31C0, 1, IX, {2, 0, 0, 0}}}},
        {"cell ?",
         lines({"ionyx_Cell_State() = CELL_RUNNING:2", "ionyx_Cell_Is_Running() = True:1",
                "ionyx_Cell_Current_Raw() = 0.00", "ionyx_Cell_Current_Offset() = 0.00", "ionyx_Cell_Current() = 4.50",
                "ionyx_Cell_Current_Target() = 0.00", "ionyx_Cell_Duty_Cycle() = 50.0",
                "ionyx_Cell_Fault_Status() = 512", "    Fault: OPEN_LOAD ", "ionyx_Cell_Is_Direction_A() = True:1",
                "ionyx_Cell_FET_Temperature() = 25.3"}),
         {}},
        {"cell c=600", "Invalid Argument.  Must be less than 600.\r\n", {}},
        {"cell c=599", "ionyx_Cell_Turn_On( 5.99 )\r\n", {{0x3200, 1, IX, {1, 0x57, 0x02, 0}}}},
        {"cell c=0", "ionyx_Cell_Turn_Off( )\r\n", {{0x3200, 1, IX, {2, 0, 0, 0}}}},
        {"cell c", "Invalid Argument.  Must be less than 600.\r\n", {}},
        // Battery watering (its node is offline).
        {"bw ?",
         lines({"canmgr_Offline_Check( cCANOPEN_NODE_ID_BATTERY_WATERING )() = True:1",
                "water_Battery_Water_Usage() = 12.345", "water_Battery_Fault_Status() = 16386",
                "    Fault: GENERIC_FAULT ", "    Fault: TIMED_OUT ",
                "water_Battery_State() = WATER_BATTERY_STATE_RUNNING:3", "inputs_CAN_ABW_Tank_Empty_State() = True:1",
                "inputs_State(IN_ABW_TANK_EMPTY)() = True:1", "water_Battery_State() = 3",
                "inputs_CAN_ABW_Pressure_Switch_State() = True:1", "param_Last_Charge_Cycle_Complete() = True:1",
                "param_Finish_Phase_Ah_Count() = 12.34", "param_Finish_Phase_Ah_Count_Threshold() = 200.00",
                "param_ABW_Cycle_Complete_Count() = 5", "param_ABW_Timeout_Count() = 1",
                "param_ABW_Tank_Empty_Fault_Count() = 2", "param_ABW_Tank_Empty_Warning_Count() = 3",
                "param_ABW_Under_Water_Warning_Count() = 4", "param_ABW_Pressure_Switch_Open_Fault_Count() = 6",
                "water_Battery_ABW_Mode() = ABW 2.0:2", "battery_Watering_Flow_Rate() = 1.500"}),
         {}},
        {"bw e=1", "water_Battery_Enable(True)\r\n", {}},
        {"bw e=2", "Invalid Argument. Enter value of 0 or 1.\r\n", {}},
        // Neither text ends its line: the console's own line end before the prompt does.
        {"bw a=65001", "Invalid Argument. Enter a value between 1 and 65000.", {}},
        {"bw a=0", "Invalid Argument. Enter a value between 1 and 65000.", {}},
        {"bw a=65000", "Ah Threshold Set", {}},
        // Inputs: console numbers 10 to 23, from 15 on the slot one above.
        {"inputs ?",
         lines({"inputs_State_Raw( J7-03 IN_SW_1:10 ) = True",  "inputs_State    ( J7-03 IN_SW_1:10 ) = False",
                "inputs_State_Raw( J7-01 IN_SW_3:11 ) = True",  "inputs_State    ( J7-01 IN_SW_3:11 ) = False",
                "inputs_State_Raw( J7-02 IN_SW_5:12 ) = True",  "inputs_State    ( J7-02 IN_SW_5:12 ) = False",
                "inputs_State_Raw( J7-04 IN_SW_6:13 ) = True",  "inputs_State    ( J7-04 IN_SW_6:13 ) = False",
                "inputs_State_Raw( J4-04 IN_BAIL_SWITCH:14 ) = False",
                "inputs_State    ( J4-04 IN_BAIL_SWITCH:14 ) = False",
                "inputs_State_Raw( 15 ) = False", "inputs_State    ( 15 ) = False",
                "inputs_State_Raw( 16 ) = False", "inputs_State    ( 16 ) = False",
                "inputs_State_Raw( 17 ) = False", "inputs_State    ( 17 ) = False",
                "inputs_State_Raw( 18 ) = False", "inputs_State    ( 18 ) = False",
                "inputs_State_Raw( 19 ) = False", "inputs_State    ( 19 ) = False",
                "inputs_State_Raw( 20 ) = False", "inputs_State    ( 20 ) = True",
                "inputs_State_Raw( 21 ) = True",  "inputs_State    ( 21 ) = True",
                "inputs_State_Raw( 22 ) = False", "inputs_State    ( 22 ) = True",
                "inputs_State_Raw( 23 ) = False", "inputs_State    ( 23 ) = False"}),
         {}},
        {"inputs x", "", {}},
        {"inputs", "", {}},
        // Scrub system and application state.
        {"machine ?",
         lines({"machine_State() = OSM_START_UP:0", "machine_Op_Mode() = STARTUP:0",
                "machine_Brush_Eject_State() = BRUSH_EJECT_READY:0", "machine_Running() = False:0",
                "machine_Propelling() = False:0", "machine_Quiet_Mode() = False:0",
                "machine_Down_Pressure_Level() = 1", "machine_Down_Pressure_Level_Is_Adjusted() = False:0",
                "machine_Bail_Governor() = 4", "machine_Functional_Test_Mode_Enabled() = False:0",
                "machine_Vac_Enabled() = False:0", "machine_One_Step_Enabled() = False:0"}),
         {}},
        {"machine s=2", INVALID_ZERO_OR_ONE, {}},
        {"machine s", "machine_Suspend_All( True )\r\n", {}},
        {"machine s=0", "machine_Suspend_All( False )\r\n", {}},
        {"machine t=2", INVALID_ZERO_OR_ONE, {}},
        {"machine t=1", "machine_Functional_Test_Mode_Enabled_Set( True )\r\n", {}},
        {"machine x", INVALID_PARAMETER, {}},
        {"mach ?",
         lines({"mInfoi_Scrubbing() = True:1", "mInfoi_Ionyx_Active() = False:0", "mInfoi_Propel_Active() = False:0",
                "mInfoi_Battery_Current() = -12.34", "mInfoi_Battery_Voltage() = 24.68"}),
         {}},
        {"mach x", INVALID_PARAMETER, {}},
    };
    // The rows share one fixture and are not independent. The second "act m" sends 1099, 5 and
    // retract because the rows between set them, and the second "hdctrl ?" shows target 4 instead
    // of 1 after "hdctrl c=5". Inserting, moving or removing a setter can therefore change what
    // later rows must expect, and one failing setter can make later rows fail as well.
    for (const Row &row : rows) {
        // The log accumulates, so it is emptied before each command; otherwise the writes of the
        // previous row would be counted against this one.
        canfake_Ops_Clear();
        // This call is what runs the command, so it has to come before the log is read. The check
        // is an EXPECT, which lets the remaining rows run after a mismatch, and the typed line is
        // added to the message because the source line is the same for each row.
        EXPECT_EQ(answer(row.line), row.answer) << row.line;
        // Also checked for pages and rejected values, where the expected list is empty: showing a
        // status or refusing an argument must not queue a write.
        EXPECT_EQ(describe(canfake_Ops()), describe(row.writes)) << row.line;
    }
    // What the setters left behind.
    EXPECT_EQ(parameter_Get_ABWAhCountThreshold(), 65000);
    // Set by "machine t=1", whose row can check just the printed text, as the command queues no
    // CAN write; reading the module back shows that the setting took effect. The same holds for
    // the threshold above: 65000 is the one value accepted, after 65001 and 0 were refused. Both
    // checks rely on no later row changing these settings.
    EXPECT_EQ(machine_Functional_Test_Mode_Enabled(), 1);
}

} // namespace

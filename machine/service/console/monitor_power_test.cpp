// The console's power, charger, battery-pack and propel commands over the real modules: the
// charger's and the pack's values in the board's copies of their objects (the recording CAN fake),
// the propel drive simulator on the fake board's serial port behind the real drive link, the
// throttle potentiometer behind a recording stand-in of its register. The exact answer of each
// typed line, from a known machine state.
#include "monitor_test_support.h"

#include "hw_devices.h"
#include "lion_pack_bms.h"
#include "machine.h"
#include "parameter_accessors.h"
#include "power.h"
#include "ppi.h"
#include "propel.h"
#include "propelctrl.h"
#include "propelsim.h"
#include "spe.h"
#include "traxo.h"
#include "txi.h"

#include <vector>

using namespace monitor_test;

namespace {

// Rejection text expected from `power`, `spe`, `lpbms`, `txi` and `ppctrl`. `traxo` has a blank
// before its line end, so its checks spell the text out.
const char *const INVALID_PARAMETER = "Invalid Parameter.\r\n";
// `ppi` and `propel` share this text. An unknown option gets it, and so does a bare `ppi`, but a
// bad value after a known option prints nothing.
const char *const PROPEL_INVALID = "Invalid Parameter. Valid input is 'e=' 0 or 1.\r\n";
const uint8_t CHARGER = cCANOPEN_NODE_ID_SPE_CHARGER;
const uint8_t PACK = cCANOPEN_NODE_ID_LION_PACK_BMS;

// The stored level of 64 differs on purpose from the level of 100 that the battery input gives, so
// the page shows which operation reads which source.
const char *const PARAMETERS = R"({
  "Battery": {"BatteryDeepDischarge": true, "BatteryLevel": 64},
  "Charger": {"Installed": true, "ChargerManufacturer": "SPE"},
  "LithiumIonBattery": {"Installed": true}
})";

// Fixture for the pages that need no drive: parameters loaded, charger and pack operational, one
// battery sample taken. charging() and pack() then fill in the object values, and a test calls the
// one it needs.
class MonitorPower : public ConsoleOnFakeCan {
protected:
    void SetUp() override
    {
        // The console and the fake board come first; the lines below use the `fake` that this
        // start leaves behind.
        start(PARAMETERS);
        canfake_Grace_Expired_Set(1);
        for (uint8_t node : {CHARGER, PACK}) {
            canfake_Node_State_Set(node, CANMGR_NMT_OPERATIONAL);
        }
        // On the keyswitch, about 25.3 V at the battery input, no charger: one run of the power task.
        fake->set_adc_raw(hw_ADC_Battery.channel, "1400\n1400\n1400\n1400\n");
        fake->set_adc_raw(hw_ADC_Charger_Sense.channel, "0\n0\n0\n0\n");
        // The inputs are in place before the task runs, because the page's 25.28 V comes from this
        // first sample. The clock moves 250 ms between the initialisation and that run.
        power_Init();
        clock_Fake_Advance_ns(250000000ull);
        Power_Task();
    }

    // Types the rows in order on one machine, so a setting made by one row is still in force for
    // the next. An empty traffic text is a check too: the line must have sent nothing on the bus.
    void run(const std::vector<Row> &rows)
    {
        for (const Row &row : rows) {
            // Clearing before the line is typed ties the recorded traffic to this row alone.
            canfake_Ops_Clear();
            EXPECT_EQ(answer(row.line), row.answer) << row.line;
            EXPECT_EQ(describe(canfake_Ops()), row.traffic) << row.line;
        }
    }

    // The charger during a charge: each value of 0x32C1 its own, the fault "no battery".
    void charging()
    {
        // Entry n-1 is sub-index n. The page scales some of them: 1234 at sub-index 1 shows as
        // 123.4 and 565 at sub-index 12 as 56.5. Sub-index 8 holds 0x0119, and the battery
        // temperature shown is its low byte, 0x19 = 25.
        const uint32_t live[] = {1234, 255, 567, 89, 3, 35, SPECF_ERROR_NO_BATTERY, 0x0119, 95, 1500,
                                 480,  565, 20,  38, 2, 17, 5,  9, 1};
        // Sub-indices start at 1 and the array at 0, hence the minus one. The bound 19 must match
        // the number of entries in live.
        for (uint8_t sub = 1; sub <= 19; sub++) {
            set(0x32C1, sub, CHARGER, live[sub - 1]);
        }
        set(0x32C2, 1, CHARGER, 187);
        set(0x32C2, 2, CHARGER, 1000);
        // Each counter is 1000 plus its sub-index, so two swapped lines on the page would show.
        // Sub-index 7 is left out, and the counter page has no 1007.
        for (uint8_t sub : {1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12}) {
            set(0x32C3, sub, CHARGER, 1000u + sub);
        }
    }

    // The pack: charging at 12.5 A in constant voltage, an over-current fault, two cell modules.
    void pack()
    {
        set(0x5000, 0, PACK, 3);
        set(0x5009, 0, PACK, 0x0201);
        set(0x500A, 0, PACK, 0x0123);
        set(0x5020, 5, PACK, 2);
        set(0x5020, 6, PACK, 250);
        set(0x5060, 0, PACK, 5123);
        set(0x5081, 0, PACK, 87);
        set(0x5310, 1, PACK, 0x0080); // over-current while charging
        set(0x5330, 0, PACK, static_cast<uint16_t>(-125));
        set(0x5340, 1, PACK, 4);
        set(0x5340, 2, PACK, 321);
        set(0x5340, 3, PACK, 123);
        set(0x5341, 0, PACK, 100000);
        set(0x5342, 0, PACK, 99000);
        set(0x5345, 0, PACK, 4567);
        // The warning counters hold their own sub-index, 1 to 8, and `lpbms w` shows them in that
        // order.
        for (uint8_t sub = 1; sub <= 8; sub++) {
            set(0x5347, sub, PACK, sub);
        }
        // The protection counters hold 10 plus the sub-index. `lpbms p` does not follow the
        // sub-index order at its end: it prints 15, 17, 16, 19, 18.
        for (uint8_t sub = 1; sub <= 9; sub++) {
            set(0x5348, sub, PACK, 10u + sub);
        }
        set(0x5350, 4, PACK, 300);
        set(0x5350, 5, PACK, static_cast<uint8_t>(-5));
        set(0x5350, 6, PACK, 41);
        set(0x5400, 0, PACK, 0x81); // charger connected, relay closed
        set(0x5410, 0, PACK, 0xC8); // normal charge, constant voltage, buzzer
        // Module 1: hardware 1.203, date 2K4P, serial "A0" "\xFF" "123" "4567", 50.12 V.
        set(0x500B, 1, PACK, 0x1203);
        set(0x500D, 1, PACK, 0x2A4F);
        set(0x500E, 1, PACK, 0x34353637);
        set(0x500E, 2, PACK, 0xFF313233);
        set(0x500E, 3, PACK, 0x4130);
        set(0x500F, 1, PACK, 5012);
        // Module 2: hardware digits beyond 9, serial "B" "\xFF" "DE" and an end, 49.99 V.
        set(0x500B, 2, PACK, 0x0A1F);
        set(0x500D, 2, PACK, 0x1234);
        set(0x500E, 4, PACK, 0x58595A5B);
        set(0x500E, 5, PACK, 0x44450046);
        set(0x500E, 6, PACK, 0x42FF);
        set(0x500F, 2, PACK, 4999);
    }
};

// Checks the whole status page first, then the settings, then how the battery type is named. The
// order matters, as `power c=1` changes a line of the page that is checked again at the end.
TEST_F(MonitorPower, PowerPageAndItsSettings)
{
    // The level is the stored low-water mark; the voltage the first sample's.
    const std::string head = lines({"power_Battery_Level() = 64", "power_Battery_Level_Cutoff() = 20",
                                    "parameter_Get_BatteryDeepDischarge() = True:1",
                                    "power_Battery_Below_Cutoff() = False:0", "power_ADC_Battery_Level() = 100",
                                    "parameter_Get_BatteryLevel() = 64", "parameter_Get_BeenOnboardCharged() = 0",
                                    "power_Battery_Voltage() = 25.28", "hw_Power_Battery_Voltage() = 25.28",
                                    "power_Charger_Is_On_Board() = True:1",
                                    "power_Source() = POWER_SOURCE_KEYSWITCH:1",
                                    "power_Get_Nominal_Voltage() = 24.00"});
    // A missing number reaches the handler as -1, which is what `power b` prints. The line for `b`
    // repeats the typed value, so it does not prove that the value was stored.
    run({
        {"power ?", head + "power_Battery_Type() = BAT_TYPE_UNKNOWN:0\r\n", ""},
        // Printed in every case; stored only up to 100.
        {"power b=150", "power_Battery_Level_Set( 150 )\r\n", ""},
        {"power b", "power_Battery_Level_Set( -1 )\r\n", ""},
        {"power b=100", "power_Battery_Level_Set( 100 )\r\n", ""},
        {"power c=2", "Invalid value.\r\n", ""},
        {"power c=1", "parameter_Set_BeenOnboardCharged( 1 )\r\n", ""},
        {"power x", INVALID_PARAMETER, ""},
    });
    // The printed line shows only that the command ran; this reads the parameter back to prove
    // that it was set.
    EXPECT_TRUE(parameter_Get_BeenOnboardCharged());
    // The pack with its own battery management has no name; a type beyond the table shows its number.
    power_Battery_Type_Set(BAT_TYPE_LION_BMS);
    // The battery type is the last line of the page, so cutting from its label to the end leaves
    // exactly that line to compare.
    std::string page = answer("power ?");
    // The name is empty and not unknown, so nothing stands between the equals sign and the colon,
    // and the number 6 still follows.
    EXPECT_EQ(page.substr(page.find("power_Battery_Type")), "power_Battery_Type() = :6\r\n");
    power_Battery_Type_Set(9);
    page = answer("power ?");
    EXPECT_EQ(page.substr(page.find("power_Battery_Type")), "power_Battery_Type() = UNKNOWN(9):9\r\n");
    // The same line read 0 on the first page; the 1 comes from the `power c=1` typed above.
    EXPECT_EQ(page.find("parameter_Get_BeenOnboardCharged() = 1\r\n") != std::string::npos, true) << page;
}

// Follows up the printed line with the stored level: values outside the range are echoed but must
// leave the level alone.
TEST_F(MonitorPower, PowerLevelAboveOneHundredIsNotStored)
{
    EXPECT_EQ(answer("power b=55"), "power_Battery_Level_Set( 55 )\r\n");
    // The level is read back after the valid setting and used as the reference, so the test does
    // not depend on how the module reports 55.
    const uint16_t stored = power_Battery_Level();
    EXPECT_EQ(answer("power b=150"), "power_Battery_Level_Set( 150 )\r\n");
    EXPECT_EQ(answer("power b"), "power_Battery_Level_Set( -1 )\r\n");
    // Neither 150 nor the -1 of a missing number may have moved the level.
    EXPECT_EQ(power_Battery_Level(), stored);
}

// Covers the charger's three pages, its two settings with their bus traffic, the record read and
// the fault line.
TEST_F(MonitorPower, ChargerPagesRecordsAndSettings)
{
    charging();
    char version[SPE_VERSION_SIZE];
    // The version is taken from the module, so a new version number does not break this test.
    spe_Software_Version(version, sizeof version);
    // The status lines are kept apart from the counters because `spe a` prints both blocks again,
    // with four lines of its own between them.
    const std::string status =
        "spe_Software_Version() = " + std::string(version) + "\r\n" +
        lines({"spe_Charger_Elapsed_Time() = 123.4", "spe_Charger_Current() = 25.5", "spe_Charger_Voltage() = 56.7",
               "spe_Charger_Amp_Hours() = 89", "spe_Charger_Current_Phase() = 3", "spe_Charger_Temperature() = 35",
               "spe_Charger_Battery_Temperature() = 25", "spe_Charger_Estimated_Completion_Time() = 95",
               "spe_Charger_Estimated_Energy_Consumption() = 1500", "spe_Charger_Battery_Voltage_Min() = 48.0",
               "spe_Charger_Battery_Voltage_Max() = 56.5", "spe_Charger_Battery_Temp_Start() = 20",
               "spe_Charger_Battery_Temp_Max() = 38", "spe_Charger_Incomplete_Reason() = 2",
               "spe_Charger_Profile_Stages() = 5", "spe_Charger_Switch_Manual() = True:1",
               "spe_Charger_Fault() = 0x00F0:SPECF_ERROR_NO_BATTERY"});
    const std::string counters =
        lines({"spe_Charger_Counter_Switched_On() = 1001", "spe_Charger_Counter_Complete_Cycles() = 1002",
               "spe_Charger_Counter_Open_Circuit_Errors() = 1003", "spe_Charger_Counter_Over_Temp_Errors() = 1004",
               "spe_Charger_Counter_Phase_Timeouts() = 1005", "spe_Charger_Counter_Overcurrent_Errors() = 1006",
               "spe_Charger_Counter_Other_Errors() = 1008", "spe_Charger_Counter_Phase1_Overtime_Errors() = 1009",
               "spe_Charger_Counter_Phase2_Overtime_Errors() = 1010", "spe_Charger_Counter_Total_Hours() = 1011",
               "spe_Charger_Counter_Incomplete_Cycles() = 1012"});
    // The traffic reads index/sub-index@node and then the bytes, lowest first: 500 is 0x01F4 and
    // goes out as F4 01, while the profile 187 is the single byte BB. The output limit is printed
    // divided by 1000, 500 as 0.500.
    run({
        {"spe ?", status, ""},
        {"spe c", counters, ""},
        {"spe a",
         status +
             lines({"spe_Charger_Parameter_Last_Cycle_Index() = 17", "spe_Charger_Parameter_Cycles_Saved() = 9",
                    "spe_Charger_Profile() = 187", "spe_Charger_Output_Limit() = 1000"}) +
             counters,
         ""},
        {"spe o=500", "spe_Charger_Output_Limit_Set( 0.500 )\r\n", "32C2/2@10: F4 01\n"},
        {"spe p=187", "spe_Charger_Profile_Set( 187 )\r\n", "32C2/1@10: BB\n"},
        // Record numbers above 254 do nothing.
        {"spe d=255", "", ""},
        {"spe x", INVALID_PARAMETER, ""},
    });

    // A record is read for a later look (the charger driver's own queue): zeros until the charger
    // has answered. A missing number is the low byte of -1.
    EXPECT_EQ(answer("spe d=3"), "spe_Charger_Parameter_Get( 3 )\r\n    { 000, 000, 000, 000, 000, 000, 000 } \r\n");
    // The limit of 254 applies to the signed number: 255 is refused above, but -1 is below the
    // limit, passes, and then shows as 255 once cut to a byte.
    EXPECT_EQ(answer("spe d"), "spe_Charger_Parameter_Get( 255 )\r\n    { 000, 000, 000, 000, 000, 000, 000 } \r\n");

    // A fault code the table does not list: nothing after the colon.
    set(0x32C1, 7, CHARGER, 0x63);
    std::string page = answer("spe ?");
    // The fault is the last line of the status page, so the cut text ends right after the colon
    // when no name is found.
    EXPECT_EQ(page.substr(page.find("spe_Charger_Fault")), "spe_Charger_Fault() = 0x0063:\r\n");
}

// Types each page option of `lpbms` against the values of pack(), then goes through the charge
// modes that pack() does not set.
TEST_F(MonitorPower, BatteryPackPages)
{
    pack();
    power_Battery_Type_Set(BAT_TYPE_LION_BMS);
    // These lines stand in both `lpbms ?` and `lpbms a`. They come from the 0x81 at object 0x5400
    // and the 0xC8 at 0x5410, the latter giving the buzzer.
    const std::string switches =
        lines({"lion_pack_bms_Battery_Charger_Connected() = True:1", "lion_pack_bms_Interlock_Switch_Connected() = False:0",
               "lion_pack_bms_Battery_Ignition_Switch_Status() = False:0",
               "lion_pack_bms_Battery_Tow_Switch_Status() = False:0", "lion_pack_bms_Relay_Status() = True:1",
               "lion_pack_bms_Buzzer_Status() = True:1"});
    // The page turns the flag word into a code: the word 0x0080 set by pack() shows as 0x0007.
    // `lpbms f` prints the same word raw, as 128.
    const std::string fault = "lion_pack_bms_Fault() = 0x0007:LION_PACK_BMS_ERROR_OCCP\r\n";
    // Scales to check by hand: 5123 shows as 51.23 V, -125 as -12.5 A and 0x0123 as 01.23. In
    // module 1 the date digits A and F become K and P, and the serial's 0xFF byte a 0. In module 2
    // the hardware digits A and F become ':' and '?', the characters 10 and 15 places after '0',
    // and the zero byte ends the serial after B0DE.
    run({
        {"lpbms ?",
         lines({"lion_pack_bms_Battery_Status() = 3", "lion_pack_bms_SOC() = 87",
                "lion_pack_bms_Charge_Discharge_Current() = -12.5", "lion_pack_bms_Battery_Pack_Max_Cell_Temp() = -5",
                "lion_pack_bms_Max_BusBar_Temp() = 41"}) +
             switches + fault,
         ""},
        {"lpbms a",
         lines({"lion_Pack_BMS_Software_Version_string() = 01.23", "lion_Pack_BMS_Hardware_Version_string() = 02.01",
                "lion_pack_bms_Num_Modules() = 2", "lion_pack_bms_Battery_Status() = 3", "Battery Chemistry() = 6",
                "lion_pack_bms_SOC() = 87", "lion_pack_bms_Battery_Voltage() = 51.23",
                "lion_pack_bms_Charge_Discharge_Current() = -12.5",
                "lion_pack_bms_Cumulative_Total_AHr_Charged() = 100000",
                "lion_pack_bms_Cumulative_Total_AHr_Discharged() = 99000",
                "lion_pack_bms_Battery_Pack_Max_Cell_Temp() = -5", "lion_pack_bms_Max_BusBar_Temp() = 41"}) +
             switches +
             lines({"lion_pack_bms_Request_Charge_Current_Req() = 25.0",
                    "lion_pack_bms_Maximum_Charge_Current() = 30.0", "lion_pack_bms_Num_Charge_Cycles() = 321",
                    "lion_pack_bms_Num_Pack_Cycles() = 123", "lion_pack_bms_Num_Shutdowns() = 4",
                    "lion_pack_bms_Total_Operational_Time() = 4567"}) +
             fault,
         ""},
        {"lpbms c", lines({"Charge mode 1 = Normal Charge", "Charge mode 2 = Constant Voltage"}), ""},
        {"lpbms n", "lion_pack_bms_Num_Modules() = 2\r\n", ""},
        // No fault stored in the pack's history.
        {"lpbms f",
         lines({"lion_pack_bms_Faults_1() = 128", "lion_pack_bms_Faults_2() = 0", "lion_pack_bms_Faults_3() = 0",
                "lion_pack_bms_Warning_Flag() = 0", "No faults to display."}),
         ""},
        {"lpbms p",
         lines({"lion_pack_bms_Count_Cell_Over_Volt_Protection() = 11",
                "lion_pack_bms_Count_Cell_Under_Volt_Protection() = 12",
                "lion_pack_bms_Count_Over_Current_Charge_Protection() = 13",
                "lion_pack_bms_Count_Over_Current_Discharge_Protection() = 14",
                "lion_pack_bms_Count_Abnormal_Charger_Protection() = 15",
                "lion_pack_bms_Count_Lo_Temp_Charge_Protection() = 17",
                "lion_pack_bms_Count_Hi_Temp_Charge_Protection() = 16",
                "lion_pack_bms_Count_Lo_Temp_Discharge_Protection() = 19",
                "lion_pack_bms_Count_Hi_Temp_Discharge_Protection() = 18"}),
         ""},
        {"lpbms w",
         lines({"lion_pack_bms_Count_Over_Voltage_Warning() = 1", "lion_pack_bms_Count_Under_Voltage_Warning() = 2",
                "lion_pack_bms_Count_Over_Current_Discharge_Warning() = 3",
                "lion_pack_bms_Count_Over_Current_Charge_Warning() = 4",
                "lion_pack_bms_Count_Lo_Temp_Charge_Warning() = 5", "lion_pack_bms_Count_Hi_Temp_Charge_Warning() = 6",
                "lion_pack_bms_Count_Lo_Temp_Discharge_Warning() = 7",
                "lion_pack_bms_Count_Hi_Temp_Discharge_Warning() = 8"}),
         ""},
        {"lpbms v",
         lines({"Cell Module() = 1", "===========", "Cell module voltage() = 50.12", "", "Cell Module() = 2",
                "===========", "Cell module voltage() = 49.99", ""}),
         ""},
        {"lpbms m",
         lines({"Cell Module() = 1", "===========", "lion_pack_bms_Cell_Module_HW_Version: 1.203",
                "lion_pack_bms_Cell_Module_Date_Code: 2K4P", "lion_pack_bms_Cell_Module_Serial_Number: A001234567",
                "Cell module voltage() = 50.12", "", "Cell Module() = 2", "===========",
                "lion_pack_bms_Cell_Module_HW_Version: 0.:1?", "lion_pack_bms_Cell_Module_Date_Code: 1234",
                "lion_pack_bms_Cell_Module_Serial_Number: B0DE", "Cell module voltage() = 49.99", ""}),
         ""},
        {"lpbms x", INVALID_PARAMETER, ""},
    });

    // The other charge modes.
    const struct {
        // Bit 0x80 selects mode 1 (set: normal charge) and bit 0x40 mode 2 (set: constant
        // voltage). The case with both bits set is the 0xC8 checked above, so three rows are
        // enough here.
        uint8_t status;
        std::string answer;
    } modes[] = {
        {0x00, lines({"Charge mode 1 = Pre-Charge", "Charge mode 2 = Constant Current"})},
        {0x40, lines({"Charge mode 1 = Pre-Charge", "Charge mode 2 = Constant Voltage"})},
        {0x80, lines({"Charge mode 1 = Normal Charge", "Charge mode 2 = Constant Current"})},
    };
    for (const auto &mode : modes) {
        set(0x5410, 0, PACK, mode.status);
        // The status byte is printed as a number when a row fails, since the three rows share this
        // one check.
        EXPECT_EQ(answer("lpbms c"), mode.answer) << int(mode.status);
    }
}

// Covers the fault history, which `lpbms f` prints only when the pack reports one, and the fault
// line of the status page for a warning and for no fault.
TEST_F(MonitorPower, BatteryPackFaultHistoryAndWarnings)
{
    pack();
    set(0x5400, 0, PACK, 0x84); // a fault history is present
    // Just the first of the ten records is filled; the others are zero, to show that empty records
    // are printed and not skipped.
    for (uint8_t record = 1; record <= 10; record++) {
        set(0x5351, record, PACK, record == 1 ? 7 : 0);
        set(0x5352, record, PACK, record == 1 ? 123456 : 0);
        set(0x5353, record, PACK, record == 1 ? 2 : 0);
    }
    // The four flag lines come first, as they do without a history, and the first record follows
    // directly.
    std::string history = lines({"lion_pack_bms_Faults_1() = 128", "lion_pack_bms_Faults_2() = 0",
                                 "lion_pack_bms_Faults_3() = 0", "lion_pack_bms_Warning_Flag() = 0",
                                 "lion_pack_bms_Fault_Code() = 7", "lion_pack_bms_Fault_Time() = 123456",
                                 "lion_pack_bms_Slave_Num_Fault() = 2"});
    for (int record = 2; record <= 10; record++) {
        history += lines({"lion_pack_bms_Fault_Code() = 0", "lion_pack_bms_Fault_Time() = 0",
                          "lion_pack_bms_Slave_Num_Fault() = 0"});
    }
    // The list closes with one empty line after the tenth record.
    EXPECT_EQ(answer("lpbms f"), history + "\r\n");

    // A warning, and none at all.
    set(0x5310, 1, PACK, 0);
    set(0x5311, 0, PACK, 0x0080);
    std::string page = answer("lpbms ?");
    // The word 0x0080 gives code 0x003B here, while the same word among the faults gave 0x0007:
    // warnings have codes of their own. The fault word was cleared first, so the warning is what
    // remains to be named.
    EXPECT_EQ(page.substr(page.find("lion_pack_bms_Fault()")),
              "lion_pack_bms_Fault() = 0x003B:LION_PACK_BMS_WARNING_OCCW\r\n");
    set(0x5311, 0, PACK, 0);
    page = answer("lpbms ?");
    // With both words zero the line still prints, with the code 0x0000 and its name.
    EXPECT_EQ(page.substr(page.find("lion_pack_bms_Fault()")),
              "lion_pack_bms_Fault() = 0x0000:LION_PACK_BMS_ERROR_NONE\r\n");
}

// The potentiometer of the throttle: one register, every write recorded.
struct Pot {
    // The register's content. It is static because ppi takes plain functions, which carry no
    // object; so it outlives a test and SetUp has to clear it.
    static int value;
    // The values written, in order, which lets a test prove that nothing was written at all and
    // not just that the value is unchanged.
    static std::vector<int> writes;
    static int read(uint8_t) { return value; }
    // Both functions ignore the register address, as there is one register. The write reports 0
    // each time, so a failing bus is not covered here.
    static int write(uint8_t, uint8_t v)
    {
        writes.push_back(v);
        value = v;
        return 0;
    }
};
int Pot::value = 0;
std::vector<int> Pot::writes;

// The propel commands with the drive simulator behind the real link.
class MonitorPropel : public MonitorPower {
protected:
    // Builds the link from the outside in: console and board, potentiometer, serial port,
    // simulator, and last the link itself, which is run until it is idle.
    void SetUp() override
    {
        MonitorPower::SetUp();
        // Left over from the previous test otherwise, as both members are static.
        Pot::value = 0;
        Pot::writes.clear();
        ppi_I2C_Set(Pot::read, Pot::write);
        ppi_Init();
        ppi_Throttle_Output_Enable(0); // as propel control leaves it while nobody drives
        // Cleared a second time, because the two calls above may have written and the tests count
        // only writes caused by their own commands.
        Pot::writes.clear();
        propelctrl_Reset();
        master = fake->add_serial_port(HW_PROPEL_PORT);
        sim = std::make_unique<PropelSim>(master);
        // Gives each passive tag a value before the link starts to poll, so its first reads find
        // something to return.
        for (const txi_Passive_Tag_Def_t &def : txi_Passive_Tags) {
            sim->set_value(def.tag_class, def.tag, 0);
        }
        traxo_Init();
        // 10100 ms are 505 steps of the link's task. The check after it stops the test here if the
        // link has not settled, since the pages would then show start-up values.
        run_ms(10100);
        ASSERT_EQ(txi_Link_State(), TXI_IDLE);
    }
    void TearDown() override
    {
        // The board's end is closed before the simulator on the other end goes, and the fixture
        // below, which owns the fake board, is taken down last.
        hw_UART_Close(HW_PROPEL_PORT);
        sim.reset();
        ppi_I2C_Set(nullptr, nullptr);
        MonitorPower::TearDown();
    }

    // Runs the link's task every 20 ms for the given time; each frame sent is answered before the
    // next step.
    void run_ms(int ms)
    {
        // Steps of 20 ms: 200 ms gives 10 runs of the task, and a time that is not a multiple of
        // 20 is rounded up.
        for (int t = 0; t < ms; t += 20) {
            clock_Fake_Advance_ns(20000000ull);
            Traxo_Task();
            // A failure here returns from run_ms alone; the calling test goes on and is still
            // marked as failed.
            ASSERT_TRUE(txi_Wait_Reply(5000));
        }
    }
    // The drive's passive tags by index, each polled again.
    void tags(const uint16_t (&values)[TXPT_POLLED])
    {
        // The index is the same in the link's tag table and in values. The array's length is part
        // of the parameter type, so a list that is too long does not compile.
        for (int i = 0; i < TXPT_POLLED; i++) {
            sim->set_value(txi_Passive_Tags[i].tag_class, txi_Passive_Tags[i].tag, values[i]);
        }
        // 70 steps of the link's task, enough for the six tags to be polled again before a page is
        // read.
        run_ms(1400);
    }

    // The simulator's end of the serial port; -1 until SetUp has added the port.
    int master = -1;
    std::unique_ptr<PropelSim> sim;
};

// Shows that both commands reach the same objects of the scrub controller and that the `propel`
// page joins its state with the drive's tags.
TEST_F(MonitorPropel, PropelInterfaceAndFacadePages)
{
    set(0x30A0, 1, cCANOPEN_NODE_ID_SCRUB_CONTROLLER, 1);
    set(0x30A1, 1, cCANOPEN_NODE_ID_SCRUB_CONTROLLER, 0xA1); // active, reverse, breaker tripped
    set(0x30A2, 1, cCANOPEN_NODE_ID_SCRUB_CONTROLLER, 1);
    // The objects above are the scrub controller's, so its node is made operational like the
    // charger and the pack in the base fixture.
    canfake_Node_State_Set(cCANOPEN_NODE_ID_SCRUB_CONTROLLER, CANMGR_NMT_OPERATIONAL);
    // Status, error (the throttle displaced), tiller, speed, demand, motor current.
    tags({8, 0x2F01, 1023, 512, static_cast<uint16_t>(-16384), 25});
    const std::string ppi_page =
        lines({"ppi_Propel_Installed() = True:1", "ppi_Enable() = True:1", "ppi_Circuit_Breaker_Is_Tripped() = True:1",
               "ppi_Is_Active() = True:1", "ppi_Direction_Is_Reverse() = True:1", "ppi_Bail_Scale() = 100.0"});
    // `ppi e` and `propel e` both write 30A0/1, and the two `i` options both write 30A2/1. On the
    // `propel` page the demand of -16384 shows as 50.0 without its sign, being half of 32768, and
    // the error tag 0x2F01 as PFE_HIGH_THROTTLE.
    run({
        {"ppi ?", ppi_page, ""},
        {"ppi e=0", "ppi_Enable( False )\r\n", "30A0/1@2: 00\n"},
        {"ppi e=2", "", ""},
        {"ppi i=1", "ppi_Propel_Installed_Set( True )\r\n", "30A2/1@2: 01\n"},
        {"ppi i", "", ""},
        {"ppi x", PROPEL_INVALID, ""},
        {"ppi", PROPEL_INVALID, ""},
        {"propel ?",
         lines({"propel_Enable() = True:1", "propel_Is_Active() = False:0", "propel_Direction_Is_Forward() = False:0",
                "propel_Throttle_Scale() = 100.0", "propel_Speed() = 0", "propel_Speed_Limit() = 50.0",
                "propel_Throttle() = 1.5", "propel_Drive_PWM() = 50.0", "propel_Motor_Temp() = 0",
                "propel_Motor_Current() = 25.0", "propel_Controller_Temp() = 0", "propel_Fault_Is_Detected() = True:1",
                "propel_Breaker_Is_Tripped() = True:1", "propel_Profile() = 0",
                "propel_Fault_Status() = PFE_HIGH_THROTTLE:5"}),
         ""},
        {"propel e=1", "propel_Enable_Set( True )\r\n", "30A0/1@2: 01\n"},
        {"propel e=3", "", ""},
        {"propel i=0", "propel_Installed( False )\r\n", "30A2/1@2: 00\n"},
        {"propel i=2", "", ""},
        {"propel x", PROPEL_INVALID, ""},
    });
}

// The throttle scale: outside test mode with the advice, in test mode with the throttle output on;
// beyond 100.1 % (or without a number) nothing.
TEST_F(MonitorPropel, ThrottleScaleInAndOutOfTestMode)
{
    // Printed ahead of the setting's own line; it is advice and not a refusal, as the scale is
    // stored all the same.
    const std::string advice = "machine mode is not in test, put the machine in test by using: machine t=1\r\n";
    run({
        {"propel b=1002", "", ""},
        {"propel b", "", ""},
        {"propel b=500", advice + "propel_Throttle_Scale_Set( 50.0 )\r\n", ""},
    });
    // The scale counts tenths of a percent: 500 is the 50.0 % of the printed line.
    EXPECT_EQ(propel_Throttle_Scale(), 500);
    EXPECT_EQ(ppi_Throttle_Output_Is_On(), 0);
    // Outside test mode the command must not touch the potentiometer, not even to write the value
    // it already has.
    EXPECT_TRUE(Pot::writes.empty());

    machine_Functional_Test_Mode_Enabled_Set(1);
    // 1001 is the highest value taken; 1002 was ignored above.
    EXPECT_EQ(answer("propel b=1001"), "propel_Throttle_Scale_Set( 100.1 )\r\n");
    EXPECT_EQ(propel_Throttle_Scale(), 1001);
    EXPECT_EQ(ppi_Throttle_Output_Is_On(), 1);
    EXPECT_EQ(Pot::value, PPI_POT_FULL);
    EXPECT_EQ(answer("propel b=0"), "propel_Throttle_Scale_Set( 0.0 )\r\n");
    // Zero is an ordinary value in test mode and drives the potentiometer down again from full.
    EXPECT_EQ(Pot::value, 0);
    // Test mode belongs to the machine module and not to this fixture, so it is switched off for
    // the tests that follow.
    machine_Functional_Test_Mode_Enabled_Set(0);
}

// Follows one request slot through its states: free, waiting, refused and answered. The runs of
// the link between the lines decide which of these a command meets.
TEST_F(MonitorPropel, DriveLinkErrorsTagsAndParameterReads)
{
    const std::string tag_lines = lines({"txi_Read_Passive_Tag( TXPT_STATUS ) = 8",
                                         "txi_Read_Passive_Tag( TXPT_ERROR ) = 65535",
                                         "txi_Read_Passive_Tag( TXPT_ANLG_TILLER_FLOAT ) = 100",
                                         "txi_Read_Passive_Tag( TXPT_ANLG_SPEED_FLOAT ) = 200",
                                         "txi_Read_Passive_Tag( TXPT_ANLG_THROTTLE_DEMAND ) = 300",
                                         "txi_Read_Passive_Tag( TXPT_ANLG_MOTOR_CURRENT ) = 400"});
    // The error 0xFFFF appears in two forms on one page: as 65535 on its tag line and as the
    // signed -1 beside its name.
    tags({8, 0xFFFF, 100, 200, 300, 400});
    EXPECT_EQ(answer("txi ?"), lines({"txi_Error() = PGER_NO_COMMUNICATIONS:-1", "txi_Status_Get() = 8",
                                      "txi_Loopback_Result() = False:0"}) +
                                   tag_lines);
    // 0x1234 is not in the link's error table, so the line gives the unknown name and the number
    // in decimal, 4660.
    tags({8, 0x1234, 100, 200, 300, 400});
    std::string page = answer("txi ?");
    // Adding 2 keeps the line end in the compared text, so the first line is checked complete.
    EXPECT_EQ(page.substr(0, page.find("\r\n") + 2), "txi_Error() = PGER_UNKNOWN:4660\r\n");
    tags({8, 0x3D02, 100, 200, 300, 400});
    page = answer("txi ?");
    EXPECT_EQ(page.substr(0, page.find("\r\n") + 2), "txi_Error() = PGER_MOTOR_SHORTED_HIGH:15618\r\n");
    // The same six tags as on the `txi` page and in the same order, but under one label without
    // their names.
    EXPECT_EQ(answer("traxo ?"), lines({"traxo_Get_Passive_Tag() = 8", "traxo_Get_Passive_Tag() = 15618",
                                        "traxo_Get_Passive_Tag() = 100", "traxo_Get_Passive_Tag() = 200",
                                        "traxo_Get_Passive_Tag() = 300", "traxo_Get_Passive_Tag() = 400"}));

    // A parameter of the drive: queued, answered by a later run of the link, shown on request.
    sim->set_value(TXI_CLASS_PARAMETER, 4660, 0xBEEF);
    // Before the first read the number and the value are zero and the result is False.
    EXPECT_EQ(answer("txi p"), "txi_Parameter_Read( 0x0000, 0[Value] ) = False\r\n  Value = 0 : 0x0000\r\n");
    EXPECT_EQ(answer("txi r=4660"), "Enter 'txi p' to get response.");
    // Ten runs of the link's task, in which the queued read is sent and answered.
    run_ms(200);
    EXPECT_EQ(answer("txi p"), "txi_Parameter_Read( 0x1234, 0[Value] ) = True\r\n  Value = 48879 : 0xBEEF\r\n");
    // While the console's request waits, a second one cannot be queued.
    EXPECT_EQ(answer("txi r=4660"), "Enter 'txi p' to get response.");
    // The text is the same whether the read was queued or not; the outcome is seen in `txi p`
    // alone.
    EXPECT_EQ(answer("txi r=17"), "Enter 'txi p' to get response.");
    // The refused read has already replaced the parameter number (17 = 0x0011) and the result,
    // while the value is still 0xBEEF from the earlier read.
    EXPECT_EQ(answer("txi p"), "txi_Parameter_Read( 0x0011, 0[Value] ) = False\r\n  Value = 48879 : 0xBEEF\r\n");
    // Lets the waiting read finish and frees the slot; without it the first `traxo` read below
    // would be refused.
    run_ms(200);

    // Analog and parameter tags through traxo.
    sim->set_value(TXI_CLASS_ANALOG, 35, 777);
    // Still zero although `txi` holds 0xBEEF: the two commands keep separate values.
    EXPECT_EQ(answer("traxo v"), "  traxo Value = 0 : 0x00000000\r\n");
    EXPECT_EQ(answer("traxo a=35"),
              "traxo_Get_Value( 35 ) = True:1\r\n  Use 'traxo v' to view value if result is true. \r\n");
    // Refused because the read of tag 35 still waits in the same slot. Unlike `txi r`, `traxo`
    // shows the result at once.
    EXPECT_EQ(answer("traxo t=4660"),
              "traxo_Get_Value( 4660 ) = False:0\r\n  Use 'traxo v' to view value if result is true. \r\n");
    run_ms(200);
    // 777 is 0x309, the analog value, so the refused read in between has not disturbed the waiting
    // one.
    EXPECT_EQ(answer("traxo v"), "  traxo Value = 777 : 0x00000309\r\n");
    EXPECT_EQ(answer("traxo t=4660"),
              "traxo_Get_Value( 4660 ) = True:1\r\n  Use 'traxo v' to view value if result is true. \r\n");
    run_ms(200);
    EXPECT_EQ(answer("traxo v"), "  traxo Value = 48879 : 0x0000BEEF\r\n");

    // The loopback test and the options that do nothing.
    EXPECT_EQ(answer("txi l=2"), INVALID_PARAMETER);
    // Accepted without an answer, unlike an unknown option, which gets the rejection text.
    EXPECT_EQ(answer("txi w=5"), "");
    EXPECT_EQ(answer("txi x"), INVALID_PARAMETER);
    EXPECT_EQ(answer("traxo x"), "Invalid Parameter. \r\n");
    EXPECT_EQ(answer("traxo"), "Invalid Parameter. \r\n");
    EXPECT_EQ(answer("txi l=1"), "txi_Set_Loopback_Test( True )\r\n");
    EXPECT_EQ(answer("txi l=0"), "txi_Set_Loopback_Test( False )\r\n");
}

// Checks the page in its start-up state and the suspend option; the printed lines are the whole
// check, as the state is not read again afterwards.
TEST_F(MonitorPropel, PropelControlPageAndSuspend)
{
    const std::string page = lines({"propelctrl_State() = PSM_START_UP:0",
                                    "propelctrl_Direction() = PROPEL_DIRECTION_NONE:0",
                                    "propelctrl_Operator_Present() = False:0", "propelctrl_Active() = False:0"});
    // The missing value arrives as -1, and being non-zero it counts as true.
    run({
        {"ppctrl ?", page, ""},
        {"ppctrl s=0", "propelctrl_Suspend( False )\r\n", ""},
        // A missing value suspends.
        {"ppctrl s", "propelctrl_Suspend( True )\r\n", ""},
        {"ppctrl x", INVALID_PARAMETER, ""},
    });
}

} // namespace

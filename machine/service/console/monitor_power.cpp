/*
 * Answers console commands about battery power, the charger, the battery pack, the propel system
 * and values read from the drive. Each public command function parses its argument text into a
 * letter and a number, switches on the letter, and either prints tables of readings or calls a
 * setter and echoes what was set. The constant tables hold the readings to show, so adding a
 * reading normally means adding a table row and leaving the command code alone. The drive reads
 * take two commands: one starts the read and a later one shows the value, so the number, result
 * and value live in file-level variables between calls. mon_Power_Reset puts those variables back
 * to their starting zeros.
 */
#include "monitor_power.h"

#include "monitor.h"
#include "monitor_names.h"
#include "monitor_pages.h"

#include "app.h"
#include "hw_devices.h"
#include "lion_pack_bms.h"
#include "parameter_accessors.h"
#include "power.h"
#include "ppi.h"
#include "propel.h"
#include "propelctrl.h"
#include "spe.h"
#include "traxo.h"
#include "txi.h"

#include <atomic>

namespace {

// Printed for a letter the command does not know, and by a few commands for a value they refuse as
// well.
const char *const INVALID_PARAMETER = "Invalid Parameter.\r\n";
// Used by mon_Ppi and mon_Propel for an unknown letter only; a value other than 0 or 1 after a
// known letter prints nothing there.
const char *const PROPEL_INVALID = "Invalid Parameter. Valid input is 'e=' 0 or 1.\r\n";

// The drive reads of `txi` and `traxo`.
uint16_t txi_number = 0;
// Its address is handed to txi_Parameter_Read by 'txi r' and the content is read by a later 'txi
// p', so it must outlive the command that started the read. It is atomic so that a load here stays
// whole even if the store happens in another thread of execution.
std::atomic<uint16_t> txi_value{0};
// What txi_Parameter_Read returned when the read was started; 'txi p' prints it as True or False
// beside the value.
int txi_result = 0;
// Filled through traxo_Get_Value by 'traxo t' or 'traxo a' and shown by 'traxo v'. Both classes
// share this one variable, so the later read replaces the earlier one.
std::atomic<uint16_t> traxo_value{0};

// Both ends count as inside. The value stays signed, so with a low end of 0 the -1 that stands for
// a missing number is refused.
bool in_range(int32_t value, int32_t low, int32_t high)
{
    return value >= low && value <= high;
}

// "<name>() = 0x<code>:<code's name>"; nothing after the colon for a code not listed.
void print_code_line(const char *label, uint32_t code, const char *name)
{
    mon_Puts(label);
    mon_Puts("() = ");
    mon_Print_Hex_0x(code, 4);
    mon_Puts(":");
    mon_Puts(name);
    mon_Puts("\r\n");
}

// Searches the table from the start and returns the name of the first row with this code. An
// unlisted code gives an empty string and not null, because print_code_line passes the name
// straight to mon_Puts.
const char *charger_fault_name(uint32_t code)
{
    for (const spe_Charger_Fault_Row_t &row : spe_Charger_Fault_Table) {
        if (row.code == code) {
            return row.name;
        }
    }
    return "";
}

// The code is read once into a local, so the number and the name on the line belong together even
// if the fault changes meanwhile.
void charger_fault_line()
{
    uint8_t code = spe_Charger_Fault();
    print_code_line("spe_Charger_Fault", code, charger_fault_name(code));
}

// Unlike charger_fault_name, mon_Code_Name can answer null for a code it does not list, so null is
// turned into an empty string before printing. As with the charger, one read supplies both the
// number and the name.
void pack_fault_line()
{
    int32_t code = lion_pack_bms_Fault();
    const char *name = mon_Code_Name(mon_Names_Pack_Fault, code);
    print_code_line("lion_pack_bms_Fault", static_cast<uint32_t>(code), name != nullptr ? name : "");
}

// Pages -------------------------------------------------------------------------------------------

const mon_Page_Line_t power_page[] = {
    MON_PAGE_VALUE(power_Battery_Level, 1),
    MON_PAGE_VALUE(power_Battery_Level_Cutoff, 1),
    MON_PAGE_BOOL(parameter_Get_BatteryDeepDischarge),
    MON_PAGE_BOOL(power_Battery_Below_Cutoff),
    MON_PAGE_VALUE(power_ADC_Battery_Level, 1),
    MON_PAGE_VALUE(parameter_Get_BatteryLevel, 1),
    MON_PAGE_VALUE(parameter_Get_BeenOnboardCharged, 1),
    MON_PAGE_VALUE(power_Battery_Voltage, 100),
    MON_PAGE_VALUE(hw_Power_Battery_Voltage, 100),
    MON_PAGE_BOOL(power_Charger_Is_On_Board),
    MON_PAGE_ENUM(power_Source, mon_Names_Power_Source),
    MON_PAGE_VALUE(power_Get_Nominal_Voltage, 100),
    MON_PAGE_ENUM(power_Battery_Type, mon_Names_Battery_Type),
};

// The last argument of a value row is its scale: 10 goes with a quantity held in tenths, 1 with a
// whole number. It has to match the unit the getter returns, or the reading is shown off by that
// factor.
const mon_Page_Line_t spe_status_page[] = {
    MON_PAGE_VALUE(spe_Charger_Elapsed_Time, 10),
    MON_PAGE_VALUE(spe_Charger_Current, 10),
    MON_PAGE_VALUE(spe_Charger_Voltage, 10),
    MON_PAGE_VALUE(spe_Charger_Amp_Hours, 1),
    MON_PAGE_VALUE(spe_Charger_Current_Phase, 1),
    MON_PAGE_VALUE(spe_Charger_Temperature, 1),
    MON_PAGE_VALUE(spe_Charger_Battery_Temperature, 1),
    MON_PAGE_VALUE(spe_Charger_Estimated_Completion_Time, 1),
    MON_PAGE_VALUE(spe_Charger_Estimated_Energy_Consumption, 1),
    MON_PAGE_VALUE(spe_Charger_Battery_Voltage_Min, 10),
    MON_PAGE_VALUE(spe_Charger_Battery_Voltage_Max, 10),
    MON_PAGE_VALUE(spe_Charger_Battery_Temp_Start, 1),
    MON_PAGE_VALUE(spe_Charger_Battery_Temp_Max, 1),
    MON_PAGE_VALUE(spe_Charger_Incomplete_Reason, 1),
    MON_PAGE_VALUE(spe_Charger_Profile_Stages, 1),
    MON_PAGE_BOOL(spe_Charger_Switch_Manual),
};

const mon_Page_Line_t spe_settings_page[] = {
    MON_PAGE_VALUE(spe_Charger_Parameter_Last_Cycle_Index, 1),
    MON_PAGE_VALUE(spe_Charger_Parameter_Cycles_Saved, 1),
    MON_PAGE_VALUE(spe_Charger_Profile, 1),
    MON_PAGE_VALUE(spe_Charger_Output_Limit, 1),
};

const mon_Page_Line_t spe_counters_page[] = {
    MON_PAGE_VALUE(spe_Charger_Counter_Switched_On, 1),
    MON_PAGE_VALUE(spe_Charger_Counter_Complete_Cycles, 1),
    MON_PAGE_VALUE(spe_Charger_Counter_Open_Circuit_Errors, 1),
    MON_PAGE_VALUE(spe_Charger_Counter_Over_Temp_Errors, 1),
    MON_PAGE_VALUE(spe_Charger_Counter_Phase_Timeouts, 1),
    MON_PAGE_VALUE(spe_Charger_Counter_Overcurrent_Errors, 1),
    MON_PAGE_VALUE(spe_Charger_Counter_Other_Errors, 1),
    MON_PAGE_VALUE(spe_Charger_Counter_Phase1_Overtime_Errors, 1),
    MON_PAGE_VALUE(spe_Charger_Counter_Phase2_Overtime_Errors, 1),
    MON_PAGE_VALUE(spe_Charger_Counter_Total_Hours, 1),
    MON_PAGE_VALUE(spe_Charger_Counter_Incomplete_Cycles, 1),
};

// The pack's status, its switches and relays (shared by ? and a), and the rest of a.
const mon_Page_Line_t pack_status_page[] = {
    MON_PAGE_VALUE(lion_pack_bms_Battery_Status, 1),
    MON_PAGE_VALUE(lion_pack_bms_SOC, 1),
    MON_PAGE_VALUE(lion_pack_bms_Charge_Discharge_Current, 10),
    MON_PAGE_VALUE(lion_pack_bms_Battery_Pack_Max_Cell_Temp, 1),
    MON_PAGE_VALUE(lion_pack_bms_Max_BusBar_Temp, 1),
};

// Kept apart from the status rows because both 'lpbms ?' and 'lpbms a' print it, each after a
// different first table.
const mon_Page_Line_t pack_switches_page[] = {
    MON_PAGE_BOOL(lion_pack_bms_Battery_Charger_Connected),
    MON_PAGE_BOOL(lion_pack_bms_Interlock_Switch_Connected),
    MON_PAGE_BOOL(lion_pack_bms_Battery_Ignition_Switch_Status),
    MON_PAGE_BOOL(lion_pack_bms_Battery_Tow_Switch_Status),
    MON_PAGE_BOOL(lion_pack_bms_Relay_Status),
    MON_PAGE_BOOL(lion_pack_bms_Buzzer_Status),
};

// Repeats the five rows of pack_status_page among its own, so 'lpbms a' prints this table in place
// of that one. A status row meant for both commands has to be added to both tables. The battery
// chemistry row comes from power_Battery_Type, not from the pack, and is shown here as a plain
// number, whereas power_page shows the same reading by name.
const mon_Page_Line_t pack_all_page[] = {
    MON_PAGE_VALUE(lion_pack_bms_Num_Modules, 1),
    MON_PAGE_VALUE(lion_pack_bms_Battery_Status, 1),
    MON_PAGE_VALUE_AS("Battery Chemistry", power_Battery_Type(), 1),
    MON_PAGE_VALUE(lion_pack_bms_SOC, 1),
    MON_PAGE_VALUE(lion_pack_bms_Battery_Voltage, 100),
    MON_PAGE_VALUE(lion_pack_bms_Charge_Discharge_Current, 10),
    MON_PAGE_VALUE(lion_pack_bms_Cumulative_Total_AHr_Charged, 1),
    MON_PAGE_VALUE(lion_pack_bms_Cumulative_Total_AHr_Discharged, 1),
    MON_PAGE_VALUE(lion_pack_bms_Battery_Pack_Max_Cell_Temp, 1),
    MON_PAGE_VALUE(lion_pack_bms_Max_BusBar_Temp, 1),
};

const mon_Page_Line_t pack_limits_page[] = {
    MON_PAGE_VALUE(lion_pack_bms_Request_Charge_Current_Req, 10),
    MON_PAGE_VALUE(lion_pack_bms_Maximum_Charge_Current, 10),
    MON_PAGE_VALUE(lion_pack_bms_Num_Charge_Cycles, 1),
    MON_PAGE_VALUE(lion_pack_bms_Num_Pack_Cycles, 1),
    MON_PAGE_VALUE(lion_pack_bms_Num_Shutdowns, 1),
    MON_PAGE_VALUE(lion_pack_bms_Total_Operational_Time, 1),
};

// Printed by pack_faults ahead of its check for a present fault, so these four words are shown
// even when there are no fault records to list.
const mon_Page_Line_t pack_flags_page[] = {
    MON_PAGE_VALUE(lion_pack_bms_Faults_1, 1),
    MON_PAGE_VALUE(lion_pack_bms_Faults_2, 1),
    MON_PAGE_VALUE(lion_pack_bms_Faults_3, 1),
    MON_PAGE_VALUE(lion_pack_bms_Warning_Flag, 1),
};

const mon_Page_Line_t pack_protection_page[] = {
    MON_PAGE_VALUE(lion_pack_bms_Count_Cell_Over_Volt_Protection, 1),
    MON_PAGE_VALUE(lion_pack_bms_Count_Cell_Under_Volt_Protection, 1),
    MON_PAGE_VALUE(lion_pack_bms_Count_Over_Current_Charge_Protection, 1),
    MON_PAGE_VALUE(lion_pack_bms_Count_Over_Current_Discharge_Protection, 1),
    MON_PAGE_VALUE(lion_pack_bms_Count_Abnormal_Charger_Protection, 1),
    MON_PAGE_VALUE(lion_pack_bms_Count_Lo_Temp_Charge_Protection, 1),
    MON_PAGE_VALUE(lion_pack_bms_Count_Hi_Temp_Charge_Protection, 1),
    MON_PAGE_VALUE(lion_pack_bms_Count_Lo_Temp_Discharge_Protection, 1),
    MON_PAGE_VALUE(lion_pack_bms_Count_Hi_Temp_Discharge_Protection, 1),
};

const mon_Page_Line_t pack_warning_page[] = {
    MON_PAGE_VALUE(lion_pack_bms_Count_Over_Voltage_Warning, 1),
    MON_PAGE_VALUE(lion_pack_bms_Count_Under_Voltage_Warning, 1),
    MON_PAGE_VALUE(lion_pack_bms_Count_Over_Current_Discharge_Warning, 1),
    MON_PAGE_VALUE(lion_pack_bms_Count_Over_Current_Charge_Warning, 1),
    MON_PAGE_VALUE(lion_pack_bms_Count_Lo_Temp_Charge_Warning, 1),
    MON_PAGE_VALUE(lion_pack_bms_Count_Hi_Temp_Charge_Warning, 1),
    MON_PAGE_VALUE(lion_pack_bms_Count_Lo_Temp_Discharge_Warning, 1),
    MON_PAGE_VALUE(lion_pack_bms_Count_Hi_Temp_Discharge_Warning, 1),
};

const mon_Page_Line_t ppi_page[] = {
    MON_PAGE_BOOL(ppi_Propel_Installed),
    MON_PAGE_BOOL(ppi_Enable),
    MON_PAGE_BOOL(ppi_Circuit_Breaker_Is_Tripped),
    MON_PAGE_BOOL(ppi_Is_Active),
    MON_PAGE_BOOL(ppi_Direction_Is_Reverse),
    MON_PAGE_VALUE(ppi_Bail_Scale, 10),
};

const mon_Page_Line_t propel_page[] = {
    MON_PAGE_BOOL(propel_Enable),
    MON_PAGE_BOOL(propel_Is_Active),
    MON_PAGE_BOOL(propel_Direction_Is_Forward),
    MON_PAGE_VALUE(propel_Throttle_Scale, 10),
    MON_PAGE_VALUE(propel_Speed, 1),
    MON_PAGE_VALUE(propel_Speed_Limit, 10),
    MON_PAGE_VALUE(propel_Throttle, 10),
    MON_PAGE_VALUE(propel_Drive_PWM, 10),
    MON_PAGE_VALUE(propel_Motor_Temp, 1),
    MON_PAGE_VALUE(propel_Motor_Current, 10),
    MON_PAGE_VALUE(propel_Controller_Temp, 1),
    MON_PAGE_BOOL(propel_Fault_Is_Detected),
    MON_PAGE_BOOL(propel_Breaker_Is_Tripped),
    MON_PAGE_VALUE(propel_Profile, 1),
    MON_PAGE_ENUM(propel_Fault_Status, mon_Names_Propel_Fault),
};

const mon_Page_Line_t ppctrl_page[] = {
    MON_PAGE_ENUM(propelctrl_State, mon_Names_Propel_State),
    MON_PAGE_ENUM(propelctrl_Direction, mon_Names_Propel_Direction),
    MON_PAGE_BOOL(propelctrl_Operator_Present),
    MON_PAGE_BOOL(propelctrl_Active),
};

// lpbms ------------------------------------------------------------------------------------------

void pack_charge_mode()
{
    // Bits 7 and 6 are judged independently and the other bits are ignored. For example, 0xC0
    // gives Normal Charge with Constant Voltage, 0x80 gives Normal Charge with Constant Current,
    // and 0 gives Pre-Charge with Constant Current. A single read feeds both lines, so they
    // describe the same moment.
    int mode = lion_pack_bms_Charge_Mode();
    mon_Puts((mode & 0x80) != 0 ? "Charge mode 1 = Normal Charge\r\n" : "Charge mode 1 = Pre-Charge\r\n");
    mon_Puts((mode & 0x40) != 0 ? "Charge mode 2 = Constant Voltage\r\n" : "Charge mode 2 = Constant Current\r\n");
}

// Shows the flag words first, then stops with a message if the pack reports no fault. Otherwise it
// prints code, time and slave number for each record.
void pack_faults()
{
    mon_Print_Page(pack_flags_page);
    if (!lion_pack_bms_Fault_Present()) {
        mon_Puts("No faults to display.\r\n");
        return;
    }
    // Fault records are numbered from 1, so the last one is MON_PACK_FAULT_RECORDS itself and the
    // loop includes it.
    for (int record = 1; record <= MON_PACK_FAULT_RECORDS; record++) {
        mon_Print_Get_Value("lion_pack_bms_Fault_Code", lion_pack_bms_Fault_Code(record), 1);
        mon_Print_Get_Value("lion_pack_bms_Fault_Time", static_cast<int32_t>(lion_pack_bms_Fault_Time(record)), 1);
        mon_Print_Get_Value("lion_pack_bms_Slave_Num_Fault", lion_pack_bms_Slave_Num_Fault(record), 1);
    }
    mon_Puts("\r\n");
}

void cell_module_head(int module)
{
    mon_Print_Get_Value("Cell Module", module, 1);
    mon_Puts("===========\r\n");
}

// Ends with an empty line that separates one module from the next, so it has to be the last thing
// printed for a module.
void cell_module_voltage(int module)
{
    mon_Print_Get_Value("Cell module voltage", lion_pack_bms_Cell_Module_Voltage(module), 100);
    mon_Puts("\r\n");
}

// The four nibbles of a 16-bit word from the highest, each as a character from "0".
void nibble_text(uint16_t word, char text[4])
{
    // The shift runs 12, 8, 4, 0, so 0x1234 becomes '1', '2', '3', '4'. A nibble of 10 to 15 lands
    // on the characters after '9' in ASCII, from ':' to '?'. No terminating zero is written, so
    // callers must print the four characters one at a time and not as a string.
    for (int i = 0; i < 4; i++) {
        text[i] = static_cast<char>('0' + ((word >> (12 - 4 * i)) & 0xF));
    }
}

// Prints one module's heading, hardware version, date code, serial number and voltage. The heading
// and voltage helpers are the ones 'lpbms v' uses, so 'lpbms m' shows the same lines with the
// details in between.
void cell_module_info(int module)
{
    cell_module_head(module);

    char nibbles[4];
    // The first nibble goes before the point and the other three after it, so 0x1203 is printed as
    // 1.203.
    nibble_text(static_cast<uint16_t>(lion_pack_bms_Cell_Module_HW_Version(module)), nibbles);
    mon_Puts("lion_pack_bms_Cell_Module_HW_Version: ");
    mon_Putc(nibbles[0]);
    mon_Putc('.');
    mon_Putc(nibbles[1]);
    mon_Putc(nibbles[2]);
    mon_Putc(nibbles[3]);
    mon_Puts("\r\n");

    // Date code: a nibble of 10 to 15 is a letter, K to P.
    nibble_text(static_cast<uint16_t>(lion_pack_bms_Cell_Module_Date_Code(module)), nibbles);
    mon_Puts("lion_pack_bms_Cell_Module_Date_Code: ");
    for (char c : nibbles) {
        // Anything above '9' came from a nibble over 9, and c - '0' recovers that number. For
        // 0x2B07 the second character is ';', which gives 11, then 'K' + 1, so the code reads
        // 2L07.
        mon_Putc(c > '9' ? static_cast<char>('K' + (c - '0' - 10)) : c);
    }
    mon_Puts("\r\n");

    // Serial number: the low half of the third word, then the second and the first, each from its
    // most significant byte; a byte 0xFF is a "0", a zero byte ends the text.
    uint32_t words[3] = {0, 0, 0};
    // The words start as zero, so if the call leaves them untouched the first byte is 0 and the
    // serial number prints as empty text.
    lion_pack_bms_Cell_Module_Serial_Number(module, words);
    // The upper half of the third word is not used, which leaves ten bytes; MON_CELL_SERIAL_LENGTH
    // must be at least 10 for this list to compile. With words[2] = 0x3132, words[1] = 0x33343536
    // and words[0] = 0x3738FF30 the text is 1234567800, where the 0xFF byte supplies the first of
    // the two zeros at the end.
    const uint8_t bytes[MON_CELL_SERIAL_LENGTH] = {
        static_cast<uint8_t>(words[2] >> 8),  static_cast<uint8_t>(words[2]),       static_cast<uint8_t>(words[1] >> 24),
        static_cast<uint8_t>(words[1] >> 16), static_cast<uint8_t>(words[1] >> 8),  static_cast<uint8_t>(words[1]),
        static_cast<uint8_t>(words[0] >> 24), static_cast<uint8_t>(words[0] >> 16), static_cast<uint8_t>(words[0] >> 8),
        static_cast<uint8_t>(words[0]),
    };
    mon_Puts("lion_pack_bms_Cell_Module_Serial_Number: ");
    for (uint8_t byte : bytes) {
        if (byte == 0) {
            break;
        }
        mon_Putc(byte == 0xFF ? '0' : static_cast<char>(byte));
    }
    mon_Puts("\r\n");

    cell_module_voltage(module);
}

void text_line(const char *label, const char *text)
{
    mon_Puts(label);
    mon_Puts(text);
    mon_Puts("\r\n");
}

} // namespace

// Returns 1 on every path, also after an unknown letter or a refused value, so the return value
// does not tell whether anything was set. The other command functions here do the same.
int mon_Power(const char *argument)
{
    mon_Arg_t arg = mon_Parse_Arg(argument);
    switch (arg.op) {
    case '?':
        mon_Print_Page(power_page);
        break;
    case 'b':
        // Printed whatever the value; only a level of 0 to 100 is stored.
        if (in_range(arg.value, 0, MON_BATTERY_LEVEL_MAX)) {
            // The range check comes first so that the narrowing to 16 bits cannot turn a negative
            // or large number into a plausible level.
            power_Battery_Level_Set(static_cast<uint16_t>(arg.value));
        }
        mon_Print_Set_Value("power_Battery_Level_Set", arg.value, 1);
        break;
    case 'c':
        if (arg.value > 1) {
            mon_Puts("Invalid value.\r\n");
        } else {
            // The echo depends on the store succeeding; if the parameter is not accepted, nothing
            // is printed, and that silence is the only sign of failure.
            if (parameter_Set_BeenOnboardCharged(arg.value != 0) == PARAMETER_OK) {
                mon_Print_Set_Value("parameter_Set_BeenOnboardCharged", arg.value, 1);
            }
        }
        break;
    default:
        mon_Puts(INVALID_PARAMETER);
        break;
    }
    return 1;
}

// The '?' and 'a' letters share one branch: both print the version, status and fault line, and 'a'
// goes on to the settings and counters. The 'c' letter prints the same counters table alone.
int mon_Spe(const char *argument)
{
    mon_Arg_t arg = mon_Parse_Arg(argument);
    switch (arg.op) {
    case '?':
    case 'a': {
        // Zeroed and one byte longer than SPE_VERSION_SIZE, which leaves room for a terminating
        // zero after a version of full length.
        char version[SPE_VERSION_SIZE + 1] = {};
        spe_Software_Version(version, sizeof version);
        text_line("spe_Software_Version() = ", version);
        mon_Print_Page(spe_status_page);
        charger_fault_line();
        if (arg.op == 'a') {
            mon_Print_Page(spe_settings_page);
            mon_Print_Page(spe_counters_page);
        }
        break;
    }
    case 'c':
        mon_Print_Page(spe_counters_page);
        break;
    case 'd':
        if (arg.value <= MON_SPE_RECORD_MAX) {
            uint8_t record_number = static_cast<uint8_t>(arg.value);
            // Cleared before the call, so fields the call does not fill are printed as 0 and not
            // as leftover stack content.
            spe_Charger_Parameter_t record{};
            spe_Charger_Parameter_Get(&record, record_number);
            mon_Print_Set_Value("spe_Charger_Parameter_Get", record_number, 1);
            // Copying the separately named fields into an array lets one loop print them. The loop
            // takes its length from the array, so a field added here is printed without further
            // change.
            const uint32_t fields[] = {record.field1, record.field2, record.field3, record.field4,
                                       record.field5, record.field6, record.field7};
            mon_Puts("    { ");
            for (size_t i = 0; i < sizeof fields / sizeof fields[0]; i++) {
                // The separator goes before each field except the first, so the list does not end
                // in a comma.
                if (i > 0) {
                    mon_Puts(", ");
                }
                mon_Print_Dec(fields[i], 3);
            }
            mon_Puts(" } \r\n");
        }
        break;
    case 'o':
        spe_Charger_Output_Limit_Set(arg.value);
        mon_Print_Set_Value("spe_Charger_Output_Limit_Set", arg.value, 1000);
        break;
    case 'p':
        spe_Charger_Profile_Set(arg.value);
        mon_Print_Set_Value("spe_Charger_Profile_Set", arg.value, 1);
        break;
    default:
        mon_Puts(INVALID_PARAMETER);
        break;
    }
    return 1;
}

// Read-only: its letters only print what the pack reports, and a number given after the letter is
// not looked at.
int mon_Lpbms(const char *argument)
{
    mon_Arg_t arg = mon_Parse_Arg(argument);
    switch (arg.op) {
    case '?':
        mon_Print_Page(pack_status_page);
        mon_Print_Page(pack_switches_page);
        pack_fault_line();
        break;
    case 'a':
        text_line("lion_Pack_BMS_Software_Version_string() = ", lion_Pack_BMS_Software_Version_string());
        text_line("lion_Pack_BMS_Hardware_Version_string() = ", lion_Pack_BMS_Hardware_Version_string());
        mon_Print_Page(pack_all_page);
        mon_Print_Page(pack_switches_page);
        mon_Print_Page(pack_limits_page);
        pack_fault_line();
        break;
    case 'c':
        pack_charge_mode();
        break;
    case 'f':
        pack_faults();
        break;
    case 'n':
        mon_Print_Get_Value("lion_pack_bms_Num_Modules", lion_pack_bms_Num_Modules(), 1);
        break;
    case 'p':
        mon_Print_Page(pack_protection_page);
        break;
    case 'w':
        mon_Print_Page(pack_warning_page);
        break;
    case 'v':
        // Modules are numbered from 1. The count is read once at the start, so a change in the
        // reported number does not alter a listing under way, and a count of 0 prints nothing.
        for (int module = 1, count = lion_pack_bms_Num_Modules(); module <= count; module++) {
            cell_module_head(module);
            cell_module_voltage(module);
        }
        break;
    case 'm':
        for (int module = 1, count = lion_pack_bms_Num_Modules(); module <= count; module++) {
            cell_module_info(module);
        }
        break;
    default:
        mon_Puts(INVALID_PARAMETER);
        break;
    }
    return 1;
}

int mon_Ppi(const char *argument)
{
    mon_Arg_t arg = mon_Parse_Arg(argument);
    switch (arg.op) {
    case '?':
        mon_Print_Page(ppi_page);
        break;
    case 'e':
        // Tested before the cast for the echo, so that only a real 0 or 1 reaches the setter. Any
        // other number, including the -1 of a missing one, leaves the setting alone and prints
        // nothing.
        if (arg.value == 0 || arg.value == 1) {
            ppi_Enable_Set(arg.value);
            mon_Print_Set_Bool("ppi_Enable", static_cast<uint8_t>(arg.value));
        }
        break;
    case 'i':
        if (arg.value == 0 || arg.value == 1) {
            ppi_Propel_Installed_Set(arg.value);
            mon_Print_Set_Bool("ppi_Propel_Installed_Set", static_cast<uint8_t>(arg.value));
        }
        break;
    default:
        mon_Puts(PROPEL_INVALID);
        break;
    }
    return 1;
}

int mon_Propel(const char *argument)
{
    mon_Arg_t arg = mon_Parse_Arg(argument);
    switch (arg.op) {
    case '?':
        mon_Print_Page(propel_page);
        break;
    case 'b':
        // Tenths of a percent. Outside test mode the advice comes first, and the scale is set all the
        // same; a value without its number or above 100.1 % changes nothing.
        if (in_range(arg.value, 0, MON_THROTTLE_SCALE_MAX)) {
            // The throttle output is enabled only when test mode has been requested, and before
            // the new scale is set. Outside test mode the scale still changes, but this command
            // does not enable the output.
            if (functest_Is_Requested()) {
                ppi_Throttle_Output_Enable(1);
            } else {
                mon_Puts("machine mode is not in test, put the machine in test by using: machine t=1\r\n");
            }
            // The cast loses nothing because the range check above has already excluded negative
            // and oversized numbers.
            propel_Throttle_Scale_Set(static_cast<uint16_t>(arg.value));
            mon_Print_Set_Value("propel_Throttle_Scale_Set", arg.value, 10);
        }
        break;
    case 'e':
        if (arg.value == 0 || arg.value == 1) {
            propel_Enable_Set(arg.value);
            mon_Print_Set_Bool("propel_Enable_Set", static_cast<uint8_t>(arg.value));
        }
        break;
    case 'i':
        if (arg.value == 0 || arg.value == 1) {
            propel_Installed(arg.value);
            mon_Print_Set_Bool("propel_Installed", static_cast<uint8_t>(arg.value));
        }
        break;
    default:
        mon_Puts(PROPEL_INVALID);
        break;
    }
    return 1;
}

int mon_Txi(const char *argument)
{
    mon_Arg_t arg = mon_Parse_Arg(argument);
    switch (arg.op) {
    case '?': {
        // Read once, so the number printed and the name looked up for it come from the same error.
        uint16_t error = txi_Error();
        mon_Print_Get_Enum("txi_Error", static_cast<int16_t>(error), txi_Error_Name(error));
        mon_Print_Get_Value("txi_Status_Get", txi_Status_Get(), 1);
        mon_Print_Get_Bool("txi_Loopback_Result", txi_Loopback_Result() != 0);
        // The same index picks the name from txi_Passive_Tags and the value from
        // txi_Read_Passive_Tag, so the two must keep the same order, and the table needs at least
        // TXPT_POLLED entries.
        for (int tag = 0; tag < TXPT_POLLED; tag++) {
            mon_Puts("txi_Read_Passive_Tag( ");
            mon_Puts(txi_Passive_Tags[tag].name);
            mon_Puts(" ) = ");
            mon_Print_Dec(txi_Read_Passive_Tag(tag), 0);
            mon_Puts("\r\n");
        }
        break;
    }
    case 'l':
        if (arg.value == 0 || arg.value == 1) {
            txi_Set_Loopback_Test(arg.value);
            mon_Print_Set_Bool("txi_Set_Loopback_Test", static_cast<uint8_t>(arg.value));
        } else {
            // Here a value other than 0 or 1 gets the error message, unlike the enable letters of
            // mon_Ppi and mon_Propel, which ignore it silently.
            mon_Puts(INVALID_PARAMETER);
        }
        break;
    case 'r':
        // Kept so that a later 'txi p' can show which parameter the value belongs to. A new 'txi
        // r' replaces it, so only the latest read can be shown.
        txi_number = static_cast<uint16_t>(arg.value);
        txi_result = txi_Parameter_Read(MON_DRIVE_SLOT, txi_number, TXI_CLASS_PARAMETER, &txi_value);
        mon_Puts("Enter 'txi p' to get response.");
        break;
    case 'p': {
        // Loaded once, so the decimal and the hexadecimal form on the line show the same value
        // even if a new one is stored while printing.
        uint16_t value = txi_value.load();
        mon_Puts("txi_Parameter_Read( ");
        mon_Print_Hex_0x(txi_number, 4);
        mon_Puts(", 0[Value] ) = ");
        mon_Puts(txi_result ? "True" : "False");
        mon_Puts("\r\n  Value = ");
        mon_Print_Dec(value, 0);
        mon_Puts(" : ");
        mon_Print_Hex_0x(value, 4);
        mon_Puts("\r\n");
        break;
    }
    case 'w':
        break;
    default:
        mon_Puts(INVALID_PARAMETER);
        break;
    }
    return 1;
}

// The 't' and 'a' letters differ only in the class of value asked for. Both leave their answer in
// traxo_value, and 'v' shows it without asking the drive again.
int mon_Traxo(const char *argument)
{
    mon_Arg_t arg = mon_Parse_Arg(argument);
    switch (arg.op) {
    case '?':
        for (int tag = 0; tag < TXPT_POLLED; tag++) {
            mon_Print_Get_Value("traxo_Get_Passive_Tag", traxo_Get_Passive_Tag(tag), 1);
        }
        break;
    case 't':
    case 'a': {
        uint32_t tag_class = arg.op == 't' ? TXI_CLASS_PARAMETER : TXI_CLASS_ANALOG;
        int result = traxo_Get_Value(MON_DRIVE_SLOT, static_cast<uint32_t>(arg.value), tag_class, &traxo_value);
        // The echo carries the number asked for and whether the call succeeded. The value itself
        // is left to 'traxo v', which is worth using only after a true result, because otherwise
        // traxo_value may still hold an earlier answer.
        mon_Print_Set_Result("traxo_Get_Value", arg.value, 1, result != 0);
        mon_Puts("  Use 'traxo v' to view value if result is true. \r\n");
        break;
    }
    case 'v':
        mon_Print_Variable("traxo Value", traxo_value.load(), 1);
        break;
    default:
        mon_Puts("Invalid Parameter. \r\n");
        break;
    }
    return 1;
}

// Shows the state of the propel control or suspends and resumes it: 's=0' passes false to
// propelctrl_Suspend, and a non-zero number passes true.
int mon_Ppctrl(const char *argument)
{
    mon_Arg_t arg = mon_Parse_Arg(argument);
    switch (arg.op) {
    case '?':
        mon_Print_Page(ppctrl_page);
        break;
    case 's':
        // A missing value (-1) suspends, as any non-zero value does.
        propelctrl_Suspend(arg.value != 0);
        mon_Print_Set_Bool("propelctrl_Suspend", arg.value != 0);
        break;
    default:
        mon_Puts(INVALID_PARAMETER);
        break;
    }
    return 1;
}

// Restores the same zeros the variables have at program start, so 'txi p' then shows parameter 0,
// False and value 0, and 'traxo v' shows 0. It touches only these variables and changes no setting
// made through the commands. A new file-level variable for a drive read should be cleared here
// too.
void mon_Power_Reset()
{
    txi_number = 0;
    txi_value.store(0);
    txi_result = 0;
    traxo_value.store(0);
}

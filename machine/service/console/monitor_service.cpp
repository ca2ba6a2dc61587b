/*
 * Carries out the console's `system`, `time`, `fault`, `led`, `lsd` and `can` commands. Each
 * command passes its typed text to mon_Run_Option with its own table, which maps an option letter
 * to the handler that does the work and prints the answer. The CAN probe and the LED test are
 * built up over several commands: node, index, sub-index and byte count, or pattern and inversion,
 * are stored first and used by a later access. A remote read ends after its command has returned,
 * in a completion on the CAN task that moves the received bytes into the shared atomic value.
 * mon_Service_Reset sets this stored state back to zero.
 */
#include "monitor_service.h"

#include "monitor.h"
#include "monitor_names.h"

#include "canmgr.h"
#include "canopen.h"
#include "fault.h"
#include "hour.h"
#include "hw_sysfs.h"
#include "il_lsd.h"
#include "led.h"
#include "parameter_accessors.h"
#include "power.h"
#include "rtos.h"
#include "sdomgr.h"
#include "sysmgr.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

namespace {

// Shared by the single-LED options and the low-side-driver device options.
const char *const OUT_OF_RANGE = "Argument Out of Range.\r\n";
// Given both when a wrong size is typed and when an access is tried before a size has been set.
const char *const BAD_BYTE_SIZE = "Byte size must be 1, 2 or 4 (can b=n).\r\n";

enum : int32_t {
    DAY_MAX = 31,
    // Also the length of the buffer in fault_list, so the number of codes printed can never run
    // past it.
    FAULT_LIST_MAX = FAULT_ACTIVE_MAX,
    LISTED_TASK_SLOTS = 35, // slots 0 to 34: the last slot is not listed
    YEAR_BASE = 2000,
    // The year is stored in one byte as an offset from YEAR_BASE, and 2000 + 255 is the last year
    // that fits.
    YEAR_LAST = 2255,
};

// The version lines of `system ?`, in order.
struct Version_Line {
    const char *label;
    // Selects which of the two version operations supplies the text: true the hardware version,
    // false the software version.
    bool hardware;
    int module;
};
// The order here is the order on the page. The charger has a software line only.
const Version_Line version_lines[] = {
    {"sysmgr_Software_Version(cM_USER_INTERFACE) = ", false, cM_USER_INTERFACE},
    {"sysmgr_Hardware_Version(cM_USER_INTERFACE) = ", true, cM_USER_INTERFACE},
    {"sysmgr_Software_Version(cM_SCRUB_CONTROLLER) = ", false, cM_SCRUB_CONTROLLER},
    {"sysmgr_Hardware_Version(cM_SCRUB_CONTROLLER) = ", true, cM_SCRUB_CONTROLLER},
    {"sysmgr_Software_Version(cM_LION_PACK_BMS) = ", false, cM_LION_PACK_BMS},
    {"sysmgr_Hardware_Version(cM_LION_PACK_BMS) = ", true, cM_LION_PACK_BMS},
    {"sysmgr_Software_Version(cM_SPE_CHARGER) = ", false, cM_SPE_CHARGER},
    {"sysmgr_Software_Version(cM_IONYX) = ", false, cM_IONYX},
    {"sysmgr_Hardware_Version(cM_IONYX) = ", true, cM_IONYX},
    {"sysmgr_Software_Version(cM_BATTERY_WATERING) = ", false, cM_BATTERY_WATERING},
    {"sysmgr_Hardware_Version(cM_BATTERY_WATERING) = ", true, cM_BATTERY_WATERING},
};

// The hour meters of `system h`, in order: each parameter holds seconds.
struct Hour_Meter {
    const char *hours_label;
    const char *seconds_label;
    // A meter whose parameter is not available is left off the page altogether.
    bool (*available)();
    int32_t (*seconds)();
};
// Joins the texts and pastes the key: METER("Propel", PropelMeter) gives "Propel meter (Hours)",
// "Propel meter (Seconds)", parameter_Is_Available_PropelMeter and parameter_Get_PropelMeter. A
// new meter therefore needs both parameter functions under its key.
#define METER(name, key)                                                                                         \
    {name " meter (Hours)", name " meter (Seconds)", parameter_Is_Available_##key, parameter_Get_##key}
const Hour_Meter hour_meters[] = {
    METER("Machine", MachineMeter),       METER("Propel", PropelMeter),
    METER("Scrub", ScrubMeter),           METER("Sweep", SweepMeter),
    METER("Vacuum", VacuumMeter),         METER("VacWand", VacWandMeter),
    METER("RSideSweep", RSideSweepMeter), METER("LSideSweep", LSideSweepMeter),
    METER("Shaker", ShakerMeter),         METER("IonyxWater", IonyxWaterMeter),
    METER("Detergent", DetergentMeter),   METER("Quiet Mode", QuietModeMeter),
};
#undef METER

// The node lines of `can ?`, in order, each shown only when its test holds.
bool always()
{
    // Gives the unconditional line the same form as the others, so can_status needs no special
    // case.
    return true;
}
bool spe_charger_on_board()
{
    // The manufacturer is asked for only when a charger is on board.
    return power_Charger_Is_On_Board() && parameter_Get_ChargerManufacturer() == 1; // 1: SPE
}
struct Node_Line {
    const char *label;
    uint8_t node;
    // Called each time the page is printed, so a changed installation parameter shows at the next
    // `can ?`.
    bool (*shown)();
};
const Node_Line node_lines[] = {
    {"  User Interface   (0x01) = ", cCANOPEN_NODE_ID_USER_INTERFACE, always},
    {"  Scrub Controller (0x02) = ", cCANOPEN_NODE_ID_SCRUB_CONTROLLER, parameter_Get_ScrubController_Installed},
    {"  SPE Charger      (0x0A) = ", cCANOPEN_NODE_ID_SPE_CHARGER, spe_charger_on_board},
    {"  IONYX            (0x0B) = ", cCANOPEN_NODE_ID_IONYX, parameter_Get_IonyxWater_Installed},
    {"  Telemetry        (0x0C) = ", 12, parameter_Get_Telemetry_Installed},
    {"  ABW              (0x0D) = ", cCANOPEN_NODE_ID_BATTERY_WATERING, parameter_Get_BatteryWatering_Installed},
    {"  Lion Pack BMS    (0x2D) = ", cCANOPEN_NODE_ID_LION_PACK_BMS, parameter_Get_LithiumIonBattery_Installed},
};

// The low-side-driver outputs of `lsd`, by option letter.
struct Lsd_Output {
    // The same letter must also stand in lsd_options; the table there leads to lsd_output, which
    // finds its row by this letter.
    char option;
    int (*on)(int on);
    const char *name;
};
const Lsd_Output lsd_outputs[] = {
    {'a', hw_LSD0_On, "hw_LSD0_On"}, {'b', hw_LSD1_On, "hw_LSD1_On"}, {'c', hw_LSD2_On, "hw_LSD2_On"},
    {'x', hw_LSD3_On, "hw_LSD3_On"}, {'y', hw_LSD4_On, "hw_LSD4_On"}, {'z', hw_LSD5_On, "hw_LSD5_On"},
};

// The CAN probe. The value read is stored by the CAN task and printed by either thread.
uint8_t can_node = 0;
uint16_t can_index = 0;
uint8_t can_sub_index = 0;
// Zero is not a valid size, so the accesses are refused until `can b=n` has been given.
uint8_t can_bsize = 0;
std::atomic<uint32_t> can_rvalue{0};
uint32_t can_write_value = 0;
// Where the queue copies the bytes of a remote read (only the CAN task touches it once a read is
// queued); each completion moves them into the value read and clears them again.
uint8_t can_read_bytes[4] = {0, 0, 0, 0};

// The LED test settings.
int32_t led_pattern = 0;
// Kept from `led i` and used at the next `led o`; storing it does not change an LED by itself.
int32_t led_invert = 0;

bool in_range(int32_t value, int32_t low, int32_t high)
{
    // Both ends belong to the range.
    return value >= low && value <= high;
}

uint32_t little_endian(const uint8_t bytes[4])
{
    // Bytes F4 01 00 00 give 0x01F4 = 500. Each byte is widened to 32 unsigned bits before the
    // shift, because a top byte of 0x80 or more shifted as a signed int would overflow.
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

const char *true_false(int flag)
{
    return flag ? "True" : "False";
}

// system ----------------------------------------------------------------------------------------

// Reset of every node, then, after 800 ms, of the board's own node, which reboots the board.
void broadcast_reset()
{
    mon_Flush(); // the line is out before the board goes down
    // Node 0 addresses all nodes at once.
    canmgr_NMT_Send(0, MON_NMT_RESET_NODE);
    // Gives the broadcast time to go out and act before this board goes down. The console's thread
    // is blocked meanwhile.
    rtos_Sleep_us(MON_BROADCAST_RESET_MS * 1000ull);
    canmgr_NMT_Send(cCANOPEN_NODE_ID_USER_INTERFACE, MON_NMT_RESET_NODE);
}

// The word at an address of the process's memory, read through its memory file: an address the
// process may not read gives an error, never a fault.
int read_word(uint32_t address, uint32_t *word)
{
    // Opened for reading only, so this path cannot change the process's memory.
    int fd = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    // The address serves as the file offset. A bad address makes pread return -1, where a plain
    // pointer access would end the process.
    ssize_t got = pread(fd, word, sizeof *word, static_cast<off_t>(address));
    close(fd);
    // The descriptor is already closed here on success and on failure. A partial read counts as a
    // failure, so the caller never prints half a word.
    return got == static_cast<ssize_t>(sizeof *word);
}

[[noreturn]] void hang_without_checking_in()
{
    // Sleeps instead of spinning, so the processor stays free for the other threads while this one
    // never comes back.
    for (;;) {
        rtos_Sleep_us(1000000);
    }
}

void system_versions(mon_Arg_t, const char *)
{
    for (const Version_Line &line : version_lines) {
        mon_Puts(line.label);
        std::string text = line.hardware ? sysmgr_Hardware_Version(line.module) : sysmgr_Software_Version(line.module);
        mon_Puts(text.c_str());
        mon_Puts("\r\n");
    }
}

void system_reset_meters(mon_Arg_t, const char *)
{
    // Carried out before the line is printed, without asking for confirmation.
    hour_Reset_All();
    mon_Print_Call("hour_Reset_All");
}

void system_read_word(mon_Arg_t arg, const char *)
{
    // Taken as unsigned, so a value of -1 stands for the address 0xFFFFFFFF.
    uint32_t address = static_cast<uint32_t>(arg.value);
    uint32_t word = 0;
    // The word is shown as a signed decimal number: 0xFFFFFFFF prints as -1.
    if (read_word(address, &word)) {
        mon_Print_Variable("CPU register value", static_cast<int32_t>(word), 1);
    } else {
        mon_Puts("CPU register value: address ");
        mon_Print_Hex_0x(address, 8);
        mon_Puts(" cannot be read.\r\n");
    }
}

void system_tasks(mon_Arg_t, const char *)
{
    mon_Puts("you pressed f");
    mon_Print_Variable("RTOS rtos_Overrun_Count", static_cast<int32_t>(rtos_Overrun_Count()), 1);
    // Name and run time are matched by the slot number alone, so both sources must use the same
    // slots.
    for (unsigned slot = 0; slot < LISTED_TASK_SLOTS; slot++) {
        mon_Print_Variable(rtos_Task_Name_Table[slot], static_cast<int32_t>(rtos_Task_Run_Time(slot)), 1);
    }
}

void system_hour_meters(mon_Arg_t, const char *)
{
    for (const Hour_Meter &meter : hour_meters) {
        if (!meter.available()) {
            continue;
        }
        int32_t seconds = meter.seconds();
        // Tenths of hours, in single precision as the meters have always been shown.
        float tenths = static_cast<float>(seconds) * 10.0f / 3600.0f;
        // The conversion cuts off and does not round: 5400 s is 15 tenths, shown as 1.5 h, and
        // 5759 s is 15.99 tenths and shows as 1.5 too. The exact seconds follow on the next line.
        mon_Print_Variable(meter.hours_label, static_cast<int32_t>(tenths), 10);
        mon_Print_Variable(meter.seconds_label, seconds, 1);
        mon_Puts("\r\n");
    }
}

// "CAN NMT <what> to node <n>" and the command to that node; node 0 is every node.
void nmt_command(const char *what, int32_t node, uint8_t command)
{
    // The text is put out before the command is sent, since a reset may reach this board itself.
    mon_Puts("CAN NMT ");
    mon_Puts(what);
    if (node == 0) {
        mon_Puts(" broadcast all n=0\r\n");
        // A reset of all nodes takes the longer way through broadcast_reset, which flushes the
        // text and then resets the board's own node separately. Other commands need just the one
        // broadcast.
        if (command == MON_NMT_RESET_NODE) {
            broadcast_reset();
        } else {
            canmgr_NMT_Send(0, command);
        }
        return;
    }
    mon_Puts(" to node ");
    mon_Print_Fixed(node, 1);
    mon_Puts("\r\n");
    canmgr_NMT_Send(static_cast<uint8_t>(node), command);
}

void system_nmt_reset(mon_Arg_t arg, const char *)
{
    nmt_command("Reset", arg.value, MON_NMT_RESET_NODE);
}

void system_nmt_start(mon_Arg_t arg, const char *)
{
    nmt_command("Operational", arg.value, MON_NMT_START);
}

void system_reset(mon_Arg_t, const char *)
{
    mon_Puts("CAN NMT Reset broadcast all\r\n");
    // The same action as `system n=0`; only the printed text differs.
    broadcast_reset();
}

void system_set_meters(mon_Arg_t arg, const char *)
{
    // Stays true until an available meter reports that it could not be saved.
    bool stored = true;
    if (parameter_Is_Available_ScrubMeter()) {
        stored = parameter_Set_ScrubMeter(arg.value) != PARAMETER_NOT_SAVED && stored;
    }
    if (parameter_Is_Available_SweepMeter()) {
        // The setter stands to the left of &&, so it runs even when the scrub meter has already
        // failed. With the operands swapped, one failure would leave the sweep meter unset.
        stored = parameter_Set_SweepMeter(arg.value) != PARAMETER_NOT_SAVED && stored;
    }
    // A failed save is shown by the missing line; there is no error text.
    if (stored) {
        mon_Print_Set_Value("hour_Meter_Set", arg.value, 1);
    }
}

[[noreturn]] void system_watchdog(mon_Arg_t, const char *)
{
    mon_Puts("Forcing a watchdog timer timeout.\r\n");
    // Nothing queued after this point would get out, because the handler does not return.
    mon_Flush();
    // The thread stops reporting from here on, which is what brings on the watchdog's timeout.
    hang_without_checking_in();
}

// Several tables use the same letter for different things, so a letter has a meaning only within
// its own command.
const mon_Option_t system_options[] = {
    {'?', system_versions},  {'0', system_reset_meters}, {'c', system_read_word},
    {'f', system_tasks},     {'h', system_hour_meters},  {'n', system_nmt_reset},
    {'o', system_nmt_start}, {'r', system_reset},        {'s', system_set_meters},
    {'w', system_watchdog},
};

// time ------------------------------------------------------------------------------------------

void print_date(uint8_t month, uint8_t day, uint8_t year)
{
    mon_Print_Dec(month, 2);
    mon_Puts("/");
    mon_Print_Dec(day, 2);
    mon_Puts("/");
    // The stored year is an offset: 26 prints as 2026.
    mon_Print_Dec(YEAR_BASE + year, 4);
}

// Prints the time of day and the zone without a line end, so that both print_date_time and
// time_set_time can close the line themselves.
void print_time(const time_Date_Time_t &record)
{
    uint8_t zone = static_cast<uint8_t>(record.zone_offset);
    mon_Print_Dec(record.hours, 1);
    mon_Puts(":");
    mon_Print_Dec(record.minutes, 2);
    mon_Puts(":");
    mon_Print_Dec(record.seconds, 2);
    mon_Puts(zone != 0 ? "+" : "-");
    mon_Print_Dec(zone, 2);
}

void print_date_time(const char *label, const time_Date_Time_t &record)
{
    mon_Puts(label);
    print_date(record.month, record.day, record.year);
    mon_Puts("  ");
    print_time(record);
    mon_Puts("\r\n");
}

// The text after "=", or none.
const char *value_text(const char *argument)
{
    // argument[0] is the option letter. For "t=12" the result is "12"; for a bare "t" the second
    // character is the terminator, which is not "=", so the result is empty and the parser finds
    // no numbers.
    return argument[1] == '=' ? argument + 2 : "";
}

void time_status(mon_Arg_t, const char *)
{
    static const struct {
        int32_t source;
        const char *read;
        const char *read_local;
    } sources[] = {
        {LOCAL_SOURCE_TIME, "LOCAL time_Get_Date_Time() = ", "LOCAL time_Get_Date_Time_Local() = "},
        {NETWORK_SOURCE_TIME, "NETWORK time_Get_Date_Time() = ", "NETWORK time_Get_Date_Time_Local() = "},
    };
    // Reading the clocks means switching the source that the whole time module uses, so the
    // current one is noted here and put back after the loop.
    int32_t kept = time_Source();
    time_Date_Time_t record{};
    for (const auto &source : sources) {
        // Must come before the two reads, which take no source of their own.
        time_Source_Set(source.source);
        time_Get_Date_Time(&record);
        print_date_time(source.read, record);
        time_Get_Date_Time_Local(&record);
        print_date_time(source.read_local, record);
    }
    time_Source_Set(kept);
}

// A setting of the local clock: the time source is the local one while it runs, then as it was.
template <class Setting> auto on_local_clock(Setting setting)
{
    int32_t kept = time_Source();
    time_Source_Set(LOCAL_SOURCE_TIME);
    // The result is taken while the local source is still selected and returned after the old one
    // is back.
    auto result = setting();
    time_Source_Set(kept);
    return result;
}

void time_set_date(mon_Arg_t, const char *argument)
{
    time_Date_t date{};
    // The parse result is not looked at: text without three numbers leaves 0/0/0, and that is what
    // time_Set_Date receives.
    mon_Parse_Date(value_text(argument), &date);
    // The printed date is the one that the time module returns, which need not be the one typed.
    date = on_local_clock([&] { return time_Set_Date(date); });
    mon_Puts("time_Set_Date() = ");
    print_date(date.month, date.day, date.year);
    mon_Puts("\r\n");
}

void time_set_day(mon_Arg_t arg, const char *)
{
    if (arg.value > DAY_MAX) {
        mon_Puts("Value for day must be less than 32. \r\n");
        return;
    }
    time_Date_Time_t record{};
    // The present date and time are read first so that only the day changes and the other fields
    // go back as they were. Unlike `time c` and `time t`, this uses the time source in force.
    time_Get_Date_Time(&record);
    record.day = static_cast<uint8_t>(arg.value);
    record = time_Set_Date_Time(record);
    print_date_time("time_Set_Date_Time() = ", record);
}

void time_set_source(mon_Arg_t arg, const char *)
{
    // The choice lasts, unlike the short switch in on_local_clock. A wrong value changes nothing
    // and lists the two valid ones.
    if (arg.value == LOCAL_SOURCE_TIME) {
        time_Source_Set(LOCAL_SOURCE_TIME);
        mon_Puts("Local time source set");
    } else if (arg.value == NETWORK_SOURCE_TIME) {
        time_Source_Set(NETWORK_SOURCE_TIME);
        mon_Puts("Network time source set");
    } else {
        mon_Puts("Invalid Value\r\n");
        mon_Puts("Value 0 = LOCAL_SOURCE_TIME\r\n");
        mon_Puts("Value 1 = NETWORK_SOURCE_TIME\r\n");
    }
}

void time_set_start(mon_Arg_t, const char *)
{
    // The fields not set below stay zero, and year 0 is 2000, so the clock is set to 01/01/2000,
    // 1:00:00.
    time_Date_Time_t record{};
    record.hours = 1;
    record.month = 1;
    record.day = 1;
    record.weekday = MON_TIME_SET_LAST_FIELD;
    record = time_Set_Date_Time(record);
    print_date_time("time_Set_Date_Time() = ", record);
}

void time_set_time(mon_Arg_t, const char *argument)
{
    // The date fields stay zero and are not printed; the answer shows the time part of what
    // time_Set_Time returns.
    time_Date_Time_t record{};
    mon_Parse_Time(value_text(argument), &record);
    record = on_local_clock([&] { return time_Set_Time(record); });
    mon_Puts("time_Set_Time() = ");
    print_time(record);
    mon_Puts("\r\n");
}

const mon_Option_t time_options[] = {
    {'?', time_status},     {'c', time_set_date},  {'d', time_set_day},
    {'l', time_set_source}, {'s', time_set_start}, {'t', time_set_time},
};

// fault -----------------------------------------------------------------------------------------

void fault_list(mon_Arg_t, const char *)
{
    // Limited before it is printed or used, so the number shown agrees with the number of lines
    // that follow.
    uint32_t count = fault_Count();
    if (count > FAULT_LIST_MAX) {
        count = FAULT_LIST_MAX;
    }
    mon_Print_Get_Value("fault_Count", static_cast<int32_t>(count), 1);
    mon_Puts("fault_Get_Highest_Severity = ");
    mon_Print_Hex_0x(static_cast<uint32_t>(fault_Get_Highest_Severity()), 4);
    mon_Puts("\r\n");
    mon_Puts("Fault List: \r\n");
    if (count == 0) {
        return;
    }
    // fault_Get_List is given no length, so the buffer has the size of the largest possible list.
    // Entries it does not fill stay zero.
    uint16_t codes[FAULT_LIST_MAX] = {};
    fault_Get_List(codes);
    char unknown[MON_ENUM_TEXT_SIZE];
    // Runs from the last entry to the first: a count of 3 visits 2, 1, 0. The test comes before
    // the decrement, so the unsigned index ends the loop at zero and does not wrap.
    for (uint32_t i = count; i-- > 0;) {
        mon_Puts("        ");
        mon_Print_Hex_0x(codes[i], 4);
        mon_Puts(" ");
        // The buffer is for a severity that the table does not name; mon_Enum_Name can then build
        // a text in it.
        mon_Puts(mon_Enum_Name(mon_Names_Fault_Severity, static_cast<int32_t>(fault_Get_Severity(codes[i])), unknown));
        mon_Puts("\r\n");
    }
}

// "Fault Set: 0x<code>" / "Fault Clear: 0x<code>"
void print_fault_code(const char *label, int32_t code)
{
    mon_Puts(label);
    // The code is typed in decimal and shown in hexadecimal: 17 gives 0x0011.
    mon_Print_Hex_0x(static_cast<uint32_t>(code), 4);
    mon_Puts("\r\n");
}

void fault_set(mon_Arg_t arg, const char *)
{
    // This goes to the real fault list, so the fault shows in `fault ?` until it is cleared.
    fault_Set(arg.value);
    print_fault_code("Fault Set: ", arg.value);
}

void fault_clear(mon_Arg_t arg, const char *)
{
    fault_Clear(arg.value);
    print_fault_code("Fault Clear: ", arg.value);
}

const mon_Option_t fault_options[] = {
    {'?', fault_list},
    {'s', fault_set},
    {'c', fault_clear},
};

// led -------------------------------------------------------------------------------------------

void led_set(int32_t slot, int32_t mode, int32_t invert)
{
    char unknown[MON_ENUM_TEXT_SIZE];
    // The LED is set first; the text then repeats the three arguments and not a state read back.
    led_Set(slot, mode, invert);
    mon_Puts("led_Set(");
    mon_Print_Dec(static_cast<uint32_t>(slot), 0);
    mon_Puts(", ");
    mon_Print_Dec(static_cast<uint32_t>(mode), 0);
    mon_Puts(":");
    mon_Puts(mon_Enum_Name(mon_Names_Led_Mode, mode, unknown));
    mon_Puts(", ");
    mon_Puts(true_false(invert));
    mon_Puts(" )\r\n");
}

void led_add_value(mon_Arg_t arg, const char *)
{
    // A missing number is -1, so `led b` alone does nothing and prints nothing.
    if (arg.value >= 0) {
        led_Add_Value(0, arg.value);
    }
}

// d (off) and e (on)
void led_one(mon_Arg_t arg, const char *)
{
    if (in_range(arg.value, 0, MON_LED_SLOTS - 1)) {
        // Both letters share this handler, and the letter decides the mode. The stored pattern and
        // inversion are not used here.
        led_set(arg.value, arg.op == 'e' ? LED_MODE_ON : LED_MODE_OFF, 0);
    } else {
        mon_Puts(OUT_OF_RANGE);
    }
}

void led_set_invert(mon_Arg_t arg, const char *)
{
    // Other values are dropped without a message, so no printed line means that the setting is
    // unchanged.
    if (arg.value == 0 || arg.value == 1) {
        led_invert = arg.value;
        mon_Print_Variable("invert", led_invert, 1);
    }
}

void led_all(mon_Arg_t arg, const char *)
{
    if (arg.value != 0 && arg.value != 1) {
        mon_Puts("Argument not valid. Enter '0' or '1'.\r\n");
        return;
    }
    for (int32_t slot = 0; slot < MON_LED_SLOTS; slot++) {
        // Switching on uses the pattern stored by `led p`, which is 0 until one is set. The stored
        // inversion is passed in both cases.
        led_set(slot, arg.value == 1 ? led_pattern : LED_MODE_OFF, led_invert);
    }
}

void led_set_pattern(mon_Arg_t arg, const char *)
{
    // Stored for the next `led o=1`; LEDs that are already lit keep their mode.
    if (in_range(arg.value, 0, MON_LED_PATTERN_MAX)) {
        led_pattern = arg.value;
        mon_Print_Variable("pattern", led_pattern, 1);
    }
}

const mon_Option_t led_options[] = {
    {'b', led_add_value},  {'d', led_one}, {'e', led_one},
    {'i', led_set_invert}, {'o', led_all}, {'p', led_set_pattern},
};

// lsd -------------------------------------------------------------------------------------------

// "<device>:<its name>"
void print_lsd_device(int32_t device)
{
    char unknown[MON_ENUM_TEXT_SIZE];
    mon_Print_Dec(static_cast<uint32_t>(device), 0);
    mon_Puts(":");
    mon_Puts(mon_Enum_Name(mon_Names_Lsd_Device, device, unknown));
}

void lsd_status(mon_Arg_t, const char *)
{
    // Walks the range from the reverse to the forward LED, which relies on the order of these two
    // in the device list.
    for (int32_t device = LSD_DEVICE_REVERSE_LED; device <= LSD_DEVICE_FORWARD_LED; device++) {
        IL_Fault_Flags_t word = IL_LSD_Device_Fault_Status(static_cast<uint32_t>(device));
        mon_Puts("IL_LSD_Device_Fault_Status( ");
        print_lsd_device(device);
        mon_Puts(" ) = ");
        mon_Print_Dec(word.low, 0);
        mon_Puts("\r\n");
        // The numeric line is printed for a clear word as well; the names follow only when a flag
        // is set.
        if (IL_Fault_Flags_Is_Clear(word)) {
            continue;
        }
        for (uint32_t i = 0; i < mon_Faults_Lsd.count; i++) {
            // The flags are tested one by one, so a device with several faults gets one line for
            // each that the table names.
            if (IL_Fault_Flags_Test(word, static_cast<int>(mon_Faults_Lsd.flags[i].bit))) {
                mon_Puts("    Fault: ");
                mon_Puts(mon_Faults_Lsd.flags[i].name);
                mon_Puts(" \r\n");
            }
        }
    }
}

// a, b, c, x, y and z: one output each, 0 or 1.
void lsd_output(mon_Arg_t arg, const char *)
{
    for (const Lsd_Output &output : lsd_outputs) {
        // The table search replaces a handler for each output. The letter is converted because the
        // option arrives as an unsigned byte.
        if (arg.op != static_cast<uint8_t>(output.option)) {
            continue;
        }
        if (arg.value == 0 || arg.value == 1) {
            output.on(arg.value);
            mon_Print_Set_Bool(output.name, static_cast<uint8_t>(arg.value));
        } else {
            mon_Puts("Invalid Parameter. Valid input is '");
            // The hint names the letter that was typed, so one text serves all six outputs.
            mon_Putc(output.option);
            mon_Puts("=n' where n is 0 or 1.\r\n");
        }
    }
}

void lsd_enable(mon_Arg_t arg, const char *)
{
    if (arg.value == 0 || arg.value == 1) {
        hw_LSD_Enable(arg.value);
        mon_Print_Set_Bool("hw_LSD_Enable", static_cast<uint8_t>(arg.value));
    } else {
        mon_Puts("Invalid Parameter. Valid input is 'e=n' where n is 0 or 1.\r\n");
    }
}

bool lsd_device_ok(int32_t device)
{
    // The device options take these two devices and refuse the rest before the driver is called.
    return device == LSD_DEVICE_REVERSE_LED || device == LSD_DEVICE_FORWARD_LED;
}

// n (on) and f (off)
void lsd_device_on(mon_Arg_t arg, const char *)
{
    if (!lsd_device_ok(arg.value)) {
        mon_Puts(OUT_OF_RANGE);
        return;
    }
    // `n` gives 1 and `f` gives 0; both then use the same call and print it under the same name.
    int on = arg.op == 'n';
    IL_LSD_Device_On(static_cast<uint32_t>(arg.value), on);
    mon_Puts("IL_LSD_Device_On( ");
    print_lsd_device(arg.value);
    mon_Puts(", ");
    mon_Puts(true_false(on));
    mon_Puts(" )\r\n");
}

void lsd_device_state(mon_Arg_t arg, const char *)
{
    if (!lsd_device_ok(arg.value)) {
        mon_Puts(OUT_OF_RANGE);
        return;
    }
    // Reduced to 0 or 1, so the name and the number at the end of the line always agree.
    int active = IL_LSD_Device_Active(static_cast<uint32_t>(arg.value)) != 0;
    mon_Puts("IL_LSD_Device_Active( ");
    print_lsd_device(arg.value);
    mon_Puts(" ) = ");
    mon_Puts(true_false(active));
    mon_Puts(active ? ":1\r\n" : ":0\r\n");
}

const mon_Option_t lsd_options[] = {
    {'a', lsd_output},    {'b', lsd_output},    {'c', lsd_output},       {'x', lsd_output},
    {'y', lsd_output},    {'z', lsd_output},    {'?', lsd_status},       {'e', lsd_enable},
    {'n', lsd_device_on}, {'f', lsd_device_on}, {'s', lsd_device_state},
};

// can -------------------------------------------------------------------------------------------

bool byte_size_ok(uint8_t size)
{
    // The sizes an access may have; with at most 4, the four-byte buffers below cannot overflow.
    return size == 1 || size == 2 || size == 4;
}

void print_probe()
{
    mon_Print_Variable("mon_can_node", can_node, 1);
    mon_Print_Variable("mon_can_index", can_index, 1);
    mon_Print_Variable("mon_can_sub_index", can_sub_index, 1);
}

void print_rvalue()
{
    // Read once from the atomic, as the CAN task may replace it at the same time. The value prints
    // as signed, so 0xFFFFFFFF shows as -1.
    mon_Print_Variable("mon_can_rvalue", static_cast<int32_t>(can_rvalue.load()), 1);
}

// Completions of the probe's remote reads (CAN task): a read that failed leaves the value as it was.
void remote_read_taken(int result)
{
    if (result == 0) {
        can_rvalue.store(little_endian(can_read_bytes));
    }
    // A shorter read fills fewer bytes. Without the clearing, a one-byte read of 05 after the
    // bytes 78 56 34 12 would give 0x12345605 and not 5.
    std::memset(can_read_bytes, 0, sizeof can_read_bytes);
}

// Completion of `can x`: stores the value without a word, and `can p` shows it later.
void remote_read_done(uint16_t, uint8_t, int result)
{
    remote_read_taken(result);
}

void remote_read_printed(uint16_t, uint8_t, int result)
{
    remote_read_taken(result);
    // Printed after a failed read too, and then it is the previous value. The flush is needed
    // because this runs on the CAN task, after the command has finished.
    print_rvalue();
    mon_Flush();
}

void local_read()
{
    // A buffer of its own, so a local read does not disturb a remote read that is still waiting
    // for can_read_bytes. Bytes that are not filled count as zero.
    uint8_t bytes[4] = {0, 0, 0, 0};
    canopen_Local_Read(can_index, can_sub_index, can_bsize, bytes);
    can_rvalue.store(little_endian(bytes));
}

void can_status(mon_Arg_t, const char *)
{
    mon_Print_Get_Bool("sdo_Lockup", sdo_Lockup() != 0);
    mon_Print_Get_Bool("sdo_Lockup_Forced", sdo_Lockup_Forced() != 0);
    mon_Puts("CAN NMT States:\r\n");
    for (const Node_Line &line : node_lines) {
        if (!line.shown()) {
            continue;
        }
        // The state is cut to one byte, matching the two hexadecimal digits printed for it.
        int32_t state = canmgr_Node_State(line.node) & 0xFF;
        mon_Puts(line.label);
        mon_Print_Hex_0x(static_cast<uint32_t>(state), 2);
        mon_Puts(mon_NMT_State_Name(state));
    }
    mon_Puts("SDO Buffer Status:\r\n");
    mon_Print_Get_Value("  sdomgr_buf_Count_Used_Max", sdomgr_buf_Count_Used_Max(), 1);
    mon_Print_Get_Value("  sdomgr_buf_Count_Free", sdomgr_buf_Count_Free(), 1);
    mon_Print_Get_Value("  sdomgr_buf_Count_Total", sdomgr_buf_Count_Total(), 1);
}

void can_set_bsize(mon_Arg_t arg, const char *)
{
    // A missing number, -1, becomes 255 here and is refused. A refused size leaves the earlier one
    // in force.
    uint8_t size = static_cast<uint8_t>(arg.value);
    if (byte_size_ok(size)) {
        can_bsize = size;
        mon_Print_Variable("mon_can_bsize", can_bsize, 1);
    } else {
        mon_Puts(BAD_BYTE_SIZE);
    }
}

void can_clear_used_max(mon_Arg_t, const char *)
{
    mon_Puts("CAN Clear SDO max used count\r\n");
    sdomgr_buf_Count_Used_Max_Clear();
    // Read again after the clearing, so the line shows what the count starts from now.
    mon_Print_Get_Value("  sdomgr_buf_Count_Used_Max", sdomgr_buf_Count_Used_Max(), 1);
}

void can_force_lockup(mon_Arg_t arg, const char *)
{
    // Any value but 0 turns the forced lockup on, a missing number included; `can f=0` ends it.
    if (arg.value == 0) {
        mon_Puts("CAN Disable Force SDO lockup\r\n");
        sdo_Lockup_Force(0);
    } else {
        mon_Puts("CAN Enable Force SDO lockup\r\n");
        sdo_Lockup_Force(1);
    }
}

void can_set_index(mon_Arg_t arg, const char *)
{
    // Cut to 16 bits before printing, so the answer shows the index that the next access will use.
    can_index = static_cast<uint16_t>(arg.value);
    mon_Print_Variable("mon_can_index", can_index, 1);
}

void can_set_node(mon_Arg_t arg, const char *)
{
    can_node = static_cast<uint8_t>(arg.value);
    mon_Print_Variable("mon_can_node", can_node, 1);
}

void can_print_rvalue(mon_Arg_t, const char *)
{
    print_rvalue();
}

void can_set_sub_index(mon_Arg_t arg, const char *)
{
    can_sub_index = static_cast<uint8_t>(arg.value);
    mon_Print_Variable("mon_can_sub_index", can_sub_index, 1);
}

// The accesses of the probe (l, r, x, w); none runs while the byte count is not 1, 2 or 4.
void can_access(mon_Arg_t arg, const char *)
{
    if (!byte_size_ok(can_bsize)) {
        mon_Puts(BAD_BYTE_SIZE);
        return;
    }
    switch (arg.op) {
    case 'l':
        mon_Puts("CAN Local Read:\r\n");
        print_probe();
        local_read();
        print_rvalue();
        break;
    case 'r':
        mon_Puts("CAN Remote Read:\r\n");
        print_probe();
        // Returns at once; the value is printed by remote_read_printed when the reply comes. The
        // buffer is a static one because it must still exist then.
        sdomgr_Add_Read(can_node, can_index, can_sub_index, can_bsize, can_read_bytes, remote_read_printed);
        break;
    case 'x':
        mon_Puts("CAN Remote Local Read:\r\n");
        print_probe();
        sdomgr_Add_Read(can_node, can_index, can_sub_index, can_bsize, can_read_bytes, remote_read_done);
        // The same object is read on this board right away and printed. The remote value replaces
        // it in can_rvalue when the reply arrives, so `can p` can then be compared with the line
        // printed here.
        local_read();
        print_rvalue();
        break;
    case 'w': {
        can_write_value = static_cast<uint32_t>(arg.value);
        // With two bytes 0x12345 becomes 0x2345 and with one byte 0x45, so the printed value is
        // the one sent.
        uint32_t cut = can_bsize == 4 ? can_write_value : can_bsize == 2 ? can_write_value & 0xFFFF : can_write_value & 0xFF;
        mon_Puts("CAN Remote Write:\r\n");
        print_probe();
        mon_Print_Variable("mon_can_write_value", static_cast<int32_t>(cut), 1);
        // Lowest byte first, as little_endian expects when reading. Four bytes are laid out in
        // every case and can_bsize says how many count.
        const uint8_t bytes[4] = {static_cast<uint8_t>(cut), static_cast<uint8_t>(cut >> 8),
                                  static_cast<uint8_t>(cut >> 16), static_cast<uint8_t>(cut >> 24)};
        // No completion is given, so the console does not report how the write ended.
        sdomgr_Add_Write(can_node, can_index, can_sub_index, can_bsize, bytes, nullptr);
        break;
    }
    }
}

const mon_Option_t can_options[] = {
    {'?', can_status},    {'b', can_set_bsize}, {'c', can_clear_used_max}, {'f', can_force_lockup},
    {'i', can_set_index}, {'n', can_set_node},  {'p', can_print_rvalue},   {'s', can_set_sub_index},
    {'l', can_access},    {'r', can_access},    {'x', can_access},         {'w', can_access},
};

} // namespace

// Each command walks its table.
int mon_System(const char *argument) { return mon_Run_Option(argument, system_options); }
int mon_Time(const char *argument) { return mon_Run_Option(argument, time_options); }
int mon_Fault(const char *argument) { return mon_Run_Option(argument, fault_options); }
int mon_Led(const char *argument) { return mon_Run_Option(argument, led_options); }
int mon_Lsd(const char *argument) { return mon_Run_Option(argument, lsd_options); }
int mon_Can(const char *argument) { return mon_Run_Option(argument, can_options); }

// Reads three numbers in the order day, month, year, while print_date shows the month first.
// Returns 1 on success; otherwise 0, with the date set to zeros.
int mon_Parse_Date(const char *text, time_Date_t *date)
{
    int32_t values[3] = {0, 0, 0};
    *date = time_Date_t{0, 0, 0};
    if (mon_Parse_List(text, values, 3) != 3) {
        return 0;
    }
    int32_t year = values[2];
    // Both forms of the year are taken: 2026 becomes 26, and 26 stays 26. The day and the month
    // are not checked here.
    if (in_range(year, YEAR_BASE, YEAR_LAST)) {
        year -= YEAR_BASE;
    }
    date->day = static_cast<uint8_t>(values[0]);
    date->month = static_cast<uint8_t>(values[1]);
    date->year = static_cast<uint8_t>(year);
    return 1;
}

// Reads hours, minutes and seconds. The time fields and the zone offset are cleared first, so they
// are zero after a failure; the date fields of the caller's record are left alone.
int mon_Parse_Time(const char *text, time_Date_Time_t *record)
{
    int32_t values[3] = {0, 0, 0};
    record->seconds = 0;
    record->minutes = 0;
    record->hours = 0;
    record->zone_offset = 0;
    if (mon_Parse_List(text, values, 3) != 3) {
        return 0;
    }
    record->hours = static_cast<uint8_t>(values[0]);
    record->minutes = static_cast<uint8_t>(values[1]);
    record->seconds = static_cast<uint8_t>(values[2]);
    return 1;
}

// Clears the stored settings of the CAN probe and the LED test. LEDs, outputs, clocks and faults
// that the commands have already changed stay as they are.
void mon_Service_Reset()
{
    can_node = 0;
    can_index = 0;
    can_sub_index = 0;
    can_bsize = 0;
    can_rvalue.store(0);
    can_write_value = 0;
    std::memset(can_read_bytes, 0, sizeof can_read_bytes);
    led_pattern = 0;
    led_invert = 0;
}

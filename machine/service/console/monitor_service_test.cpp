// The console's service commands (system, time, fault, led, lsd, can) over the real modules, the
// scheduler's slot table, the fake board and the recording CAN fake holding a known machine state:
// the exact answer of each typed line and the NMT commands and downloads it queued.
#include "monitor_test_support.h"

#include "fault.h"
#include "hour.h"
#include "il_lsd.h"
#include "led.h"
#include "parameter_accessors.h"
#include "rtos.h"
#include "sdomgr.h"
#include "spe.h"
#include "sysmgr.h"
#include "timedate.h"
#include "usbhost.h"
#include "watchdog.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

using namespace monitor_test;

namespace {

const char *const INVALID_PARAMETER = "Invalid Parameter.\r\n";
const char *const OUT_OF_RANGE = "Argument Out of Range.\r\n";
const char *const BAD_BYTE_SIZE = "Byte size must be 1, 2 or 4 (can b=n).\r\n";

enum : unsigned {
    GPIO_LSD0 = 504, // reverse LED
    GPIO_LSD1 = 505, // forward LED
    GPIO_LSD3 = 507,
    GPIO_LSD5 = 60,
    GPIO_LSD0_1_FAULT = 508,
};

class MonitorService : public ConsoleOnFakeCan {
protected:
    void SetUp() override
    {
        start(MONITOR_ALL_OPTIONS);
        sdomgr_Init();
        fault_Reset();
        rtos_Reset();
        hour_Init(hour_Machine_Meters);
        fake->set_gpio_value(GPIO_LSD0_1_FAULT, "1"); // no fault on the shared input
        IL_LSD_Init();
        time_Source_Set(LOCAL_SOURCE_TIME);
        canfake_Grace_Expired_Set(1);
        canfake_Node_State_Set(cCANOPEN_NODE_ID_USER_INTERFACE, CANMGR_NMT_OPERATIONAL);
        canfake_Node_State_Set(cCANOPEN_NODE_ID_SCRUB_CONTROLLER, CANMGR_NMT_OPERATIONAL);
        canfake_Node_State_Set(cCANOPEN_NODE_ID_SPE_CHARGER, CANMGR_NMT_STOPPED);
        canfake_Node_State_Set(cCANOPEN_NODE_ID_IONYX, CANMGR_NMT_PREOPERATIONAL);
        canfake_Node_State_Set(12, 240);
        canfake_Node_State_Set(cCANOPEN_NODE_ID_BATTERY_WATERING, 3); // in no state the stack knows
        canfake_Node_State_Set(cCANOPEN_NODE_ID_LION_PACK_BMS, CANMGR_NMT_BOOTUP);
        canfake_Ops_Clear();
    }
    void TearDown() override
    {
        rtos_Reset();
        ConsoleOnFakeCan::TearDown();
    }

    void run(const std::vector<Row> &rows)
    {
        for (const Row &row : rows) {
            canfake_Ops_Clear();
            EXPECT_EQ(row.long_answer ? answer_long(row.line) : answer(row.line), row.answer) << row.line;
            EXPECT_EQ(describe(canfake_Ops()), row.traffic) << row.line;
        }
    }
};

// A body of a scheduler slot that runs for the given time on the fake clock.
template <unsigned MS> void busy()
{
    clock_Fake_Advance_ns(MS * 1000000ull);
}

TEST_F(MonitorService, SystemTasksHourMetersAndSettings)
{
    // One scheduler cycle in which the CAN task ran 3 ms and the power task 6 ms: the cycle ended
    // late, once.
    rtos_Task_Register(busy<3>, RTOS_SLOT_CAN, 0, 5, RTOS_FLAG_ENABLE);
    rtos_Task_Register(busy<6>, RTOS_SLOT_POWER, 0, 5, RTOS_FLAG_ENABLE);
    rtos_Start();
    rtos_Cycle();

    std::string tasks = "you pressed f  RTOS rtos_Overrun_Count = 1 : 0x00000001\r\n";
    for (unsigned slot = 0; slot < 35; slot++) {
        const uint32_t ms = slot == RTOS_SLOT_CAN ? 3 : slot == RTOS_SLOT_POWER ? 6 : 0;
        tasks += std::string("  ") + rtos_Task_Name_Table[slot] + " = " + std::to_string(ms) + " : 0x0000000" +
                 std::to_string(ms) + "\r\n";
    }
    ASSERT_EQ(std::string(rtos_Task_Name_Table[34]), "SelfTest_Task"); // the last one listed

    run({
        {"system f", tasks, ""},
        // Without the sweeping product only the other meters, each two lines and a blank one; ten
        // hours show as 10.0, a second less as 9.9.
        {"system h",
         lines({"  Machine meter (Hours) = 10.0 : 0x00000064", "  Machine meter (Seconds) = 36000 : 0x00008CA0", "",
                "  Propel meter (Hours) = 9.9 : 0x00000063", "  Propel meter (Seconds) = 35999 : 0x00008C9F", "",
                "  Scrub meter (Hours) = 342.9 : 0x00000D65", "  Scrub meter (Seconds) = 1234567 : 0x0012D687", "",
                "  Vacuum meter (Hours) = 0.0 : 0x00000000", "  Vacuum meter (Seconds) = 0 : 0x00000000", "",
                "  IonyxWater meter (Hours) = 0.1 : 0x00000001", "  IonyxWater meter (Seconds) = 360 : 0x00000168",
                ""}),
         ""},
        // The scrub meter is set; the sweep meter is not available.
        {"system s=7200", "hour_Meter_Set( 7200 )\r\n", ""},
        {"system 0", "hour_Reset_All()\r\n", ""},
        {"system x", INVALID_PARAMETER, ""},
        {"system", INVALID_PARAMETER, ""},
    });
    EXPECT_EQ(parameter_Get_MachineMeter(), 0);
    EXPECT_EQ(parameter_Get_ScrubMeter(), 0);
    EXPECT_EQ(parameter_Get_SweepMeter(), 0);
}

TEST_F(MonitorService, SystemSetMeterSetsTheScrubMeterOnly)
{
    EXPECT_EQ(answer("system s=7200"), "hour_Meter_Set( 7200 )\r\n");
    EXPECT_EQ(parameter_Get_ScrubMeter(), 7200);
    EXPECT_EQ(parameter_Get_SweepMeter(), 0);
}

// On a data partition filled to its last byte, a value set from the console is undone and the
// console says why instead of confirming it.
TEST_F(MonitorService, ASetThatCannotBeStoredIsUndoneAndSaidSo)
{
    parameter_Deinit(); // started again below in the partition's namespace, its saver thread too
    SmallPartition partition(board.path("/mnt/data"), 256 * 1024);
    if (!partition.ready()) {
        GTEST_SKIP() << partition.why();
    }
    init();
    const int32_t before = parameter_Get_ScrubMeter();
    ASSERT_NE(before, 7200);
    ASSERT_TRUE(partition.fill()) << partition.why();
    EXPECT_EQ(answer("system s=7200"), "parameters not saved: No space left on device\r\n");
    EXPECT_EQ(parameter_Get_ScrubMeter(), before);
    partition.release();
    EXPECT_EQ(answer("system s=7200"), "hour_Meter_Set( 7200 )\r\n");
    EXPECT_EQ(parameter_Get_ScrubMeter(), 7200);
}

TEST_F(MonitorService, SystemVersionsAskTheNodesOnceAndShowTheirTexts)
{
    sysmgr_Reset();
    ASSERT_EQ(sysmgr_Init(), 0);
    canfake_Node_State_Set(cCANOPEN_NODE_ID_IONYX, CANMGR_NMT_OPERATIONAL);
    canfake_Node_State_Set(cCANOPEN_NODE_ID_BATTERY_WATERING, CANMGR_NMT_OPERATIONAL);
    canfake_Ops_Clear();
    char charger[SPE_VERSION_SIZE];
    spe_Charger_Version_String(charger, sizeof charger);
    const std::string head = "sysmgr_Software_Version(cM_USER_INTERFACE) = 1.9.0.251\r\n"
                             "sysmgr_Hardware_Version(cM_USER_INTERFACE) = 0.00\r\n";
    // The nodes' texts are read when first asked for; the pack is offline (its hardware text is the
    // driver's, empty digits until the pack tells its own).
    EXPECT_EQ(answer("system ?"), head + lines({"sysmgr_Software_Version(cM_SCRUB_CONTROLLER) = N/A ",
                                                "sysmgr_Hardware_Version(cM_SCRUB_CONTROLLER) = N/A",
                                                "sysmgr_Software_Version(cM_LION_PACK_BMS) = N/A ",
                                                "sysmgr_Hardware_Version(cM_LION_PACK_BMS) = 00.00",
                                                std::string("sysmgr_Software_Version(cM_SPE_CHARGER) = ") + charger,
                                                "sysmgr_Software_Version(cM_IONYX) = N/A ",
                                                "sysmgr_Hardware_Version(cM_IONYX) = N/A",
                                                "sysmgr_Software_Version(cM_BATTERY_WATERING) = N/A ",
                                                "sysmgr_Hardware_Version(cM_BATTERY_WATERING) = N/A"}));
    // Their answers, the texts with their bytes reversed as the nodes keep them, in the order asked.
    for (const char *text : {"32.1", "00.2", "05.4", "00.5", "70.0", "10.1"}) {
        std::vector<uint8_t> bytes(text, text + 4);
        ASSERT_GE(canfake_Complete(CANFAKE_SUCCESS, bytes), 0) << text;
    }
    EXPECT_EQ(answer("system ?"), head + lines({"sysmgr_Software_Version(cM_SCRUB_CONTROLLER) = 1.23",
                                                "sysmgr_Hardware_Version(cM_SCRUB_CONTROLLER) = 2.00",
                                                "sysmgr_Software_Version(cM_LION_PACK_BMS) = N/A ",
                                                "sysmgr_Hardware_Version(cM_LION_PACK_BMS) = 00.00",
                                                std::string("sysmgr_Software_Version(cM_SPE_CHARGER) = ") + charger,
                                                "sysmgr_Software_Version(cM_IONYX) = 4.50",
                                                "sysmgr_Hardware_Version(cM_IONYX) = 5.00",
                                                "sysmgr_Software_Version(cM_BATTERY_WATERING) = 0.07",
                                                "sysmgr_Hardware_Version(cM_BATTERY_WATERING) = 1.01"}));
}

TEST_F(MonitorService, SystemNetworkManagement)
{
    run({
        {"system o=2", "CAN NMT Operational to node 2\r\n", "NMT 2 5\n"},
        {"system n=13", "CAN NMT Reset to node 13\r\n", "NMT 13 129\n"},
        {"system o=0", "CAN NMT Operational broadcast all n=0\r\n", "NMT 0 5\n"},
        // A value without "=" addresses node 255.
        {"system n", "CAN NMT Reset to node -1\r\n", "NMT 255 129\n"},
        {"system o", "CAN NMT Operational to node -1\r\n", "NMT 255 5\n"},
    });
}

// Both broadcast resets: every node, then 800 ms later the board's own node, whose reset reboots the
// board (the CAN layer's node reset action, which this test program does not have).
TEST_F(MonitorService, TheBroadcastResetsEndWithTheBoardsOwnNode)
{
    const struct {
        const char *line;
        const char *answer;
    } rows[] = {
        {"system r", "CAN NMT Reset broadcast all\r\n"},
        {"system n=0", "CAN NMT Reset broadcast all n=0\r\n"},
    };
    for (const auto &row : rows) {
        canfake_Ops_Clear();
        const uint64_t before = clock_Monotonic_ns();
        EXPECT_EQ(answer(row.line), row.answer);
        EXPECT_EQ(describe(canfake_Ops()), "NMT 0 129\nNMT 1 129\n") << row.line;
        EXPECT_EQ(clock_Monotonic_ns() - before, 800000000ull) << row.line;
    }
}

// A word of the process's memory: a page the test maps at a known address below 4 GiB, and
// address 0, which the process may not read; the console goes on.
TEST_F(MonitorService, SystemReadsAWordThroughTheProcesssMemoryFile)
{
    const uintptr_t address = 0x10000000;
    void *page = mmap(reinterpret_cast<void *>(address), 4096, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_EQ(page, reinterpret_cast<void *>(address)) << "the address is taken in this process";
    const uint32_t word = 0x12345678;
    std::memcpy(static_cast<char *>(page) + 16, &word, sizeof word);

    EXPECT_EQ(answer("system c=268435472"), "  CPU register value = 305419896 : 0x12345678\r\n");
    EXPECT_EQ(answer("system c=0"), "CPU register value: address 0x00000000 cannot be read.\r\n");
    ASSERT_EQ(munmap(page, 4096), 0);
    EXPECT_EQ(answer("system c=268435472"), "CPU register value: address 0x10000010 cannot be read.\r\n");
    EXPECT_EQ(answer("version"), "R640 QX5 SW Rev:  HW Rev:0.00\r\n");
}

// `system w` as the board runs it: typed on the service tool, taken by Monitor_Task on its own
// thread, which prints the line and never checks in again, so the software watchdog's passes trip
// it and reset every node. In a child process, whose console thread never ends.
TEST_F(MonitorService, SystemWStopsTheConsoleTaskUntilTheWatchdogTrips)
{
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        std::string text;
        clock_Fake_Disable(); // the console task's own waits are real ones
        UsbHost host(fake->add_hid_device());
        usb_Reset();
        usb_Init();
        mon_Init();
        std::thread hid(HID_Task);
        hid.detach();
        rtos_Thread_Create(Monitor_Task, RTOS_SLOT_MONITOR, 0);
        host.console_send("system w\r");
        UsbHost::Record record;
        while (text.find("timeout.\r\n") == std::string::npos && host.receive_on(USB_CHANNEL_CONSOLE, &record, 10000)) {
            text += UsbHost::console_text(record);
        }
        int passes = 0;
        while (passes < 200 && !watchdog_Pass()) {
            passes++;
        }
        text += "|passes " + std::to_string(passes) + "|" + describe(canfake_Ops());
        ssize_t written = write(report[1], text.data(), text.size());
        _exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    close(report[1]);
    std::string text;
    char buffer[512];
    ssize_t got;
    while ((got = read(report[0], buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(got));
    }
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The echo, the line, no prompt: the task never comes back. It took the line in its first pass,
    // before any check-in, so the 76th pass of the watchdog trips it, which resets every node.
    EXPECT_EQ(text, "system w\r\r\nForcing a watchdog timer timeout.\r\n|passes 75|NMT 0 129\n");
}

TEST_F(MonitorService, TimeShowsAndSetsTheDateAndTheSource)
{
    // Both sources read the system clock (the board root's record of it, on the fake clock); the
    // offset is in quarter hours.
    ScopedZone zone("CET-1");
    make_dirs(board.path("/tmp"));
    ASSERT_EQ(clock_Set_Realtime_s(1709650800), 0); // 2024-03-05T15:00:00Z
    const std::string utc = "03/05/2024  15:00:00+04";
    const std::string local = "03/05/2024  16:00:00+04";
    run({
        {"time ?",
         lines({"LOCAL time_Get_Date_Time() = " + utc, "LOCAL time_Get_Date_Time_Local() = " + local,
                "NETWORK time_Get_Date_Time() = " + utc, "NETWORK time_Get_Date_Time_Local() = " + local}),
         ""},
        {"time l=2", lines({"Invalid Value", "Value 0 = LOCAL_SOURCE_TIME", "Value 1 = NETWORK_SOURCE_TIME"}), ""},
        {"time l", lines({"Invalid Value", "Value 0 = LOCAL_SOURCE_TIME", "Value 1 = NETWORK_SOURCE_TIME"}), ""},
        {"time d=32", "Value for day must be less than 32. \r\n", ""},
        {"time d=31", "time_Set_Date_Time() = 03/31/2024  15:00:00+04\r\n", ""},
        {"time s", "time_Set_Date_Time() = 01/01/2000  1:00:00-00\r\n", ""},
        {"time c=24,12,29", "time_Set_Date() = 12/24/2029\r\n", ""},
        {"time c=7,3,2031", "time_Set_Date() = 03/07/2031\r\n", ""},
        {"time c=24,12", "time_Set_Date() = 00/00/2000\r\n", ""},
        {"time c", "time_Set_Date() = 00/00/2000\r\n", ""},
        {"time t=13,5,9", "time_Set_Time() = 13:05:09-00\r\n", ""},
        {"time t=13,5", "time_Set_Time() = 0:00:00-00\r\n", ""},
        {"time x", INVALID_PARAMETER, ""},
        // Neither text has a line end of its own.
        {"time l=1", "Network time source set", ""},
    });
    EXPECT_EQ(time_Source(), NETWORK_SOURCE_TIME);
    // Every other option leaves the source as it was.
    for (const char *line : {"time ?", "time c=1,1,24", "time t=1,1,1", "time l=5"}) {
        answer(line);
        EXPECT_EQ(time_Source(), NETWORK_SOURCE_TIME) << line;
    }
    EXPECT_EQ(answer("time l=0"), "Local time source set");
    EXPECT_EQ(time_Source(), LOCAL_SOURCE_TIME);
}

TEST_F(MonitorService, DateAndTimeTexts)
{
    const struct {
        const char *text;
        int read;
        uint8_t day, month, year;
    } dates[] = {
        {"24,12,29", 1, 24, 12, 29},  {"24,12,2029", 1, 24, 12, 29}, {"1, 2, 3", 1, 1, 2, 3},
        {"24,12", 0, 0, 0, 0},        {"", 0, 0, 0, 0},              {"x,1,2", 0, 0, 0, 0},
        {"1,2,2256", 1, 1, 2, 0xD0}, // beyond the years a date keeps: the low byte, as typed
    };
    for (const auto &d : dates) {
        time_Date_t date{9, 9, 9};
        EXPECT_EQ(mon_Parse_Date(d.text, &date), d.read) << d.text;
        EXPECT_EQ(date.day, d.day) << d.text;
        EXPECT_EQ(date.month, d.month) << d.text;
        EXPECT_EQ(date.year, d.year) << d.text;
    }
    time_Date_Time_t record{};
    record.day = 5;
    record.zone_offset = 4;
    EXPECT_EQ(mon_Parse_Time("23,59,58", &record), 1);
    EXPECT_EQ(record.hours, 23);
    EXPECT_EQ(record.minutes, 59);
    EXPECT_EQ(record.seconds, 58);
    EXPECT_EQ(record.zone_offset, 0);
    EXPECT_EQ(record.day, 5); // the date is not the time's
    EXPECT_EQ(mon_Parse_Time("23,59", &record), 0);
    EXPECT_EQ(record.hours, 0);
    EXPECT_EQ(record.minutes, 0);
    EXPECT_EQ(record.seconds, 0);
}

TEST_F(MonitorService, FaultListSetAndClear)
{
    run({
        {"fault ?", lines({"fault_Count() = 0", "fault_Get_Highest_Severity = 0x0000", "Fault List: "}), ""},
        // An unlisted code raises the unknown fault.
        {"fault s=4660", "Fault Set: 0x1234\r\n", ""},
        {"fault s=2304", "Fault Set: 0x0900\r\n", ""},
        {"fault s=2307", "Fault Set: 0x0903\r\n", ""},
        // Newest first, each with its severity; the highest is the first row of the table.
        {"fault ?",
         lines({"fault_Count() = 3", "fault_Get_Highest_Severity = 0x0900", "Fault List: ",
                "        0x0903 FSEV_WARNING_TRANSMIT", "        0x0900 FSEV_FAULT_CRITICAL",
                "        0xFFFF FSEV_SILENT_WARN_TRANSMIT"}),
         ""},
        {"fault c=2307", "Fault Clear: 0x0903\r\n", ""},
        {"fault s=65536", "Fault Set: 0x10000\r\n", ""},
        {"fault x", INVALID_PARAMETER, ""},
        {"fault", INVALID_PARAMETER, ""},
    });
    // A warning goes with its clear; a critical fault stays latched.
    EXPECT_FALSE(fault_Is_Active(0x0903));
    EXPECT_TRUE(fault_Is_Active(0x0900));
}

// The led line of one slot: "led_Set(<slot>, <mode>:<name>, <invert> )".
std::string led_line(int slot, const std::string &mode, bool invert)
{
    return "led_Set(" + std::to_string(slot) + ", " + mode + ", " + (invert ? "True" : "False") + " )\r\n";
}

std::string every_slot(const std::string &mode, bool invert)
{
    std::string all;
    for (int slot = 0; slot < 58; slot++) {
        all += led_line(slot, mode, invert);
    }
    return all;
}

TEST_F(MonitorService, LedSlotsAndTheTestPattern)
{
    run({
        // Before any pattern is chosen: every slot off.
        {"led o=1", every_slot("0:LED_MODE_OFF", false), "", true},
        {"led e=58", OUT_OF_RANGE, ""},
        {"led e=57", led_line(57, "1:LED_MODE_ON", false), ""},
        {"led e", OUT_OF_RANGE, ""},
        {"led d=58", OUT_OF_RANGE, ""},
        {"led d=-1", OUT_OF_RANGE, ""},
        {"led d=0", led_line(0, "0:LED_MODE_OFF", false), ""},
        // Patterns and invert flags outside their range change nothing and print nothing.
        {"led p=14", "", ""},
        {"led p=-1", "", ""},
        {"led p=13", "  pattern = 13 : 0x0000000D\r\n", ""},
        {"led i=2", "", ""},
        {"led i=1", "  invert = 1 : 0x00000001\r\n", ""},
        {"led o=2", "Argument not valid. Enter '0' or '1'.\r\n", ""},
        {"led o=1", every_slot("13:LED_MODE_PENTA_FLASH", true), "", true},
        {"led o=0", every_slot("0:LED_MODE_OFF", true), "", true},
        {"led b=-1", "", ""},
        {"led b=3", "", ""},
        {"led x", INVALID_PARAMETER, ""},
        {"led", INVALID_PARAMETER, ""},
    });
    EXPECT_EQ(led_Get_Mode(57), LED_MODE_OFF);
    EXPECT_EQ(led_Blink_Pending(0), 1);
    EXPECT_EQ(answer("led p=0"), "  pattern = 0 : 0x00000000\r\n");
    EXPECT_EQ(answer("led e=57"), led_line(57, "1:LED_MODE_ON", false));
    EXPECT_EQ(led_Get_Mode(57), LED_MODE_ON);
}

TEST_F(MonitorService, LowSideDriversAndTheirDevices)
{
    const std::string clear = lines({"IL_LSD_Device_Fault_Status( 1:LSD_DEVICE_REVERSE_LED ) = 0",
                                     "IL_LSD_Device_Fault_Status( 2:LSD_DEVICE_FORWARD_LED ) = 0"});
    run({
        {"lsd ?", clear, ""},
        {"lsd a=2", "Invalid Parameter. Valid input is 'a=n' where n is 0 or 1.\r\n", ""},
        {"lsd x=2", "Invalid Parameter. Valid input is 'x=n' where n is 0 or 1.\r\n", ""},
        {"lsd z", "Invalid Parameter. Valid input is 'z=n' where n is 0 or 1.\r\n", ""},
        {"lsd a=1", "hw_LSD0_On( True )\r\n", ""},
        {"lsd x=1", "hw_LSD3_On( True )\r\n", ""},
        {"lsd z=1", "hw_LSD5_On( True )\r\n", ""},
        {"lsd e=2", "Invalid Parameter. Valid input is 'e=n' where n is 0 or 1.\r\n", ""},
        {"lsd e=1", "hw_LSD_Enable( True )\r\n", ""},
        {"lsd n=3", OUT_OF_RANGE, ""},
        {"lsd n=0", OUT_OF_RANGE, ""},
        {"lsd f=3", OUT_OF_RANGE, ""},
        {"lsd n=2", "IL_LSD_Device_On( 2:LSD_DEVICE_FORWARD_LED, True )\r\n", ""},
        {"lsd s=2", "IL_LSD_Device_Active( 2:LSD_DEVICE_FORWARD_LED ) = True:1\r\n", ""},
        {"lsd f=2", "IL_LSD_Device_On( 2:LSD_DEVICE_FORWARD_LED, False )\r\n", ""},
        {"lsd s=1", "IL_LSD_Device_Active( 1:LSD_DEVICE_REVERSE_LED ) = False:0\r\n", ""},
        {"lsd s=0", OUT_OF_RANGE, ""},
        {"lsd s=3", OUT_OF_RANGE, ""},
        {"lsd q", INVALID_PARAMETER, ""},
    });
    EXPECT_EQ(fake->gpio_value(GPIO_LSD0), "1");
    EXPECT_EQ(fake->gpio_value(GPIO_LSD3), "1");
    EXPECT_EQ(fake->gpio_value(GPIO_LSD5), "1");
    EXPECT_EQ(fake->gpio_value(GPIO_LSD1), "0");

    // A fault on the shared input: each device latches it when it looks.
    fake->set_gpio_value(GPIO_LSD0_1_FAULT, "0");
    EXPECT_EQ(answer("lsd ?"), lines({"IL_LSD_Device_Fault_Status( 1:LSD_DEVICE_REVERSE_LED ) = 2",
                                      "    Fault: GENERIC_FAULT ",
                                      "IL_LSD_Device_Fault_Status( 2:LSD_DEVICE_FORWARD_LED ) = 2",
                                      "    Fault: GENERIC_FAULT "}));
}

TEST_F(MonitorService, CanStatusAndTheProbesSettings)
{
    const std::string status_tail = lines({"SDO Buffer Status:", "  sdomgr_buf_Count_Used_Max() = 0",
                                           "  sdomgr_buf_Count_Free() = 64", "  sdomgr_buf_Count_Total() = 64"});
    const std::string nodes = lines({"CAN NMT States:", "  User Interface   (0x01) = 0x05 (Operational)",
                                     "  Scrub Controller (0x02) = 0x05 (Operational)",
                                     "  SPE Charger      (0x0A) = 0x04 (Stopped)",
                                     "  IONYX            (0x0B) = 0x7F (Pre-Operational)",
                                     "  Telemetry        (0x0C) = 0xF0 (Wait)",
                                     "  ABW              (0x0D) = 0x03 (Invalid State)",
                                     "  Lion Pack BMS    (0x2D) = 0x00 (Boot-up)"});
    run({
        {"can ?", lines({"sdo_Lockup() = True:1", "sdo_Lockup_Forced() = False:0"}) + nodes + status_tail, ""},
        // No access while the byte count is none of 1, 2 and 4 (0 at start).
        {"can l", BAD_BYTE_SIZE, ""},
        {"can r", BAD_BYTE_SIZE, ""},
        {"can x", BAD_BYTE_SIZE, ""},
        {"can w=300", BAD_BYTE_SIZE, ""},
        {"can b=3", BAD_BYTE_SIZE, ""},
        {"can b=0", BAD_BYTE_SIZE, ""},
        {"can b=8", BAD_BYTE_SIZE, ""},
        {"can b", BAD_BYTE_SIZE, ""},
        {"can b=2", "  mon_can_bsize = 2 : 0x00000002\r\n", ""},
        {"can b=5", BAD_BYTE_SIZE, ""},
        {"can i=8192", "  mon_can_index = 8192 : 0x00002000\r\n", ""},
        {"can s=1", "  mon_can_sub_index = 1 : 0x00000001\r\n", ""},
        {"can n=258", "  mon_can_node = 2 : 0x00000002\r\n", ""},
        {"can p", "  mon_can_rvalue = 0 : 0x00000000\r\n", ""},
        {"can f", "CAN Enable Force SDO lockup\r\n", ""},
        {"can ?", lines({"sdo_Lockup() = True:1", "sdo_Lockup_Forced() = True:1"}) + nodes + status_tail, ""},
        {"can f=0", "CAN Disable Force SDO lockup\r\n", ""},
        {"can c", lines({"CAN Clear SDO max used count", "  sdomgr_buf_Count_Used_Max() = 0"}), ""},
        {"can z", INVALID_PARAMETER, ""},
        {"can", INVALID_PARAMETER, ""},
    });
    EXPECT_EQ(sdo_Lockup_Forced(), 0);
    EXPECT_EQ(sdomgr_buf_Count_Free(), sdomgr_buf_Count_Total());
}

// Without the options, only the board's own line.
TEST_F(MonitorService, CanStatusShowsOnlyTheInstalledNodes)
{
    for (auto set : {parameter_Set_ScrubController_Installed, parameter_Set_IonyxWater_Installed,
                     parameter_Set_Telemetry_Installed, parameter_Set_BatteryWatering_Installed,
                     parameter_Set_LithiumIonBattery_Installed}) {
        ASSERT_EQ(set(false), PARAMETER_OK);
    }
    ASSERT_EQ(parameter_Set_ChargerManufacturer(parameter_ChargerManufacturer_From_String("DeltaQ")), PARAMETER_OK);
    const std::string text = answer("can ?");
    EXPECT_NE(text.find("CAN NMT States:\r\n  User Interface   (0x01) = 0x05 (Operational)\r\nSDO Buffer Status:\r\n"),
              std::string::npos)
        << text;
}

} // namespace

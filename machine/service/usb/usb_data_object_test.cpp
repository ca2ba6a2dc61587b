// Data objects with the recording CAN fake: the records as the exact bytes the builder and the
// channel give from a known machine state (the nodes' values set in the fake's local copies, the
// fault registry, the parameters, the recorded clock), the channel's requests through the real
// dispatcher with USBDB_Task run by hand, and the objects that run outside programs (ping, iw) on
// the service worker against the fake board's stand-ins under a temporary root.
#include "usb_data_object.h"

#include "usb.h"
#include "usb_data_layout.h"
#include "usb_db.h"
#include "usb_test_support.h"
#include "svcworker.h"

#include "canfake.h"
#include "clock.h"
#include "fakeboard.h"
#include "fault.h"
#include "hw_devices.h"
#include "parameter.h"
#include "parameter_accessors.h"
#include "power.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

typedef std::vector<std::string> Lines;

enum { WORKER_WAIT_MS = 30000 };

std::string hex(const uint8_t *bytes, size_t count)
{
    std::string text;
    char one[4];
    for (size_t i = 0; i < count; i++) {
        std::snprintf(one, sizeof one, "%s%02X", i ? " " : "", bytes[i]);
        text += one;
    }
    return text;
}

// A record as the channel sends it: channel 80, the record's bytes.
std::string sent(const std::string &record_hex)
{
    std::vector<uint8_t> payload;
    for (size_t i = 0; i + 1 < record_hex.size(); i += 3) {
        payload.push_back(static_cast<uint8_t>(std::stoul(record_hex.substr(i, 2), nullptr, 16)));
    }
    return usb_test_Text(usb_test_Record(USB_CHANNEL_DATA_OBJECT, payload));
}

std::string repeat(const std::string &line, int times)
{
    std::string text;
    for (int i = 0; i < times; i++) {
        text += line;
    }
    return text;
}

int64_t utc(int year, int month, int day, int hour, int minute, int second)
{
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return static_cast<int64_t>(timegm(&t));
}

// CAN object ids of the values set below.
enum {
    VAC_STATUS = 59, // status byte, state, current (61), duty (65), output voltage (69)
    SCRUB_MOTOR_STATUS = 12,
};

class DataObjects : public ::testing::Test {
protected:
    void SetUp() override
    {
        make_dirs(board.root().path("/mnt/data"));
        ASSERT_EQ(parameter_Init(), 0);
        canfake_Reset();
        canfake_Grace_Expired_Set(1);
        for (uint8_t node : {2, 10, 11, 13, 45}) {
            canfake_Node_State_Set(node, CANMGR_NMT_OPERATIONAL);
        }
        fault_Reset();
        usb_Reset();
        usb_Data_Object_Init();
        log.clear();
    }
    void TearDown() override
    {
        EXPECT_EQ(svcworker_Wait_Idle(WORKER_WAIT_MS), 1);
        fault_Reset();
        parameter_Deinit();
        canfake_Reset();
    }

    // The record of an id as the builder makes it, its L bytes.
    static std::string record(uint16_t id)
    {
        uint8_t r[USB_DATA_RECORD_SIZE];
        int length = usb_Data_Object_Build(id, r);
        return length > 0 ? hex(r, static_cast<size_t>(length)) : "none";
    }
    // One request on channel 80 and what the next run of USBDB_Task sent.
    static Lines request(uint16_t id)
    {
        usb_test_Dispatch(USB_CHANNEL_DATA_OBJECT,
                          {USB_DB_REQUEST, 0, 0, 0, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8)});
        USBDB_Task();
        return usb_test_Texts(usb_test_Sent());
    }
    // A request whose object the service worker reads: what was sent once the job has ended.
    static Lines request_on_worker(uint16_t id)
    {
        Lines first = request(id);
        if (!first.empty()) {
            return first;
        }
        EXPECT_EQ(svcworker_Wait_Idle(WORKER_WAIT_MS), 1);
        USBDB_Task();
        return usb_test_Texts(usb_test_Sent());
    }
    // On the key switch: battery about 25 V, no charger (power source 1).
    void key_switch_power()
    {
        board.set_adc_raw(hw_ADC_Battery.channel, "1400\n1400\n1400\n1400\n");
        board.set_adc_raw(hw_ADC_Charger_Sense.channel, "0\n0\n0\n0\n");
        power_Init();
        ASSERT_EQ(power_Source(), 1);
    }

    FakeBoard board;
    LogCapture log;
};

// Preset-only objects, ids without a row and the table --------------------------------------------------

TEST_F(DataObjects, PresetOnlyObjectsAndUnknownIdsAnswerAsTheTableSays)
{
    const struct {
        uint16_t id;
        Lines replies;
    } rows[] = {
        {10003, {sent("01 0B 00 08 13 27 FF FF 00 FF FF FF FF")}},
        {10009, {sent("01 0B 00 08 19 27 FF FF 00 FF FF FF FF")}},
        {50012, {sent("01 0B 00 0D 5C C3 FF 00 00 00 00 00 00")}},
        {50019, {sent("01 0B 00 0D 63 C3 FF 00 00 00 00 00 00")}},
        {50010, {sent("01 0B 00 0D 5A C3 00 00 00 00 00 00 00")}},
        {9, {}},
        {0, {}},
        {7, {}},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(request(row.id), row.replies) << row.id;
    }
}

TEST_F(DataObjects, TheTableHoldsSixtyFourIdsWithTheirLayouts)
{
    ASSERT_EQ(USB_DATA_OBJECT_COUNT, USB_DATA_OBJECT_ROWS - 1);
    EXPECT_EQ(usb_Data_Object_Table[0].id, 0u);
    EXPECT_EQ(usb_Data_Object_Table[0].provider, nullptr);
    for (int row = 1; row < USB_DATA_OBJECT_ROWS; row++) {
        const usb_Data_Object_t &object = usb_Data_Object_Table[row];
        EXPECT_EQ(object.id, usb_Data_Object_Layouts[row - 1].id) << row;
        EXPECT_EQ(usb_Data_Object_Find(static_cast<uint16_t>(object.id)), row);
        EXPECT_NE(object.provider, nullptr) << row;
        // Every layout's fields read, and stay inside the record.
        const usb_Data_Layout_t &layout = usb_Data_Layouts[object.layout];
        ASSERT_LE(layout.length, USB_DATA_RECORD_SIZE) << object.id;
        const char *text = layout.fields;
        usb_Data_Field_t field;
        int read;
        while ((read = usb_Data_Field_Next(&text, &field)) == 1) {
            EXPECT_GE(field.at, 6u) << object.id;
            EXPECT_LE(field.at + field.count * field.width, layout.length) << object.id;
        }
        EXPECT_EQ(read, 0) << object.id << ": " << text;
    }
    EXPECT_EQ(usb_Data_Object_Find(9), 0);
}

// The vacuum with every fault bit of its status byte set, and the scrub motor with the same byte.
TEST_F(DataObjects, MotorRecordsPlaceStateFlagsAndScaledValues)
{
    canfake_Object_Set(VAC_STATUS, {0xFE});
    canfake_Object_Set(VAC_STATUS + 1, {3});
    canfake_Object_Set_U16(VAC_STATUS + 2, 1234);  // 12.34 A
    canfake_Object_Set_U16(VAC_STATUS + 6, 456);   // 45.6 %
    canfake_Object_Set_U16(VAC_STATUS + 10, 1900); // 19.00 V
    EXPECT_EQ(request(150), Lines{sent("01 23 00 01 96 00 03 F0 0B 00 00 02 D2 04 00 00 01 C8 01 00 00 02 6C 07 00 00 "
                                       "FF 00 0C FE FF FF 00 FF FF FF FF")});
    canfake_Object_Set(SCRUB_MOTOR_STATUS, {0xFE});
    canfake_Object_Set(SCRUB_MOTOR_STATUS + 1, {1});
    canfake_Object_Set_U16(SCRUB_MOTOR_STATUS + 2, 215);   // 21.5 A
    canfake_Object_Set_U16(SCRUB_MOTOR_STATUS + 6, 1000);  // 100.0 %
    canfake_Object_Set_U16(SCRUB_MOTOR_STATUS + 10, 2400); // 24.00 V
    // The scrub motor's bit 7 is a voltage loss: flag byte 2 bit 0; it has no breaker bit.
    EXPECT_EQ(request(188), Lines{sent("01 23 00 01 BC 00 01 F0 03 01 00 01 D7 00 00 00 01 E8 03 00 00 02 60 09 00 00 "
                                       "FF 00 0C FE FF FF 00 FF FF FF FF")});
    // A status without faults: the flag word is 0.
    canfake_Object_Set(VAC_STATUS, {0x01});
    EXPECT_EQ(record(150).substr(21, 11), "00 00 00 00");
}

TEST_F(DataObjects, TheFaultListCarriesAtMostTwelveCodesInTheOrderRaised)
{
    EXPECT_EQ(record(1), "01 1D 00 0A 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    std::vector<uint16_t> codes;
    for (int i = 0; i < FAULT_TABLE_ROWS && codes.size() < 15; i++) {
        const int code = static_cast<int>(fault_Table[i].code);
        if (code != FAULT_UNKNOWN_CODE && fault_Set(code) == 1) {
            codes.push_back(static_cast<uint16_t>(code));
        }
    }
    ASSERT_EQ(codes.size(), 15u);
    ASSERT_EQ(fault_Count(), 15u);
    std::string expected = "01 1D 00 0A 01 00 0C";
    for (int i = 0; i < 12; i++) {
        const uint8_t bytes[2] = {static_cast<uint8_t>(codes[i]), static_cast<uint8_t>(codes[i] >> 8)};
        expected += " " + hex(bytes, 2);
    }
    EXPECT_EQ(record(1), expected);
    // Twenty active faults, the registry's most: still twelve.
    for (int i = 0; i < FAULT_TABLE_ROWS && fault_Count() < 20; i++) {
        if (fault_Table[i].code != FAULT_UNKNOWN_CODE) {
            fault_Set(static_cast<int>(fault_Table[i].code));
        }
    }
    ASSERT_EQ(fault_Count(), 20u);
    EXPECT_EQ(record(1), expected);
}

TEST_F(DataObjects, TheClockObjectReadsTheRecordedClockInUtc)
{
    make_dirs(board.root().path("/tmp"));
    clock_Fake_Enable(1000000000000ull);
    ASSERT_EQ(clock_Set_Realtime_s(utc(2024, 3, 5, 14, 7, 0)), 0);
    EXPECT_EQ(request(40032), Lines{sent("01 18 00 16 60 9C 07 00 00 00 0E 00 00 00 05 00 00 00 03 00 00 00 E8 07 00 00")});
    clock_Fake_Advance_ns(53000000000ull); // 14:07:53, the minute still 7
    EXPECT_EQ(record(40032), "01 18 00 16 60 9C 07 00 00 00 0E 00 00 00 05 00 00 00 03 00 00 00 E8 07 00 00");
    clock_Fake_Disable();
}

TEST_F(DataObjects, NodePresenceIsCheckedOnlyWhereThePowerSourceSaysSo)
{
    canfake_Node_State_Set(2, CANMGR_NMT_STOPPED);
    // Not on the key switch (no power source decided yet): the checks keep the preset.
    EXPECT_EQ(record(50011).substr(18, 2), "FF");
    key_switch_power();
    canfake_Node_State_Set(2, 15); // unknown: offline
    const struct {
        uint16_t id;
        const char *byte6;
    } rows[] = {
        {50011, "01"}, // node 2 offline
        {50013, "00"}, {50058, "00"}, {50023, "00"},
        {50007, "FF"}, // the charger: only on the charger
        {50010, "00"}, {50017, "00"}, {50018, "00"},
        {50012, "FF"}, {50019, "FF"},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(record(row.id).substr(18, 2), row.byte6) << row.id;
    }
    // The battery pack's ids: checked only with the pack's battery type.
    EXPECT_EQ(record(50025).substr(18, 2), "FF");
    power_Battery_Type_Set(6);
    for (uint16_t id = 50025; id <= 50030; id++) {
        EXPECT_EQ(record(id).substr(18, 2), "00") << id;
    }
    canfake_Node_State_Set(45, CANMGR_NMT_STOPPED);
    EXPECT_EQ(record(50030).substr(18, 2), "01");
}

// The objects that run outside programs --------------------------------------------------------------

TEST_F(DataObjects, TheNetworkObjectPingsOnTheWorkerAndPlacesTheCellularState)
{
    board.add_host_run_extras();
    ASSERT_EQ(parameter_Set_Telemetry_Installed(true), 0);
    ASSERT_EQ(parameter_Set_PingAddress("probe.example.net"), 0);
    board.root().write("/tmp/answers/ping probe.example.net", "0\n");
    ASSERT_EQ(parameter_Set_ModemModel(2), 0); // BG96
    const struct {
        const char *name;
        int registration, strength;
        std::string record;
    } rows[] = {
        {"registered at home, strength 20: four bars", 1, 20, "01 0B 00 0C 5E 9C 00 01 04 01 01 14 02"},
        {"searching: no bars, strength unknown", 2, 20, "01 0B 00 0C 5E 9C 00 02 00 01 01 63 02"},
        {"roaming, strength 1: no bars", 5, 1, "01 0B 00 0C 5E 9C 00 05 00 01 01 01 02"},
        {"roaming, strength 27: five bars", 5, 27, "01 0B 00 0C 5E 9C 00 05 05 01 01 1B 02"},
        {"registered, strength 99 unknown", 1, 99, "01 0B 00 0C 5E 9C 00 01 00 01 01 63 02"},
        {"registered, strength 7: one bar", 1, 7, "01 0B 00 0C 5E 9C 00 01 01 01 01 07 02"},
        {"registered, strength 14: two bars", 1, 14, "01 0B 00 0C 5E 9C 00 01 02 01 01 0E 02"},
        {"registered, strength 19: three bars", 1, 19, "01 0B 00 0C 5E 9C 00 01 03 01 01 13 02"},
    };
    for (const auto &row : rows) {
        ASSERT_EQ(parameter_Set_CellRegistrationStatus(row.registration), 0) << row.name;
        ASSERT_EQ(parameter_Set_CellSignalStrength(row.strength), 0) << row.name;
        EXPECT_EQ(request_on_worker(40030), Lines{sent(row.record)}) << row.name;
    }
    const std::string ran = board.root().read("/tmp/commands.log");
    EXPECT_NE(ran.find("/bin/ping -c 1 -w 5 probe.example.net\n"), std::string::npos) << ran;
    // A host that does not answer: the tool's status.
    ASSERT_EQ(parameter_Set_PingAddress("silent.example.net"), 0);
    EXPECT_EQ(request_on_worker(40030), Lines{sent("01 0B 00 0C 5E 9C 01 01 03 01 01 13 02")});
    // A host the tool would read as an option: no command, byte 6 stays 1.
    ASSERT_EQ(parameter_Set_PingAddress("-f.example.net"), 0);
    log.clear();
    unlink(board.root().path("/tmp/commands.log").c_str());
    EXPECT_EQ(request_on_worker(40030), Lines{sent("01 0B 00 0C 5E 9C 01 01 03 01 01 13 02")});
    EXPECT_EQ(log.texts(), Lines{"Failed to build ping command."});
    EXPECT_TRUE(log.contains(LOG_ERR, "Failed to build ping command."));
    EXPECT_FALSE(board.root().exists("/tmp/commands.log"));
}

TEST_F(DataObjects, WhileTheWorkerReadsAnObjectTheNextRequestsWait)
{
    board.add_host_run_extras();
    const std::string gate = board.root().path("/tmp/iw.gate");
    ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
    board.root().script("/sbin/iw", "read line < \"$BOARD_ROOT/tmp/iw.gate\"\necho \"$line\"");
    EXPECT_TRUE(request(40033).empty());
    EXPECT_TRUE(request(50012).empty()); // queued behind it
    USBDB_Task();
    EXPECT_TRUE(usb_test_Sent().empty());
    FILE *open_gate = std::fopen(gate.c_str(), "w");
    ASSERT_NE(open_gate, nullptr);
    std::fputs("Interface wlan0\n", open_gate);
    std::fclose(open_gate);
    ASSERT_EQ(svcworker_Wait_Idle(WORKER_WAIT_MS), 1);
    USBDB_Task();
    EXPECT_EQ(usb_test_Texts(usb_test_Sent()), Lines{sent("01 09 00 16 61 9C 01 00 00 00 00")});
    USBDB_Task();
    EXPECT_EQ(usb_test_Texts(usb_test_Sent()), Lines{sent("01 0B 00 0D 5C C3 FF 00 00 00 00 00 00")});
}

TEST_F(DataObjects, TheWifiObjectReportsTheInterfaceAndTheLinesOfTheLastScan)
{
    board.add_host_run_extras();
    // No interface, no scan yet.
    EXPECT_EQ(request_on_worker(40033), Lines{sent("01 09 00 16 61 9C 00 00 00 00 00")});
    EXPECT_EQ(board.root().read("/tmp/dashboard_wifi_connected"), "");
    board.root().write("/tmp/answers/iw dev", "phy#0\n\tInterface wlan0\n\t\tifindex 3\n\t\ttype managed\n"
                                              "\tInterface wlan0mon\n");
    board.root().write("/tmp/dashboard_scan", "a\nb\nc\n");
    EXPECT_EQ(request_on_worker(40033), Lines{sent("01 09 00 16 61 9C 01 03 00 00 00")});
    EXPECT_EQ(board.root().read("/tmp/dashboard_wifi_connected"), "\tInterface wlan0\n\tInterface wlan0mon\n");
    // A last line without its newline is not counted.
    board.root().write("/tmp/dashboard_scan", "a\nb");
    EXPECT_EQ(request_on_worker(40033), Lines{sent("01 09 00 16 61 9C 01 01 00 00 00")});
    unlink(board.root().path("/tmp/dashboard_scan").c_str());
    EXPECT_EQ(request_on_worker(40033), Lines{sent("01 09 00 16 61 9C 01 00 00 00 00")});
    // "iw dev" once a request, nothing else.
    EXPECT_EQ(board.root().read("/tmp/commands.log"), repeat(board.root().path("/sbin/iw dev\n"), 4));
}

// Every layout from one known state ------------------------------------------------------------------

// Every node value the fake holds reads as the CAN object id it belongs to (id low byte, id high
// byte, then 0x5A 0xA5 ...), so a golden record shows where each field was read from.
void fill_every_node_value()
{
    for (int id = 0; id < CANMGR_OBJECT_COUNT; id++) {
        std::vector<uint8_t> bytes = {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8)};
        for (int i = 2; i < 112; i++) {
            bytes.push_back(i % 2 ? 0xA5 : 0x5A);
        }
        canfake_Object_Set(id, bytes);
    }
}

TEST_F(DataObjects, GoldenRecordsOfEveryLayout)
{
    fill_every_node_value();
    key_switch_power();
    const struct {
        uint16_t id;
        std::string record;
    } rows[] = {
        {2, "01 16 00 06 02 00 02 F0 0A 00 00 00 00 64 00 00 00 3D 00 FF FF FF FF FF"},
        {4,
         "01 32 00 0E 04 00 00 01 00 00 00 00 01 00 00 00 00 01 00 00 00 00 01 00 00 "
         "00 00 01 00 00 00 00 01 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 "
         "00 00"},
        {120, "01 18 00 03 78 00 50 40 02 00 00 02 51 00 00 00 00 FF FF FF FF 00 00 00 00 00"},
        {303,
         "01 23 00 01 2F 01 AE 90 0A 00 00 02 AF 00 00 00 01 B3 00 00 00 02 00 5A 00 "
         "00 FF 00 0C FE FF FF 02 BE 00 00 00"},
        {304,
         "01 23 00 01 30 01 2B D0 00 00 00 02 2C 01 00 00 01 30 01 00 00 02 34 01 00 "
         "00 FF 00 0C FE FF FF 00 FF FF FF FF"},
        {305,
         "01 23 00 01 31 01 5F 70 03 00 00 02 60 00 00 00 01 64 00 00 00 02 68 00 00 "
         "00 FF 00 0C FE FF FF 00 FF FF FF FF"},
        {217, "01 0B 00 08 D9 00 00 01 00 FF FF FF FF"},
        {10000, "01 0B 00 08 10 27 00 00 00 FF FF FF FF"},
        {10027, "01 0B 00 08 2B 27 00 00 00 01 00 00 00"},
        {10100, "01 0B 00 08 74 27 FF FF 01 5B 00 00 00"},
        {240,
         "01 1A 00 02 F0 00 22 80 00 00 00 02 25 00 00 00 01 28 00 00 00 02 70 00 00 "
         "00 23 24"},
        {270, "01 0B 00 08 0E 01 00 02 00 FF FF FF FF"},
        {271,
         "01 1A 00 04 0F 01 D5 80 82 00 00 02 D6 00 00 00 01 DA 00 00 00 00 FF FF FF "
         "FF 01 FF"},
        {273, "01 18 00 03 11 01 CC 00 01 00 00 00 FF FF FF FF 00 FF FF FF FF 00 00 00 00 00"},
        {30004,
         "01 22 00 0C 34 75 00 00 00 00 00 01 28 00 00 00 01 00 00 00 00 01 64 00 00 "
         "00 01 00 00 00 00 00 FF FF FF FF"},
        {30005,
         "01 22 00 0C 35 75 01 00 00 00 00 02 57 00 00 00 01 56 00 00 00 00 FF FF FF "
         "FF 00 FF FF FF FF 00 FF FF FF FF"},
        {30006,
         "01 22 00 0C 36 75 01 00 00 00 00 02 EF 00 00 00 00 FF FF FF FF 00 EB 00 5A "
         "A5 00 EC 00 5A A5 00 ED 00 5A A5"},
        {30007,
         "01 23 00 0C 37 75 A4 00 00 02 00 C2 03 A9 00 00 00 02 A8 00 00 00 01 A5 00 "
         "5A A5 00 FF FF FF FF 00 FF FF FF FF"},
        {50000,
         "01 23 00 0C 50 C3 00 00 00 00 00 00 00 FF FF FF FF 00 FF FF FF FF 00 FF FF "
         "FF FF 00 FF FF FF FF 00 FF FF FF FF"},
        {30013,
         "01 29 00 0B 3D 75 35 00 00 00 00 00 FF FF FF FF 00 FF FF FF FF 37 36 FC FF "
         "FF FF FF 00 FF FF FF FF 00 FF FF FF FF 00 FF FF FF FF"},
        {30014,
         "01 29 00 0B 3E 75 00 00 00 00 00 00 FF FF FF FF 00 FF FF FF FF 01 FF 00 FF "
         "FF FF FF 00 FF FF FF FF 00 FF FF FF FF 00 FF FF FF FF"},
        {30015,
         "01 20 00 09 3F 75 00 00 00 00 00 FF FF FF FF 00 FF FF FF FF 00 FF FF FF FF "
         "00 FF FF FF FF 00 00 00 00"},
        {40010,
         "01 20 00 09 4A 9C 00 00 00 00 01 00 00 00 00 01 00 00 00 00 00 FF FF FF FF "
         "01 00 00 00 00 00 00 00 00"},
        {35001,
         "01 37 00 10 B9 88 0E 01 0A 02 01 0B 02 0D 02 01 0F 02 01 1E 02 02 13 02 02 "
         "19 02 14 02 27 02 00 18 02 00 17 02 01 3F 02 01 40 02 08 09 43 00 00 00 00 "
         "00 00 00 00 41 00 42"},
        {35002,
         "01 1B 00 11 BA 88 02 92 00 02 91 00 67 01 00 00 00 00 02 12 A5 5A 02 11 A5 "
         "5A 02 10 0E"},
        {35003,
         "01 1A 00 12 BB 88 02 47 01 68 01 00 00 00 00 01 8A A5 5A 01 89 A5 5A 01 88 "
         "02 E8 01"},
        {35007,
         "01 1A 00 12 BF 88 02 4B 01 6C 01 00 00 00 00 01 96 A5 5A 01 95 A5 5A 01 94 "
         "02 EC 01"},
        {35035,
         "01 2E 00 13 DB 88 22 02 5A A5 23 02 5A A5 24 02 5A A5 25 02 5A A5 1F 00 20 "
         "02 00 00 64 D5 97 04 02 3D 02 02 3E 02 01 3F 02 01 40 02 00 41 00 42"},
        {35036,
         "01 36 00 14 DC 88 43 65 D5 97 04 44 65 D5 97 04 45 65 D5 97 04 46 65 D5 97 "
         "04 47 65 D5 97 04 48 65 D5 97 04 49 65 D5 97 04 4A 65 D5 97 04 4B 65 D5 97 "
         "04 4C 65 D5 97 04"},
        {35037, "01 16 00 15 DD 88 00 28 29 2A 2B 2C 2D 2E 2F 31 32 33 34 35 37 36 39 38"},
        {40003,
         "01 22 00 07 43 9C 00 00 00 FF 01 0F 01 FC 00 01 00 00 01 00 00 00 00 00 00 "
         "00 00 01 06 01 01 07 01 00 08 01"},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(record(row.id), row.record) << row.id;
    }
}

} // namespace

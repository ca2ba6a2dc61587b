// The water-conditioning module's driver over the running CAN layer and the virtual bus, against
// the simulated module of the host run (tools/nodes/node-11.json): the module's process data and
// uploaded values reaching the getters, the bytes of every command and setting on the bus with
// their log lines, settings read back from the module, and an offline module.
#include "ionyx.h"

#include "canlayer_fixture.h"
#include "cosim.h"
#include "event.h"
#include "json_testing.h"

using namespace canlayer_test;

namespace {

// Counts list entries that are of the IonyxWater type and still active, so a listed but ended
// event adds nothing. A count rather than a flag lets a test tell one running event from a second
// one started by mistake.
int ionyx_events_running() {
    JsonTree events(event_List_Copy(EVENT_LIST_ACTIVE));
    int running = 0;
    for (const json_Item_t *e = events->child; e != nullptr; e = e->next)
        running += event_Is_Type(e, "IonyxWater") && event_Is_Active(e) ? 1 : 0;
    return running;
}

// Keeps the parsed node description beside the simulated module, so that expected values come from
// the description the node is started from rather than from numbers copied into the tests.
class IonyxOnTheBus : public CanLayer {
public:
    // Filled by start_module and searched by file_value, so start_module has to run before any
    // expected value is asked for.
    cosim_Config_t config;

    // The module as the host run has it; its description is kept for the expected values.
    void start_module() {
        char error[256] = "";
        // A failed parse returns from this helper before the node is started. ASSERT_EQ needs a
        // void function, which is why the helper returns nothing.
        ASSERT_EQ(cosim_Config_Parse(host_node_description(cCANOPEN_NODE_ID_IONYX), &config, error, sizeof error), 0)
            << error;
        start_host_node(cCANOPEN_NODE_ID_IONYX);
    }

    // The start value of an entry of the node file, little-endian.
    uint32_t file_value(uint16_t index, uint8_t subindex) {
        // Linear search; the first entry with the index and subindex wins.
        for (const cosim_Entry_t &e : config.entries) {
            if (e.index != index || e.subindex != subindex)
                continue;
            uint32_t value = 0;
            // Byte i lands at bit 8*i: bytes 85 01 give 0x85 + 0x01 * 256 = 389. The limit of four
            // keeps the shift within 32 bits, and the cast before the shift keeps a fourth byte of
            // 0x80 or more out of the sign bit of an int.
            for (size_t i = 0; i < e.value.size() && i < 4; ++i)
                value |= static_cast<uint32_t>(e.value[i]) << (8 * i);
            return value;
        }
        // ASSERT macros cannot be used in a function that returns a value, so a missing entry is
        // recorded as a non-fatal failure and 0 lets the caller go on.
        ADD_FAILURE() << "no entry " << hex(index, 4) << "/" << int(subindex) << " in node-11.json";
        return 0;
    }
};

// One getter paired with the value it has to give. Both sides are widened to 32 bits so that
// getters of different return types share one table; expected takes the fixture because the row's
// lambdas capture nothing.
struct Reading {
    const char *name;
    std::function<uint32_t()> get;
    std::function<uint32_t(IonyxOnTheBus *)> expected;
};

// Expands to two initialisers, the getter's name for failure messages and a lambda calling it, so
// a row needs only the expected value after it.
#define READ(fn) #fn, [] { return static_cast<uint32_t>(fn()); }
// Compares with the whole entry. For a getter that returns only bit 0, such as
// ionyx_Operation_Is_Running, the row therefore holds only while the other bits of that status
// byte are 0 in the node file; rows for other bits mask or shift the value themselves.
#define FILE_VALUE(index, subindex) [](IonyxOnTheBus *t) { return t->file_value(index, subindex); }

// Covers the two ways a value arrives: mirror getters only need the process data to come in, while
// refresh getters need a first call to request the value and a second to see it.
TEST_F(IonyxOnTheBus, TheModulesProcessDataAndUploadsReachTheGetters) {
    bring_up();
    start_module();
    // Bit 0 is the cell's under-current bit. It has to be clear in the node file because the
    // electrode check is switched on further down, which would turn a set bit into a fault.
    EXPECT_EQ(file_value(0x3201, 1) & 0x01, 0u) << "the host run's module has no fault";

    // Every process data object of the module carries a non-zero start value, so a match shows
    // that the node's transmit PDOs and the board's receive PDOs agree.
    const Reading mirrors[] = {
        {READ(ionyx_Operation_State), FILE_VALUE(0x31A1, 2)},
        {READ(ionyx_Operation_Is_Running), FILE_VALUE(0x31A1, 1)},
        {READ(ionyx_Flow_Input_State), FILE_VALUE(0x3241, 1)},
        {READ(ionyx_Pressure_Is_Tripped), [](IonyxOnTheBus *t) { return t->file_value(0x3243, 1) & 2; }},
        {READ(ionyx_Cell_State), FILE_VALUE(0x3201, 2)},
        {READ(ionyx_Cell_Is_Direction_A), [](IonyxOnTheBus *t) { return t->file_value(0x3201, 1) >> 7; }},
        {READ(ionyx_Cell_Current), FILE_VALUE(0x3201, 3)},
        {READ(ionyx_Cell_Duty_Cycle), FILE_VALUE(0x3201, 7)},
        {READ(ionyx_Cell_FET_Temperature), FILE_VALUE(0x3201, 10)},
        {READ(ionyx_WCM_Is_Running), FILE_VALUE(0x3221, 1)},
        {READ(ionyx_WCM_Usage_Gallons), FILE_VALUE(0x3221, 4)},
        {READ(ionyx_IonyxPump_State), FILE_VALUE(0x31C1, 2)},
        {READ(ionyx_IonyxPump_Current), FILE_VALUE(0x31C1, 3)},
        {READ(ionyx_IonyxPump_Duty_Cycle), FILE_VALUE(0x31C1, 7)},
        {READ(ionyx_wcmPump_State), FILE_VALUE(0x31E1, 2)},
        {READ(ionyx_wcmPump_Period), FILE_VALUE(0x31E1, 13)},
        {READ(ionyx_Pump_Control_State), FILE_VALUE(0x31D1, 2)},
    };
    // The local copy starts as zeros, so an expected 0 would match before any data had arrived.
    // Non-zero values here make a match proof of reception.
    for (const uint32_t nonzero : {file_value(0x31A1, 2), file_value(0x3201, 2), file_value(0x3221, 4),
                                   file_value(0x31C1, 2), file_value(0x31E1, 2), file_value(0x31D1, 2)})
        ASSERT_NE(nonzero, 0u);
    // True only when every row matches in the same pass, because the objects may arrive in
    // different frames.
    const auto all_arrived = [&] {
        for (const Reading &r : mirrors)
            if (r.get() != r.expected(this))
                return false;
        return true;
    };
    ASSERT_TRUE(run_until(all_arrived));
    for (const Reading &r : mirrors)
        EXPECT_EQ(r.get(), r.expected(this)) << r.name;

    // With the check off the under-current bit is ignored, and the cell's clear result below would
    // say nothing about that bit.
    ionyx_Cell_Electrode_Check_Set(1);
    // Needs no initial value and can serve all five calls: each operation clears the word before
    // setting bits, and returns this same address.
    IL_Fault_Flags_t word;
    EXPECT_EQ(IL_Fault_Flags_Is_Clear(*ionyx_Cell_Fault_Status(&word)), 1);
    EXPECT_EQ(IL_Fault_Flags_Is_Clear(*ionyx_Operation_Fault_Status(&word)), 1);
    EXPECT_EQ(IL_Fault_Flags_Is_Clear(*ionyx_IonyxPump_Fault_Status(&word)), 1);
    EXPECT_EQ(IL_Fault_Flags_Is_Clear(*ionyx_wcmPump_Fault_Status(&word)), 1);
    EXPECT_EQ(IL_Fault_Flags_Is_Clear(*ionyx_WCM_Fault_Status(&word)), 1);

    // An upload-then-read getter gives 0 right after start-up; its upload brings the module's
    // value for the next call.
    const Reading uploads[] = {
        {READ(ionyx_Operation_Treated_Gallons), FILE_VALUE(0x31A1, 3)},
        {READ(ionyx_Operation_Fault_Gallon_Start), FILE_VALUE(0x31A1, 4)},
        {READ(ionyx_Operation_Configured_Cell_Current), FILE_VALUE(0x31A2, 1)},
        {READ(ionyx_Operation_Pump_Flow_Rate), [](IonyxOnTheBus *t) { return t->file_value(0x31A2, 2) & 0xFFFF; }},
        {READ(ionyx_WCM_Usage_Minutes), FILE_VALUE(0x3221, 3)},
        {READ(ionyx_WCM_Usage_Calendar), FILE_VALUE(0x3221, 5)},
        {READ(ionyx_WCM_Conditioner_Period), FILE_VALUE(0x3222, 1)},
        {READ(ionyx_WCM_Configured_Days_Expiration), FILE_VALUE(0x3222, 5)},
        {READ(ionyx_Cell_Current_Raw), FILE_VALUE(0x3201, 4)},
        {READ(ionyx_Cell_Current_Offset), FILE_VALUE(0x3201, 5)},
        {READ(ionyx_Cell_Current_Target), FILE_VALUE(0x3201, 12)},
        {READ(ionyx_Cell_Duty_Cycle_Minimum), FILE_VALUE(0x3201, 13)},
        {READ(ionyx_IonyxPump_Current_Raw), FILE_VALUE(0x31C1, 4)},
        {READ(ionyx_IonyxPump_Current_Offset), FILE_VALUE(0x31C1, 5)},
        {READ(ionyx_IonyxPump_Clipped_Pulses), FILE_VALUE(0x31C1, 8)},
        {READ(ionyx_IonyxPump_Clipped_Pulses_Current_Limit_Threshold), FILE_VALUE(0x31C1, 9)},
        {READ(ionyx_IonyxPump_Clipped_Pulses_Short_Threshold), FILE_VALUE(0x31C1, 11)},
        {READ(ionyx_IonyxPump_Current_Limit_Threshold), FILE_VALUE(0x31C2, 1)},
        {READ(ionyx_IonyxPump_Battery_Voltage), FILE_VALUE(0x31C2, 7)},
    };
    // Each row reads an object of its own, so no earlier row has already fetched its value.
    for (const Reading &r : uploads) {
        // This call returns the untouched local copy and queues the upload that the drain below
        // carries out.
        EXPECT_EQ(r.get(), 0u) << r.name << " before its upload";
        ASSERT_TRUE(drain()) << r.name;
        EXPECT_EQ(r.get(), r.expected(this)) << r.name;
        // The second read queued another upload; finishing it leaves the queue empty for the next
        // row.
        ASSERT_TRUE(drain()) << r.name;
    }
}

// One driver call with the object it addresses and its expected traces on the bus and in the log.
struct Command {
    const char *name;
    std::function<int()> call;
    uint16_t index;
    uint8_t subindex;
    // In 60B [8] 2B A2 31 01 85 01 00 00, 60B is 0x600 plus node 11, 2B announces two data bytes
    // (2F one, 23 four), A2 31 is index 0x31A2 low byte first, 01 the subindex and 85 01 the value
    // 389.
    const char *frame; // the SDO download request as the probe sees it
    const char *line;  // the debug line, or null
};

// The lambda delays the call until the loop reaches its row; the text of the expression names the
// row in failures. Commas between arguments are protected by the call's own parentheses.
#define CALL(expr) #expr, [] { return expr; }

TEST_F(IonyxOnTheBus, CommandsAndSettingsPutTheirBytesOnTheBus) {
    bring_up();
    start_module();

    // Values are chosen to show byte order. Configure_Pump(354, 1347) packs 0x0162 and 0x0543 as
    // 62 01 43 05, and Turn_Off(5, 1200) sends the voltage B0 04 before the delay 05, the reverse
    // of its argument order.
    const Command rows[] = {
        {CALL(ionyx_Operation_Run(true)), 0x31A0, 1, "60B [8] 2F A0 31 01 01 00 00 00", "ionyxwater run"},
        {CALL(ionyx_Operation_Run(false)), 0x31A0, 1, "60B [8] 2F A0 31 01 00 00 00 00", "ionyxwater stop"},
        {CALL(ionyx_Operation_Flush(true)), 0x31A0, 1, "60B [8] 2F A0 31 01 02 00 00 00",
         "ionyxwater flush mode enable"},
        {CALL(ionyx_Operation_Flush(false)), 0x31A0, 1, "60B [8] 2F A0 31 01 00 00 00 00",
         "ionyxwater flush mode disable"},
        {CALL(ionyx_Operation_Reset()), 0x31A0, 2, "60B [8] 2F A0 31 02 01 00 00 00", nullptr},
        {CALL(ionyx_Operation_Configure_Cell_Current(389)), 0x31A2, 1, "60B [8] 2B A2 31 01 85 01 00 00", nullptr},
        {CALL(ionyx_Operation_Configure_Pump(354, 1347)), 0x31A2, 2, "60B [8] 23 A2 31 02 62 01 43 05", nullptr},
        {CALL(ionyx_Flow_Indicator_Write(0x07)), 0x3242, 1, "60B [8] 2F 42 32 01 07 00 00 00", nullptr},
        {CALL(ionyx_WCM_Run(1)), 0x3220, 1, "60B [8] 2F 20 32 01 01 00 00 00", nullptr},
        {CALL(ionyx_WCM_Run(2)), 0x3220, 1, "60B [8] 2F 20 32 01 02 00 00 00", nullptr},
        {CALL(ionyx_WCM_Run(0)), 0x3220, 1, "60B [8] 2F 20 32 01 02 00 00 00", nullptr},
        {CALL(ionyx_WCM_Configure_Conditioner_Period(450)), 0x3222, 1, "60B [8] 2B 22 32 01 C2 01 00 00", nullptr},
        {CALL(ionyx_WCM_Parameter4_Set(25000)), 0x3222, 4, "60B [8] 2B 22 32 04 A8 61 00 00", nullptr},
        {CALL(ionyx_WCM_Configure_Days_Expiration(180)), 0x3222, 5, "60B [8] 2B 22 32 05 B4 00 00 00", nullptr},
        {CALL(ionyx_Cell_Turn_On(450)), 0x3200, 1, "60B [8] 23 00 32 01 01 C2 01 00", "turn ionyx cell on, 4.50A"},
        {CALL(ionyx_Cell_Turn_Off()), 0x3200, 1, "60B [8] 23 00 32 01 02 00 00 00", "turn ionyx cell off"},
        {CALL(ionyx_IonyxPump_Turn_On(596)), 0x31C0, 1, "60B [8] 23 C0 31 01 01 54 02 00", "turn IonyxPump on, 5.96V"},
        {CALL(ionyx_IonyxPump_Turn_Off(5, 1200)), 0x31C0, 1, "60B [8] 23 C0 31 01 02 B0 04 05", "turn IonyxPump off"},
        {CALL(ionyx_Pump_Control_Set(true, false)), 0x31D0, 1, "60B [8] 2F D0 31 01 01 00 00 00", nullptr},
        {CALL(ionyx_Pump_Control_Set(false, false)), 0x31D0, 1, "60B [8] 2F D0 31 01 00 00 00 00", nullptr},
        {CALL(ionyx_Pump_Control_Set(true, true)), 0x31D0, 1, "60B [8] 2F D0 31 01 03 00 00 00", nullptr},
        {CALL(ionyx_Pump_Control_Voltage_Set(1347)), 0x31D2, 1, "60B [8] 2B D2 31 01 43 05 00 00", nullptr},
        {CALL(ionyx_Pump_Control_Config2_Set(2160)), 0x31D2, 2, "60B [8] 2B D2 31 02 70 08 00 00", nullptr},
        {CALL(ionyx_Pump_Control_Max_Voltage_Set(1347)), 0x31D2, 7, "60B [8] 2B D2 31 07 43 05 00 00", nullptr},
        {CALL(ionyx_wcmPump_Turn_On()), 0x31E0, 1, "60B [8] 23 E0 31 01 01 00 00 00", "turn WCMPump on"},
        {CALL(ionyx_wcmPump_Turn_On_Periodic(600)), 0x31E0, 1, "60B [8] 23 E0 31 01 01 00 58 02",
         "turn WCMPump on periodic, 600"},
        {CALL(ionyx_wcmPump_Turn_Off()), 0x31E0, 1, "60B [8] 23 E0 31 01 00 00 00 00", "turn WCMPump off"},
    };
    for (const Command &row : rows) {
        // Keeps a line logged by an earlier row from satisfying this row's check.
        log.clear();
        // 1 means only that the request was queued; the frame is checked after the drain.
        EXPECT_EQ(row.call(), 1) << row.name;
        if (row.line != nullptr) {
            EXPECT_TRUE(log.contains(LOG_DEBUG, row.line)) << row.name;
        }
        ASSERT_TRUE(drain()) << row.name;
        EXPECT_EQ(next_sdo_request(cCANOPEN_NODE_ID_IONYX, row.index, row.subindex), row.frame) << row.name;
    }
}

// Works in three passes, write, request, read, because a refresh getter returns what was in the
// local copy before its own upload.
TEST_F(IonyxOnTheBus, SettingsReadBackFromTheModule) {
    bring_up();
    start_module();

    ionyx_Operation_Configure_Cell_Current(450);
    ionyx_Operation_Configure_Pump(354, 1347);
    ionyx_WCM_Configure_Conditioner_Period(450);
    ionyx_WCM_Configure_Days_Expiration(180);
    // The downloads are finished before any upload is requested, so the module answers with the
    // new settings.
    ASSERT_TRUE(drain());
    // These four calls are made only for the uploads they queue; their results are the old local
    // copy and are ignored.
    ionyx_Operation_Configured_Cell_Current();
    ionyx_Operation_Pump_Flow_Rate();
    ionyx_WCM_Conditioner_Period();
    ionyx_WCM_Configured_Days_Expiration();
    ASSERT_TRUE(drain());
    EXPECT_EQ(ionyx_Operation_Configured_Cell_Current(), 450);
    // The object holds flow and pump voltage together; the getter returns only the low two bytes,
    // so 1347 must not show up here.
    EXPECT_EQ(ionyx_Operation_Pump_Flow_Rate(), 354);
    EXPECT_EQ(ionyx_WCM_Conditioner_Period(), 450);
    EXPECT_EQ(ionyx_WCM_Configured_Days_Expiration(), 180);
    ASSERT_TRUE(drain());
}

TEST_F(IonyxOnTheBus, AnOfflineModuleGetsNothingWhileRunKeepsItsFlagAndEvent) {
    bring_up();
    advance(5000); // the start-up grace is over; the module never came
    // Precondition for the rest: with the node online the commands would be queued and return 1.
    ASSERT_EQ(canmgr_Offline_Check(cCANOPEN_NODE_ID_IONYX), 1);

    const uint8_t stale_state = IONYXSM_RUN;
    // Seeds the local copy directly, since no module is there to fill it; the getters must still
    // return these values while offline.
    canopen_Local_Write(0x31A1, 2, 1, &stale_state);
    const uint16_t stale_current = 377;
    canopen_Local_Write(0x3201, 4, 2, &stale_current);
    log.clear();

    EXPECT_EQ(ionyx_Operation_State(), IONYXSM_RUN);
    // A refresh getter also falls back on the local copy: 377 comes back although no upload can be
    // queued.
    EXPECT_EQ(ionyx_Cell_Current_Raw(), 377);
    EXPECT_EQ(ionyx_Cell_Turn_On(450), 0);
    EXPECT_EQ(ionyx_IonyxPump_Turn_On(596), 0);
    // The voltage is read from the local copy of the pump command, which a refused command leaves
    // unchanged, so 596 must not appear.
    EXPECT_EQ(ionyx_IonyxPump_Configured_Voltage(), 0) << "a refused command is not the configured one";
    EXPECT_EQ(ionyx_Operation_Run(true), 0);
    // Shows that neither the refresh getter nor the refused writes left a request in the queue.
    EXPECT_EQ(sdomgr_Is_Idle(), 1);
    EXPECT_EQ(ionyx_events_running(), 1);
    // The log line records the call, not its success: it appears although the command returned 0.
    EXPECT_TRUE(log.contains(LOG_DEBUG, "turn ionyx cell on, 4.50A"));
    EXPECT_TRUE(log.contains(LOG_DEBUG, "ionyxwater run"));

    advance(60000); // longer than the cleaning events' debounce time
    // The refused run still set the operation flag, so this call is a running-to-stopped edge and
    // ends the event, while its own write is refused as well.
    EXPECT_EQ(ionyx_Operation_Run(false), 0);
    EXPECT_EQ(ionyx_events_running(), 0);
    EXPECT_TRUE(log.contains(LOG_DEBUG, "ionyxwater stop"));
}

} // namespace

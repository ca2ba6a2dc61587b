// The water-conditioning module's driver over the real CAN manager without a bus: the status
// bytes' translation into fault words, getters against the local copies (written by object index,
// as a PDO or an upload would), refresh getters queuing one upload, the pump's configured voltage,
// and running the operation with its IonyxWater event. What goes out on the bus, and the module's
// data coming in from the simulated node, is checked in ionyx_bus_test.cpp.
#include "ionyx.h"

#include "canobject_test_support.h"
#include "event_test_support.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

using namespace canobject_test;

namespace {

uint64_t whole(IL_Fault_Flags_t word) {
    return static_cast<uint64_t>(word.high) << 32 | word.low;
}

uint64_t bit(int n) {
    return uint64_t{1} << n;
}

// Before canmgr_Init nothing counts as offline, so writes and requests are queued; without a bus
// nothing takes them off the queue. The event log runs in a temporary board root.
class Ionyx : public EventStoreTest {
protected:
    void SetUp() override {
        EventStoreTest::SetUp();
        sdomgr_Init();
    }

    // IonyxWater events in the store: how many there are and how many still run.
    std::pair<int, int> ionyx_events() {
        int all = 0;
        int running = 0;
        for (event_List_t list : {EVENT_LIST_ACTIVE, EVENT_LIST_MAIN}) {
            JsonTree events(event_List_Copy(list));
            for (const json_Item_t *e = events->child; e != nullptr; e = e->next) {
                if (!event_Is_Type(e, "IonyxWater"))
                    continue;
                ++all;
                running += event_Is_Active(e) ? 1 : 0;
            }
        }
        return {all, running};
    }
};

struct FaultRow {
    const char *name;
    IL_Fault_Flags_t *(*status)(IL_Fault_Flags_t *);
    uint16_t index;
    uint8_t subindex;
    int fault[8]; // the fault bit each status bit sets, -1 for none
};

// The module's status bits and the fault bits they stand for; the cell's bit 0 (under current)
// counts only with the electrode check on, which is off here.
const FaultRow kFaultRows[] = {
    {"operation", ionyx_Operation_Fault_Status, 0x31A1, 1,
     {-1, OVER_REGULATION, UNDER_REGULATION, -1, OVER_CURRENT_1, -1, -1, -1}},
    {"cell", ionyx_Cell_Fault_Status, 0x3201, 1,
     {-1, -1, OPEN_LOAD, UNDER_REGULATION, OVER_REGULATION, SHORT_FET, SHORTED_LOAD, -1}},
    {"module pump", ionyx_IonyxPump_Fault_Status, 0x31C1, 1,
     {-1, CURRENT_LIMIT, OPEN_LOAD, OVER_CURRENT_1, OVER_CURRENT_2, SHORT_FET, SHORTED_LOAD, BREAKER_TRIPPED}},
    {"conditioner pump", ionyx_wcmPump_Fault_Status, 0x31E1, 1,
     {-1, CURRENT_LIMIT, OPEN_LOAD, -1, -1, SHORT_FET, SHORTED_LOAD, -1}},
    {"conditioner", ionyx_WCM_Fault_Status, 0x3221, 1, {-1, -1, TIMED_OUT, -1, -1, -1, -1, -1}},
};

TEST_F(Ionyx, EachStatusBitSetsItsFaultBitInAClearedWord) {
    for (const FaultRow &row : kFaultRows) {
        uint64_t every = 0;
        for (int status_bit = 0; status_bit < 8; ++status_bit) {
            local_write(row.index, row.subindex, 1, 1u << status_bit);
            IL_Fault_Flags_t word = {0xFFFFFFFFu, 0xFFFFFFFFu}; // whatever the caller had is cleared
            ASSERT_EQ(row.status(&word), &word) << row.name;
            const uint64_t expected = row.fault[status_bit] < 0 ? 0 : bit(row.fault[status_bit]);
            EXPECT_EQ(whole(word), expected) << row.name << " status bit " << status_bit;
            every |= expected;
        }
        local_write(row.index, row.subindex, 1, 0xFF);
        IL_Fault_Flags_t word;
        row.status(&word);
        EXPECT_EQ(whole(word), every) << row.name << " with every status bit";
        EXPECT_EQ(row.status(nullptr), nullptr) << row.name;
    }
}

TEST_F(Ionyx, CellUnderCurrentCountsOnlyWithTheElectrodeCheck) {
    local_write(0x3201, 1, 1, 0x81); // under current, polarity A
    IL_Fault_Flags_t word;
    EXPECT_EQ(whole(*ionyx_Cell_Fault_Status(&word)), 0u);
    EXPECT_EQ(ionyx_Cell_Is_Direction_A(), 1);

    ionyx_Cell_Electrode_Check_Set(1);
    EXPECT_EQ(whole(*ionyx_Cell_Fault_Status(&word)), bit(UNDER_CURRENT));
    local_write(0x3201, 1, 1, 0x85); // and an open load
    EXPECT_EQ(whole(*ionyx_Cell_Fault_Status(&word)), bit(UNDER_CURRENT) | bit(OPEN_LOAD));
    local_write(0x3201, 1, 1, 0x80);
    EXPECT_EQ(whole(*ionyx_Cell_Fault_Status(&word)), 0u);

    ionyx_Cell_Electrode_Check_Set(0);
    local_write(0x3201, 1, 1, 0x01);
    EXPECT_EQ(whole(*ionyx_Cell_Fault_Status(&word)), 0u);
}

TEST_F(Ionyx, MirrorGettersReadTheLocalCopyWithoutBusTraffic) {
    expect_mirror_getters({
        {GETTER(ionyx_Operation_State), 0x31A1, 2, 1},
        {GETTER(ionyx_Flow_Input_State), 0x3241, 1, 1},
        {GETTER(ionyx_WCM_Usage_Gallons), 0x3221, 4, 4},
        {GETTER(ionyx_Cell_State), 0x3201, 2, 1},
        {GETTER(ionyx_Cell_Current), 0x3201, 3, 2},
        {GETTER(ionyx_Cell_Duty_Cycle), 0x3201, 7, 2},
        {GETTER(ionyx_Cell_FET_Temperature), 0x3201, 10, 2},
        {GETTER(ionyx_IonyxPump_State), 0x31C1, 2, 1},
        {GETTER(ionyx_IonyxPump_Current), 0x31C1, 3, 2},
        {GETTER(ionyx_IonyxPump_Duty_Cycle), 0x31C1, 7, 2},
        {GETTER(ionyx_Pump_Control_State), 0x31D1, 2, 1},
        {GETTER(ionyx_wcmPump_State), 0x31E1, 2, 1},
        {GETTER(ionyx_wcmPump_Period), 0x31E1, 13, 2},
    });
}

TEST_F(Ionyx, RefreshGettersQueueOneUploadAndReturnTheCopyAsItIs) {
    expect_upload_getters({
        {GETTER(ionyx_Operation_Treated_Gallons), 0x31A1, 3, 4},
        {GETTER(ionyx_Operation_Fault_Gallon_Start), 0x31A1, 4, 4},
        {GETTER(ionyx_Operation_Configured_Cell_Current), 0x31A2, 1, 2},
        {GETTER(ionyx_WCM_Usage_Minutes), 0x3221, 3, 4},
        {GETTER(ionyx_WCM_Usage_Calendar), 0x3221, 5, 4},
        {GETTER(ionyx_WCM_Conditioner_Period), 0x3222, 1, 2},
        {GETTER(ionyx_WCM_Configured_Days_Expiration), 0x3222, 5, 2},
        {GETTER(ionyx_Cell_Current_Raw), 0x3201, 4, 2},
        {GETTER(ionyx_Cell_Current_Offset), 0x3201, 5, 2},
        {GETTER(ionyx_Cell_Current_Target), 0x3201, 12, 2},
        {GETTER(ionyx_Cell_Duty_Cycle_Minimum), 0x3201, 13, 2},
        {GETTER(ionyx_IonyxPump_Current_Raw), 0x31C1, 4, 2},
        {GETTER(ionyx_IonyxPump_Current_Offset), 0x31C1, 5, 2},
        {GETTER(ionyx_IonyxPump_Clipped_Pulses), 0x31C1, 8, 2},
        {GETTER(ionyx_IonyxPump_Clipped_Pulses_Current_Limit_Threshold), 0x31C1, 9, 2},
        {GETTER(ionyx_IonyxPump_Clipped_Pulses_Short_Threshold), 0x31C1, 11, 2},
        {GETTER(ionyx_IonyxPump_Current_Limit_Threshold), 0x31C2, 1, 2},
        {GETTER(ionyx_IonyxPump_Battery_Voltage), 0x31C2, 7, 2},
    });
}

// Getters that make something of their object's value: flags, the pressure switch, the cell's
// running states, the flow out of the pump configuration.
TEST_F(Ionyx, DerivedGettersFromTheLocalCopy) {
    const struct {
        const char *name;
        std::function<unsigned()> get;
        uint16_t index;
        uint8_t subindex;
        int size;
        unsigned raw;      // the object's value
        unsigned expected; // what the getter makes of it
    } rows[] = {
        {GETTER(ionyx_Operation_Is_Running), 0x31A1, 1, 1, 0xFE, 0},
        {GETTER(ionyx_Operation_Is_Running), 0x31A1, 1, 1, 0x01, 1},
        {GETTER(ionyx_Input_Bit0_Is_Set), 0x3243, 1, 1, 0x03, 1},
        {GETTER(ionyx_Input_Bit0_Is_Set), 0x3243, 1, 1, 0x02, 0},
        // The pressure switch reads 2, not 1: the USB data object carries that value.
        {GETTER(ionyx_Pressure_Is_Tripped), 0x3243, 1, 1, 0x03, 2},
        {GETTER(ionyx_Pressure_Is_Tripped), 0x3243, 1, 1, 0xFD, 0},
        {GETTER(ionyx_Breaker_Is_Tripped), 0x3085, 1, 1, 0x20, 1},
        {GETTER(ionyx_Breaker_Is_Tripped), 0x3085, 1, 1, 0xDF, 0},
        {GETTER(ionyx_WCM_Is_Running), 0x3221, 1, 1, 0x01, 1},
        {GETTER(ionyx_WCM_Is_Running), 0x3221, 1, 1, 0x06, 0},
        {GETTER(ionyx_WCM_Is_Prime_Expired), 0x3221, 1, 1, 0x02, 1},
        {GETTER(ionyx_WCM_Is_Prime_Expired), 0x3221, 1, 1, 0xFD, 0},
        {GETTER(ionyx_Cell_Is_Direction_A), 0x3201, 1, 1, 0x80, 1},
        {GETTER(ionyx_Cell_Is_Direction_A), 0x3201, 1, 1, 0x7F, 0},
        {GETTER(ionyx_Cell_Is_Running), 0x3201, 2, 1, CELL_POWER_UP, 0},
        {GETTER(ionyx_Cell_Is_Running), 0x3201, 2, 1, CELL_IDLE, 0},
        {GETTER(ionyx_Cell_Is_Running), 0x3201, 2, 1, CELL_RUNNING, 1},
        {GETTER(ionyx_Cell_Is_Running), 0x3201, 2, 1, CELL_REGULATION_SUSPEND, 1},
        {GETTER(ionyx_Cell_Is_Running), 0x3201, 2, 1, CELL_SHUTDOWN, 0},
        {GETTER(ionyx_IonyxPump_Running), 0x31C1, 1, 1, 0x81, 1},
        {GETTER(ionyx_IonyxPump_Running), 0x31C1, 1, 1, 0x80, 0},
        {GETTER(ionyx_Pump_Control_Is_Running), 0x31D1, 1, 1, 0x03, 1},
        {GETTER(ionyx_Pump_Control_Is_Running), 0x31D1, 1, 1, 0x02, 0},
        // The flow is bytes 0-1; the pump voltage in bytes 2-3 is not part of it (an upload is
        // queued as for every upload-then-read getter).
        {GETTER(ionyx_Operation_Pump_Flow_Rate), 0x31A2, 2, 4, 0x05430162, 0x0162},
    };
    for (const auto &row : rows) {
        local_write(row.index, row.subindex, row.size, row.raw);
        EXPECT_EQ(row.get(), row.expected) << row.name << " of " << std::hex << row.raw;
    }
    EXPECT_EQ(queued(), 1);
    EXPECT_EQ(ionyx_IonyxPump_Breaker_Is_Tripped(), 0);
}

TEST_F(Ionyx, PumpConfiguredVoltageIsTheLastQueuedCommand) {
    EXPECT_EQ(ionyx_IonyxPump_Configured_Voltage(), 0);
    EXPECT_EQ(ionyx_IonyxPump_Turn_On(596), 1);
    EXPECT_EQ(ionyx_IonyxPump_Configured_Voltage(), 596);
    EXPECT_EQ(ionyx_IonyxPump_Turn_Off(5, 1200), 1);
    EXPECT_EQ(ionyx_IonyxPump_Configured_Voltage(), 1200);
    EXPECT_EQ(ionyx_IonyxPump_Turn_Off(0, 0), 1);
    EXPECT_EQ(ionyx_IonyxPump_Configured_Voltage(), 0);
    EXPECT_EQ(queued(), 3);
}

TEST_F(Ionyx, RunStartsAndStopsTheIonyxWaterEventOnItsEdgesOnly) {
    const struct {
        const char *call;
        std::function<int()> run;
        const char *line;
        int events;  // IonyxWater events in the store after the call
        int running; // of which still running
    } steps[] = {
        {"stop without a run", [] { return ionyx_Operation_Run(false); }, "ionyxwater stop", 0, 0},
        {"flush on", [] { return ionyx_Operation_Flush(true); }, "ionyxwater flush mode enable", 0, 0},
        {"run", [] { return ionyx_Operation_Run(true); }, "ionyxwater run", 1, 1},
        {"run again", [] { return ionyx_Operation_Run(true); }, "ionyxwater run", 1, 1},
        {"flush off", [] { return ionyx_Operation_Flush(false); }, "ionyxwater flush mode disable", 1, 1},
        {"stop", [] { return ionyx_Operation_Run(false); }, "ionyxwater stop", 1, 0},
        {"stop again", [] { return ionyx_Operation_Run(false); }, "ionyxwater stop", 1, 0},
        {"flush on while stopped", [] { return ionyx_Operation_Flush(true); }, "ionyxwater flush mode enable", 1, 0},
        {"run after the stop", [] { return ionyx_Operation_Run(true); }, "ionyxwater run", 2, 1},
    };
    for (const auto &step : steps) {
        advance_s(60); // a cleaning event shorter than the debounce time is dropped at its stop
        log.clear();
        EXPECT_EQ(step.run(), 1) << step.call;
        EXPECT_TRUE(log.contains(LOG_DEBUG, step.line)) << step.call;
        EXPECT_EQ(ionyx_events(), std::make_pair(step.events, step.running)) << step.call;
    }
}

} // namespace

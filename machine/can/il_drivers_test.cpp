// The CAN device drivers over the real CAN manager without a bus: getters against the local
// copies (written by object index, as a PDO or an upload would), the status-to-fault map of every
// device family, refresh getters queuing one upload, and the debug lines of the commands.
// Which object and which bytes go out on the bus is checked in il_drivers_bus_test.cpp.
#include "canobject_test_support.h"
#include "canopen.h"
#include "detperiph.h"
#include "il_actuator.h"
#include "il_motor.h"
#include "il_valve.h"
#include "log.h"
#include "sdomgr.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace canobject_test;

// Joins both halves so that one comparison covers all 64 bits. The cast comes before the shift
// because shifting a 32-bit value by 32 is undefined.
uint64_t whole(IL_Fault_Flags_t word) {
    return static_cast<uint64_t>(word.high) << 32 | word.low;
}

// Before canmgr_Init nothing counts as offline, so writes and requests are queued; without a bus
// nothing takes them off the queue.
class Drivers : public ::testing::Test {
protected:
    LogCapture log;
    // Runs before each test. The mirror and flag tests expect a queue count of 0 at their end, so
    // they have to start from an empty queue.
    void SetUp() override { sdomgr_Init(); }
};

// The five motor-type devices share one layout: status X+1, configuration X+2.
#define MOTOR_MIRRORS(prefix, status)                                                                        \
    {GETTER(prefix##_State), status, 2, 1}, {GETTER(prefix##_Current), status, 3, 2},                         \
        {GETTER(prefix##_Duty_Cycle), status, 7, 2}
// The last row belongs to the configuration object, hence status + 1: for the vacuum, 0x3041
// becomes 0x3042, subindex 7. The other rows read the status object itself.
#define MOTOR_REFRESHES(prefix, status)                                                                      \
    {GETTER(prefix##_Current_Raw), status, 4, 2}, {GETTER(prefix##_Current_Offset), status, 5, 2},           \
        {GETTER(prefix##_Clipped_Pulses), status, 8, 2},                                                     \
        {GETTER(prefix##_Clipped_Pulses_Current_Limit_Threshold), status, 9, 2},                             \
        {GETTER(prefix##_Clipped_Pulses_Short_Threshold), status, 11, 2},                                    \
        {GETTER(prefix##_Battery_Voltage), status + 1, 7, 2}

// Each row gives the getter, the object index, the subindex and the size in bytes, which is 1 for
// the u8 getters and 2 for the u16 ones. A new mirror getter needs a row here to be covered.
const std::vector<Getter> &mirrors() {
    static const std::vector<Getter> rows = {
        MOTOR_MIRRORS(IL_Motor, 0x3001),
        {GETTER(IL_Motor_Output_Voltage), 0x3001, 14, 2},
        MOTOR_MIRRORS(IL_Vac, 0x3041),
        {GETTER(IL_Vac_Output_Voltage), 0x3041, 14, 2},
        MOTOR_MIRRORS(IL_DPump, 0x3091),
        {GETTER(IL_DPump_Output_Voltage), 0x3091, 14, 2},
        MOTOR_MIRRORS(IL_BWPump, 0x30B1),
        MOTOR_MIRRORS(IL_H2OPump, 0x3921),
        {GETTER(IL_H2OPump_Output_Voltage), 0x3921, 14, 2},
        {GETTER(IL_Valve_State), 0x3051, 2, 1},
        {GETTER(IL_Valve_Current), 0x3051, 3, 2},
        {GETTER(IL_Actuator_State), 0x3021, 2, 1},
        {GETTER(IL_Actuator_Direction), 0x3021, 3, 1},
        {GETTER(IL_Actuator_Position), 0x3021, 4, 1},
        {GETTER(IL_Actuator_Current), 0x3021, 5, 2},
        {GETTER(IL_Actuator_Duty_Cycle), 0x3021, 8, 2},
        {GETTER(detperiph_Potentiometer), 0x3083, 2, 2},
    };
    return rows;
}

// Same columns as the mirror table, and here each value is two bytes wide. A getter that moves
// from mirror to refresh has to move between the tables too, since one test expects no upload and
// the other expects one.
const std::vector<Getter> &refreshes() {
    static const std::vector<Getter> rows = {
        MOTOR_REFRESHES(IL_Motor, 0x3001),
        {GETTER(IL_Motor_Current_Average), 0x3001, 6, 2},
        {GETTER(IL_Motor_Current_Threshold), 0x3002, 1, 2},
        MOTOR_REFRESHES(IL_Vac, 0x3041),
        {GETTER(IL_Vac_Current_Limit_Threshold), 0x3042, 1, 2},
        MOTOR_REFRESHES(IL_DPump, 0x3091),
        {GETTER(IL_DPump_Current_Average), 0x3091, 6, 2},
        MOTOR_REFRESHES(IL_BWPump, 0x30B1),
        MOTOR_REFRESHES(IL_H2OPump, 0x3921),
        {GETTER(IL_H2OPump_Current_Average), 0x3921, 6, 2},
        {GETTER(IL_Valve_Current_Raw), 0x3051, 4, 2},
        {GETTER(IL_Valve_Current_Offset), 0x3051, 5, 2},
        {GETTER(IL_Actuator_Current_Raw), 0x3021, 6, 2},
        {GETTER(IL_Actuator_Current_Offset), 0x3021, 7, 2},
        {GETTER(IL_Actuator_Clipped_Pulses), 0x3021, 9, 2},
        {GETTER(IL_Actuator_Current_Threshold), 0x3022, 1, 2},
        {GETTER(IL_Actuator_Current_Stall_Time), 0x3022, 2, 2},
    };
    return rows;
}

// The queue is counted after the whole table has run, so a single getter that asked for an upload
// would fail the test.
TEST_F(Drivers, MirrorGettersReturnTheLocalCopyAndQueueNothing) {
    expect_mirror_getters(mirrors());
    EXPECT_EQ(queued(), 0);
}

TEST_F(Drivers, RefreshGettersQueueOneUploadEachAndReturnTheCopyAsItIsNow) {
    expect_upload_getters(refreshes());
}

// One single-bit getter together with the status byte and the bit it should report.
struct Flag {
    const char *name;
    // Returns unsigned so that the result compares with 1u and 0u without a signed mismatch; the
    // int of a getter is converted on the way.
    std::function<unsigned()> get;
    uint16_t index;
    uint8_t subindex;
    int bit;
};

// Checks each flag with two opposite bytes. For bit 4 these are 0x10, where only that bit is set,
// and 0xEF, where only that bit is clear, so a getter that reads a neighbouring bit or the whole
// byte fails.
TEST_F(Drivers, FlagGettersReadTheirBitOfTheStatusByte) {
    const Flag rows[] = {
        {GETTER(IL_Motor_Is_Running), 0x3001, 1, 0},   {GETTER(IL_Vac_Running), 0x3041, 1, 0},
        {GETTER(IL_DPump_Running), 0x3091, 1, 0},      {GETTER(IL_BWPump_Running), 0x30B1, 1, 0},
        {GETTER(IL_H2OPump_Running), 0x3921, 1, 0},    {GETTER(IL_Valve_Is_Open), 0x3051, 1, 0},
        {GETTER(IL_Actuator_Moving), 0x3021, 1, 0},    {GETTER(IL_Actuator_Timed_Out), 0x3021, 1, 2},
        {GETTER(IL_Actuator_Is_Stalling), 0x3021, 1, 3}, {GETTER(IL_Actuator_Stalled), 0x3021, 1, 4},
        {GETTER(IL_Actuator_Breaker_Tripped), 0x3021, 1, 7}, {GETTER(detperiph_Float_Switch_Raw), 0x3083, 1, 5},
        {GETTER(detperiph_Float_Switch), 0x3083, 1, 6}, {GETTER(detperiph_Tank_Is_Empty), 0x3083, 1, 7},
    };
    for (const Flag &row : rows) {
        local_write(row.index, row.subindex, 1, 1u << row.bit);
        EXPECT_EQ(row.get(), 1u) << row.name;
        local_write(row.index, row.subindex, 1, 0xFFu & ~(1u << row.bit));
        EXPECT_EQ(row.get(), 0u) << row.name;
    }
    EXPECT_EQ(queued(), 0);
}

// The status-to-fault map: per family, the fault bit each status bit sets (N: none).
constexpr int N = -1;
// Differs from the map of the other motors only at bit 7, which here means VOLTAGE_LOSS and there
// BREAKER_TRIPPED.
constexpr int kScrubMotorMap[8] = {N, CURRENT_LIMIT, OPEN_LOAD, OVER_CURRENT_1, OVER_CURRENT_2, SHORT_FET,
                                   SHORTED_LOAD, VOLTAGE_LOSS};
constexpr int kMotorMap[8] = {N, CURRENT_LIMIT, OPEN_LOAD, OVER_CURRENT_1, OVER_CURRENT_2, SHORT_FET,
                              SHORTED_LOAD, BREAKER_TRIPPED};
// Four of the fault positions have no meaning for the valve, so setting bit 3, 4, 6 or 7 must
// leave the fault word empty.
constexpr int kValveMap[8] = {N, CURRENT_LIMIT, OPEN_LOAD, N, N, SHORT_FET, N, N};
// The order is not that of the motors: OPEN_LOAD sits at bit 1 here and at bit 2 there. The table
// is written out apart from the driver's own map, so a change to either one alone fails the test.
constexpr int kActuatorMap[8] = {N, OPEN_LOAD, TIMED_OUT, STALLING, STALLED, SHORT_FET, N, BREAKER_TRIPPED};

struct Family {
    const char *name;
    std::function<IL_Fault_Flags_t()> fault_status;
    uint16_t index; // status object, subindex 1
    // Points to eight entries, one for each status bit; the test loop reads all of them.
    const int *map;
};

// Tries each status bit alone, then all together, then none, for each family.
TEST_F(Drivers, StatusBitsMapToFaultBitsForEveryDeviceFamily) {
    const Family families[] = {
        {"scrub motor", IL_Motor_Fault_Status, 0x3001, kScrubMotorMap},
        {"vacuum", IL_Vac_Fault_Status, 0x3041, kMotorMap},
        {"detergent pump", IL_DPump_Fault_Status, 0x3091, kMotorMap},
        {"scrub controller watering pump", IL_BWPump_Fault_Status, 0x30B1, kMotorMap},
        {"watering node pump", IL_H2OPump_Fault_Status, 0x3921, kMotorMap},
        {"valve", IL_Valve_Fault_Status, 0x3051, kValveMap},
        {"actuator", IL_Actuator_Fault_Status, 0x3021, kActuatorMap},
    };
    for (const Family &family : families) {
        // Collects the faults of the single bits, to compare with the full status byte later.
        uint64_t all = 0;
        for (int bit = 0; bit < 8; ++bit) {
            // N has to be sorted out before the shift, because shifting by -1 is undefined.
            const uint64_t expected = family.map[bit] == N ? 0 : 1ull << family.map[bit];
            all |= expected;
            local_write(family.index, 1, 1, 1u << bit);
            EXPECT_EQ(whole(family.fault_status()), expected) << family.name << " status bit " << bit;
        }
        // With all bits set the word must be exactly the union: for the valve, bits 6, 7 and 9,
        // which is 0x2C0.
        local_write(family.index, 1, 1, 0xFF);
        EXPECT_EQ(whole(family.fault_status()), all) << family.name;
        // Coming right after 0xFF, this shows that no fault is carried over from the previous
        // reading.
        local_write(family.index, 1, 1, 0);
        EXPECT_EQ(IL_Fault_Flags_Is_Clear(family.fault_status()), 1) << family.name;
    }
}

TEST_F(Drivers, StatusByteExamples) {
    // 0x81 is bits 0 and 7. Bit 0 only reports running, so a single fault remains, and the same
    // byte means a different fault for the scrub motor below.
    local_write(0x3041, 1, 1, 0x81);
    EXPECT_EQ(IL_Vac_Running(), 1);
    EXPECT_EQ(whole(IL_Vac_Fault_Status()), 1ull << BREAKER_TRIPPED);
    local_write(0x3001, 1, 1, 0x81);
    EXPECT_EQ(whole(IL_Motor_Fault_Status()), 1ull << VOLTAGE_LOSS);

    // 0x14 is bits 2 and 4, so two faults are reported together while the moving bit stays 0.
    local_write(0x3021, 1, 1, 0x14);
    EXPECT_EQ(IL_Actuator_Timed_Out(), 1);
    EXPECT_EQ(IL_Actuator_Stalled(), 1);
    EXPECT_EQ(IL_Actuator_Moving(), 0);
    EXPECT_EQ(whole(IL_Actuator_Fault_Status()), 1ull << TIMED_OUT | 1ull << STALLED);
}

// One driver call with the log lines it must write; an empty list means it must write none.
struct Command {
    const char *name;
    std::function<void()> call;
    std::vector<std::string> lines; // debug lines, in order
};

TEST_F(Drivers, CommandsLogTheirDebugLines) {
    // The numbers show the scaling: a delay of 30 prints as 3.0s, 505 as 5.05V and a speed of 1099
    // as 109.9%. Run times are cut to whole seconds, so 30999 ms gives 30s and 65535, clamped to
    // 32767, gives 32s. The two spaces before 0.5% come from the field width of four.
    const Command rows[] = {
        {"IL_Motor_Turn_On", [] { IL_Motor_Turn_On(2400); }, {"turn scrub motor on, 24.00V"}},
        {"IL_Motor_Turn_Off", [] { IL_Motor_Turn_Off(); }, {"turn scrub motor off now"}},
        {"IL_Vac_Turn_On", [] { IL_Vac_Turn_On(2400); }, {"turn vac on, 24.00V"}},
        {"IL_Vac_Turn_Off", [] { IL_Vac_Turn_Off(30, 2400); }, {"turn vac off in 3.0s, 24.00V"}},
        {"IL_DPump_Turn_On", [] { IL_DPump_Turn_On(505); }, {"turn detergent pump on, 5.05V"}},
        {"IL_DPump_Turn_Off", [] { IL_DPump_Turn_Off(0, 0); }, {"turn detergent pump off in 0.0s, 0.00V"}},
        {"IL_H2OPump_Turn_On", [] { IL_H2OPump_Turn_On(1200); }, {"turn abw pump on, 12.00V"}},
        {"IL_H2OPump_Turn_Off", [] { IL_H2OPump_Turn_Off(); }, {"turn abw pump off"}},
        {"IL_BWPump_Turn_On", [] { IL_BWPump_Turn_On(2800); }, {}},
        {"IL_BWPump_Turn_Off", [] { IL_BWPump_Turn_Off(0, 0); }, {}},
        {"IL_Valve_Open", [] { IL_Valve_Open(true); }, {}},
        {"IL_Actuator_Run_Retract_Limit", [] { IL_Actuator_Run_Retract_Limit(700); },
         {"retract actuator at 70.0% speed for up to 16s"}},
        {"IL_Actuator_Run_Extend_Limit", [] { IL_Actuator_Run_Extend_Limit(5); },
         {"extend actuator at  0.5% speed for up to 16s"}},
        {"IL_Actuator_Run", [] { IL_Actuator_Run(ACT_DIRECTION_EXTEND, 1099, 30999); },
         {"extend actuator at 109.9% speed for up to 30s"}},
        {"IL_Actuator_Run clamped", [] { IL_Actuator_Run(ACT_DIRECTION_EXTEND, 500, 65535); },
         {"extend actuator at 50.0% speed for up to 32s"}},
        {"IL_Actuator_Stop", [] { IL_Actuator_Stop(); }, {"stop actuator"}},
        {"settings", [] {
             IL_Vac_Battery_Voltage_Set(2400);
             IL_Actuator_Voltage_Target_Set(2400);
         },
         {}},
    };
    for (const Command &row : rows) {
        log.clear();
        // Nothing takes requests off the queue here, so the count keeps growing from row to row
        // and only the increase tells whether this call was queued.
        const int before = queued();
        row.call();
        EXPECT_GT(queued(), before) << row.name << ": handed to the CAN manager";
        std::vector<std::string> expected;
        for (const std::string &line : row.lines)
            expected.push_back(line);
        // Compares the whole list, so an extra line fails as well as a missing one.
        EXPECT_EQ(log.texts(), expected) << row.name;
        for (const LogRecord &record : log.records())
            EXPECT_EQ(record.priority, LOG_DEBUG) << row.name;
    }
}

} // namespace

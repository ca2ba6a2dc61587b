// The recording fake under the real device drivers: driver commands recorded as object writes with
// their exact bytes, refresh getters recording an upload only while the node counts as online,
// completions fired by the test reaching destinations and callbacks in queue order, and the
// refusals the real manager makes (ids outside the table, offline nodes, a full queue).
#include "canfake.h"

#include "canopen.h"
#include "detperiph.h"
#include "il_actuator.h"
#include "il_motor.h"
#include "il_valve.h"
#include "log.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The fake's state is global to the program, so each test resets it first; otherwise records, node
// states and pending transfers would leak from one test into the next.
class CanFake : public ::testing::Test {
protected:
    LogCapture log;
    void SetUp() override { canfake_Reset(); }
};

struct CommandCase {
    const char *name;
    std::function<void()> command;
    int id;
    Bytes bytes;
    // An empty string makes the test demand a completely empty log, not just the absence of one
    // line.
    const char *debug_line; // "" when the command logs nothing
};

// Runs each command while the start-up grace is still going, so no write is refused as offline.
// Multi-byte values are expected low byte first: 2400 is 0x0960 and is recorded as 0x60, 0x09, and
// 1200 is 0x04B0, recorded as 0xB0, 0x04. In the vacuum's off command the last byte, 25, is the
// delay in tenths of a second, logged as 2.5s.
TEST_F(CanFake, DriverCommandsAreRecordedAsWritesWithTheirBytes) {
    const CommandCase cases[] = {
        {"vac on", [] { IL_Vac_Turn_On(2400); }, 58, {1, 0x60, 0x09, 0}, "turn vac on, 24.00V"},
        {"vac off", [] { IL_Vac_Turn_Off(25, 1200); }, 58, {2, 0xB0, 0x04, 25}, "turn vac off in 2.5s, 12.00V"},
        {"scrub motor on", [] { IL_Motor_Turn_On(2400); }, 11, {0x60, 0x09}, "turn scrub motor on, 24.00V"},
        {"scrub motor off", [] { IL_Motor_Turn_Off(); }, 11, {0, 0}, "turn scrub motor off now"},
        {"watering pump off", [] { IL_BWPump_Turn_Off(10, 500); }, 116, {2, 0xF4, 0x01, 10}, ""},
        {"actuator retract", [] { IL_Actuator_Run(ACT_DIRECTION_RETRACT, 500, 40000); }, 32,
         {0xF4, 0x01, 0xFF, 0xFF}, "retract actuator at 50.0% speed for up to 32s"},
        {"actuator stop", [] { IL_Actuator_Stop(); }, 31, {1, 0, 0, 0}, "stop actuator"},
        {"valve open", [] { IL_Valve_Open(true); }, 78, {1}, ""},
        {"vac threshold", [] { EXPECT_EQ(IL_Vac_Current_Threshold_Set(0x1234), 1); }, 70, {0x34, 0x12}, ""},
    };
    for (const CommandCase &c : cases) {
        // Emptied for each case so that exactly one operation must be there afterwards; the
        // pending queue is left to grow.
        canfake_Ops_Clear();
        log.clear();
        c.command();
        const std::vector<canfake_Op_t> ops = canfake_Ops();
        // An assertion that stops the test, because ops[0] is read right after it.
        ASSERT_EQ(ops.size(), 1u) << c.name;
        EXPECT_EQ(ops[0].kind, CANFAKE_WRITE) << c.name;
        EXPECT_EQ(ops[0].id, c.id) << c.name;
        EXPECT_EQ(ops[0].node, canmgr_Object_Table[c.id].node) << c.name;
        EXPECT_EQ(ops[0].bytes, c.bytes) << c.name;
        if (*c.debug_line)
            EXPECT_TRUE(log.contains(LOG_DEBUG, c.debug_line)) << c.name;
        else
            EXPECT_TRUE(log.texts().empty()) << c.name;
    }
    // One transfer for each of the nine cases: clearing the record did not remove them from the
    // queue.
    EXPECT_EQ(canfake_Pending_Count(), 9);
}

TEST_F(CanFake, MirrorGettersReadWhatTheTestSet) {
    canfake_Object_Set_U16(91, 735);   // detergent knob, 0x3083/2
    // 0x80 sets bit 7 alone, so the tank getter must give 1 while the float switch, bit 6, gives
    // 0. This catches a getter reading the wrong bit.
    canfake_Object_Set(90, {0x80});    // tank empty
    canfake_Object_Set(60, {MOTOR_RUNNING});
    EXPECT_EQ(detperiph_Potentiometer(), 735);
    EXPECT_EQ(detperiph_Tank_Is_Empty(), 1);
    EXPECT_EQ(detperiph_Float_Switch(), 0);
    EXPECT_EQ(IL_Vac_State(), MOTOR_RUNNING);
    // These getters read the local copy only; an upload request would show up as a recorded
    // operation.
    EXPECT_TRUE(canfake_Ops().empty());
}

// Follows one getter through the offline rule. The record is not cleared between steps, so the
// expected request counts add up: 1 in the grace, still 1 through both offline steps, then 2 once
// the node is operational.
TEST_F(CanFake, RefreshGetterRequestsOnlyWhileTheNodeIsOnline) {
    canfake_Object_Set_U16(62, 321); // the vacuum's raw current (status 4)
    struct Step {
        const char *name;
        int grace_expired;
        int state;
        int offline;
        int requests; // total after the call
    };
    const Step steps[] = {
        {"during the grace", 0, CANMGR_NMT_UNKNOWN, 0, 1},
        {"after the grace, node silent", 1, CANMGR_NMT_UNKNOWN, 1, 1},
        {"after the grace, pre-operational", 1, CANMGR_NMT_PREOPERATIONAL, 1, 1},
        {"after the grace, operational", 1, CANMGR_NMT_OPERATIONAL, 0, 2},
    };
    for (const Step &s : steps) {
        canfake_Grace_Expired_Set(s.grace_expired);
        canfake_Node_State_Set(cCANOPEN_NODE_ID_SCRUB_CONTROLLER, s.state);
        // None of the queued uploads is completed in this test, so the value stays what
        // canfake_Object_Set_U16 put in the mirror.
        EXPECT_EQ(IL_Vac_Current_Raw(), 321) << s.name; // the copy as it is now, requested or not
        EXPECT_EQ(canfake_Request_Count(62), s.requests) << s.name;
        EXPECT_EQ(canmgr_Offline_Check(cCANOPEN_NODE_ID_SCRUB_CONTROLLER), s.offline) << s.name;
    }
    // A command to an offline node is lost; nothing recorded.
    canfake_Node_State_Set(cCANOPEN_NODE_ID_SCRUB_CONTROLLER, CANMGR_NMT_STOPPED);
    // The grace is still expired from the last step, so the stopped state is enough to make the
    // node offline for the command below.
    canfake_Ops_Clear();
    IL_Vac_Turn_On(2400);
    EXPECT_TRUE(canfake_Writes(58).empty());
}

struct Completion {
    uint16_t index;
    uint8_t subindex;
    int result;
};
// Global because the completion callback is a plain function pointer and cannot carry a capture;
// the test that counts completions clears it first.
std::vector<Completion> g_completions;
void on_done(uint16_t index, uint8_t subindex, int result) {
    g_completions.push_back({index, subindex, result});
}

TEST_F(CanFake, CompletionsReachDestinationAndCallbackOldestFirst) {
    g_completions.clear();
    // Filled with 0xEE so that a copy made before the completion would be noticed.
    uint8_t fetched[2] = {0xEE, 0xEE};
    const uint8_t stall[4] = {0x10, 0, 0, 0}; // row 71 is 4 bytes
    ASSERT_EQ(canmgr_Object_Request_Callback(70, fetched, on_done), 1);
    ASSERT_EQ(canmgr_Object_Write_Callback(71, stall, on_done), 1);
    // A null destination is allowed: on success the value would go to the mirror alone.
    ASSERT_EQ(canmgr_Object_Request_Callback(73, nullptr, on_done), 1);
    EXPECT_EQ(fetched[0], 0xEE); // nothing before the completion

    // The bytes are given low byte first, so 0x34, 0x12 has to read back as 0x1234 from both the
    // destination and the mirror.
    EXPECT_EQ(canfake_Complete(CANFAKE_SUCCESS, {0x34, 0x12}), 70);
    EXPECT_EQ(fetched[0], 0x34);
    EXPECT_EQ(fetched[1], 0x12);
    // This getter also queues a refresh of row 70 behind 71 and 73, which is why a fourth
    // completion is needed at the end.
    EXPECT_EQ(IL_Vac_Current_Limit_Threshold(), 0x1234); // the mirror holds the uploaded value
    uint8_t mirror[2] = {};
    canmgr_Object_Read(70, mirror);
    EXPECT_EQ(mirror[0] | mirror[1] << 8, 0x1234);

    EXPECT_EQ(canfake_Complete(CANFAKE_FAILURE), 71);
    // Set after the request was queued and before it fails, so reading 0x0505 back shows that the
    // failure left the mirror alone.
    canfake_Object_Set_U16(73, 0x0505);
    EXPECT_EQ(canfake_Complete(CANFAKE_FAILURE), 73);
    canmgr_Object_Read(73, mirror);
    EXPECT_EQ(mirror[0] | mirror[1] << 8, 0x0505); // a failed upload changes nothing

    const canmgr_Object_t &r70 = canmgr_Object_Table[70];
    const canmgr_Object_t &r71 = canmgr_Object_Table[71];
    const canmgr_Object_t &r73 = canmgr_Object_Table[73];
    // Stops the test on a wrong count, since the next lines index three entries. Their order, 70,
    // 71, 73, is the order of queueing, with downloads and uploads sharing one queue.
    ASSERT_EQ(g_completions.size(), 3u);
    EXPECT_EQ(g_completions[0].index, r70.index);
    EXPECT_EQ(g_completions[0].subindex, r70.subindex);
    EXPECT_EQ(g_completions[0].result, 0);
    EXPECT_EQ(g_completions[1].subindex, r71.subindex);
    EXPECT_EQ(g_completions[1].result, 1);
    EXPECT_EQ(g_completions[2].subindex, r73.subindex);
    EXPECT_EQ(g_completions[2].result, 1);
    // The getter above queued one more upload of 70; after it nothing is pending.
    EXPECT_EQ(canfake_Complete(CANFAKE_SUCCESS), 70);
    // With nothing pending the call returns -1 and runs no callback.
    EXPECT_EQ(canfake_Complete(CANFAKE_SUCCESS), -1);
    EXPECT_EQ(g_completions.size(), 3u); // that upload had no callback
}

TEST_F(CanFake, IdOutsideTheTableIsRefusedWithTheManagersLine) {
    const uint8_t bytes[4] = {1, 2, 3, 4};
    uint8_t dst[4] = {9, 9, 9, 9};
    // The two ids lie just outside the table at either end: valid ids run from 0 to
    // CANMGR_OBJECT_COUNT - 1.
    for (int id : {-1, static_cast<int>(CANMGR_OBJECT_COUNT)}) {
        log.clear();
        EXPECT_EQ(canmgr_Object_Write(id, bytes), 0);
        EXPECT_EQ(canmgr_Object_Request(id, dst), 0);
        canmgr_Object_Read(id, dst);
        canmgr_Object_Write_Local(id, bytes);
        const std::string line = "canmgr: CAN object id " + std::to_string(id) + " is not in the object table";
        const std::vector<LogRecord> records = log.records();
        // One line for each of the four calls above, so every entry point must report the id
        // exactly once.
        ASSERT_EQ(records.size(), 4u) << id;
        for (const LogRecord &rec : records) {
            EXPECT_EQ(rec.priority, LOG_ERR);
            EXPECT_EQ(rec.text, line);
        }
    }
    // Still the initial 9: neither the refused request nor the refused read wrote to the buffer.
    EXPECT_EQ(dst[0], 9);
    EXPECT_TRUE(canfake_Ops().empty());
    EXPECT_EQ(canfake_Pending_Count(), 0);
}

int g_full_calls;
void on_full(int full) {
    // Adds the argument instead of counting calls; since the fake passes 1, the sum equals the
    // number of calls and would also expose a different argument.
    g_full_calls += full;
}

TEST_F(CanFake, OfflineAndFullQueueRefusalsFollowTheManager) {
    const uint8_t alive = 1;
    const uint8_t volts[2] = {0x10, 0x27};
    // The reset left all nodes unknown, so ending the grace is enough to take them offline.
    canfake_Grace_Expired_Set(1); // every node silent, so offline
    // Three refusal cases in a row: the keep-alive without a callback is refused, with a callback
    // it goes out, and another id of the pack is refused even with a callback.
    EXPECT_EQ(canmgr_Object_Write(CANMGR_ID_LION_PACK_KEEP_ALIVE, &alive), 0);
    EXPECT_EQ(canmgr_Object_Write_Callback(CANMGR_ID_LION_PACK_KEEP_ALIVE, &alive, on_done), 1);
    EXPECT_EQ(canmgr_Object_Write_Callback(CANMGR_ID_LION_PACK_VOLTAGE, volts, on_done), 0);
    EXPECT_EQ(canfake_Writes(CANMGR_ID_LION_PACK_KEEP_ALIVE), (std::vector<Bytes>{{1}}));

    g_full_calls = 0;
    canmgr_Queue_Full_Callback_Set(on_full);
    canfake_Queue_Full_Set(1);
    canfake_Ops_Clear();
    // Being exempt, this write gets past the offline check and is stopped by the full queue, which
    // makes it the single call that on_full sees.
    EXPECT_EQ(canmgr_Object_Write_Callback(CANMGR_ID_LION_PACK_KEEP_ALIVE, &alive, nullptr), 0);
    EXPECT_EQ(canmgr_Object_Request(CANMGR_ID_LION_PACK_KEEP_ALIVE, nullptr), 0); // offline: refused first
    // With the node online, the request below is refused by the full queue instead of the offline
    // check, and still without a call to on_full.
    canfake_Node_State_Set(cCANOPEN_NODE_ID_LION_PACK_BMS, CANMGR_NMT_OPERATIONAL);
    EXPECT_EQ(canmgr_Object_Request(CANMGR_ID_LION_PACK_VOLTAGE, nullptr), 0);
    EXPECT_EQ(g_full_calls, 1); // only the write tells the queue-full callback
    EXPECT_TRUE(canfake_Ops().empty());
}

std::vector<uint8_t> g_operational;
void on_operational(uint8_t node) {
    g_operational.push_back(node);
}

TEST_F(CanFake, NodeStatesAndNmtCommands) {
    g_operational.clear();
    EXPECT_EQ(canmgr_Node_State(cCANOPEN_NODE_ID_IONYX), CANMGR_NMT_UNKNOWN);
    // Node 200 lies beyond the fake's 128 states and has to read as unknown.
    EXPECT_EQ(canmgr_Node_State(200), CANMGR_NMT_UNKNOWN);
    canmgr_Node_Operational_Callback_Set(on_operational);
    canfake_Node_Operational(cCANOPEN_NODE_ID_IONYX);
    EXPECT_EQ(canmgr_Node_State(cCANOPEN_NODE_ID_IONYX), CANMGR_NMT_OPERATIONAL);
    EXPECT_EQ(g_operational, (std::vector<uint8_t>{cCANOPEN_NODE_ID_IONYX}));

    // Set to 1 first so that the 0 checked below can only come from entering pre-operational.
    canmgr_Auto_Start_Set(1);
    canmgr_NMT_Send(cCANOPEN_NODE_ID_IONYX, CANMGR_NMT_STOPPED);
    canmgr_NMT_Reset(cCANOPEN_NODE_ID_SPE_CHARGER);
    canmgr_Enter_Preoperational();
    const std::vector<canfake_Op_t> ops = canfake_Ops();
    // Auto-start and the node report before it are not recorded, leaving the two NMT commands and
    // the pre-operational entry, in call order.
    ASSERT_EQ(ops.size(), 3u);
    EXPECT_EQ(ops[0].kind, CANFAKE_NMT);
    EXPECT_EQ(ops[0].node, cCANOPEN_NODE_ID_IONYX);
    EXPECT_EQ(ops[0].state, CANMGR_NMT_STOPPED);
    EXPECT_EQ(ops[1].node, cCANOPEN_NODE_ID_SPE_CHARGER);
    EXPECT_EQ(ops[1].state, CANOPEN_NMT_RESET_NODE);
    EXPECT_EQ(ops[2].kind, CANFAKE_ENTER_PREOPERATIONAL);
    EXPECT_EQ(canfake_Auto_Start(), 0);
    // This board's own state follows its command at once, unlike that of the remote node checked
    // next.
    EXPECT_EQ(canmgr_Node_State(cCANOPEN_NODE_ID_USER_INTERFACE), CANMGR_NMT_PREOPERATIONAL);
    // The node keeps its recorded state until it reports another.
    EXPECT_EQ(canmgr_Node_State(cCANOPEN_NODE_ID_IONYX), CANMGR_NMT_OPERATIONAL);
}

} // namespace

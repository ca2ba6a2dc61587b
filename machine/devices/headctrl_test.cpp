// Head control and the actuator access over the recording fake of the CAN manager: every move
// shows up as the exact SDO writes queued, in order, so the state x target table is checked
// against what would go to the scrub controller.
#include "headctrl.h"

#include "actcontrol.h"
#include "canfake.h"
#include "clock.h"
#include "event.h"
#include "fault.h"
#include "swtimer.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Writes = std::vector<std::string>;

// writes() names a queued write by these ids; one that matches none of the known ids prints as "id
// 500" and fails the comparison.
enum {
    ID_ACTUATOR_STATUS = 33,    // 0x3021/1 of the down-pressure actuator driver
    ID_CURRENT_THRESHOLD = 42,  // 0x3022/1
    ID_STALL_TIME = 43,         // 0x3022/2
};

// The queued writes as "run 5", "speed 950", "threshold 500", "stall 500".
Writes writes()
{
    Writes out;
    for (const canfake_Op_t &op : canfake_Ops()) {
        if (op.kind != CANFAKE_WRITE) {
            out.push_back("other " + std::to_string(op.id));
            continue;
        }
        // Objects longer than one byte arrive low byte first: B6 03 gives 0xB6 | 0x03 << 8 = 182 +
        // 768 = 950.
        const unsigned value = op.bytes.size() == 1 ? op.bytes[0] : op.bytes[0] | op.bytes[1] << 8;
        const char *name = op.id == ACTCONTROL_ID_RUN_TO_POSITION ? "run"
                           : op.id == ACTCONTROL_ID_SPEED         ? "speed"
                           : op.id == ID_CURRENT_THRESHOLD        ? "threshold"
                           : op.id == ID_STALL_TIME               ? "stall"
                                                                  : "id";
        out.push_back(std::string(name) + " " + std::to_string(value));
    }
    return out;
}

void position(uint8_t p) { canfake_Object_Set(ACTCONTROL_ID_POSITION, {p}); }

// Fixture over the fake CAN manager. The head control state, target and suspend flag live for the
// whole process, so they are reset before and after each test; a latched HSM_FAULT would otherwise
// reach the next one.
class HeadCtrl : public ::testing::Test {
protected:
    LogCapture log;

    void SetUp() override
    {
        clock_Fake_Enable(1000ull * 1000000ull);
        swtimer_Init();
        canfake_Reset();
        fault_Reset();
        headctrl_Reset();
    }
    void TearDown() override
    {
        fault_Reset();
        headctrl_Reset();
        clock_Fake_Disable();
        event_Store_Free();
    }

    // Brings the machine into a state through its own transitions, then forgets the writes.
    void reach(int state)
    {
        // Expects a machine fresh from headctrl_Reset(): HSM_START_UP, target TRANSPORT, no
        // suspend. With position 3 the start-up pass then ends in HSM_TRANSPORT without queuing a
        // move.
        position(3);
        if (state != HSM_START_UP)
            HeadCtrl_Task(); // transport
        switch (state) {
        case HSM_READY:
        case HSM_SCRUB_LOW:
        case HSM_SCRUB_HIGH:
            // One pass is enough even for the scrub states, since HSM_TRANSPORT queues the ready
            // and the scrub move together.
            headctrl_Target_Set(state == HSM_READY ? HEAD_TARGET_READY
                                : state == HSM_SCRUB_LOW ? HEAD_TARGET_SCRUB_LOW
                                                         : HEAD_TARGET_SCRUB_HIGH);
            HeadCtrl_Task();
            break;
        case HSM_PAD_CHANGE:
        case HSM_PAD_CHANGE_EXIT:
            headctrl_Target_Set(HEAD_TARGET_PAD_CHANGE);
            HeadCtrl_Task();
            if (state == HSM_PAD_CHANGE_EXIT) {
                // The exit state lasts until position 3 is reported, so 1 keeps it from ending on
                // the next pass.
                position(1);
                headctrl_Target_Set(HEAD_TARGET_TRANSPORT);
                HeadCtrl_Task();
            }
            break;
        case HSM_SUSPEND:
            headctrl_Suspend(1);
            HeadCtrl_Task();
            // Cleared after the pass: the state stays HSM_SUSPEND until the task runs again, and
            // the test then decides whether the flag is set for that run.
            headctrl_Suspend(0);
            break;
        // HSM_START_UP and HSM_TRANSPORT need nothing more. HSM_FAULT cannot be reached this way
        // and would fail the assertion below.
        default:
            break;
        }
        // A failed ASSERT returns from reach() only; the calling test carries on, with the writes
        // not cleared.
        ASSERT_EQ(headctrl_State(), state);
        canfake_Ops_Clear();
    }
};

// One row of the table: bring the machine into state, apply position, suspended and target, run
// one pass, then compare its writes in order and the state it leaves.
struct Cell {
    const char *name;
    int state;
    uint8_t position;
    int suspended;
    int target;
    Writes expected;
    int next;
};

// Spelled out as numbers rather than built from the header's constants, so a changed speed,
// threshold or position shows up as a failure here.
const Writes kToTransport = {"threshold 500", "speed 950", "run 3"};
const Writes kToReady = {"threshold 500", "speed 950", "run 5"};
// No threshold: the scrub moves write only speed and run, and nothing at all when the head is
// already at 7 or 9.
const Writes kToLow = {"speed 950", "run 7"};
const Writes kToHigh = {"speed 950", "run 9"};
const Writes kToPadChange = {"speed 500", "run 1", "threshold 500"};

// Joins the writes of several moves made in one pass. The left list is taken by value, so the
// shared constants stay unchanged for the other rows.
Writes operator+(Writes a, const Writes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(HeadCtrl, StateByTargetQueuesTheMoveCommandsInOrder)
{
    const Writes stop = {"run 0"};
    // The suspended rows show where each state checks the flag: HSM_READY stops without moving, so
    // its row expects just run 0, while HSM_SCRUB_HIGH with target READY queues the whole ready
    // move and then the stop. In the start-up rows the target plays no part: SCRUB_HIGH at
    // position 3 still gives HSM_TRANSPORT.
    const Cell cells[] = {
        {"start-up, position unknown", HSM_START_UP, 0, 0, HEAD_TARGET_TRANSPORT, Writes{"stall 500"} + kToTransport,
         HSM_TRANSPORT},
        {"start-up, already at transport", HSM_START_UP, 3, 0, HEAD_TARGET_SCRUB_HIGH, {"stall 500"}, HSM_TRANSPORT},
        {"start-up, head at 6", HSM_START_UP, 6, 0, HEAD_TARGET_TRANSPORT, Writes{"stall 500"} + kToReady, HSM_READY},
        {"start-up, suspended", HSM_START_UP, 6, 1, HEAD_TARGET_READY, {}, HSM_START_UP},

        {"suspend, still suspended", HSM_SUSPEND, 5, 1, HEAD_TARGET_SCRUB_HIGH, {}, HSM_SUSPEND},
        {"suspend -> pad change", HSM_SUSPEND, 5, 0, HEAD_TARGET_PAD_CHANGE, kToPadChange, HSM_PAD_CHANGE},
        {"suspend -> transport", HSM_SUSPEND, 5, 0, HEAD_TARGET_TRANSPORT, kToTransport, HSM_TRANSPORT},
        {"suspend -> ready", HSM_SUSPEND, 5, 0, HEAD_TARGET_READY, kToReady, HSM_READY},
        {"suspend -> scrub low", HSM_SUSPEND, 5, 0, HEAD_TARGET_SCRUB_LOW, kToLow, HSM_SCRUB_LOW},
        {"suspend -> scrub high, already there", HSM_SUSPEND, 9, 0, HEAD_TARGET_SCRUB_HIGH, {}, HSM_SCRUB_HIGH},

        {"pad change -> exit", HSM_PAD_CHANGE, 1, 0, HEAD_TARGET_TRANSPORT, kToTransport, HSM_PAD_CHANGE_EXIT},
        {"pad change ignores ready", HSM_PAD_CHANGE, 1, 0, HEAD_TARGET_READY, {}, HSM_PAD_CHANGE},
        {"pad change suspended", HSM_PAD_CHANGE, 1, 1, HEAD_TARGET_TRANSPORT, kToTransport + stop, HSM_SUSPEND},

        {"exit, still between", HSM_PAD_CHANGE_EXIT, 2, 0, HEAD_TARGET_TRANSPORT, {}, HSM_PAD_CHANGE_EXIT},
        {"exit, at transport", HSM_PAD_CHANGE_EXIT, 3, 0, HEAD_TARGET_TRANSPORT, {}, HSM_TRANSPORT},
        {"exit suspended", HSM_PAD_CHANGE_EXIT, 2, 1, HEAD_TARGET_TRANSPORT, stop, HSM_SUSPEND},

        {"transport stays", HSM_TRANSPORT, 3, 0, HEAD_TARGET_TRANSPORT, {}, HSM_TRANSPORT},
        {"transport -> ready", HSM_TRANSPORT, 3, 0, HEAD_TARGET_READY, kToReady, HSM_READY},
        {"transport -> scrub low", HSM_TRANSPORT, 3, 0, HEAD_TARGET_SCRUB_LOW, kToReady + kToLow, HSM_SCRUB_LOW},
        {"transport -> scrub high", HSM_TRANSPORT, 3, 0, HEAD_TARGET_SCRUB_HIGH, kToReady + kToHigh, HSM_SCRUB_HIGH},
        {"transport -> pad change", HSM_TRANSPORT, 3, 0, HEAD_TARGET_PAD_CHANGE, kToPadChange, HSM_PAD_CHANGE},
        {"transport suspended, parked", HSM_TRANSPORT, 3, 1, HEAD_TARGET_TRANSPORT, {}, HSM_SUSPEND},
        {"transport suspended, at top", HSM_TRANSPORT, 1, 1, HEAD_TARGET_TRANSPORT, {}, HSM_SUSPEND},
        {"transport suspended, between", HSM_TRANSPORT, 4, 1, HEAD_TARGET_TRANSPORT, stop, HSM_SUSPEND},
        // The moves of this pass leave the parked head moving: the stop follows them.
        {"transport suspended, moved off", HSM_TRANSPORT, 3, 1, HEAD_TARGET_SCRUB_LOW, kToReady + kToLow + stop,
         HSM_SUSPEND},

        {"ready ignores pad change", HSM_READY, 5, 0, HEAD_TARGET_PAD_CHANGE, {}, HSM_READY},
        {"ready stays", HSM_READY, 5, 0, HEAD_TARGET_READY, {}, HSM_READY},
        {"ready -> transport", HSM_READY, 5, 0, HEAD_TARGET_TRANSPORT, kToTransport, HSM_TRANSPORT},
        {"ready -> scrub low", HSM_READY, 5, 0, HEAD_TARGET_SCRUB_LOW, kToLow, HSM_SCRUB_LOW},
        {"ready -> scrub high", HSM_READY, 5, 0, HEAD_TARGET_SCRUB_HIGH, kToHigh, HSM_SCRUB_HIGH},
        {"ready suspended", HSM_READY, 5, 1, HEAD_TARGET_SCRUB_LOW, stop, HSM_SUSPEND},

        {"low -> ready", HSM_SCRUB_LOW, 7, 0, HEAD_TARGET_READY, kToReady, HSM_READY},
        {"low -> high", HSM_SCRUB_LOW, 7, 0, HEAD_TARGET_SCRUB_HIGH, kToHigh, HSM_SCRUB_HIGH},
        {"low -> transport", HSM_SCRUB_LOW, 7, 0, HEAD_TARGET_TRANSPORT, kToTransport, HSM_TRANSPORT},
        {"low ignores pad change", HSM_SCRUB_LOW, 7, 0, HEAD_TARGET_PAD_CHANGE, {}, HSM_SCRUB_LOW},
        {"low stays", HSM_SCRUB_LOW, 7, 0, HEAD_TARGET_SCRUB_LOW, {}, HSM_SCRUB_LOW},
        {"low suspended", HSM_SCRUB_LOW, 7, 1, HEAD_TARGET_SCRUB_LOW, stop, HSM_SUSPEND},

        {"high -> low", HSM_SCRUB_HIGH, 9, 0, HEAD_TARGET_SCRUB_LOW, kToLow, HSM_SCRUB_LOW},
        {"high -> ready", HSM_SCRUB_HIGH, 9, 0, HEAD_TARGET_READY, kToReady, HSM_READY},
        {"high -> transport", HSM_SCRUB_HIGH, 9, 0, HEAD_TARGET_TRANSPORT, kToTransport, HSM_TRANSPORT},
        {"high ignores pad change", HSM_SCRUB_HIGH, 9, 0, HEAD_TARGET_PAD_CHANGE, {}, HSM_SCRUB_HIGH},
        {"high suspended while moving up", HSM_SCRUB_HIGH, 9, 1, HEAD_TARGET_READY, kToReady + stop, HSM_SUSPEND},
    };
    for (const Cell &c : cells) {
        canfake_Reset();
        headctrl_Reset();
        reach(c.state);
        // Position, target and suspend flag are set after reach(), which uses all three for its
        // own passes.
        position(c.position);
        headctrl_Target_Set(c.target);
        headctrl_Suspend(c.suspended);
        HeadCtrl_Task();
        EXPECT_EQ(writes(), c.expected) << c.name;
        EXPECT_EQ(headctrl_State(), c.next) << c.name;
    }
}

TEST_F(HeadCtrl, EmergencyStopLatchesFaultWithAStopOnEveryPass)
{
    // HSM_START_UP and HSM_SUSPEND send no stop of their own, so the run 0 seen there can come
    // only from the fault state.
    for (int state : {HSM_START_UP, HSM_SUSPEND, HSM_TRANSPORT, HSM_SCRUB_HIGH, HSM_PAD_CHANGE_EXIT}) {
        canfake_Reset();
        headctrl_Reset();
        // Has to come before reach(): with the fault still active its first pass would latch
        // HSM_FAULT.
        fault_Reset();
        reach(state);
        ASSERT_EQ(fault_Set(HEADCTRL_FAULT_ESTOP), 1);
        HeadCtrl_Task();
        EXPECT_EQ(headctrl_State(), HSM_FAULT) << state;
        EXPECT_EQ(writes(), Writes{"run 0"}) << state;

        // Gone from the registry, new targets, suspend: nothing leaves the latch.
        fault_Reset();
        // The stop of the first pass is dropped, so the two passes below account for exactly two
        // stops, one with a new target and one with suspend set.
        canfake_Ops_Clear();
        headctrl_Target_Set(HEAD_TARGET_READY);
        HeadCtrl_Task();
        headctrl_Suspend(1);
        HeadCtrl_Task();
        EXPECT_EQ(headctrl_State(), HSM_FAULT) << state;
        EXPECT_EQ(writes(), (Writes{"run 0", "run 0"})) << state;
    }
}

// Out-of-range targets (the console and the USB link pass theirs unchecked) are ignored; the
// down-pressure levels map to the two scrub targets.
TEST_F(HeadCtrl, TargetSettersKeepToTheDefinedTargets)
{
    const struct {
        const char *name;
        void (*setter)(int);
        int value;
        int target;
    } cases[] = {
        {"set pad change", headctrl_Target_Set, HEAD_TARGET_PAD_CHANGE, HEAD_TARGET_PAD_CHANGE},
        {"set scrub high", headctrl_Target_Set, HEAD_TARGET_SCRUB_HIGH, HEAD_TARGET_SCRUB_HIGH},
        {"set 5", headctrl_Target_Set, 5, HEAD_TARGET_READY},
        {"set 255", headctrl_Target_Set, 255, HEAD_TARGET_READY},
        {"set -1", headctrl_Target_Set, -1, HEAD_TARGET_READY},
        {"set 0x10003", headctrl_Target_Set, 0x10003, HEAD_TARGET_READY},
        {"level 1", headctrl_Target_From_Level, 1, HEAD_TARGET_SCRUB_LOW},
        {"level 2", headctrl_Target_From_Level, 2, HEAD_TARGET_SCRUB_HIGH},
        {"level 0", headctrl_Target_From_Level, 0, HEAD_TARGET_READY},
        {"level 3", headctrl_Target_From_Level, 3, HEAD_TARGET_READY},
    };
    for (const auto &c : cases) {
        // Each row starts from READY, which no accepted value in the table produces, so finding
        // READY afterwards means the value was ignored. 0x10003 is the sharp case: cut to 16 bits
        // it would be 3, SCRUB_LOW.
        headctrl_Target_Set(HEAD_TARGET_READY);
        c.setter(c.value);
        EXPECT_EQ(headctrl_Target(), c.target) << c.name;
    }
}

TEST_F(HeadCtrl, PositionTestsOnTheReportedPosition)
{
    // The rows sit on the limits: 4 is not yet down, 5 is down but not in scrub range, 6 is both.
    // The stalled bit counts only right beside the top, so position 2 with 0x10 passes as top
    // while 3 with 0x10 does not.
    const struct {
        uint8_t position;
        uint8_t actuator_status; // bit 4: stalled
        int top, transport, down, scrub_range;
    } cases[] = {
        {0, 0, 0, 0, 0, 0},    {1, 0, 1, 0, 0, 0}, {2, 0, 0, 0, 0, 0}, {2, 0x10, 1, 0, 0, 0},
        {3, 0x10, 0, 1, 0, 0}, {4, 0, 0, 0, 0, 0}, {5, 0, 0, 0, 1, 0}, {6, 0, 0, 0, 1, 1},
        {9, 0, 0, 0, 1, 1},
    };
    for (const auto &c : cases) {
        position(c.position);
        // Written in every row, zero included, so the stalled bit of one row does not linger into
        // the next.
        canfake_Object_Set(ID_ACTUATOR_STATUS, {c.actuator_status});
        // The cast makes a failure print a number; a uint8_t would be streamed as a character.
        EXPECT_EQ(headctrl_Head_At_Top(), c.top) << int(c.position);
        EXPECT_EQ(headctrl_Head_At_Transport(), c.transport) << int(c.position);
        EXPECT_EQ(headctrl_Head_Down(), c.down) << int(c.position);
        EXPECT_EQ(headctrl_Head_In_Scrub_Range(), c.scrub_range) << int(c.position);
    }
}

TEST_F(HeadCtrl, ActuatorObjectsReadTheMirrorAndQueueWrites)
{
    canfake_Object_Set(ACTCONTROL_ID_STATE, {2});
    canfake_Object_Set(ACTCONTROL_ID_POSITION, {4});
    canfake_Object_Set(ACTCONTROL_ID_POSITION_TARGET, {5});
    EXPECT_EQ(actcontrol_State(), 2);
    EXPECT_EQ(actcontrol_Position(), 4);
    EXPECT_EQ(actcontrol_Position_Target(), 5);

    EXPECT_EQ(actcontrol_Run_To_Position(9), 1);
    actcontrol_Speed_Set(0x1234);
    EXPECT_EQ(canfake_Writes(ACTCONTROL_ID_RUN_TO_POSITION), std::vector<Bytes>{{9}});
    EXPECT_EQ(canfake_Writes(ACTCONTROL_ID_SPEED), (std::vector<Bytes>{{0x34, 0x12}}));

    // Offline scrub controller: dropped, and the result says so.
    canfake_Ops_Clear();
    // With the grace time over and node 2 in state 127, the same kind of write that returned 1
    // above returns 0 and leaves no operation behind.
    canfake_Grace_Expired_Set(1);
    canfake_Node_State_Set(2, 127);
    EXPECT_EQ(actcontrol_Run_To_Position(3), 0);
    EXPECT_TRUE(canfake_Ops().empty());
}

TEST_F(HeadCtrl, SpeedReturnsThePreviousUploadUntilTheTransferCompletes)
{
    canfake_Object_Set_U16(ACTCONTROL_ID_SPEED, 500);
    // Returns the stored value at once and asks for a fresh upload, so the answer is as old as the
    // last finished transfer.
    EXPECT_EQ(actcontrol_Speed(), 500);
    EXPECT_EQ(canfake_Request_Count(ACTCONTROL_ID_SPEED), 1);
    // Finishes the pending upload with 0x03B6 = 950; the result is the id of the completed
    // transfer.
    EXPECT_EQ(canfake_Complete(CANFAKE_SUCCESS, {0xB6, 0x03}), ACTCONTROL_ID_SPEED);
    EXPECT_EQ(actcontrol_Speed(), 950);
    EXPECT_EQ(canfake_Request_Count(ACTCONTROL_ID_SPEED), 2);
}

} // namespace

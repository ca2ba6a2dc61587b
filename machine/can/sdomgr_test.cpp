// The SDO request queue over the virtual bus: retries, the request timeout and late answers,
// inline and pointer writes, clearing, the lockup indicator and the counters.
#include "canlayer_fixture.h"

#include <cstring>

using namespace canlayer_test;

namespace {

const char *const kScrubEntries = R"(
    {"index": "0x3037", "subindex": 1, "type": "u16", "value": "0x1234"},
    {"index": "0x3040", "subindex": 1, "type": "u32", "value": 0},
    {"index": "0x2004", "subindex": 1, "type": "string", "size": 70, "value": ""})";

TEST_F(CanLayer, RequestThatFailsTwiceCallsItsCallbackOnceWithFailure) {
    bring_up();
    start_node(2, kScrubEntries); // without 0x3000: the node aborts every attempt
    ASSERT_EQ(canmgr_Object_Request_Callback(11, nullptr, record_done), 1); // 0x3000/1
    ASSERT_EQ(canmgr_Object_Request_Callback(57, nullptr, record_done), 1); // 0x3037/1 after it
    ASSERT_TRUE(run_until([&] { return has_event("done 3037/1 0"); }));
    EXPECT_EQ(events().events(), (std::vector<std::string>{"done 3000/1 1", "done 3037/1 0"}));
    EXPECT_EQ(next_frame(0x602), "602 [8] 40 00 30 01 00 00 00 00");
    EXPECT_EQ(next_frame(0x602), "602 [8] 40 00 30 01 00 00 00 00");
    EXPECT_EQ(next_frame(0x602), "602 [8] 40 37 30 01 00 00 00 00");
    EXPECT_EQ(sdomgr_Is_Idle(), 1);
}

TEST_F(CanLayer, RetryPendingIsNotIdle) {
    bring_up();
    start_node(2, kScrubEntries);
    ASSERT_EQ(canmgr_Object_Request_Callback(11, nullptr, record_done), 1); // 0x3000/1: aborted
    const size_t from = FrameWatch::instance().count();
    CAN_Task(); // starts the first attempt
    ASSERT_TRUE(FrameWatch::instance().wait_dispatched(0x582, from)); // the node's abort
    CAN_Task(); // handles the first failure and starts nothing
    EXPECT_EQ(sdomgr_Is_Idle(), 0); // the ring is empty, but the retry is pending
    ASSERT_TRUE(run_until([&] { return has_event("done 3000/1 1"); }));
    EXPECT_EQ(sdomgr_Is_Idle(), 0); // the step after the final failure clears the retry count
    CAN_Task();
    EXPECT_EQ(sdomgr_Is_Idle(), 1);
}

// A transfer whose answer does not come within 4000 ms is abandoned: aborted on the bus, no
// callback, and its late answer is neither credited to the next request nor stored.
TEST_F(CanLayer, TransferAbandonedByTheRequestTimeoutIgnoresItsLateAnswer) {
    bring_up();
    start_node(2, kScrubEntries); // keeps the queue working; node 13 is played by the probe
    uint8_t first = 0xEE, second = 0xEE;
    ASSERT_EQ(canmgr_Object_Request_Callback(287, &first, record_done), 1);  // 0x3901/1 of node 13
    ASSERT_EQ(canmgr_Object_Request_Callback(288, &second, record_done), 1); // 0x3901/2 of node 13
    // Only the test moves the stack's alarms from here on, so its own 100 ms SDO timeout stays
    // out of the way.
    cotimer_Stop();
    CAN_Task();
    EXPECT_EQ(next_frame(0x60D), "60D [8] 40 01 39 01 00 00 00 00");
    clock_Fake_Advance_ns(3999ull * 1000000ull);
    CAN_Task(); // nothing yet
    clock_Fake_Advance_ns(1ull * 1000000ull);
    CAN_Task(); // abandons the first and starts the second
    // The next frames to node 13 are the abort of the first and the second's request.
    EXPECT_EQ(next_frame(0x60D), "60D [8] 80 01 39 01 00 00 00 08");
    EXPECT_EQ(next_frame(0x60D), "60D [8] 40 01 39 02 00 00 00 00");

    // The late answer to the first: the stack refuses it for the second, which is tried again.
    ASSERT_EQ(probe->send(testbus_Frame(0x58D, {0x4F, 0x01, 0x39, 0x01, 0xAA, 0, 0, 0})), 0);
    EXPECT_EQ(next_frame(0x60D), "60D [8] 80 01 39 02 00 00 00 08");
    cocan_Frame_t retry{};
    ASSERT_TRUE(run_until([&] { return probe->next(&retry, 0x60D, 0); }));
    EXPECT_EQ(testbus_Text(retry), "60D [8] 40 01 39 02 00 00 00 00");
    ASSERT_EQ(probe->send(testbus_Frame(0x58D, {0x4F, 0x01, 0x39, 0x02, 0xBB, 0, 0, 0})), 0);
    ASSERT_TRUE(run_until([&] { return has_event("done 3901/2 0"); }));

    EXPECT_EQ(events().events(), (std::vector<std::string>{"done 3901/2 0"}));
    EXPECT_EQ(first, 0xEE);
    EXPECT_EQ(second, 0xBB);
    uint8_t local = 0;
    canmgr_Object_Read(287, &local);
    EXPECT_EQ(local, 0); // the late value was not stored under 0x3901/1 either
    canmgr_Object_Read(288, &local);
    EXPECT_EQ(local, 0xBB);
    // A report that names no transfer in progress changes nothing.
    EXPECT_EQ(sdomgr_Transfer_Done(0xFFFFFFFF, 0), 0);
}

TEST_F(CanLayer, WritesUpToFourBytesTravelInlineLongerOnesFromTheCallersBufferWhenTheyStart) {
    bring_up();
    start_node(2, kScrubEntries);
    uint32_t inline_value = 0x11223344;
    char text[6] = "abcde";
    ASSERT_EQ(sdomgr_Add_Write(2, 0x3040, 1, 4, &inline_value, record_done), 1);
    ASSERT_EQ(sdomgr_Add_Write(2, 0x2004, 1, 5, text, record_done), 1);
    inline_value = 0;
    std::memcpy(text, "vwxyz", 5); // still in the queue: the new bytes are what goes out
    ASSERT_TRUE(run_until([&] { return has_event("done 2004/1 0"); }));
    EXPECT_EQ(next_frame(0x602), "602 [8] 23 40 30 01 44 33 22 11");

    uint32_t back_value = 0;
    char back_text[6] = "";
    ASSERT_EQ(sdomgr_Add_Read(2, 0x3040, 1, 4, &back_value, record_done), 1);
    ASSERT_EQ(sdomgr_Add_Read(2, 0x2004, 1, 5, back_text, record_done), 1);
    ASSERT_TRUE(run_until([&] { return event_count("done 2004/1 0") == 2; }));
    EXPECT_EQ(back_value, 0x11223344u);
    EXPECT_STREQ(back_text, "vwxyz");

    // Over 128 bytes: refused without a log line.
    log.clear();
    char big[129] = {};
    EXPECT_EQ(sdomgr_Add_Write(2, 0x2004, 1, 129, big, nullptr), 0);
    EXPECT_EQ(sdomgr_Add_Read(2, 0x2004, 1, 129, big, nullptr), 0);
    EXPECT_TRUE(log.texts().empty());
}

TEST_F(CanLayer, ClearingTheQueueLeavesTheTransferInFlight) {
    bring_up();
    start_node(2, kScrubEntries);
    ASSERT_EQ(canmgr_Object_Request_Callback(57, nullptr, record_done), 1);
    CAN_Task(); // in flight
    ASSERT_EQ(canmgr_Object_Request_Callback(57, nullptr, record_done), 1);
    ASSERT_EQ(canmgr_Object_Request_Callback(57, nullptr, record_done), 1);
    sdomgr_Queue_Clear();
    EXPECT_EQ(sdomgr_buf_Count_Free(), 64);
    ASSERT_TRUE(run_until([&] { return sdomgr_Is_Idle() == 1; }));
    EXPECT_EQ(events().events(), (std::vector<std::string>{"done 3037/1 0"}));
}

TEST_F(CanLayer, WithNoNodeActiveRequestsStartOnlyWhenTheRequestTimeoutRunsOut) {
    bring_up(); // no node on the bus: nothing is active and the pack is not the sole option
    ASSERT_EQ(canmgr_Object_Request_Callback(57, nullptr, record_done), 1);
    ASSERT_EQ(canmgr_Object_Request_Callback(58, nullptr, record_done), 1);
    cotimer_Stop();
    CAN_Task(); // the request timeout starts out expired: the first goes
    EXPECT_EQ(next_frame(0x602), "602 [8] 40 37 30 01 00 00 00 00");
    clock_Fake_Advance_ns(100ull * 1000000ull);
    cotimer_Dispatch(); // nobody answers: the stack's SDO timeout fails it
    EXPECT_EQ(next_frame(0x602), "602 [8] 80 37 30 01 00 00 04 05");
    CAN_Task();         // first failure handled
    CAN_Task();
    CAN_Task();
    clock_Fake_Advance_ns(3899ull * 1000000ull);
    CAN_Task();
    EXPECT_EQ(sdomgr_buf_Count_Free(), 63);
    clock_Fake_Advance_ns(1ull * 1000000ull);
    CAN_Task(); // 4000 ms after the first start: the retry goes
    EXPECT_EQ(next_frame(0x602), "602 [8] 40 37 30 01 00 00 00 00");
}

TEST_F(CanLayer, LockupIndicatorAndForcedLockup) {
    bring_up();
    start_node(2, kScrubEntries);
    EXPECT_EQ(sdo_Lockup(), 1); // nothing has completed yet
    ASSERT_EQ(canmgr_Object_Request_Callback(57, nullptr, record_done), 1);
    ASSERT_TRUE(run_until([&] { return has_event("done 3037/1 0"); }));
    EXPECT_EQ(sdo_Lockup(), 0);
    advance(29999);
    EXPECT_EQ(sdo_Lockup(), 0);
    advance(1);
    EXPECT_EQ(sdo_Lockup(), 1);
    sdomgr_Lockup_Timer_Restart();
    EXPECT_EQ(sdo_Lockup(), 0);

    sdo_Lockup_Force(1);
    EXPECT_EQ(sdo_Lockup_Forced(), 1);
    log.clear();
    EXPECT_EQ(canmgr_Object_Request(57, nullptr), 0);
    const uint16_t value = 1;
    EXPECT_EQ(canmgr_Object_Write(57, &value), 0);
    EXPECT_TRUE(log.texts().empty());
    sdo_Lockup_Force(0);
    EXPECT_EQ(canmgr_Object_Request(57, nullptr), 1);

    EXPECT_EQ(sdomgr_buf_Count_Total(), 64);
    EXPECT_EQ(sdomgr_buf_Count_Used_Max(), 1);
    sdomgr_buf_Count_Used_Max_Clear();
    EXPECT_EQ(sdomgr_buf_Count_Used_Max(), 0);
}

} // namespace

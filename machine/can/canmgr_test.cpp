// The CAN manager: offline rules, object operations, the queue-full path and the raw-frame hook.
#include "canlayer_fixture.h"

#include "led.h"

#include <cstring>

using namespace canlayer_test;

namespace {

// Entries handed to start_node for node 2. 0x3037/1 is object id 57 and 0x2000/1 is id 0, the
// objects the tests below move. The two bytes of 0x1234 differ, so a swapped byte order would
// show.
const char *const kScrubEntries = R"(
    {"index": "0x3037", "subindex": 1, "type": "u16", "value": "0x1234"},
    {"index": "0x3040", "subindex": 1, "type": "u32", "value": 0},
    {"index": "0x2000", "subindex": 1, "type": "string", "size": 112, "value": ""})";

// Keeps the argument in the event text, so a test can check both that the queue-full callback ran
// and that it was given 1.
void record_full(int value) {
    events().add("full " + std::to_string(value));
}

// Goes through three phases in order: inside the start-up grace, right after it, and with this
// board pre-operational.
TEST_F(CanLayer, OfflineRulesFollowTheGraceAndKeepTheKeepAliveException) {
    bring_up();
    start_node(2, kScrubEntries);
    // Inside the grace no node is offline, not even one never heard of.
    for (uint8_t node : {1, 2, 10, 11, 13, 45})
        EXPECT_EQ(canmgr_Offline_Check(node), 0) << int(node);
    EXPECT_EQ(canmgr_Startup_Grace_Expired(), 0);
    const uint8_t zero = 0;
    // The plain write of the keep-alive is accepted because nothing counts as offline yet. The
    // queue is cleared afterwards so that the idle check further down starts from an empty queue.
    EXPECT_EQ(canmgr_Object_Write(CANMGR_ID_LION_PACK_KEEP_ALIVE, &zero), 1);
    sdomgr_Queue_Clear();

    // The grace is still running at 4999 ms and is over at exactly 5000 ms.
    advance(4999);
    EXPECT_EQ(canmgr_Startup_Grace_Expired(), 0);
    advance(1);
    EXPECT_EQ(canmgr_Startup_Grace_Expired(), 1);
    EXPECT_EQ(canmgr_Offline_Check(1), 0);
    EXPECT_EQ(canmgr_Offline_Check(2), 0);
    EXPECT_EQ(canmgr_Offline_Check(13), 1);
    EXPECT_EQ(canmgr_Offline_Check(45), 1);

    // With node 45 offline the exception needs both the right id and the right call: 534 through
    // canmgr_Object_Write is refused, its neighbour 533 through the callback variant is refused
    // too, and only 534 through the callback variant is queued.
    EXPECT_EQ(canmgr_Object_Write(CANMGR_ID_LION_PACK_KEEP_ALIVE, &zero), 0);
    EXPECT_EQ(canmgr_Object_Write_Callback(533, &zero, record_done), 0); // 0x5100/1
    EXPECT_EQ(canmgr_Object_Request(323, nullptr), 0);
    // Idle shows that the refused calls left nothing in the queue.
    EXPECT_EQ(sdomgr_Is_Idle(), 1);
    EXPECT_EQ(canmgr_Object_Write_Callback(CANMGR_ID_LION_PACK_KEEP_ALIVE, &zero, record_done), 1);
    EXPECT_EQ(sdomgr_Is_Idle(), 0);
    const uint16_t value = 1;
    EXPECT_EQ(canmgr_Object_Write(57, &value), 1); // node 2 is there

    // This board pre-operational: offline for everyone who asks.
    canmgr_Enter_Preoperational();
    EXPECT_EQ(canmgr_Offline_Check(1), 1);
}

// 0 is known because the scan includes the closing list entry; 12 lies between the listed ids 11
// and 13 and must not match.
TEST(CanmgrNodes, NodeListMembership) {
    EXPECT_EQ(canmgr_Node_Is_Known(0), 1);
    EXPECT_EQ(canmgr_Node_Is_Known(45), 1);
    EXPECT_EQ(canmgr_Node_Is_Known(12), 0);
    EXPECT_EQ(canmgr_Node_Is_Known(1), 1);
}

// The request only queues the upload. The 0xAAAA pattern shows that the 0 read back really came
// from the mirror and that value was not simply left alone.
TEST_F(CanLayer, RequestFollowedAtOnceByAReadGivesThePreviousValue) {
    bring_up();
    start_node(2, kScrubEntries);
    uint16_t value = 0xAAAA;
    uint16_t copy = 0;
    ASSERT_EQ(canmgr_Object_Request_Callback(57, &copy, record_done), 1);
    canmgr_Object_Read(57, &value);
    EXPECT_EQ(value, 0);
    // The completion event marks the moment from which both the caller's copy and the mirror hold
    // the node's value.
    ASSERT_TRUE(run_until([&] { return has_event("done 3037/1 0"); }));
    EXPECT_EQ(copy, 0x1234);
    canmgr_Object_Read(57, &value);
    EXPECT_EQ(value, 0x1234);
}

TEST_F(CanLayer, WriteKeepsItsOwnCopyOfTheValue) {
    bring_up();
    start_node(2, kScrubEntries);
    {
        // The buffer has the full 112 bytes of the row, because the size of the value comes from
        // the table and not from the length of the string.
        char text[112];
        std::memset(text, 0, sizeof text);
        std::strcpy(text, "written from a stack buffer");
        ASSERT_EQ(canmgr_Object_Write_Callback(0, text, record_done), 1); // 0x2000/1 of node 2
        std::memset(text, 'x', sizeof text);                                 // the caller moves on
    }
    ASSERT_TRUE(run_until([&] { return has_event("done 2000/1 0"); }));
    char back[112];
    std::memset(back, 0, sizeof back);
    ASSERT_EQ(canmgr_Object_Request_Callback(0, back, record_done), 1);
    // The write and the upload concern the same object and so produce the same event text; waiting
    // for the second one tells the upload's completion from the write's.
    ASSERT_TRUE(run_until([&] { return event_count("done 2000/1 0") == 2; }));
    EXPECT_STREQ(back, "written from a stack buffer");
}

// The CAN task does not run between the writes, so nothing leaves the queue and it fills up. The
// writes are accepted although node 2 was not started, since the grace is still running.
TEST_F(CanLayer, WriteOnAFullQueueWarnsCallsTheQueueFullCallbackOnceAndFails) {
    bring_up();
    canmgr_Queue_Full_Callback_Set(record_full);
    const uint16_t value = 5;
    for (int i = 0; i < SDOMGR_QUEUE_SIZE; ++i)
        ASSERT_EQ(canmgr_Object_Write(57, &value), 1) << i;
    EXPECT_EQ(sdomgr_buf_Count_Free(), 0);
    EXPECT_EQ(sdomgr_buf_Count_Used_Max(), 64);
    log.clear();
    EXPECT_EQ(canmgr_Object_Write(57, &value), 0);
    // The order of the records counts: the queue-full warning comes before the queue's own error
    // line. The callback runs once, for the failed write and not for the one that took the last
    // place.
    const std::vector<LogRecord> records = log.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].priority, LOG_WARNING);
    EXPECT_EQ(records[0].text, "sdomgr_SDO_Queue_Full - queue is Full");
    EXPECT_EQ(records[1].priority, LOG_ERR);
    EXPECT_EQ(records[1].text, "SDO buf_Add Fail NodeID 0x02 Index 0x3037 Subindex 0x01");
    EXPECT_EQ(events().events(), (std::vector<std::string>{"full 1"}));

    // A request on a full queue: only the queue's own line.
    log.clear();
    EXPECT_EQ(canmgr_Object_Request(57, nullptr), 0);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"SDO buf_Add Fail NodeID 0x02 Index 0x3037 Subindex 0x01"}));
    EXPECT_EQ(events().events().size(), 1u);
}

// 645 is the first id past the table and -1 the last one before it. The 0xAA pattern shows that a
// refused read leaves the destination alone.
TEST_F(CanLayer, ObjectIdOutsideTheTableIsRefusedWithALogLine) {
    uint32_t value = 0xAAAAAAAA;
    canmgr_Object_Read(645, &value);
    EXPECT_EQ(value, 0xAAAAAAAAu);
    canmgr_Object_Read(-1, &value);
    EXPECT_EQ(value, 0xAAAAAAAAu);
    EXPECT_EQ(canmgr_Object_Write(1000, &value), 0);
    EXPECT_EQ(canmgr_Object_Request_Callback(-5, &value, record_done), 0);
    canmgr_Object_Write_Local(645, &value);
    EXPECT_TRUE(log.contains(LOG_ERR, "canmgr: CAN object id 645 is not in the object table"));
    EXPECT_TRUE(log.contains(LOG_ERR, "canmgr: CAN object id -1 is not in the object table"));
    EXPECT_TRUE(log.contains(LOG_ERR, "canmgr: CAN object id 1000 is not in the object table"));
    EXPECT_TRUE(log.contains(LOG_ERR, "canmgr: CAN object id -5 is not in the object table"));
}

// Sets two objects against each other: id 644 has no local entry, so the pattern survives, while
// id 57 has one, so a local write can be read back. Neither needs the bus, hence no bring_up.
TEST_F(CanLayer, ReadOfAnObjectWithoutLocalEntryLeavesTheDestination) {
    uint32_t value = 0xAAAAAAAA;
    canmgr_Object_Read(644, &value); // 0x1009 of node 45
    EXPECT_EQ(value, 0xAAAAAAAAu);
    const uint16_t written = 0x4321;
    canmgr_Object_Write_Local(57, &written);
    uint16_t back = 0;
    canmgr_Object_Read(57, &back);
    EXPECT_EQ(back, 0x4321);
}

// The handlers take no context argument, so their calls are collected here; the list is emptied
// before each frame.
std::vector<std::string> g_raw;

// Prints the payload bytes, so a wrong offset past the 4-byte header would show.
void raw_100a(uint16_t index, uint8_t subindex, const uint8_t *data, int len) {
    std::string bytes;
    for (int i = 0; i < len; ++i)
        bytes += " " + hex(data[i], 2);
    g_raw.push_back("100a " + hex(index, 4) + "/" + std::to_string(subindex) + bytes);
}

void raw_2000(uint16_t index, uint8_t subindex, const uint8_t *, int len) {
    g_raw.push_back("2000 " + hex(index, 4) + "/" + std::to_string(subindex) + " len " + std::to_string(len));
}

void raw_general(uint16_t index, uint8_t subindex) {
    g_raw.push_back("general " + hex(index, 4) + "/" + std::to_string(subindex));
}

TEST(CanmgrRawFrameHook, SdoResponsesReachTheSlotOfTheirIndexOnly) {
    ASSERT_EQ(canmgr_Raw_Frame_Handler_Set(0x100A, raw_100a), 0);
    ASSERT_EQ(canmgr_Raw_Frame_Handler_Set(0x2000, raw_2000), 0);
    EXPECT_EQ(canmgr_Raw_Frame_Handler_Set(0x3037, raw_2000), -1);
    canmgr_Raw_Frame_General_Handler_Set(raw_general);
    // 0x580 and 0x6FF are the ends of the accepted range, 0x57F and 0x700 their neighbours
    // outside. Command 0x43 passes because 0x43 & 0x60 is 0x40, whereas 0x80 & 0x60 is 0. The
    // four-byte frame is the shortest one accepted and carries no payload.
    const struct {
        uint16_t cob_id;
        std::vector<uint8_t> data;
        std::vector<std::string> expected;
    } cases[] = {
        {0x582, {0x43, 0x0A, 0x10, 0x00, 1, 2, 3, 4}, {"100a 100a/0 01 02 03 04"}},
        {0x5AD, {0x41, 0x00, 0x20, 0x01, 112, 0, 0, 0}, {"2000 2000/1 len 4"}},
        {0x6FF, {0x60, 0x37, 0x30, 0x01, 0, 0, 0, 0}, {"general 3037/1"}},
        {0x580, {0x20, 0x37, 0x30, 0x01}, {"general 3037/1"}},
        {0x582, {0x80, 0x0A, 0x10, 0x00, 0, 0, 2, 6}, {}}, // abort
        {0x582, {0x00, 0x0A, 0x10, 0x00, 0, 0, 0, 0}, {}}, // segment without those bits
        {0x57F, {0x43, 0x0A, 0x10, 0x00, 1, 2, 3, 4}, {}},
        {0x700, {0x43, 0x0A, 0x10, 0x00, 1, 2, 3, 4}, {}},
        {0x182, {0x43, 0x0A, 0x10, 0x00, 1, 2, 3, 4}, {}},
        {0x582, {0x43, 0x0A, 0x10}, {}}, // too short to hold its index
    };
    for (const auto &c : cases) {
        g_raw.clear();
        canmgr_Raw_Frame_Hook(c.cob_id, 0, c.data.data(), static_cast<int>(c.data.size()));
        EXPECT_EQ(g_raw, c.expected) << std::hex << c.cob_id;
    }
}

// On the fake clock the indicator is still on after 199 ms and off at exactly 200 ms.
TEST(CanmgrActivity, ActivityShowsForTwoHundredMilliseconds) {
    clock_Fake_Enable(1000ull * 1000000000ull);
    EXPECT_EQ(canmgr_Activity_Active(), 0);
    canmgr_Activity();
    EXPECT_EQ(canmgr_Activity_Active(), 1);
    clock_Fake_Advance_ns(199ull * 1000000ull);
    EXPECT_EQ(canmgr_Activity_Active(), 1);
    clock_Fake_Advance_ns(1ull * 1000000ull);
    EXPECT_EQ(canmgr_Activity_Active(), 0);
    clock_Fake_Disable();
}

// The LED mode is set by CAN_Task and not by canmgr_Activity, so each check follows a run of the
// task.
TEST_F(CanLayer, CanTaskShowsActivityOnTheCanLed) {
    bring_up();
    canmgr_Activity();
    CAN_Task();
    EXPECT_EQ(led_Get_Mode(LED_CAN), LED_MODE_ON);
    advance(200);
    CAN_Task();
    EXPECT_EQ(led_Get_Mode(LED_CAN), LED_MODE_OFF);
}

} // namespace

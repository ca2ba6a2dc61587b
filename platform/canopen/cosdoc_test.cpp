/*
 * Tests the SDO client from a master node against two kinds of server: a slave node 2 running on
 * the same in-memory bus, and node 3, which does not exist, so that tests can inject its answers
 * frame by frame. A test starts a transfer, pumps the bus or advances the fake clock, and then
 * checks the outcome, the abort code, the frames sent and how often done was called. The fixture's
 * helpers take the stack mutex themselves, so a test that holds it must call the cosdoc functions
 * directly.
 */
#include "cosdoc.h"

#include "cotest_nodes.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>

using namespace cotest;

namespace {

// Writes each call to the shared event log, as "done 1:3" for node 1 and server 3, so tests can
// check both the number and the target of the calls.
void done(conode_Node_t *node, uint8_t server)
{
    events().add("done " + id(node) + ":" + std::to_string(server));
}

// Client entry 0x1280 serves node 2 and 0x1281 serves node 3, so transfers to the two servers run
// on separate channels.
class SdoClient : public ::testing::Test {
protected:
    FakeClock clock;
    LoopBus bus;
    TestNode master{master_config()};
    TestNode slave{slave_config(2)};

    void SetUp() override
    {
        events().clear();
        bus.attach(&master.node);
        bus.attach(&slave.node);
        master.start();
        slave.start();
        // Lets the start-up traffic run out, then drops its frames and events, so that each test
        // counts only what it causes itself.
        bus.pump();
        bus.take_sent();
        events().clear();
    }

    // Holds the mutex only for the start, because the answers are processed later, when the test
    // pumps the bus.
    int upload(uint8_t server, uint16_t index, uint8_t data_type = 0)
    {
        std::lock_guard<std::mutex> lock(cotimer_Mutex());
        return cosdoc_Upload(&master.node, server, index, 0, data_type, done);
    }
    int download(uint8_t server, uint16_t index, const std::vector<uint8_t> &data)
    {
        std::lock_guard<std::mutex> lock(cotimer_Mutex());
        return cosdoc_Download(&master.node, server, index, 0, static_cast<uint32_t>(data.size()),
                               data.data(), done);
    }
    // Outcome of the upload: state, the value, the abort code; the channel is closed.
    int upload_result(uint8_t server, std::vector<uint8_t> *value, uint32_t *code,
                      uint32_t room = COSDO_MAX_SIZE)
    {
        std::lock_guard<std::mutex> lock(cotimer_Mutex());
        value->assign(room, 0);
        uint32_t size = room;
        int state = cosdoc_Upload_Result(&master.node, server, value->data(), &size, code);
        // An outcome other than finished gives an empty value, so filler bytes are not mistaken
        // for data.
        value->resize(state == COSDOC_FINISHED ? size : 0);
        // Closing frees the channel for the next case of a table. On a transfer still in progress
        // it would also send an abort frame.
        cosdoc_Close(&master.node, server);
        return state;
    }
    int download_result(uint8_t server, uint32_t *code)
    {
        std::lock_guard<std::mutex> lock(cotimer_Mutex());
        int state = cosdoc_Download_Result(&master.node, server, code);
        cosdoc_Close(&master.node, server);
        return state;
    }
    // Counts every event in the log, so it equals the number of done calls only while nothing else
    // is logged.
    int done_count() { return static_cast<int>(events().events().size()); }
};

// Neighbouring bytes differ, so a lost, repeated or swapped segment shows up in the comparison.
// Values wrap past 0xFF: byte 111 is 0x0F.
std::vector<uint8_t> pattern(size_t size)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; i++) {
        bytes[i] = static_cast<uint8_t>(0xA0 + i);
    }
    return bytes;
}

// Covers both sides of the 4-byte limit between expedited and segmented transfers. Every frame
// from the client has one answer: 112 bytes take the initiate pair plus 16 segments of 7 bytes, 2
// + 2 * 16 = 34 frames, and 5 bytes take 2 + 2 = 4.
TEST_F(SdoClient, DownloadThenUploadOfEachSize)
{
    const struct {
        uint16_t index;
        size_t size;
        size_t frames; // frames on the bus for the download, both directions
    } cases[] = {{0x2001, 1, 2}, {0x2004, 4, 2}, {0x2005, 5, 4}, {0x2070, 112, 34}};
    for (const auto &c : cases) {
        std::vector<uint8_t> value = pattern(c.size);
        ASSERT_EQ(download(2, c.index, value), 0);
        bus.pump();
        // Starts at 1 so that the check for 0 proves the result function wrote it.
        uint32_t code = 1;
        EXPECT_EQ(download_result(2, &code), COSDOC_FINISHED) << c.size;
        EXPECT_EQ(code, 0u);
        EXPECT_EQ(bus.take_sent().size(), c.frames) << c.size;
        ASSERT_EQ(upload(2, c.index), 0);
        bus.pump();
        std::vector<uint8_t> back;
        EXPECT_EQ(upload_result(2, &back, &code), COSDOC_FINISHED) << c.size;
        EXPECT_EQ(back, value) << c.size;
        // Drops the upload's frames, which would otherwise be added to the next download's count.
        bus.take_sent();
    }
    EXPECT_EQ(done_count(), 8); // one done per transfer
}

TEST_F(SdoClient, ExpeditedFramesFollowTheProtocol)
{
    ASSERT_EQ(download(2, 0x2001, {0x7E}), 0);
    bus.pump();
    // 0x2F is an expedited download with 3 unused bytes. The index 0x2001 travels low byte first,
    // as 01 20.
    EXPECT_EQ(bus.take_sent(), (std::vector<std::string>{"602 [8] 2F 01 20 00 7E 00 00 00",
                                                          "582 [8] 60 01 20 00 00 00 00 00"}));
    // The abort code pointer may be null; the call also closes the channel.
    download_result(2, nullptr);
    ASSERT_EQ(upload(2, 0x2004), 0);
    bus.pump();
    // In the answer, 0x43 stands for an expedited value with all 4 bytes used.
    EXPECT_EQ(bus.take_sent(), (std::vector<std::string>{"602 [8] 40 04 20 00 00 00 00 00",
                                                          "582 [8] 43 04 20 00 11 22 33 44"}));
}

// Each transfer starts without error, since the client does not know the server's objects; the
// refusal arrives as the server's abort frame. The 6-byte string is refused as well, although it
// is too long for an expedited download.
TEST_F(SdoClient, ServerRefusalsEndInOneFailureWithTheAbortCode)
{
    const struct {
        const char *name;
        bool is_upload;
        uint16_t index;
        std::vector<uint8_t> data;
        uint32_t code;
    } cases[] = {
        {"unknown object", true, 0x2FFF, {}, CODICT_NO_OBJECT},
        {"write-only read", true, 0x2101, {}, CODICT_WRITE_ONLY},
        {"read-only write", false, 0x2100, {1, 2}, CODICT_READ_ONLY},
        {"number too long", false, 0x2001, {1, 2}, CODICT_LENGTH_TOO_HIGH},
        {"number too short", false, 0x2004, {1, 2}, CODICT_LENGTH_TOO_LOW},
        {"string too long", false, 0x2005, pattern(6), CODICT_LENGTH_TOO_HIGH},
    };
    for (const auto &c : cases) {
        // Cleared for each case so that the count of 1 below belongs to this transfer alone.
        events().clear();
        ASSERT_EQ(c.is_upload ? upload(2, c.index) : download(2, c.index, c.data), 0) << c.name;
        bus.pump();
        uint32_t code = 0;
        std::vector<uint8_t> value;
        int state = c.is_upload ? upload_result(2, &value, &code) : download_result(2, &code);
        EXPECT_EQ(state, COSDOC_FAILED) << c.name;
        EXPECT_EQ(code, c.code) << c.name;
        EXPECT_EQ(done_count(), 1) << c.name;
    }
    // Reads the slave's own dictionary to show that the refused 2-byte write left the 1-byte
    // object at its old value. The lock can stay until the end, as no helper is called after it.
    uint8_t unchanged = 0;
    uint32_t size = 1;
    std::lock_guard<std::mutex> lock(cotimer_Mutex());
    conode_Read(&slave.node, 0x2001, 0, &unchanged, &size, 0);
    EXPECT_EQ(unchanged, 0x11);
}

TEST_F(SdoClient, NoAnswerTimesOutAfter100msWithAnAbortFrame)
{
    ASSERT_EQ(upload(3, 0x1000), 0);
    bus.take_sent();
    // One millisecond short of the limit nothing may happen yet; the next one makes the timeout
    // due.
    advance_ms(&bus, 99);
    EXPECT_EQ(done_count(), 0);
    advance_ms(&bus, 1);
    EXPECT_EQ(events().events(), (std::vector<std::string>{"done 1:3"}));
    // The abort names index 0x1000 and carries the code 0x05040000, low byte first.
    EXPECT_EQ(bus.take_sent(), (std::vector<std::string>{"603 [8] 80 00 10 00 00 00 04 05"}));
    std::vector<uint8_t> value;
    uint32_t code = 0;
    EXPECT_EQ(upload_result(3, &value, &code), COSDOC_FAILED);
    EXPECT_EQ(code, uint32_t{COSDO_ABORT_TIMEOUT});
    // Shows that no alarm is left behind to call done a second time.
    advance_ms(&bus, 1000);
    EXPECT_EQ(done_count(), 1);
}

// The stack's view of a stalled process: answers that reached the port before the timeout fell
// due are still waiting there when it runs, and are dispatched after it.
TEST_F(SdoClient, AnswersWaitingAtThePortWhenTheTimeoutFallsDueAreTakenInOrder)
{
    const cocan_Frame_t answer = testbus_Frame(0x583, {0x43, 0x00, 0x10, 0, 1, 2, 3, 4});
    const cocan_Frame_t abort = testbus_Frame(0x583, {0x80, 0x00, 0x10, 0, 0x00, 0x00, 0x04, 0x08});
    const cocan_Frame_t other = testbus_Frame(0x705, {0x05}); // another node's heartbeat
    const struct {
        const char *name;
        std::vector<cocan_Frame_t> before_due; // queued at the port, not yet dispatched
        std::vector<cocan_Frame_t> after_due;  // arrive once the timeout has run
        int state;
        uint32_t code;
        bool abort_sent;
    } cases[] = {
        {"answer waiting", {answer}, {}, COSDOC_FINISHED, 0, false},
        {"answer behind another node's frame", {other, answer}, {}, COSDOC_FINISHED, 0, false},
        {"answer, then the server's abort", {answer, abort}, {}, COSDOC_FINISHED, 0, false},
        {"abort, then an answer", {abort, answer}, {}, COSDOC_FAILED, 0x08040000, false},
        {"only another node's frame", {other}, {}, COSDOC_FAILED, COSDO_ABORT_TIMEOUT, true},
        {"answer after the due time", {}, {answer}, COSDOC_FAILED, COSDO_ABORT_TIMEOUT, true},
    };
    for (const auto &c : cases) {
        events().clear();
        ASSERT_EQ(upload(3, 0x1000), 0) << c.name;
        bus.take_sent();
        // Frames injected now are at the port before the timeout falls due at 100 ms, but have not
        // been dispatched.
        advance_ms(&bus, 99);
        for (const cocan_Frame_t &frame : c.before_due) {
            bus.inject(frame);
        }
        advance_ms(&bus, 1); // the timeout runs first, then the queue is delivered
        for (const cocan_Frame_t &frame : c.after_due) {
            bus.inject(frame);
        }
        advance_ms(&bus, 1);
        // Runs well past another timeout, so a second done call would show up in the count below.
        advance_ms(&bus, 200);
        std::vector<uint8_t> value;
        uint32_t code = 1;
        EXPECT_EQ(upload_result(3, &value, &code), c.state) << c.name;
        EXPECT_EQ(code, c.code) << c.name;
        if (c.state == COSDOC_FINISHED) {
            EXPECT_EQ(value, (std::vector<uint8_t>{1, 2, 3, 4})) << c.name;
        }
        std::vector<std::string> seen = events().events();
        // Counts this one entry by name, so other events in the log do not matter.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "done 1:3"), 1) << c.name;
        std::vector<std::string> sent = bus.take_sent();
        // The client sends an abort only for its own timeout, never in reply to the server's
        // abort.
        EXPECT_EQ(sent, c.abort_sent ? std::vector<std::string>{"603 [8] 80 00 10 00 00 00 04 05"}
                                     : std::vector<std::string>{})
            << c.name;
    }
}

// The transfer takes 300 ms in all, three times the limit, because the limit applies to each
// answer. The value is 9 bytes long: 7 in the first segment and 2 in the last, whose 0x1B sets
// toggle 1, 5 unused bytes and the end mark.
TEST_F(SdoClient, EachAnswerOfASegmentedTransferMayWaitAtThePort)
{
    ASSERT_EQ(upload(3, 0x1008), 0);
    const std::vector<cocan_Frame_t> answers = {
        testbus_Frame(0x583, {0x41, 0x08, 0x10, 0, 9, 0, 0, 0}),
        testbus_Frame(0x583, {0x00, 'b', 'o', 'a', 'r', 'd', '-', '1'}),
        testbus_Frame(0x583, {0x1B, '2', '3', 0, 0, 0, 0, 0}),
    };
    for (const cocan_Frame_t &answer : answers) {
        advance_ms(&bus, 99); // each answer restarts the 100 ms
        bus.inject(answer);
        // The timeout falls due with the answer still queued, so this step passes only through the
        // recheck.
        advance_ms(&bus, 1);
    }
    std::vector<uint8_t> value;
    uint32_t code = 0;
    EXPECT_EQ(upload_result(3, &value, &code), COSDOC_FINISHED);
    EXPECT_EQ(std::string(value.begin(), value.end()), "board-123");
    EXPECT_EQ(done_count(), 1);
}

// A port that is never empty (a process that never catches up) holds a timeout back for at most
// 100 rechecks of 1 ms.
TEST_F(SdoClient, AFrameThatStaysAtThePortHoldsTheTimeoutBackOnlySoLong)
{
    ASSERT_EQ(upload(3, 0x1000), 0);
    bus.take_sent();
    bus.inject(testbus_Frame(0x705, {0x05})); // never delivered: nobody pumps
    // The clock and the timers are driven by hand here because advance_ms would also deliver the
    // queued frame.
    clock_Fake_Advance_ns(100 * 1000000ull);
    cotimer_Dispatch();
    // The dispatch above used the first recheck and this loop uses the rest, so the timeout is
    // still held back. The one after the loop finds none left, and done comes at about 200 ms
    // instead of 100.
    for (int i = 0; i < CONODE_RECHECKS - 1; i++) {
        clock_Fake_Advance_ns(CONODE_RECHECK_US * 1000ull);
        cotimer_Dispatch();
    }
    EXPECT_EQ(done_count(), 0);
    clock_Fake_Advance_ns(CONODE_RECHECK_US * 1000ull);
    cotimer_Dispatch();
    EXPECT_EQ(done_count(), 1);
    std::vector<uint8_t> value;
    uint32_t code = 0;
    EXPECT_EQ(upload_result(3, &value, &code), COSDOC_FAILED);
    EXPECT_EQ(code, uint32_t{COSDO_ABORT_TIMEOUT});
    // Delivers the heartbeat left in the queue now that the outcome has been checked.
    bus.pump();
}

// Scripted answers to an upload from node 3 (nothing else answers there).
struct ScriptCase {
    const char *name;
    std::vector<cocan_Frame_t> answers;
    uint32_t code;      // abort code of the failure
    bool abort_sent;    // the client sent an abort frame
};

TEST_F(SdoClient, MalformedAnswersEndInExactlyOneFailure)
{
    // Opens a segmented upload of 10 bytes, which takes one full segment and one of 3 bytes. The
    // cases break that sequence: a first segment with toggle 1, a second full segment that would
    // make 14 bytes, and an end mark after only 7.
    const cocan_Frame_t initiate_10 = testbus_Frame(0x583, {0x41, 0x00, 0x10, 0, 10, 0, 0, 0});
    const ScriptCase cases[] = {
        {"unknown command", {testbus_Frame(0x583, {0xE0, 0x00, 0x10, 0, 0, 0, 0, 0})},
         COSDO_ABORT_COMMAND, true},
        {"block answer", {testbus_Frame(0x583, {0xC0, 0x00, 0x10, 0, 0, 0, 0, 0})},
         COSDO_ABORT_COMMAND, true},
        {"other object", {testbus_Frame(0x583, {0x43, 0x01, 0x10, 0, 1, 2, 3, 4})},
         COSDO_ABORT_GENERAL, true},
        {"toggle error", {initiate_10, testbus_Frame(0x583, {0x10, 1, 2, 3, 4, 5, 6, 7})},
         COSDO_ABORT_TOGGLE, true},
        {"abort in the middle",
         {initiate_10, testbus_Frame(0x583, {0x00, 1, 2, 3, 4, 5, 6, 7}),
          testbus_Frame(0x583, {0x80, 0x00, 0x10, 0, 0x00, 0x00, 0x04, 0x08})},
         0x08040000, false},
        {"more than indicated",
         {initiate_10, testbus_Frame(0x583, {0x00, 1, 2, 3, 4, 5, 6, 7}),
          testbus_Frame(0x583, {0x11, 1, 2, 3, 4, 5, 6, 7})},
         CODICT_LENGTH_TOO_HIGH, true},
        {"less than indicated",
         {initiate_10, testbus_Frame(0x583, {0x01, 1, 2, 3, 4, 5, 6, 7})},
         CODICT_LENGTH_TOO_LOW, true},
        {"too large", {testbus_Frame(0x583, {0x41, 0x00, 0x10, 0, 129, 0, 0, 0})},
         COSDO_ABORT_OUT_OF_MEMORY, true},
        {"short frames", {testbus_Frame(0x583, {0x43, 0x00, 0x10, 0, 1, 2, 3})},
         COSDO_ABORT_TIMEOUT, true},
        {"frames of another server", {testbus_Frame(0x584, {0x43, 0x00, 0x10, 0, 1, 2, 3, 4})},
         COSDO_ABORT_TIMEOUT, true},
    };
    // The last two cases inject frames that the client does not use, a 7-byte one and one with
    // another server's COB-ID, so those transfers must run into the timeout. All others fail while
    // the bus is pumped.
    for (const ScriptCase &c : cases) {
        events().clear();
        ASSERT_EQ(upload(3, 0x1000), 0) << c.name;
        bus.take_sent();
        for (const cocan_Frame_t &answer : c.answers) {
            bus.inject(answer);
        }
        bus.pump();
        advance_ms(&bus, 100);
        // A second full timeout period, to catch an alarm that outlived the failure.
        advance_ms(&bus, 100);
        std::vector<uint8_t> value;
        uint32_t code = 0;
        EXPECT_EQ(upload_result(3, &value, &code), COSDOC_FAILED) << c.name;
        EXPECT_EQ(code, c.code) << c.name;
        EXPECT_EQ(done_count(), 1) << c.name;
        bool abort_sent = false;
        for (const std::string &sent : bus.take_sent()) {
            // Compares only the start of the frame, which identifies an abort to node 3 whatever
            // its code. Segment requests sent along the way do not match.
            abort_sent = abort_sent || sent.rfind("603 [8] 80", 0) == 0;
        }
        EXPECT_EQ(abort_sent, c.abort_sent) << c.name;
    }
}

// 0x40 sets neither the expedited nor the size bit, so the length comes only from the segments: 7
// + 2 = 9 bytes. All three answers can be queued in advance because the client takes them in order
// and nobody else reacts to its requests.
TEST_F(SdoClient, SegmentedUploadWithoutSizeIndication)
{
    ASSERT_EQ(upload(3, 0x1008), 0);
    bus.inject(testbus_Frame(0x583, {0x40, 0x08, 0x10, 0, 0, 0, 0, 0}));
    bus.inject(testbus_Frame(0x583, {0x00, 'b', 'o', 'a', 'r', 'd', '-', '1'}));
    bus.inject(testbus_Frame(0x583, {0x1B, '2', '3', 0, 0, 0, 0, 0})); // 2 bytes, last
    bus.pump();
    std::vector<uint8_t> value;
    uint32_t code = 0;
    EXPECT_EQ(upload_result(3, &value, &code), COSDOC_FINISHED);
    EXPECT_EQ(std::string(value.begin(), value.end()), "board-123");
}

// The same shortage of room gives two outcomes: the string is cut to its first 4 characters, while
// half of a 4-byte number would be a wrong value and is refused.
TEST_F(SdoClient, StringsAreCutToTheRoomNumbersAreNot)
{
    ASSERT_EQ(upload(2, 0x2005, CODICT_VISIBLE_STRING), 0);
    bus.pump();
    std::vector<uint8_t> value;
    uint32_t code = 0;
    EXPECT_EQ(upload_result(2, &value, &code, 4), COSDOC_FINISHED);
    EXPECT_EQ(std::string(value.begin(), value.end()), "five");
    ASSERT_EQ(upload(2, 0x2004), 0);
    bus.pump();
    EXPECT_EQ(upload_result(2, &value, &code, 2), COSDOC_FAILED);
    EXPECT_EQ(code, uint32_t{CODICT_LENGTH_TOO_HIGH});
}

TEST_F(SdoClient, StartRefusals)
{
    EXPECT_EQ(upload(9, 0x1000), COSDOC_ERROR_NO_CLIENT);
    EXPECT_EQ(download(2, 0x2001, {}), COSDOC_ERROR_SIZE);
    EXPECT_EQ(download(2, 0x2070, pattern(COSDO_MAX_SIZE + 1)), COSDOC_ERROR_SIZE);
    // Left running on purpose, so the next start finds the channel busy.
    ASSERT_EQ(upload(3, 0x1000), 0);
    EXPECT_EQ(upload(3, 0x1000), COSDOC_ERROR_BUSY);
    // The send failure is tried with node 2, because node 3's channel would be refused as busy
    // before any frame is sent.
    bus.fail_sends(true);
    EXPECT_EQ(upload(2, 0x2001), COSDOC_ERROR_SEND);
    bus.fail_sends(false);
    EXPECT_EQ(done_count(), 0); // refusals never call done
    // a client entry without valid COB-IDs carries nothing
    master.write_u32(0x1281, 1, 0x80000603u, 4);
    std::lock_guard<std::mutex> lock(cotimer_Mutex());
    // A busy channel is refused before its COB-IDs are read, so the running transfer has to go
    // first for the invalid entry to be reached. The calls are direct because the lock is already
    // held.
    cosdoc_Close(&master.node, 3);
    EXPECT_EQ(cosdoc_Upload(&master.node, 3, 0x1000, 0, 0, done), COSDOC_ERROR_NO_CLIENT);
}

TEST_F(SdoClient, RepointedClientReachesAnotherNode)
{
    TestNode other{slave_config(7)};
    bus.attach(&other.node);
    other.start();
    bus.pump();
    // The node id and both COB-IDs must change together: the id only selects the channel, while
    // the frames go out on 0x607 and the answers are matched on 0x587.
    master.write_u32(0x1280, 3, 7, 1);
    master.write_u32(0x1280, 1, 0x607, 4);
    master.write_u32(0x1280, 2, 0x587, 4);
    ASSERT_EQ(upload(7, 0x2001), 0);
    bus.pump();
    std::vector<uint8_t> value;
    uint32_t code = 0;
    EXPECT_EQ(upload_result(7, &value, &code), COSDOC_FINISHED);
    EXPECT_EQ(value, (std::vector<uint8_t>{0x11}));
}

// The frame carries the general abort code 0x08000000, low byte first. The injected answer would
// have completed the upload, but the channel is idle by then and no transfer matches its COB-ID.
TEST_F(SdoClient, CloseAbortsWithoutDoneAndLateAnswersAreIgnored)
{
    ASSERT_EQ(upload(3, 0x1000), 0);
    bus.take_sent();
    {
        std::lock_guard<std::mutex> lock(cotimer_Mutex());
        cosdoc_Close(&master.node, 3);
    }
    EXPECT_EQ(bus.take_sent(), (std::vector<std::string>{"603 [8] 80 00 10 00 00 00 00 08"}));
    bus.inject(testbus_Frame(0x583, {0x43, 0x00, 0x10, 0, 1, 2, 3, 4}));
    bus.pump();
    // Passes the original due time, to show that closing also cancelled the alarm.
    advance_ms(&bus, 200);
    EXPECT_EQ(done_count(), 0);
    std::vector<uint8_t> value;
    uint32_t code = 0;
    EXPECT_EQ(upload_result(3, &value, &code), COSDOC_IDLE);
}

TEST_F(SdoClient, AbortCallsDoneOnce)
{
    ASSERT_EQ(upload(3, 0x1000), 0);
    {
        std::lock_guard<std::mutex> lock(cotimer_Mutex());
        cosdoc_Abort(&master.node, 3, COSDO_ABORT_GENERAL);
        // The first call has already failed the transfer, so this one finds nothing in progress.
        // The same state keeps the timeout from reporting it again.
        cosdoc_Abort(&master.node, 3, COSDO_ABORT_GENERAL);
    }
    advance_ms(&bus, 200);
    EXPECT_EQ(done_count(), 1);
}

// Starting the node again fails the transfer and then clears its channel. The done call is
// therefore the only notice the caller gets, and a result fetched later reads as idle.
TEST_F(SdoClient, ResetOfTheNodeFailsTheTransferInFlight)
{
    ASSERT_EQ(upload(3, 0x1000), 0);
    master.start();
    // done must come before any event of the new start-up, so it is first in the log.
    EXPECT_EQ(events().events().front(), "done 1:3");
    std::vector<uint8_t> value;
    uint32_t code = 0;
    EXPECT_EQ(upload_result(3, &value, &code), COSDOC_IDLE); // the reset cleared the channel
    advance_ms(&bus, 200);
    std::vector<std::string> seen = events().events();
    // The restart may log events of its own, so the done call is counted by name.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "done 1:3"), 1);
}

} // namespace

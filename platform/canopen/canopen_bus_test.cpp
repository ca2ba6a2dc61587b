// The stack over the virtual bus: the master runs in this process (its own timer and receive
// threads, the fake clock), simulated nodes run as canopen_sim child processes, and a probe
// participant sends and watches raw frames.
#include "cosdoc.h"

#include "cotest_nodes.h"
#include "testsupport.h"

#include <gtest/gtest.h>

using namespace cotest;

namespace {

// Heartbeats every 20 ms stay well inside the 100 ms the master allows node 2. The writable
// entries have sizes 1, 4, 5 and 112 for the SDO test: 4 bytes is the most an expedited transfer
// carries, so 5 is the first size past it. Index 0x2FFF must stay absent, because the abort test
// reads it.
const char *const node2_json = R"({
  "node_id": 2, "heartbeat_ms": 20,
  "entries": [
    {"index": "0x2001", "type": "u8", "value": 17},
    {"index": "0x2004", "type": "u32", "value": "0x44332211"},
    {"index": "0x2005", "type": "string", "size": 5, "value": "fives"},
    {"index": "0x2070", "type": "string", "size": 112, "value": "a long text"},
    {"index": "0x2100", "type": "u16", "access": "ro", "value": 4660}
  ]
})";

// Completion callback for uploads and downloads alike, on success and on failure. It logs for
// example "done 1:2" for master 1 and server 2; the test then fetches the outcome itself.
void sdo_done(conode_Node_t *node, uint8_t server)
{
    events().add("done " + id(node) + ":" + std::to_string(server));
}

void start_master(void *owner, uint32_t)
{
    conmt_Set_State(static_cast<conode_Node_t *>(owner), CONMT_INITIALISATION);
}

// Brings up a running master with a probe on the same bus for each test. Time is the fake clock,
// so alarms fall due when a test calls advance(), while frames and child processes run in real
// time and have to be waited for.
class OverTheBus : public ::testing::Test {
protected:
    TempBoardRoot root;
    FakeClock clock;
    codriver_Library_t library{};
    TestNode master{pdo_master_config()};
    codriver_Port_t *port = nullptr;
    std::unique_ptr<BusProbe> probe;

    void SetUp() override
    {
        events().clear();
        auto_start() = true;
        char error[256] = "";
        ASSERT_EQ(codriver_Load(COCAN_DRIVER_LIBRARY, &library, error, sizeof(error)), 0) << error;
        // Consumer heartbeat entry: the node number sits above bit 16 and the time in ms below it,
        // so this is 0x00020064, node 2 within 100 ms. The heartbeat test counts on that time.
        master.write_u32(0x1016, 1, (2u << 16) | 100u, 4);
        cocan_Board_t board{"0", "125K"};
        port = codriver_Open(&library, &board, &master.node, nullptr);
        ASSERT_NE(port, nullptr);
        probe.reset(new BusProbe);
        cotimer_Start(start_master, &master.node);
        // Tests begin with an operational master, and the clear below keeps the start-up events
        // out of their expectations.
        ASSERT_TRUE(events().wait_for("op 1"));
        events().clear();
    }
    void TearDown() override
    {
        // Teardown runs against the order of use: the timer stops first, then the node under the
        // mutex, then the port closes, which wakes a blocked receive call.
        cotimer_Stop();
        {
            std::lock_guard<std::mutex> lock(cotimer_Mutex());
            conode_Stop(&master.node);
        }
        codriver_Close(port);
        probe.reset();
        // The port's entry points live in this library, so it is unloaded after the port has been
        // closed.
        codriver_Unload(&library);
        auto_start() = false;
    }
    std::vector<std::string> node2_events()
    {
        std::vector<std::string> found;
        for (const std::string &e : events().events()) {
            if (e.find("1:2") != std::string::npos) {
                found.push_back(e);
            }
        }
        return found;
    }
    // Runs the master's due alarms after moving the fake clock.
    void advance(uint64_t ms)
    {
        clock_Fake_Advance_ns(ms * 1000000ull);
        cotimer_Dispatch();
    }
    // Everything sent to the master before this has been dispatched when it returns.
    void flush()
    {
        // An older "sync 1" in the log would end the wait too early, so the log is cleared first.
        // The SYNC queues behind the probe's earlier frames. The second clear drops what those
        // frames logged, so events of interest must be checked before calling this.
        events().clear();
        probe->send(testbus_Frame(0x080, {}));
        ASSERT_TRUE(events().wait_for("sync 1"));
        events().clear();
    }
    // What the master sent since the last call (a marker from the master's port ends it).
    std::vector<std::string> sent_by_master()
    {
        // The marker leaves by the same port as the master's other frames and therefore comes
        // after them. It is not part of the returned list, which is empty when the master sent
        // nothing.
        cocan_Frame_t marker = testbus_Frame(0x7FE, {});
        conode_Send(&master.node, &marker);
        return probe->until(0x7FE);
    }
};

TEST_F(OverTheBus, BootUpStateChangeNmtStartOperational)
{
    SimProcess node2(node2_json);
    ASSERT_TRUE(node2.ready());
    ASSERT_TRUE(events().wait_for("state 1:2 127->5"));
    // As NMT state codes, 0 is boot-up, 127 pre-operational and 5 operational. The last step needs
    // the auto_start() that SetUp switched on.
    EXPECT_EQ(node2_events(), (std::vector<std::string>{"state 1:2 15->0", "bootup 1:2 recorded 0",
                                                       "state 1:2 0->127", "state 1:2 127->5"}));
    flush(); // the new state is recorded after the callback
    EXPECT_EQ(conmt_Slave_State(&master.node, 2), CONMT_OPERATIONAL);
    EXPECT_EQ(node2.stop(), 0);
}

TEST_F(OverTheBus, HeartbeatTimeoutRecordsDisconnectedAndCallsTheErrorCallback)
{
    SimProcess node2(node2_json);
    ASSERT_TRUE(events().wait_for("state 1:2 127->5"));
    // The process is killed while the master still records it as operational, so silence on the
    // bus is the one sign of its loss.
    node2.kill();
    flush(); // the node's last heartbeats are dispatched: supervision runs from this moment
    advance(99);
    EXPECT_TRUE(events().events().empty());
    EXPECT_EQ(conmt_Slave_State(&master.node, 2), CONMT_OPERATIONAL);
    // 99 + 1 reaches exactly the 100 ms written to 0x1016, which pins the limit to the
    // millisecond.
    advance(1);
    EXPECT_EQ(events().events(), (std::vector<std::string>{"hb_error 1:2 recorded 1"}));
    EXPECT_EQ(conmt_Slave_State(&master.node, 2), CONMT_DISCONNECTED);
}

TEST_F(OverTheBus, SdoDownloadAndUploadOfEachSize)
{
    SimProcess node2(node2_json);
    ASSERT_TRUE(events().wait_for("bootup 1:2 recorded 0"));
    const struct {
        uint16_t index;
        uint32_t size;
    } cases[] = {{0x2001, 1}, {0x2004, 4}, {0x2005, 5}, {0x2070, 112}};
    for (const auto &c : cases) {
        std::vector<uint8_t> value(c.size);
        for (uint32_t i = 0; i < c.size; i++) {
            // Bytes count up from the size: 4, 5, 6, 7 for size 4, and 112 to 223 for size 112,
            // without wrapping. Each byte within a value differs, so lost or swapped pieces show
            // up in the comparison.
            value[i] = static_cast<uint8_t>(c.size + i);
        }
        // Download and upload both log "done 1:2", so the log is cleared before each transfer or
        // the wait would match the previous one.
        events().clear();
        {
            // The mutex guards the stack against its timer and receive threads. The block releases
            // it before the wait, so that those threads can process the answer.
            std::lock_guard<std::mutex> lock(cotimer_Mutex());
            ASSERT_EQ(cosdoc_Download(&master.node, 2, c.index, 0, c.size, value.data(), sdo_done), 0);
        }
        ASSERT_TRUE(events().wait_for("done 1:2")) << c.size;
        {
            std::lock_guard<std::mutex> lock(cotimer_Mutex());
            EXPECT_EQ(cosdoc_Download_Result(&master.node, 2, nullptr), COSDOC_FINISHED) << c.size;
            // The finished download is closed before the upload to the same server starts.
            cosdoc_Close(&master.node, 2);
        }
        events().clear();
        {
            std::lock_guard<std::mutex> lock(cotimer_Mutex());
            ASSERT_EQ(cosdoc_Upload(&master.node, 2, c.index, 0, 0, sdo_done), 0);
        }
        ASSERT_TRUE(events().wait_for("done 1:2")) << c.size;
        std::vector<uint8_t> back(COSDO_MAX_SIZE);
        // Room on entry, received length on return. Shrinking the vector to it makes the
        // comparison below check the length as well as the bytes.
        uint32_t size = COSDO_MAX_SIZE;
        std::lock_guard<std::mutex> lock(cotimer_Mutex());
        EXPECT_EQ(cosdoc_Upload_Result(&master.node, 2, back.data(), &size, nullptr),
                  COSDOC_FINISHED) << c.size;
        back.resize(size);
        EXPECT_EQ(back, value) << c.size;
        cosdoc_Close(&master.node, 2);
    }
}

TEST_F(OverTheBus, SdoAbortAndTimeout)
{
    SimProcess node2(node2_json);
    ASSERT_TRUE(events().wait_for("bootup 1:2 recorded 0"));
    events().clear();
    uint32_t code = 0;
    {
        std::lock_guard<std::mutex> lock(cotimer_Mutex());
        // Node 2 has no 0x2FFF, so the server's abort code must travel back to the client
        // unchanged.
        ASSERT_EQ(cosdoc_Upload(&master.node, 2, 0x2FFF, 0, 0, sdo_done), 0);
    }
    ASSERT_TRUE(events().wait_for("done 1:2"));
    {
        std::lock_guard<std::mutex> lock(cotimer_Mutex());
        uint8_t value[4];
        uint32_t size = sizeof(value);
        EXPECT_EQ(cosdoc_Upload_Result(&master.node, 2, value, &size, &code), COSDOC_FAILED);
        EXPECT_EQ(code, uint32_t{CODICT_NO_OBJECT});
    }
    // Node 2 falls silent, so that no heartbeat of its waits at the port when the timeout falls due
    // (that would hold it back until the fake clock moves on).
    node2.kill();
    flush();
    {
        std::lock_guard<std::mutex> lock(cotimer_Mutex());
        ASSERT_EQ(cosdoc_Upload(&master.node, 3, 0x1000, 0, 0, sdo_done), 0); // nobody is node 3
    }
    // The answer time-out is 100 ms: nothing at 99, done at 100. Node 2's heartbeat supervision
    // can run out in the same span, which does no harm because the waits look for "done 1:3".
    advance(99);
    EXPECT_FALSE(events().wait_for("done 1:3", 0));
    advance(1);
    EXPECT_TRUE(events().wait_for("done 1:3"));
    std::lock_guard<std::mutex> lock(cotimer_Mutex());
    // Asking for the wrong direction must not consume the transfer: the upload result is still
    // there for the call below.
    EXPECT_EQ(cosdoc_Download_Result(&master.node, 3, &code), COSDOC_IDLE); // it was an upload
    uint8_t value[4];
    uint32_t size = sizeof(value);
    EXPECT_EQ(cosdoc_Upload_Result(&master.node, 3, value, &size, &code), COSDOC_FAILED);
    EXPECT_EQ(code, uint32_t{COSDO_ABORT_TIMEOUT});
}

TEST_F(OverTheBus, EventTpdoKeepsInhibitTimeAndEventTimer)
{
    // Discards what the probe has collected since SetUp, such as the master's start-up frames.
    sent_by_master();
    auto event_send = [&] {
        std::lock_guard<std::mutex> lock(cotimer_Mutex());
        copdo_Event_Send(&master.node);
    };
    auto set = [&](uint8_t value) { master.write(0x54F2, 1, &value, 1); };
    event_send();
    EXPECT_EQ(sent_by_master(), std::vector<std::string>{"381 [2] 01 00"});
    advance(10);
    set(5);
    // This request comes 10 ms after the first frame, within the inhibit time. It is held back,
    // not lost.
    event_send();
    EXPECT_EQ(sent_by_master(), std::vector<std::string>{}); // inhibited
    // 10 + 40 = 50 ms since the first frame ends the inhibit time. The delayed frame carries the
    // value 5 set meanwhile.
    advance(40);
    EXPECT_EQ(sent_by_master(), std::vector<std::string>{"381 [2] 01 05"});
    // The event timer counts from the last transmission: 999 ms bring nothing, and the 1000th
    // repeats the frame with unchanged data.
    advance(999);
    EXPECT_EQ(sent_by_master(), std::vector<std::string>{});
    advance(1);
    EXPECT_EQ(sent_by_master(), std::vector<std::string>{"381 [2] 01 05"});
}

TEST_F(OverTheBus, RpdoUpdatesTheDictionary)
{
    probe->send(testbus_Frame(0x182, {1, 2, 3, 4, 5, 6, 7, 8}));
    // The SYNC follows the PDO, so the PDO has been dispatched once this returns.
    flush();
    // The mapping does not follow subindex order: byte 0 lands in subindex 2 and byte 1 in
    // subindex 1. The 16-bit values arrive low byte first, so 3, 4 becomes 0x0403.
    EXPECT_EQ(master.u32(0x3001, 2), 1u);
    EXPECT_EQ(master.u32(0x3001, 1), 2u);
    EXPECT_EQ(master.u32(0x3001, 3), 0x0403u);
    EXPECT_EQ(master.u32(0x3001, 7), 0x0605u);
    EXPECT_EQ(master.u32(0x3001, 14), 0x0807u);
}

TEST_F(OverTheBus, EmergencyAndSyncCallbacks)
{
    // An emergency identifier is 0x080 plus the node number, so 0x08B is node 11. The error code
    // comes low byte first (34 12 is 1234), then the error register and five manufacturer bytes.
    probe->send(testbus_Frame(0x08B, {0x34, 0x12, 0x56, 1, 2, 3, 4, 5}));
    probe->send(testbus_Frame(0x08D, {0x10, 0x00, 0x01})); // short: manufacturer bytes zero
    probe->send(testbus_Frame(0x08A, {0x10, 0x00})); // no error register: ignored
    probe->send(testbus_Frame(0x080, {0x07}));        // SYNC with counter
    // The SYNC was sent last, so its event shows that the three emergencies before it were handled
    // and that the missing entry for node 10 is a real refusal.
    ASSERT_TRUE(events().wait_for("sync 1"));
    EXPECT_EQ(events().events(),
              (std::vector<std::string>{"emcy 1:11 1234 56 0102030405",
                                        "emcy 1:13 0010 01 0000000000", "sync 1"}));
}

} // namespace

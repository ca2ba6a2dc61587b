#include "cohb.h"

#include "cotest_nodes.h"

#include <gtest/gtest.h>

using namespace cotest;

namespace {

class Heartbeat : public ::testing::Test {
protected:
    FakeClock clock;
    LoopBus bus;
    TestNode master{master_config()};
    TestNode slave{slave_config(2, 50)};

    void SetUp() override
    {
        events().clear();
        auto_start() = true;
        bus.attach(&master.node);
        bus.attach(&slave.node);
        master.start();
        master.write_u32(0x1016, 1, (2u << 16) | 100u, 4);
        events().clear();
    }
    void TearDown() override { auto_start() = false; }

    std::vector<std::string> slave_events()
    {
        std::vector<std::string> found;
        for (const std::string &e : events().events()) {
            if (e.find("1:2") != std::string::npos) {
                found.push_back(e);
            }
        }
        return found;
    }
};

TEST_F(Heartbeat, BootUpStateChangeStartAndOperational)
{
    slave.start();
    bus.pump();
    advance_ms(&bus, 50); // pre-operational heartbeat: the master starts the node
    advance_ms(&bus, 50); // operational heartbeat
    EXPECT_EQ(slave_events(), (std::vector<std::string>{"state 1:2 15->0", "bootup 1:2 recorded 0",
                                                        "state 1:2 0->127", "state 1:2 127->5"}));
    EXPECT_EQ(conmt_Slave_State(&master.node, 2), CONMT_OPERATIONAL);
    EXPECT_EQ(conmt_State(&slave.node), CONMT_OPERATIONAL);
}

TEST_F(Heartbeat, MissingHeartbeatRecordsDisconnectedOnce)
{
    slave.start();
    bus.pump();
    advance_ms(&bus, 50);
    advance_ms(&bus, 50); // last heartbeat at this moment
    {
        std::lock_guard<std::mutex> lock(cotimer_Mutex());
        conode_Stop(&slave.node); // the node falls silent
    }
    events().clear();
    advance_ms(&bus, 99);
    EXPECT_TRUE(events().events().empty());
    advance_ms(&bus, 1);
    EXPECT_EQ(events().events(), (std::vector<std::string>{"hb_error 1:2 recorded 1"}));
    EXPECT_EQ(conmt_Slave_State(&master.node, 2), CONMT_DISCONNECTED);
    advance_ms(&bus, 500);
    EXPECT_EQ(events().events().size(), 1u); // supervision waits for the next heartbeat

    slave.start(); // back: boot-up, then the start again
    bus.pump();
    advance_ms(&bus, 50);
    advance_ms(&bus, 50);
    EXPECT_EQ(conmt_Slave_State(&master.node, 2), CONMT_OPERATIONAL);
    EXPECT_EQ(events().events().back(), "state 1:2 127->5");
}

// A heartbeat that reached the port before the supervision fell due, but was not dispatched yet
// (a stalled process), keeps the node connected; one that comes after the due time does not.
TEST_F(Heartbeat, AHeartbeatWaitingAtThePortWhenSupervisionFallsDueCounts)
{
    const struct {
        const char *name;
        bool before_due;
        std::vector<std::string> events;
        int state;
    } cases[] = {
        {"waiting at the due time", true, {}, CONMT_OPERATIONAL},
        {"after the due time", false, {"hb_error 1:2 recorded 1", "state 1:2 1->5"},
         CONMT_OPERATIONAL},
    };
    slave.start();
    bus.pump();
    advance_ms(&bus, 50);
    advance_ms(&bus, 50); // operational; heartbeats every 50 ms from here
    {
        std::lock_guard<std::mutex> lock(cotimer_Mutex());
        conode_Stop(&slave.node); // from now on the test sends node 2's heartbeats
    }
    for (const auto &c : cases) {
        events().clear();
        advance_ms(&bus, 99);
        if (c.before_due) {
            bus.inject(testbus_Frame(0x702, {0x05}));
        }
        advance_ms(&bus, 1);
        if (!c.before_due) {
            bus.inject(testbus_Frame(0x702, {0x05}));
            bus.pump();
        }
        EXPECT_EQ(slave_events(), c.events) << c.name;
        EXPECT_EQ(conmt_Slave_State(&master.node, 2), c.state) << c.name;
    }
}

TEST_F(Heartbeat, SupervisionStartsWithTheFirstHeartbeat)
{
    advance_ms(&bus, 1000); // node 2 never heard: no error
    EXPECT_TRUE(events().events().empty());
    EXPECT_EQ(conmt_Slave_State(&master.node, 2), CONMT_UNKNOWN);
}

TEST_F(Heartbeat, ProducerFollowsWritesOf1017)
{
    master.write_u32(0x1017, 0, 30, 2);
    bus.take_sent();
    advance_ms(&bus, 29);
    EXPECT_TRUE(bus.take_sent().empty());
    advance_ms(&bus, 1);
    EXPECT_EQ(bus.take_sent(), (std::vector<std::string>{"701 [1] 05"}));
    advance_ms(&bus, 30);
    EXPECT_EQ(bus.take_sent().size(), 1u);
    master.write_u32(0x1017, 0, 0, 2);
    advance_ms(&bus, 300);
    EXPECT_TRUE(bus.take_sent().empty());
}

TEST_F(Heartbeat, RewrittenConsumerEntryTakesTheNewTime)
{
    slave.start();
    bus.pump();
    master.write_u32(0x1016, 1, (2u << 16) | 400u, 4);
    advance_ms(&bus, 50); // heartbeat: supervision with 400 ms starts
    {
        std::lock_guard<std::mutex> lock(cotimer_Mutex());
        conode_Stop(&slave.node);
    }
    advance_ms(&bus, 399);
    EXPECT_EQ(conmt_Slave_State(&master.node, 2), CONMT_PRE_OPERATIONAL);
    advance_ms(&bus, 1);
    EXPECT_EQ(conmt_Slave_State(&master.node, 2), CONMT_DISCONNECTED);
}

TEST_F(Heartbeat, MalformedAndForeignFramesChangeNothing)
{
    bus.inject(testbus_Frame(0x702, {})); // no state byte
    bus.inject(testbus_Frame(0x702, {0x05, 0x00})); // too long
    bus.inject(testbus_Frame(0x701, {0x04})); // claims the master's own id
    cocan_Frame_t guarding = testbus_Frame(0x702, {});
    guarding.rtr = 1;
    bus.inject(guarding);
    bus.pump();
    EXPECT_EQ(conmt_Slave_State(&master.node, 2), CONMT_UNKNOWN);
    EXPECT_TRUE(events().events().empty());
    bus.inject(testbus_Frame(0x72D, {0x05})); // an unsupervised node is recorded all the same
    bus.pump();
    EXPECT_EQ(conmt_Slave_State(&master.node, 45), CONMT_OPERATIONAL);
    EXPECT_EQ(conmt_Slave_State(&master.node, 200), CONMT_UNKNOWN);
}

} // namespace

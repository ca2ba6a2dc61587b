/*
 * Checks the NMT state machine with a master and a slave joined by an in-memory bus. Frames are
 * injected or sent, bus.pump delivers them, and each test then compares the node's state, the log
 * of callbacks and the frames sent. The log and the sent frames pile up from the start-up on, so
 * tests empty them just before the step they examine.
 */
#include "conmt.h"

#include "cotest_nodes.h"

#include <gtest/gtest.h>

using namespace cotest;

namespace {

class Nmt : public ::testing::Test {
protected:
    FakeClock clock;
    LoopBus bus;
    TestNode master{master_config()};
    TestNode slave{slave_config(2)};

    // Attaches both nodes but starts neither, so each test begins in CONMT_UNKNOWN and decides
    // itself which nodes take part.
    void SetUp() override
    {
        events().clear();
        auto_start() = false;
        bus.attach(&master.node);
        bus.attach(&slave.node);
    }
    void TearDown() override { auto_start() = false; }
};

TEST_F(Nmt, StartSequenceAnnouncesItselfAndRunsTheCallbacksInOrder)
{
    EXPECT_EQ(conmt_State(&master.node), CONMT_UNKNOWN);
    auto_start() = true;
    master.start();
    EXPECT_EQ(events().events(), (std::vector<std::string>{"init 1", "preop 1", "op 1"}));
    EXPECT_EQ(conmt_State(&master.node), CONMT_OPERATIONAL);
    // The automatic step to operational sends nothing: the boot-up frame of node 1 (0x700 + 1,
    // state 0) is the only one.
    EXPECT_EQ(bus.take_sent(), (std::vector<std::string>{"701 [1] 00"}));
}

TEST_F(Nmt, WithoutAutoStartTheNodeWaitsPreOperational)
{
    slave.start();
    EXPECT_EQ(events().events(), (std::vector<std::string>{"init 2", "preop 2"}));
    EXPECT_EQ(conmt_State(&slave.node), CONMT_PRE_OPERATIONAL);
}

TEST_F(Nmt, OnlyTheFourStatesCanBeSet)
{
    EXPECT_EQ(conmt_Set_State(&slave.node, CONMT_PRE_OPERATIONAL), -1); // never initialised
    slave.start();
    // 1, 2 and 15 are states that exist only as records, and 129 is 0x81, the reset node command
    // and not a state.
    for (int refused : {1, 2, 3, 15, 129, -1}) {
        EXPECT_EQ(conmt_Set_State(&slave.node, refused), -1) << refused;
    }
    EXPECT_EQ(conmt_State(&slave.node), CONMT_PRE_OPERATIONAL);
    events().clear();
    EXPECT_EQ(conmt_Set_State(&slave.node, CONMT_PRE_OPERATIONAL), 0); // unchanged: no callback
    EXPECT_TRUE(events().events().empty());
}

struct CommandCase {
    const char *name;
    // The list does not own its bytes; they live as long as the array of cases it is initialised
    // in, so a copy of a case must not outlive that array.
    std::initializer_list<uint8_t> data;
    int state;
    std::vector<std::string> events;
    std::vector<std::string> sent;
};

TEST_F(Nmt, SlaveObeysTheCommandsAddressedToIt)
{
    const CommandCase cases[] = {
        {"start", {0x01, 2}, CONMT_OPERATIONAL, {"op 2"}, {}},
        {"start all", {0x01, 0}, CONMT_OPERATIONAL, {"op 2"}, {}},
        {"stop", {0x02, 2}, CONMT_STOPPED, {"stopped 2"}, {}},
        {"other node", {0x01, 3}, CONMT_PRE_OPERATIONAL, {}, {}},
        {"unknown command", {0x05, 2}, CONMT_PRE_OPERATIONAL, {}, {}},
        {"short frame", {0x01}, CONMT_PRE_OPERATIONAL, {}, {}},
        {"long frame", {0x01, 2, 0}, CONMT_PRE_OPERATIONAL, {}, {}},
        {"reset node", {0x81, 2}, CONMT_PRE_OPERATIONAL, {"reset 2", "init 2", "preop 2"},
         {"702 [1] 00"}},
        {"reset communication", {0x82, 0}, CONMT_PRE_OPERATIONAL, {"init 2", "preop 2"},
         {"702 [1] 00"}},
    };
    // Starting again brings the slave back to pre-operational whatever the case before left, for
    // example stopped. The master is never started, so commands to node 0 log events of node 2
    // alone.
    for (const CommandCase &c : cases) {
        slave.start();
        bus.take_sent();
        events().clear();
        bus.inject(testbus_Frame(0x000, c.data));
        bus.pump();
        EXPECT_EQ(conmt_State(&slave.node), c.state) << c.name;
        EXPECT_EQ(events().events(), c.events) << c.name;
        EXPECT_EQ(bus.take_sent(), c.sent) << c.name;
    }
}

TEST_F(Nmt, EnterPreOperationalFromOperational)
{
    slave.start();
    slave.set_state(CONMT_OPERATIONAL);
    events().clear();
    bus.inject(testbus_Frame(0x000, {0x80, 2}));
    bus.pump();
    EXPECT_EQ(conmt_State(&slave.node), CONMT_PRE_OPERATIONAL);
    // No "init 2" here: unlike the two resets, this command leaves initialisation out.
    EXPECT_EQ(events().events(), (std::vector<std::string>{"preop 2"}));
}

TEST_F(Nmt, MasterCommandIsTheTwoByteFrame)
{
    master.start();
    slave.start();
    bus.take_sent();
    EXPECT_EQ(conmt_Send_Command(&master.node, 0, CONMT_RESET_NODE), 0);
    EXPECT_EQ(bus.take_sent(), (std::vector<std::string>{"000 [2] 81 00"}));
    EXPECT_EQ(conmt_Send_Command(&master.node, 2, CONMT_START), 0);
    bus.pump();
    EXPECT_EQ(conmt_State(&slave.node), CONMT_OPERATIONAL);
}

TEST_F(Nmt, CommandWithoutAPortFails)
{
    // With a null send function conode_Send returns 1 before it looks at the port.
    conode_Port_Set(&master.node, nullptr, nullptr, nullptr);
    EXPECT_EQ(conmt_Send_Command(&master.node, 2, CONMT_START), 1);
}

TEST_F(Nmt, StoppedNodeAnswersNoSdoButKeepsHeartbeating)
{
    TestNode beating{slave_config(5, 100)};
    bus.attach(&beating.node);
    master.start();
    beating.start();
    beating.set_state(CONMT_STOPPED);
    bus.take_sent();
    // An SDO read request to node 5 (0x600 + 5) for entry 0x2001, whose index travels low byte
    // first. An answer would show up as a 0x585 frame in the list below.
    bus.inject(testbus_Frame(0x605, {0x40, 0x01, 0x20, 0, 0, 0, 0, 0}));
    bus.pump();
    advance_ms(&bus, 100);
    // The one frame is the heartbeat due after 100 ms, carrying state 4 (stopped).
    EXPECT_EQ(bus.take_sent(), (std::vector<std::string>{"705 [1] 04"}));
}

TEST_F(Nmt, FramesAreDroppedBeforeTheNodeStarts)
{
    // A start command cannot wake a node that was never initialised: the dispatcher drops the
    // frame before conmt_Process_Frame sees it.
    bus.inject(testbus_Frame(0x000, {0x01, 2}));
    bus.inject(testbus_Frame(0x602, {0x40, 0x01, 0x20, 0, 0, 0, 0, 0}));
    bus.pump();
    EXPECT_EQ(conmt_State(&slave.node), CONMT_UNKNOWN);
    EXPECT_TRUE(bus.take_sent().empty());
}

} // namespace

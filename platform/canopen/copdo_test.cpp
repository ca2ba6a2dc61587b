#include "copdo.h"

#include "cotest_nodes.h"

#include <gtest/gtest.h>

using namespace cotest;

namespace {

class Pdo : public ::testing::Test {
protected:
    FakeClock clock;
    LoopBus bus;
    TestNode master{pdo_master_config()};

    void SetUp() override
    {
        events().clear();
        bus.attach(&master.node);
        master.start();
        master.set_state(CONMT_OPERATIONAL);
        bus.take_sent();
    }
    void event_send()
    {
        std::lock_guard<std::mutex> lock(cotimer_Mutex());
        copdo_Event_Send(&master.node);
    }
    void set_54f2(uint8_t value) { master.write(0x54F2, 1, &value, 1); }
    void receive(const cocan_Frame_t &frame)
    {
        bus.inject(frame);
        bus.pump();
    }
};

TEST_F(Pdo, ReceivePdoFillsTheMappedEntriesAtOnce)
{
    receive(testbus_Frame(0x182, {1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(master.u32(0x3001, 2), 1u);
    EXPECT_EQ(master.u32(0x3001, 1), 2u);
    EXPECT_EQ(master.u32(0x3001, 3), 0x0403u);
    EXPECT_EQ(master.u32(0x3001, 7), 0x0605u);
    EXPECT_EQ(master.u32(0x3001, 14), 0x0807u);
}

TEST_F(Pdo, NarrowMappingIsZeroExtended)
{
    receive(testbus_Frame(0x20B, {0x11, 0x22}));
    EXPECT_EQ(master.u32(0x3201, 1), 0x11u);
    EXPECT_EQ(master.u32(0x3201, 10), 0x22u);
}

TEST_F(Pdo, FramesThatDoNotFitTheMappingAreIgnoredWhole)
{
    receive(testbus_Frame(0x182, {1, 2, 3, 4, 5, 6, 7})); // one byte short
    EXPECT_EQ(master.u32(0x3001, 2), 0u);
    EXPECT_EQ(master.u32(0x3001, 14), 0u);
    master.write_u32(0x1600, 3, map(0x3001, 3, 12), 4); // not whole bytes
    receive(testbus_Frame(0x182, {1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(master.u32(0x3001, 2), 0u);
    master.write_u32(0x1600, 3, map(0x3001, 9, 16), 4); // no such entry
    receive(testbus_Frame(0x182, {1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(master.u32(0x3001, 2), 0u);
    master.write_u32(0x1600, 3, map(0x3001, 1, 16), 4); // wider than the entry
    receive(testbus_Frame(0x182, {1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(master.u32(0x3001, 2), 0u);
    master.write_u32(0x1600, 3, map(0x3001, 3, 16), 4);
    master.write_u32(0x1600, 0, 9, 1); // more objects than a frame holds
    receive(testbus_Frame(0x182, {1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(master.u32(0x3001, 2), 0u);
    master.write_u32(0x1400, 1, 0x80000182u, 4); // PDO switched off
    master.write_u32(0x1600, 0, 5, 1);
    receive(testbus_Frame(0x182, {1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(master.u32(0x3001, 2), 0u);
}

TEST_F(Pdo, NothingMovesOutsideOperational)
{
    master.set_state(CONMT_PRE_OPERATIONAL);
    receive(testbus_Frame(0x182, {1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(master.u32(0x3001, 2), 0u);
    event_send();
    advance_ms(&bus, 5000);
    EXPECT_TRUE(bus.take_sent().empty());
}

TEST_F(Pdo, TransmitPdoKeepsInhibitTimeAndEventTimer)
{
    event_send(); // first call after entering operational: sent at once
    EXPECT_EQ(bus.take_sent(), (std::vector<std::string>{"381 [2] 01 00"}));
    event_send(); // unchanged
    EXPECT_TRUE(bus.take_sent().empty());

    advance_ms(&bus, 10);
    set_54f2(7);
    event_send(); // changed 10 ms after the last send: waits for the 50 ms inhibit time
    advance_ms(&bus, 20);
    set_54f2(8);
    event_send();
    EXPECT_TRUE(bus.take_sent().empty());
    advance_ms(&bus, 19);
    EXPECT_TRUE(bus.take_sent().empty());
    advance_ms(&bus, 1); // 50 ms after the first send, with the data of that moment
    EXPECT_EQ(bus.take_sent(), (std::vector<std::string>{"381 [2] 01 08"}));

    advance_ms(&bus, 999); // nothing changes: the event timer sends 1000 ms after the last send
    event_send();
    EXPECT_TRUE(bus.take_sent().empty());
    advance_ms(&bus, 1);
    EXPECT_EQ(bus.take_sent(), (std::vector<std::string>{"381 [2] 01 08"}));
    advance_ms(&bus, 1000);
    EXPECT_EQ(bus.take_sent(), (std::vector<std::string>{"381 [2] 01 08"}));

    advance_ms(&bus, 60);
    set_54f2(9);
    event_send(); // inhibit time over: at once
    EXPECT_EQ(bus.take_sent(), (std::vector<std::string>{"381 [2] 01 09"}));
}

TEST_F(Pdo, NewInhibitTimeAppliesAfterAWriteOfTheCommunicationEntry)
{
    event_send();
    bus.take_sent();
    master.write_u32(0x1800, 3, 0, 2); // no inhibit time; the write restarts the PDO
    event_send();
    set_54f2(3);
    event_send();
    EXPECT_EQ(bus.take_sent(), (std::vector<std::string>{"381 [2] 01 00", "381 [2] 01 03"}));
}

TEST_F(Pdo, OnlyEventDrivenTypesAreSent)
{
    master.write_u32(0x1800, 2, 1, 1); // synchronous: not sent by this stack
    event_send();
    advance_ms(&bus, 2000);
    EXPECT_TRUE(bus.take_sent().empty());
}

} // namespace

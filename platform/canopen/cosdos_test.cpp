/*
 * Drives the SDO server with raw request frames over a simulated bus and compares its answers as
 * text, byte for byte. The fixture starts node 2 and discards its start-up traffic; each test then
 * injects frames, pumps the bus and looks at the answers, the dictionary or the event log. Entry
 * values are read back directly through conode_Read, so those checks do not depend on the server's
 * own upload path.
 */
#include "cosdos.h"

#include "cotest_nodes.h"

#include <gtest/gtest.h>

using namespace cotest;

namespace {

// A client scripted frame by frame against the server of node 2.
class SdoServer : public ::testing::Test {
protected:
    // Declared first and so destroyed last: the node cancels its alarms in its destructor while
    // the fake clock is still on.
    FakeClock clock;
    LoopBus bus;
    TestNode slave{slave_config(2)};

    void SetUp() override
    {
        // The log is one static object shared by all tests of the program, so events of an earlier
        // test have to be cleared.
        events().clear();
        bus.attach(&slave.node);
        slave.start();
        bus.pump();
        bus.take_sent();
    }

    // All frames are queued before the bus runs, and the result holds everything sent since the
    // last take_sent().
    std::vector<std::string> request(std::initializer_list<cocan_Frame_t> frames)
    {
        for (const cocan_Frame_t &frame : frames) {
            bus.inject(frame);
        }
        bus.pump();
        return bus.take_sent();
    }
    // A string entry up to its first zero byte.
    std::string text_of(uint16_t index)
    {
        // One zeroed byte more than the read may fill, so the text is terminated even at full
        // length.
        char value[COSDO_MAX_SIZE + 1] = {};
        uint32_t size = COSDO_MAX_SIZE;
        std::lock_guard<std::mutex> lock(cotimer_Mutex());
        EXPECT_EQ(conode_Read(&slave.node, index, 0, value, &size, 0), CODICT_OK);
        return value;
    }
};

cocan_Frame_t to_server(std::initializer_list<uint8_t> data)
{
    return testbus_Frame(0x602, data);
}

TEST_F(SdoServer, SegmentedDownloadWritesOnlyWhenComplete)
{
    EXPECT_EQ(request({to_server({0x21, 0x05, 0x20, 0, 5, 0, 0, 0}),
                       to_server({0x05, 'H', 'E', 'L', 'L', 'O', 0, 0})}), // 5 bytes, last
              (std::vector<std::string>{"582 [8] 60 05 20 00 00 00 00 00",
                                        "582 [8] 20 00 00 00 00 00 00 00"}));
    EXPECT_EQ(text_of(0x2005), "HELLO");
}

// The cases share one node and run in order. The segment without initiate expects index 0 in its
// abort because the case before it ended in an abort that cleared the state.
TEST_F(SdoServer, BrokenDownloadsLeaveTheEntryAsItWas)
{
    const struct {
        const char *name;
        std::vector<cocan_Frame_t> frames;
        // Only the last frame sent is compared, and an empty string means that nothing was sent.
        // After the client abort the last answer is therefore still the one to the segment before
        // it.
        std::string last_answer;
    } cases[] = {
        {"client abort in the middle",
         {to_server({0x21, 0x70, 0x20, 0, 14, 0, 0, 0}), to_server({0x00, 'x', 'x', 'x', 'x', 'x', 'x', 'x'}),
          to_server({0x80, 0x70, 0x20, 0, 0, 0, 0, 0x08})},
         "582 [8] 20 00 00 00 00 00 00 00"},
        {"toggle error",
         {to_server({0x21, 0x70, 0x20, 0, 14, 0, 0, 0}), to_server({0x10, 'x', 'x', 'x', 'x', 'x', 'x', 'x'})},
         "582 [8] 80 70 20 00 00 00 03 05"},
        {"more than indicated",
         {to_server({0x21, 0x70, 0x20, 0, 3, 0, 0, 0}), to_server({0x01, 'x', 'x', 'x', 'x', 'x', 'x', 'x'})},
         "582 [8] 80 70 20 00 12 00 07 06"},
        {"less than indicated",
         {to_server({0x21, 0x70, 0x20, 0, 14, 0, 0, 0}), to_server({0x01, 'x', 'x', 'x', 'x', 'x', 'x', 'x'})},
         "582 [8] 80 70 20 00 13 00 07 06"},
        {"segment without initiate", {to_server({0x00, 'x', 'x', 'x', 'x', 'x', 'x', 'x'})},
         "582 [8] 80 00 00 00 01 00 04 05"},
        {"short frame", {to_server({0x23, 0x70, 0x20, 0, 'x', 'x', 'x'})}, ""},
    };
    for (const auto &c : cases) {
        for (const cocan_Frame_t &frame : c.frames) {
            bus.inject(frame);
        }
        bus.pump();
        std::vector<std::string> sent = bus.take_sent();
        EXPECT_EQ(sent.empty() ? "" : sent.back(), c.last_answer) << c.name;
        EXPECT_EQ(text_of(0x2070), "a long text") << c.name;
    }
}

TEST_F(SdoServer, ExpeditedDownloadWithoutSizeTakesTheEntrySize)
{
    // 0x22 is expedited with no size indicated. Entry 0x2001 holds one byte, so 0x5A is written
    // and the 0xFF bytes are ignored.
    request({to_server({0x22, 0x01, 0x20, 0, 0x5A, 0xFF, 0xFF, 0xFF})});
    uint8_t value = 0;
    uint32_t size = 1;
    std::lock_guard<std::mutex> lock(cotimer_Mutex());
    conode_Read(&slave.node, 0x2001, 0, &value, &size, 0);
    EXPECT_EQ(value, 0x5A);
}

TEST_F(SdoServer, SegmentedUploadTogglesAndEnds)
{
    std::vector<std::string> answers = request({to_server({0x40, 0x05, 0x20, 0, 0, 0, 0, 0}),
                                                to_server({0x60, 0, 0, 0, 0, 0, 0, 0})});
    // "fives" has 5 bytes, too many for an expedited answer: 0x41 announces the length, then 0x05
    // marks 2 unused bytes and the last segment.
    EXPECT_EQ(answers, (std::vector<std::string>{"582 [8] 41 05 20 00 05 00 00 00",
                                                 "582 [8] 05 66 69 76 65 73 00 00"}));
    // a request with the wrong toggle bit, and unknown commands, get the abort
    EXPECT_EQ(request({to_server({0x40, 0x70, 0x20, 0, 0, 0, 0, 0}),
                       to_server({0x70, 0, 0, 0, 0, 0, 0, 0})}).back(),
              "582 [8] 80 70 20 00 00 00 03 05");
    // The top three bits of 0xA0 match no request, and the abort repeats the index of the frame
    // itself.
    EXPECT_EQ(request({to_server({0xA0, 0x70, 0x20, 0, 0, 0, 0, 0})}).back(),
              "582 [8] 80 70 20 00 01 00 04 05");
}

TEST_F(SdoServer, StoreFlaggedEntryCallsTheStoreCallback)
{
    cosim_Config_t config = slave_config(4);
    TestNode flagged{config};
    const_cast<codict_Sub_t *>(codict_Find(&flagged.dict->dict, 0x2004, nullptr)->subs)[0].flags =
        CODICT_STORE;
    bus.attach(&flagged.node);
    flagged.start();
    bus.pump();
    events().clear();
    // Both writes are accepted by node 4, but only 0x2004 carries the flag, so the log must not
    // show 0x2001.
    request({testbus_Frame(0x604, {0x23, 0x04, 0x20, 0, 1, 2, 3, 4}),
             testbus_Frame(0x604, {0x2F, 0x01, 0x20, 0, 1, 0, 0, 0})});
    EXPECT_EQ(events().events(), (std::vector<std::string>{"store 4:2004/0"}));
}

} // namespace

#include "buf.h"

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <ostream>
#include <thread>
#include <vector>

namespace {

struct InitCase {
    const char *name;
    uint32_t capacity;
    uint32_t element_size;
    int result;
    uint32_t total;
};

void PrintTo(const InitCase &c, std::ostream *os) { *os << c.name; }

const InitCase init_cases[] = {
    {"sdo_queue", 1536, 24, 1, 64},
    {"not_a_multiple", 100, 24, 0, 0},
    {"gui_bytes", 4096, 1, 1, 4096},
    {"gui_headers", 24, 4, 1, 6},
    {"usb_reports", 2048, 64, 1, 32},
    {"mailbox", 21, 21, 1, 1},
    {"object_ids", 28, 2, 1, 14},
};

class RingInit : public ::testing::TestWithParam<InitCase> {};

TEST_P(RingInit, CapacityMustHoldWholeElements)
{
    const InitCase &c = GetParam();
    std::vector<uint8_t> storage(c.capacity, 0xAA);
    buf_Ring_t ring{};
    EXPECT_EQ(buf_Init(&ring, storage.data(), c.capacity, c.element_size), c.result);
    if (c.result) {
        EXPECT_EQ(buf_Count_Total(&ring), c.total);
        EXPECT_EQ(buf_Count_Free(&ring), c.total);
        EXPECT_TRUE(buf_Is_Empty(&ring));
        EXPECT_EQ(storage[0], 0); // emptied with zero-fill
    } else {
        EXPECT_EQ(ring.storage, nullptr); // left untouched
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RingInit, ::testing::ValuesIn(init_cases),
                         [](const ::testing::TestParamInfo<InitCase> &info) { return info.param.name; });

struct Request {
    uint32_t words[6];
};
static_assert(sizeof(Request) == 24, "one SDO request");

Request numbered(uint32_t n)
{
    Request r{};
    r.words[0] = n;
    r.words[5] = ~n;
    return r;
}

TEST(Ring, FullAtSixtyFourAndOneGetMakesRoomForOne)
{
    uint8_t storage[1536];
    buf_Ring_t ring{};
    ASSERT_EQ(buf_Init(&ring, storage, sizeof storage, 24), 1);
    for (uint32_t i = 0; i < 64; ++i) {
        Request r = numbered(i);
        ASSERT_EQ(buf_Add(&ring, &r), 1);
    }
    EXPECT_TRUE(buf_Is_Full(&ring));
    EXPECT_EQ(buf_Count_Free(&ring), 0u);
    Request extra = numbered(99);
    EXPECT_EQ(buf_Add(&ring, &extra), 0);
    Request out{};
    ASSERT_EQ(buf_Get(&ring, &out), 1);
    EXPECT_EQ(out.words[0], 0u);
    EXPECT_FALSE(buf_Is_Full(&ring));
    EXPECT_EQ(buf_Count_Free(&ring), 1u);
    EXPECT_EQ(buf_Add(&ring, &extra), 1);
    EXPECT_EQ(buf_Add(&ring, &extra), 0);
}

TEST(Ring, FifoOrderAcrossTheWrapWithHighWaterMark)
{
    uint8_t storage[5 * 24];
    buf_Ring_t ring{};
    ASSERT_EQ(buf_Init(&ring, storage, sizeof storage, 24), 1);
    uint32_t next_in = 0;
    uint32_t next_out = 0;
    // Fill three, drain two, repeatedly: head and tail wrap many times.
    for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 3 && !buf_Is_Full(&ring); ++i) {
            Request r = numbered(next_in++);
            ASSERT_EQ(buf_Add(&ring, &r), 1);
        }
        for (int i = 0; i < 2; ++i) {
            Request out{};
            ASSERT_EQ(buf_Get(&ring, &out), 1);
            EXPECT_EQ(out.words[0], next_out);
            EXPECT_EQ(out.words[5], ~next_out);
            ++next_out;
        }
    }
    Request out{};
    while (buf_Get(&ring, &out)) {
        EXPECT_EQ(out.words[0], next_out++);
    }
    EXPECT_EQ(next_out, next_in);
    EXPECT_TRUE(buf_Is_Empty(&ring));
    EXPECT_EQ(buf_Count_Used_Max(&ring), 5u);
    buf_Reset(&ring, 0);
    EXPECT_EQ(buf_Count_Used_Max(&ring), 5u); // a reset keeps the high-water mark
    buf_Count_Used_Max_Clear(&ring);
    EXPECT_EQ(buf_Count_Used_Max(&ring), 0u);
}

TEST(Ring, ResetEmptiesAndOptionallyZeroes)
{
    uint8_t storage[4] = {};
    buf_Ring_t ring{};
    ASSERT_EQ(buf_Init(&ring, storage, 4, 1), 1);
    uint8_t byte = 0x5A;
    buf_Add(&ring, &byte);
    buf_Reset(&ring, 0);
    EXPECT_TRUE(buf_Is_Empty(&ring));
    EXPECT_EQ(storage[0], 0x5A);
    buf_Add(&ring, &byte);
    buf_Reset(&ring, 1);
    EXPECT_EQ(storage[0], 0);
    EXPECT_EQ(buf_Get(&ring, &byte), 0);
}

TEST(Ring, MailboxOfOneElement)
{
    uint8_t storage[21];
    buf_Ring_t ring{};
    ASSERT_EQ(buf_Init(&ring, storage, 21, 21), 1);
    uint8_t command[21];
    std::memset(command, 7, sizeof command);
    EXPECT_EQ(buf_Add(&ring, command), 1);
    EXPECT_TRUE(buf_Is_Full(&ring));
    EXPECT_EQ(buf_Add(&ring, command), 0);
    uint8_t out[21] = {};
    EXPECT_EQ(buf_Get(&ring, out), 1);
    EXPECT_EQ(std::memcmp(out, command, 21), 0);
    EXPECT_TRUE(buf_Is_Empty(&ring));
}

// A fault in the ring must show as a failed test, not as an abort: the consumer stops at the
// first value out of order, the producer is told to stop and joined, and only then is anything
// asserted.
TEST(Ring, OneProducerOneConsumerKeepOrder)
{
    uint8_t storage[16 * 4];
    buf_Ring_t ring{};
    ASSERT_EQ(buf_Init(&ring, storage, sizeof storage, 4), 1);
    const uint32_t count = 20000;
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        for (uint32_t i = 0; i < count && !stop.load();) {
            if (buf_Add(&ring, &i)) {
                ++i;
            } else {
                std::this_thread::yield();
            }
        }
    });
    uint32_t expected = 0;
    uint32_t value = 0;
    bool in_order = true;
    while (expected < count) {
        if (buf_Get(&ring, &value)) {
            if (value != expected) {
                in_order = false;
                break;
            }
            ++expected;
        } else {
            std::this_thread::yield();
        }
    }
    stop.store(true);
    producer.join();
    EXPECT_TRUE(in_order) << "got " << value << " where " << expected << " was due";
    EXPECT_EQ(expected, count);
    EXPECT_TRUE(buf_Is_Empty(&ring));
}

} // namespace

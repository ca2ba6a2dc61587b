#include "exp_backoff.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace {

struct Sequence_Case {
    const char *name;
    int64_t initial;
    int64_t max;
    int flags;
    std::vector<int64_t> expected;
};

TEST(ExpBackoff, SequencesWithoutJitter)
{
    const Sequence_Case cases[] = {
        {"capped", 1, 16, BACKOFF_CAP_AT_MAX, {2, 4, 8, 16, 16, 16}},
        {"reset at max", 1, 16, BACKOFF_CAP_AT_MAX | BACKOFF_RESET_AT_MAX, {2, 4, 8, 16, 2, 4, 8, 16, 2}},
        {"linear", 3, 16, BACKOFF_LINEAR | BACKOFF_CAP_AT_MAX, {3, 6, 9, 12, 15, 16, 16}},
        {"registration loop", 1, 1800, BACKOFF_CAP_AT_MAX,
         {2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 1800, 1800}},
        {"uncapped", 5, 16, 0, {10, 20, 40, 80, 160}},
        {"uncapped reset at max never resets below the int64 cap", 1, 16, BACKOFF_RESET_AT_MAX, {2, 4, 8, 16, 32}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Exp_Backoff backoff(c.initial, c.max, c.flags);
        EXPECT_EQ(backoff.get(), c.initial);
        for (size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(backoff.next(), c.expected[i]) << "step " << i + 1;
            EXPECT_EQ(backoff.get(), c.expected[i]);
        }
    }
}

TEST(ExpBackoff, ResetStartsAgainFromTwiceTheInitialDelay)
{
    Exp_Backoff backoff(3, 1000, BACKOFF_CAP_AT_MAX);
    backoff.next();
    backoff.next();
    backoff.next();
    backoff.reset();
    EXPECT_EQ(backoff.get(), 3);
    EXPECT_EQ(backoff.next(), 6);
}

// Without a cap the power passes the int64 range after 62 doublings of 1; from there on the delay
// is the largest int64 (the sanitizers see no overflowing conversion).
TEST(ExpBackoff, PowerBeyondTheRangeCountsAsTheCap)
{
    const int64_t largest = std::numeric_limits<int64_t>::max();
    Exp_Backoff backoff(1, 16, 0);
    std::vector<int64_t> values;
    for (int i = 0; i < 2000; ++i) {
        values.push_back(backoff.next());
    }
    EXPECT_EQ(values[61], int64_t(1) << 62);
    EXPECT_EQ(values[62], largest);
    EXPECT_EQ(values[1023], largest); // 2^1024 is infinite in double precision
    EXPECT_EQ(values[1999], largest);

    Exp_Backoff linear(largest / 2 + 1, 16, BACKOFF_LINEAR);
    EXPECT_EQ(linear.next(), largest / 2 + 1);
    EXPECT_EQ(linear.next(), largest);

    Exp_Backoff capped(1, 16, BACKOFF_CAP_AT_MAX);
    for (int i = 0; i < 100; ++i) {
        capped.next();
    }
    EXPECT_EQ(capped.next(), 16);
}

// The web-service clients' back-off: every wait lies in [0, min(2^step, 16)], and both ends of the
// range are drawn (a draw that left out 0 or the bound would show over these many series).
TEST(ExpBackoff, JitterIsUniformOverTheWholeRange)
{
    const int64_t bounds[] = {2, 4, 8, 16, 16, 16};
    Exp_Backoff backoff(1, 16, BACKOFF_CAP_AT_MAX | BACKOFF_JITTER);
    bool zero_seen[6] = {};
    bool bound_seen[6] = {};
    for (int series = 0; series < 400; ++series) {
        backoff.reset();
        for (int step = 0; step < 6; ++step) {
            int64_t wait = backoff.next();
            ASSERT_GE(wait, 0);
            ASSERT_LE(wait, bounds[step]) << "step " << step + 1;
            EXPECT_EQ(backoff.get(), wait);
            zero_seen[step] = zero_seen[step] || wait == 0;
            bound_seen[step] = bound_seen[step] || wait == bounds[step];
        }
    }
    for (int step = 0; step < 2; ++step) {
        EXPECT_TRUE(zero_seen[step]) << "step " << step + 1;
        EXPECT_TRUE(bound_seen[step]) << "step " << step + 1;
    }
}

} // namespace

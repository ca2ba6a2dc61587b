// The agent's monotonic seconds on the fake clock, at the board's scale and a test's.
#include "monotonic_time.h"

#include "clock.h"

#include <gtest/gtest.h>

namespace {

class MonotonicTime : public ::testing::Test {
protected:
    void SetUp() override { clock_Fake_Enable(0); }
    void TearDown() override { clock_Fake_Disable(); }
};

// Whole seconds, the fraction of the scaled time dropped; a scale below 1 is 1.
TEST_F(MonotonicTime, ScaledWholeSeconds)
{
    const struct {
        int64_t scale;
        uint64_t ns;
        int64_t seconds;
    } cases[] = {
        {1, 0, 0},
        {1, 999999999ull, 0},
        {1, 1000000000ull, 1},
        {1, 7500000000ull, 7},
        {40, 1500000000ull, 60},
        {40, 24999999ull, 0},
        {40, 25000000ull, 1},
        {0, 2500000000ull, 2},
        {-3, 2500000000ull, 2},
        // Ten years of uptime at a scale of a day per second stays exact.
        {86400, 315360000ull * 1000000000ull, 315360000ll * 86400},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.scale);
        SCOPED_TRACE(c.ns);
        clock_Fake_Set_ns(c.ns);
        Monotonic_Time clock(c.scale);
        EXPECT_EQ(clock.now(), c.seconds);
    }
}

// Without CORVATEL_TIME_SCALE in the test's environment the process's clock is the board's.
TEST_F(MonotonicTime, ProcessScaleIsOneWithoutTheSetting)
{
    if (std::getenv("CORVATEL_TIME_SCALE") != nullptr) {
        GTEST_SKIP() << "the environment sets a scale";
    }
    EXPECT_EQ(monotonic_Time_Scale(), 1);
    clock_Fake_Set_ns(42ull * 1000000000ull);
    Monotonic_Time clock;
    EXPECT_EQ(clock.now(), 42);
}

} // namespace

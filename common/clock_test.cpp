#include "clock.h"

#include <gtest/gtest.h>

namespace {

TEST(Clock, FakeClockStandsStillAndSleepAdvancesIt)
{
    clock_Fake_Enable(5000);
    EXPECT_EQ(clock_Monotonic_ns(), 5000u);
    EXPECT_EQ(clock_Monotonic_ns(), 5000u);
    clock_Sleep_us(3);
    EXPECT_EQ(clock_Monotonic_ns(), 8000u);
    clock_Fake_Advance_ns(2);
    EXPECT_EQ(clock_Monotonic_ns(), 8002u);
    clock_Fake_Disable();
    EXPECT_FALSE(clock_Fake_Is_Enabled());
}

TEST(Clock, RealClockNeverGoesBack)
{
    uint64_t first = clock_Monotonic_ns();
    uint64_t second = clock_Monotonic_ns();
    EXPECT_LE(first, second);
}

} // namespace

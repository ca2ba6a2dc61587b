#include "expiration_time.h"

#include "agent_fixtures.h"
#include "linux_time.h"
#include "monotonic_time.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

TEST(ExpirationTime, DeadlineAtOrBeforeNowHasExpired)
{
    Fake_Clock fake(5000);
    Monotonic_Time clock;
    Expiration_Time expiry(&clock);
    const struct {
        int64_t deadline;
        bool expired;
    } cases[] = {{0, true}, {4999, true}, {5000, true}, {5001, false}, {INT64_MAX, false}};
    for (const auto &c : cases) {
        EXPECT_EQ(expiry.expired(c.deadline), c.expired) << c.deadline;
    }
    clock_Fake_Advance_ns(1000000000ull);
    EXPECT_TRUE(expiry.expired(5001));
    EXPECT_FALSE(expiry.expired(5002));
}

// The monotonic source reads the clock seam (whole seconds, so 5.999 s is 5); the wall clock is
// the system's calendar time and ignores the seam.
TEST(ExpirationTime, MonotonicFollowsTheSeamAndLinuxTimeTheCalendar)
{
    Fake_Clock fake(5);
    clock_Fake_Advance_ns(999999999ull);
    Monotonic_Time monotonic;
    EXPECT_EQ(monotonic.now(), 5);

    // Bounds read from the clock the source reads: time() reads a coarser copy of it, which may
    // still show the second before a new one for a moment.
    const auto calendar_s = [] {
        timespec wall{};
        EXPECT_EQ(clock_gettime(CLOCK_REALTIME, &wall), 0);
        return static_cast<int64_t>(wall.tv_sec);
    };
    Linux_Time wall;
    int64_t before = calendar_s();
    int64_t now = wall.now();
    int64_t after = calendar_s();
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
    static_assert(sizeof(wall.now()) == 8, "wall-clock seconds are 64-bit");
}

} // namespace

#include "clock.h"

#include "testsupport.h"

#include <cerrno>
#include <ctime>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

// A sleep to a deadline moves the fake clock to it, never back; on the real clock it returns once
// the deadline has passed.
TEST(Clock, SleepUntilADeadlineEndsAtTheDeadline)
{
    const struct {
        uint64_t now_ns;
        uint64_t deadline_ns;
        uint64_t after_ns;
    } rows[] = {
        {5000, 9000, 9000},
        {5000, 5000, 5000},
        {9000, 5000, 9000}, // passed already: at once
    };
    for (const auto &row : rows) {
        clock_Fake_Enable(row.now_ns);
        clock_Sleep_Until_ns(row.deadline_ns);
        EXPECT_EQ(clock_Monotonic_ns(), row.after_ns) << row.deadline_ns;
    }
    clock_Fake_Disable();
    uint64_t deadline = clock_Monotonic_ns() + 2000000;
    clock_Sleep_Until_ns(deadline);
    EXPECT_GE(clock_Monotonic_ns(), deadline);
}

// The hook runs on the sleeping thread once the time has advanced; without it a sleep only advances.
uint64_t hook_saw_ns = 0;
int hook_calls = 0;

TEST(Clock, AFakeSleepRunsTheTestsHookAfterTheTimeHasAdvanced)
{
    hook_saw_ns = 0;
    hook_calls = 0;
    clock_Fake_Enable(1000);
    clock_Fake_Sleep_Hook_Set([] {
        hook_saw_ns = clock_Monotonic_ns();
        hook_calls++;
    });
    clock_Sleep_us(2);
    EXPECT_EQ(hook_saw_ns, 3000u);
    EXPECT_EQ(hook_calls, 1);
    clock_Fake_Sleep_Hook_Set(nullptr);
    clock_Sleep_us(2);
    EXPECT_EQ(hook_calls, 1);
    EXPECT_EQ(clock_Monotonic_ns(), 5000u);
    clock_Fake_Disable();
}

TEST(Clock, RealClockNeverGoesBack)
{
    uint64_t first = clock_Monotonic_ns();
    uint64_t second = clock_Monotonic_ns();
    EXPECT_LE(first, second);
}

TEST(Clock, UnderABoardRootTheWallClockIsRecordedAndRunsOnWithTheMonotonicClock)
{
    TempBoardRoot root;
    make_dirs(root.path("/tmp"));
    int64_t host_before = static_cast<int64_t>(std::time(nullptr));
    EXPECT_GE(clock_Realtime_s(), host_before); // nothing set: the host's own clock

    clock_Fake_Enable(7000000000ull);
    ASSERT_EQ(clock_Set_Realtime_s(1893456000), 0); // 2030-01-01T00:00:00Z
    EXPECT_EQ(root.read("/tmp/system-clock"), "1893456000 7000000000\n");
    EXPECT_EQ(clock_Realtime_s(), 1893456000);
    clock_Sleep_us(61500000);
    EXPECT_EQ(clock_Realtime_s(), 1893456061);
    clock_Fake_Disable();
    // The host's clock was left alone (it is not within a day of the time set).
    EXPECT_NE(std::time(nullptr) / 100000, 1893456000 / 100000);
}

TEST(Clock, ARecordThatCannotBeWrittenIsAFailureWithItsError)
{
    TempBoardRoot root;
    const struct {
        const char *name;
        void (*lay)(const TempBoardRoot &);
        int error;
    } cases[] = {
        {"no /tmp", [](const TempBoardRoot &) {}, ENOENT},
        {"a folder in its place", [](const TempBoardRoot &r) { make_dirs(r.path("/tmp/system-clock")); }, EISDIR},
        {"a link in its place",
         [](const TempBoardRoot &r) {
             r.write("/tmp/target", "untouched");
             ASSERT_EQ(symlink(r.path("/tmp/target").c_str(), r.path("/tmp/system-clock").c_str()), 0);
         },
         ELOOP},
    };
    for (const auto &c : cases) {
        remove_tree(root.path("/tmp"));
        c.lay(root);
        errno = 0;
        EXPECT_EQ(clock_Set_Realtime_s(1893456000), -1) << c.name;
        EXPECT_EQ(errno, c.error) << c.name;
    }
    EXPECT_EQ(root.read("/tmp/target"), "untouched");
}

} // namespace

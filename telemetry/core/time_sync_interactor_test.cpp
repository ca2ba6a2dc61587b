// Network-time synchronisation: the lower bound in 64-bit seconds (0, the bound, bound + 1, past
// 2038), the clock-setter's failures and the kernel states (a leap second is no failure), and the
// real setter under a board root, which records and never touches the host's clock.
#include "time_sync_interactor.h"

#include "clock.h"
#include "mock_ports.h"
#include "testsupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/timex.h>

using ::testing::_;
using ::testing::Return;

namespace {

TEST(TimeSyncInteractor, BoundAndStates)
{
    const struct {
        const char *name;
        int64_t time;
        bool set_called;
        int set_rc;
        int state;
        int result;
        int priority;
        const char *line;
    } cases[] = {
        {"no time", 0, false, 0, TIME_OK, -1, LOG_ERR, "network time too far in the past"},
        {"at the bound", 1604337927, false, 0, TIME_OK, -1, LOG_ERR, "network time too far in the past"},
        {"bound + 1", 1604337928, true, 0, TIME_OK, 0, LOG_DEBUG, "synced system time to 1604337928"},
        {"past 2038", 4102444800LL, true, 0, TIME_OK, 0, LOG_DEBUG, "synced system time to 4102444800"},
        {"clock refused", 1765000000, true, -1, TIME_OK, -1, LOG_ERR, "could not set clock: "},
        {"adjtimex fails", 1765000000, true, 0, -1, -1, LOG_ERR, "ntp_adjtime: "},
        {"leap second announced", 1765000000, true, 0, TIME_INS, 0, LOG_DEBUG, "synced system time to 1765000000"},
        {"leap second in progress", 1765000000, true, 0, TIME_OOP, 0, LOG_DEBUG, "synced system time to 1765000000"},
        {"clock still in error", 1765000000, true, 0, TIME_ERROR, TIME_ERROR, LOG_DEBUG, "synced system time"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Mock_Time_Source_Iface source;
        Mock_Clock_Setter_Iface setter;
        EXPECT_CALL(source, now()).WillOnce(Return(c.time));
        if (c.set_called) {
            EXPECT_CALL(setter, set_time(c.time)).WillOnce([&](int64_t) {
                errno = EPERM;
                return c.set_rc;
            });
        } else {
            EXPECT_CALL(setter, set_time(_)).Times(0);
        }
        if (c.set_called && c.set_rc == 0) {
            EXPECT_CALL(setter, mark_synchronised(_)).WillOnce([&](int *step) {
                *step = 1;
                errno = EINVAL;
                return c.state;
            });
        } else {
            EXPECT_CALL(setter, mark_synchronised(_)).Times(0);
        }
        Time_Sync_Interactor sync(&source, &setter);
        EXPECT_EQ(sync.sync(), c.result);
        bool found = false;
        for (const auto &r : log.records()) {
            found = found || (r.priority == c.priority && r.text.rfind(c.line, 0) == 0);
        }
        EXPECT_TRUE(found) << c.line;
    }
}

TEST(SystemClockSetter, RecordsUnderTheBoardRoot)
{
    TempBoardRoot root;
    make_dirs(root.path("/tmp"));
    System_Clock_Setter setter;
    ASSERT_EQ(setter.set_time(4102444800LL), 0);
    EXPECT_EQ(root.read("/tmp/system-clock").rfind("4102444800 ", 0), 0u);
    EXPECT_EQ(clock_Realtime_s() >= 4102444800LL, true);
    int step = 0;
    EXPECT_EQ(setter.mark_synchronised(&step), TIME_OK);
    EXPECT_EQ(root.read("/tmp/system-clock-status"), "synchronised\n");
}

} // namespace

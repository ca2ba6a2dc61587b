// The "azure_sdk" flag while the operational schedule is off: fed for a period of 0 only, and only
// while the hub link stands.
#include "period_watchdog_interactor.h"

#include "mock_ports.h"
#include "testsupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::_;
using ::testing::DoAll;
using ::testing::Return;
using ::testing::SetArgReferee;

namespace {

TEST(PeriodWatchdogInteractor, FeedsOnlyWhileThePeriodIsZeroAndTheLinkStands)
{
    const struct {
        const char *name;
        int read_rc;
        const char *text;
        bool link_up;
        int feeds;
        const char *line; // logged at error priority, or null
    } cases[] = {
        {"off", 0, "0", true, 1, nullptr},
        {"off, with trailing text", 0, " 0 s", true, 1, nullptr},
        {"off, the hub refusing the logins", 0, "0", false, 0, nullptr},
        {"on", 0, "21600", true, 0, nullptr},
        {"read fails", -1, "WS error: internal error", true, 0, nullptr},
        {"not a number", 0, "off", true, 0, "Exception while getting operational payload period. Message: stol"},
        {"out of range", 0, "99999999999999999999", true, 0,
         "Exception while getting operational payload period. Message: stol"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Mock_Settings_Reader_Iface period;
        Mock_Settings_Writer_Iface flags;
        Set_Watchdog azure_sdk(&flags, "azure_sdk");
        const bool link_up = c.link_up;
        Period_Watchdog_Interactor watcher(&period, &azure_sdk, [link_up] { return link_up; });
        EXPECT_CALL(period, read(_)).WillOnce(DoAll(SetArgReferee<0>(c.text), Return(c.read_rc)));
        EXPECT_CALL(flags, write(_, "/pipe/telem_watchdog/azure_sdk", "true")).Times(c.feeds);
        watcher.check();
        if (c.line) {
            EXPECT_EQ(log.texts(), std::vector<std::string>{c.line});
        } else {
            EXPECT_TRUE(log.records().empty());
        }
    }
}

} // namespace

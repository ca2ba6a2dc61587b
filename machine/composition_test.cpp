// The composition: every hook of the lower rooms has its function, and the calls through the
// hooks reach the service rooms' state.
#include "composition.h"

#include "hooks.h"
#include "imgmgr.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

namespace {

TEST(Composition, RegistersEveryHookOfTheTable)
{
    composition_Hooks_Register();
    EXPECT_EQ(hook_Unregistered(), std::vector<std::string>{});
}

TEST(Composition, ImageCallsThroughTheHooksReachTheImageRecords)
{
    TempBoardRoot board;
    composition_Hooks_Register();
    imgmgr_Reset();

    hook_Image_Status_Set("BatteryWatering", IMG_STATUS_OFFLINE);
    hook_Image_Version_Set("BatteryWatering", "1.2.3");
    EXPECT_EQ(imgmgr_Get_Status("BatteryWatering"), IMG_STATUS_OFFLINE);
    EXPECT_EQ(hook_Image_Status("BatteryWatering"), IMG_STATUS_OFFLINE);
    char version[64];
    imgmgr_Get_Version("BatteryWatering", version, sizeof version);
    EXPECT_STREQ(version, "1.2.3");
    EXPECT_FALSE(hook_Image_Applying());
    imgmgr_Reset();
}

TEST(Composition, AgentCallsThroughTheHooksReadThePidFileAndSignalOnlyTheAgent)
{
    TempBoardRoot board;
    LogCapture log;
    composition_Hooks_Register();
    board.write("/run/corvatel.pid", std::to_string(getpid()) + "\n");

    EXPECT_EQ(hook_Agent_Pid(), getpid());
    EXPECT_FALSE(hook_Pid_Is_Agent(getpid())) << "this test program is not the agent";
    hook_Telemetry_Notify(TELEMETRY_NOTIFY_PARAMETERS);
    EXPECT_TRUE(log.contains(LOG_ERR, "could not signal corvatel: process " + std::to_string(getpid()) +
                                          " is not corvatel"));
}

} // namespace

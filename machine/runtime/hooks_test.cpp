// The hooks of the lower rooms: what a hook gives while nothing is registered, and that a
// registered function gets the arguments and gives its result.
#include "hooks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

// What the recording functions below were given.
std::string seen_name;
int32_t seen_status = -100;

int32_t status_of(const char *name)
{
    seen_name = name;
    return IMG_STATUS_APPLYING;
}
void status_set(const char *name, int32_t status)
{
    seen_name = name;
    seen_status = status;
}

TEST(Hooks, NothingRegisteredGivesTheNeutralResults)
{
    hook_Image_Status_Register(nullptr);
    hook_Image_Status_Set_Register(nullptr);
    hook_Image_Applying_Register(nullptr);
    hook_Software_Version_Register(nullptr);
    hook_Tpm_Init_Register(nullptr);
    hook_Agent_Pid_Register(nullptr);
    hook_Pid_Is_Agent_Register(nullptr);
    hook_Power_Source_Register(nullptr);
    hook_Battery_Type_Register(nullptr);
    hook_Pack_Online_Register(nullptr);

    EXPECT_EQ(hook_Image_Status("UIBoardGUI"), IMG_STATUS_OK);
    hook_Image_Status_Set("UIBoardGUI", IMG_STATUS_ERROR); // does nothing
    EXPECT_FALSE(hook_Image_Applying());
    EXPECT_EQ(hook_Software_Version(cM_USER_INTERFACE), "");
    EXPECT_EQ(hook_Tpm_Init(), -1) << "no TPM layer counts as a failed start, never as a success";
    EXPECT_EQ(hook_Agent_Pid(), 0) << "no pid names no agent";
    EXPECT_FALSE(hook_Pid_Is_Agent(1));
    EXPECT_EQ(hook_Power_Source(), POWER_SOURCE_UNKNOWN) << "never the charger nor the keyswitch";
    EXPECT_EQ(hook_Battery_Type(), BAT_TYPE_UNKNOWN);
    EXPECT_FALSE(hook_Pack_Online());
    std::vector<std::string> missing = hook_Unregistered();
    EXPECT_NE(std::find(missing.begin(), missing.end(), "Image_Status"), missing.end());
}

TEST(Hooks, ARegisteredFunctionTakesTheArgumentsAndGivesItsResultUntilReplaced)
{
    hook_Image_Status_Register(status_of);
    hook_Image_Status_Set_Register(status_set);

    EXPECT_EQ(hook_Image_Status("ScrubController"), IMG_STATUS_APPLYING);
    EXPECT_EQ(seen_name, "ScrubController");
    hook_Image_Status_Set("BatteryWatering", IMG_STATUS_OFFLINE);
    EXPECT_EQ(seen_name, "BatteryWatering");
    EXPECT_EQ(seen_status, IMG_STATUS_OFFLINE);
    std::vector<std::string> missing = hook_Unregistered();
    EXPECT_EQ(std::find(missing.begin(), missing.end(), "Image_Status"), missing.end());

    hook_Image_Status_Register([](const char *) -> int32_t { return IMG_STATUS_ERROR; });
    EXPECT_EQ(hook_Image_Status("ScrubController"), IMG_STATUS_ERROR);

    hook_Image_Status_Register(nullptr);
    hook_Image_Status_Set_Register(nullptr);
    EXPECT_EQ(hook_Image_Status("ScrubController"), IMG_STATUS_OK);
}

} // namespace

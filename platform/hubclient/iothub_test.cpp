#include "iothub.h"

#include "clock.h"

#include <gtest/gtest.h>

namespace {

// The time scale divides the client's own durations and ThreadAPI_Sleep (through the clock seam),
// never to nothing for a duration above 0; a scale below 1 counts as 1.
TEST(HubTimeScale, ScaledDurationsAndSleeps)
{
    const struct {
        double scale;
        int64_t ms;
        int64_t scaled_ms;
    } cases[] = {
        {1, 120000, 120000}, {100, 120000, 1200}, {100, 1000, 10}, {100, 1, 1},
        {100, 0, 0},         {0.5, 1000, 1000},   {1000, 60000, 60},
    };
    clock_Fake_Enable(0);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.scale) + " " + std::to_string(c.ms));
        hubclient_Set_Time_Scale(c.scale);
        EXPECT_EQ(hubclient_Scaled_ms(c.ms), c.scaled_ms);
        const uint64_t before = clock_Monotonic_ns();
        ThreadAPI_Sleep(static_cast<unsigned int>(c.ms));
        EXPECT_EQ(clock_Monotonic_ns() - before, static_cast<uint64_t>(c.scaled_ms) * 1000000);
    }
    clock_Fake_Disable();
    hubclient_Set_Time_Scale(1);
}

// Init and Deinit are counted; a Deinit at 0 does nothing.
TEST(HubLifeCycle, InitAndDeinitAreCounted)
{
    EXPECT_FALSE(hubclient_Is_Initialised());
    EXPECT_EQ(IoTHub_Init(), 0);
    EXPECT_EQ(IoTHub_Init(), 0);
    IoTHub_Deinit();
    EXPECT_TRUE(hubclient_Is_Initialised());
    IoTHub_Deinit();
    EXPECT_FALSE(hubclient_Is_Initialised());
    IoTHub_Deinit();
    EXPECT_EQ(IoTHub_Init(), 0);
    EXPECT_TRUE(hubclient_Is_Initialised());
    IoTHub_Deinit();
    EXPECT_FALSE(hubclient_Is_Initialised());
    EXPECT_STRNE(IoTHubClient_GetVersionString(), "");
}

} // namespace

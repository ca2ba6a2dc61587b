// The replay tool run as a child process: a synthetic stream through the real drivers and motion
// processing on each fake part, checked in what the machine would record.
#include "cmdrun.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The "data" array of the named histogram in the printed export, "" when it is absent.
std::string data_of(const std::string &output, const std::string &name)
{
    size_t at = output.find("\"name\":\"" + name + "\"");
    if (at == std::string::npos) {
        return "";
    }
    size_t begin = output.find("\"data\":[", at);
    size_t end = output.find(']', begin);
    return output.substr(begin + 8, end - begin - 8);
}

TEST(AccelReplay, BumpAndImpactAreRecordedOnBothParts)
{
    const struct {
        const char *part;
        const char *temperature;
        const char *impact_crest; // the impact's filtered crest forward
    } rows[] = {
        {"fxls8471", R"({"min":23,"max":24,"count":2})", R"({"min":4500,"max":4750,"count":1})"},
        {"lsm6dsm", R"({"min":27,"max":28,"count":2})", R"({"min":1250,"max":1500,"count":1})"},
    };
    for (const auto &row : rows) {
        std::string output;
        ASSERT_EQ(cmd_Run({ACCEL_REPLAY_PROGRAM, row.part, "4096"}, 60000, &output), 0) << row.part;
        // A temperature value every 5 s of the 10 s run.
        EXPECT_EQ(data_of(output, "temperature"), row.temperature) << output;
        // The 2 g bump on top of gravity: one upward disturbance of just over 3 g.
        EXPECT_EQ(data_of(output, "disturbance_z_deadband"), R"({"min":3250,"max":3500,"count":1})") << output;
        EXPECT_NE(data_of(output, "disturbance_x_deadband").find(row.impact_crest), std::string::npos) << output;
        // Nothing sideways.
        EXPECT_EQ(data_of(output, "disturbance_y_deadband"), "") << output;
        EXPECT_EQ(data_of(output, "accel_y_lpf_30hz_deadband"), "") << output;
        // The bump is counted in the filtered z histogram above 14.7 m/s².
        EXPECT_NE(data_of(output, "accel_z_lpf_30hz_deadband").find(R"({"min":24500,"max":29400,"count":)"),
                  std::string::npos)
            << output;
        // One impact: the x-axis event at 4 s, stopped when two whole seconds had passed.
        size_t impact = output.find("\nimpact ");
        ASSERT_NE(impact, std::string::npos) << output;
        EXPECT_EQ(output.substr(impact), "\nimpact Level=Low X=4096 Y=0 Z=0 IsActive=false DurationSeconds=2\n");
    }
}

TEST(AccelReplay, UnknownPartIsRefused)
{
    std::string output;
    EXPECT_EQ(cmd_Run({ACCEL_REPLAY_PROGRAM, "adxl345"}, 60000, &output), 2);
    EXPECT_EQ(output, "");
}

} // namespace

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

// The gain printed for hz, -1 when there is no such line.
double gain_in(const std::string &output, int hz)
{
    std::string label = "gain " + std::to_string(hz) + " Hz ";
    size_t at = output.find(label);
    return at == std::string::npos ? -1.0 : std::stod(output.substr(at + label.size()));
}

TEST(AccelReplay, BumpAndImpactAreRecordedOnBothParts)
{
    const struct {
        const char *part;
        const char *temperature;
        const char *impact_crest; // the impact's filtered crest forward
    } rows[] = {
        {"fxls8471", R"({"min":23,"max":24,"count":2})", R"({"min":2500,"max":2750,"count":1})"},
        {"lsm6dsm", R"({"min":27,"max":28,"count":2})", R"({"min":2250,"max":2500,"count":1})"},
    };
    for (const auto &row : rows) {
        std::string output;
        ASSERT_EQ(cmd_Run({ACCEL_REPLAY_PROGRAM, row.part, "4096"}, 60000, &output), 0) << row.part;
        // A temperature value every 5 s of the 10 s run.
        EXPECT_EQ(data_of(output, "temperature"), row.temperature) << output;
        // The 2 g bump on top of gravity: one upward disturbance of 3 g (bin 2.75 < a <= 3.0).
        EXPECT_EQ(data_of(output, "disturbance_z_deadband"), R"({"min":3000,"max":3250,"count":1})") << output;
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

// The filter's measured response on each part: half power at 30 Hz whatever rate the part runs at.
TEST(AccelReplay, ResponseCutsOffAtThirtyHertzOnBothParts)
{
    const struct {
        const char *part;
        const char *cutoff;
    } rows[] = {
        {"fxls8471", "cut-off 30.0 Hz at 800 samples/s\n"},
        {"lsm6dsm", "cut-off 30.0 Hz at 208 samples/s\n"},
    };
    for (const auto &row : rows) {
        std::string output;
        ASSERT_EQ(cmd_Run({ACCEL_REPLAY_PROGRAM, row.part, "response"}, 120000, &output), 0) << row.part;
        EXPECT_NEAR(gain_in(output, 10), 1.0, 0.005) << output;
        EXPECT_NEAR(gain_in(output, 30), 0.707, 0.005) << output;
        EXPECT_LT(gain_in(output, 60), 0.02) << output;
        EXPECT_NE(output.find(row.cutoff), std::string::npos) << output;
    }
}

TEST(AccelReplay, UnknownPartIsRefused)
{
    std::string output;
    EXPECT_EQ(cmd_Run({ACCEL_REPLAY_PROGRAM, "adxl345"}, 60000, &output), 2);
    EXPECT_EQ(output, "");
}

} // namespace

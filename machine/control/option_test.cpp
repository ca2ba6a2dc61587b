// Option detection on boot-up messages, against the real parameter store in a temporary root.
#include "option.h"

#include "log.h"
#include "parameter.h"
#include "parameter_accessors.h"
#include "testsupport.h"

#include <gtest/gtest.h>

namespace {

class OptionTest : public ::testing::Test {
protected:
    TempBoardRoot root;
    LogCapture log;
    void SetUp() override {
        make_dirs(root.path("/mnt/data"));
        ASSERT_EQ(parameter_Init(), 0);
        log.clear();
    }
    void TearDown() override { parameter_Deinit(); }
};

struct DetectCase {
    uint8_t node;
    bool (*installed)(void);
    const char *line;
};

TEST_F(OptionTest, EachOptionNodeIsInstalledOnceWithItsLine) {
    const DetectCase cases[] = {
        {11, parameter_Get_IonyxWater_Installed, "ionyxwater detected"},
        {2, parameter_Get_ScrubController_Installed, "scrub controller (R6x) detected"},
        {13, parameter_Get_BatteryWatering_Installed, "battery watering detected"},
        {10, parameter_Get_Charger_Installed, "onboard spe charger detected"},
    };
    for (const DetectCase &c : cases) {
        ASSERT_FALSE(c.installed()) << int(c.node);
        log.clear();
        option_Node_Detected(c.node);
        EXPECT_TRUE(c.installed()) << int(c.node);
        EXPECT_EQ(log.texts(), std::vector<std::string>{c.line}) << int(c.node);
        EXPECT_TRUE(log.contains(LOG_INFO, c.line));
        // A second boot-up of an installed option logs and changes nothing.
        log.clear();
        option_Node_Detected(c.node);
        EXPECT_TRUE(log.texts().empty()) << int(c.node);
    }
    // The options persist in the parameter file.
    const std::string file = root.read("/mnt/data/parameters.json");
    EXPECT_NE(file.find("\"IonyxWater\""), std::string::npos);
}

TEST_F(OptionTest, ChargerBootUpSetsTheManufacturerToSpeEvenWhenAlreadyInstalled) {
    const int32_t spe = parameter_ChargerManufacturer_From_String("SPE");
    const int32_t deltaq = parameter_ChargerManufacturer_From_String("DeltaQ");
    ASSERT_EQ(parameter_Set_Charger_Installed(true), PARAMETER_OK);
    ASSERT_EQ(parameter_Set_ChargerManufacturer(deltaq), PARAMETER_OK);
    log.clear();
    option_Node_Detected(10);
    EXPECT_EQ(parameter_Get_ChargerManufacturer(), spe);
    EXPECT_TRUE(log.texts().empty());
}

TEST_F(OptionTest, OtherNodesChangeNothing) {
    const std::string before = root.read("/mnt/data/parameters.json");
    for (uint8_t node : {0, 1, 12, 45, 127})
        option_Node_Detected(node);
    EXPECT_FALSE(parameter_Get_IonyxWater_Installed());
    EXPECT_FALSE(parameter_Get_LithiumIonBattery_Installed());
    EXPECT_EQ(parameter_ChargerManufacturer_To_String(parameter_Get_ChargerManufacturer()), std::string("Unknown"));
    EXPECT_EQ(root.read("/mnt/data/parameters.json"), before);
    EXPECT_TRUE(log.texts().empty());
}

} // namespace

// Option detection on boot-up messages, against the real parameter store in a temporary root.
#include "option.h"

#include "parameter_accessors.h"
#include "parameter_test_support.h"

#include <thread>

namespace {

class OptionTest : public ParameterStoreTest {
protected:
    void SetUp() override {
        ParameterStoreTest::SetUp();
        init();
        log.clear();
    }
    // The lines of the detection itself, without the agent notifications of the saves.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const std::string &text : log.texts())
            if (text.rfind("could not signal corvatel", 0) != 0)
                out.push_back(text);
        return out;
    }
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
        parameter_Flush(); // the saver thread saves the detection
        EXPECT_EQ(lines(), std::vector<std::string>{c.line}) << int(c.node);
        EXPECT_TRUE(log.contains(LOG_INFO, c.line));
        EXPECT_GE(notifications(), 1) << int(c.node); // saved and the agent told
        // A second boot-up of an installed option logs, saves and changes nothing.
        log.clear();
        const ino_t saved = file_inode();
        option_Node_Detected(c.node);
        EXPECT_TRUE(log.texts().empty()) << int(c.node);
        EXPECT_EQ(file_inode(), saved) << int(c.node);
    }
    // The options persist in the parameter file.
    EXPECT_NE(file().find("\"IonyxWater\":{\"Installed\":true "), std::string::npos) << file();
}

TEST_F(OptionTest, ChargerBootUpSetsTheManufacturerToSpeEvenWhenAlreadyInstalled) {
    const int32_t spe = parameter_ChargerManufacturer_From_String("SPE");
    const int32_t deltaq = parameter_ChargerManufacturer_From_String("DeltaQ");
    ASSERT_EQ(parameter_Set_Charger_Installed(true), PARAMETER_OK);
    ASSERT_EQ(parameter_Set_ChargerManufacturer(deltaq), PARAMETER_OK);
    log.clear();
    option_Node_Detected(10);
    EXPECT_EQ(parameter_Get_ChargerManufacturer(), spe);
    parameter_Flush();
    EXPECT_TRUE(lines().empty());
    EXPECT_NE(file().find(R"("ChargerManufacturer":"SPE")"), std::string::npos);
}

// Detection runs inside the CAN stack's callback with the stack mutex held: it never waits for the
// parameter file. Here a save stands before its write while nodes boot; detection still returns,
// every reader sees the options at once, and the file gets them once the write may go on.
TEST_F(OptionTest, DetectionDoesNotWaitForTheParameterFile) {
    SaveHold hold;
    std::thread setter([] { parameter_Set_BailMeter(7); });
    ASSERT_TRUE(hold.wait_entered(1));
    option_Node_Detected(10);
    option_Node_Detected(11);
    EXPECT_TRUE(parameter_Get_Charger_Installed());
    EXPECT_TRUE(parameter_Get_IonyxWater_Installed());
    EXPECT_EQ(parameter_Get_ChargerManufacturer(), parameter_ChargerManufacturer_From_String("SPE"));
    EXPECT_EQ(file().find("\"IonyxWater\":{\"Installed\":true "), std::string::npos);
    hold.release();
    setter.join();
    parameter_Flush();
    const std::string text = file();
    EXPECT_NE(text.find("\"IonyxWater\":{\"Installed\":true "), std::string::npos) << text;
    EXPECT_NE(text.find("\"Charger\":{\"Installed\":true "), std::string::npos);
    EXPECT_NE(text.find("\"ChargerManufacturer\":\"SPE\""), std::string::npos);
}

TEST_F(OptionTest, OtherNodesChangeNothing) {
    const ino_t before = file_inode();
    for (uint8_t node : {0, 1, 12, 45, 127})
        option_Node_Detected(node);
    EXPECT_FALSE(parameter_Get_IonyxWater_Installed());
    EXPECT_FALSE(parameter_Get_LithiumIonBattery_Installed());
    EXPECT_EQ(parameter_ChargerManufacturer_To_String(parameter_Get_ChargerManufacturer()), std::string("Unknown"));
    EXPECT_EQ(file_inode(), before);
    EXPECT_TRUE(log.texts().empty());
}

} // namespace

// The charger driver over the running CAN layer and the virtual bus, against the simulated
// charger that the host run uses (tools/nodes/node-10.json): its process data in the getters,
// uploads answered by the node, the version stored in the parameter store, the stored parameter
// records, and the bytes every command and setting puts on the bus; and what is left of it all
// while the charger is offline.
#include "canlayer_fixture.h"

#include "spe.h"

using namespace canlayer_test;

namespace {

class ChargerOnTheBus : public CanLayer {
protected:
    // The SDO requests sent to the charger, as text, up to and including the next one for the
    // object ("" at the end when it did not come).
    std::vector<std::string> requests_through(uint16_t index, uint8_t subindex) {
        std::vector<std::string> seen;
        cocan_Frame_t frame;
        while (probe->next(&frame, 0x60A)) {
            seen.push_back(testbus_Text(frame));
            if (frame.len == 8 && (frame.data[1] | frame.data[2] << 8) == index && frame.data[3] == subindex)
                return seen;
        }
        seen.push_back("");
        return seen;
    }
    std::string next_request(uint16_t index, uint8_t subindex) {
        return requests_through(index, subindex).back();
    }
};

TEST_F(ChargerOnTheBus, DriverWorksAgainstTheSimulatedChargerOfTheHostRun) {
    bring_up();
    ASSERT_EQ(parameter_Set_ChargerManufacturer(SPE_MANUFACTURER_SPE), PARAMETER_OK);
    spe_Charger_Manufacturer_In_Use_Set(SPE_MANUFACTURER_SPE);
    start_host_node(10);

    // Live values from the charger's two process data objects.
    const size_t from = FrameWatch::instance().count();
    ASSERT_TRUE(FrameWatch::instance().wait_dispatched(0x18A, from));
    ASSERT_TRUE(FrameWatch::instance().wait_dispatched(0x28A, from));
    EXPECT_EQ(spe_Charger_Current(), 215);
    EXPECT_EQ(spe_Charger_Voltage(), 268);
    EXPECT_EQ(spe_Charger_Amp_Hours(), 42);
    EXPECT_EQ(spe_Charger_Temperature(), 35);
    EXPECT_EQ(spe_Charger_Elapsed_Time(), 1234);
    EXPECT_EQ(spe_Charger_Profile(), 61);
    EXPECT_EQ(spe_Charger_Profile_Stages(), 4);
    EXPECT_EQ(spe_Charger_Battery_Temperature(), 22);
    EXPECT_EQ(spe_Charger_Fault(), SPECF_ERROR_NONE);
    EXPECT_EQ(spe_Charger_Current_Phase(), 0); // a charge starts in phase 0
    EXPECT_EQ(spe_Charger_Output_Current(), 215);
    EXPECT_EQ(spe_Charger_Battery_Profile(), 61);
    EXPECT_FALSE(spe_Charger_Is_Complete());
    EXPECT_EQ(spe_Charger_Fault_Check(), SPE_FAULT_CLASS_NONE);
    EXPECT_EQ(spe_Charger_Percent(), 0);

    // The version: "0.00" until the node's answer is in.
    log.clear();
    EXPECT_FALSE(spe_Charger_Init());
    char version[SPE_VERSION_SIZE];
    spe_Software_Version(version, sizeof version);
    EXPECT_STREQ(version, "0.00");
    ASSERT_TRUE(drain());
    EXPECT_TRUE(log.contains(LOG_INFO, "Initializing charger"));
    EXPECT_TRUE(log.contains(LOG_INFO, "spe charger firmware version 2.15"));
    EXPECT_EQ(parameter_Get_ChargerFirmwareVersion(), "2.15");
    spe_Charger_Version_String(version, sizeof version);
    EXPECT_STREQ(version, "2.15");

    // Upload-then-read: the copy before the upload, the node's value after it.
    EXPECT_EQ(spe_Charger_Counter_Total_Hours(), 0);
    EXPECT_EQ(spe_Charger_Counter_Other_Errors(), 0);
    EXPECT_EQ(spe_Charger_Battery_Voltage_Max(), 0);
    ASSERT_TRUE(drain());
    EXPECT_EQ(spe_Charger_Counter_Total_Hours(), 1480);
    EXPECT_EQ(spe_Charger_Counter_Other_Errors(), 4);
    EXPECT_EQ(spe_Charger_Battery_Voltage_Max(), 271);

    // Stored records: each call answers the record of the upload before it.
    spe_Charger_Parameter_t record;
    spe_Charger_Parameter_Get(&record, 1);
    EXPECT_EQ(record.field1, 0);
    ASSERT_TRUE(drain());
    spe_Charger_Parameter_Get(&record, 2);
    EXPECT_EQ(record.field1, 260);
    EXPECT_EQ(record.field2, 3);
    EXPECT_EQ(record.field3, 7);
    EXPECT_EQ(record.field4, 2320);
    EXPECT_EQ(record.field5, 800);
    EXPECT_EQ(record.field6, 600);
    EXPECT_EQ(record.field7, 300);
    ASSERT_TRUE(drain());
    spe_Charger_Parameter_Get(&record, 2);
    EXPECT_EQ(record.field1, 261);
    EXPECT_EQ(record.field7, 304);
    ASSERT_TRUE(drain());

    // Commands and settings.
    struct Payload {
        const char *name;
        std::function<void()> call;
        uint16_t index;
        uint8_t subindex;
        const char *frame;
    };
    const Payload rows[] = {
        {"stop", [] { EXPECT_EQ(spe_Charger_Stop(), 1); }, 0x32C0, 1, "60A [8] 2F C0 32 01 FF 00 00 00"},
        {"restart", [] { EXPECT_EQ(spe_Charger_Restart(), 1); }, 0x32C0, 2, "60A [8] 2F C0 32 02 FF 00 00 00"},
        {"restart if SPE", [] { spe_Charger_Restart_If_SPE(); }, 0x32C0, 2, "60A [8] 2F C0 32 02 FF 00 00 00"},
        {"command 3", [] { spe_Charger_Command3(); }, 0x32C0, 3, "60A [8] 2F C0 32 03 FF 00 00 00"},
        {"command 4", [] { spe_Charger_Command4(); }, 0x32C0, 4, "60A [8] 2F C0 32 04 FF 00 00 00"},
        {"limit 100", [] { spe_Charger_Output_Limit_Set(100); }, 0x32C2, 2, "60A [8] 2B C2 32 02 2C 01 00 00"},
        {"limit 2000", [] { spe_Charger_Output_Limit_Set(2000); }, 0x32C2, 2, "60A [8] 2B C2 32 02 65 04 00 00"},
        {"limit 300", [] { spe_Charger_Output_Limit_Set(300); }, 0x32C2, 2, "60A [8] 2B C2 32 02 2C 01 00 00"},
        {"limit 1125", [] { spe_Charger_Output_Limit_Set(1125); }, 0x32C2, 2, "60A [8] 2B C2 32 02 65 04 00 00"},
        {"limit 700 if SPE", [] { spe_Charger_Output_Limit_Set_If_SPE(700); }, 0x32C2, 2,
         "60A [8] 2B C2 32 02 BC 02 00 00"},
        {"config 3", [] { spe_Charger_Config3_Set(9); }, 0x32C2, 3, "60A [8] 2F C2 32 03 09 00 00 00"},
        {"profile 187", [] { spe_Charger_Profile_Apply(187); }, 0x32C2, 1, "60A [8] 2F C2 32 01 BB 00 00 00"},
        {"unknown profile", [] { spe_Charger_Profile_Apply(5); }, 0x32C2, 1, "60A [8] 2F C2 32 01 00 00 00 00"},
        {"profile 30", [] { spe_Charger_Profile_Apply(30); }, 0x32C2, 1, "60A [8] 2F C2 32 01 1E 00 00 00"},
    };
    for (const Payload &row : rows) {
        row.call();
        ASSERT_TRUE(drain()) << row.name;
        EXPECT_EQ(next_request(row.index, row.subindex), row.frame) << row.name;
    }
    // The charger took the last settings.
    EXPECT_EQ(spe_Charger_Output_Limit(), 700);
    ASSERT_TRUE(drain());
    EXPECT_EQ(spe_Charger_Output_Limit(), 700);
    EXPECT_EQ(spe_Charger_Profile(), 30);
    EXPECT_EQ(spe_Charger_Battery_Profile(), 30);
}

TEST_F(ChargerOnTheBus, ASetManualSwitchKeepsTheProfileChosenAtTheCharger) {
    bring_up();
    ASSERT_EQ(parameter_Set_ChargerManufacturer(SPE_MANUFACTURER_SPE), PARAMETER_OK);
    start_host_node(10);

    // The switch as an earlier upload left it.
    const uint8_t set = 1;
    canopen_Local_Write(0x32C1, 19, 1, &set);
    spe_Charger_Profile_Apply(30);
    spe_Charger_Stop();
    ASSERT_TRUE(drain());
    const std::vector<std::string> sent = requests_through(0x32C0, 1);
    EXPECT_EQ(sent, (std::vector<std::string>{"60A [8] 40 C1 32 13 00 00 00 00", "60A [8] 2F C0 32 01 FF 00 00 00"}));
    EXPECT_FALSE(spe_Charger_Manual_Switch()); // the node's answer: not set
}

TEST_F(ChargerOnTheBus, AnOfflineChargerGetsNothingAndTheGettersAnswerTheLastValues) {
    bring_up();
    ASSERT_EQ(parameter_Set_ChargerManufacturer(SPE_MANUFACTURER_SPE), PARAMETER_OK);
    advance(5000); // the start-up grace is over; the charger never came
    ASSERT_EQ(canmgr_Offline_Check(10), 1);

    const uint16_t current = 180;
    canopen_Local_Write(0x32C1, 2, sizeof current, &current);
    const uint8_t finished = 255;
    canopen_Local_Write(0x32C1, 5, 1, &finished);

    EXPECT_EQ(spe_Charger_Stop(), 0);
    EXPECT_EQ(spe_Charger_Output_Limit_Set(500), 0);
    spe_Charger_Profile_Apply(30);
    spe_Charger_Restart_If_SPE();
    EXPECT_EQ(spe_Charger_Counter_Total_Hours(), 0);
    spe_Charger_Parameter_t record;
    spe_Charger_Parameter_Get(&record, 1);
    EXPECT_FALSE(spe_Charger_Init());
    EXPECT_EQ(sdomgr_Is_Idle(), 1);

    EXPECT_EQ(spe_Charger_Output_Current(), 180);
    EXPECT_TRUE(spe_Charger_Is_Complete());
    char version[SPE_VERSION_SIZE];
    spe_Charger_Version_String(version, sizeof version);
    EXPECT_STREQ(version, "0.00");
}

} // namespace

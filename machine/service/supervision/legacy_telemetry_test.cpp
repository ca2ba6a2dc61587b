// The legacy telemetry check run by the CAN task, over the virtual bus with the scrub controller
// simulated.
#include "legacy_telemetry.h"

#include "canlayer_fixture.h"

using namespace canlayer_test;

namespace {

const char *const kScrubEntries = R"(
    {"index": "0x30E0", "subindex": 1, "type": "u8", "value": "0x81"},
    {"index": "0x30E1", "subindex": 1, "type": "u8", "access": "ro", "value": 0})";

TEST_F(CanLayer, LegacyTelemetryCheckDisablesAnActiveModuleOnce) {
    bring_up();
    start_node(2, kScrubEntries);
    uint8_t control = 0;
    ASSERT_EQ(canmgr_Object_Request_Callback(CANMGR_ID_LEGACY_TELEMETRY_CONTROL, &control, record_done), 1);
    ASSERT_TRUE(run_until([&] { return has_event("done 30e0/1 0"); }));
    ASSERT_EQ(control, 0x81);
    // The module reports itself active (status bit 1) by its PDO.
    ASSERT_EQ(probe->send(testbus_Frame(0x402, {0x02, 0, 0})), 0);
    flush();
    ASSERT_TRUE(legacy_Telemetry_Is_Enabled());

    legacy_Telemetry_Request_Check();
    EXPECT_TRUE(log.contains(LOG_DEBUG, "Check of legacy telemetry requested"));
    advance(4999);
    CAN_Task();
    EXPECT_FALSE(log.contains(LOG_NOTICE, "Sending telemetry disable message to legacy telemetry node"));
    advance(1);
    CAN_Task();
    EXPECT_TRUE(log.contains(LOG_NOTICE, "Sending telemetry disable message to legacy telemetry node"));
    // The control byte keeps bit 7 and changes from enable to disable.
    ASSERT_TRUE(run_until([&] { return sdomgr_Is_Idle() == 1; }));
    EXPECT_EQ(next_frame(0x602), "602 [8] 40 E0 30 01 00 00 00 00"); // the first read
    EXPECT_EQ(next_frame(0x602), "602 [8] 2F E0 30 01 82 00 00 00");
    ASSERT_EQ(canmgr_Object_Request_Callback(CANMGR_ID_LEGACY_TELEMETRY_CONTROL, &control, record_done), 1);
    ASSERT_TRUE(run_until([&] { return event_count("done 30e0/1 0") == 2; }));
    EXPECT_EQ(control, 0x82);

    log.clear();
    advance(5000);
    CAN_Task();
    for (const std::string &text : log.texts())
        EXPECT_EQ(text.find("telemetry"), std::string::npos) << text; // each request checks once

    // A module that reports itself disabled is left alone.
    ASSERT_EQ(probe->send(testbus_Frame(0x402, {0x00, 0, 0})), 0);
    flush();
    legacy_Telemetry_Request_Check();
    advance(5000);
    CAN_Task();
    EXPECT_TRUE(
        log.contains(LOG_DEBUG, "Not sending telemetry disable message, legacy telemetry node already disabled"));
}

TEST_F(CanLayer, ChargeModeBitChangesOnlyBitSeven) {
    bring_up();
    start_node(2, kScrubEntries);
    uint8_t control = 0;
    ASSERT_EQ(canmgr_Object_Request_Callback(CANMGR_ID_LEGACY_TELEMETRY_CONTROL, nullptr, record_done), 1);
    ASSERT_TRUE(run_until([&] { return has_event("done 30e0/1 0"); }));

    legacy_Telemetry_Charge_Mode(false);
    ASSERT_TRUE(run_until([&] { return sdomgr_Is_Idle() == 1; }));
    EXPECT_EQ(next_frame(0x602), "602 [8] 40 E0 30 01 00 00 00 00"); // the read above
    EXPECT_EQ(next_frame(0x602), "602 [8] 2F E0 30 01 01 00 00 00");

    // The mirror follows the node, so a later change starts from what the node holds.
    ASSERT_EQ(canmgr_Object_Request_Callback(CANMGR_ID_LEGACY_TELEMETRY_CONTROL, &control, record_done), 1);
    ASSERT_TRUE(run_until([&] { return event_count("done 30e0/1 0") == 2; }));
    ASSERT_EQ(control, 0x01);
    legacy_Telemetry_Charge_Mode(true);
    ASSERT_TRUE(run_until([&] { return sdomgr_Is_Idle() == 1; }));
    next_frame(0x602); // the second read
    EXPECT_EQ(next_frame(0x602), "602 [8] 2F E0 30 01 81 00 00 00");
}

} // namespace

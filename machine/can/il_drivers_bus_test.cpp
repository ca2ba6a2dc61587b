// The CAN device drivers over the running CAN layer and the virtual bus, with the scrub
// controller (node 2) and the battery-watering node (node 13) as simulated nodes: the bytes every
// command and setting puts on the bus, refresh getters fetching through the SDO queue only while
// the node is online, and mirror getters fed by a node's PDO.
#include "canlayer_fixture.h"

#include "il_actuator.h"
#include "il_motor.h"
#include "il_valve.h"

using namespace canlayer_test;

namespace {

// Every object the drivers write, and the few they read back in these tests.
const char *const kScrubControllerEntries = R"(
    {"index": "0x3000", "subindex": 1, "type": "u16", "value": 0},
    {"index": "0x3002", "subindex": 1, "type": "u16", "value": 0},
    {"index": "0x3020", "subindex": 1, "type": "u32", "value": 0},
    {"index": "0x3020", "subindex": 2, "type": "u32", "value": 0},
    {"index": "0x3021", "subindex": 1, "type": "u8", "value": 0},
    {"index": "0x3021", "subindex": 2, "type": "u8", "value": 3},
    {"index": "0x3021", "subindex": 3, "type": "u8", "value": 1},
    {"index": "0x3021", "subindex": 4, "type": "u8", "value": 2},
    {"index": "0x3021", "subindex": 5, "type": "u16", "value": 812},
    {"index": "0x3021", "subindex": 8, "type": "u16", "value": 455},
    {"index": "0x3022", "subindex": 1, "type": "u16", "value": 0},
    {"index": "0x3022", "subindex": 2, "type": "u16", "value": 0},
    {"index": "0x3022", "subindex": 3, "type": "u16", "value": 0},
    {"index": "0x3040", "subindex": 1, "type": "u32", "value": 0},
    {"index": "0x3042", "subindex": 1, "type": "u16", "value": 0},
    {"index": "0x3042", "subindex": 7, "type": "u16", "value": 0},
    {"index": "0x3050", "subindex": 1, "type": "u8", "value": 0},
    {"index": "0x3090", "subindex": 1, "type": "u32", "value": 0},
    {"index": "0x3091", "subindex": 4, "type": "u16", "value": "0x1234"},
    {"index": "0x3092", "subindex": 7, "type": "u16", "value": 0},
    {"index": "0x30B0", "subindex": 1, "type": "u32", "value": 0},
    {"index": "0x30B2", "subindex": 7, "type": "u16", "value": 0})";

// The current value is not zero, so a fetched value can be told from a local copy that still holds
// 0.
const char *const kWateringNodeEntries = R"(
    {"index": "0x3920", "subindex": 1, "type": "u16", "value": 0},
    {"index": "0x3921", "subindex": 4, "type": "u16", "value": "0x0456"},
    {"index": "0x3922", "subindex": 7, "type": "u16", "value": 0})";

// Adds to the fixture a way to start a node that sends process data by itself, which the mirror
// getter test needs because those getters never ask the node for anything.
class DriversOnTheBus : public CanLayer {
protected:
    // As start_node, for a node that also sends transmit PDOs.
    void start_node_with_pdos(int node, const std::string &entries, const std::string &tpdos) {
        // The PDO list is spliced in just before the last character, so this relies on the text
        // from sim_json ending in the closing brace of the object, with nothing after it.
        std::string description = sim_json(node, entries);
        description.insert(description.size() - 1, ", \"tpdos\": [" + tpdos + "]");
        // The process is held locally until it reports ready and is then moved into sims, so it
        // outlives this call. The helper has to return void because the ASSERT macros leave it
        // with a plain return.
        std::unique_ptr<SimProcess> sim(new SimProcess(description));
        ASSERT_TRUE(sim->ready()) << node;
        sims[node] = std::move(sim);
        // Waiting for the operational event means a test that goes on from here talks to a node
        // that is already up.
        ASSERT_TRUE(events().wait_for("operational " + std::to_string(node))) << node;
    }
};

// One row of the payload test: a driver call, the object its request should address, and the exact
// frame expected for it.
struct Payload {
    const char *name;
    // Returns nothing, so a row for a setter checks the setter's own result inside the lambda.
    std::function<void()> call;
    int node;
    uint16_t index;
    uint8_t subindex;
    // The identifier is 0x600 plus the node, so 602 is node 2 and 60D is node 13. The eight bytes
    // are the command, the index low byte first, the subindex and four data bytes. Command 2F
    // carries one data byte, 2B two and 23 four; the rest stay zero.
    const char *frame; // the SDO download request as the probe sees it
};

// Drives each command and setter once per row and compares the whole frame, so a wrong size, byte
// order, object or node shows up as a text difference.
TEST_F(DriversOnTheBus, CommandsAndSettingsPutTheirPayloadsOnTheBus) {
    bring_up();
    start_node(2, kScrubControllerEntries);
    start_node(13, kWateringNodeEntries);

    // In the vacuum off row, 02 60 09 1E is the off code 2, then 2400 as 0x0960 low byte first,
    // then 30 as 0x1E. The on rows carry code 1 and leave the last byte zero. The clamped runs all
    // carry 32767: FF 7F when extending, and FF FF when retracting because bit 15 is added.
    const Payload rows[] = {
        {"IL_Motor_Turn_On(2400)", [] { IL_Motor_Turn_On(2400); }, 2, 0x3000, 1, "602 [8] 2B 00 30 01 60 09 00 00"},
        {"IL_Motor_Turn_Off", [] { IL_Motor_Turn_Off(); }, 2, 0x3000, 1, "602 [8] 2B 00 30 01 00 00 00 00"},
        {"IL_Vac_Turn_On(2400)", [] { IL_Vac_Turn_On(2400); }, 2, 0x3040, 1, "602 [8] 23 40 30 01 01 60 09 00"},
        {"IL_Vac_Turn_Off(30, 2400)", [] { IL_Vac_Turn_Off(30, 2400); }, 2, 0x3040, 1,
         "602 [8] 23 40 30 01 02 60 09 1E"},
        {"IL_DPump_Turn_On(500)", [] { IL_DPump_Turn_On(500); }, 2, 0x3090, 1, "602 [8] 23 90 30 01 01 F4 01 00"},
        {"IL_DPump_Turn_Off(0, 0)", [] { IL_DPump_Turn_Off(0, 0); }, 2, 0x3090, 1,
         "602 [8] 23 90 30 01 02 00 00 00"},
        {"IL_BWPump_Turn_On(2800)", [] { IL_BWPump_Turn_On(2800); }, 2, 0x30B0, 1,
         "602 [8] 23 B0 30 01 01 F0 0A 00"},
        {"IL_BWPump_Turn_Off(5, 1200)", [] { IL_BWPump_Turn_Off(5, 1200); }, 2, 0x30B0, 1,
         "602 [8] 23 B0 30 01 02 B0 04 05"},
        {"IL_H2OPump_Turn_On(1200)", [] { IL_H2OPump_Turn_On(1200); }, 13, 0x3920, 1,
         "60D [8] 2B 20 39 01 B0 04 00 00"},
        {"IL_H2OPump_Turn_Off", [] { IL_H2OPump_Turn_Off(); }, 13, 0x3920, 1, "60D [8] 2B 20 39 01 00 00 00 00"},
        {"IL_Valve_Open(true)", [] { IL_Valve_Open(true); }, 2, 0x3050, 1, "602 [8] 2F 50 30 01 01 00 00 00"},
        {"IL_Valve_Open(false)", [] { IL_Valve_Open(false); }, 2, 0x3050, 1, "602 [8] 2F 50 30 01 02 00 00 00"},
        // The service tool's command values: 1 open, 2 close.
        {"IL_Valve_Open(1)", [] { IL_Valve_Open(1); }, 2, 0x3050, 1, "602 [8] 2F 50 30 01 01 00 00 00"},
        {"IL_Valve_Open(2)", [] { IL_Valve_Open(2); }, 2, 0x3050, 1, "602 [8] 2F 50 30 01 02 00 00 00"},
        {"IL_Actuator_Stop", [] { IL_Actuator_Stop(); }, 2, 0x3020, 1, "602 [8] 23 20 30 01 01 00 00 00"},
        {"IL_Actuator_Run_Retract_Limit(700)", [] { IL_Actuator_Run_Retract_Limit(700); }, 2, 0x3020, 2,
         "602 [8] 23 20 30 02 BC 02 80 BE"},
        {"IL_Actuator_Run_Extend_Limit(700)", [] { IL_Actuator_Run_Extend_Limit(700); }, 2, 0x3020, 2,
         "602 [8] 23 20 30 02 BC 02 80 3E"},
        {"IL_Actuator_Run(retract, 1000, 32767)", [] { IL_Actuator_Run(ACT_DIRECTION_RETRACT, 1000, 32767); }, 2,
         0x3020, 2, "602 [8] 23 20 30 02 E8 03 FF FF"},
        {"IL_Actuator_Run(retract, 0, 0)", [] { IL_Actuator_Run(ACT_DIRECTION_RETRACT, 0, 0); }, 2, 0x3020, 2,
         "602 [8] 23 20 30 02 00 00 00 80"},
        // A run time beyond 15 bits is clamped: it never turns an extend into a retract.
        {"IL_Actuator_Run(extend, 1000, 32768)", [] { IL_Actuator_Run(ACT_DIRECTION_EXTEND, 1000, 32768); }, 2,
         0x3020, 2, "602 [8] 23 20 30 02 E8 03 FF 7F"},
        {"IL_Actuator_Run(extend, 1000, 65535)", [] { IL_Actuator_Run(ACT_DIRECTION_EXTEND, 1000, 65535); }, 2,
         0x3020, 2, "602 [8] 23 20 30 02 E8 03 FF 7F"},
        {"IL_Actuator_Run(retract, 1000, 40000)", [] { IL_Actuator_Run(ACT_DIRECTION_RETRACT, 1000, 40000); }, 2,
         0x3020, 2, "602 [8] 23 20 30 02 E8 03 FF FF"},
        {"IL_Motor_Current_Threshold_Set(350)", [] { EXPECT_EQ(IL_Motor_Current_Threshold_Set(350), 1); }, 2, 0x3002,
         1, "602 [8] 2B 02 30 01 5E 01 00 00"},
        {"IL_Vac_Current_Threshold_Set(2500)", [] { EXPECT_EQ(IL_Vac_Current_Threshold_Set(2500), 1); }, 2, 0x3042,
         1, "602 [8] 2B 42 30 01 C4 09 00 00"},
        {"IL_Vac_Battery_Voltage_Set(2450)", [] { EXPECT_EQ(IL_Vac_Battery_Voltage_Set(2450), 1); }, 2, 0x3042, 7,
         "602 [8] 2B 42 30 07 92 09 00 00"},
        {"IL_DPump_Battery_Voltage_Set(2451)", [] { EXPECT_EQ(IL_DPump_Battery_Voltage_Set(2451), 1); }, 2, 0x3092,
         7, "602 [8] 2B 92 30 07 93 09 00 00"},
        {"IL_BWPump_Battery_Voltage_Set(2452)", [] { EXPECT_EQ(IL_BWPump_Battery_Voltage_Set(2452), 1); }, 2,
         0x30B2, 7, "602 [8] 2B B2 30 07 94 09 00 00"},
        {"IL_H2OPump_Battery_Voltage_Set(2453)", [] { EXPECT_EQ(IL_H2OPump_Battery_Voltage_Set(2453), 1); }, 13,
         0x3922, 7, "60D [8] 2B 22 39 07 95 09 00 00"},
        {"IL_Actuator_Current_Threshold_Set(500)", [] { EXPECT_EQ(IL_Actuator_Current_Threshold_Set(500), 1); }, 2,
         0x3022, 1, "602 [8] 2B 22 30 01 F4 01 00 00"},
        {"IL_Actuator_Current_Stall_Time_Set(501)", [] { EXPECT_EQ(IL_Actuator_Current_Stall_Time_Set(501), 1); },
         2, 0x3022, 2, "602 [8] 2B 22 30 02 F5 01 00 00"},
        {"IL_Actuator_Voltage_Target_Set(2400)", [] { EXPECT_EQ(IL_Actuator_Voltage_Target_Set(2400), 1); }, 2,
         0x3022, 3, "602 [8] 2B 22 30 03 60 09 00 00"},
    };
    for (const Payload &row : rows) {
        row.call();
        // Several rows write the same object, so each request has to be finished on the bus before
        // the next call; otherwise a frame could not be matched to its row.
        ASSERT_TRUE(drain()) << row.name;
        EXPECT_EQ(next_sdo_request(row.node, row.index, row.subindex), row.frame) << row.name;
    }
}

// A refresh getter does not wait for the node. The first call returns the old copy and queues an
// upload, and the call after the queue has drained sees the fetched value. Both nodes are tried,
// each with its own value.
TEST_F(DriversOnTheBus, RefreshFetchesForALaterCallWhileTheNodeIsOnline) {
    bring_up();
    start_node(2, kScrubControllerEntries);
    start_node(13, kWateringNodeEntries);

    EXPECT_EQ(IL_DPump_Current_Raw(), 0); // the copy before the upload
    ASSERT_TRUE(drain());
    // Command 40 is an SDO upload request; it names the object 0x3091/4 and carries no data, so
    // the last four bytes are zero.
    EXPECT_EQ(next_sdo_request(2, 0x3091, 4), "602 [8] 40 91 30 04 00 00 00 00");
    EXPECT_EQ(IL_DPump_Current_Raw(), 0x1234);
    // The second read is a refresh as well and queues another upload, so the queue is drained
    // again before the next node is tried.
    ASSERT_TRUE(drain());

    EXPECT_EQ(IL_H2OPump_Current_Raw(), 0);
    ASSERT_TRUE(drain());
    EXPECT_EQ(IL_H2OPump_Current_Raw(), 0x0456);
    ASSERT_TRUE(drain());
}

// With node 13 offline, its getter falls back to the local copy, its setter returns 0 and its
// commands queue nothing, yet the commands still write their log lines. Node 2 stays online as the
// counter-check.
TEST_F(DriversOnTheBus, AnOfflineNodeGetsNothingQueuedButCommandsStillLog) {
    bring_up();
    start_node(2, kScrubControllerEntries);
    advance(5000); // the start-up grace is over; node 13 never came
    // The checks below mean something only if node 13 counts as offline and node 2 does not, so
    // the test stops here otherwise.
    ASSERT_EQ(canmgr_Offline_Check(13), 1);
    ASSERT_EQ(canmgr_Offline_Check(2), 0);

    // Put straight into the local copy. A value other than 0 shows that the getter returns what is
    // stored there and not a default.
    const uint16_t stale = 77;
    canopen_Local_Write(0x3921, 4, sizeof stale, &stale);
    // Drops whatever was logged during start-up, so the list compared below holds only the lines
    // of the two pump commands.
    log.clear();
    EXPECT_EQ(IL_H2OPump_Current_Raw(), 77);
    EXPECT_EQ(IL_H2OPump_Battery_Voltage_Set(2400), 0);
    IL_H2OPump_Turn_On(1200);
    IL_H2OPump_Turn_Off();
    // Covers all four calls above at once: the refresh, the setter and both commands left the
    // queue empty.
    EXPECT_EQ(sdomgr_Is_Idle(), 1);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"turn abw pump on, 12.00V", "turn abw pump off"}));

    // The online node still gets its requests.
    EXPECT_EQ(IL_Vac_Battery_Voltage_Set(2400), 1);
    // Has to be checked before the drain, which empties the queue again.
    EXPECT_EQ(sdomgr_Is_Idle(), 0);
    ASSERT_TRUE(drain());
}

// Feeds the mirror getters only through a PDO the node sends on its own. The five mapped entries
// take 8 + 8 + 8 + 16 + 16 = 56 bits, which fits the 64 of a CAN frame; subindex 3, the direction,
// is not among them.
TEST_F(DriversOnTheBus, MirrorGettersFollowTheNodesPdoAndTheDirectionIsNotInIt) {
    bring_up();
    // The scrub controller's actuator PDO, as the board's dictionary maps it.
    start_node_with_pdos(2, kScrubControllerEntries, R"(
        {"cob_id": "0x302", "event_ms": 20, "map": [
            {"index": "0x3021", "subindex": 2, "bits": 8}, {"index": "0x3021", "subindex": 4, "bits": 8},
            {"index": "0x3021", "subindex": 1, "bits": 8}, {"index": "0x3021", "subindex": 5, "bits": 16},
            {"index": "0x3021", "subindex": 8, "bits": 16}]})");
    // The count is taken first, so the wait is for a 0x302 frame after this point. The node
    // repeats the PDO every 20 ms, so one that was missed earlier does no harm.
    const size_t from = FrameWatch::instance().count();
    ASSERT_TRUE(FrameWatch::instance().wait_dispatched(0x302, from));

    // The expected numbers are the ones in the node's entry list: state 3, position 2, current 812
    // and duty 455. None is zero, so a copy that was never filled would fail.
    EXPECT_EQ(IL_Actuator_State(), ACT_STATE_EXTENDING);
    EXPECT_EQ(IL_Actuator_Position(), ACT_POSITION_BETWEEN);
    EXPECT_EQ(IL_Actuator_Current(), 812);
    EXPECT_EQ(IL_Actuator_Duty_Cycle(), 455);
    // The node holds retract, but no PDO carries it and nothing uploaded it.
    EXPECT_EQ(IL_Actuator_Direction(), ACT_DIRECTION_EXTEND);
}

} // namespace

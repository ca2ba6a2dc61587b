// The CAN-fed inputs over the running CAN layer and the virtual bus: the scrub controller, a
// simulated node 2, sends its switch bytes in the transmit PDO that the board's dictionary maps;
// Inputs_Task reads them through the normal table, and then through the manual one.
#include "canlayer_fixture.h"

#include "inputs.h"

using namespace canlayer_test;

namespace {

std::vector<std::string> &changes()
{
    static std::vector<std::string> list;
    return list;
}

void on_active(int slot)
{
    changes().push_back("active " + std::to_string(slot));
}

void on_inactive(int slot, uint32_t ms)
{
    changes().push_back("inactive " + std::to_string(slot) + " " + std::to_string(ms));
}

class InputsOnTheBus : public CanLayer {};

TEST_F(InputsOnTheBus, SwitchBytesFromTheScrubControllersPdo)
{
    bring_up();
    // 0x3080/1: estop state (bit 1); 0x30A1/1: propel reverse state (bit 3); 0x3080/2: operator
    // presence state (bit 1) and, as manual mode reads it, the estop state (bit 5).
    std::string description = sim_json(2, R"(
        {"index": "0x3080", "subindex": 1, "type": "u8", "value": 2},
        {"index": "0x3080", "subindex": 2, "type": "u8", "value": 34},
        {"index": "0x30A1", "subindex": 1, "type": "u8", "value": 8},
        {"index": "0x3085", "subindex": 1, "type": "u8", "value": 0},
        {"index": "0x3083", "subindex": 1, "type": "u8", "value": 0},
        {"index": "0x3083", "subindex": 2, "type": "u16", "value": 0})");
    description.insert(description.size() - 1, R"(, "tpdos": [
        {"cob_id": "0x382", "event_ms": 20, "map": [
            {"index": "0x3080", "subindex": 1, "bits": 8}, {"index": "0x30A1", "subindex": 1, "bits": 8},
            {"index": "0x3085", "subindex": 1, "bits": 8}, {"index": "0x3083", "subindex": 2, "bits": 16},
            {"index": "0x3083", "subindex": 1, "bits": 8}, {"index": "0x3080", "subindex": 2, "bits": 8}]}])");
    sims[2].reset(new SimProcess(description));
    ASSERT_TRUE(sims[2]->ready());
    ASSERT_TRUE(events().wait_for("operational 2"));
    const size_t from = FrameWatch::instance().count();
    ASSERT_TRUE(FrameWatch::instance().wait_dispatched(0x382, from));

    for (int slot = IN_OPERATOR_PRESENCE; slot <= IN_ACTUATOR_SWITCH_2; ++slot) {
        inputs_Set_Callbacks(slot, on_active, on_inactive, nullptr);
    }
    inputs_Set_CAN_Table(inputs_CAN_Table_Normal);
    Inputs_Task();
    Inputs_Task();
    EXPECT_EQ(changes(), (std::vector<std::string>{"active 16", "active 17", "active 19"}));
    EXPECT_EQ(inputs_State(IN_PROPEL_REVERSE), 1);
    EXPECT_EQ(inputs_State(IN_PROPEL_FORWARD), 0);
    EXPECT_TRUE(log.contains(LOG_NOTICE, "operator presence input active"));
    EXPECT_TRUE(log.contains(LOG_NOTICE, "estop input active"));
    EXPECT_TRUE(log.contains(LOG_NOTICE, "propel reverse input active"));

    // Manual mode reads other bits of the same bytes: slot 17 from 0x3080/2 bit 5, slot 19 from
    // 0x3080/1 bit 1, slot 21 from 0x30A1/1 bit 3 (the reverse bit of normal mode).
    changes().clear();
    inputs_Set_CAN_Table(inputs_CAN_Table_Manual);
    Inputs_Task();
    EXPECT_EQ(changes(), std::vector<std::string>{"active 21"});
    EXPECT_EQ(inputs_State(IN_ESTOP), 1);
    EXPECT_EQ(inputs_State(IN_PROPEL_REVERSE), 1);
    EXPECT_EQ(inputs_State(IN_ACTUATOR_SWITCH_2), 1);
    EXPECT_EQ(inputs_State(IN_PROPEL_FORWARD), 0); // 0x3080/2 bit 3
}

} // namespace

#include "cosim.h"

#include "clock.h"
#include "conmt.h"
#include "cotimer.h"
#include "testbus.h"
#include "testsupport.h"

#include <gtest/gtest.h>

namespace {

TEST(SimConfig, ReadsEntriesAndPdos)
{
    cosim_Config_t config;
    char error[200] = "";
    ASSERT_EQ(cosim_Config_Parse(R"({"node_id": "0x0B", "heartbeat_ms": 500,
        "entries": [{"index": "0x3001", "subindex": 2, "type": "u16", "access": "ro", "value": "0x1234"},
                    {"index": 12288, "type": "i8", "value": -2},
                    {"index": "0x2000", "subindex": 1, "type": "string", "size": 4, "value": "ab"}],
        "tpdos": [{"cob_id": "0x18B", "event_ms": 100, "map": [{"index": "0x3001", "subindex": 2, "bits": 16}]}]})",
                                 &config, error, sizeof(error)),
              0)
        << error;
    EXPECT_EQ(config.node_id, 11);
    EXPECT_EQ(config.heartbeat_ms, 500);
    ASSERT_EQ(config.entries.size(), 3u);
    EXPECT_EQ(config.entries[0].value, (std::vector<uint8_t>{0x34, 0x12}));
    EXPECT_EQ(config.entries[0].access, CODICT_RO);
    EXPECT_EQ(config.entries[1].index, 0x3000);
    EXPECT_EQ(config.entries[1].value, (std::vector<uint8_t>{0xFE}));
    EXPECT_EQ(config.entries[2].value, (std::vector<uint8_t>{'a', 'b', 0, 0}));
    ASSERT_EQ(config.tpdos.size(), 1u);
    EXPECT_EQ(config.tpdos[0].transmission_type, 255);
    EXPECT_EQ(config.tpdos[0].mapping, (std::vector<uint32_t>{0x30010210}));
}

TEST(SimConfig, StartsOperationalOnlyWhenAsked)
{
    cosim_Config_t config;
    char error[200] = "";
    ASSERT_EQ(cosim_Config_Parse(R"({"node_id": 45})", &config, error, sizeof(error)), 0) << error;
    EXPECT_FALSE(config.start_operational);
    ASSERT_EQ(cosim_Config_Parse(R"({"node_id": 45, "start_operational": true})", &config, error, sizeof(error)), 0)
        << error;
    EXPECT_TRUE(config.start_operational);
}

TEST(SimConfig, RefusesWhatItCannotUse)
{
    const struct {
        const char *text;
        const char *reason;
    } cases[] = {
        {"not json", "not a JSON object"},
        {"[1]", "not a JSON object"},
        {"{}", "missing \"node_id\""},
        {R"({"node_id": 128})", "\"node_id\" is not a number from 1 to 127"},
        {R"({"node_id": "two"})", "\"node_id\" is not a number from 1 to 127"},
        {R"({"node_id": 2, "entries": {}})", "\"entries\" is not a list"},
        {R"({"node_id": 2, "start_operational": 1})", "\"start_operational\" is not true or false"},
        {R"({"node_id": 2, "entries": [{"index": "0x2000", "type": "float"}]})",
         "entry 0x2000/0: unknown \"type\""},
        {R"({"node_id": 2, "entries": [{"index": "0x2000", "type": "u8", "access": "x"}]})",
         "entry 0x2000/0: \"access\" is not ro, wo or rw"},
        {R"({"node_id": 2, "entries": [{"index": "0x2000", "type": "string"}]})", "missing \"size\""},
        {R"({"node_id": 2, "entries": [{"index": "0x2000", "type": "string", "size": 129}]})",
         "\"size\" is not a number from 1 to 128"},
        {R"({"node_id": 2, "entries": [{"index": "0x2000", "type": "string", "size": 2, "value": "abc"}]})",
         "entry 0x2000/0: \"value\" is not a text of at most 2 bytes"},
        {R"({"node_id": 2, "entries": [{"index": "0x0FFF", "type": "u8"}]})",
         "\"index\" is not a number from 4096 to 65535"},
        {R"({"node_id": 2, "tpdos": [{"cob_id": "0x182", "map": 1}]})",
         "PDO 0x182: \"map\" is not a list of at most 8 objects"},
        {R"({"node_id": 2, "tpdos": [{"cob_id": "0x182", "map": [{"index": "0x2000", "bits": 4}]}]})",
         "\"bits\" is not a number from 8 to 64"},
    };
    for (const auto &c : cases) {
        cosim_Config_t config;
        char error[200] = "";
        EXPECT_EQ(cosim_Config_Parse(c.text, &config, error, sizeof(error)), -1) << c.text;
        EXPECT_STREQ(error, c.reason) << c.text;
    }
}

TEST(SimDictionary, AddsTheStandardEntriesAndSubindexZero)
{
    cosim_Config_t config;
    config.node_id = 5;
    config.heartbeat_ms = 250;
    config.entries = {cosim_Entry(0x3001, 3, CODICT_UNSIGNED8, CODICT_RO, 9),
                      cosim_Entry(0x3001, 1, CODICT_UNSIGNED8, CODICT_RO, 7)};
    config.tpdos = {cosim_Pdo_t{0x185, 255, 0, 100, {0x30010108}}};
    char error[200] = "";
    std::unique_ptr<cosim_Dict_t> dict = cosim_Dict_Build(config, error, sizeof(error));
    ASSERT_TRUE(dict) << error;
    const struct {
        uint16_t index;
        uint8_t subindex;
        uint32_t value;
    } expected[] = {{0x3001, 0, 3},      {0x3001, 1, 7},      {0x3001, 3, 9},      {0x1017, 0, 250},
                    {0x1200, 1, 0x605}, {0x1200, 2, 0x585}, {0x1800, 1, 0x185}, {0x1800, 5, 100},
                    {0x1A00, 0, 1},      {0x1A00, 1, 0x30010108}};
    for (const auto &e : expected) {
        uint32_t value = 0;
        EXPECT_EQ(codict_Get_U32(&dict->dict, e.index, e.subindex, &value), 0) << std::hex << e.index;
        EXPECT_EQ(value, e.value) << std::hex << e.index << "/" << int(e.subindex);
    }
    const codict_Sub_t *sub = nullptr;
    EXPECT_EQ(codict_Sub(&dict->dict, 0x3001, 2, &sub), uint32_t{CODICT_NO_SUBINDEX}); // a gap
    uint8_t changed = 1;
    codict_Write(&dict->dict, 0x3001, 1, &changed, 1, 0);
    cosim_Dict_Restore(dict.get());
    uint32_t value = 0;
    codict_Get_U32(&dict->dict, 0x3001, 1, &value);
    EXPECT_EQ(value, 7u);
}

TEST(SimDictionary, RefusesCollisionsAndImpossibleMappings)
{
    char error[200] = "";
    cosim_Config_t twice;
    twice.node_id = 2;
    twice.entries = {cosim_Entry(0x2000, 0, CODICT_UNSIGNED8, CODICT_RW, 0),
                     cosim_Entry(0x2000, 0, CODICT_UNSIGNED16, CODICT_RW, 0)};
    EXPECT_FALSE(cosim_Dict_Build(twice, error, sizeof(error)));
    EXPECT_STREQ(error, "entry 0x2000/0 is given twice");
    cosim_Config_t mapping;
    mapping.node_id = 2;
    mapping.entries = {cosim_Entry(0x2000, 0, CODICT_UNSIGNED8, CODICT_RW, 0)};
    mapping.tpdos = {cosim_Pdo_t{0x182, 255, 0, 0, {0x20000010}}};
    EXPECT_FALSE(cosim_Dict_Build(mapping, error, sizeof(error)));
    EXPECT_STREQ(error, "PDO 0x182 maps 0x2000/0 (16 bits), which it cannot");
}

// A simulated node in this process's threads, on the virtual bus, with the fake clock.
class SimNode : public ::testing::Test {
protected:
    TempBoardRoot root;
    codriver_Library_t library{};
    cosim_Node_t *sim = nullptr;
    std::unique_ptr<BusProbe> probe;

    void SetUp() override
    {
        clock_Fake_Enable(100ull * 1000000000ull);
        char error[256] = "";
        ASSERT_EQ(codriver_Load(COCAN_DRIVER_LIBRARY, &library, error, sizeof(error)), 0) << error;
        cosim_Config_t config;
        ASSERT_EQ(cosim_Config_Parse(R"({"node_id": 2, "heartbeat_ms": 100,
            "entries": [{"index": "0x3001", "subindex": 1, "type": "u16", "value": 7}],
            "tpdos": [{"cob_id": "0x182", "event_ms": 1000,
                       "map": [{"index": "0x3001", "subindex": 1, "bits": 16}]}]})",
                                     &config, error, sizeof(error)),
                  0)
            << error;
        sim = cosim_Create(config, error, sizeof(error));
        ASSERT_NE(sim, nullptr) << error;
        probe.reset(new BusProbe);
        ASSERT_EQ(cosim_Start(sim, &library, "0"), 0);
        cocan_Frame_t frame;
        ASSERT_TRUE(probe->next(&frame, 0x702));
        EXPECT_EQ(testbus_Text(frame), "702 [1] 00"); // boot-up
        // The boot-up goes out in the middle of the start sequence, which runs under the stack
        // mutex: once the mutex is free the node is pre-operational with its timers set.
        std::lock_guard<std::mutex> lock(cotimer_Mutex());
        EXPECT_EQ(conmt_State(cosim_Node(sim)), CONMT_PRE_OPERATIONAL);
    }
    void TearDown() override
    {
        if (sim != nullptr) {
            cosim_Stop(sim);
            cotimer_Stop();
            cosim_Destroy(sim);
        }
        probe.reset();
        codriver_Unload(&library);
        clock_Fake_Disable();
    }
    void advance(uint64_t ms)
    {
        clock_Fake_Advance_ns(ms * 1000000ull);
        cotimer_Dispatch();
    }
    std::vector<std::string> sent_by_sim()
    {
        cocan_Frame_t marker = testbus_Frame(0x7FE, {});
        conode_Send(cosim_Node(sim), &marker);
        return probe->until(0x7FE);
    }
};

TEST_F(SimNode, HeartbeatsPreOperationalUntilStartedThenSendsItsPdo)
{
    advance(100);
    EXPECT_EQ(sent_by_sim(), std::vector<std::string>{"702 [1] 7F"});
    probe->send(testbus_Frame(0x000, {0x01, 0x02}));
    // the node answers in order: once this upload is answered, the start has been taken
    probe->send(testbus_Frame(0x602, {0x40, 0x00, 0x10, 0, 0, 0, 0, 0}));
    cocan_Frame_t frame;
    ASSERT_TRUE(probe->next(&frame, 0x582));
    EXPECT_EQ(conmt_State(cosim_Node(sim)), CONMT_OPERATIONAL);
    advance(10); // the first PDO check after the start
    advance(90);
    EXPECT_EQ(sent_by_sim(), (std::vector<std::string>{"182 [2] 07 00", "702 [1] 05"}));
    uint16_t value = 0x0102;
    ASSERT_EQ(cosim_Value_Set(sim, 0x3001, 1, &value, 2), 0);
    advance(10);
    EXPECT_EQ(sent_by_sim(), std::vector<std::string>{"182 [2] 02 01"});
}

TEST_F(SimNode, ResetNodeStartsAgainFromTheStartValues)
{
    uint16_t value = 99;
    ASSERT_EQ(cosim_Value_Set(sim, 0x3001, 1, &value, 2), 0);
    sent_by_sim();
    probe->send(testbus_Frame(0x000, {0x81, 0x00}));
    cocan_Frame_t frame;
    ASSERT_TRUE(probe->next(&frame, 0x702));
    EXPECT_EQ(testbus_Text(frame), "702 [1] 00");
    uint32_t size = 2;
    ASSERT_EQ(cosim_Value_Get(sim, 0x3001, 1, &value, &size), 0);
    EXPECT_EQ(value, 7);
    EXPECT_EQ(conmt_State(cosim_Node(sim)), CONMT_PRE_OPERATIONAL);
}

TEST(SimProgram, RefusesABadDescriptionAndStopsOnSigterm)
{
    TempBoardRoot root;
    SimProcess broken(R"({"node_id": 0})");
    EXPECT_FALSE(broken.ready());
    EXPECT_EQ(broken.stop(), 1);
    SimProcess good(R"({"node_id": 13, "heartbeat_ms": 1000})", {"--node", "14"});
    ASSERT_TRUE(good.ready());
    BusProbe probe;
    probe.send(testbus_Frame(0x000, {0x82, 14})); // reset communication: boot-up again as 14
    cocan_Frame_t frame;
    ASSERT_TRUE(probe.next(&frame, 0x70E));
    EXPECT_EQ(testbus_Text(frame), "70E [1] 00");
    EXPECT_EQ(good.stop(), 0);
}

} // namespace

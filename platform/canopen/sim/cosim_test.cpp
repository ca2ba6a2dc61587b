#include "cosim.h"

#include "clock.h"
#include "conmt.h"
#include "cotimer.h"
#include "testbus.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
        {R"({"node_id": 2, "firmware": "yes"})", "\"firmware\" is not true or false"},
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
        {R"({"node_id": 2, "parameters": []})", "\"parameters\" is not an object"},
        {R"({"node_id": 2, "parameters": {"values": []}})", "missing \"index\""},
        {R"({"node_id": 2, "parameters": {"index": "0x2000", "values": [{"id": 1, "type": "f"}]}})",
         "parameter 1: unknown \"type\""},
        {R"({"node_id": 2, "parameters": {"index": "0x2000", "values": [{"id": 70000, "type": "u8"}]}})",
         "\"id\" is not a number from 0 to 65535"},
        {R"({"node_id": 2, "parameters": {"index": "0x2000", "values": [{"id": 1, "type": "string", "value": 5}]}})",
         "parameter 1: \"value\" is not a text of at most 104 bytes"},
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

TEST(SimConfig, ReadsFollowers)
{
    cosim_Config_t config;
    char error[200] = "";
    ASSERT_EQ(cosim_Config_Parse(R"({"node_id": 2, "entries": [
        {"index": "0x3035", "subindex": 1, "type": "u8"},
        {"index": "0x3036", "subindex": 2, "type": "u8", "value": 3,
         "follows": {"index": "0x3035", "subindex": 1, "delay_ms": 1500, "except": [0, "0x10"]}}]})",
                                 &config, error, sizeof(error)),
              0)
        << error;
    ASSERT_EQ(config.follows.size(), 1u);
    const cosim_Follow_t &follow = config.follows[0];
    EXPECT_EQ(follow.index, 0x3036);
    EXPECT_EQ(follow.subindex, 2);
    EXPECT_EQ(follow.source_index, 0x3035);
    EXPECT_EQ(follow.source_subindex, 1);
    EXPECT_EQ(follow.delay_ms, 1500u);
    EXPECT_EQ(follow.except, (std::vector<int64_t>{0, 16}));

    const struct {
        const char *follows;
        const char *reason;
    } refused[] = {
        {R"("follows": 1)", "entry 0x3036/2: \"follows\" is not an object"},
        {R"("follows": {"index": "0x3035", "subindex": 1})", "missing \"delay_ms\""},
        {R"("follows": {"index": "0x3035", "delay_ms": -1})",
         "\"delay_ms\" is not a number from 0 to 3600000"},
        {R"("follows": {"index": "0x3035", "delay_ms": 5, "except": 0})",
         "entry 0x3036/2: \"except\" is not a list of numbers"},
    };
    for (const auto &c : refused) {
        std::string text = std::string(R"({"node_id": 2, "entries": [{"index": "0x3036",
            "subindex": 2, "type": "u8", )") + c.follows + "}]}";
        EXPECT_EQ(cosim_Config_Parse(text, &config, error, sizeof(error)), -1) << c.follows;
        EXPECT_STREQ(error, c.reason) << c.follows;
    }
}

TEST(SimConfig, ReadsTheFollowersPartOfAValue)
{
    cosim_Config_t config;
    char error[200] = "";
    ASSERT_EQ(cosim_Config_Parse(R"({"node_id": 2, "entries": [
        {"index": "0x3040", "subindex": 1, "type": "u32"},
        {"index": "0x3041", "subindex": 2, "type": "u8",
         "follows": {"index": "0x3040", "subindex": 1, "delay_ms": 0, "mask": 255, "map": [[1, 2], ["0x2", 1]]}},
        {"index": "0x3041", "subindex": 14, "type": "u16",
         "follows": {"index": "0x3040", "subindex": 1, "delay_ms": 0, "shift": 8, "mask": "0xFFFF"}}]})",
                                 &config, error, sizeof(error)),
              0)
        << error;
    ASSERT_EQ(config.follows.size(), 2u);
    EXPECT_EQ(config.follows[0].shift, 0u);
    EXPECT_EQ(config.follows[0].mask, 255u);
    EXPECT_EQ(config.follows[0].map, (std::vector<std::pair<int64_t, int64_t>>{{1, 2}, {2, 1}}));
    EXPECT_EQ(config.follows[1].shift, 8u);
    EXPECT_EQ(config.follows[1].mask, 0xFFFFu);
    EXPECT_TRUE(config.follows[1].map.empty());

    const struct {
        const char *part;
        const char *reason;
    } refused[] = {
        {R"("shift": 64)", "\"shift\" is not a number from 0 to 63"},
        {R"("mask": -1)", "\"mask\" is not a number from 0 to 9223372036854775807"},
        {R"("map": [1, 2])", "entry 0x3041/2: \"map\" is not a list of [from, to] numbers"},
        {R"("map": [[1, 2, 3]])", "entry 0x3041/2: \"map\" is not a list of [from, to] numbers"},
        {R"("map": {"1": 2})", "entry 0x3041/2: \"map\" is not a list of [from, to] numbers"},
    };
    for (const auto &c : refused) {
        std::string text = std::string(R"({"node_id": 2, "entries": [{"index": "0x3041", "subindex": 2,
            "type": "u8", "follows": {"index": "0x3040", "subindex": 1, "delay_ms": 0, )") + c.part + "}}]}";
        EXPECT_EQ(cosim_Config_Parse(text, &config, error, sizeof(error)), -1) << c.part;
        EXPECT_STREQ(error, c.reason) << c.part;
    }
}

TEST(SimDictionary, RefusesFollowersItCannotMove)
{
    const struct {
        uint16_t source_index;
        uint8_t source_subindex;
        const char *reason;
    } cases[] = {
        {0x3035, 9, "entry 0x3036/2 follows 0x3035/9, which it cannot"}, // no such entry
        {0x2000, 1, "entry 0x3036/2 follows 0x2000/1, which it cannot"}, // a string
        {0x3036, 2, "entry 0x3036/2 follows 0x3036/2, which it cannot"}, // itself
    };
    for (const auto &c : cases) {
        cosim_Config_t config;
        config.node_id = 2;
        config.entries = {cosim_Entry(0x3035, 1, CODICT_UNSIGNED8, CODICT_RW, 0),
                          cosim_Entry(0x3036, 2, CODICT_UNSIGNED8, CODICT_RO, 3),
                          cosim_String_Entry(0x2000, 1, CODICT_RW, 4, "")};
        config.follows = {cosim_Follow_t{0x3036, 2, c.source_index, c.source_subindex, 10, {}, 0, ~uint64_t{0}, {}}};
        char error[200] = "";
        EXPECT_FALSE(cosim_Dict_Build(config, error, sizeof(error))) << c.reason;
        EXPECT_STREQ(error, c.reason);
    }
}

TEST(SimCommands, SetAndGetByTypeWithTheirErrors)
{
    cosim_Config_t config;
    char error[200] = "";
    ASSERT_EQ(cosim_Config_Parse(R"({"node_id": 2, "entries": [
        {"index": "0x3001", "subindex": 1, "type": "u8", "access": "ro", "value": 7},
        {"index": "0x3002", "type": "i16", "value": -2},
        {"index": "0x3003", "type": "u32"},
        {"index": "0x3004", "type": "bool"},
        {"index": "0x2000", "subindex": 1, "type": "string", "size": 10, "value": "abc"}]})",
                                 &config, error, sizeof(error)),
              0)
        << error;
    cosim_Node_t *sim = cosim_Create(config, error, sizeof(error));
    ASSERT_NE(sim, nullptr) << error;
    const struct {
        const char *command;
        int result;
        const char *answer;
    } cases[] = {
        {"get 0x3001 1", 0, "0x3001/1 = 7"},
        {"get 12290 0", 0, "0x3002/0 = -2"},
        {"get 0x2000 1", 0, "0x2000/1 = \"abc\""},
        {"set 0x3001 1 0x10", 0, "0x3001/1 = 16"}, // read-only to others, not to the node itself
        {"  set   0x3001 1   255", 0, "0x3001/1 = 255"},
        {"set 0x3001 1 256", -1, "error: \"256\" is not a value of 0x3001/1 (0 to 255)"},
        {"set 0x3001 1 -1", -1, "error: \"-1\" is not a value of 0x3001/1 (0 to 255)"},
        {"set 0x3002 0 -32768", 0, "0x3002/0 = -32768"},
        {"set 0x3002 0 32768", -1, "error: \"32768\" is not a value of 0x3002/0 (-32768 to 32767)"},
        {"set 0x3003 0 4294967295", 0, "0x3003/0 = 4294967295"},
        {"set 0x3004 0 2", -1, "error: \"2\" is not a value of 0x3004/0 (0 to 1)"},
        {"set 0x3001 1 5 6", -1, "error: \"5 6\" is not a value of 0x3001/1 (0 to 255)"},
        {"set 0x3001 1 five", -1, "error: \"five\" is not a value of 0x3001/1 (0 to 255)"},
        {"set 0x2000 1 two words", 0, "0x2000/1 = \"two words\""},
        {"set 0x2000 1 x", 0, "0x2000/1 = \"x\""}, // a shorter text clears the rest
        {"set 0x2000 1 eleven char", -1, "error: the text is longer than 0x2000/1 (10 bytes)"},
        {"get 0x3001 9", -1, "error: no entry 0x3001/9"},
        {"set 0x4000 0 1", -1, "error: no entry 0x4000/0"},
        {"get 0x3001", -1, "error: usage: get <index> <subindex>"},
        {"get 0x3001 1 2", -1, "error: usage: get <index> <subindex>"},
        {"get 0x10000 0", -1, "error: usage: get <index> <subindex>"},
        {"set 0x3001 1", -1, "error: usage: set <index> <subindex> <value>"},
        {"put 0x3001 1 2", -1, "error: unknown command \"put\" (set, get)"},
    };
    for (const auto &c : cases) {
        std::string answer;
        EXPECT_EQ(cosim_Command(sim, c.command, &answer), c.result) << c.command;
        EXPECT_EQ(answer, c.answer) << c.command;
    }
    cosim_Destroy(sim);
}

// The report lines of a node, as the stack's threads hand them over.
void collect_report(void *user, const std::string &line)
{
    static_cast<EventLog *>(user)->add(line);
}

// A simulated node in this process's threads, on the virtual bus, with the fake clock.
class SimNode : public ::testing::Test {
protected:
    TempBoardRoot root;
    codriver_Library_t library{};
    cosim_Node_t *sim = nullptr;
    std::unique_ptr<BusProbe> probe;
    EventLog reports;

    virtual const char *description()
    {
        return R"({"node_id": 2, "heartbeat_ms": 100,
            "entries": [{"index": "0x3001", "subindex": 1, "type": "u16", "value": 7}],
            "tpdos": [{"cob_id": "0x182", "event_ms": 1000,
                       "map": [{"index": "0x3001", "subindex": 1, "bits": 16}]}]})";
    }

    void SetUp() override
    {
        clock_Fake_Enable(100ull * 1000000000ull);
        char error[256] = "";
        ASSERT_EQ(codriver_Load(COCAN_DRIVER_LIBRARY, &library, error, sizeof(error)), 0) << error;
        cosim_Config_t config;
        ASSERT_EQ(cosim_Config_Parse(description(), &config, error, sizeof(error)), 0) << error;
        sim = cosim_Create(config, error, sizeof(error));
        ASSERT_NE(sim, nullptr) << error;
        cosim_Report_Set(sim, collect_report, &reports);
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
    // NMT start, and an upload answered: the node has taken the start. What the node sent before
    // the answer is kept in on_start.
    void start_node()
    {
        probe->send(testbus_Frame(0x000, {0x01, 0x02}));
        probe->send(testbus_Frame(0x602, {0x40, 0x00, 0x10, 0, 0, 0, 0, 0}));
        on_start = probe->until(0x582);
        ASSERT_EQ(conmt_State(cosim_Node(sim)), CONMT_OPERATIONAL);
    }
    std::vector<std::string> on_start;
    // An expedited one-byte download to the node, answered.
    std::string download_u8(uint16_t index, uint8_t subindex, uint8_t value)
    {
        probe->send(testbus_Frame(0x602, {0x2F, uint8_t(index), uint8_t(index >> 8), subindex,
                                          value, 0, 0, 0}));
        cocan_Frame_t frame;
        return probe->next(&frame, 0x582) ? testbus_Text(frame) : "no answer";
    }
    std::string command(const std::string &line)
    {
        std::string answer;
        cosim_Command(sim, line, &answer);
        return answer;
    }
};

TEST_F(SimNode, HeartbeatsPreOperationalUntilStartedThenSendsItsPdo)
{
    advance(100);
    EXPECT_EQ(sent_by_sim(), std::vector<std::string>{"702 [1] 7F"});
    probe->send(testbus_Frame(0x000, {0x01, 0x02}));
    // the node answers in order: once this upload is answered, the start has been taken
    probe->send(testbus_Frame(0x602, {0x40, 0x00, 0x10, 0, 0, 0, 0, 0}));
    EXPECT_EQ(probe->until(0x582), std::vector<std::string>{"182 [2] 07 00"}); // sent on the start
    EXPECT_EQ(conmt_State(cosim_Node(sim)), CONMT_OPERATIONAL);
    advance(100);
    EXPECT_EQ(sent_by_sim(), (std::vector<std::string>{"702 [1] 05"}));
    uint16_t value = 0x0102;
    ASSERT_EQ(cosim_Value_Set(sim, 0x3001, 1, &value, 2), 0);
    // At once with the change: nothing polls for changes.
    EXPECT_EQ(sent_by_sim(), std::vector<std::string>{"182 [2] 02 01"});
    ASSERT_EQ(cosim_Value_Set(sim, 0x3001, 1, &value, 2), 0);
    EXPECT_EQ(sent_by_sim(), std::vector<std::string>{}) << "an unchanged value is not sent again";
    advance(1000);
    EXPECT_EQ(sent_by_sim(), (std::vector<std::string>{"702 [1] 05", "182 [2] 02 01"})) << "event timer";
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

TEST_F(SimNode, ReportsTheDownloadsItReceivesButNotItsOwnWrites)
{
    probe->send(testbus_Frame(0x602, {0x2B, 0x01, 0x30, 0x01, 0x34, 0x12, 0, 0}));
    cocan_Frame_t frame;
    ASSERT_TRUE(probe->next(&frame, 0x582));
    EXPECT_EQ(testbus_Text(frame), "582 [8] 60 01 30 01 00 00 00 00");
    EXPECT_EQ(command("set 0x3001 1 5"), "0x3001/1 = 5");
    EXPECT_EQ(download_u8(0x3001, 9, 1), "582 [8] 80 01 30 09 11 00 09 06"); // refused: no report
    EXPECT_EQ(reports.events(), std::vector<std::string>{"write 0x3001/1 = 4660"});
}

// The scrub controller's head actuator: the position follows the commanded position after the
// time the actuator takes; the position target follows at once; a stop command moves neither.
class SimFollower : public SimNode {
protected:
    const char *description() override
    {
        return R"({"node_id": 2, "heartbeat_ms": 0, "entries": [
            {"index": "0x3035", "subindex": 1, "type": "u8", "value": 0},
            {"index": "0x3036", "subindex": 2, "type": "u8", "access": "ro", "value": 3,
             "follows": {"index": "0x3035", "subindex": 1, "delay_ms": 1500, "except": [0]}},
            {"index": "0x3036", "subindex": 3, "type": "u8", "access": "ro", "value": 3,
             "follows": {"index": "0x3035", "subindex": 1, "delay_ms": 0, "except": [0]}}],
            "tpdos": [{"cob_id": "0x342", "map": [{"index": "0x3036", "subindex": 2, "bits": 8},
                                                  {"index": "0x3036", "subindex": 3, "bits": 8}]}],
            "rpdos": [{"cob_id": "0x202", "map": [{"index": "0x3035", "subindex": 1, "bits": 8}]}]})";
    }
};

TEST_F(SimFollower, MovesAfterItsDelayAndSendsItsPdo)
{
    start_node();
    EXPECT_EQ(on_start, std::vector<std::string>{"342 [2] 03 03"}); // sent on the start
    EXPECT_EQ(download_u8(0x3035, 1, 7), "582 [8] 60 35 30 01 00 00 00 00");
    advance(0);
    EXPECT_EQ(command("get 0x3036 3"), "0x3036/3 = 7");
    advance(1499);
    EXPECT_EQ(command("get 0x3036 2"), "0x3036/2 = 3");
    EXPECT_EQ(sent_by_sim(), std::vector<std::string>{"342 [2] 03 07"});
    advance(1);
    EXPECT_EQ(command("get 0x3036 2"), "0x3036/2 = 7");
    EXPECT_EQ(sent_by_sim(), std::vector<std::string>{"342 [2] 07 07"});
    EXPECT_EQ(reports.events(), (std::vector<std::string>{"write 0x3035/1 = 7",
                                                          "follow 0x3036/3 = 7",
                                                          "follow 0x3036/2 = 7"}));
}

TEST_F(SimFollower, AReceivedPdoMovesItWithoutAWriteLine)
{
    start_node();
    probe->send(testbus_Frame(0x202, {7}));
    probe->send(testbus_Frame(0x602, {0x40, 0x35, 0x30, 0x01, 0, 0, 0, 0})); // answered after it
    cocan_Frame_t frame;
    ASSERT_TRUE(probe->next(&frame, 0x582));
    EXPECT_EQ(testbus_Text(frame), "582 [8] 4F 35 30 01 07 00 00 00");
    advance(1500);
    EXPECT_EQ(command("get 0x3036 2"), "0x3036/2 = 7");
    EXPECT_EQ(reports.events(), (std::vector<std::string>{"follow 0x3036/3 = 7", "follow 0x3036/2 = 7"}));
}

TEST_F(SimFollower, TakesTheLatestCommandAndStaysOnAStop)
{
    EXPECT_EQ(command("set 0x3035 1 9"), "0x3035/1 = 9");
    advance(700);
    EXPECT_EQ(command("set 0x3035 1 5"), "0x3035/1 = 5"); // the move under way is not restarted
    advance(800);
    EXPECT_EQ(command("get 0x3036 2"), "0x3036/2 = 5");
    EXPECT_EQ(command("set 0x3035 1 0"), "0x3035/1 = 0");
    advance(1500);
    EXPECT_EQ(command("get 0x3036 2"), "0x3036/2 = 5");
    EXPECT_EQ(command("set 0x3035 1 5"), "0x3035/1 = 5"); // already there: nothing to do
    advance(1500);
    EXPECT_EQ(reports.events(), (std::vector<std::string>{"follow 0x3036/3 = 9",
                                                          "follow 0x3036/3 = 5",
                                                          "follow 0x3036/2 = 5"}));
}

TEST_F(SimFollower, ResetNodeDropsTheMoveUnderWay)
{
    EXPECT_EQ(command("set 0x3035 1 9"), "0x3035/1 = 9");
    probe->send(testbus_Frame(0x000, {0x81, 0x02}));
    cocan_Frame_t frame;
    ASSERT_TRUE(probe->next(&frame, 0x702));
    advance(1500);
    EXPECT_EQ(command("get 0x3036 2"), "0x3036/2 = 3");
    EXPECT_EQ(command("get 0x3035 1"), "0x3035/1 = 0");
    // a new command after the reset moves it again
    EXPECT_EQ(command("set 0x3035 1 7"), "0x3035/1 = 7");
    advance(1500);
    EXPECT_EQ(command("get 0x3036 2"), "0x3036/2 = 7");
}

// The scrub controller's vacuum: its state and output voltage follow parts of the packed command
// {opcode, voltage (16-bit), delay}.
class SimPartFollower : public SimNode {
protected:
    const char *description() override
    {
        return R"({"node_id": 2, "heartbeat_ms": 0, "entries": [
            {"index": "0x3040", "subindex": 1, "type": "u32", "value": 0},
            {"index": "0x3041", "subindex": 2, "type": "u8", "access": "ro", "value": 0,
             "follows": {"index": "0x3040", "subindex": 1, "delay_ms": 0, "mask": 255, "map": [[1, 2], [2, 1]]}},
            {"index": "0x3041", "subindex": 14, "type": "u16", "access": "ro", "value": 0,
             "follows": {"index": "0x3040", "subindex": 1, "delay_ms": 0, "shift": 8, "mask": 65535,
                         "except": [0]}}]})";
    }
};

TEST_F(SimPartFollower, TakesThePickedPartOfTheValueAndItsMappedValue)
{
    const struct {
        uint32_t command;
        const char *state;
        const char *voltage;
    } steps[] = {
        {1u | 1900u << 8, "0x3041/2 = 2", "0x3041/14 = 1900"},              // on at 19.00 V
        {2u | 2400u << 8 | 100u << 24, "0x3041/2 = 1", "0x3041/14 = 2400"}, // off after a 10 s run-on
        {3u | 0x1234u << 8, "0x3041/2 = 3", "0x3041/14 = 4660"},            // an opcode not mapped
        {0, "0x3041/2 = 0", "0x3041/14 = 4660"},                            // excepted: stays
    };
    for (const auto &step : steps) {
        EXPECT_EQ(command("set 0x3040 1 " + std::to_string(step.command)), "0x3040/1 = " + std::to_string(step.command));
        advance(0);
        EXPECT_EQ(command("get 0x3041 2"), step.state) << step.command;
        EXPECT_EQ(command("get 0x3041 14"), step.voltage) << step.command;
    }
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

const char *const program_node = R"({"node_id": 5, "heartbeat_ms": 0,
    "entries": [{"index": "0x3001", "subindex": 1, "type": "u16", "value": 7}],
    "tpdos": [{"cob_id": "0x185", "map": [{"index": "0x3001", "subindex": 1, "bits": 16}]}]})";

TEST(SimProgram, TakesCommandsOnItsInputAndPrintsTheWritesItReceives)
{
    TempBoardRoot root;
    BusProbe probe;
    SimProcess node(program_node, {}, SimProcess::TALK);
    ASSERT_TRUE(node.ready());
    cocan_Frame_t frame;
    ASSERT_TRUE(probe.next(&frame, 0x705)); // boot-up: the node listens
    probe.send(testbus_Frame(0x000, {0x01, 0x05}));
    ASSERT_TRUE(probe.next(&frame, 0x185)); // the first check after the start
    EXPECT_EQ(testbus_Text(frame), "185 [2] 07 00");

    ASSERT_TRUE(node.send("# a comment, then a blank line"));
    ASSERT_TRUE(node.send(""));
    ASSERT_TRUE(node.send("set 0x3001 1 0x0102"));
    std::string line;
    ASSERT_TRUE(node.line(&line));
    EXPECT_EQ(line, "0x3001/1 = 258");
    ASSERT_TRUE(probe.next(&frame, 0x185));
    EXPECT_EQ(testbus_Text(frame), "185 [2] 02 01");

    probe.send(testbus_Frame(0x605, {0x2B, 0x01, 0x30, 0x01, 0x09, 0x00, 0, 0}));
    ASSERT_TRUE(probe.next(&frame, 0x585));
    ASSERT_TRUE(node.line(&line));
    EXPECT_EQ(line, "write 0x3001/1 = 9");
    ASSERT_TRUE(node.send("get 0x3001 2"));
    ASSERT_TRUE(node.line(&line));
    EXPECT_EQ(line, "error: no entry 0x3001/2");

    // Without its input the node runs on: it still answers on the bus, and stops on SIGTERM.
    node.close_input();
    probe.send(testbus_Frame(0x605, {0x40, 0x01, 0x30, 0x01, 0, 0, 0, 0}));
    ASSERT_TRUE(probe.next(&frame, 0x585));
    EXPECT_EQ(testbus_Text(frame), "585 [8] 4B 01 30 01 09 00 00 00");
    EXPECT_EQ(node.stop(), 0);
}

TEST(SimProgram, TakesCommandsFromAFifoWhoseWritersComeAndGo)
{
    TempBoardRoot root;
    std::string fifo = root.path("/tmp/node-5.commands");
    make_dirs(root.path("/tmp"));
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    SimProcess node(program_node, {"--commands", fifo}, SimProcess::TALK);
    ASSERT_TRUE(node.ready());
    for (const char *command : {"get 0x3001 1", "set 0x3001 1 3"}) {
        int writer = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        std::string text = std::string(command) + "\n";
        ASSERT_EQ(write(writer, text.data(), text.size()), ssize_t(text.size()));
        close(writer);
    }
    EXPECT_EQ(node.until("0x3001/1 = 3"), std::vector<std::string>{"0x3001/1 = 7"});
    EXPECT_EQ(node.stop(), 0);
}

// "ready" means the node answers: its boot-up frame went out before the line, and a request an
// outside master sends right after the line is answered. Several starts, as the gap it closes was
// a race.
TEST(SimProgram, ReadyComesAfterTheBootUpAndTheFirstRequestIsAnswered)
{
    TempBoardRoot root;
    BusProbe probe;
    for (int start = 0; start < 10; start++) {
        SimProcess node(program_node);
        ASSERT_TRUE(node.ready());
        probe.send(testbus_Frame(0x605, {0x40, 0x01, 0x30, 0x01, 0, 0, 0, 0}));
        cocan_Frame_t frame;
        ASSERT_TRUE(probe.next(&frame)) << start;
        EXPECT_EQ(testbus_Text(frame), "705 [1] 00") << start;
        ASSERT_TRUE(probe.next(&frame)) << start;
        EXPECT_EQ(testbus_Text(frame), "585 [8] 4B 01 30 01 07 00 00 00") << start;
        EXPECT_EQ(node.stop(), 0) << start;
    }
}

// The program ends on SIGTERM whatever it is doing: its output not read any more, a participant
// of the bus that takes no frames, stopped (SIGSTOP) when the signal comes.
TEST(SimProgram, EndsOnSigtermInEveryState)
{
    enum State { READY, OUTPUT_NOT_READ, A_PARTICIPANT_TAKES_NO_FRAMES, STOPPED };
    const struct {
        const char *name;
        State state;
    } rows[] = {
        {"right after ready", READY},
        {"its output not read", OUTPUT_NOT_READ},
        {"a participant that takes no frames", A_PARTICIPANT_TAKES_NO_FRAMES},
        {"stopped when the signal comes", STOPPED},
    };
    TempBoardRoot root;
    codriver_Library_t library;
    char error[256];
    ASSERT_EQ(codriver_Load(COCAN_DRIVER_LIBRARY, &library, error, sizeof(error)), 0) << error;
    for (const auto &row : rows) {
        SimProcess node(R"({"node_id": 5, "heartbeat_ms": 1,
            "entries": [{"index": "0x3001", "subindex": 1, "type": "u16", "value": 7}],
            "tpdos": [{"cob_id": "0x185", "map": [{"index": "0x3001", "subindex": 1, "bits": 16}]}]})",
                        {}, SimProcess::TALK);
        ASSERT_TRUE(node.ready()) << row.name;
        void *stuck = nullptr;
        BusProbe probe;
        cocan_Frame_t frame;
        switch (row.state) {
        case READY:
            break;
        case OUTPUT_NOT_READ:
            probe.send(testbus_Frame(0x000, {0x01, 0x05}));
            ASSERT_TRUE(probe.next(&frame, 0x185)) << row.name;
            // More answers than the output pipe holds; the commands that follow them still fit
            // into the input pipe, so these writes never wait for a node that stopped reading.
            // The last one's PDO shows that the node took every command.
            for (int i = 0; i < 8000; i++) {
                ASSERT_TRUE(node.send("get 0x1017 0")) << i;
            }
            ASSERT_TRUE(node.send("set 0x3001 1 9"));
            ASSERT_TRUE(probe.next(&frame, 0x185)) << row.name;
            EXPECT_EQ(testbus_Text(frame), "185 [2] 09 00");
            break;
        case A_PARTICIPANT_TAKES_NO_FRAMES: {
            cocan_Board_t board{"0", "125K"};
            stuck = library.open(&board, nullptr, nullptr);
            ASSERT_NE(stuck, nullptr);
            // Its heartbeats fill what the stuck participant can hold, and more.
            for (int i = 0; i < 2000; i++) {
                ASSERT_TRUE(probe.next(&frame, 0x705)) << i;
            }
            break;
        }
        case STOPPED: {
            ASSERT_EQ(kill(node.pid(), SIGSTOP), 0);
            int status = 0;
            ASSERT_EQ(waitpid(node.pid(), &status, WUNTRACED), node.pid());
            ASSERT_TRUE(WIFSTOPPED(status));
            ASSERT_EQ(kill(node.pid(), SIGTERM), 0);
            ASSERT_EQ(kill(node.pid(), SIGCONT), 0);
            break;
        }
        }
        EXPECT_EQ(node.stop(), 0) << row.name;
        if (stuck != nullptr) {
            library.close(stuck);
        }
    }
    codriver_Unload(&library);
}

// A node that keeps parameters by id: a request written to 0x2000/2 is answered in 0x2000/1.
class SimParameters : public SimNode {
protected:
    const char *description() override
    {
        return R"({"node_id": 2, "heartbeat_ms": 0, "parameters": {"index": "0x2000", "values": [
            {"id": 1250, "type": "u16", "value": 40}, {"id": 1260, "type": "i8", "value": -3},
            {"id": 1500, "type": "string", "value": "SC-2"}]}})";
    }
    // Writes a request record as the board's download would, and reads the node's answer.
    std::vector<uint8_t> ask(uint8_t operation, uint16_t id, std::vector<uint8_t> value)
    {
        std::vector<uint8_t> request = {0, operation, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8),
                                        static_cast<uint8_t>(value.size()), 0, 0, 0};
        request.insert(request.end(), value.begin(), value.end());
        request.resize(112, 0);
        std::lock_guard<std::mutex> lock(cotimer_Mutex());
        EXPECT_EQ(conode_Write_By(cosim_Node(sim), CONODE_BY_SDO, 0x2000, 2, request.data(), 112, 1), 0u);
        std::vector<uint8_t> answer(112, 0xFF);
        uint32_t size = 112;
        EXPECT_EQ(conode_Read(cosim_Node(sim), 0x2000, 1, answer.data(), &size, 1), 0u);
        return answer;
    }
    static std::vector<uint8_t> record(uint8_t status, uint8_t operation, uint16_t id, std::vector<uint8_t> value)
    {
        std::vector<uint8_t> r = {status, operation, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8),
                                  static_cast<uint8_t>(value.size()), 0, 0, 0};
        r.insert(r.end(), value.begin(), value.end());
        r.resize(112, 0);
        return r;
    }
};

TEST_F(SimParameters, AnswersGetsAndSetsOfItsIdsAndRefusesOthers)
{
    EXPECT_EQ(ask(0, 1250, {}), record(0, 0, 1250, {40, 0}));
    EXPECT_EQ(ask(1, 1250, {41, 0}), record(0, 1, 1250, {41, 0}));
    EXPECT_EQ(ask(0, 1250, {}), record(0, 0, 1250, {41, 0}));
    EXPECT_EQ(ask(1, 1260, {0xFB, 0x77, 0x77}), record(0, 1, 1260, {0xFB})); // a number keeps its size
    EXPECT_EQ(ask(1, 1500, {'S', 'C', '-', '3', '0'}), record(0, 1, 1500, {'S', 'C', '-', '3', '0'}));
    EXPECT_EQ(ask(0, 7, {}), record(1, 0, 7, {}));
    EXPECT_EQ(ask(1, 7, {1}), record(1, 1, 7, {}));
    EXPECT_EQ(reports.events(),
              (std::vector<std::string>{"parameter get 1250 = 40", "parameter set 1250 = 41", "parameter get 1250 = 41",
                                        "parameter set 1260 = -5", "parameter set 1500 = \"SC-30\"",
                                        "parameter get 7: unknown", "parameter set 7: unknown"}));
    // The node's reset brings the start values back.
    probe->send(testbus_Frame(0x000, {0x81, 0x00}));
    cocan_Frame_t frame;
    ASSERT_TRUE(probe->next(&frame, 0x702));
    EXPECT_EQ(ask(0, 1250, {}), record(0, 0, 1250, {40, 0}));
}

class SimFirmware : public SimNode {
protected:
    const char *description() override { return R"({"node_id": 2, "heartbeat_ms": 0, "firmware": true})"; }
    // A download as the board's SDO client would make it (of the given number of bytes).
    void download(uint8_t subindex, const std::vector<uint8_t> &bytes)
    {
        std::lock_guard<std::mutex> lock(cotimer_Mutex());
        EXPECT_EQ(conode_Write_By(cosim_Node(sim), CONODE_BY_SDO, 0x1F50, subindex, bytes.data(),
                                  static_cast<uint32_t>(bytes.size()), 1),
                  0u)
            << int(subindex);
    }
    std::vector<uint8_t> confirm()
    {
        std::vector<uint8_t> record(18, 0xEE);
        uint32_t size = 18;
        std::lock_guard<std::mutex> lock(cotimer_Mutex());
        EXPECT_EQ(conode_Read(cosim_Node(sim), 0x1F50, 4, record.data(), &size, 1), 0u);
        return record;
    }
};

TEST_F(SimFirmware, CountsTheBlocksItReceivesAndConfirmsTheirSizeAndCrc)
{
    download(1, {0, 0, 0, 0, 'B', 'I', 'N', 0, 0});
    download(2, {'1', '2', '3', '4'});
    download(2, {'5', '6', '7', '8', '9'});
    download(3, {0x34, 0x12, 0, 0, 0});
    // Name, type, the check value received, 9 bytes, and the CRC of "123456789".
    EXPECT_EQ(confirm(), (std::vector<uint8_t>{'A', 'P', 'P', 0, 0, 'B', 'I', 'N', 0, 0, 0x34, 0x12, 9, 0, 0, 0,
                                               0xB1, 0x29}));
    EXPECT_EQ(reports.events(), std::vector<std::string>{"firmware 9 bytes, crc 0x29b1"});

    // A new initialize record starts a new image: a block of 64 bytes, nothing else.
    download(1, {0, 0, 0, 0, 'H', 'E', 'X', 0, 0});
    download(2, std::vector<uint8_t>(64, 0));
    download(3, {0, 0, 0, 0, 0});
    std::vector<uint8_t> record = confirm();
    EXPECT_EQ(std::vector<uint8_t>(record.begin() + 5, record.begin() + 8), (std::vector<uint8_t>{'H', 'E', 'X'}));
    EXPECT_EQ(std::vector<uint8_t>(record.begin() + 12, record.begin() + 16), (std::vector<uint8_t>{64, 0, 0, 0}));
    // The records cannot be read back, except the confirm record, which cannot be written.
    std::vector<uint8_t> out(64);
    uint32_t size = 64;
    std::lock_guard<std::mutex> lock(cotimer_Mutex());
    EXPECT_EQ(conode_Read(cosim_Node(sim), 0x1F50, 2, out.data(), &size, 1), CODICT_WRITE_ONLY);
    EXPECT_EQ(conode_Write_By(cosim_Node(sim), CONODE_BY_SDO, 0x1F50, 4, out.data(), 18, 1), CODICT_READ_ONLY);
}

} // namespace

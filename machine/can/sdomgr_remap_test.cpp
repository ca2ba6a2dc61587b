// The battery pack's index translation.
#include "od.h"
#include "sdomgr.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

namespace {

TEST(SdomgrRemapTest, TableHasItsRowsAndClosingRowAndUniquePairs) {
    std::set<std::pair<uint16_t, uint8_t>> local, remote;
    std::set<uint16_t> local_indexes;
    int n = 0;
    for (const sdomgr_Remap_t *r = sdomgr_Remap_Table; r->local_index != 0xFFFF; ++r, ++n) {
        EXPECT_TRUE(local.insert({r->local_index, r->local_subindex}).second) << n;
        EXPECT_TRUE(remote.insert({r->remote_index, r->remote_subindex}).second) << n;
        local_indexes.insert(r->local_index);
        // Every local pair is an entry of the board's mirror.
        const codict_Sub_t *sub = nullptr;
        EXPECT_EQ(codict_Sub(od_Dict(), r->local_index, r->local_subindex, &sub), CODICT_OK)
            << std::hex << r->local_index << "/" << int(r->local_subindex);
    }
    EXPECT_EQ(n, SDOMGR_REMAP_COUNT);
    for (const auto &p : remote)
        EXPECT_EQ(local_indexes.count(p.first), 0u) << std::hex << p.first;
}

struct RemapCase {
    const char *name;
    uint8_t node;
    uint16_t index;
    uint8_t subindex;
    int result;
    uint16_t remote_index;
    uint8_t remote_subindex;
};

TEST(SdomgrRemapTest, TranslatesToTheRemoteSide) {
    const RemapCase cases[] = {
        {"same subindex", 45, 0x5000, 0, SDOMGR_REMAP_DONE, 0x6000, 0},
        {"cell module serial", 45, 0x500E, 96, SDOMGR_REMAP_DONE, 0x300D, 96},
        {"pack value", 45, 0x5020, 4, SDOMGR_REMAP_DONE, 0x3004, 0},
        {"keep-alive", 45, 0x5100, 2, SDOMGR_REMAP_DONE, 0x3301, 0},
        {"max cell temperature", 45, 0x5350, 5, SDOMGR_REMAP_DONE, 0x3050, 0},
        {"warning counter 8", 45, 0x5347, 8, SDOMGR_REMAP_DONE, 0x3265, 0},
        {"fault history", 45, 0x5353, 10, SDOMGR_REMAP_DONE, 0x3203, 10},
        {"pack cycles unlisted", 45, 0x5340, 3, SDOMGR_REMAP_NO_SUBINDEX, 0x5340, 3},
        {"warning counter 9 unlisted", 45, 0x5347, 9, SDOMGR_REMAP_NO_SUBINDEX, 0x5347, 9},
        {"protection counter 10 unlisted", 45, 0x5348, 10, SDOMGR_REMAP_NO_SUBINDEX, 0x5348, 10},
        {"fault history subindex 0", 45, 0x5351, 0, SDOMGR_REMAP_NO_SUBINDEX, 0x5351, 0},
        {"PDO value", 45, 0x5060, 0, SDOMGR_REMAP_NO_INDEX, 0x5060, 0},
        {"other node", 2, 0x5000, 0, SDOMGR_REMAP_OTHER_NODE, 0x5000, 0},
        {"other node, scrub object", 11, 0x3201, 3, SDOMGR_REMAP_OTHER_NODE, 0x3201, 3},
    };
    for (const RemapCase &c : cases) {
        uint16_t index = c.index;
        uint8_t sub = c.subindex;
        EXPECT_EQ(sdomgr_Remap_To_Remote(c.node, &index, &sub), c.result) << c.name;
        EXPECT_EQ(index, c.remote_index) << c.name;
        EXPECT_EQ(sub, c.remote_subindex) << c.name;
    }
}

TEST(SdomgrRemapTest, EveryRowTranslatesThereAndBack) {
    for (const sdomgr_Remap_t *r = sdomgr_Remap_Table; r->local_index != 0xFFFF; ++r) {
        uint16_t index = r->local_index;
        uint8_t sub = r->local_subindex;
        ASSERT_EQ(sdomgr_Remap_To_Remote(45, &index, &sub), SDOMGR_REMAP_DONE);
        EXPECT_EQ(index, r->remote_index);
        EXPECT_EQ(sub, r->remote_subindex);
        ASSERT_EQ(sdomgr_Remap_To_Local(45, &index, &sub), SDOMGR_REMAP_DONE);
        EXPECT_EQ(index, r->local_index);
        EXPECT_EQ(sub, r->local_subindex);
    }
}

TEST(SdomgrRemapTest, ToLocalLeavesOtherNodesAndUnknownPairsAlone) {
    uint16_t index = 0x3050;
    uint8_t sub = 0;
    EXPECT_EQ(sdomgr_Remap_To_Local(2, &index, &sub), SDOMGR_REMAP_OTHER_NODE);
    EXPECT_EQ(index, 0x3050);
    index = 0x3201; // remote index of the fault codes, subindexes 1 to 10 only
    sub = 11;
    EXPECT_EQ(sdomgr_Remap_To_Local(45, &index, &sub), SDOMGR_REMAP_NO_SUBINDEX);
    EXPECT_EQ(index, 0x3201);
    EXPECT_EQ(sub, 11);
    index = 0x5060;
    sub = 0;
    EXPECT_EQ(sdomgr_Remap_To_Local(45, &index, &sub), SDOMGR_REMAP_NO_INDEX);
    EXPECT_EQ(index, 0x5060);
}

} // namespace

// The propel drive link: frames and checksums on their own, received bytes fed straight to the
// receive callback, and the whole link run by Traxo_Task against the drive simulator over the fake
// board's pseudo-terminal (the real port and its reader thread). Time is the fake clock; a step
// that sent a frame waits for the simulator's answer before the next one.
#include "txi.h"
#include "traxo.h"

#include "traxo_test_support.h"

#include <vector>

namespace {

std::vector<uint8_t> encode(txi_Frame_t frame)
{
    std::vector<uint8_t> bytes(TXI_FRAME_SIZE);
    txi_Frame_Encode(&frame, bytes.data());
    return bytes;
}

std::vector<uint8_t> reply(uint8_t status, uint8_t tag_class, uint16_t tag, uint16_t value, uint16_t check = 0)
{
    return encode(txi_Frame_t{TXI_LEAD_REPLY, status, tag_class, tag, value, check, 0});
}

TEST(TxiFrame, ReadOfTagZeroIsTheKnownVector)
{
    EXPECT_EQ(encode(txi_Frame_t{TXI_LEAD_REQUEST, 1, 0, 0, 0, 0, 0}),
              (std::vector<uint8_t>{0x63, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x9B}));
}

TEST(TxiFrame, WordsAreBigEndianAndTheChecksumGuardsEveryByte)
{
    std::vector<uint8_t> bytes = encode(txi_Frame_t{TXI_LEAD_REPLY, 0x08, 152, 0x3420, 0xBEEF, 0x0102, 0});
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0x72, 0x08, 0x98, 0x34, 0x20, 0xBE, 0xEF, 0x01, 0x02,
                                           txi_Checksum(bytes.data())}));
    txi_Frame_t frame{};
    ASSERT_EQ(txi_Frame_Decode(bytes.data(), &frame), 1);
    EXPECT_EQ(frame.tag, 0x3420);
    EXPECT_EQ(frame.value, 0xBEEF);
    EXPECT_EQ(frame.check, 0x0102);
    for (int i = 0; i < TXI_FRAME_SIZE; i++) {
        std::vector<uint8_t> broken = bytes;
        broken[i] ^= 0x10;
        EXPECT_EQ(txi_Frame_Decode(broken.data(), &frame), 0) << "byte " << i;
    }
}

TEST(TxiFrame, ErrorNames)
{
    EXPECT_STREQ(txi_Error_Name(0x2F01), "PGER_THROTTLE_DISPLACED");
    EXPECT_STREQ(txi_Error_Name(0xFFFF), "PGER_NO_COMMUNICATIONS");
    EXPECT_STREQ(txi_Error_Name(0x1234), "PGER_UNKNOWN");
}

TEST_F(TraxoLink, SplitReplyAfterGarbageIsAssembled)
{
    traxo_Init();
    run_ms(20, false); // the status read of Connecting is in flight
    EXPECT_EQ(txi_Request_Busy(0), 1);
    std::vector<uint8_t> frame = reply(0x08, 0, 0, 0x1234);
    const uint8_t garbage[] = {0x00, 0x63, 0x13};
    txi_Receive(garbage, sizeof garbage);
    txi_Receive(frame.data(), 3);
    txi_Receive(frame.data() + 3, 1);
    txi_Receive(frame.data() + 4, 6);
    run_ms(20, false);
    EXPECT_EQ(txi_Status_Get(), 0x1234);
}

TEST_F(TraxoLink, BadChecksumCountsAsAMissAfterTheWindow)
{
    connect();
    sim->set_silent(true);
    run_ms(200, false); // a poll goes out and waits
    ASSERT_EQ(txi_Link_State(), TXI_POLLING);
    std::vector<uint8_t> frame = reply(0x08, 0, 0, 7);
    frame[6] ^= 1;
    txi_Receive(frame.data(), TXI_FRAME_SIZE);
    run_ms(20, false);
    EXPECT_EQ(txi_Link_State(), TXI_CONNECTING);
}

TEST_F(TraxoLink, LoopbackComparesTheEchoWithTheFrameSent)
{
    traxo_Init();
    txi_Set_Loopback_Test(1);
    run_ms(20, false);
    const uint8_t echo[] = {0x55, 0x63, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x9B};
    txi_Receive(echo, sizeof echo);
    EXPECT_EQ(txi_Loopback_Result(), 1);
    EXPECT_EQ(txi_Request_Busy(0), 0);
    run_ms(600, false);
    uint8_t other[] = {0x63, 0x01, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x7B};
    txi_Receive(other, sizeof other);
    EXPECT_EQ(txi_Loopback_Result(), 0);
}

TEST_F(TraxoLink, SilentDriveReadsNoCommunicationAfterSixteenMisses)
{
    start_sim();
    sim->set_silent(true);
    traxo_Init();
    run_ms(10000, false);
    EXPECT_EQ(txi_Link_State(), TXI_CONNECTING);
    EXPECT_EQ(txi_Missed_Count(), 0); // nothing counts inside the window
    ASSERT_TRUE(sim->wait_requests(19, 5000));
    std::vector<std::vector<uint8_t>> sent = sim->requests();
    EXPECT_LE(sent.size(), 20u); // one status read about every 0.5 s
    for (const auto &frame : sent) {
        EXPECT_EQ(frame, (std::vector<uint8_t>{0x63, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x9B}));
    }
    while (txi_Missed_Count() < 15) {
        run_ms(20, false);
    }
    EXPECT_EQ(traxo_Error(), 0);
    while (txi_Missed_Count() < 16) {
        run_ms(20, false);
    }
    EXPECT_EQ(traxo_Error(), TXI_ERROR_NO_COMMUNICATION);
}

TEST_F(TraxoLink, EnablingSupervisionAgainKeepsTheGraceCount)
{
    start_sim();
    sim->set_silent(true);
    traxo_Init();
    traxo_Supervision_Enable(0);
    EXPECT_EQ(traxo_Request_Busy(0), 1); // supervision off: every slot reads busy
    traxo_Supervision_Enable(1);         // grace of 150 misses
    run_ms(10000 + 140 * 520, false);
    traxo_Supervision_Enable(1); // already on: the grace is not restarted
    run_ms(12 * 520, false);
    EXPECT_GT(txi_Missed_Count(), 0);
}

TEST_F(TraxoLink, PassiveTagsArePolledInRotation)
{
    connect();
    const uint16_t values[TXPT_POLLED] = {0x0001, 0x2F01, 1023, 512, 0x8001, 42};
    for (int i = 0; i < TXPT_POLLED; i++) {
        sim->set_value(txi_Passive_Tags[i].tag_class, txi_Passive_Tags[i].tag, values[i]);
    }
    run_ms(1500);
    for (int i = 0; i < TXPT_POLLED; i++) {
        EXPECT_EQ(traxo_Get_Passive_Tag(i), values[i]) << txi_Passive_Tags[i].name;
    }
    EXPECT_EQ(txi_Status_Get(), 1);
    EXPECT_EQ(txi_Error(), 0x2F01);
}

TEST_F(TraxoLink, ReadsArriveInTheResultAndUnknownTagsLeaveItAlone)
{
    connect();
    sim->set_value(0, 13344, 100);
    std::atomic<uint16_t> gain{1};
    std::atomic<uint16_t> other{77};
    EXPECT_EQ(traxo_Get_Value(0, 13344, 0, &gain), 1);
    EXPECT_EQ(traxo_Get_Value(0, 13344, 0, &gain), 0); // the slot is busy
    EXPECT_EQ(traxo_Get_Value(1, 999, 0, &other), 1);
    run_ms(300);
    EXPECT_EQ(gain, 100);
    EXPECT_EQ(other, 77); // no valid bit: completed without a value
    EXPECT_EQ(traxo_Request_Busy(0), 0);
    EXPECT_EQ(traxo_Request_Busy(1), 0);
}

TEST_F(TraxoLink, WriteCarriesTheCheckWordOfTheReadBeforeIt)
{
    connect();
    sim->set_value(0, 8049, 500);
    sim->set_check(0, 8049, 0x1000);
    size_t before = sim->requests().size();
    EXPECT_EQ(traxo_Set_Value(2, 8049, 0, 700), 1);
    run_ms(300);
    EXPECT_EQ(sim->writes_accepted(), 1);
    EXPECT_EQ(sim->writes_refused(), 0);
    EXPECT_EQ(sim->value(0, 8049), 700);
    std::vector<std::vector<uint8_t>> sent = sim->requests();
    ASSERT_GE(sent.size(), before + 2);
    const std::vector<uint8_t> &read = sent[before];
    const std::vector<uint8_t> &write = sent[before + 1];
    EXPECT_EQ(read[1], 1);
    EXPECT_EQ(write[1], 0);
    uint16_t check = static_cast<uint16_t>(500 + 0x1000 - 700);
    EXPECT_EQ(write[3] << 8 | write[4], 8049);
    EXPECT_EQ(write[5] << 8 | write[6], 700);
    EXPECT_EQ(write[7] << 8 | write[8], check);
    EXPECT_EQ(traxo_Request_Busy(2), 0);
}

TEST_F(TraxoLink, LostDriveDropsQueuedRequestsAndReconnects)
{
    connect();
    sim->set_silent(true);
    std::atomic<uint16_t> result{5};
    sim->set_value(0, 13344, 9);
    EXPECT_EQ(traxo_Get_Value(0, 13344, 0, &result), 1);
    run_ms(1200, false);
    EXPECT_EQ(txi_Link_State(), TXI_CONNECTING);
    EXPECT_EQ(traxo_Request_Busy(0), 1); // a status read is in flight
    sim->set_silent(false);
    run_ms(600, false); // the read sent while silent is never answered: let it time out
    run_ms(1200);
    EXPECT_EQ(txi_Link_State(), TXI_IDLE);
    EXPECT_EQ(traxo_Request_Busy(0), 0);
    EXPECT_EQ(result, 5);
}

} // namespace

// The drive-tag channel against the propel drive simulator on the fake board's serial port: the
// real drive link (Traxo_Task every 20 ms) and USBTraxo_Task every 10 ms, both on the fake clock.
#include "usb_traxo.h"

#include "usb.h"
#include "usb_test_support.h"

#include "rtos.h"
#include "traxo_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

typedef std::vector<std::string> Replies;

std::string reply(uint8_t command, uint8_t status, uint16_t tag, uint16_t value)
{
    return usb_test_Text(usb_test_Record(USB_CHANNEL_TRAXO, {4, command, status, static_cast<uint8_t>(tag),
                                                             static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(value),
                                                             static_cast<uint8_t>(value >> 8)}));
}

class UsbDriveTags : public TraxoLink {
protected:
    void SetUp() override
    {
        TraxoLink::SetUp();
        usb_Reset();
        usb_Traxo_Init();
    }
    void read(uint16_t tag, uint8_t slot_byte)
    {
        usb_test_Dispatch(USB_CHANNEL_TRAXO, {2, static_cast<uint8_t>(tag), static_cast<uint8_t>(tag >> 8), slot_byte});
    }
    void write(uint16_t tag, uint16_t value, uint8_t slot_byte)
    {
        usb_test_Dispatch(USB_CHANNEL_TRAXO, {1, static_cast<uint8_t>(tag), static_cast<uint8_t>(tag >> 8),
                                              static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), slot_byte});
    }
    // 10 ms of fake time: USBTraxo_Task, and the drive link on every second step (its answers
    // come before the next step when the drive answers).
    Replies step(bool drive = true, bool answered = true)
    {
        clock_Fake_Advance_ns(10000000ull);
        elapsed_ms += 10;
        if (drive && elapsed_ms % 20 == 0) {
            Traxo_Task();
            if (answered) {
                EXPECT_TRUE(txi_Wait_Reply(5000));
            }
        }
        USBTraxo_Task();
        return usb_test_Texts(usb_test_Sent());
    }
    // Steps until a reply is queued (at most limit_ms); the time it took in *took_ms.
    Replies until_reply(int limit_ms, int *took_ms = nullptr, bool drive = true, bool answered = true)
    {
        for (int t = 10; t <= limit_ms; t += 10) {
            Replies replies = step(drive, answered);
            if (!replies.empty()) {
                if (took_ms != nullptr) {
                    *took_ms = t;
                }
                return replies;
            }
        }
        return {};
    }
    // Whether the drive has received a read of the tag (frames on their way to it are waited for).
    bool read_sent(uint16_t tag)
    {
        for (;;) {
            std::vector<std::vector<uint8_t>> frames = sim->requests();
            for (const std::vector<uint8_t> &frame : frames) {
                if (frame[1] == 1 && (frame[3] << 8 | frame[4]) == tag) {
                    return true;
                }
            }
            if (!sim->wait_requests(frames.size() + 1, 200)) {
                return false; // nothing more is on its way
            }
        }
    }
    uint64_t elapsed_ms = 0;
};

TEST_F(UsbDriveTags, AReadIsAnsweredWithTheDrivesValue500MillisecondsLater)
{
    connect();
    sim->set_value(0, 8049, 1234);
    read(8049, 0);
    USBTraxo_Task(); // switched on by the record; queues the read
    EXPECT_EQ(rtos_Task_Table()[RTOS_SLOT_USBTRAXO].checkin.load(), 1u);
    int took = 0;
    EXPECT_EQ(until_reply(2000, &took), Replies{reply(2, 1, 8049, 1234)});
    EXPECT_EQ(took, 500);
    EXPECT_TRUE(read_sent(8049));
}

TEST_F(UsbDriveTags, WritesAndTheErrorCodeAreAnsweredAtOnce)
{
    connect();
    sim->set_value(0, 8049, 1);
    write(8049, 3, 0);
    USBTraxo_Task();
    EXPECT_EQ(usb_test_Texts(usb_test_Sent()), Replies{reply(1, 1, 8049, 3)});
    for (int t = 0; t < 300; t += 10) {
        step();
    }
    EXPECT_EQ(sim->value(0, 8049), 3);

    usb_test_Dispatch(USB_CHANNEL_TRAXO, {3});
    USBTraxo_Task();
    EXPECT_EQ(usb_test_Texts(usb_test_Sent()), Replies{reply(3, 1, 32, 0)});
    // The drive reports an error: the link's poll brings it in.
    sim->set_value(0, 32, 0x0105);
    for (int t = 0; t < 1500; t += 10) {
        step();
    }
    usb_test_Dispatch(USB_CHANNEL_TRAXO, {3});
    USBTraxo_Task();
    EXPECT_EQ(usb_test_Texts(usb_test_Sent()), Replies{reply(3, 1, 32, 0x0105)});

    usb_test_Dispatch(USB_CHANNEL_TRAXO, {9, 1, 2, 3});
    USBTraxo_Task();
    EXPECT_EQ(usb_test_Texts(usb_test_Sent()), Replies{reply(9, 0, 32, 0x0105)}); // the last tag and value
}

TEST_F(UsbDriveTags, AReadWhileTheDrivesSlotStaysBusyFailsAfter1500Milliseconds)
{
    connect();
    traxo_Supervision_Enable(0); // every request slot reads busy
    read(8049, 0);
    USBTraxo_Task();
    int took = 0;
    EXPECT_EQ(until_reply(2000, &took, false), Replies{reply(2, 0, 8049, USB_TRAXO_NO_VALUE)});
    EXPECT_EQ(took, 1500);
    EXPECT_FALSE(read_sent(8049));
}

TEST_F(UsbDriveTags, AReadTheDriveNeverAnswersFailsWith0xDEAD)
{
    connect();
    sim->set_silent(true);
    read(8049, 0);
    int took = 0;
    EXPECT_EQ(until_reply(3000, &took, true, false), Replies{reply(2, 0, 8049, USB_TRAXO_NO_VALUE)});
    EXPECT_GE(took, 500);
    EXPECT_TRUE(read_sent(8049));
}

// The drive answers after the 500 ms: the answer is the reply of the read that asked for it.
TEST_F(UsbDriveTags, ALateAnswerGoesToItsOwnRead)
{
    connect();
    sim->set_value(0, 8049, 1111);
    read(8049, 0);
    while (!read_sent(8049)) {
        ASSERT_TRUE(step().empty());
        ASSERT_LT(elapsed_ms, 1000u);
    }
    // The drive's answer is in, but the link does not take it before the 500 ms are over.
    for (int t = 0; t < 600; t += 10) {
        ASSERT_TRUE(step(false).empty());
    }
    EXPECT_EQ(until_reply(100), Replies{reply(2, 1, 8049, 1111)});
}

// A newer read comes while the drive has not yet answered the older one: the older answer never
// shows in the newer read's reply, which carries the drive's answer to the newer read.
TEST_F(UsbDriveTags, ALateAnswerNeverLandsInANewerReadsReply)
{
    connect();
    sim->set_value(0, 8049, 1111);
    sim->set_value(0, 13344, 2222);
    read(8049, 0);
    while (!read_sent(8049)) {
        ASSERT_TRUE(step().empty());
    }
    for (int t = 0; t < 600; t += 10) {
        ASSERT_TRUE(step(false).empty());
    }
    read(13344, 0);
    EXPECT_TRUE(step(false).empty()); // the slot is still busy: the newer read waits
    EXPECT_EQ(until_reply(2000), Replies{reply(2, 1, 13344, 2222)});
    EXPECT_TRUE(read_sent(13344));
}

// A write that comes while an older read waits for the drive: the read is answered when its time
// is up, and the write is kept and carried out once the drive's slot is free.
TEST_F(UsbDriveTags, AWriteBehindAnUnansweredReadIsKeptForItsOwnReply)
{
    connect();
    sim->set_value(0, 8049, 1111);
    sim->set_value(0, 13344, 5);
    read(8049, 0);
    while (!read_sent(8049)) {
        ASSERT_TRUE(step().empty());
    }
    for (int t = 0; t < 400; t += 10) {
        ASSERT_TRUE(step(false).empty());
    }
    write(13344, 6, 0);
    Replies replies;
    for (int t = 0; t < 200 && replies.empty(); t += 10) {
        replies = step(false);
    }
    EXPECT_EQ(replies, Replies{reply(2, 0, 8049, USB_TRAXO_NO_VALUE)}); // its answer was not taken in time
    EXPECT_EQ(until_reply(200), Replies{reply(1, 1, 13344, 6)});
    for (int t = 0; t < 300; t += 10) {
        step();
    }
    EXPECT_EQ(sim->value(0, 13344), 6);
}

TEST_F(UsbDriveTags, AWriteThatFindsTheLinkLostIsAnsweredFailed)
{
    start_sim();
    sim->set_silent(true);
    traxo_Init();
    for (int t = 0; traxo_Error() != TXI_ERROR_NO_COMMUNICATION; t += 10) {
        step(true, false);
        ASSERT_LT(t, 60000);
    }
    write(8049, 3, 0);
    USBTraxo_Task();
    EXPECT_EQ(usb_test_Texts(usb_test_Sent()), Replies{reply(1, 0, 0, 0)});
    read(8049, 0);
    USBTraxo_Task();
    EXPECT_EQ(usb_test_Texts(usb_test_Sent()), Replies{reply(2, 0, 0, 0)});
}

TEST_F(UsbDriveTags, AReplyThatFindsTheRingFullGoesOutWithTheNextRun)
{
    connect();
    const uint8_t filler[1] = {0};
    for (int i = 0; i < USB_TX_RECORDS; i++) {
        ASSERT_EQ(usb_Send(USB_CHANNEL_LINK, filler, 1), 1);
    }
    usb_test_Dispatch(USB_CHANNEL_TRAXO, {3});
    USBTraxo_Task();
    EXPECT_EQ(usb_test_Sent().size(), static_cast<size_t>(USB_TX_RECORDS));
    USBTraxo_Task();
    EXPECT_EQ(usb_test_Texts(usb_test_Sent()), Replies{reply(3, 1, 32, 0)});
}

} // namespace

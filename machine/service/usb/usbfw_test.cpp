// The firmware-image channel: commands through the real dispatcher, usbfw_Task run by hand on the
// fake clock, the firmware mode's calls made by the test, replies as the exact records queued.
#include "usbfw.h"

#include "usb.h"
#include "usb_test_support.h"

#include "clock.h"
#include "rtos.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// The callback type carries no context argument, so the answer and the call count live in globals
// that SetUp resets.
int accept_calls = 0;
int accept_answer = 1;

int accept_request()
{
    accept_calls++;
    return accept_answer;
}

// The expected reply goes through the same record and text helpers as the queued ones, so that
// tests compare plain strings.
std::string reply(uint8_t command, uint8_t status)
{
    return usb_test_Text(usb_test_Record(USB_CHANNEL_FIRMWARE, {4, 2, command, status}));
}

// Lays out command 1 as execute reads it: target at byte 2, size from byte 5, check value from
// byte 13, parameter from byte 17. Byte 1 is not read for this command and holds a filler.
std::vector<uint8_t> image_request(uint8_t target, uint8_t check_kind, uint8_t file_type, uint64_t size,
                                   uint32_t check, uint32_t parameter)
{
    std::vector<uint8_t> p = {1, 0x99, target, check_kind, file_type};
    // Lowest byte first: a size of 100 becomes 0x64 followed by seven zero bytes.
    for (int i = 0; i < 8; i++) {
        p.push_back(static_cast<uint8_t>(size >> (8 * i)));
    }
    for (uint32_t word : {check, parameter}) {
        for (int i = 0; i < 4; i++) {
            p.push_back(static_cast<uint8_t>(word >> (8 * i)));
        }
    }
    return p;
}

// The count byte and the real number of bytes are separate arguments, so a test can make them
// disagree. Data starts at 1 and counts up, and the 0xEE filler in bytes 2 and 3 would show up in
// the taken data if the copy began too early.
std::vector<uint8_t> data_command(uint8_t count_byte, size_t bytes)
{
    std::vector<uint8_t> p = {2, count_byte, 0xEE, 0xEE};
    for (size_t i = 0; i < bytes; i++) {
        p.push_back(static_cast<uint8_t>(i + 1));
    }
    return p;
}

// Gives each test a fake clock at a fixed time, a reset USB layer and a channel whose callback
// accepts. Time moves only through advance_ms, and the task runs only when a test calls it,
// directly or through a helper.
class UsbFirmware : public ::testing::Test {
protected:
    void SetUp() override
    {
        clock_Fake_Enable(1000000000000ull);
        usb_Reset();
        accept_calls = 0;
        accept_answer = 1;
        usbfw_Initialize(accept_request);
    }
    void TearDown() override { clock_Fake_Disable(); }

    // A command, then one run of the task; the replies it queued.
    std::vector<std::string> command(const std::vector<uint8_t> &payload)
    {
        usb_test_Dispatch(usb_test_Record(USB_CHANNEL_FIRMWARE, payload));
        usbfw_Task();
        return usb_test_Texts(usb_test_Sent());
    }
    // Moves the clock and then runs the task once, because an expired timeout is noticed only
    // inside usbfw_Task.
    void advance_ms(uint64_t ms)
    {
        clock_Fake_Advance_ns(ms * 1000000ull);
        usbfw_Task();
    }
    LogCapture log;
};

typedef std::vector<std::string> Replies;

// The rows run in one fixture without a reset between them. The last two expect no reply because
// those commands wait for the firmware mode, and the clock stands still, so no timeout adds one.
TEST_F(UsbFirmware, CommandsAreAnsweredAtOnceOrLeftToTheFirmwareMode)
{
    const struct {
        const char *name;
        int accepts;
        std::vector<uint8_t> payload;
        Replies replies;
    } rows[] = {
        {"image request accepted", 1, image_request(1, 1, 2, 100, 5000, 0), {reply(1, 0x01)}},
        {"image request refused", 0, image_request(11, 2, 1, 100, 5000, 7), {reply(1, 0x20)}},
        {"storage request accepted", 1, {5, 0, 1, 0, 1, 3, 0, 0, 0}, {reply(5, 0x01)}},
        {"storage request refused", 0, {5, 0, 1, 0, 1, 3, 0, 0, 0}, {reply(5, 0x20)}},
        {"progress", 1, {6, 0, 11, 0, 0x34, 0x12}, {reply(6, 0x01)}},
        {"command 4", 1, {4}, {reply(4, 0x01)}},
        {"command 200", 1, {200}, {reply(200, 0x01)}},
        {"data: answered when taken", 1, data_command(12, 10), {}},
        {"end of block: answered by the verdict", 1, {3, 0, 0, 2, 1, 2, 3, 4}, {}},
    };
    for (const auto &row : rows) {
        accept_answer = row.accepts;
        EXPECT_EQ(command(row.payload), row.replies) << row.name;
    }
    // Set by the progress row from bytes 0x34, 0x12; the rows after it leave the value alone.
    EXPECT_EQ(usbfw_Get_Progress(), 0x1234);
    // usbfw_Task ends each run by checking in with 1.
    EXPECT_EQ(rtos_Task_Table()[RTOS_SLOT_USBFW].checkin.load(), 1u);
}

// A null callback takes the refusing branch of verdict, for image and storage requests alike.
TEST_F(UsbFirmware, WithoutACallbackEveryRequestIsRefused)
{
    usb_Reset();
    usbfw_Initialize(nullptr);
    EXPECT_EQ(command(image_request(1, 1, 2, 100, 5000, 0)), Replies{reply(1, 0x20)});
    EXPECT_EQ(command({5, 0, 1, 0, 2, 0, 0, 0, 0}), Replies{reply(5, 0x20)});
}

TEST_F(UsbFirmware, TheAccessorsReadTheRecordedHeaderUntilFinishClearsIt)
{
    EXPECT_EQ(usbfw_Get_Request_Kind(), USBFW_REQUEST_NONE);
    // The size needs more than 32 bits, so the high word is tested too, and the differing bytes
    // expose a wrong offset or byte order.
    ASSERT_EQ(command(image_request(11, 2, 3, 0x0000000123456789ull, 0xCAFEF00D, 0x01020304)),
              Replies{reply(1, 0x01)});
    // One request asks the callback exactly once.
    EXPECT_EQ(accept_calls, 1);
    EXPECT_EQ(usbfw_Get_Request_Kind(), USBFW_REQUEST_IMAGE);
    EXPECT_EQ(usbfw_Get_Target(), 11);
    EXPECT_EQ(usbfw_Get_File_Type(), 3);
    EXPECT_EQ(usbfw_Get_Image_Size(), 0x0000000123456789ull);
    EXPECT_EQ(usbfw_Get_Image_Parameter(), 0x01020304u);
    uint32_t check = 0;
    uint8_t kind = 0;
    usbfw_Get_Check(&check, &kind);
    EXPECT_EQ(check, 0xCAFEF00Du);
    EXPECT_EQ(kind, 2);

    // End of block: its check value and the low two bits of its kind replace the header's.
    EXPECT_TRUE(command({3, 0, 0, 0xFD, 0x78, 0x56, 0x34, 0x12}).empty());
    // The flag stays set while the command waits for its verdict. The kind byte 0xFD masked with 3
    // gives the 1 expected below.
    EXPECT_TRUE(usbfw_Block_End_Pending());
    usbfw_Get_Check(&check, &kind);
    EXPECT_EQ(check, 0x12345678u);
    EXPECT_EQ(kind, 1);
    // The reply names command 3, the last one taken, and not the image request that opened the
    // transfer.
    usbfw_Finish(0);
    EXPECT_EQ(usb_test_Texts(usb_test_Sent()), Replies{reply(3, 0x80)});
    EXPECT_EQ(usbfw_Get_Target(), 0);
    EXPECT_EQ(usbfw_Get_File_Type(), 0);
    EXPECT_EQ(usbfw_Get_Image_Size(), 0u);
    EXPECT_EQ(usbfw_Get_Image_Parameter(), 0u);
    usbfw_Get_Check(&check, &kind);
    EXPECT_EQ(check, 0u);
    EXPECT_EQ(kind, 0);
    EXPECT_EQ(usbfw_Get_Request_Kind(), USBFW_REQUEST_IMAGE); // kept until the next request

    // The next command clears the end-of-block flag; a storage request replaces the kind.
    EXPECT_EQ(command({4}), Replies{reply(4, 0x01)});
    EXPECT_FALSE(usbfw_Block_End_Pending());
    // Target 13 is byte 2, action 2 is byte 4, and the index bytes 04 03 02 01 read as 0x01020304.
    EXPECT_EQ(command({5, 0, 13, 0, 2, 0x04, 0x03, 0x02, 0x01}), Replies{reply(5, 0x01)});
    EXPECT_EQ(usbfw_Get_Request_Kind(), USBFW_REQUEST_STORAGE);
    EXPECT_EQ(usbfw_Get_Target(), 13);
    EXPECT_EQ(usbfw_Get_Storage_Action(), 2);
    EXPECT_EQ(usbfw_Get_Storage_Index(), 0x01020304u);
}

// A count byte of 59 is the largest one accepted: 57 data bytes plus 2.
TEST_F(UsbFirmware, DataIsAnsweredWhenTakenAndA57ByteBlockComesWhole)
{
    ASSERT_EQ(command(image_request(1, 1, 2, 57, 0, 0)), Replies{reply(1, 0x01)});
    std::vector<uint8_t> data = data_command(59, 57);
    EXPECT_TRUE(command(data).empty());
    uint8_t taken[USBFW_DATA_MAX + 8] = {};
    ASSERT_EQ(usbfw_Take_Data(taken), 57);
    EXPECT_EQ(std::vector<uint8_t>(taken, taken + 57), std::vector<uint8_t>(data.begin() + 4, data.end()));
    EXPECT_EQ(usb_test_Texts(usb_test_Sent()), Replies{reply(2, 0x01)});
    EXPECT_EQ(usbfw_Take_Data(taken), 0); // taken once
    // Well past 5500 ms, so a timeout still running would queue a refusal here.
    advance_ms(10000);
    EXPECT_TRUE(usb_test_Sent().empty()); // the reply ended the timeout
}

// Pins the limit from both sides: nothing at 5499 ms, the refusal and its log line at exactly 5500
// ms. The refusal clears the timeout, so later runs stay silent.
TEST_F(UsbFirmware, DataNeverTakenIsRefusedAfter5500Milliseconds)
{
    EXPECT_TRUE(command(data_command(12, 10)).empty());
    advance_ms(5499);
    EXPECT_TRUE(usb_test_Sent().empty());
    EXPECT_FALSE(log.contains(LOG_ERR, "usbfw_Task bUSB_FIRMWARE_ERROR_TIMEOUT"));
    advance_ms(1);
    EXPECT_EQ(usb_test_Texts(usb_test_Sent()), Replies{reply(2, 0x20)});
    EXPECT_TRUE(log.contains(LOG_ERR, "usbfw_Task bUSB_FIRMWARE_ERROR_TIMEOUT"));
    advance_ms(10000);
    EXPECT_TRUE(usb_test_Sent().empty()); // once
}

// Expiry and usbfw_Fail give the same 0x20 reply, but only expiry writes the log line.
TEST_F(UsbFirmware, AnEndOfBlockWithoutAVerdictTimesOutAndFailGivesTheRefusal)
{
    EXPECT_TRUE(command({3, 0, 0, 1, 0, 0, 0, 0}).empty());
    advance_ms(5500);
    EXPECT_EQ(usb_test_Texts(usb_test_Sent()), Replies{reply(3, 0x20)});
    EXPECT_TRUE(command({3, 0, 0, 1, 0, 0, 0, 0}).empty());
    usbfw_Fail();
    EXPECT_EQ(usb_test_Texts(usb_test_Sent()), Replies{reply(3, 0x20)});
    // last_command is still 3 after the refusal, so this verdict names command 3 without a new
    // record.
    usbfw_Finish(1);
    EXPECT_EQ(usb_test_Texts(usb_test_Sent()), Replies{reply(3, 0x01)});
}

// Each payload carries 57 bytes, so only the count byte decides the outcome. Count 2 is accepted
// with nothing to take, 3 offers one byte, 59 offers 57, and 60 would mean 58 and is refused.
TEST_F(UsbFirmware, ADataCountOutsideARecordIsRefusedAndNothingIsOffered)
{
    const struct {
        uint8_t count_byte;
        bool refused;
        int offered;
    } rows[] = {{0, true, 0}, {1, true, 0}, {2, false, 0}, {3, false, 1}, {59, false, 57}, {60, true, 0}, {255, true, 0}};
    for (const auto &row : rows) {
        log.clear();
        Replies replies = command(data_command(row.count_byte, 57));
        EXPECT_EQ(replies, row.refused ? Replies{reply(2, 0x20)} : Replies{}) << int(row.count_byte);
        EXPECT_EQ(log.contains(LOG_ERR, "usbfw_Task refused data command with count " + std::to_string(row.count_byte)),
                  row.refused)
            << int(row.count_byte);
        uint8_t taken[USBFW_DATA_MAX];
        EXPECT_EQ(usbfw_Take_Data(taken), row.offered) << int(row.count_byte);
        // Drops the reply sent by usbfw_Take_Data. The row with count 2 gets none there, so time
        // is moved past the limit and its late refusal is dropped as well before the next row.
        usb_test_Sent();
        advance_ms(6000);
        usb_test_Sent();
    }
}

// Records on another channel fill the ring, so the reply to command 4 cannot be queued in the
// first run.
TEST_F(UsbFirmware, AReplyThatFindsTheRingFullGoesOutWithTheNextRun)
{
    const uint8_t filler[1] = {0};
    for (int i = 0; i < USB_TX_RECORDS; i++) {
        ASSERT_EQ(usb_Send(USB_CHANNEL_LINK, filler, 1), 1);
    }
    usb_test_Dispatch(usb_test_Record(USB_CHANNEL_FIRMWARE, {4}));
    usbfw_Task();
    // Reading the sent records empties the ring. The exact count shows that the reply was not
    // among them.
    EXPECT_EQ(usb_test_Sent().size(), static_cast<size_t>(USB_TX_RECORDS));
    usbfw_Task();
    EXPECT_EQ(usb_test_Texts(usb_test_Sent()), Replies{reply(4, 0x01)});
    usbfw_Task();
    // A successful retry clears the pending flag, so the reply is not sent twice.
    EXPECT_TRUE(usb_test_Sent().empty());
}

// The firmware mode takes data from its own thread while records arrive and the task runs: every
// data command is answered exactly once, with the bytes it carried.
TEST_F(UsbFirmware, DataTakenFromAnotherThreadArrivesWholeAndInOrder)
{
    const int blocks = 200;
    // Filled by the other thread and read here only after join, so it needs no lock.
    std::vector<std::vector<uint8_t>> received;
    std::atomic<bool> done{false};
    std::thread mode([&] {
        uint8_t taken[USBFW_DATA_MAX];
        while (!done.load()) {
            int count = usbfw_Take_Data(taken);
            if (count > 0) {
                received.emplace_back(taken, taken + count);
            }
        }
    });
    int replies = 0;
    for (int block = 0; block < blocks; block++) {
        // The count byte is 22 for 20 data bytes.
        std::vector<uint8_t> payload = {2, 2 + 20, 0, 0};
        for (int i = 0; i < 20; i++) {
            payload.push_back(static_cast<uint8_t>(block + i));
        }
        usb_test_Dispatch(usb_test_Record(USB_CHANNEL_FIRMWARE, payload));
        usbfw_Task();
        // The host sends the next block once this one is answered.
        for (;;) {
            std::vector<std::string> sent = usb_test_Texts(usb_test_Sent());
            if (!sent.empty()) {
                ASSERT_EQ(sent, Replies{reply(2, 0x01)});
                replies++;
                break;
            }
            // The clock stands still, so no timeout can end this wait; the other thread taking the
            // block does.
            std::this_thread::yield();
        }
    }
    done.store(true);
    mode.join();
    ASSERT_EQ(replies, blocks);
    ASSERT_EQ(received.size(), static_cast<size_t>(blocks));
    for (int block = 0; block < blocks; block++) {
        ASSERT_EQ(received[static_cast<size_t>(block)].size(), 20u);
        // With 200 blocks the first bytes run from 0 to 199 without wrapping, so a lost, repeated
        // or reordered block would show.
        EXPECT_EQ(received[static_cast<size_t>(block)][0], static_cast<uint8_t>(block));
    }
}

} // namespace

// The USB service link over the fake board's HID device (a pseudo-terminal) with the host tool's
// library as the peer: the real HID_Task thread, the real transmit ring, the services registered
// in the board's start-up order.
#include "usb.h"

#include "usb_command.h"
#include "usb_config.h"
#include "usb_console.h"
#include "usb_db.h"
#include "usb_parameter.h"
#include "usb_sysinfo.h"
#include "usb_test_support.h"
#include "usb_traxo.h"
#include "usbfw.h"

#include "fakeboard.h"
#include "hw_devices.h"
#include "parameter_test_support.h"
#include "rtos.h"
#include "testbus.h"
#include "usbhost.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

const int WAIT_MS = 10000; // only a broken link waits this long

EventLog &console_events()
{
    static EventLog log;
    return log;
}

void console_receiver(const char *text, uint16_t length)
{
    console_events().add(std::string(text, length));
}

Record record(uint8_t channel, std::initializer_list<uint8_t> payload)
{
    return usb_test_Record(channel, payload);
}

class UsbLink : public ParameterStoreTest {
protected:
    void SetUp() override
    {
        ParameterStoreTest::SetUp();
        init();
        fake = std::make_unique<FakeBoard>(board.root());
        int host_side = fake->add_hid_device();
        host = std::make_unique<UsbHost>(host_side);
        console_events().clear();
        usb_Reset();
        usb_Init();
        // The registrations of the board's start-up, in its order.
        usb_Traxo_Init();
        usb_DB_Init(nullptr);
        usb_Command_Init(nullptr);
        usb_Console_Init(console_receiver);
        usbfw_Initialize(nullptr);
        usb_Parameter_Init();
        usb_Sysinfo_Init(nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    void TearDown() override
    {
        if (hid.joinable()) {
            usb_HID_Stop();
            hid.join();
        }
        hw_USB_Gadget_Unbind();
        host.reset();
        fake.reset();
        ParameterStoreTest::TearDown();
    }
    void start() { hid = std::thread(HID_Task); }

    // The next record, as text ("none" when nothing came).
    std::string next()
    {
        Record r;
        return host->receive(&r, WAIT_MS) ? usb_test_Text(r) : "none";
    }
    // The records that come before the answer to a marker request (channel 7 has no handler), so
    // that "nothing more" is seen without waiting for silence.
    std::vector<std::string> until_marker()
    {
        EXPECT_TRUE(host->send(record(7, {0x4D})));
        std::vector<std::string> before;
        const std::string marker = usb_test_Text(record(0, {0xFF, 2, 7, 3}));
        for (std::string text = next(); text != marker; text = next()) {
            before.push_back(text);
            if (text == "none") {
                break;
            }
        }
        return before;
    }

    std::unique_ptr<FakeBoard> fake;
    std::unique_ptr<UsbHost> host;
    std::thread hid;
};

const std::string channel_list = usb_test_Text(record(0, {2, 7, 49, 80, 64, 8, 32, 48, 16}));

TEST_F(UsbLink, TheLinkOpensOnceClosesAndOpensAgain)
{
    start();
    Record reply;
    ASSERT_TRUE(host->link_open(&reply, WAIT_MS));
    EXPECT_EQ(usb_test_Text(reply), channel_list);
    EXPECT_EQ(reply, record(0, {2, 7, 49, 80, 64, 8, 32, 48, 16})); // 64 bytes, zeros after the list
    ASSERT_TRUE(host->link_open(&reply, WAIT_MS));
    EXPECT_EQ(reply, record(0, {0xFF, 2, 0, 1}));
    ASSERT_TRUE(host->link_close());
    EXPECT_TRUE(until_marker().empty()); // closing is not answered
    ASSERT_TRUE(host->link_open(&reply, WAIT_MS));
    EXPECT_EQ(reply, record(0, {2, 7, 49, 80, 64, 8, 32, 48, 16}));
    EXPECT_EQ(usb_Link_Is_Open(), 1);
}

TEST_F(UsbLink, RecordsTheLinkDoesNotServeGetErrorReplies)
{
    start();
    const struct {
        const char *name;
        Record request;
        Record reply;
    } rows[] = {
        {"channel 7 has no handler", record(7, {1, 0, 1}), record(0, {0xFF, 2, 7, 3})},
        {"channel 255 has no handler", record(255, {}), record(0, {0xFF, 2, 255, 3})},
        {"request type 5 on channel 0", record(0, {5, 0, 1}), record(0, {0xFF, 2, 0, 2})},
        {"request type 0 on channel 0", record(0, {0, 0, 1}), record(0, {0xFF, 2, 0, 2})},
    };
    for (const auto &row : rows) {
        ASSERT_TRUE(host->send(row.request));
        Record reply;
        ASSERT_TRUE(host->receive(&reply, WAIT_MS)) << row.name;
        EXPECT_EQ(reply, row.reply) << row.name << ": " << usb_test_Text(reply);
    }
    EXPECT_EQ(usb_Link_Is_Open(), 0);
}

TEST_F(UsbLink, ARecordInTwoPiecesIsDispatchedOnceWhenWhole)
{
    start();
    Record open = record(0, {1, 0, 1});
    ASSERT_TRUE(host->send_bytes(open.data(), 30));
    ASSERT_TRUE(log.wait_for(LOG_ERR, "received incomplete USB record"));
    ASSERT_TRUE(host->send_bytes(open.data() + 30, open.size() - 30));
    // Dispatched twice, the second open would have answered {0xFF, 2, 0, 1}.
    EXPECT_EQ(until_marker(), std::vector<std::string>{channel_list});
}

TEST_F(UsbLink, WithTheHostNotReadingTheRingHoldsThirtyTwoRecords)
{
    // Nothing drains the ring yet: HID_Task has not started.
    for (uint8_t n = 0; n < USB_TX_RECORDS; n++) {
        const uint8_t payload[3] = {0xAB, n, static_cast<uint8_t>(n + 1)};
        ASSERT_EQ(usb_Send(USB_CHANNEL_CONSOLE, payload, sizeof payload), 1) << int(n);
    }
    const uint8_t one_more[1] = {0xCD};
    EXPECT_EQ(usb_Send(USB_CHANNEL_CONSOLE, one_more, 1), 0);
    EXPECT_EQ(usb_Tx_Count(), static_cast<uint32_t>(USB_TX_RECORDS));
    start();
    for (uint8_t n = 0; n < USB_TX_RECORDS; n++) {
        EXPECT_EQ(next(), usb_test_Text(record(USB_CHANNEL_CONSOLE, {0xAB, n, static_cast<uint8_t>(n + 1)})));
    }
    EXPECT_TRUE(until_marker().empty()); // and nothing after them
    EXPECT_EQ(usb_Tx_Count(), 0u);
}

// A host that stops polling the device: no report finds room, yet every pass of the task ends;
// what finds no room is dropped, said once until a record goes out again; once the host polls
// again the link answers, and a second stop is said again.
TEST_F(UsbLink, AHostThatNeverReadsCannotStallTheTask)
{
    fake->set_hid_host_polling(false);
    std::promise<void> done;
    std::future<void> passes = done.get_future();
    std::thread writer([&done] {
        const uint8_t payload[3] = {7, 7, 7};
        // A ring at a time, a pass of the task after each: every pass meets the full device.
        for (int round = 0; round < 50; ++round) {
            while (usb_Send(USB_CHANNEL_CONSOLE, payload, sizeof payload) == 1) {
            }
            usb_HID_Pass();
        }
        done.set_value();
    });
    ASSERT_EQ(passes.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "a write held the task";
    writer.join();
    auto warnings = [this] {
        std::vector<std::string> said;
        for (const LogRecord &r : log.records()) {
            if (r.priority == LOG_WARNING && r.text.rfind("USB host is not reading: ", 0) == 0) {
                said.push_back(r.text);
            }
        }
        return said;
    };
    EXPECT_EQ(warnings(), std::vector<std::string>{"USB host is not reading: 32 records dropped"});
    EXPECT_EQ(usb_Tx_Count(), 0u);

    fake->set_hid_host_polling(true);
    start();
    EXPECT_EQ(until_marker(), std::vector<std::string>{}); // nothing dropped arrives late, the answer does

    fake->set_hid_host_polling(false);
    const uint8_t one[1] = {0xCD};
    ASSERT_EQ(usb_Send(USB_CHANNEL_CONSOLE, one, 1), 1);
    ASSERT_TRUE(log.wait_for(LOG_WARNING, "USB host is not reading: 1 records dropped"));
    EXPECT_EQ(warnings().size(), 2u);
    fake->set_hid_host_polling(true);
    EXPECT_EQ(until_marker(), std::vector<std::string>{});
}

TEST_F(UsbLink, ServicesAnswerWhetherOrNotTheLinkIsOpen)
{
    start();
    ASSERT_TRUE(host->console_send("closed\r"));
    EXPECT_TRUE(console_events().wait_for("closed\r"));
    Record reply;
    ASSERT_TRUE(host->link_open(&reply, WAIT_MS));
    ASSERT_TRUE(host->console_send("open\r"));
    EXPECT_TRUE(console_events().wait_for("open\r"));
    ASSERT_TRUE(host->link_close());
    ASSERT_TRUE(host->console_send("closed again\r"));
    EXPECT_TRUE(console_events().wait_for("closed again\r"));
}

TEST_F(UsbLink, ConsoleTextTravelsBothWays)
{
    start();
    const std::string line(70, 'x');
    ASSERT_TRUE(host->console_send(line + "\r")); // 58 bytes, then 13
    EXPECT_TRUE(console_events().wait_for(line.substr(0, 58)));
    EXPECT_TRUE(console_events().wait_for(line.substr(58) + "\r"));

    std::string output;
    for (int i = 0; i < 120; i++) {
        output.push_back(static_cast<char>('0' + i % 10));
    }
    usb_Console_Write(output.data(), static_cast<uint16_t>(output.size()));
    std::string shown;
    std::vector<size_t> sizes;
    Record r;
    while (shown.size() < output.size() && host->receive_on(USB_CHANNEL_CONSOLE, &r, WAIT_MS)) {
        std::string text = UsbHost::console_text(r);
        sizes.push_back(text.size());
        shown += text;
    }
    EXPECT_EQ(shown, output);
    EXPECT_EQ(sizes, (std::vector<size_t>{57, 57, 6}));
}

TEST_F(UsbLink, TheHandlerTableTakesTenRows)
{
    // Eight rows are in use after the start-up registrations.
    EXPECT_EQ(usb_Register_Handler(100, usb_Link_Receive), 1);
    EXPECT_EQ(usb_Register_Handler(101, usb_Link_Receive), 1);
    EXPECT_EQ(usb_Register_Handler(102, usb_Link_Receive), 0);
    start();
    EXPECT_EQ(until_marker(), std::vector<std::string>{}); // 102 went nowhere: the marker is next
    ASSERT_TRUE(host->send(record(102, {1})));
    EXPECT_EQ(next(), usb_test_Text(record(0, {0xFF, 2, 102, 3})));
}

// Without the HID device (the board's node missing): start-up goes on, records are queued and
// dropped when they cannot be written; the task still checks in.
TEST_F(ParameterStoreTest, WithoutTheHidDeviceTheLinkQueuesAndDropsWhatItCannotWrite)
{
    init();
    FakeBoard fake(board.root());
    usb_Reset();
    usb_Init();
    EXPECT_TRUE(log.contains(LOG_ERR, "failed to enable USB hardware"));
    EXPECT_FALSE(hw_USB_HID_Is_Open());
    const uint8_t payload[2] = {1, 2};
    ASSERT_EQ(usb_Send(USB_CHANNEL_CONSOLE, payload, sizeof payload), 1);
    rtos_Task_Checkin(RTOS_SLOT_HID, 0);
    usb_HID_Pass();
    EXPECT_EQ(usb_Tx_Count(), 0u);
    EXPECT_EQ(rtos_Task_Table()[RTOS_SLOT_HID].checkin.load(), 1u);

    // The firmware mode's storage request goes to the gadget's mass-storage function.
    make_dirs(board.path("/sys/kernel/config/usb_gadget/g1/functions/mass_storage.0/lun.0"));
    EXPECT_EQ(usb_Mass_Storage_Set("/dev/mmcblk0p3"), 0);
    EXPECT_EQ(board.read("/sys/kernel/config/usb_gadget/g1/functions/mass_storage.0/lun.0/file"), "/dev/mmcblk0p3");
}

} // namespace

// Nothing to do, the task sleeps: a few passes in 300 ms (the check-in and connection check), not
// one a millisecond. A host that goes away does not make it spin either.
TEST_F(UsbLink, AtRestTheTaskSleepsUntilAReportOrARecordComes)
{
    start();
    Record reply;
    ASSERT_TRUE(host->link_open(&reply, WAIT_MS));
    uint32_t before = usb_HID_Passes();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(usb_HID_Passes() - before, 8u);

    // A queued record goes out although the task was sleeping.
    const uint8_t text[] = {1, 2, 3};
    ASSERT_EQ(usb_Send(USB_CHANNEL_CONSOLE, text, sizeof text), 1);
    ASSERT_TRUE(host->receive(&reply, WAIT_MS));
    EXPECT_EQ(reply, record(USB_CHANNEL_CONSOLE, {1, 2, 3}));

    host.reset();
    fake->hang_up_hid_device();
    before = usb_HID_Passes();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(usb_HID_Passes() - before, 8u);
}

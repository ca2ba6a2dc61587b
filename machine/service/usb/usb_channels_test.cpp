// The small channels of the USB service link (console text, system information, command mailbox,
// data-object requests): request records through the real dispatcher, replies as the exact records
// the transmit ring holds, the main-thread slots run by hand.
#include "usb.h"
#include "usb_command.h"
#include "usb_console.h"
#include "usb_db.h"
#include "usb_sysinfo.h"
#include "usb_test_support.h"

#include "clock.h"
#include "rtos.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <string>
#include <vector>

namespace {

std::string text_of(const Record &r)
{
    return usb_test_Text(r);
}

// Sent and expected records are both turned into text before they are compared, so a mismatch
// prints readably.
std::string expect(uint8_t channel, std::vector<uint8_t> payload)
{
    return usb_test_Text(usb_test_Record(channel, payload));
}

class UsbChannels : public ::testing::Test {
protected:
    // Empties the handler table and the ring, so a test that dispatches to a channel must run that
    // channel's init first, and no record of an earlier test is counted as a reply.
    void SetUp() override { usb_Reset(); }
    LogCapture log;
};

// Console ----------------------------------------------------------------------------------------

std::vector<std::string> console_lines;

void console_receiver(const char *text, uint16_t length)
{
    console_lines.push_back(std::string(text, length));
}

// The count byte of a console record is its text length plus one: "help\r" has 5 characters and
// count 6, and count 1 is an empty line. A refusal is logged with the offending count and delivers
// nothing, while a record of another kind is dropped without a log line.
TEST_F(UsbChannels, ConsoleRecordsReachTheReceiverOrAreRefusedByTheirCount)
{
    ASSERT_EQ(usb_Console_Init(console_receiver), 1);
    const std::string a58(58, 'a');
    // Three head bytes and 58 text bytes make 61, exactly the USB_RECEIVE_LENGTH a handler is
    // given.
    std::vector<uint8_t> full = {1, 59, 0};
    full.insert(full.end(), a58.begin(), a58.end());
    // Count 60 claims 59 text bytes; with the head that would be 62, one more than the handler
    // receives, so it must be refused rather than read past the payload.
    std::vector<uint8_t> over = {1, 60, 0};
    over.insert(over.end(), 58, 'b');
    const struct {
        const char *name;
        std::vector<uint8_t> payload;
        bool delivered;
        std::string text;
        bool refused; // logged
    } rows[] = {
        {"a line", {1, 6, 0, 'h', 'e', 'l', 'p', '\r'}, true, "help\r", false},
        {"count 1: no text", {1, 1, 0, 'x'}, true, "", false},
        {"58 text bytes, the most a record holds", full, true, a58, false},
        {"count 0", {1, 0, 0, 'x'}, false, "", true},
        {"59 text bytes", over, false, "", true},
        {"count 255", {1, 255, 0}, false, "", true},
        {"another kind of record", {2, 6, 0, 'h', 'e', 'l', 'p', '\r'}, false, "", false},
    };
    for (const auto &row : rows) {
        console_lines.clear();
        log.clear();
        usb_test_Dispatch(usb_test_Record(USB_CHANNEL_CONSOLE, row.payload));
        if (row.delivered) {
            EXPECT_EQ(console_lines, std::vector<std::string>{row.text}) << row.name;
        } else {
            EXPECT_TRUE(console_lines.empty()) << row.name;
        }
        EXPECT_EQ(log.contains(LOG_ERR, "usb_Console_Receive: refused console record with count " +
                                            std::to_string(row.payload[1])),
                  row.refused)
            << row.name;
        EXPECT_EQ(log.records().size(), row.refused ? 1u : 0u) << row.name; // once per record
        EXPECT_TRUE(usb_test_Sent().empty()) << row.name; // the console channel never answers
    }
}

TEST_F(UsbChannels, ConsoleOutputGoesOutInChunksOfAtMost57Bytes)
{
    std::string text;
    // The repeating alphabet makes a wrong offset visible: the second chunk starts at 57 with 'F'
    // (57 % 26 = 5) and the third at 114 with 'K' (114 % 26 = 10).
    for (int i = 0; i < 200; i++) {
        text.push_back(static_cast<char>('A' + i % 26));
    }
    const struct {
        uint16_t length;
        std::vector<int> chunks;
    } rows[] = {{0, {}}, {1, {1}}, {57, {57}}, {58, {57, 1}}, {120, {57, 57, 6}}};
    // Length 0 must send no record at all, and 58 is the first length that needs a second one.
    for (const auto &row : rows) {
        usb_Console_Write(text.data(), row.length);
        std::vector<Record> sent = usb_test_Sent();
        ASSERT_EQ(sent.size(), row.chunks.size()) << row.length;
        size_t at = 0;
        for (size_t i = 0; i < sent.size(); i++) {
            int k = row.chunks[i];
            // Output uses kind 2 and the same count rule as input, so a full chunk of 57 bytes
            // carries count 58.
            std::vector<uint8_t> payload = {2, static_cast<uint8_t>(k + 1), 0};
            payload.insert(payload.end(), text.begin() + static_cast<long>(at), text.begin() + static_cast<long>(at + k));
            EXPECT_EQ(text_of(sent[i]), expect(USB_CHANNEL_CONSOLE, payload)) << row.length << " chunk " << i;
            EXPECT_EQ(UsbHost::console_text(sent[i]), text.substr(at, static_cast<size_t>(k)));
            at += static_cast<size_t>(k);
        }
    }
}

TEST_F(UsbChannels, AConsoleChunkThatFindsTheRingFullIsTriedForTwentyMillisecondsThenLost)
{
    // On the fake clock the waiting time can be compared for exact equality, however slow the
    // machine running the test is.
    clock_Fake_Enable(5000000000ull);
    const uint8_t filler[1] = {0};
    // No HID_Task runs here, so nothing drains the ring and all 32 places stay taken until
    // usb_test_Sent empties it.
    for (int i = 0; i < USB_TX_RECORDS; i++) {
        ASSERT_EQ(usb_Send(USB_CHANNEL_LINK, filler, 1), 1);
    }
    uint64_t before = clock_Monotonic_ns();
    usb_Console_Write("lost", 4);
    EXPECT_EQ(clock_Monotonic_ns() - before, 20000000ull); // 20 tries, 1 ms apart
    std::vector<Record> sent = usb_test_Sent();
    ASSERT_EQ(sent.size(), static_cast<size_t>(USB_TX_RECORDS));
    // The fillers are on channel 0, so a console record that had pushed one of them out would show
    // up by its channel.
    for (const Record &r : sent) {
        EXPECT_EQ(r[0], USB_CHANNEL_LINK);
    }
    usb_Console_Write("next", 4); // room again: the next output goes out
    EXPECT_EQ(usb_test_Texts(usb_test_Sent()),
              std::vector<std::string>{expect(USB_CHANNEL_CONSOLE, {2, 5, 0, 'n', 'e', 'x', 't'})});
    clock_Fake_Disable();
}

// System information -----------------------------------------------------------------------------

std::vector<std::string> provider_calls;
int sysinfo_data = 1; // 0: the providers have no data
int send_ok = 1;      // what the module and version providers hand over with

// Fills 26 bytes; the reply to request 3 then carries 28 in its second byte, the data plus its two
// head bytes.
int serial(uint8_t *data)
{
    provider_calls.push_back("serial");
    std::memset(data, 'S', 26);
    return sysinfo_data;
}

int module_list(uint8_t *data)
{
    provider_calls.push_back("list");
    for (int i = 0; i < 32; i++) {
        data[i] = static_cast<uint8_t>(i + 1);
    }
    return sysinfo_data;
}

// This provider returns nothing: its reply goes out through usb_Sysinfo_Send_Module, which is why
// send_ok and not sysinfo_data decides between the record and the no-data reply.
void module_info(uint8_t argument, uint8_t *data)
{
    provider_calls.push_back("info " + std::to_string(argument));
    std::memset(data, argument, USB_SYSINFO_MODULE_SIZE - 2);
    usb_Sysinfo_Send_Module(send_ok);
}

// The buffer starts at payload byte 2 of the reply. The expected {21, 57, 0, 5, 2, ...} shows 0
// and the argument 5 in place of the two 0xEE bytes, and data[2] following them.
int module_ids(uint8_t argument, uint8_t *data)
{
    provider_calls.push_back("ids " + std::to_string(argument));
    data[0] = 0xEE; // the channel's own header bytes: overwritten
    data[1] = 0xEE;
    data[2] = 2;
    data[3] = 0x52;
    data[4] = 0xC3;
    data[5] = 120;
    data[6] = 0;
    return sysinfo_data;
}

void app_version(uint8_t argument, uint8_t *data)
{
    provider_calls.push_back("version " + std::to_string(argument));
    const char line[] = "\x01Kestrin 1.2.3\n";
    // The size less one leaves out the terminating NUL, so 15 bytes are copied. For an argument
    // other than 1 the buffer is filled but not sent, and the request gets no reply.
    std::memcpy(data, line, sizeof line - 1);
    if (argument == 1) {
        usb_Sysinfo_Send_Version(send_ok);
    }
}

std::vector<uint8_t> filled(std::vector<uint8_t> head, size_t count, uint8_t value)
{
    head.insert(head.end(), count, value);
    return head;
}

class UsbSysinfo : public UsbChannels {
protected:
    void SetUp() override
    {
        UsbChannels::SetUp();
        provider_calls.clear();
        sysinfo_data = 1;
        send_ok = 1;
    }
    // One request {1, 3, -, code, argument} and the replies of the next USBSys_Task run.
    std::vector<std::string> ask(uint8_t code, uint8_t argument)
    {
        // Dispatching merely stores the request; the provider is called and the reply queued by
        // the task run that follows. An empty result therefore means that the provider handed
        // nothing over during this run.
        usb_test_Dispatch(USB_CHANNEL_SYSINFO, {1, 3, 0, code, argument});
        USBSys_Task();
        return usb_test_Texts(usb_test_Sent());
    }
};

TEST_F(UsbSysinfo, EachRequestCodeGetsItsReplyFromItsProvider)
{
    usb_Sysinfo_Init(serial, module_list, module_info, module_ids, app_version);
    std::vector<uint8_t> list = {10, 32};
    for (int i = 0; i < 32; i++) {
        list.push_back(static_cast<uint8_t>(i + 1));
    }
    std::vector<uint8_t> version = {12, 58};
    for (char c : std::string("\x01Kestrin 1.2.3\n")) {
        version.push_back(static_cast<uint8_t>(c));
    }
    // The data column steers the providers that return a value, the ok column those that hand over
    // by a call. Both kinds of failure give the same reply {2, 3, 1}, whereas the unknown code 7
    // gives {2, 3, 32}.
    const struct {
        uint8_t code;
        uint8_t argument;
        int data;
        int ok;
        std::vector<std::string> replies;
    } rows[] = {
        {3, 0, 1, 1, {expect(USB_CHANNEL_SYSINFO, filled({3, 28}, 26, 'S'))}},
        {10, 0, 1, 1, {expect(USB_CHANNEL_SYSINFO, list)}},
        {11, 5, 1, 1, {expect(USB_CHANNEL_SYSINFO, filled({11, 56}, 56, 5))}},
        {11, 5, 1, 0, {expect(USB_CHANNEL_SYSINFO, {2, 3, 1})}},
        {12, 1, 1, 1, {expect(USB_CHANNEL_SYSINFO, version)}},
        {12, 5, 1, 1, {}}, // the provider has nothing to send for another module
        {21, 5, 1, 1, {expect(USB_CHANNEL_SYSINFO, {21, 57, 0, 5, 2, 0x52, 0xC3, 120})}},
        {21, 9, 0, 1, {expect(USB_CHANNEL_SYSINFO, {2, 3, 1})}},
        {3, 0, 0, 1, {expect(USB_CHANNEL_SYSINFO, {2, 3, 1})}},
        {7, 0, 1, 1, {expect(USB_CHANNEL_SYSINFO, {2, 3, 32})}},
    };
    for (const auto &row : rows) {
        sysinfo_data = row.data;
        send_ok = row.ok;
        EXPECT_EQ(ask(row.code, row.argument), row.replies)
            << "request " << int(row.code) << " argument " << int(row.argument);
    }
}

TEST_F(UsbSysinfo, WithoutProvidersEveryKnownRequestHasNoData)
{
    usb_Sysinfo_Init(nullptr, nullptr, nullptr, nullptr, nullptr);
    for (uint8_t code : {3, 10, 11, 12, 21}) {
        EXPECT_EQ(ask(code, 1), std::vector<std::string>{expect(USB_CHANNEL_SYSINFO, {2, 3, 1})}) << int(code);
    }
    // A missing provider and an unknown code stay distinguishable: 7 still gets 32 and not the
    // no-data code 1.
    EXPECT_EQ(ask(7, 1), std::vector<std::string>{expect(USB_CHANNEL_SYSINFO, {2, 3, 32})});
}

TEST_F(UsbSysinfo, RequestsWaitForTheTaskAndAreAnsweredOldestSlotFirst)
{
    usb_Sysinfo_Init(serial, module_list, module_info, module_ids, app_version);
    // Six requests before the task runs: the sixth takes the first one's slot.
    for (uint8_t argument = 1; argument <= 6; argument++) {
        usb_test_Dispatch(USB_CHANNEL_SYSINFO, {1, 3, 0, 11, argument});
    }
    EXPECT_TRUE(usb_test_Sent().empty());
    USBSys_Task();
    // The task goes by slot and not by arrival. Requests 1 to 5 fill the five slots, 6 overwrites
    // the first, and the slots then read 6, 2, 3, 4, 5; request 1 is never answered.
    EXPECT_EQ(provider_calls, (std::vector<std::string>{"info 6", "info 2", "info 3", "info 4", "info 5"}));
    EXPECT_EQ(usb_test_Sent().size(), 5u);
    // The slots are free again and the next request goes to the first one.
    provider_calls.clear();
    // A run without new requests must call no provider, which shows that the run before it
    // released its slots.
    USBSys_Task();
    EXPECT_TRUE(provider_calls.empty());
    usb_test_Dispatch(USB_CHANNEL_SYSINFO, {1, 3, 0, 3, 0});
    USBSys_Task();
    EXPECT_EQ(provider_calls, std::vector<std::string>{"serial"});
    // Still 1 after three runs: the check-in sets the value and does not count up.
    EXPECT_EQ(rtos_Task_Table()[RTOS_SLOT_USBSYS].checkin.load(), 1u);
}

TEST_F(UsbSysinfo, ACountAboveThreeIsRefusedAndOtherKindsAreIgnored)
{
    usb_Sysinfo_Init(serial, module_list, module_info, module_ids, app_version);
    usb_test_Dispatch(USB_CHANNEL_SYSINFO, {1, 4, 0, 3, 0});
    // The refusal is sent while the record is being dispatched, without waiting for USBSys_Task.
    EXPECT_EQ(usb_test_Texts(usb_test_Sent()), std::vector<std::string>{expect(USB_CHANNEL_SYSINFO, {2, 3, 32})});
    EXPECT_TRUE(log.contains(LOG_ERR, "usb_Sysinfo_Receive: refused request with count 4"));
    usb_test_Dispatch(USB_CHANNEL_SYSINFO, {2, 3, 0, 3, 0});
    USBSys_Task();
    // Covers both records: had the one with count 4 been stored despite its refusal, the task run
    // above would have called the serial provider.
    EXPECT_TRUE(provider_calls.empty());
    EXPECT_TRUE(usb_test_Sent().empty());
}

TEST_F(UsbSysinfo, AModuleRecordHandedOverLaterStillGoesOut)
{
    usb_Sysinfo_Init(serial, module_list,
                     [](uint8_t argument, uint8_t *data) {
                         // Without a capture the lambda converts to the plain function pointer
                         // that the init takes, so it can touch globals only. It fills the buffer
                         // but does not send it; the bytes must survive the end of the task run.
                         provider_calls.push_back("info " + std::to_string(argument));
                         std::memset(data, 0x77, USB_SYSINFO_MODULE_SIZE - 2);
                     },
                     module_ids, app_version);
    EXPECT_TRUE(ask(11, 5).empty()); // the provider waits for its node
    usb_Sysinfo_Send_Module(1);
    EXPECT_EQ(usb_test_Texts(usb_test_Sent()),
              std::vector<std::string>{expect(USB_CHANNEL_SYSINFO, filled({11, 56}, 56, 0x77))});
}

TEST_F(UsbSysinfo, ARecordHandedOverFromAnotherThreadGoesOutWhole)
{
    // Request 11's provider hands over its record of 0xBB while another thread (a node's read
    // completing on the CAN task) hands over one of 0xAA: every reply is one of them, whole.
    usb_Sysinfo_Init(serial, module_list,
                     [](uint8_t, uint8_t *) {
                         uint8_t record[USB_SYSINFO_MODULE_SIZE - 2];
                         std::memset(record, 0xBB, sizeof record);
                         usb_Sysinfo_Hand_Over_Module(record);
                     },
                     module_ids, app_version);
    std::atomic<bool> stop{false};
    // Until the join below, nothing in this test may return early, as a failing ASSERT_ would:
    // destroying a std::thread that is still joinable ends the process.
    std::thread completions([&] {
        uint8_t record[USB_SYSINFO_MODULE_SIZE - 2];
        std::memset(record, 0xAA, sizeof record);
        while (!stop.load()) {
            usb_Sysinfo_Hand_Over_Module(record);
        }
    });
    std::set<std::string> seen;
    for (int i = 0; i < 2000; i++) {
        usb_test_Dispatch(USB_CHANNEL_SYSINFO, {1, 3, 0, 11, 5});
        USBSys_Task();
        // Emptying the ring in each round keeps making room in its 32 places, which the other
        // thread fills without pause.
        for (const std::string &text : usb_test_Texts(usb_test_Sent())) {
            seen.insert(text);
        }
    }
    stop.store(true);
    // Joined before the last emptying, so that no record can be queued after it.
    completions.join();
    for (const std::string &text : usb_test_Texts(usb_test_Sent())) {
        seen.insert(text);
    }
    // Equality of the sets asks for two things: both records turned up at least once, and no third
    // text, such as a mix of 0xAA and 0xBB, ever did.
    EXPECT_EQ(seen, (std::set<std::string>{expect(USB_CHANNEL_SYSINFO, filled({11, 56}, 56, 0xAA)),
                                           expect(USB_CHANNEL_SYSINFO, filled({11, 56}, 56, 0xBB))}));
}

// Remote commands ----------------------------------------------------------------------------------

std::vector<std::vector<uint8_t>> dispatched;

// Answers from inside the call, echoing the id and the action (message byte 3). Id 40002 is the
// one that fails, so a test picks the outcome by the id it sends.
void dispatcher(const uint8_t *message)
{
    dispatched.emplace_back(message, message + USB_COMMAND_MESSAGE_SIZE);
    uint16_t id = static_cast<uint16_t>(message[1] | message[2] << 8);
    usb_Command_Reply(id, message[3], id == 40002 ? USB_COMMAND_FAILED : USB_COMMAND_DONE);
}

// The message starts at payload byte 3 with 0x55; the id follows with its low byte first, so 40002
// (0x9C42) becomes 0x42, 0x9C. That id is also above 32767, which would expose a signed 16-bit
// reading.
std::vector<uint8_t> command_payload(uint16_t id, uint8_t action, uint8_t count, int32_t first)
{
    std::vector<uint8_t> payload = {0, 0, 0, 0x55, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8),
                                    action, count};
    for (int i = 0; i < 4; i++) {
        // The argument goes out low byte first as well; -2 gives FE FF FF FF. The cast to unsigned
        // makes the shift independent of the sign.
        payload.push_back(static_cast<uint8_t>(static_cast<uint32_t>(first) >> (8 * i)));
    }
    payload.resize(3 + USB_COMMAND_MESSAGE_SIZE, 0xA5); // the other arguments
    payload.push_back(0x99);                          // past the message: not taken
    return payload;
}

TEST_F(UsbChannels, CommandsWaitInAOneMessageMailboxForTheMainThread)
{
    dispatched.clear();
    usb_Command_Init(dispatcher);
    std::vector<uint8_t> first = command_payload(40002, 7, 1, -2);
    usb_test_Dispatch(usb_test_Record(USB_CHANNEL_COMMAND, first));
    EXPECT_TRUE(usb_test_Sent().empty()); // waits for USBCtrl_Task
    // A second command before the task ran: busy, and it is dropped.
    usb_test_Dispatch(usb_test_Record(USB_CHANNEL_COMMAND, command_payload(300, 2, 0, 0)));
    // The busy reply (16) is sent at once and names the refused command, 300 = 0x012C, not the one
    // in the mailbox.
    EXPECT_EQ(usb_test_Texts(usb_test_Sent()),
              std::vector<std::string>{expect(USB_CHANNEL_COMMAND, {0, 5, 16, 0, 0x2C, 0x01, 2})});

    USBCtrl_Task();
    ASSERT_EQ(dispatched.size(), 1u);
    // Compares the whole message: the three bytes before it and the 0x99 after it are left out,
    // and the refused second command has not overwritten any of it.
    EXPECT_EQ(dispatched[0], std::vector<uint8_t>(first.begin() + 3, first.begin() + 3 + USB_COMMAND_MESSAGE_SIZE));
    // Here the third byte is 8, the failure the dispatcher gave for 40002; the completed command
    // 300 further down gets 0 in that place.
    EXPECT_EQ(usb_test_Texts(usb_test_Sent()),
              std::vector<std::string>{expect(USB_CHANNEL_COMMAND, {0, 5, 8, 0, 0x42, 0x9C, 7})});
    EXPECT_EQ(rtos_Task_Table()[RTOS_SLOT_USBCTRL].checkin.load(), 1u);

    // One command per run; the mailbox takes the next one once the task has emptied it.
    USBCtrl_Task();
    EXPECT_EQ(dispatched.size(), 1u);
    usb_test_Dispatch(usb_test_Record(USB_CHANNEL_COMMAND, command_payload(300, 2, 0, 0)));
    USBCtrl_Task();
    EXPECT_EQ(dispatched.size(), 2u);
    EXPECT_EQ(usb_test_Texts(usb_test_Sent()),
              std::vector<std::string>{expect(USB_CHANNEL_COMMAND, {0, 5, 0, 0, 0x2C, 0x01, 2})});
}

TEST_F(UsbChannels, WithoutADispatcherTheMailboxKeepsItsCommand)
{
    usb_Command_Init(nullptr);
    usb_test_Dispatch(usb_test_Record(USB_CHANNEL_COMMAND, command_payload(300, 1, 0, 0)));
    USBCtrl_Task();
    // The task run above had nobody to hand command 300 to and left it in place, so 301 (0x012D)
    // finds the mailbox taken and is answered busy.
    usb_test_Dispatch(usb_test_Record(USB_CHANNEL_COMMAND, command_payload(301, 1, 0, 0)));
    EXPECT_EQ(usb_test_Texts(usb_test_Sent()),
              std::vector<std::string>{expect(USB_CHANNEL_COMMAND, {0, 5, 16, 0, 0x2D, 0x01, 1})});
}

// Data objects -------------------------------------------------------------------------------------

std::vector<uint16_t> hooked;

void object_hook(uint16_t id)
{
    hooked.push_back(id);
    // Byte 1 counts what follows the two head bytes: 4 for the id and two data bytes, 6 bytes in
    // all.
    const uint8_t record[6] = {0xFA, 4, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), 0x11, 0x22};
    usb_DB_Send(record);
}

TEST_F(UsbChannels, DataObjectRequestsAreAnsweredOnePerRunAndAFullQueueDropsItsOldest)
{
    hooked.clear();
    usb_DB_Init(object_hook);
    // The queue keeps 14 requests, so the fifteenth pushes out id 1 and leaves 2 to 15.
    for (uint16_t id = 1; id <= 15; id++) {
        usb_test_Dispatch(USB_CHANNEL_DATA_OBJECT,
                          {USB_DB_REQUEST, 0, 0, 0, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8)});
    }
    // Had this been queued, it would have pushed out id 2 and the first run would have answered 3.
    usb_test_Dispatch(USB_CHANNEL_DATA_OBJECT, {0xFB, 0, 0, 0, 99, 0}); // not a request
    EXPECT_TRUE(usb_test_Sent().empty());
    USBDB_Task();
    EXPECT_EQ(hooked, std::vector<uint16_t>{2});
    EXPECT_EQ(usb_test_Texts(usb_test_Sent()),
              std::vector<std::string>{expect(USB_CHANNEL_DATA_OBJECT, {0xFA, 4, 2, 0, 0x11, 0x22})});
    // More runs than the 13 requests left; the surplus ones must find nothing and call no hook.
    for (int run = 0; run < 20; run++) {
        USBDB_Task();
    }
    std::vector<uint16_t> expected;
    for (uint16_t id = 2; id <= 15; id++) {
        expected.push_back(id);
    }
    EXPECT_EQ(hooked, expected); // the first never; 0xFB never
    EXPECT_EQ(rtos_Task_Table()[RTOS_SLOT_USBDB].checkin.load(), 1u);
}

TEST_F(UsbChannels, ADataObjectRecordLongerThanARecordIsNotSent)
{
    // A length byte of 62 plus the two head bytes makes 64, one more than the 63 payload bytes of
    // a USB record and of this array. With 61 below, the total is 63 and just fits.
    uint8_t record[USB_PAYLOAD_SIZE] = {0xFA, 62};
    usb_DB_Send(record);
    EXPECT_TRUE(usb_test_Sent().empty());
    EXPECT_TRUE(log.contains(LOG_ERR, "usb_DB_Send: a record of 64 bytes does not fit"));
    record[1] = 61;
    usb_DB_Send(record);
    EXPECT_EQ(usb_test_Sent().size(), 1u);
}

} // namespace

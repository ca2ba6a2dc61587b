// Parameters by id over USB with the recording CAN fake: requests through the real dispatcher,
// USBCONFIG_Task run by hand on the fake clock, the parameter store in a temporary board root, the
// node exchanges as the exact SDO records the fake recorded and completed when the test says.
#include "usb_parameter.h"

#include "usb.h"
#include "usb_config.h"
#include "usb_test_support.h"

#include "canfake.h"
#include "clock.h"
#include "parameter_accessors.h"
#include "parameter_id.h"
#include "parameter_test_support.h"
#include "rtos.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

typedef std::vector<std::string> Replies;

std::vector<uint8_t> le32(uint32_t value)
{
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 24)};
}

std::vector<uint8_t> join(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string reply(std::vector<uint8_t> payload)
{
    return usb_test_Text(usb_test_Record(USB_CHANNEL_CONFIG, payload));
}

// A failure reply: status in the flags, nothing else.
std::string status(uint8_t code)
{
    return reply({4, static_cast<uint8_t>(code << 4)});
}

// The node exchange record: status, operation, id, length, value bytes.
std::vector<uint8_t> node_record(uint8_t node_status, uint8_t operation, uint16_t id, uint32_t length,
                                 const std::vector<uint8_t> &value)
{
    std::vector<uint8_t> r = {node_status, operation, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8)};
    r = join(r, le32(length));
    r = join(r, value);
    r.resize(112, 0);
    return r;
}

enum { NODE_2_ANSWER = 0, NODE_2_REQUEST = 1 };

class UsbParameters : public ParameterStoreTest {
protected:
    void SetUp() override
    {
        ParameterStoreTest::SetUp();
        init();
        clock_Fake_Enable(1000000000000ull);
        canfake_Reset();
        canfake_Grace_Expired_Set(1);
        for (uint8_t node : {2, 11, 13}) {
            canfake_Node_State_Set(node, CANMGR_NMT_OPERATIONAL);
        }
        usb_Reset();
        usb_Parameter_Init();
    }
    void TearDown() override
    {
        clock_Fake_Disable();
        ParameterStoreTest::TearDown();
    }

    void get(uint32_t id) { usb_test_Dispatch(usb_test_Record(USB_CHANNEL_CONFIG, join({3, 0x01}, le32(id)))); }
    // A set in one record.
    void set(uint32_t id, const std::vector<uint8_t> &value)
    {
        std::vector<uint8_t> p = join(join({1, 0x01}, le32(id)), {static_cast<uint8_t>(value.size())});
        usb_test_Dispatch(usb_test_Record(USB_CHANNEL_CONFIG, join(p, value)));
    }
    // One run of the task, then what it queued.
    Replies run()
    {
        USBCONFIG_Task();
        return usb_test_Texts(usb_test_Sent());
    }
    Replies after_ms(uint64_t ms)
    {
        clock_Fake_Advance_ns(ms * 1000000ull);
        return run();
    }
};

TEST_F(UsbParameters, LocalGetsAnswerTheStoredValueInOneRecord)
{
    uint32_t unassigned = 0;
    for (uint32_t id = 1; id < 500 && unassigned == 0; id++) {
        unassigned = parameter_Id_Find(id) == nullptr ? id : 0;
    }
    ASSERT_NE(unassigned, 0u);
    const struct {
        const char *name;
        uint32_t id;
        std::string reply;
    } rows[] = {
        {"integer (General/USBPID)", 3, reply({4, 0x01, 3, 0, 0, 0, 4, 0x18, 0x03, 0, 0})},
        {"boolean (Telemetry/FOTAHarnessInstalled)", 153, reply({4, 0x01, 153, 0, 0, 0, 1, 0})},
        {"text (General/Model)", 1, reply({4, 0x01, 1, 0, 0, 0, 8, 'N', 'e', 'w', ' ', 'R', '6', '4', '0'})},
        {"an id the store does not hold", unassigned, reply(join(join({4, 0x01}, le32(unassigned)), {0}))},
    };
    for (const auto &row : rows) {
        get(row.id);
        EXPECT_EQ(run(), Replies{row.reply}) << row.name;
    }
    EXPECT_TRUE(canfake_Ops().empty());
}

// A text over USB meets the limits it meets over the web: UTF-8, no NUL inside, at most 53 bytes
// for a parameter with an id (General/Serial here); a refused text leaves the store and its file.
TEST_F(UsbParameters, TextsMeetTheSameLimitsAsOverTheWeb)
{
    auto bytes = [](const std::string &text) { return std::vector<uint8_t>(text.begin(), text.end()); };
    const std::string longest(53, 's');
    const struct {
        const char *name;
        std::vector<uint8_t> value;
        bool taken;
        std::string stored;
    } cases[] = {
        {"53 bytes", bytes(longest), true, longest},
        {"54 bytes", bytes(std::string(54, 'x')), false, ""},
        {"not UTF-8", bytes("bad\xff\xfe"), false, ""},
        {"a NUL inside", {'a', 'b', 0, 'c', 'd'}, false, ""},
        {"NULs after the text", {'a', 'b', 0, 0, 0}, false, ""},
        {"UTF-8 beyond ASCII", bytes("Gr\xc3\xbc\xc3\x9f" "e"), true, "Gr\xc3\xbc\xc3\x9f" "e"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = parameter_Get_Serial();
        const ino_t file_before = file_inode();
        set(2, c.value);
        Replies replies = run();
        if (c.taken) {
            std::vector<uint8_t> echo = join(join({4, 0x01}, le32(2)), {static_cast<uint8_t>(c.value.size())});
            EXPECT_EQ(replies, Replies{reply(join(echo, c.value))});
            EXPECT_EQ(parameter_Get_Serial(), c.stored);
        } else {
            EXPECT_EQ(replies, Replies{status(1)});
            EXPECT_EQ(parameter_Get_Serial(), before);
            EXPECT_EQ(file_inode(), file_before);
        }
    }
    // Over two records as well.
    std::vector<uint8_t> first = join(join({1, 0x00}, le32(2)), {60});
    first.resize(first.size() + 54, 't');
    usb_test_Dispatch(usb_test_Record(USB_CHANNEL_CONFIG, first));
    EXPECT_TRUE(run().empty()); // not the last record yet
    std::vector<uint8_t> second = {2, 0x01, 0, 0, 0, 0, 0, 't', 't', 't', 't', 't', 't'};
    usb_test_Dispatch(usb_test_Record(USB_CHANNEL_CONFIG, second));
    EXPECT_EQ(run(), Replies{status(1)});
    EXPECT_EQ(parameter_Get_Serial(), "Gr\xc3\xbc\xc3\x9f" "e");
}

// A set takes only a value of its parameter's kind, with the request's length counting: a boolean
// one byte 0 or 1, an integer four bytes, a text or an entry of a list UTF-8 without NUL. Anything
// else answers status 1 and leaves the value and the file as they were; a taken set answers the
// value the store then holds, read back as a get reads it.
TEST_F(UsbParameters, SetsTakeOnlyAValueOfTheParametersKindAndAnswerTheStoredValue)
{
    auto text = [](const std::string &t) { return std::vector<uint8_t>(t.begin(), t.end()); };
    const std::vector<uint8_t> refused;
    const struct {
        const char *name;
        uint32_t id;
        std::vector<uint8_t> value;
        std::vector<uint8_t> stored; // the reply's value; empty: refused
    } cases[] = {
        {"boolean 1 (Telemetry/FOTAHarnessInstalled)", 153, {1}, {1}},
        {"boolean 2", 153, {2}, refused},
        {"boolean as the text false", 153, text("false"), refused},
        {"boolean as four bytes 0", 153, {0, 0, 0, 0}, refused},
        {"boolean as four bytes 256", 153, {0, 1, 0, 0}, refused},
        {"boolean without a byte", 153, {}, refused},
        {"boolean 0", 153, {0}, {0}},
        {"integer in four bytes (General/USBPID)", 3, {0x20, 0x03, 0, 0}, {0x20, 0x03, 0, 0}},
        {"integer in eight bytes", 3, {0x10, 0, 0, 0, 0, 0, 0, 0}, refused},
        {"integer in two bytes", 3, {0x10, 0}, refused},
        {"integer as the text 16", 3, text("16"), refused},
        {"integer above its maximum", 3, {0, 0, 1, 0}, refused},
        {"text (General/Serial)", 2, text("SN-9"), text("SN-9")},
        {"text with a NUL at its end", 2, {'S', 'N', 0}, refused},
        {"text of 54 bytes", 2, std::vector<uint8_t>(54, 's'), refused},
        {"entry of a list (Telemetry/ModemModel)", 154, text("BG95"), text("BG95")},
        {"entry in another letter case", 154, text("bg96"), refused},
        {"entry with a NUL at its end", 154, {'B', 'G', '9', '6', 0}, refused},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        get(c.id);
        Replies before = run();
        const std::string file_before = file();
        log.clear();
        set(c.id, c.value);
        Replies replies = run();
        if (c.stored.empty()) {
            EXPECT_EQ(replies, Replies{status(1)});
            EXPECT_TRUE(log.contains(LOG_INFO, "Failed to set parameter " + std::to_string(c.id)));
            EXPECT_EQ(file(), file_before);
            get(c.id);
            EXPECT_EQ(run(), before);
        } else {
            std::vector<uint8_t> head = join(join({4, 0x01}, le32(c.id)), {static_cast<uint8_t>(c.stored.size())});
            EXPECT_EQ(replies, Replies{reply(join(head, c.stored))});
            get(c.id);
            EXPECT_EQ(run(), replies);
        }
    }
    EXPECT_EQ(parameter_Get_USBPID(), 800);
    EXPECT_EQ(parameter_Get_Serial(), "SN-9");
    EXPECT_FALSE(parameter_Get_FOTAHarnessInstalled());
}

TEST_F(UsbParameters, RefusedSetsAnswerStatusOne)
{
    set(3, le32(70000)); // above USBPID's maximum
    EXPECT_EQ(run(), Replies{status(1)});
    EXPECT_TRUE(log.contains(LOG_INFO, "Failed to set parameter 3"));
    EXPECT_EQ(parameter_Get_USBPID(), 792);

    // A length beyond the 108 value bytes is refused as it arrives; nothing is handed over.
    log.clear();
    usb_test_Dispatch(usb_test_Record(USB_CHANNEL_CONFIG, join(join({1, 0x01}, le32(2)), {109, 'x'})));
    EXPECT_EQ(usb_test_Texts(usb_test_Sent()), Replies{status(1)});
    EXPECT_TRUE(log.contains(LOG_ERR, "usb_Config_Receive: refused parameter 2 with 109 value bytes"));
    EXPECT_TRUE(run().empty());
    EXPECT_EQ(parameter_Get_Serial(), "Not Set");
    get(3); // the channel is idle again
    EXPECT_EQ(run(), Replies{reply({4, 0x01, 3, 0, 0, 0, 4, 0x18, 0x03})});
}

// On a data partition filled to its last byte a set is refused (status 1) with its cause in the
// log, and the value is undone: the tool is never told a value the board did not keep.
TEST_F(UsbParameters, ASetThatCannotBeStoredAnswersStatusOneAndIsUndone)
{
    parameter_Deinit(); // started again below in the partition's namespace, its saver thread too
    SmallPartition partition(board.path("/mnt/data"), 256 * 1024);
    if (!partition.ready()) {
        GTEST_SKIP() << partition.why();
    }
    init();
    ASSERT_TRUE(partition.fill()) << partition.why();
    set(3, le32(800));
    EXPECT_EQ(run(), Replies{status(1)});
    EXPECT_TRUE(log.contains(LOG_ERR, "Failed to set parameter 3: parameters not saved: No space left on device"));
    EXPECT_EQ(parameter_Get_USBPID(), 792);
    partition.release();
    set(3, le32(800));
    EXPECT_EQ(run(), Replies{reply({4, 0x01, 3, 0, 0, 0, 4, 0x20, 0x03, 0, 0})});
    EXPECT_EQ(parameter_Get_USBPID(), 800);
}

// A set's records must come in order: a second chunk takes the id and length of its own first
// chunk, never those of an earlier request, and a first chunk marked last holds the whole value.
TEST_F(UsbParameters, ChunksOutOfOrderAreRefused)
{
    set(3, le32(800)); // an earlier set leaves its id and length behind
    EXPECT_EQ(run(), Replies{reply(join(join({4, 0x01}, le32(3)), {4, 0x20, 0x03, 0, 0}))});
    const struct {
        const char *name;
        std::vector<uint8_t> record;
        std::string logged;
    } cases[] = {
        {"a lone second chunk", {2, 0x01, 0, 0, 0, 0, 0, 0x84, 0x03, 0, 0},
         "usb_Config_Receive: refused a second chunk without its first"},
        {"a first chunk marked last that claims more", join(join({1, 0x01}, le32(2)), {60, 'x'}),
         "usb_Config_Receive: refused parameter 2: 60 value bytes in one record"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        usb_test_Dispatch(usb_test_Record(USB_CHANNEL_CONFIG, c.record));
        EXPECT_EQ(usb_test_Texts(usb_test_Sent()), Replies{status(1)});
        EXPECT_TRUE(log.contains(LOG_ERR, c.logged));
        EXPECT_TRUE(run().empty());
        EXPECT_EQ(parameter_Get_USBPID(), 800);
        EXPECT_EQ(parameter_Get_Serial(), "Not Set");
    }
    // After a get, a second chunk has no first either.
    get(3);
    run();
    usb_test_Dispatch(usb_test_Record(USB_CHANNEL_CONFIG, {2, 0x01, 0, 0, 0, 0, 0, 0x84, 0x03, 0, 0}));
    EXPECT_EQ(usb_test_Texts(usb_test_Sent()), Replies{status(1)});
    EXPECT_EQ(parameter_Get_USBPID(), 800);
}

TEST_F(UsbParameters, ASetOfAReadOnlyParameterIsTaken)
{
    // The service tool writes the board id this way (kept as the store's access by id has it).
    const std::string id = "0123456789ABCDEF0123456789ABCDEF";
    set(118, std::vector<uint8_t>(id.begin(), id.end()));
    EXPECT_EQ(run(), Replies{reply(join(join(join({4, 0x01}, le32(118)), {32}), std::vector<uint8_t>(id.begin(), id.end())))});
    EXPECT_EQ(parameter_Get_BoardID(), id);
}

TEST_F(UsbParameters, ARequestWhileAnotherWaitsIsAnsweredBusyAndChangesNothing)
{
    get(3);
    get(1); // before the task took the first one
    EXPECT_EQ(usb_test_Texts(usb_test_Sent()), Replies{status(5)});
    EXPECT_EQ(run(), Replies{reply({4, 0x01, 3, 0, 0, 0, 4, 0x18, 0x03})});
    get(153); // idle again
    EXPECT_EQ(run(), Replies{reply({4, 0x01, 153, 0, 0, 0, 1, 0})});
}

TEST_F(UsbParameters, UnknownRequestsAndSilenceAreAnsweredWithTheirStatus)
{
    usb_test_Dispatch(USB_CHANNEL_CONFIG, {9, 0x01});
    EXPECT_EQ(usb_test_Texts(usb_test_Sent()), Replies{status(4)});
    get(2600); // no range holds it
    EXPECT_TRUE(run().empty());
    EXPECT_TRUE(after_ms(999).empty());
    EXPECT_EQ(after_ms(1), Replies{status(6)});
    EXPECT_TRUE(after_ms(5000).empty());
    // A first chunk whose second never comes.
    usb_test_Dispatch(usb_test_Record(USB_CHANNEL_CONFIG, join(join({1, 0x00}, le32(2)), {60, 'x'})));
    EXPECT_TRUE(after_ms(999).empty());
    EXPECT_EQ(after_ms(1), Replies{status(6)});
    EXPECT_EQ(parameter_Get_Serial(), "Not Set");
}

TEST_F(UsbParameters, NodeIdsGoToTheirNodesInTheExchangeRecord)
{
    const struct {
        uint32_t id;
        int request_row;
        int answer_row;
    } rows[] = {{500, 3, 2}, {999, 3, 2}, {1000, 1, 0}, {1250, 1, 0}, {1999, 1, 0}, {2000, 5, 4}, {2499, 5, 4}};
    for (const auto &row : rows) {
        canfake_Ops_Clear();
        get(row.id);
        EXPECT_TRUE(run().empty()) << row.id;
        std::vector<canfake_Op_t> ops = canfake_Ops();
        ASSERT_EQ(ops.size(), 2u) << row.id;
        EXPECT_EQ(ops[0].kind, CANFAKE_WRITE);
        EXPECT_EQ(ops[0].id, row.request_row) << row.id;
        EXPECT_EQ(ops[0].bytes, node_record(0, 0, static_cast<uint16_t>(row.id), 0, {})) << row.id;
        EXPECT_EQ(ops[1].kind, CANFAKE_REQUEST);
        EXPECT_EQ(ops[1].id, row.answer_row) << row.id;
        ASSERT_EQ(canfake_Complete(CANFAKE_SUCCESS), row.request_row);
        ASSERT_EQ(canfake_Complete(CANFAKE_SUCCESS,
                                   node_record(0, 0, static_cast<uint16_t>(row.id), 2, {0x34, 0x12})),
                  row.answer_row);
        EXPECT_EQ(usb_test_Texts(usb_test_Sent()), Replies{reply(join(join({4, 0x01}, le32(row.id)), {2, 0x34, 0x12}))})
            << row.id;
    }
}

TEST_F(UsbParameters, ASetToANodeCarriesItsValueAndTheNodesVerdictGivesTheReply)
{
    const struct {
        const char *name;
        uint8_t operation;
        int download;
        int upload;
        uint8_t node_status;
        std::string reply;
    } rows[] = {
        {"done", 1, CANFAKE_SUCCESS, CANFAKE_SUCCESS, 0, reply(join(join({4, 0x01}, le32(1250)), {2, 41, 0}))},
        {"node status 4", 1, CANFAKE_SUCCESS, CANFAKE_SUCCESS, 4, status(3)},
        {"node status 3", 1, CANFAKE_SUCCESS, CANFAKE_SUCCESS, 3, status(8)},
        {"node status 2", 1, CANFAKE_SUCCESS, CANFAKE_SUCCESS, 2, status(7)},
        {"another status of a set", 1, CANFAKE_SUCCESS, CANFAKE_SUCCESS, 9, status(1)},
        {"another status of a get", 0, CANFAKE_SUCCESS, CANFAKE_SUCCESS, 9, status(2)},
        {"the upload failed", 1, CANFAKE_SUCCESS, CANFAKE_FAILURE, 0, status(9)},
        // A failed download leaves the node's earlier answer in 0x2000/1: never taken as this one's.
        {"the download failed", 1, CANFAKE_FAILURE, CANFAKE_SUCCESS, 0, status(9)},
    };
    for (const auto &row : rows) {
        canfake_Ops_Clear();
        set(1250, {41, 0});
        EXPECT_TRUE(run().empty()) << row.name;
        std::vector<canfake_Op_t> ops = canfake_Ops();
        ASSERT_EQ(ops.size(), 2u) << row.name;
        EXPECT_EQ(ops[0].bytes, node_record(0, 1, 1250, 2, {41, 0})) << row.name;
        canfake_Complete(row.download);
        canfake_Complete(row.upload, node_record(row.node_status, row.operation, 1250, 2, {41, 0}));
        EXPECT_EQ(usb_test_Texts(usb_test_Sent()), Replies{row.reply}) << row.name;
    }
}

TEST_F(UsbParameters, ValuesBeyondTheNodeRecordAreRefused)
{
    std::vector<uint8_t> first = join(join({1, 0x00}, le32(1250)), {105});
    first.resize(61, 'v');
    usb_test_Dispatch(usb_test_Record(USB_CHANNEL_CONFIG, first));
    usb_test_Dispatch(USB_CHANNEL_CONFIG, {2, 0x01, 0, 0, 0, 0, 0, 'w'});
    EXPECT_EQ(run(), Replies{status(1)});
    EXPECT_TRUE(log.contains(LOG_ERR, "usb_Parameter_Node: parameter 1250 value of 105 bytes does not fit the node record"));
    EXPECT_TRUE(canfake_Ops().empty());

    // An answer that claims more value bytes than its record holds is a failed get.
    get(1250);
    run();
    canfake_Complete(CANFAKE_SUCCESS);
    canfake_Complete(CANFAKE_SUCCESS, node_record(0, 0, 1250, 105, {1}));
    EXPECT_EQ(usb_test_Texts(usb_test_Sent()), Replies{status(2)});
    EXPECT_TRUE(log.contains(LOG_ERR, "usb_Parameter_Node_Done: answer for parameter 1250 claims 105 value bytes"));
}

TEST_F(UsbParameters, ARequestWhileANodeAnswerIsOutstandingIsBusyAndTheChannelStaysWithTheFirst)
{
    get(1250);
    EXPECT_TRUE(run().empty());
    get(3);
    EXPECT_EQ(usb_test_Texts(usb_test_Sent()), Replies{status(5)});
    EXPECT_TRUE(after_ms(500).empty());
    get(3); // still busy: the busy reply did not free the channel
    EXPECT_EQ(usb_test_Texts(usb_test_Sent()), Replies{status(5)});
    canfake_Complete(CANFAKE_SUCCESS);
    canfake_Complete(CANFAKE_SUCCESS, node_record(0, 0, 1250, 2, {40, 0}));
    EXPECT_EQ(usb_test_Texts(usb_test_Sent()), Replies{reply(join(join({4, 0x01}, le32(1250)), {2, 40, 0}))});
    EXPECT_TRUE(after_ms(2000).empty()); // the answer ended the timeout
    get(3);
    EXPECT_EQ(run(), Replies{reply({4, 0x01, 3, 0, 0, 0, 4, 0x18, 0x03})});
}

TEST_F(UsbParameters, ALateNodeAnswerGoesOutAsItsOwnRequestsReply)
{
    get(1250);
    EXPECT_TRUE(run().empty());
    EXPECT_EQ(after_ms(1000), Replies{status(6)});
    // A newer request is answered on its own.
    get(3);
    EXPECT_EQ(run(), Replies{reply({4, 0x01, 3, 0, 0, 0, 4, 0x18, 0x03})});
    // A newer node request is not forwarded while the first exchange is still on the bus, and is
    // told so at once (busy), for any node: there is one exchange.
    for (uint32_t id : {1000u, 700u}) {
        canfake_Ops_Clear();
        get(id);
        EXPECT_EQ(run(), Replies{status(5)}) << id;
        EXPECT_TRUE(canfake_Ops().empty()) << id;
    }
    EXPECT_TRUE(log.contains(LOG_NOTICE, "usb_Parameter_Node: node 2 still answering, parameter 1000 not forwarded"));
    EXPECT_TRUE(after_ms(2000).empty()) << "the busy reply freed the channel: nothing waits for a timeout";
    // The node answers the first request now: its reply carries its own id and value.
    canfake_Complete(CANFAKE_SUCCESS);
    canfake_Complete(CANFAKE_SUCCESS, node_record(0, 0, 1250, 2, {40, 0}));
    EXPECT_EQ(usb_test_Texts(usb_test_Sent()), Replies{reply(join(join({4, 0x01}, le32(1250)), {2, 40, 0}))});
    // The exchange is free again.
    canfake_Ops_Clear();
    get(1000);
    run();
    EXPECT_EQ(canfake_Ops().size(), 2u);
}

TEST_F(UsbParameters, AnOfflineNodeIsNotAskedAndTheTimeoutAnswers)
{
    canfake_Node_State_Set(11, CANMGR_NMT_STOPPED);
    get(700);
    EXPECT_TRUE(run().empty());
    EXPECT_TRUE(canfake_Ops().empty());
    EXPECT_EQ(after_ms(1000), Replies{status(6)});
    get(3); // and nothing stays behind
    EXPECT_EQ(run(), Replies{reply({4, 0x01, 3, 0, 0, 0, 4, 0x18, 0x03})});
}

TEST_F(UsbParameters, TheTaskChecksInBeforeTheCanGraceEndsAndServesOnlyAfterIt)
{
    canfake_Grace_Expired_Set(0);
    rtos_Task_Checkin(RTOS_SLOT_USBCONFIG, 0);
    get(3);
    EXPECT_TRUE(after_ms(3000).empty());
    EXPECT_EQ(rtos_Task_Table()[RTOS_SLOT_USBCONFIG].checkin.load(), 1u);
    canfake_Grace_Expired_Set(1);
    EXPECT_EQ(run(), Replies{reply({4, 0x01, 3, 0, 0, 0, 4, 0x18, 0x03})}); // handed over before its timeout counts
}

TEST_F(UsbParameters, AReplyThatFindsTheRingFullKeepsTheChannelBusyUntilItIsSent)
{
    const uint8_t filler[1] = {0};
    for (int i = 0; i < USB_TX_RECORDS; i++) {
        ASSERT_EQ(usb_Send(USB_CHANNEL_LINK, filler, 1), 1);
    }
    get(3);
    EXPECT_EQ(run().size(), static_cast<size_t>(USB_TX_RECORDS)); // only the fillers
    get(1);
    EXPECT_EQ(usb_test_Texts(usb_test_Sent()), Replies{status(5)});
    EXPECT_EQ(after_ms(2000), Replies{reply({4, 0x01, 3, 0, 0, 0, 4, 0x18, 0x03})}); // not a timeout
}

} // namespace

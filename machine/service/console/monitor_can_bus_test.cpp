// The console's CAN probe over the running CAN layer and the virtual bus, against a simulated node
// that prints every download it receives: typed lines through the console channel's receive hook,
// one Monitor_Task pass each, and what the console printed as the service tool gets it; the
// completions of remote reads print from the thread that runs the CAN task.
#include "monitor.h"
#include "monitor_pages.h"
#include "monitor_power.h"
#include "monitor_service.h"

#include "usb.h"
#include "usb_console.h"
#include "usb_test_support.h"

#include "canlayer_fixture.h"

using namespace canlayer_test;

namespace {

const char *const ENTRIES = R"(
    {"index": "0x2100", "subindex": 1, "type": "u8", "value": 0},
    {"index": "0x2100", "subindex": 2, "type": "u16", "value": "0x1234"},
    {"index": "0x2100", "subindex": 3, "type": "u32", "value": "0xDEADBEEF"})";

const char *const BAD_BYTE_SIZE = "Byte size must be 1, 2 or 4 (can b=n).\r\n";

class ConsoleOnTheBus : public CanLayer {
protected:
    void SetUp() override
    {
        CanLayer::SetUp();
        usb_Reset();
        mon_Reset();
        mon_Pages_Reset();
        mon_Service_Reset();
        mon_Power_Reset();
        mon_Init();
    }

    // The simulated node 11, whose output the test reads.
    void start_talking_node()
    {
        node.reset(new SimProcess(sim_json(11, ENTRIES), {}, SimProcess::TALK));
        ASSERT_TRUE(node->ready());
        ASSERT_TRUE(events().wait_for("operational 11"));
    }

    std::string sent()
    {
        std::string text;
        for (const Record &r : usb_test_Sent()) {
            text += UsbHost::console_text(r);
        }
        return text;
    }

    // Types the line and runs it: what the console printed after the echo, up to the prompt.
    std::string answer(const std::string &line)
    {
        const std::string typed = line + "\r";
        mon_Line_Receive(typed.data(), static_cast<uint16_t>(typed.size()));
        EXPECT_EQ(sent(), typed);
        EXPECT_EQ(mon_Task_Pass(), 1) << line;
        return sent();
    }

    // Runs the CAN task until the queue has finished: what the console printed meanwhile.
    std::string completion()
    {
        EXPECT_TRUE(drain());
        return sent();
    }

    std::unique_ptr<SimProcess> node;
};

const std::string PROBE_2100_1 = "  mon_can_node = 11 : 0x0000000B\r\n"
                                 "  mon_can_index = 8448 : 0x00002100\r\n"
                                 "  mon_can_sub_index = 1 : 0x00000001\r\n";

TEST_F(ConsoleOnTheBus, TheProbeWritesAndReadsAnyObjectOfANode)
{
    bring_up();
    start_talking_node();
    EXPECT_EQ(answer("can n=11"), "\r\n  mon_can_node = 11 : 0x0000000B\r\n\r\n>");
    EXPECT_EQ(answer("can i=8448"), "\r\n  mon_can_index = 8448 : 0x00002100\r\n\r\n>");
    EXPECT_EQ(answer("can s=1"), "\r\n  mon_can_sub_index = 1 : 0x00000001\r\n\r\n>");
    EXPECT_EQ(answer("can b=1"), "\r\n  mon_can_bsize = 1 : 0x00000001\r\n\r\n>");

    // One byte of 300: 44 reaches the node.
    EXPECT_EQ(answer("can w=300"),
              "\r\nCAN Remote Write:\r\n" + PROBE_2100_1 + "  mon_can_write_value = 44 : 0x0000002C\r\n\r\n>");
    EXPECT_EQ(completion(), "");
    EXPECT_EQ(node->until("write 0x2100/1 = 44"), std::vector<std::string>{});

    // A byte count of 3 is refused and the probe keeps 1.
    EXPECT_EQ(answer("can b=3"), std::string("\r\n") + BAD_BYTE_SIZE + "\r\n>");
    EXPECT_EQ(answer("can r"), "\r\nCAN Remote Read:\r\n" + PROBE_2100_1 + "\r\n>");
    EXPECT_EQ(completion(), "  mon_can_rvalue = 44 : 0x0000002C\r\n");

    // Four bytes, then two: a shorter value leaves nothing of the longer one.
    answer("can s=3");
    answer("can b=4");
    answer("can r");
    EXPECT_EQ(completion(), "  mon_can_rvalue = -559038737 : 0xDEADBEEF\r\n");
    answer("can s=2");
    answer("can b=2");
    answer("can r");
    EXPECT_EQ(completion(), "  mon_can_rvalue = 4660 : 0x00001234\r\n");
    EXPECT_EQ(answer("can p"), "\r\n  mon_can_rvalue = 4660 : 0x00001234\r\n\r\n>");

    // An object the node does not have: the read fails and the value stays as it was.
    answer("can s=9");
    answer("can r");
    EXPECT_EQ(completion(), "  mon_can_rvalue = 4660 : 0x00001234\r\n");

    // A memory word the process may not read: an error line, and the console goes on.
    EXPECT_EQ(answer("system c=0"), "\r\nCPU register value: address 0x00000000 cannot be read.\r\n\r\n>");
    EXPECT_EQ(answer("can p"), "\r\n  mon_can_rvalue = 4660 : 0x00001234\r\n\r\n>");
}

// The board's own dictionary at once, and the same object of a node read in the background.
TEST_F(ConsoleOnTheBus, LocalReadsTakeTheBoardsOwnDictionary)
{
    bring_up();
    start_talking_node();
    answer("can n=11");
    answer("can b=4");
    answer("can i=4608"); // 0x1200/1, the board's SDO server request COB-ID
    answer("can s=1");
    EXPECT_EQ(answer("can l"), "\r\nCAN Local Read:\r\n"
                               "  mon_can_node = 11 : 0x0000000B\r\n"
                               "  mon_can_index = 4608 : 0x00001200\r\n"
                               "  mon_can_sub_index = 1 : 0x00000001\r\n"
                               "  mon_can_rvalue = 1537 : 0x00000601\r\n\r\n>");

    // The node's own 0x2100/3 in the background, then the board's (which has none) at once.
    answer("can i=8448");
    answer("can s=3");
    EXPECT_EQ(answer("can x"), "\r\nCAN Remote Local Read:\r\n"
                               "  mon_can_node = 11 : 0x0000000B\r\n"
                               "  mon_can_index = 8448 : 0x00002100\r\n"
                               "  mon_can_sub_index = 3 : 0x00000003\r\n"
                               "  mon_can_rvalue = 0 : 0x00000000\r\n\r\n>");
    EXPECT_EQ(completion(), ""); // the remote value arrives without a line
    EXPECT_EQ(answer("can p"), "\r\n  mon_can_rvalue = -559038737 : 0xDEADBEEF\r\n\r\n>");
}

} // namespace

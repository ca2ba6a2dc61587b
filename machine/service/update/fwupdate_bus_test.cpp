// Node firmware over the virtual CAN bus: the real CAN layer in this process on the fake clock,
// simulated nodes that take firmware on 0x1F50 (the host run's descriptions, or one whose confirm
// record never matches), the bytes on the bus decoded from the probe's frames, the service tool's
// road through the firmware channel and the state machine run by hand.
#include "fwupdate.h"

#include "usb.h"
#include "usb_test_support.h"
#include "usbfw.h"

#include "canlayer_fixture.h"

#include <string>
#include <vector>

using namespace canlayer_test;

namespace {

typedef std::vector<std::string> Lines;
typedef std::vector<uint8_t> Bytes;

// One SDO download to a node as its frames carried it.
struct Download {
    uint16_t index;
    uint8_t subindex;
    Bytes bytes;
    bool operator==(const Download &other) const
    {
        return index == other.index && subindex == other.subindex && bytes == other.bytes;
    }
};

void PrintTo(const Download &d, std::ostream *out)
{
    *out << std::hex << d.index << "/" << int(d.subindex) << " [" << std::dec << d.bytes.size() << "]";
    for (uint8_t byte : d.bytes) {
        *out << " " << std::hex << int(byte);
    }
}

std::string reply(uint8_t command, uint8_t status)
{
    return usb_test_Text(usb_test_Record(USB_CHANNEL_FIRMWARE, {4, 2, command, status}));
}

void put_le(Bytes *bytes, uint64_t value, int count)
{
    for (int i = 0; i < count; i++) {
        bytes->push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

// The firmware records of a node that is not a firmware node: it takes them as strings and always
// answers the same confirm record (size 0), which never matches what was sent.
const char *const wrong_confirm_entries =
    "{\"index\": \"0x1F50\", \"subindex\": 1, \"type\": \"string\", \"size\": 9, \"access\": \"wo\", \"value\": \"\"},"
    "{\"index\": \"0x1F50\", \"subindex\": 2, \"type\": \"string\", \"size\": 64, \"access\": \"wo\", \"value\": \"\"},"
    "{\"index\": \"0x1F50\", \"subindex\": 3, \"type\": \"string\", \"size\": 5, \"access\": \"wo\", \"value\": \"\"},"
    "{\"index\": \"0x1F50\", \"subindex\": 4, \"type\": \"string\", \"size\": 18, \"access\": \"ro\", \"value\": \"APP\"}";

class NodeFirmware : public CanLayer {
protected:
    void start()
    {
        bring_up();
        usb_Reset();
        fwupdate_Init();
        advance(5000); // the CAN start-up grace
    }
    // A simulated node whose lines the test reads.
    void start_talking_node(int node, const std::string &description)
    {
        talking.reset(new SimProcess(description, {"--heartbeat", "20", "--still"}, SimProcess::TALK));
        ASSERT_TRUE(talking->ready());
        ASSERT_TRUE(events().wait_for("operational " + std::to_string(node)));
    }
    // The node's report lines up to the one that starts with "firmware " (that line, or "none").
    std::string firmware_line()
    {
        std::string line;
        while (talking->line(&line)) {
            if (line.rfind("firmware ", 0) == 0) {
                return line;
            }
        }
        return "none";
    }
    // Every download to the node since the last call, from the frames the probe saw. The end is
    // marked by an NMT command of the master to node 127, which is not on the bus.
    std::vector<Download> downloads(int node)
    {
        canmgr_NMT_Send(127, 0x80);
        std::vector<Download> all;
        Download current{0, 0, {}};
        cocan_Frame_t frame;
        while (probe->next(&frame, -1) && !(frame.cob_id == 0 && frame.len == 2 && frame.data[1] == 127)) {
            if (frame.cob_id != 0x600 + node || frame.len != 8) {
                continue;
            }
            uint8_t head = frame.data[0];
            if ((head >> 5) == 1) { // initiate download
                current = Download{static_cast<uint16_t>(frame.data[1] | frame.data[2] << 8), frame.data[3], {}};
                if (head & 0x02) { // expedited
                    int n = (head & 0x01) ? 4 - ((head >> 2) & 3) : 4;
                    current.bytes.assign(frame.data + 4, frame.data + 4 + n);
                    all.push_back(current);
                }
            } else if ((head >> 5) == 0) { // a segment
                int n = 7 - ((head >> 1) & 7);
                current.bytes.insert(current.bytes.end(), frame.data + 1, frame.data + 1 + n);
                if (head & 0x01) {
                    all.push_back(current);
                }
            }
        }
        return all;
    }
    // Steps the node image transfer, with the CAN task between steps, until the last step is
    // issued; then the CAN task until the node's answer is in.
    int transfer(uint8_t node, const std::string &path)
    {
        int step = FWUPDATE_STEP_AGAIN;
        for (int calls = 0; calls < 1000 && step == FWUPDATE_STEP_AGAIN; ++calls) {
            step = fwupdate_Node_Image_Step(node, path.c_str());
            if (step == FWUPDATE_STEP_AGAIN && !drain()) {
                return -100;
            }
        }
        if (step != FWUPDATE_STEP_ISSUED) {
            return step;
        }
        run_until([] { return fwupdate_Node_Image_Result() != FWUPDATE_NODE_PENDING; });
        return fwupdate_Node_Image_Result();
    }
    // A record from the service tool, then the channel's task, and the state machine with the CAN
    // task until the board answers.
    Lines usb(const Bytes &payload)
    {
        usb_test_Dispatch(usb_test_Record(USB_CHANNEL_FIRMWARE, payload));
        usbfw_Task();
        Lines replies;
        run_until([&] {
            fwupdate_State_Run();
            replies = usb_test_Texts(usb_test_Sent());
            return !replies.empty();
        });
        return replies;
    }
    // A whole image over the USB road; the answer to its end of block.
    Lines usb_image(uint8_t node, uint8_t kind, const Bytes &image, uint32_t check, uint32_t parameter)
    {
        Bytes request = {1, 0, node, kind, 2};
        put_le(&request, image.size(), 8);
        put_le(&request, check, 4);
        put_le(&request, parameter, 4);
        EXPECT_EQ(usb(request), Lines{reply(1, 0x01)});
        for (size_t at = 0; at < image.size(); at += USBFW_DATA_MAX) {
            size_t count = std::min<size_t>(USBFW_DATA_MAX, image.size() - at);
            Bytes data = {2, static_cast<uint8_t>(count + 2), 0, 0};
            data.insert(data.end(), image.begin() + static_cast<long>(at), image.begin() + static_cast<long>(at + count));
            EXPECT_EQ(usb(data), Lines{reply(2, 0x01)}) << at;
        }
        Bytes end = {3, 0, 0, kind};
        put_le(&end, check, 4);
        return usb(end);
    }
    static Bytes image_of(size_t size)
    {
        Bytes image;
        for (size_t i = 0; i < size; i++) {
            image.push_back(static_cast<uint8_t>(i * 7 + 3));
        }
        return image;
    }
    static uint16_t crc_of(const Bytes &bytes) { return static_cast<uint16_t>(UsbHost::firmware_check(2, bytes)); }

    std::unique_ptr<SimProcess> talking;
};

TEST_F(NodeFirmware, AFileReachesTheNodeInBlocksAndTheNodeConfirmsIt)
{
    start();
    start_talking_node(2, host_node_description(2));
    Bytes image = image_of(150);
    root.write("/tmp/firmware.bin", std::string(image.begin(), image.end()));
    downloads(2); // what went before
    EXPECT_EQ(transfer(2, "/tmp/firmware.bin"), FWUPDATE_NODE_CONFIRMED);
    uint16_t crc = crc_of(image);
    char line[64];
    std::snprintf(line, sizeof line, "firmware 150 bytes, crc 0x%04x", crc);
    EXPECT_EQ(firmware_line(), line);
    EXPECT_EQ(downloads(2),
              (std::vector<Download>{{0x1F50, 1, {0, 0, 0, 0, 'B', 'I', 'N', 0, 0}},
                                     {0x1F50, 2, Bytes(image.begin(), image.begin() + 64)},
                                     {0x1F50, 2, Bytes(image.begin() + 64, image.begin() + 128)},
                                     {0x1F50, 2, Bytes(image.begin() + 128, image.end())},
                                     {0x1F50, 3, {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8), 0, 0, 0}}}));
    for (const std::string &text : Lines{"Initialize update of node 2", "Transfer update to node 2", "Finalize update of node 2",
          "Confirm update of node 2", "response from board:", "file: APP", "file type: BIN",
          "file crc: " + std::to_string(crc), "file size: 150", "crc: " + std::to_string(crc),
          "Update of node successful"}) {
        EXPECT_TRUE(log.contains(LOG_NOTICE, text)) << text;
    }

    // A file of whole blocks ends with its last block: nothing is missing.
    Bytes blocks = image_of(128);
    root.write("/tmp/blocks.bin", std::string(blocks.begin(), blocks.end()));
    EXPECT_EQ(transfer(2, "/tmp/blocks.bin"), FWUPDATE_NODE_CONFIRMED);
    std::snprintf(line, sizeof line, "firmware 128 bytes, crc 0x%04x", crc_of(blocks));
    EXPECT_EQ(firmware_line(), line);
    std::vector<Download> sent = downloads(2);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[2].bytes, Bytes(blocks.begin() + 64, blocks.end()));
    for (const std::string &text : err.lines()) {
        EXPECT_NE(text, "Error writing app");
    }
}

TEST_F(NodeFirmware, AConfirmThatDoesNotMatchAnEmptyFileAndAMissingFileFail)
{
    start();
    start_node(13, wrong_confirm_entries);
    root.write("/tmp/firmware.bin", "some firmware bytes");
    EXPECT_EQ(transfer(13, "/tmp/firmware.bin"), FWUPDATE_NODE_FAILED);
    EXPECT_TRUE(log.contains(LOG_NOTICE, "file size: 0"));
    EXPECT_TRUE(log.contains(LOG_NOTICE, "Update of node failed"));

    // Nothing is sent for an empty file or one that cannot be opened.
    downloads(13);
    root.write("/tmp/empty.bin", "");
    EXPECT_EQ(fwupdate_Node_Image_Step(13, "/tmp/empty.bin"), FWUPDATE_STEP_FAILED);
    EXPECT_TRUE(log.contains(LOG_ERR, "firmware file /tmp/empty.bin is empty"));
    EXPECT_EQ(fwupdate_Node_Image_Step(13, "/tmp/missing.bin"), FWUPDATE_STEP_FAILED);
    EXPECT_TRUE(err.wait_for("can't open file"));
    EXPECT_EQ(downloads(13), std::vector<Download>{});
}

TEST_F(NodeFirmware, TheServiceToolsImageReachesTheNodeAndItsConfirmEndsTheTransfer)
{
    start();
    start_talking_node(2, host_node_description(2));
    Bytes image = image_of(130);
    uint16_t crc = crc_of(image);
    downloads(2);
    EXPECT_EQ(usb_image(2, 2, image, crc, 0x01020304), Lines{reply(3, 0x01)});
    char line[64];
    std::snprintf(line, sizeof line, "firmware 130 bytes, crc 0x%04x", crc);
    EXPECT_EQ(firmware_line(), line);
    EXPECT_EQ(fwupdate_State(), FW_State_Finish);
    // The blocks as the data commands carried them: 57 bytes each.
    EXPECT_EQ(downloads(2),
              (std::vector<Download>{{0x1F50, 1, {4, 3, 2, 1, 'B', 'I', 'N', 0, 0}},
                                     {0x1F50, 2, Bytes(image.begin(), image.begin() + 57)},
                                     {0x1F50, 2, Bytes(image.begin() + 57, image.begin() + 114)},
                                     {0x1F50, 2, Bytes(image.begin() + 114, image.end())},
                                     {0x1F50, 3, {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8), 0, 0, 0}}}));

    // Checked by the sum: the finalize record carries the sum; the node's CRC is still compared.
    uint32_t sum = UsbHost::firmware_check(1, image);
    EXPECT_EQ(usb_image(2, 1, image, sum, 0), Lines{reply(3, 0x01)});
    EXPECT_EQ(firmware_line(), line);
    std::vector<Download> sent = downloads(2);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), (Download{0x1F50, 3, {static_cast<uint8_t>(sum), static_cast<uint8_t>(sum >> 8), 0, 0, 0}}));

    // A check value that differs: no confirm is asked for.
    EXPECT_EQ(usb_image(2, 2, image, crc ^ 0x8000, 0), Lines{reply(3, 0x80)});
    EXPECT_EQ(fwupdate_State(), FW_State_Idle);
}

TEST_F(NodeFirmware, ANodeWhoseConfirmDoesNotMatchFailsTheServiceToolsTransfer)
{
    start();
    start_node(11, wrong_confirm_entries);
    Bytes image = image_of(60);
    EXPECT_EQ(usb_image(11, 2, image, crc_of(image), 0), Lines{reply(3, 0x80)});
    EXPECT_TRUE(log.contains(LOG_ERR, "node 11 did not confirm the firmware it received"));
    EXPECT_EQ(fwupdate_State(), FW_State_Idle);
}

} // namespace

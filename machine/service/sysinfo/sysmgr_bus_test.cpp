// System information over the whole road: the service tool's library on the fake board's HID
// device, the real link with its HID_Task thread, the real CAN layer on the fake clock and the host
// run's simulated scrub controller on the virtual bus, which keeps its version texts with their
// bytes reversed and its serial number under id 2999.
#include "sysmgr.h"

#include "usb.h"
#include "usb_sysinfo.h"
#include "usb_test_support.h"

#include "canlayer_fixture.h"
#include "fakeboard.h"
#include "hw_devices.h"

#include <memory>
#include <thread>

using namespace canlayer_test;

namespace {

std::string reply(const std::vector<uint8_t> &payload)
{
    return usb_test_Text(usb_test_Record(USB_CHANNEL_SYSINFO, payload));
}

std::vector<uint8_t> text_bytes(const std::string &text, size_t width)
{
    std::vector<uint8_t> bytes(text.begin(), text.end());
    bytes.resize(width, 0);
    return bytes;
}

class SystemInfoOnTheBus : public CanLayer {
protected:
    void SetUp() override
    {
        CanLayer::SetUp();
        board = std::make_unique<FakeBoard>(root.root());
        host = std::make_unique<UsbHost>(board->add_hid_device());
        usb_Reset();
        usb_Init();
        sysmgr_Reset();
        sysmgr_Init();
        hid = std::thread(HID_Task);
    }
    void TearDown() override
    {
        usb_HID_Stop();
        hid.join();
        hw_USB_Gadget_Unbind();
        host.reset();
        board.reset();
        CanLayer::TearDown();
    }
    // The service tool's request, and the channel's reply once the system-information slot and the
    // CAN task have run as often as it takes; "none" when none came.
    std::string ask(uint8_t code, uint8_t argument)
    {
        EXPECT_TRUE(host->send(usb_test_Record(USB_CHANNEL_SYSINFO, {1, 3, 0, code, argument})));
        UsbHost::Record r;
        bool got = run_until([&] {
            USBSys_Task();
            return host->receive_on(USB_CHANNEL_SYSINFO, &r, 0);
        });
        return got ? usb_test_Text(r) : "none";
    }

    std::unique_ptr<FakeBoard> board;
    std::unique_ptr<UsbHost> host;
    std::thread hid;
};

TEST_F(SystemInfoOnTheBus, AnOfflineAndAnOnlineScrubControllerAndTheBoardsReplies)
{
    bring_up();
    ASSERT_EQ(parameter_Set_ScrubController_Installed(true), PARAMETER_OK);
    advance(5000); // the CAN start-up grace

    // Offline: the record at once, with the offline flag and only the name.
    std::vector<uint8_t> offline = {11, 56, 5, 5, 0, 0, 0, 0};
    offline.resize(2 + 29, 0);
    std::vector<uint8_t> name = text_bytes("Scrub Controller", 27);
    offline.insert(offline.end(), name.begin(), name.end());
    EXPECT_EQ(ask(11, 5), reply(offline));

    // Online: the serial number from the node's id exchange, the versions turned round
    // ("32.1" is 1.23, "00.2" is 2.00).
    start_host_node(2);
    std::vector<uint8_t> online = {11, 56, 4, 5, 1, 23, 2, 0};
    online.resize(2 + 14, 0);
    std::vector<uint8_t> serial = text_bytes("SC2-20240117", 15);
    online.insert(online.end(), serial.begin(), serial.end());
    online.insert(online.end(), name.begin(), name.end());
    EXPECT_EQ(ask(11, 5), reply(online));
    EXPECT_EQ(sysmgr_Software_Version(cM_SCRUB_CONTROLLER), "1.23");

    // The board's version line and the scrub controller's item ids.
    std::vector<uint8_t> line = {12, 58, 1};
    for (char c : std::string("1.9.0.251\n")) {
        line.push_back(static_cast<uint8_t>(c));
    }
    EXPECT_EQ(ask(12, 1), reply(line));
    EXPECT_EQ(ask(21, 5), reply({21, 57, 0, 5, 11, 0x52, 0xC3, 120, 0, 188, 0, 0x11, 0x27, 0x10, 0x27, 0x13, 0x27,
                                 150, 0, 0x3D, 0x75, 0x28, 0x27, 0x29, 0x27, 0x2A, 0x27}));
    EXPECT_TRUE(drain());
}

} // namespace

// Parameters by id forwarded to the host run's simulated nodes over the virtual CAN bus: the real
// CAN layer in this process on the fake clock, the parameter channel fed through the dispatcher.
#include "usb_parameter.h"

#include "usb.h"
#include "usb_config.h"
#include "usb_test_support.h"

#include "canlayer_fixture.h"

using namespace canlayer_test;

namespace {

typedef std::vector<std::string> Replies;

std::vector<uint8_t> with_id(std::vector<uint8_t> head, uint32_t id)
{
    for (int i = 0; i < 4; i++) {
        head.push_back(static_cast<uint8_t>(id >> (8 * i)));
    }
    return head;
}

std::string reply(const std::vector<uint8_t> &payload)
{
    return usb_test_Text(usb_test_Record(USB_CHANNEL_CONFIG, payload));
}

class UsbParametersOnTheBus : public CanLayer {
protected:
    void start()
    {
        bring_up();
        usb_Reset();
        usb_Parameter_Init();
        advance(5000); // the CAN start-up grace
        ASSERT_EQ(canmgr_Startup_Grace_Expired(), 1);
    }
    void get(uint32_t id) { usb_test_Dispatch(usb_test_Record(USB_CHANNEL_CONFIG, with_id({3, 0x01}, id))); }
    // Runs the parameter task and the CAN task until a reply is queued.
    Replies answer()
    {
        Replies replies;
        USBCONFIG_Task();
        run_until([&] {
            replies = usb_test_Texts(usb_test_Sent());
            return !replies.empty();
        });
        return replies;
    }
};

TEST_F(UsbParametersOnTheBus, Id1250IsReadAndWrittenOnTheSimulatedScrubController)
{
    start();
    start_host_node(2);
    get(1250);
    EXPECT_EQ(answer(), Replies{reply({4, 0x01, 0xE2, 0x04, 0, 0, 2, 40, 0})});

    std::vector<uint8_t> set = with_id({1, 0x01}, 1250);
    set.insert(set.end(), {2, 41, 0});
    usb_test_Dispatch(usb_test_Record(USB_CHANNEL_CONFIG, set));
    EXPECT_EQ(answer(), Replies{reply({4, 0x01, 0xE2, 0x04, 0, 0, 2, 41, 0})});
    get(1250);
    EXPECT_EQ(answer(), Replies{reply({4, 0x01, 0xE2, 0x04, 0, 0, 2, 41, 0})});

    // An id the node does not keep: it answers with another status than 0.
    get(1001);
    EXPECT_EQ(answer(), Replies{reply({4, 0x20})});
    EXPECT_TRUE(drain());
}

TEST_F(UsbParametersOnTheBus, ANodeThatIsNotOnTheBusIsAnsweredByTheTimeout)
{
    start();
    start_host_node(2); // node 11 stays away
    get(700);
    USBCONFIG_Task();
    EXPECT_TRUE(usb_test_Sent().empty());
    advance(999);
    USBCONFIG_Task();
    EXPECT_TRUE(usb_test_Sent().empty());
    advance(1);
    USBCONFIG_Task();
    EXPECT_EQ(usb_test_Texts(usb_test_Sent()), Replies{reply({4, 0x60})});
    EXPECT_EQ(sdomgr_Is_Idle(), 1); // nothing was queued for it
}

} // namespace

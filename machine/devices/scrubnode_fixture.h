// Test fixture: the CAN layer over the virtual bus with the simulated scrub controller (node 2)
// of the host run, loaded from tools/nodes/node-2.json so that tests and the host run agree on
// its objects. Only the heartbeat is made faster, so that moving the fake clock waits less.
#pragma once

#include "canlayer_fixture.h"

namespace scrubnode_test {

using namespace canlayer_test;

class ScrubNode : public CanLayer {
protected:
    // Brings the layer up, starts node 2 and waits until its first transmit PDOs (sent on
    // entering operational) have been dispatched into the board's mirror.
    void start_scrub_controller()
    {
        bring_up();
        start_host_node(2);
        ASSERT_TRUE(FrameWatch::instance().wait_seen(0x342, 0));
        flush();
    }

    // Runs the CAN task until `count` more SDO requests to node 2 have gone out and the queue is
    // idle again; returns them as text ("602 [8] 2F 35 30 01 05 00 00 00").
    std::vector<std::string> requests_to_node_2(size_t count)
    {
        std::vector<std::string> frames;
        const bool done = run_until([&] {
            cocan_Frame_t frame;
            while (frames.size() < count && probe->next(&frame, 0x602, 0))
                frames.push_back(testbus_Text(frame));
            return frames.size() >= count && sdomgr_Is_Idle() == 1;
        });
        EXPECT_TRUE(done) << frames.size();
        return frames;
    }
};

} // namespace scrubnode_test

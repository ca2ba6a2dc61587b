// The software watchdog's trip as the machine's nodes see it: the NMT reset broadcast on the bus.
#include "watchdog.h"

#include "canlayer_fixture.h"
#include "rtos.h"

using namespace canlayer_test;

namespace {

TEST_F(CanLayer, WatchdogTripResetsEveryNodeOnTheBus)
{
    bring_up();
    rtos_Reset();
    watchdog_Reset();
    make_dirs(root.path("/tmp"));
    root.script("/bin/sync", "exit 0\n");
    rtos_Task_Table()[RTOS_SLOT_WATCHDOG].watched.store(1);
    rtos_Task_Register([] {}, RTOS_SLOT_CAN, 10, 5, RTOS_FLAG_ENABLE); // never checks in
    int tripped = 0;
    for (int pass = 0; pass < 2 * WATCHDOG_TRIP_PASSES && !tripped; ++pass) {
        tripped = watchdog_Pass();
    }
    ASSERT_EQ(tripped, 1);
    EXPECT_TRUE(log.contains(LOG_CRIT, "Watchdog task timed out: CAN_Task"));
    EXPECT_EQ(next_frame(0x000), "000 [2] 81 00");
    rtos_Reset();
}

} // namespace

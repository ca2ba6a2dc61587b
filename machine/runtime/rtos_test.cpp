#include "rtos.h"

#include "clock.h"

#include <condition_variable>
#include <gtest/gtest.h>
#include <ostream>
#include <map>
#include <mutex>
#include <vector>

namespace {

std::map<unsigned, std::vector<uint32_t>> runs;
uint64_t work_ns[RTOS_TASK_COUNT];

template <unsigned Slot> void recording_body()
{
    runs[Slot].push_back(rtos_Tick());
    clock_Fake_Advance_ns(work_ns[Slot]);
    rtos_Task_Checkin(Slot, 1);
}

class Scheduler : public ::testing::Test {
protected:
    void SetUp() override
    {
        rtos_Reset();
        runs.clear();
        for (uint64_t &w : work_ns) {
            w = 0;
        }
        clock_Fake_Enable(1000000000ull);
        rtos_Start();
    }
    void TearDown() override
    {
        rtos_Reset();
        clock_Fake_Disable();
    }
    static void cycles(int n)
    {
        for (int i = 0; i < n; ++i) {
            rtos_Cycle();
        }
    }
};

struct FirstRunCase {
    const char *name;
    uint32_t start;
    uint32_t period;
    std::vector<uint32_t> first_ticks; // the first runs, in ticks
};

void PrintTo(const FirstRunCase &c, std::ostream *os) { *os << c.name; }

const FirstRunCase first_run_cases[] = {
    {"ms_timer_every_cycle", 1, 1, {5, 10, 15, 20}},
    {"can_task", 10, 5, {15, 20, 25}},
    {"timer_task_odd_offset", 5, 10, {15, 25, 35}},
    {"det_task", 30, 50, {80, 130, 180}},
    {"power_task", 150, 250, {400, 650}},
    {"headctrl_task", 810, 100, {910, 1010}},
    {"propel_offset_not_multiple", 800, 130, {930, 1060}},
};

class SchedulerFirstRuns : public Scheduler, public ::testing::WithParamInterface<FirstRunCase> {};

TEST_P(SchedulerFirstRuns, SlotRunsOnItsGrid)
{
    const FirstRunCase &c = GetParam();
    rtos_Task_Register(recording_body<4>, 4, c.start, c.period, RTOS_FLAG_ENABLE);
    cycles(static_cast<int>((c.first_ticks.back() + 5) / 5));
    ASSERT_GE(runs[4].size(), c.first_ticks.size());
    std::vector<uint32_t> first(runs[4].begin(), runs[4].begin() + static_cast<long>(c.first_ticks.size()));
    EXPECT_EQ(first, c.first_ticks);
}

INSTANTIATE_TEST_SUITE_P(Table, SchedulerFirstRuns,
                         ::testing::ValuesIn(first_run_cases),
                         [](const ::testing::TestParamInfo<FirstRunCase> &info) { return info.param.name; });

TEST_F(Scheduler, SlotTableRowsGiveTheDocumentedFirstRuns)
{
    // Register every periodic slot with its own row and check a few first-run ticks.
    rtos_Task_Register_Slot(RTOS_SLOT_CAN, recording_body<RTOS_SLOT_CAN>);
    rtos_Task_Register_Slot(RTOS_SLOT_DET, recording_body<RTOS_SLOT_DET>);
    rtos_Task_Register_Slot(RTOS_SLOT_HEADCTRL, recording_body<RTOS_SLOT_HEADCTRL>);
    rtos_Task_Register_Slot(RTOS_SLOT_USBFW, recording_body<RTOS_SLOT_USBFW>);
    cycles(182);
    EXPECT_EQ(runs[RTOS_SLOT_CAN].front(), 15u);
    EXPECT_EQ(runs[RTOS_SLOT_DET].front(), 80u);
    EXPECT_EQ(runs[RTOS_SLOT_HEADCTRL].front(), 910u);
    EXPECT_TRUE(runs[RTOS_SLOT_USBFW].empty());
    EXPECT_STREQ(rtos_Task_Name_Table[RTOS_SLOT_USBFW], "USBFW_Task");
    EXPECT_STREQ(rtos_Task_Name_Table[35], "Telem_Watchdog_Task");
}

TEST_F(Scheduler, PeriodZeroNeverRuns)
{
    rtos_Task_Register(recording_body<6>, 6, 0, 0, RTOS_FLAG_ENABLE);
    cycles(50);
    EXPECT_TRUE(runs[6].empty());
    EXPECT_EQ(rtos_Task_Table()[6].watched.load(), 1u);
}

TEST_F(Scheduler, DeferredSlotWaitsForEnable)
{
    rtos_Task_Register(recording_body<17>, 17, 30, 10, 0x81);
    EXPECT_EQ(rtos_Task_Table()[17].enabled.load(), 0u);
    EXPECT_EQ(rtos_Task_Table()[17].watched.load(), 0u);
    cycles(20);
    EXPECT_TRUE(runs[17].empty());
    EXPECT_EQ(rtos_Task_Enable(17), 17);
    EXPECT_EQ(rtos_Task_Table()[17].watched.load(), 1u);
    cycles(4); // ticks 105 .. 120: due at 110 and 120
    EXPECT_EQ(runs[17], (std::vector<uint32_t>{110, 120}));
    EXPECT_EQ(rtos_Task_Disable(17), 17);
    cycles(4);
    EXPECT_EQ(runs[17].size(), 2u);
    EXPECT_EQ(rtos_Task_Table()[17].watched.load(), 0u);
}

// Start-up starts HID_Task before it registers the periodic slots: a USB request that comes in
// between enables its slot before the body is there, and the slot must still run once registered.
TEST_F(Scheduler, AnEnableBeforeTheRegistrationOfAPeriodicSlotIsKept)
{
    EXPECT_EQ(rtos_Task_Enable(19), 19);
    cycles(4); // no body yet: nothing runs
    EXPECT_TRUE(runs[19].empty());
    rtos_Task_Register(recording_body<19>, 19, 20, 15, 0x81);
    cycles(4); // ticks 25 .. 40: due at 35
    EXPECT_EQ(runs[19], (std::vector<uint32_t>{35}));
    EXPECT_EQ(rtos_Task_Table()[19].watched.load(), 1u);
}

TEST_F(Scheduler, EnableOnThreadOrEmptySlotChangesNothing)
{
    rtos_Task_Table()[2].watched.store(1); // as rtos_Thread_Create leaves a thread slot
    EXPECT_EQ(rtos_Task_Enable(2), 2);
    EXPECT_EQ(rtos_Task_Table()[2].enabled.load(), 0u);
    EXPECT_EQ(rtos_Task_Enable(14), 14);
    EXPECT_EQ(rtos_Task_Table()[14].enabled.load(), 0u);
    EXPECT_EQ(rtos_Task_Table()[14].watched.load(), 0u);
}

TEST_F(Scheduler, SlotsRunInIndexOrderWithinACycle)
{
    static std::vector<unsigned> order;
    order.clear();
    rtos_Task_Register([] { order.push_back(9); }, 9, 0, 5, 1);
    rtos_Task_Register([] { order.push_back(3); }, 3, 0, 5, 1);
    rtos_Task_Register([] { order.push_back(31); }, 31, 0, 5, 1);
    cycles(1);
    EXPECT_EQ(order, (std::vector<unsigned>{3, 9, 31}));
}

TEST_F(Scheduler, SlowCycleIsCountedNeverDropped)
{
    static int cycle_number = 0;
    cycle_number = 0;
    rtos_Task_Register(
        [] {
            ++cycle_number;
            if (cycle_number == 3) {
                clock_Fake_Advance_ns(12000000); // one cycle's bodies take 12 ms
            }
        },
        3, 1, 1, 1);
    rtos_Task_Register(recording_body<4>, 4, 0, 5, 1);
    uint64_t t0 = clock_Monotonic_ns();
    cycles(2);
    EXPECT_EQ(rtos_Overrun_Count(), 0u);
    EXPECT_EQ(clock_Monotonic_ns() - t0, 10000000u); // slept to each deadline
    cycles(1); // tick 15 ends at 22 ms: late
    EXPECT_EQ(rtos_Overrun_Count(), 1u);
    cycles(1); // tick 20 runs at once and ends at 22 ms: late again
    EXPECT_EQ(rtos_Overrun_Count(), 2u);
    EXPECT_EQ(clock_Monotonic_ns() - t0, 22000000u);
    cycles(1); // tick 25 runs at once and sleeps until its deadline
    EXPECT_EQ(rtos_Overrun_Count(), 2u);
    EXPECT_EQ(clock_Monotonic_ns() - t0, 25000000u);
    EXPECT_EQ(runs[4], (std::vector<uint32_t>{5, 10, 15, 20, 25}));
    EXPECT_EQ(rtos_Task_Run_Time(3), 12u);
}

TEST_F(Scheduler, RunTimeKeepsTheLastSlowRun)
{
    struct Step {
        uint64_t work_ns;
        uint32_t stored_ms;
    };
    const Step steps[] = {
        {1900000, 0}, {2000000, 2}, {1000000, 2}, {3700000, 3}, {500000, 3}, {2999999, 2},
    };
    rtos_Task_Register(recording_body<12>, 12, 0, 5, 1);
    for (const Step &step : steps) {
        work_ns[12] = step.work_ns;
        cycles(1);
        EXPECT_EQ(rtos_Task_Run_Time(12), step.stored_ms) << step.work_ns;
    }
}

TEST_F(Scheduler, OnTimeWithin100usDoesNotSleepOrCount)
{
    rtos_Task_Register(recording_body<4>, 4, 0, 5, 1);
    work_ns[4] = 4950000; // ends 50 us before the deadline
    uint64_t t0 = clock_Monotonic_ns();
    cycles(1);
    EXPECT_EQ(clock_Monotonic_ns() - t0, 4950000u);
    EXPECT_EQ(rtos_Overrun_Count(), 0u);
}

TEST_F(Scheduler, CheckinStoresTheValue)
{
    rtos_Task_Checkin(8, 1);
    EXPECT_EQ(rtos_Task_Table()[8].checkin.load(), 1u);
    rtos_Task_Checkin(8, 0);
    EXPECT_EQ(rtos_Task_Table()[8].checkin.load(), 0u);
    rtos_Task_Checkin(99, 1); // out of range: ignored
}

TEST(SchedulerThreads, ThreadCreateWatchesTheSlotAndRunsTheBody)
{
    static std::mutex m;
    static std::condition_variable cv;
    static bool ran = false;
    rtos_Reset();
    int rc = rtos_Thread_Create(
        [] {
            rtos_Task_Checkin(RTOS_SLOT_LED, 1);
            std::lock_guard<std::mutex> guard(m);
            ran = true;
            cv.notify_all();
        },
        RTOS_SLOT_LED, 0);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(rtos_Task_Table()[RTOS_SLOT_LED].watched.load(), 1u);
    EXPECT_EQ(rtos_Task_Table()[RTOS_SLOT_LED].enabled.load(), 0u);
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [] { return ran; });
    EXPECT_EQ(rtos_Task_Table()[RTOS_SLOT_LED].checkin.load(), 1u);
    rtos_Reset();
}

} // namespace

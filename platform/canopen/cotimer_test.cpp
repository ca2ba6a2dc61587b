#include "cotimer.h"

#include "clock.h"

#include <condition_variable>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> ran;
int owner_a;
int owner_b;

void note(void *owner, uint32_t arg)
{
    ran.push_back((owner == &owner_a ? "a" : "b") + std::to_string(arg));
}

class Timer : public ::testing::Test {
protected:
    void SetUp() override
    {
        ran.clear();
        clock_Fake_Enable(5000ull * 1000000000ull);
    }
    void TearDown() override
    {
        std::lock_guard<std::mutex> lock(cotimer_Mutex());
        cotimer_Cancel_Owner(&owner_a);
        cotimer_Cancel_Owner(&owner_b);
        clock_Fake_Disable();
    }
    static int set(void *owner, uint64_t delay_ms, uint64_t period_ms, uint32_t arg)
    {
        std::lock_guard<std::mutex> lock(cotimer_Mutex());
        return cotimer_Set(owner, delay_ms * 1000, period_ms * 1000, note, arg);
    }
    static void advance_ms(uint64_t ms)
    {
        clock_Fake_Advance_ns(ms * 1000000ull);
        cotimer_Dispatch();
    }
};

TEST_F(Timer, DueAlarmsRunInOrderOfDueTimeThenSetting)
{
    set(&owner_a, 20, 0, 1);
    set(&owner_b, 10, 0, 2);
    set(&owner_a, 10, 0, 3);
    advance_ms(9);
    EXPECT_TRUE(ran.empty());
    advance_ms(11);
    EXPECT_EQ(ran, (std::vector<std::string>{"b2", "a3", "a1"}));
    advance_ms(100);
    EXPECT_EQ(ran.size(), 3u); // one-shot
}

TEST_F(Timer, PeriodicAlarmKeepsItsBeatWithoutCatchUpBursts)
{
    set(&owner_a, 10, 10, 0);
    advance_ms(10);
    advance_ms(10);
    EXPECT_EQ(ran.size(), 2u);
    advance_ms(55); // far behind: runs once, then again a period later
    EXPECT_EQ(ran.size(), 3u);
    advance_ms(9);
    EXPECT_EQ(ran.size(), 3u);
    advance_ms(1);
    EXPECT_EQ(ran.size(), 4u);
}

TEST_F(Timer, CancelIgnoresStaleHandles)
{
    int first = set(&owner_a, 10, 0, 1);
    advance_ms(10); // ran: its slot is free again
    int second = set(&owner_b, 10, 0, 2);
    {
        std::lock_guard<std::mutex> lock(cotimer_Mutex());
        cotimer_Cancel(&first); // stale: must not cancel the new alarm in the same slot
        EXPECT_EQ(first, COTIMER_NONE);
    }
    advance_ms(10);
    EXPECT_EQ(ran, (std::vector<std::string>{"a1", "b2"}));
    {
        std::lock_guard<std::mutex> lock(cotimer_Mutex());
        cotimer_Cancel(&second);
    }
}

TEST_F(Timer, CancelOwnerLeavesOtherOwners)
{
    set(&owner_a, 10, 10, 1);
    set(&owner_b, 10, 0, 2);
    {
        std::lock_guard<std::mutex> lock(cotimer_Mutex());
        cotimer_Cancel_Owner(&owner_a);
    }
    advance_ms(30);
    EXPECT_EQ(ran, (std::vector<std::string>{"b2"}));
}

TEST_F(Timer, ThreadRunsTheFirstCallbackAtOnce)
{
    static std::mutex done_mutex;
    static std::condition_variable done;
    static std::thread::id runner;
    static bool finished = false;
    cotimer_Start(
        [](void *, uint32_t) {
            std::lock_guard<std::mutex> lock(done_mutex);
            runner = std::this_thread::get_id();
            finished = true;
            done.notify_all();
        },
        &owner_a);
    {
        std::unique_lock<std::mutex> lock(done_mutex);
        ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(10), [] { return finished; }));
    }
    cotimer_Stop();
    EXPECT_NE(runner, std::this_thread::get_id()); // the timer thread, although time stands still
}

TEST_F(Timer, FullTableRefusesWithoutHarm)
{
    std::vector<int> handles;
    for (int i = 0; i < COTIMER_ALARMS; i++) {
        handles.push_back(set(&owner_a, 1000, 0, 0));
    }
    EXPECT_EQ(set(&owner_b, 10, 0, 0), COTIMER_NONE);
}

} // namespace

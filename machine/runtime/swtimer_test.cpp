#include "swtimer.h"

#include "clock.h"
#include "rtos.h"
#include "timeout.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

std::vector<int> fired;
void on_expiry_3() { fired.push_back(3); }
void on_expiry_7() { fired.push_back(7); }

class SoftTimers : public ::testing::Test {
protected:
    void SetUp() override
    {
        fired.clear();
        clock_Fake_Enable(50000ull * 1000000ull);
        swtimer_Init();
        Timer_Task(); // the very first run measures 0 ms
    }
    void TearDown() override { clock_Fake_Disable(); }

    static void run_after_ms(uint64_t ms)
    {
        clock_Fake_Advance_ns(ms * 1000000ull);
        Timer_Task();
    }
};

TEST_F(SoftTimers, CountdownReachesZeroAndCallsBackOnce)
{
    swtimer_Set_ms(3, 25);
    swtimer_Set_Callback(3, on_expiry_3);
    swtimer_Start(3);
    run_after_ms(10);
    EXPECT_EQ(swtimer_Get_ms(3), 15u);
    EXPECT_FALSE(swtimer_Expired(3));
    run_after_ms(10); // 5 left: counts as expired
    EXPECT_EQ(swtimer_Get_ms(3), 0u);
    EXPECT_TRUE(swtimer_Expired(3));
    EXPECT_EQ(fired, (std::vector<int>{3}));
    run_after_ms(0); // a catch-up run that measures 0 ms does not call it again
    run_after_ms(10);
    EXPECT_EQ(fired, (std::vector<int>{3}));
    EXPECT_TRUE(swtimer_Expired(3)); // stays expired and running until re-armed
    EXPECT_TRUE(swtimer_Is_Running(3));
}

TEST_F(SoftTimers, RearmingAllowsTheCallbackAgain)
{
    swtimer_Set_ms(3, 20);
    swtimer_Set_Callback(3, on_expiry_3);
    swtimer_Start(3);
    run_after_ms(20);
    swtimer_Set_ms(3, 20);
    EXPECT_FALSE(swtimer_Is_Running(3)); // arming stops the timer
    swtimer_Start(3);
    run_after_ms(20);
    EXPECT_EQ(fired, (std::vector<int>{3, 3}));
}

TEST_F(SoftTimers, ValueUnderTenArmsAtZero)
{
    swtimer_Set_ms(3, 9);
    swtimer_Set_Callback(3, on_expiry_3);
    EXPECT_EQ(swtimer_Get_ms(3), 0u);
    EXPECT_FALSE(swtimer_Expired(3)); // not running yet
    swtimer_Start(3);
    EXPECT_TRUE(swtimer_Expired(3));
    run_after_ms(10); // 0 is less than 10 ms elapsed: value kept, no callback
    EXPECT_TRUE(fired.empty());
    run_after_ms(0); // only a run that measures 0 ms calls it
    EXPECT_EQ(fired, (std::vector<int>{3}));
    run_after_ms(0);
    EXPECT_EQ(fired, (std::vector<int>{3}));
}

TEST_F(SoftTimers, ValueBelowElapsedIsKeptForThatRun)
{
    swtimer_Set_ms(3, 10);
    swtimer_Set_Callback(3, on_expiry_3);
    swtimer_Start(3);
    run_after_ms(11);
    EXPECT_EQ(swtimer_Get_ms(3), 10u);
    EXPECT_TRUE(fired.empty());
    run_after_ms(10);
    EXPECT_EQ(swtimer_Get_ms(3), 0u);
    EXPECT_EQ(fired, (std::vector<int>{3}));
}

TEST_F(SoftTimers, CallbackOnAStopwatchIsIgnored)
{
    swtimer_Set_Callback(3, on_expiry_3); // timer 3 was never armed: still a stopwatch
    swtimer_Set_ms(3, 20);
    swtimer_Start(3);
    run_after_ms(20);
    EXPECT_TRUE(swtimer_Expired(3));
    EXPECT_TRUE(fired.empty());
}

TEST_F(SoftTimers, CallbacksRunInIdOrder)
{
    swtimer_Set_ms(7, 20);
    swtimer_Set_Callback(7, on_expiry_7);
    swtimer_Set_ms(3, 20);
    swtimer_Set_Callback(3, on_expiry_3);
    swtimer_Start(7);
    swtimer_Start(3);
    run_after_ms(20);
    EXPECT_EQ(fired, (std::vector<int>{3, 7}));
}

TEST_F(SoftTimers, StopwatchCountsWhileRunning)
{
    swtimer_Start(0);
    run_after_ms(10);
    run_after_ms(1990);
    EXPECT_EQ(swtimer_Get_ms(0), 2000u);
    EXPECT_EQ(swtimer_Get_s(0), 2u);
    swtimer_Stop(0);
    run_after_ms(5000);
    EXPECT_EQ(swtimer_Get_s(0), 2u);
    EXPECT_FALSE(swtimer_Expired(0)); // a stopwatch never expires
    swtimer_Clear(0);
    EXPECT_EQ(swtimer_Get_ms(0), 0u);
    EXPECT_FALSE(swtimer_Is_Running(0));
}

TEST_F(SoftTimers, TimerTaskChecksIn)
{
    rtos_Task_Checkin(RTOS_SLOT_TIMER, 0);
    rtos_Task_Checkin(RTOS_SLOT_MS_TIMER, 0);
    Timer_Task();
    ms_Timer_Task();
    EXPECT_EQ(rtos_Task_Table()[RTOS_SLOT_TIMER].checkin.load(), 1u);
    EXPECT_EQ(rtos_Task_Table()[RTOS_SLOT_MS_TIMER].checkin.load(), 1u);
}

class Timeouts : public ::testing::Test {
protected:
    void TearDown() override { clock_Fake_Disable(); }
    static void at_ms(uint64_t ms) { clock_Fake_Enable(ms * 1000000ull); }
    static void advance_ms(uint64_t ms) { clock_Fake_Advance_ns(ms * 1000000ull); }
};

TEST_F(Timeouts, ExpiresAcrossTheWrapOfTheUptimeClock)
{
    at_ms(0xFFFFFFFFull - 99); // 100 ms before the 32-bit clock wraps
    timeout_Object_t t;
    timeout_Start(&t, 200);
    advance_ms(150);
    EXPECT_LT(swtimer_Uptime_ms(), 100u); // wrapped
    EXPECT_FALSE(timeout_Expired(&t));
    advance_ms(49);
    EXPECT_FALSE(timeout_Expired(&t));
    advance_ms(1);
    EXPECT_TRUE(timeout_Expired(&t));
}

TEST_F(Timeouts, ClearResetAndTheLargestDuration)
{
    at_ms(1000);
    timeout_Object_t t;
    timeout_Clear(&t);
    EXPECT_TRUE(timeout_Is_Cleared(&t));
    timeout_Start(&t, 0xFFFFFFFF);
    EXPECT_FALSE(timeout_Is_Cleared(&t));
    EXPECT_EQ(t.duration, 0xFFFFFFFEu);
    EXPECT_FALSE(timeout_Expired(&t));
    timeout_Reset(&t);
    EXPECT_TRUE(timeout_Expired(&t));
    timeout_Start(&t, 10);
    advance_ms(9);
    EXPECT_FALSE(timeout_Expired(&t));
    advance_ms(1);
    EXPECT_TRUE(timeout_Expired(&t));
}

} // namespace

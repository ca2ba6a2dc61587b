/*
 * Exercises the hour meters together with the parameter store and the soft timers, on a fake clock
 * that moves only when a test advances it. Simulated time reaches the meters through Timer_Task,
 * which run_ms calls after each advance, so periodic saves fall on an exact second. Many expected
 * totals are one above the simulated seconds, because starting a meter whose stopwatch reads zero
 * adds a second at once. The meter table is global, so each test calls hour_Init to reload the
 * bases from its own parameters.
 */
#include "hour.h"

#include "clock.h"
#include "parameter_accessors.h"
#include "parameter_test_support.h"
#include "swtimer.h"

#include <gtest/gtest.h>

namespace {

class HourMeters : public ParameterStoreTest {
protected:
    void SetUp() override
    {
        ParameterStoreTest::SetUp();
        // The clock is faked before the timers are initialised, so the first Timer_Task run takes
        // its reference from fake time.
        clock_Fake_Enable(1000000000000ull);
        swtimer_Init();
        Timer_Task(); // the first run measures nothing
        init();
    }
    void TearDown() override
    {
        clock_Fake_Disable();
        ParameterStoreTest::TearDown();
    }

    // Runs the soft-timer task once a second for the given seconds.
    static void run_s(unsigned seconds)
    {
        // Single-second steps give Timer_Task a run at each second; one large jump would give it
        // only one run for the whole span.
        for (unsigned i = 0; i < seconds; i++) {
            run_ms(1000);
        }
    }
    static void run_ms(uint64_t ms)
    {
        clock_Fake_Advance_ns(ms * 1000000ull);
        Timer_Task();
    }

    // Reads the parameter through the row's getter, not the total in memory, so it shows what was
    // really written. -1 means that the id has no row.
    static int32_t stored(uint32_t id)
    {
        for (hour_Meter_t *row = hour_Machine_Meters; row->id != HOUR_TABLE_END; row++) {
            if (row->id == id) {
                return row->getter();
            }
        }
        return -1;
    }
};

TEST_F(HourMeters, ARunShorterThanASecondCountsOneAndIsNotWrittenAtOnce)
{
    ASSERT_EQ(parameter_Set_ScrubMeter(100), PARAMETER_OK);
    hour_Init(hour_Machine_Meters);
    // Compared again after the stop, to detect whether the store file was replaced in between.
    ino_t before = file_inode();

    hour_Meter_Start(HOUR_SCRUB);
    EXPECT_TRUE(hour_Meter_Is_Running(HOUR_SCRUB));
    run_ms(400);
    hour_Meter_Stop(HOUR_SCRUB);

    EXPECT_FALSE(hour_Meter_Is_Running(HOUR_SCRUB));
    EXPECT_EQ(hour_Meter_Seconds(HOUR_SCRUB), 101u);
    EXPECT_EQ(parameter_Get_ScrubMeter(), 100);
    EXPECT_EQ(file_inode(), before);

    hour_Save_All();
    EXPECT_EQ(parameter_Get_ScrubMeter(), 101);
}

TEST_F(HourMeters, StoppingPropelWritesEveryMeter)
{
    hour_Init(hour_Machine_Meters);
    for (uint32_t id = HOUR_MACHINE; id <= HOUR_QUIET_MODE; id++) {
        hour_Meter_Start(id);
    }
    run_s(5);
    // Propel has save_on_stop set, and that save covers the whole table, including the meters that
    // are still running.
    hour_Meter_Stop(HOUR_PROPEL);
    for (uint32_t id = HOUR_MACHINE; id <= HOUR_QUIET_MODE; id++) {
        EXPECT_EQ(stored(id), 6) << "meter " << id; // the first second plus five
    }
    // Vacuum still keeps the save timer running.
    EXPECT_TRUE(swtimer_Is_Running(SWTIMER_HOURS_SAVE));
}

TEST_F(HourMeters, OnlyMetersThatKeepTheSaveTimerWritePeriodically)
{
    struct Case {
        uint32_t id;
        bool periodic;
    };
    const Case cases[] = {
        {HOUR_MACHINE, false}, {HOUR_PROPEL, true},    {HOUR_SCRUB, true},
        {HOUR_VACUUM, true},   {HOUR_IONYX, false},    {HOUR_DETERGENT, false},
        {HOUR_QUIET_MODE, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        // Writes zeros first, so that the hour_Init below loads a base of 0 and no seconds carry
        // over from the previous case.
        hour_Reset_All();
        hour_Init(hour_Machine_Meters);
        hour_Meter_Start(c.id);
        EXPECT_EQ(swtimer_Is_Running(SWTIMER_HOURS_SAVE), c.periodic);
        run_s(179);
        EXPECT_EQ(stored(c.id), 0);
        run_s(1);
        // The stopwatch advances before the save timer expires in the same run.
        EXPECT_EQ(stored(c.id), c.periodic ? 181 : 0);
        run_s(180);
        // 1 + 360: the extra second is added at the start only, not again after a periodic save.
        EXPECT_EQ(stored(c.id), c.periodic ? 361 : 0);
        // Stopping without another keeper running stops the save timer.
        hour_Meter_Stop(c.id);
        EXPECT_FALSE(swtimer_Is_Running(SWTIMER_HOURS_SAVE));
    }
}

TEST_F(HourMeters, SaveTimerContinuesItsRemainingTimeAcrossStops)
{
    hour_Init(hour_Machine_Meters);
    hour_Meter_Start(HOUR_SCRUB);
    run_s(100);
    hour_Meter_Stop(HOUR_SCRUB); // scrub does not save on stop
    // 180000 ms less the 100 s already run.
    EXPECT_EQ(swtimer_Get_ms(SWTIMER_HOURS_SAVE), 80000u);
    run_s(600);
    EXPECT_EQ(parameter_Get_ScrubMeter(), 0);

    // The stopwatch still holds 100 s, so this start adds no extra second. The save 80 s later
    // writes 1 + 100 + 80 = 181.
    hour_Meter_Start(HOUR_SCRUB);
    run_s(79);
    EXPECT_EQ(parameter_Get_ScrubMeter(), 0);
    run_s(1);
    EXPECT_EQ(parameter_Get_ScrubMeter(), 181);
    EXPECT_EQ(swtimer_Get_ms(SWTIMER_HOURS_SAVE), HOUR_SAVE_PERIOD_MS);
}

TEST_F(HourMeters, AnotherRunningKeeperHoldsTheSaveTimer)
{
    hour_Init(hour_Machine_Meters);
    hour_Meter_Start(HOUR_SCRUB);
    hour_Meter_Start(HOUR_MACHINE);
    hour_Meter_Start(HOUR_VACUUM);
    run_s(10);
    hour_Meter_Stop(HOUR_SCRUB);
    EXPECT_TRUE(swtimer_Is_Running(SWTIMER_HOURS_SAVE));
    hour_Meter_Stop(HOUR_VACUUM); // saves on stop; the machine meter does not keep the timer
    EXPECT_FALSE(swtimer_Is_Running(SWTIMER_HOURS_SAVE));
    // Ten seconds had left 170000 ms; the full period shows that the vacuum save re-armed the
    // timer although it stays stopped.
    EXPECT_EQ(swtimer_Get_ms(SWTIMER_HOURS_SAVE), HOUR_SAVE_PERIOD_MS);
    EXPECT_EQ(parameter_Get_VacuumMeter(), 11);
    // Scrub stopped earlier without a save, so its value was written by the vacuum stop.
    EXPECT_EQ(parameter_Get_ScrubMeter(), 11);
    EXPECT_EQ(parameter_Get_MachineMeter(), 11);
}

TEST_F(HourMeters, TenthHoursTruncate)
{
    const struct {
        int32_t seconds;
        // Division drops the remainder: 3599 / 360 gives 9, and 2000000000 / 360 gives 5555555.
        uint32_t tenths;
    } cases[] = {{0, 0}, {359, 0}, {360, 1}, {3599, 9}, {3600, 10}, {2000000000, 5555555}};
    for (const auto &c : cases) {
        ASSERT_EQ(parameter_Set_DetergentMeter(c.seconds), PARAMETER_OK);
        hour_Init(hour_Machine_Meters);
        EXPECT_EQ(hour_Meter_Seconds(HOUR_DETERGENT), static_cast<uint32_t>(c.seconds));
        EXPECT_EQ(hour_Meter_Tenth_Hours(HOUR_DETERGENT), c.tenths) << c.seconds;
    }
}

TEST_F(HourMeters, ResetZeroesEveryMeterAndARunningOneContinuesFromZero)
{
    ASSERT_EQ(parameter_Set_PropelMeter(5000), PARAMETER_OK);
    ASSERT_EQ(parameter_Set_QuietModeMeter(77), PARAMETER_OK);
    hour_Init(hour_Machine_Meters);
    hour_Meter_Start(HOUR_PROPEL);
    run_s(3);
    hour_Reset_All();
    for (uint32_t id = HOUR_MACHINE; id <= HOUR_QUIET_MODE; id++) {
        EXPECT_EQ(stored(id), 0) << "meter " << id;
        EXPECT_EQ(hour_Meter_Seconds(id), 0u) << "meter " << id;
    }
    EXPECT_TRUE(hour_Meter_Is_Running(HOUR_PROPEL));
    run_s(5);
    // 5 and not 6, because the reset clears the stopwatch without a new start, and only a start
    // adds the extra second.
    EXPECT_EQ(hour_Meter_Seconds(HOUR_PROPEL), 5u);
    hour_Meter_Stop(HOUR_PROPEL);
    EXPECT_EQ(parameter_Get_PropelMeter(), 5);
}

TEST_F(HourMeters, IdsNotInTheTableAreIgnored)
{
    hour_Init(hour_Machine_Meters);
    // 7 is the save timer's own number, so an unchecked id would start the periodic save, as the
    // check after the loop verifies. 255 is the id of the closing row.
    for (uint32_t id : {7u, 30u, 255u, 1000u}) {
        hour_Meter_Start(id);
        EXPECT_FALSE(hour_Meter_Is_Running(id));
        EXPECT_EQ(hour_Meter_Seconds(id), 0u);
        hour_Meter_Stop(id);
    }
    EXPECT_FALSE(swtimer_Is_Running(7));

    hour_Meter_t table[] = {{HOUR_SCRUB, nullptr, nullptr, 0, 0, 0},
                            {HOUR_TABLE_END, nullptr, nullptr, 0, 0, 0}};
    hour_Init(table);
    hour_Meter_Start(HOUR_PROPEL);
    EXPECT_FALSE(hour_Meter_Is_Running(HOUR_PROPEL));
    hour_Meter_Start(HOUR_SCRUB);
    EXPECT_TRUE(hour_Meter_Is_Running(HOUR_SCRUB));
    hour_Save_All(); // a row without a setter is skipped
    hour_Init(nullptr); // keeps the current table
    EXPECT_EQ(hour_Meter_Seconds(HOUR_PROPEL), 0u);
    // Puts the global table back; otherwise the module would keep a pointer to the local array
    // after this test returns.
    hour_Init(hour_Machine_Meters);
}

TEST_F(HourMeters, ARefusedWriteKeepsTheStoredValueAndTheTotalInMemory)
{
    // One second at the start plus three simulated ones give 1999999998 + 1 + 3 = 2000000002.
    ASSERT_EQ(parameter_Set_VacuumMeter(1999999998), PARAMETER_OK);
    hour_Init(hour_Machine_Meters);
    hour_Meter_Start(HOUR_VACUUM);
    run_s(3);
    hour_Meter_Stop(HOUR_VACUUM); // 2000000002 is beyond the parameter's range
    EXPECT_EQ(parameter_Get_VacuumMeter(), 1999999998);
    EXPECT_EQ(hour_Meter_Seconds(HOUR_VACUUM), 2000000002u);
}

} // namespace

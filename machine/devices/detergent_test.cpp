// Detergent dispensing over the recording fake of the CAN manager, on the fake clock: the pump
// commands queued for the scrub controller, with the time of the Det_Task run that sent them,
// as the soft-timer task (10 ms) and Det_Task (50 ms) would run them.
#include "detergent.h"

#include "canfake.h"
#include "clock.h"
#include "swtimer.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <syslog.h>

#include <string>
#include <vector>

namespace {

using Texts = std::vector<std::string>;

enum {
    ID_PUMP_COMMAND = 93, // 0x3090/1
    ID_PUMP_STATUS = 94,  // 0x3091/1
    ID_TANK_FLAGS = 90,   // 0x3083/1, bit 7 tank empty
};

// Rates and the voltages they give.
enum : uint16_t {
    RATE_300 = 199, // 3.00 V: pulses of 71.5 %
    RATE_500 = 386, // 5.00 V: continuous
    RATE_622 = 500,
};

class Detergent : public ::testing::Test {
protected:
    LogCapture log;
    uint64_t now_ms = 0;
    size_t seen = 0;
    Texts pump; // "<ms> on <voltage>" / "<ms> off"

    void SetUp() override
    {
        clock_Fake_Enable(1000ull * 1000000ull);
        swtimer_Init();
        Timer_Task(); // the first run only takes the time
        canfake_Reset();
        detergent_Reset();
        detergent_Init();
    }
    void TearDown() override
    {
        detergent_Reset();
        clock_Fake_Disable();
    }

    // The pump commands queued since the last call, stamped with the test's time.
    void collect()
    {
        const std::vector<canfake_Op_t> ops = canfake_Ops();
        for (; seen < ops.size(); ++seen) {
            const canfake_Op_t &op = ops[seen];
            if (op.kind != CANFAKE_WRITE || op.id != ID_PUMP_COMMAND)
                continue;
            const unsigned voltage = op.bytes[1] | op.bytes[2] << 8;
            pump.push_back(std::to_string(now_ms) +
                           (op.bytes[0] == 1 ? " on " + std::to_string(voltage) : " off " + std::to_string(voltage)));
        }
    }
    void det_task()
    {
        Det_Task();
        collect();
    }
    // Lets time pass: the soft-timer task every 10 ms, Det_Task every 50 ms.
    void run_ms(uint64_t ms)
    {
        for (uint64_t t = 0; t < ms; t += 10) {
            clock_Fake_Advance_ns(10ull * 1000000ull);
            now_ms += 10;
            Timer_Task();
            if (now_ms % 50 == 0)
                det_task();
        }
    }
    Texts take()
    {
        Texts out;
        out.swap(pump);
        return out;
    }
};

TEST(DetergentFormulas, VoltageAndPulseShare)
{
    const struct {
        uint16_t rate, voltage;
    } cases[] = {
        {0, 87}, {RATE_300, 300}, {385, 499}, {RATE_500, 500}, {RATE_622, 622},
        {65535, 70253 & 0xFFFF}, // truncated to 16 bits
    };
    for (const auto &c : cases) {
        EXPECT_EQ(detergent_Pump_Voltage(c.rate), c.voltage) << c.rate;
    }
    const struct {
        uint16_t voltage, duty;
    } duties[] = {{0, 0}, {50, 0}, {51, 67}, {300, 715}, {409, 998}, {410, 1001}, {499, 1232}};
    for (const auto &d : duties) {
        EXPECT_EQ(detergent_Pulse_Duty(d.voltage), d.duty) << d.voltage;
    }
}

TEST_F(Detergent, PulsesRunAtFiveVoltsForTheirShareOfEachPeriod)
{
    detergent_Flow_Rate_Set(RATE_300);
    ASSERT_EQ(detergent_Mode_Set(DET_MODE_ON), 1);
    detergent_Run(true);
    det_task();
    EXPECT_TRUE(detergent_Is_Running());
    EXPECT_EQ(detergent_Configured_Duty_Cycle(), 715);
    // 2860 ms on in every 4000 ms, seen by the 50 ms task at the next run.
    run_ms(12000);
    EXPECT_EQ(take(), (Texts{"0 on 500", "2900 off 0", "4000 on 500", "6900 off 0", "8000 on 500", "10900 off 0",
                             "12000 on 500"}));

    // A longer period keeps the share.
    detergent_Configured_Period_Set(20); // 2.0 s
    EXPECT_EQ(detergent_Configured_Period(), 20);
    run_ms(6000);
    EXPECT_EQ(take(), (Texts{"14900 off 0", "16000 on 500", "17450 off 0", "18000 on 500"}));

    detergent_Run(false);
    run_ms(50);
    EXPECT_EQ(take(), Texts{"18050 off 0"});
    EXPECT_FALSE(detergent_Is_Running());
}

TEST_F(Detergent, ContinuousFromFiveVoltsAndPulsedBelow)
{
    const struct {
        uint16_t rate;
        Texts expected;
    } cases[] = {
        {RATE_622, {"0 on 622"}},
        {RATE_500, {"0 on 500"}},
        // 4.99 V: pulses of 123.2 %, each period switches it on again before its pulse ends
        {385, {"0 on 500", "4000 on 500", "8000 on 500"}},
    };
    for (const auto &c : cases) {
        detergent_Init();
        canfake_Reset();
        seen = 0;
        now_ms = 0;
        pump.clear();
        detergent_Flow_Rate_Set(c.rate);
        detergent_Mode_Set(DET_MODE_ON);
        detergent_Run(true);
        det_task();
        run_ms(9000);
        EXPECT_EQ(take(), c.expected) << c.rate;
    }
}

TEST_F(Detergent, NoRateYetRunsWithoutSwitchingThePumpOn)
{
    detergent_Mode_Set(DET_MODE_ON);
    detergent_Run(true);
    det_task();
    run_ms(9000);
    EXPECT_TRUE(detergent_Is_Running());
    EXPECT_TRUE(take().empty());
}

TEST_F(Detergent, NewRatesWhileRunning)
{
    detergent_Flow_Rate_Set(RATE_300);
    detergent_Mode_Set(DET_MODE_ON);
    detergent_Run(true);
    det_task();
    EXPECT_EQ(take(), Texts{"0 on 500"});

    // The same rate changes nothing, although the pump runs at 5.00 V.
    canfake_Ops_Clear();
    seen = 0;
    detergent_Flow_Rate_Set(RATE_300);
    EXPECT_TRUE(canfake_Ops().empty());
    EXPECT_EQ(detergent_Configured_Duty_Cycle(), 715);

    // A rate of exactly 5.00 V ends the pulses.
    detergent_Flow_Rate_Set(RATE_500);
    collect();
    EXPECT_EQ(take(), Texts{"0 on 500"});
    EXPECT_EQ(detergent_Configured_Duty_Cycle(), 0);
    run_ms(9000);
    EXPECT_TRUE(take().empty());

    // Higher: at once. Back below 5.00 V: pulses from the next period.
    detergent_Flow_Rate_Set(RATE_622);
    collect();
    EXPECT_EQ(take(), Texts{"9000 on 622"});
    detergent_Flow_Rate_Set(0); // 0.87 V
    EXPECT_EQ(detergent_Configured_Duty_Cycle(), 161);
    run_ms(50);
    EXPECT_EQ(take(), Texts{"9050 on 500"});
    run_ms(1000);
    EXPECT_EQ(take(), Texts{"9700 off 0"}); // 644 ms of 4000
}

TEST_F(Detergent, APulsedRunStartedAgainPulsesAgain)
{
    detergent_Flow_Rate_Set(RATE_300);
    detergent_Mode_Set(DET_MODE_ON);
    detergent_Run(true);
    det_task();
    run_ms(1000);
    detergent_Run(false);
    run_ms(50);
    EXPECT_EQ(take(), (Texts{"0 on 500", "1050 off 0"}));

    detergent_Run(true);
    run_ms(4000);
    EXPECT_EQ(detergent_Configured_Duty_Cycle(), 715);
    EXPECT_EQ(take(), (Texts{"1100 on 500", "4000 off 0"}));
}

TEST_F(Detergent, TimedModeKeepsItsRemainderWhileThePumpStops)
{
    detergent_Timeout_Set(10);
    EXPECT_EQ(detergent_Timeout(), 10);
    detergent_Flow_Rate_Set(RATE_622);
    ASSERT_EQ(detergent_Mode_Set(DET_MODE_TIMED), 1);
    EXPECT_EQ(detergent_Time_Remaining(), 10);
    run_ms(1000); // no run request yet: the count-down waits
    EXPECT_EQ(detergent_Time_Remaining(), 10);

    detergent_Run(true);
    run_ms(4000);
    detergent_Run(false);
    run_ms(50);
    EXPECT_EQ(take(), (Texts{"1050 on 622", "5050 off 0"}));
    EXPECT_EQ(detergent_Time_Remaining(), 6);
    run_ms(20000);
    EXPECT_EQ(detergent_Time_Remaining(), 6);

    // Resumed: the rest runs out after about 6 s and the next task run stops the pump.
    detergent_Run(true);
    run_ms(8000);
    EXPECT_EQ(detergent_Mode(), DET_MODE_OFF);
    EXPECT_EQ(take(), (Texts{"25100 on 622", "31100 off 0"}));
    EXPECT_FALSE(detergent_Is_Running());
    EXPECT_EQ(detergent_Time_Remaining(), 0);
}

TEST_F(Detergent, SettingTheModeAgainRefillsTheCountDownWithoutStoppingThePump)
{
    detergent_Timeout_Set(10);
    detergent_Flow_Rate_Set(RATE_622);
    detergent_Mode_Set(DET_MODE_TIMED);
    detergent_Run(true);
    run_ms(3000);
    EXPECT_EQ(detergent_Time_Remaining(), 7);

    ASSERT_EQ(detergent_Mode_Set(DET_MODE_TIMED), 1);
    run_ms(15000); // held full and stopped while the pump keeps running
    EXPECT_EQ(detergent_Time_Remaining(), 10);
    EXPECT_TRUE(detergent_Is_Running());
    EXPECT_EQ(take(), Texts{"50 on 622"});
}

TEST_F(Detergent, TimedModeEndingBetweenPulsesStopsThePulsing)
{
    detergent_Timeout_Set(10);
    detergent_Flow_Rate_Set(RATE_300);
    detergent_Mode_Set(DET_MODE_TIMED);
    detergent_Run(true);
    run_ms(12000);
    // Off for a pulse at 10 s (2900..4000, 6900..8000, from 10900): the mode ends at 10050.
    EXPECT_EQ(detergent_Mode(), DET_MODE_OFF);
    EXPECT_EQ(take(), (Texts{"50 on 500", "2950 off 0", "4050 on 500", "6950 off 0", "8050 on 500", "10050 off 0"}));
    EXPECT_EQ(detergent_Configured_Duty_Cycle(), 0);
}

TEST_F(Detergent, EmptyTankForcesTheModeOffAndRefusesChanges)
{
    detergent_Flow_Rate_Set(RATE_622);
    detergent_Mode_Set(DET_MODE_ON);
    detergent_Run(true);
    run_ms(50);
    canfake_Object_Set(ID_TANK_FLAGS, {0x80});
    EXPECT_TRUE(detergent_Tank_Is_Empty());
    run_ms(50);
    EXPECT_EQ(take(), (Texts{"50 on 622", "100 off 0"}));
    EXPECT_EQ(detergent_Mode(), DET_MODE_OFF);

    EXPECT_EQ(detergent_Mode_Set(DET_MODE_ON), 0);
    EXPECT_TRUE(log.contains(LOG_NOTICE, "detergent mode inhibited due to detergent fault"));
    EXPECT_EQ(detergent_Mode(), DET_MODE_OFF);

    // Refilled: the mode stays off until set again.
    canfake_Object_Set(ID_TANK_FLAGS, {0x40});
    run_ms(500);
    EXPECT_EQ(detergent_Mode(), DET_MODE_OFF);
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(detergent_Mode_Set(DET_MODE_ON), 1);
    run_ms(50);
    EXPECT_EQ(take(), Texts{"650 on 622"});
}

TEST_F(Detergent, PumpFaultsOtherThanAnOpenLoadCount)
{
    // Pump status bits: 1 current limit, 2 open load, 5 short FET, 7 breaker tripped; bit 0 is
    // the running flag.
    const struct {
        const char *name;
        uint8_t status;
        bool fault;
    } cases[] = {
        {"running", 0x01, false},
        {"open load alone", 0x04, false},
        {"current limit", 0x02, true},
        {"breaker", 0x80, true},
        {"open load and short FET", 0x24, true},
    };
    for (const auto &c : cases) {
        detergent_Init();
        canfake_Object_Set(ID_PUMP_STATUS, {0});
        run_ms(50);
        ASSERT_EQ(detergent_Mode_Set(DET_MODE_TIMED), 1) << c.name;
        canfake_Object_Set(ID_PUMP_STATUS, {c.status});
        run_ms(50);
        EXPECT_EQ(detergent_Mode(), c.fault ? DET_MODE_OFF : DET_MODE_TIMED) << c.name;
        EXPECT_EQ(detergent_Mode_Set(DET_MODE_ON), c.fault ? 0 : 1) << c.name;
    }
}

TEST_F(Detergent, InitSwitchesARunningPumpOff)
{
    detergent_Flow_Rate_Set(RATE_622);
    detergent_Mode_Set(DET_MODE_ON);
    detergent_Run(true);
    run_ms(50);
    detergent_Init();
    collect();
    EXPECT_EQ(take(), (Texts{"50 on 622", "50 off 0"}));
    EXPECT_FALSE(detergent_Is_Running());
    EXPECT_EQ(detergent_Mode(), DET_MODE_OFF);
}

TEST_F(Detergent, TankAndKnobFromTheScrubController)
{
    canfake_Object_Set_U16(91, 734);
    EXPECT_EQ(detergent_Potentiometer(), 734);
    EXPECT_FALSE(detergent_Tank_Is_Empty());
}

} // namespace

// Machine metrics over a real parameter store and real histograms under a temporary board root,
// the power module on a fake board (battery on the key switch) and the recording CAN fake (no
// loads running). Monotonic time is the fake clock, started at 0 as at boot.
#include "metrics.h"

#include "app.h"
#include "clock.h"
#include "histomgr.h"
#include "json.h"
#include "json_testing.h"
#include "machine_info_fixture.h"
#include "main_process.h"
#include "parameter_accessors.h"
#include "testsupport.h"
#include "timedate.h"

#include <climits>
#include <csignal>
#include <ctime>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr uint64_t SECOND_NS = 1000000000ull;

class Metrics : public MachineInfoBoard {
protected:
    Metrics() : MachineInfoBoard(0) {}

    void SetUp() override
    {
        MachineInfoBoard::SetUp();
        histomgr_Load();
        metrics_Init();
        log.clear();
    }
    void TearDown() override
    {
        histomgr_Unload();
        MachineInfoBoard::TearDown();
    }

    static void set_values(uint16_t voltage, int16_t current)
    {
        mInfoi_Battery_Voltage_Set(voltage);
        mInfoi_Battery_Current_Set(current);
    }

    // The count of one bin (by its lower edge) of an exported histogram; 0 when empty.
    static int count(const char *name, int bin)
    {
        JsonTree doc(histomgr_Export());
        for (const json_Item_t *h = doc->child; h != nullptr; h = h->next) {
            if (std::string(json_Get_String_Value(json_Get_Object_Item(h, "name"))) != name) {
                continue;
            }
            for (const json_Item_t *d = json_Get_Object_Item(h, "data")->child; d != nullptr; d = d->next) {
                if (json_Get_Object_Item(d, "min")->int_value == bin) {
                    return json_Get_Object_Item(d, "count")->int_value;
                }
            }
        }
        return 0;
    }
    // The sum of all bins of an exported histogram.
    static int total(const char *name)
    {
        int sum = 0;
        for (int bin = -1; bin <= 100; ++bin) {
            sum += count(name, bin);
        }
        return sum;
    }

    static int local_hour()
    {
        time_t now = time(nullptr);
        struct tm parts = {};
        localtime_r(&now, &parts);
        return parts.tm_hour;
    }
};

struct Sums {
    int32_t voltage_sum;
    int32_t current_sum;
    int32_t samples;
    bool operator==(const Sums &o) const
    {
        return voltage_sum == o.voltage_sum && current_sum == o.current_sum && samples == o.samples;
    }
};

std::ostream &operator<<(std::ostream &out, const Sums &s)
{
    return out << "{" << s.voltage_sum << ", " << s.current_sum << ", " << s.samples << "}";
}

Sums charging()
{
    return {parameter_Get_ChargingVoltageSum(), parameter_Get_ChargingCurrentSum(), parameter_Get_ChargingSamples()};
}

Sums discharging()
{
    return {parameter_Get_DischargingVoltageSum(), parameter_Get_DischargingCurrentSum(),
            parameter_Get_DischargingSamples()};
}

TEST_F(Metrics, CurrentBeyondTheThresholdCountsAsChargingOrDischarging)
{
    const struct {
        const char *name;
        int16_t current; // 0.01 A
        Sums charging;
        Sums discharging;
    } cases[] = {
        {"-0.6 A charges", -60, {2500, 6, 1}, {0, 0, 0}},
        {"-0.5 A is inside", -50, {0, 0, 0}, {0, 0, 0}},
        {"-0.59 A counts in whole tenths", -59, {0, 0, 0}, {0, 0, 0}},
        {"-1.95 A charges", -195, {2500, 19, 1}, {0, 0, 0}},
        {"0.5 A is inside", 50, {0, 0, 0}, {0, 0, 0}},
        {"0.6 A discharges", 60, {0, 0, 0}, {2500, 6, 1}},
    };
    for (const auto &c : cases) {
        for (auto set : {parameter_Set_ChargingVoltageSum, parameter_Set_ChargingCurrentSum,
                         parameter_Set_ChargingSamples, parameter_Set_DischargingVoltageSum,
                         parameter_Set_DischargingCurrentSum, parameter_Set_DischargingSamples}) {
            ASSERT_EQ(set(0), PARAMETER_OK);
        }
        ASSERT_EQ(parameter_Set_BatteryCurrentThreshold(5), PARAMETER_OK);
        set_values(2500, c.current);
        metrics_Battery_Statistics();
        metrics_Save();
        EXPECT_EQ(charging(), c.charging) << c.name;
        EXPECT_EQ(discharging(), c.discharging) << c.name;
    }
}

TEST_F(Metrics, SumsGrowInTheParameterFileAndStopTogetherWhenFull)
{
    ASSERT_EQ(parameter_Set_BatteryCurrentThreshold(5), PARAMETER_OK);
    set_values(2400, -300);
    metrics_Battery_Statistics();
    set_values(2500, -200);
    metrics_Battery_Statistics();
    metrics_Save();
    parameter_Deinit();
    init(); // what a new process finds in the file
    EXPECT_EQ(charging(), (Sums{4900, 50, 2}));

    ASSERT_EQ(parameter_Set_ChargingVoltageSum(INT32_MAX - 2000), PARAMETER_OK);
    metrics_Battery_Statistics();
    metrics_Battery_Statistics();
    metrics_Save();
    EXPECT_EQ(charging(), (Sums{INT32_MAX - 2000, 50, 2})) << "a sum that would wrap adds nothing";
    int notices = 0;
    for (const LogRecord &r : log.records()) {
        notices += r.priority == LOG_NOTICE &&
                   r.text == "Charging battery statistics are full, no more samples are added";
    }
    EXPECT_EQ(notices, 1);
    set_values(2500, 200);
    metrics_Battery_Statistics();
    metrics_Save();
    EXPECT_EQ(discharging(), (Sums{2500, 20, 1})) << "the other side goes on";
}

TEST_F(Metrics, ExtremesFollowVoltageAndCurrentButNotAMissingVoltage)
{
    const struct {
        uint16_t voltage;
        int16_t current; // 0.01 A
        int32_t min_voltage, max_voltage, max_current, max_charging, max_discharging;
    } steps[] = {
        {0, 0, 0, 0, 0, 0, 0},                  // no reading yet
        {2500, 150, 2500, 2500, 15, 0, 15},     // the first voltage replaces a minimum of 0
        {2400, -195, 2400, 2500, 15, 19, 15},
        {2600, 300, 2400, 2600, 30, 19, 30},
        {2450, -100, 2400, 2600, 30, 19, 30},
        {0, 0, 2400, 2600, 30, 19, 30},         // a voltage of 0 is no reading, not a minimum
    };
    int n = 0;
    for (const auto &s : steps) {
        set_values(s.voltage, s.current);
        metrics_Battery_Extremes();
        metrics_Save();
        EXPECT_EQ(parameter_Get_MinBatteryVoltage(), s.min_voltage) << "step " << n;
        EXPECT_EQ(parameter_Get_MaxBatteryVoltage(), s.max_voltage) << "step " << n;
        EXPECT_EQ(parameter_Get_MaxBatteryCurrent(), s.max_current) << "step " << n;
        EXPECT_EQ(parameter_Get_MaxChargingCurrent(), s.max_charging) << "step " << n;
        EXPECT_EQ(parameter_Get_MaxDischargingCurrent(), s.max_discharging) << "step " << n;
        ++n;
    }
}

// A day with 900 seconds of scrubbing is a scrub day, once; another day counts again. While the
// clock has not been set no day can be told from another: nothing is counted or written.
TEST_F(Metrics, ScrubDaysCountDaysWithAQuarterHourOfScrubbing)
{
    ScopedZone zone("UTC0");
    make_dirs(board.path("/tmp")); // where the board root keeps the clock that is set
    ASSERT_EQ(parameter_Set_ScrubDays(255), PARAMETER_OK);
    ASSERT_EQ(parameter_Set_LastScrubDate("3,4,21"), PARAMETER_OK);
    const struct {
        const char *name;
        int64_t clock;  // seconds since the epoch
        bool scrubbing;
        int seconds;
        int32_t days;
        const char *last;
    } steps[] = {
        {"a clock that was never set", 86400, true, 2 * METRICS_SCRUB_DAY_SECONDS, 255, "3,4,21"},
        {"one second short of a quarter hour", 1709640000 /* 2024-03-05 12:00 */, true, METRICS_SCRUB_DAY_SECONDS - 1,
         255, "3,4,21"},
        {"the 900th second", 1709640000 + 899, true, 1, 256, "5,3,24"},
        {"the same day again", 1709640000 + 900, true, 2 * METRICS_SCRUB_DAY_SECONDS, 256, "5,3,24"},
        {"the next day, standing", 1709640000 + 86400, false, 2 * METRICS_SCRUB_DAY_SECONDS, 256, "5,3,24"},
        {"the next day, scrubbing", 1709640000 + 86400, true, METRICS_SCRUB_DAY_SECONDS, 257, "6,3,24"},
    };
    for (const auto &s : steps) {
        ASSERT_EQ(clock_Set_Realtime_s(s.clock), 0) << s.name;
        mInfoi_Scrubbing_Set(s.scrubbing ? 1 : 0);
        log.clear();
        for (int second = 0; second < s.seconds; ++second) {
            metrics_Scrub_Days();
        }
        EXPECT_EQ(parameter_Get_ScrubDays(), s.days) << s.name;
        EXPECT_EQ(parameter_Get_LastScrubDate(), s.last) << s.name;
        for (const LogRecord &r : log.records()) {
            EXPECT_EQ(r.text.rfind("Tried to write invalid date", 0), std::string::npos) << s.name << ": " << r.text;
        }
    }
}

TEST_F(Metrics, TaskKeepsStatisticsOnlyOnBatteryMachinesAndExtremesOnAll)
{
    const struct {
        const char *type;
        int32_t samples;
        int32_t scrub_days;
    } cases[] = {
        {"Battery", 1, 1}, // a quarter hour of scrubbing today
        {"Internal Combustion", 0, 0},
        {"Internal Combustion No ECM", 0, 0},
    };
    for (const auto &c : cases) {
        parameter_Deinit();
        board.write(FILE_PATH, "{}");
        init();
        ASSERT_EQ(parameter_Set_MachineType(parameter_MachineType_From_String(c.type)), PARAMETER_OK);
        ASSERT_EQ(parameter_Set_BatteryCurrentThreshold(0), PARAMETER_OK);
        machine_Info_Init();
        metrics_Init();
        mInfoi_Scrubbing_Set(1);
        // The first second: the machine's own draw of 0.14 A on battery is beyond a threshold of 0.
        for (int call = 0; call < METRICS_STATISTICS_CALLS; ++call) {
            Mach_Metrics_Task();
        }
        metrics_Save();
        EXPECT_EQ(parameter_Get_DischargingSamples(), c.samples) << c.type;
        EXPECT_EQ(parameter_Get_DischargingVoltageSum(), c.samples * int32_t(power_Battery_Voltage())) << c.type;
        EXPECT_EQ(parameter_Get_MaxBatteryVoltage(), int32_t(power_Battery_Voltage())) << c.type;
        EXPECT_EQ(parameter_Get_MaxDischargingCurrent(), 1) << c.type;
        // The rest of 900 scrubbing seconds, without more samples.
        ASSERT_EQ(parameter_Set_BatteryCurrentThreshold(1000), PARAMETER_OK);
        for (int call = METRICS_STATISTICS_CALLS; call < METRICS_SCRUB_DAY_SECONDS * METRICS_STATISTICS_CALLS;
             ++call) {
            Mach_Metrics_Task();
        }
        metrics_Save();
        EXPECT_EQ(parameter_Get_ScrubDays(), c.scrub_days) << c.type;
        EXPECT_EQ(parameter_Get_DischargingSamples(), c.samples) << c.type;
    }
}

// The task on its 50 ms period for the given time, on the fake clock.
void run_task_s(int seconds)
{
    for (int call = 0; call < seconds * 20; ++call) {
        Mach_Metrics_Task();
        clock_Fake_Advance_ns(SECOND_NS / 20);
    }
}

TEST_F(Metrics, AnHourOfScrubbingSavesTheParameterFileAtMostOnceAMinute)
{
    // The board's own draw of 0.14 A is beyond a threshold of 0: a sample every second.
    ASSERT_EQ(parameter_Set_BatteryCurrentThreshold(0), PARAMETER_OK);
    metrics_Init();
    mInfoi_Scrubbing_Set(1);
    run_task_s(METRICS_SCRUB_DAY_SECONDS); // the day's scrub day is counted (and saved at once) first
    const int saves = notifications();
    run_task_s(3600);
    EXPECT_LE(notifications() - saves, 60);
    // The file lags at most a minute behind what was counted.
    const int32_t counted = METRICS_SCRUB_DAY_SECONDS + 3600;
    EXPECT_GE(parameter_Get_DischargingSamples(), counted - METRICS_SAVE_PERIOD_S);
    EXPECT_LT(parameter_Get_DischargingSamples(), counted);
    metrics_Save();
    EXPECT_EQ(parameter_Get_DischargingSamples(), counted);
    EXPECT_EQ(parameter_Get_DischargingVoltageSum(), counted * int32_t(power_Battery_Voltage()));
}

TEST_F(Metrics, NothingGatheredNothingSaved)
{
    ASSERT_EQ(parameter_Set_BatteryCurrentThreshold(1000), PARAMETER_OK);
    set_values(2500, 100);
    metrics_Battery_Extremes();
    metrics_Save();
    const int saves = notifications();
    metrics_Battery_Statistics(); // inside the threshold
    metrics_Battery_Extremes();   // nothing beyond the stored extremes
    metrics_Save();
    EXPECT_EQ(notifications(), saves);
}

TEST_F(Metrics, ASumResetFromOutsideIsAddedToNotOverwritten)
{
    ASSERT_EQ(parameter_Set_BatteryCurrentThreshold(5), PARAMETER_OK);
    set_values(2400, 300);
    metrics_Battery_Statistics();
    metrics_Battery_Extremes();
    metrics_Save();
    ASSERT_EQ(discharging(), (Sums{2400, 30, 1}));
    // The service tool clears the statistics between two saves.
    set_values(2500, 200);
    metrics_Battery_Statistics();
    for (auto set : {parameter_Set_DischargingVoltageSum, parameter_Set_DischargingCurrentSum,
                     parameter_Set_DischargingSamples, parameter_Set_MaxBatteryVoltage}) {
        ASSERT_EQ(set(0), PARAMETER_OK);
    }
    metrics_Battery_Extremes();
    metrics_Save();
    EXPECT_EQ(discharging(), (Sums{2500, 20, 1}));
    EXPECT_EQ(parameter_Get_MaxBatteryVoltage(), 2500);
    EXPECT_EQ(parameter_Get_MaxBatteryCurrent(), 30);
}

TEST_F(Metrics, SumsSurviveAnOrderlyEnd)
{
    const struct {
        const char *name;
        void (*end)();
    } ends[] = {
        {"SIGTERM", [] { main_SIGTERM_Handler(SIGTERM); }},
        {"key-on in standby", [] { app_Key_On_Exit(); }},
    };
    ASSERT_EQ(parameter_Set_BatteryCurrentThreshold(0), PARAMETER_OK);
    for (const auto &e : ends) {
        SCOPED_TRACE(e.name);
        for (auto set : {parameter_Set_DischargingVoltageSum, parameter_Set_DischargingCurrentSum,
                         parameter_Set_DischargingSamples, parameter_Set_MaxBatteryVoltage}) {
            ASSERT_EQ(set(0), PARAMETER_OK);
        }
        ASSERT_EQ(parameter_Set_LastShutdownExpected(false), PARAMETER_OK);
        metrics_Init();
        ChildRun child = run_logged_child([&e] {
            run_task_s(30); // less than a minute: nothing saved yet
            if (parameter_Get_DischargingSamples() != 0) {
                _exit(3);
            }
            e.end();
        });
        ASSERT_TRUE(WIFEXITED(child.status)) << child.log;
        EXPECT_EQ(WEXITSTATUS(child.status), 0) << child.log;
        parameter_Deinit();
        init(); // what the next start finds
        EXPECT_EQ(parameter_Get_DischargingSamples(), 30);
        EXPECT_EQ(parameter_Get_DischargingVoltageSum(), 30 * int32_t(power_Battery_Voltage()));
        EXPECT_EQ(parameter_Get_MaxBatteryVoltage(), int32_t(power_Battery_Voltage()));
        EXPECT_TRUE(parameter_Get_LastShutdownExpected());
    }
}

TEST_F(Metrics, ConnectivityFeedEveryThreeHundredSeconds)
{
    ASSERT_EQ(parameter_Set_CellSignalStrength(METRICS_SIGNAL_UNKNOWN), PARAMETER_OK);
    ASSERT_EQ(parameter_Set_EndpointConnected(""), PARAMETER_OK);
    ASSERT_EQ(parameter_Set_CellRegistrationStatus(parameter_CellRegistrationStatus_From_String("Unknown")),
              PARAMETER_OK);
    clock_Fake_Set_ns(300 * SECOND_NS);
    metrics_Connectivity_Histograms();
    EXPECT_EQ(total("cell_signal_strength"), 0) << "not before the system has been up more than 300 s";

    clock_Fake_Set_ns(301 * SECOND_NS);
    metrics_Connectivity_Histograms();
    metrics_Connectivity_Histograms();
    EXPECT_EQ(count("cell_signal_strength", 99), 1);
    EXPECT_EQ(total("cell_signal_good"), 0) << "an unknown signal has no time";
    EXPECT_EQ(count("cloud_endpoint_connected", 0), 1);
    EXPECT_EQ(total("cloud_endpoint_good"), 0);
    EXPECT_EQ(count("cell_registration_status", 4), 1);
    EXPECT_EQ(total("cell_registered"), 0);

    ASSERT_EQ(parameter_Set_CellSignalStrength(20), PARAMETER_OK);
    ASSERT_EQ(parameter_Set_EndpointConnected("hub-eu.example.net"), PARAMETER_OK);
    ASSERT_EQ(parameter_Set_CellRegistrationStatus(
                  parameter_CellRegistrationStatus_From_String("Registered, home network")),
              PARAMETER_OK);
    clock_Fake_Set_ns(601 * SECOND_NS);
    metrics_Connectivity_Histograms();
    EXPECT_EQ(total("cell_signal_strength"), 1) << "300 s after the last feed is not yet more than 300 s";

    clock_Fake_Set_ns(602 * SECOND_NS);
    const int before = local_hour();
    metrics_Connectivity_Histograms();
    const int after = local_hour();
    EXPECT_EQ(count("cell_signal_strength", 20), 1);
    EXPECT_EQ(count("cloud_endpoint_connected", 1), 1);
    EXPECT_EQ(count("cell_registration_status", 1), 1);
    for (const char *name : {"cell_signal_good", "cloud_endpoint_good", "cell_registered"}) {
        EXPECT_EQ(total(name), 1) << name;
        EXPECT_EQ(count(name, before) + (after != before ? count(name, after) : 0), 1) << name;
    }

    ASSERT_EQ(parameter_Set_CellRegistrationStatus(
                  parameter_CellRegistrationStatus_From_String("Registered, roaming")),
              PARAMETER_OK);
    clock_Fake_Set_ns(903 * SECOND_NS);
    metrics_Connectivity_Histograms();
    EXPECT_EQ(count("cell_registration_status", 5), 1);
    EXPECT_EQ(total("cell_registered"), 1) << "only the home network counts its hour";
}

} // namespace

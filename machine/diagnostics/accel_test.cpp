#include "accel.h"

#include "fxls8471.h"
#include "lsm6dsm.h"
#include "motion_test_support.h"

#include <cmath>
#include <cstdio>

namespace {

class AccelTest : public MotionTest {
protected:
    // Board-axes readings of the machine at rest with the default angles, in m/s².
    static constexpr float REST_Y = 4.6008f;
    static constexpr float REST_Z = 8.6529f;

    void init() { accel_Init(28, 0, -90); }

    void at(double seconds) { clock_Fake_Set_ns(static_cast<uint64_t>(std::llround(seconds * 1e9))); }

    // n fxls8471 scans of the machine at rest, with the given temperature byte.
    static std::string rest_scans(int n, int temperature = 20, int64_t first = 0)
    {
        std::string stream;
        for (int i = 0; i < n; ++i) {
            stream += fakeiio_Fxls8471_Scan(0, static_cast<int>(std::lround(REST_Y / 0.009577f)),
                                            static_cast<int>(std::lround(REST_Z / 0.009577f)), temperature, first + i);
        }
        return stream;
    }

    // One scan of the named part for an acceleration in machine axes (m/s²): the transpose of the
    // board-to-machine rotation takes it back to board axes.
    static std::string scan(const std::string &part, const float machine[3], int64_t timestamp)
    {
        const float *m = accel_Matrix();
        int counts[3];
        double scale = part == "fxls8471" ? 0.009577 : 0.004785;
        for (int i = 0; i < 3; ++i) {
            double board = m[0 * 3 + i] * machine[0] + m[1 * 3 + i] * machine[1] + m[2 * 3 + i] * machine[2];
            counts[i] = static_cast<int>(std::lround(board / scale));
        }
        if (part == "fxls8471") {
            return fakeiio_Fxls8471_Scan(counts[0], counts[1], counts[2], 20, timestamp);
        }
        return fakeiio_Lsm6dsm_Scan(counts[0], counts[1], counts[2], timestamp);
    }

    // ImpactDetected events in the served list, and whether one is active.
    int impacts(bool *active) const
    {
        std::string text = served();
        int count = 0;
        for (size_t at = text.find("\"ImpactDetected\""); at != std::string::npos;
             at = text.find("\"ImpactDetected\"", at + 1)) {
            ++count;
        }
        *active = text.find("\"IsActive\":true") != std::string::npos;
        return count;
    }

    // The filtered samples logged, as (x, y, z, timestamp).
    std::vector<std::vector<double>> logged_samples() const
    {
        std::vector<std::vector<double>> rows;
        for (const LogRecord &record : log.records()) {
            double x, y, z;
            long long t;
            if (record.priority == LOG_DEBUG &&
                std::sscanf(record.text.c_str(), "ACCEL_LPF_30HZ %lf,%lf,%lf,%lld", &x, &y, &z, &t) == 4) {
                rows.push_back({x, y, z, static_cast<double>(t)});
            }
        }
        return rows;
    }
};

TEST_F(AccelTest, DefaultAnglesRotateBoardAxesIntoMachineAxes)
{
    init();
    const float expected[9] = {0, 0.88295f, -0.46947f, -1, 0, 0, 0, 0.46947f, 0.88295f};
    for (int i = 0; i < 9; ++i) {
        EXPECT_NEAR(accel_Matrix()[i], expected[i], 0.000005) << i;
    }
    const struct {
        float board[3];
        float machine[3];
    } rows[] = {
        {{0, REST_Y, REST_Z}, {0, 0, 9.8f}},
        {{9.8f, 0, 0}, {0, -9.8f, 0}},
    };
    for (const auto &row : rows) {
        float machine[3] = {};
        accel_Matrix_Multiply(3, 3, 1, accel_Matrix(), row.board, machine);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(machine[i], row.machine[i], 0.0005) << i;
        }
    }
}

TEST_F(AccelTest, StoredZeroAnglesTakeTheDefaults)
{
    const struct {
        int32_t stored[3];
        int32_t after[3];
    } rows[] = {
        {{0, 0, 0}, {28, 0, -90}},
        {{15, 5, 0}, {15, 5, -90}},
        {{-3, 0, 45}, {-3, 0, 45}},
    };
    for (const auto &row : rows) {
        parameter_Set_BoardAngleXAxis(row.stored[0]);
        parameter_Set_BoardAngleYAxis(row.stored[1]);
        parameter_Set_BoardAngleZAxis(row.stored[2]);
        init();
        EXPECT_EQ(parameter_Get_BoardAngleXAxis(), row.after[0]);
        EXPECT_EQ(parameter_Get_BoardAngleYAxis(), row.after[1]);
        EXPECT_EQ(parameter_Get_BoardAngleZAxis(), row.after[2]);
        float matrix[9];
        accel_Rotation_Matrix(matrix, static_cast<float>(row.after[0]), static_cast<float>(row.after[1]),
                              static_cast<float>(row.after[2]));
        for (int i = 0; i < 9; ++i) {
            EXPECT_EQ(accel_Matrix()[i], matrix[i]);
        }
    }
}

TEST_F(AccelTest, TheAccelerometerIsPreferredToTheInertialModule)
{
    add_fxls8471();
    add(5, "lsm6dsm_accel", true);
    add(6, "lsm6dsm_gyro", true);
    add(7, "lsm6dsm_sign_motion", false);
    add(8, "lsm6dsm_temperature", false);
    init();
    EXPECT_EQ(parameter_Get_AccelerometerName(), "fxls8471");
    EXPECT_EQ(events.handed_out(), 1);
    init(); // set up once per process
    EXPECT_EQ(events.handed_out(), 1);
}

TEST_F(AccelTest, FailedDetectionIsRetriedAtTheNextSetUp)
{
    init();
    EXPECT_EQ(parameter_Get_AccelerometerName(), "read_failed");
    EXPECT_TRUE(log.contains(LOG_ERR, "could not open accelerometer"));
    EXPECT_TRUE(log.contains(LOG_INFO, "no accelerometer found"));
    accel_Process(); // nothing to read, nothing taken
    EXPECT_EQ(accel_Temperature(), -1.0f);

    add_lsm6dsm();
    init();
    EXPECT_EQ(parameter_Get_AccelerometerName(), "lsm6dsm");
    EXPECT_EQ(events.handed_out(), 1);
}

TEST_F(AccelTest, WithoutTelemetryNoPartIsSetUp)
{
    add_fxls8471();
    ASSERT_EQ(parameter_Set_Telemetry_Installed(false), PARAMETER_OK);
    init();
    EXPECT_EQ(parameter_Get_AccelerometerName(), "not_set");
    EXPECT_EQ(events.handed_out(), 0);
}

TEST_F(AccelTest, DeadbandCountsOnlyBeyondHalfAGravity)
{
    init();
    const accel_Sample_t samples[] = {
        {-4.95f, 0, 9.8f, 0}, // x counted, rounded to mm/s²
        {4.9f, 4.9f, 14.7f, 0}, // exactly on the deadband: nothing
        {0, -4.9f, 4.9f, 0},  // nothing
        {0, 5.0005f, 14.8f, 0}, // y and z counted; z keeps its gravity
        {0, 0, 0, 0},           // free fall: z counted as 0
        {12.3456f, 0, -3.0f, 0},
    };
    accel_Deadband_Histograms(samples, sizeof samples / sizeof samples[0]);
    EXPECT_EQ(binned("histomgr_Increment_AccelX_LPF_30"), (std::vector<int>{-4950, 12346}));
    EXPECT_EQ(binned("histomgr_Increment_AccelY_LPF_30"), (std::vector<int>{5001}));
    EXPECT_EQ(binned("histomgr_Increment_AccelZ_LPF_30"), (std::vector<int>{14800, 0, -3000}));
}

TEST_F(AccelTest, FilterStateCarriesAcrossSteps)
{
    FakeIioDevice &dev = add_fxls8471();
    ASSERT_EQ(parameter_Set_LogAccelerometerTimeSeriesData(true), PARAMETER_OK);
    init();
    ASSERT_TRUE(dev.feed(rest_scans(200)));
    accel_Process();
    ASSERT_TRUE(dev.feed(rest_scans(10, 20, 200)));
    accel_Process();
    std::vector<std::vector<double>> rows = logged_samples();
    ASSERT_EQ(rows.size(), 210u);
    // The filter starts from rest at zero and settles on gravity.
    EXPECT_LT(rows[0][2], 1.0);
    // At the part's 800 samples/s the single-precision filter keeps a few hundredths of m/s² of
    // rounding noise on a constant input.
    for (size_t i = 150; i < rows.size(); ++i) {
        EXPECT_NEAR(rows[i][0], 0.0, 0.011) << i;
        EXPECT_NEAR(rows[i][1], 0.0, 0.011) << i;
        EXPECT_NEAR(rows[i][2], 9.8, 0.06) << i; // no restart at the second step
        EXPECT_EQ(rows[i][3], static_cast<double>(i));
    }
    // Settled rest is inside every deadband, and the start-up ramp from the zero state is not
    // counted.
    EXPECT_TRUE(binned("histomgr_Increment_AccelX_LPF_30").empty());
    EXPECT_TRUE(binned("histomgr_Increment_AccelZ_LPF_30").empty());
}

// A machine at rest counts nothing, on either part, after the first set-up and after every later
// one (each entry to normal or charge mode restarts the filter from zero).
TEST_F(AccelTest, RestCountsNothingWhileTheFilterSettles)
{
    for (const char *part : {"fxls8471", "lsm6dsm"}) {
        SCOPED_TRACE(part);
        accel_Deinit();
        devices.resize(1);
        bool fxls = std::string(part) == "fxls8471";
        FakeIioDevice &dev = fxls ? add_fxls8471() : add_lsm6dsm();
        for (int entry = 0; entry < 3; ++entry) {
            init();
            ASSERT_EQ(parameter_Get_AccelerometerName(), part);
            log.clear();
            int64_t timestamp = 0;
            for (int step = 0; step < 10; ++step) {
                std::string scans;
                std::string gyro;
                for (int i = 0; i < 100; ++i, ++timestamp) {
                    const float rest[3] = {0, 0, 9.8f};
                    scans += scan(part, rest, timestamp);
                    gyro += fakeiio_Lsm6dsm_Scan(0, 0, 0, timestamp);
                }
                ASSERT_TRUE(dev.feed(scans));
                if (!fxls) {
                    ASSERT_TRUE(device(2).feed(gyro));
                }
                accel_Process();
            }
            for (const char *increment :
                 {"histomgr_Increment_AccelX_LPF_30", "histomgr_Increment_AccelY_LPF_30",
                  "histomgr_Increment_AccelZ_LPF_30", "histomgr_Increment_DisturbanceX",
                  "histomgr_Increment_DisturbanceY", "histomgr_Increment_DisturbanceZ"}) {
                EXPECT_TRUE(binned(increment).empty()) << increment << " at entry " << entry;
            }
            // The settling samples are kept out of the disturbance window too.
            int rate = fxls ? FXLS8471_SAMPLE_RATE : LSM6DSM_SAMPLE_RATE;
            EXPECT_EQ(accel_Window_Position(), (1000 - rate * ACCEL_SETTLE_MS / 1000) % 400);
        }
    }
}

// The low-pass is designed for the rate the fitted part runs at: a steady sine along the machine's
// x axis comes out with the gain of a sixth-order Butterworth of 30 Hz at that rate, 1/sqrt(2) at
// 30 Hz on both parts.
TEST_F(AccelTest, FilterCutsOffAtThirtyHertzOnEitherPart)
{
    const double pi = 3.14159265358979323846;
    const double amplitude = 2.0 * 9.8;
    const struct {
        const char *part;
        int rate;
        double hz;
    } rows[] = {
        {"fxls8471", FXLS8471_SAMPLE_RATE, 30}, {"lsm6dsm", LSM6DSM_SAMPLE_RATE, 30},
        {"fxls8471", FXLS8471_SAMPLE_RATE, 10}, {"lsm6dsm", LSM6DSM_SAMPLE_RATE, 10},
        {"fxls8471", FXLS8471_SAMPLE_RATE, 45}, {"lsm6dsm", LSM6DSM_SAMPLE_RATE, 45},
    };
    ASSERT_EQ(parameter_Set_LogAccelerometerTimeSeriesData(true), PARAMETER_OK);
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.part) + " " + std::to_string(row.hz) + " Hz");
        accel_Deinit();
        devices.resize(1);
        bool fxls = std::string(row.part) == "fxls8471";
        FakeIioDevice &dev = fxls ? add_fxls8471() : add_lsm6dsm();
        init();
        ASSERT_EQ(parameter_Get_AccelerometerName(), row.part);
        log.clear();
        // Two seconds of the sine, a tenth of a second per step.
        for (int k = 0; k < 2 * row.rate;) {
            std::string scans;
            std::string gyro;
            for (int end = k + row.rate / 10; k < end; ++k) {
                const float machine[3] = {
                    static_cast<float>(amplitude * std::sin(2.0 * pi * row.hz * k / row.rate)), 0, 9.8f};
                scans += scan(row.part, machine, k);
                gyro += fakeiio_Lsm6dsm_Scan(0, 0, 0, k);
            }
            ASSERT_TRUE(dev.feed(scans));
            if (!fxls) {
                ASSERT_TRUE(device(2).feed(gyro));
            }
            accel_Process();
        }
        std::vector<std::vector<double>> rows_logged = logged_samples();
        ASSERT_GE(rows_logged.size(), static_cast<size_t>(row.rate));
        // The last second holds whole periods: the amplitude is sqrt(2) times the RMS.
        double sum = 0;
        for (size_t i = rows_logged.size() - static_cast<size_t>(row.rate); i < rows_logged.size(); ++i) {
            sum += rows_logged[i][0] * rows_logged[i][0];
        }
        double gain = std::sqrt(2.0 * sum / row.rate) / amplitude;
        double ratio = std::tan(pi * row.hz / row.rate) / std::tan(pi * 30.0 / row.rate);
        EXPECT_NEAR(gain, 1.0 / std::sqrt(1.0 + std::pow(ratio, 12)), 0.01);
    }
}

TEST_F(AccelTest, WindowsCompleteEveryFourHundredSamples)
{
    FakeIioDevice &dev = add_fxls8471();
    init();
    // The samples of the filter's settling after the set-up stay out of the window.
    const int settling = FXLS8471_SAMPLE_RATE * ACCEL_SETTLE_MS / 1000;
    const struct {
        int scans;
        int position;
    } steps[] = {{settling, 0}, {256, 256}, {256, 112}, {0, 112}, {256, 368}, {232, 200}};
    int64_t first = 0;
    for (const auto &step : steps) {
        ASSERT_TRUE(dev.feed(rest_scans(step.scans, 20, first)));
        first += step.scans;
        accel_Process();
        EXPECT_EQ(accel_Window_Position(), step.position) << first;
    }
    init(); // a new set-up discards the partly filled window
    EXPECT_EQ(accel_Window_Position(), 0);
}

TEST_F(AccelTest, DisturbancesGoIntoTheHistogramsOneWindowLater)
{
    init();
    // Crests count where they stand out of the crests around them: small ripples on each side.
    std::vector<accel_Sample_t> window(400, accel_Sample_t{0, 0, 9.8f, 0});
    for (int ripple : {50, 150, 350}) {
        window[ripple].x = 0.3f * 9.8f;
    }
    window[100].x = 2.1f * 9.8f; // an upward crest of 2.1 g
    window[300].x = 9.0f * 9.8f; // beyond the range: the top row, into the histogram's top bin
    window[180].y = window[220].y = -0.2f * 9.8f;
    window[200].y = -1.1f * 9.8f; // a downward crest of 1.1 g
    accel_Disturbance_Window(window.data(), 400);
    EXPECT_TRUE(binned("histomgr_Increment_DisturbanceX").empty()); // judged with the next window
    std::vector<accel_Sample_t> rest(400, accel_Sample_t{0, 0, 9.8f, 0});
    accel_Disturbance_Window(rest.data(), 400);
    EXPECT_EQ(binned("histomgr_Increment_DisturbanceX"), (std::vector<int>{2250, 8250}));
    EXPECT_FALSE(log.contains(LOG_DEBUG, "histomgr_Increment_DisturbanceX: domain error"));
    EXPECT_EQ(binned("histomgr_Increment_DisturbanceY"), (std::vector<int>{-1250}));
    EXPECT_TRUE(binned("histomgr_Increment_DisturbanceZ").empty());
}

TEST_F(AccelTest, ImpactRunsUntilASecondWithoutEvents)
{
    add_fxls8471();
    init();
    const struct {
        double time;
        int modifier; // 0: no event in this step
        bool active;
    } steps[] = {
        {1010.2, 1, true}, {1010.9, 3, true}, {1011.5, 2, true}, {1012.9, 0, true}, {1013.0, 0, false},
    };
    for (const auto &step : steps) {
        if (step.modifier != 0) {
            events.push(fakeiio_Event(3, step.modifier, 1, 0));
        }
        at(step.time);
        accel_Process();
        bool active = false;
        EXPECT_EQ(impacts(&active), 1) << step.time;
        EXPECT_EQ(active, step.active) << step.time;
    }
    // One event, carrying the axes of the step that started it.
    EXPECT_NE(served().find(R"("Level":"Low","Details":{"X":"8192","Y":"0","Z":"0"})"), std::string::npos)
        << served();
}

TEST_F(AccelTest, SamplesAreLoggedWhileAnImpactRuns)
{
    FakeIioDevice &dev = add_fxls8471();
    init();
    ASSERT_TRUE(dev.feed(rest_scans(5)));
    accel_Process();
    EXPECT_TRUE(logged_samples().empty());
    events.push(fakeiio_Event(3, 1, 1, 0));
    at(1000.5);
    accel_Process(); // takes the event after this step's samples
    ASSERT_TRUE(dev.feed(rest_scans(5)));
    at(1001.0);
    accel_Process();
    EXPECT_EQ(logged_samples().size(), 5u);
    at(1002.0);
    accel_Process(); // stops the impact
    ASSERT_TRUE(dev.feed(rest_scans(5)));
    accel_Process();
    EXPECT_EQ(logged_samples().size(), 5u);
}

TEST_F(AccelTest, ZeroThresholdInertialModuleReportsNoAxes)
{
    ASSERT_EQ(parameter_Set_ImpactDetectionThreshold(0), PARAMETER_OK);
    add_lsm6dsm();
    init();
    EXPECT_EQ(device(1).get("events/in_accel_mag_rising_value"), "63");
    events.push(fakeiio_Event(3, 2, 1, 0));
    accel_Process();
    EXPECT_NE(served().find(R"("Details":{"X":"0","Y":"0","Z":"0"})"), std::string::npos) << served();
}

TEST_F(AccelTest, TemperatureWindows)
{
    FakeIioDevice &dev = add_fxls8471();
    ASSERT_EQ(parameter_Set_LogTemperatureTimeSeriesData(true), PARAMETER_OK);
    ASSERT_EQ(parameter_Set_TemperatureSamplingPeriod(1), PARAMETER_OK);
    ASSERT_EQ(parameter_Set_TemperatureSampleCount(2), PARAMETER_OK);
    const struct {
        int32_t offset_mdeg;
        int bytes[2];
        const char *line;
        int value;
    } rows[] = {
        {100, {23, 23}, "TEMP +22.90C,+22.90C,+22.90C", 22},
        {0, {0, -1}, "TEMP -1.00C,+0.00C,-0.50C", 0},
        {0, {-1, -3}, "TEMP -3.00C,-1.00C,-2.00C", -2}, // the true negative maximum
        {-2500, {10, 20}, "TEMP +12.50C,+22.50C,+17.50C", 17},
    };
    double now = 1000.0;
    for (const auto &row : rows) {
        ASSERT_EQ(parameter_Set_TemperatureOffset(row.offset_mdeg), PARAMETER_OK);
        init();
        log.clear();
        for (int byte : row.bytes) {
            ASSERT_TRUE(dev.feed(rest_scans(1, byte)));
            at(now);
            accel_Process();
            accel_Process(); // within the same second: no second sample
            now += 1.0;
        }
        EXPECT_TRUE(log.contains(LOG_INFO, row.line)) << row.line;
        EXPECT_EQ(binned("histomgr_Increment_Temperature"), std::vector<int>{row.value}) << row.line;
    }
    EXPECT_FLOAT_EQ(accel_Temperature(), 20.0f); // the offset is not applied
}

TEST_F(AccelTest, TemperatureSampleCountIsLimitedToTheStore)
{
    add_fxls8471();
    ASSERT_EQ(parameter_Set_LogTemperatureTimeSeriesData(true), PARAMETER_OK);
    ASSERT_EQ(parameter_Set_TemperatureSamplingPeriod(2), PARAMETER_OK);
    ASSERT_EQ(parameter_Set_TemperatureSampleCount(40), PARAMETER_OK);
    ASSERT_EQ(parameter_Set_TemperatureOffset(0), PARAMETER_OK);
    init(); // no part temperature read yet: every sample is 0
    for (int i = 0; i < 15; ++i) {
        EXPECT_TRUE(binned("histomgr_Increment_Temperature").empty()) << i;
        at(1000.0 + 2 * i);
        accel_Process();
        accel_Process();
    }
    EXPECT_EQ(binned("histomgr_Increment_Temperature"), std::vector<int>{0});
    EXPECT_TRUE(log.contains(LOG_INFO, "TEMP +0.00C,+0.00C,+0.00C"));
}

TEST_F(AccelTest, TemperatureWithoutAPartOrWhenDisabled)
{
    ASSERT_EQ(parameter_Set_TemperatureSamplingPeriod(1), PARAMETER_OK);
    ASSERT_EQ(parameter_Set_TemperatureSampleCount(1), PARAMETER_OK);
    ASSERT_EQ(parameter_Set_TemperatureOffset(500), PARAMETER_OK);
    init(); // disabled
    accel_Process();
    EXPECT_TRUE(binned("histomgr_Increment_Temperature").empty());

    ASSERT_EQ(parameter_Set_LogTemperatureTimeSeriesData(true), PARAMETER_OK);
    init(); // enabled, no part
    accel_Process();
    EXPECT_TRUE(log.contains(LOG_INFO, "TEMP -1.50C,-1.50C,-1.50C"));
    EXPECT_EQ(binned("histomgr_Increment_Temperature"), std::vector<int>{-1});
}

} // namespace

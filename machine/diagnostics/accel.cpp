/*
 * Moves each batch of samples from the driver through rotation and filtering into the histograms,
 * with accel_Process driving the steps. accel_Init has to come first: it sets the matrix, the
 * sampling rate and the array wrappers, and without them the sample steps are skipped. The filter
 * state, the settling countdown and the partly filled window live in file-level variables between
 * calls, so batches must pass once and in order. The 3 x 3 matrix is row-major, while sample
 * blocks, states and counts are stored column by column, one column per axis. Impact timing goes
 * on even when a batch is empty.
 */
#include "accel.h"

#include "accdsp.h"
#include "clock.h"
#include "disturbance.h"
#include "eventmgr.h"
#include "fxls8471.h"
#include "histomgr.h"
#include "log.h"
#include "lowpass.h"
#include "lsm6dsm.h"
#include "parameter_accessors.h"

#include <cfloat>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

namespace {

constexpr uint64_t NS_PER_S = 1000000000ull;
// Serves both as the filter order and as the number of states per axis.
constexpr int FILTER_STATES = 6;
constexpr int AXES = 3;
constexpr int WINDOW = 400;          // window length of the disturbance counting
constexpr int COUNT_ROWS = 69;       // 2 * 8.5 / 0.25 + 1 amplitude rows
constexpr int TEMPERATURE_STORE = 15; // sample store of the temperature statistics
constexpr float GRAVITY = 9.8f;
constexpr float CUTOFF_HZ = 30.0f;
// The histograms' top disturbance bin [8250, 8500) mg: the top amplitude row (beyond 8.25 g, every
// disturbance of 8.5 g or more) would otherwise land on their excluded upper edge.
constexpr int32_t DISTURBANCE_TOP_BIN_MG = 8250;

enum Part { PART_NONE, PART_FXLS8471, PART_LSM6DSM };

float matrix[9];

// The fitted part's sampling rate, for which the filter is designed.
int sample_rate = 0;
// Filtered samples still to pass after accel_Init before the output counts in the histograms: the
// filter starts from a zero state and needs them to settle on the real signal.
int settle_remaining = 0;

// The filter reads its start state from one buffer and writes the end state to the other; the two
// pointers then trade places after each block.
float state_a[FILTER_STATES * AXES];
float state_b[FILTER_STATES * AXES];
accdsp_Array_t *state_current = nullptr;
accdsp_Array_t *state_next = nullptr;

float window[WINDOW * AXES];
float history[2 * WINDOW * AXES];
float base_counts[COUNT_ROWS * AXES];
float counts[COUNT_ROWS * AXES];
accdsp_Array_t *window_array = nullptr;
accdsp_Array_t *history_array = nullptr;
accdsp_Array_t *base_counts_array = nullptr;
accdsp_Array_t *counts_array = nullptr;
int window_position = 0;

bool log_samples = false;
bool log_temperature = false;
bool part_detected = false;

bool impact_active = false;
uint64_t impact_ns = 0;

// The extremes start at the opposite ends of the float range, so the first sample replaces both.
struct Temperature_Statistics {
    float offset = 0.0f;
    int32_t period_s = 60;
    int32_t sample_count = TEMPERATURE_STORE;
    uint64_t last_sample_ns = 0;
    int index = 0;
    float samples[TEMPERATURE_STORE] = {};
    float minimum = FLT_MAX;
    float maximum = -FLT_MAX;
};
Temperature_Statistics temperature;

// The name parameter is read again on each call, whereas sample_rate keeps the value from the last
// accel_Init. A changed name therefore needs a new accel_Init before the filter design matches the
// part.
Part named_part()
{
    std::string name = parameter_Get_AccelerometerName();
    if (name == "fxls8471") {
        return PART_FXLS8471;
    }
    if (name == "lsm6dsm") {
        return PART_LSM6DSM;
    }
    return PART_NONE;
}

// Clearing the pointer makes a second call harmless, and it is also what the null checks in the
// sample steps rely on.
void destroy(accdsp_Array_t **array)
{
    if (*array != nullptr) {
        accdsp_Array_Destroy(*array);
        *array = nullptr;
    }
}

void destroy_wrappers()
{
    destroy(&state_current);
    destroy(&state_next);
    destroy(&window_array);
    destroy(&history_array);
    destroy(&base_counts_array);
    destroy(&counts_array);
}

// A stored angle of 0 takes the default.
int32_t board_angle(int32_t (*get)(), parameter_Result_t (*set)(int32_t), int default_angle)
{
    if (get() == 0) {
        set(default_angle);
    }
    // Read back from the store, so the caller gets what the parameter now holds and not simply the
    // default.
    return get();
}

void detect_part()
{
    // The second driver is tried only if the first reports failure. When both fail, part_detected
    // stays false, so a later accel_Init probes again, and the name written matches no part, which
    // gives a sampling rate of 0.
    if (fxls8471_Init() == 0) {
        part_detected = true;
        parameter_Set_AccelerometerName("fxls8471");
    } else if (lsm6dsm_Init() == 0) {
        part_detected = true;
        parameter_Set_AccelerometerName("lsm6dsm");
    } else {
        parameter_Set_AccelerometerName("read_failed");
    }
}

int part_sample_rate(Part part)
{
    switch (part) {
    case PART_FXLS8471:
        return FXLS8471_SAMPLE_RATE;
    case PART_LSM6DSM:
        return LSM6DSM_SAMPLE_RATE;
    default:
        return 0;
    }
}

int32_t round_mm(float value)
{
    // Converts m/s² to whole mm/s², with halves rounded away from zero: -5.25 becomes -5250.
    return static_cast<int32_t>(std::lround(value * 1000.0f));
}

} // namespace

void accel_Matrix_Multiply(int rows, int inner, int cols, const float *a, const float *b, float *result)
{
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            for (int k = 0; k < inner; ++k) {
                // Adds to what result already holds, so callers must zero it first. It must not
                // overlap a or b, which are still being read.
                result[r * cols + c] += a[r * inner + k] * b[k * cols + c];
            }
        }
    }
}

void accel_Matrix_Transpose(int rows, int cols, const float *source, float *destination)
{
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            // Source and destination must be separate buffers, or elements would be overwritten
            // before they are read.
            destination[c * rows + r] = source[r * cols + c];
        }
    }
}

void accel_Rotation_Matrix(float *out, float x_degrees, float y_degrees, float z_degrees)
{
    const double pi = 3.14159265358979323846;
    float a = static_cast<float>(x_degrees * pi / 180.0);
    float b = static_cast<float>(y_degrees * pi / 180.0);
    float c = static_cast<float>(z_degrees * pi / 180.0);
    const float rx[9] = {1, 0, 0, 0, std::cos(a), std::sin(a), 0, -std::sin(a), std::cos(a)};
    const float ry[9] = {std::cos(b), 0, -std::sin(b), 0, 1, 0, std::sin(b), 0, std::cos(b)};
    const float rz[9] = {std::cos(c), std::sin(c), 0, -std::sin(c), std::cos(c), 0, 0, 0, 1};
    float t1[9] = {};
    float t2[9] = {};
    accel_Matrix_Multiply(3, 3, 3, rx, ry, t1);
    accel_Matrix_Multiply(3, 3, 3, t1, rz, t2);
    // The output is the transpose of rx * ry * rz. For angles 0, 0, -90 it maps a board vector (x,
    // y, z) to (y, -x, z), apart from rounding.
    accel_Matrix_Transpose(3, 3, t2, out);
}

void accel_Init(int default_x, int default_y, int default_z)
{
    log_samples = parameter_Get_LogAccelerometerTimeSeriesData();
    log_temperature = parameter_Get_LogTemperatureTimeSeriesData();

    int32_t x = board_angle(parameter_Get_BoardAngleXAxis, parameter_Set_BoardAngleXAxis, default_x);
    int32_t y = board_angle(parameter_Get_BoardAngleYAxis, parameter_Set_BoardAngleYAxis, default_y);
    int32_t z = board_angle(parameter_Get_BoardAngleZAxis, parameter_Set_BoardAngleZAxis, default_z);
    accel_Rotation_Matrix(matrix, static_cast<float>(x), static_cast<float>(y), static_cast<float>(z));

    // The name set by an earlier detection is used as it stands when this block is skipped.
    if (parameter_Get_Telemetry_Installed() && !part_detected) {
        detect_part();
    }

    sample_rate = part_sample_rate(named_part());
    // At a rate of 400 samples per second, 100 ms would make 40 samples to drop.
    settle_remaining = sample_rate * ACCEL_SETTLE_MS / 1000;

    temperature.offset = static_cast<float>(parameter_Get_TemperatureOffset()) / 1000.0f;
    temperature.period_s = parameter_Get_TemperatureSamplingPeriod();
    // The store has 15 places: a larger count is limited to it so nothing is written past it.
    int32_t count = parameter_Get_TemperatureSampleCount();
    // The lower limit of 1 also keeps the mean from dividing by zero: 0 becomes 1, and 20 becomes
    // 15.
    temperature.sample_count = count < 1 ? 1 : (count > TEMPERATURE_STORE ? TEMPERATURE_STORE : count);

    // Wrappers from an earlier accel_Init are released first, or they would leak. The temperature
    // samples taken so far and a running impact are not reset here and carry on.
    destroy_wrappers();
    std::memset(state_a, 0, sizeof state_a);
    std::memset(state_b, 0, sizeof state_b);
    state_current = accdsp_Array_Wrap(state_a, FILTER_STATES, AXES);
    state_next = accdsp_Array_Wrap(state_b, FILTER_STATES, AXES);

    std::memset(window, 0, sizeof window);
    std::memset(history, 0, sizeof history);
    std::memset(base_counts, 0, sizeof base_counts);
    std::memset(counts, 0, sizeof counts);
    window_array = accdsp_Array_Wrap(window, WINDOW, AXES);
    history_array = accdsp_Array_Wrap(history, 2 * WINDOW, AXES);
    base_counts_array = accdsp_Array_Wrap(base_counts, COUNT_ROWS, AXES);
    counts_array = accdsp_Array_Wrap(counts, COUNT_ROWS, AXES);
    window_position = 0;
}

void accel_Rotate_Filter(const accel_Sample_t *raw, accel_Sample_t *filtered, int count)
{
    // On this early return filtered is left unwritten, which is why accel_Process tests the same
    // state and rate before it uses the result. The upper limit protects the two local buffers.
    if (count <= 0 || count > ACCEL_STEP_SAMPLES || state_current == nullptr || sample_rate <= 0) {
        return;
    }
    float input[ACCEL_STEP_SAMPLES * AXES];
    float output[ACCEL_STEP_SAMPLES * AXES];
    accdsp_Array_t *x = accdsp_Array_Wrap(input, count, AXES);
    accdsp_Array_t *y = accdsp_Array_Wrap(output, count, AXES);
    for (int i = 0; i < count; ++i) {
        const float board[3] = {raw[i].x, raw[i].y, raw[i].z};
        float machine[3] = {};
        accel_Matrix_Multiply(3, 3, 1, matrix, board, machine);
        // One column per axis: with count = 4, the Y value of sample 1 goes to input[5].
        input[i] = machine[0];
        input[count + i] = machine[1];
        input[2 * count + i] = machine[2];
    }
    accdsp_Lowpass_Filter(x, state_current, static_cast<float>(FILTER_STATES), CUTOFF_HZ,
                          static_cast<float>(sample_rate), y, state_next);
    // The end state of this block becomes the start state of the next. Without the swap each block
    // would start from the same old state.
    std::swap(state_current, state_next);
    for (int i = 0; i < count; ++i) {
        filtered[i] = {output[i], output[count + i], output[2 * count + i], raw[i].timestamp};
    }
    accdsp_Array_Destroy(x);
    accdsp_Array_Destroy(y);
}

void accel_Log_Samples(const accel_Sample_t *samples, int count)
{
    for (int i = 0; i < count; ++i) {
        log_Syslog(LOG_DEBUG, "ACCEL_LPF_30HZ %+2.2f,%+2.2f,%+2.2f,%lld", samples[i].x, samples[i].y,
                   samples[i].z, static_cast<long long>(samples[i].timestamp));
    }
}

void accel_Deadband_Histograms(const accel_Sample_t *samples, int count)
{
    const float deadband = GRAVITY / 2.0f;
    for (int i = 0; i < count; ++i) {
        if (std::fabs(samples[i].x) > deadband) {
            histomgr_Increment_AccelX_LPF_30(round_mm(samples[i].x));
        }
        if (std::fabs(samples[i].y) > deadband) {
            histomgr_Increment_AccelY_LPF_30(round_mm(samples[i].y));
        }
        // Gravity is removed only for the comparison, and the recorded value still contains it.
        // 15.0 differs from 9.8 by 5.2 and is recorded as 15000, while 5.0 differs by 4.8 and is
        // passed over. NaN fails all three comparisons and so never reaches the rounding.
        if (std::fabs(samples[i].z - GRAVITY) > deadband) {
            histomgr_Increment_AccelZ_LPF_30(round_mm(samples[i].z));
        }
    }
}

void accel_Disturbance_Window(const accel_Sample_t *samples, int count)
{
    if (window_array == nullptr) {
        return;
    }
    for (int i = 0; i < count; ++i) {
        window[window_position] = samples[i].x / GRAVITY;
        window[WINDOW + window_position] = samples[i].y / GRAVITY;
        window[2 * WINDOW + window_position] = samples[i].z / GRAVITY;
        // A partly filled window waits for the next call. Two batches of 256 complete one window
        // after 144 samples of the second and leave 112 in the next. The count must run before new
        // samples overwrite the old ones.
        if (++window_position == WINDOW) {
            window_position = 0;
            accdsp_Disturbance_Count(window_array, history_array, base_counts_array, counts_array, 0.25f,
                                     8.5f, 0.5f);
            accel_Disturbance_Histograms();
        }
    }
}

void accel_Disturbance_Histograms()
{
    void (*const increments[AXES])(int32_t) = {histomgr_Increment_DisturbanceX, histomgr_Increment_DisturbanceY,
                                               histomgr_Increment_DisturbanceZ};
    for (int row = 0; row < COUNT_ROWS; ++row) {
        // Row 0 is -8500 mg, row 34 is 0 and row 67 is 8250; row 68 would be 8500 and is lowered
        // to 8250 too.
        int32_t value = std::min(250 * row - 8500, DISTURBANCE_TOP_BIN_MG);
        for (int axis = 0; axis < AXES; ++axis) {
            // Taken by reference, so the counts are used up here and a second call without a new
            // window adds nothing.
            float &count = counts[axis * COUNT_ROWS + row];
            while (count > 0.0f) {
                increments[axis](value);
                count -= 1.0f;
            }
        }
    }
}

void accel_Temperature_Step()
{
    uint64_t now = clock_Monotonic_ns();
    // Compares whole seconds, so the real gap can be almost a second short: after a sample at 10.9
    // s with a period of 60, the next is due at 70.0 s. With last_sample_ns still 0, the first
    // sample waits until the clock itself has reached the period.
    if (static_cast<int64_t>(now / NS_PER_S) - static_cast<int64_t>(temperature.last_sample_ns / NS_PER_S) >=
        temperature.period_s) {
        float t = accel_Temperature() - temperature.offset;
        if (t > temperature.maximum) {
            temperature.maximum = t;
        }
        if (t < temperature.minimum) {
            temperature.minimum = t;
        }
        if (temperature.index < TEMPERATURE_STORE) {
            temperature.samples[temperature.index] = t;
        }
        temperature.last_sample_ns = clock_Monotonic_ns();
        ++temperature.index;
    }
    // ">=": a count lowered by a later accel_Init below the samples already taken closes the
    // window at once instead of running the index past the store.
    if (temperature.index >= temperature.sample_count) {
        float sum = 0.0f;
        // Averages the first sample_count values only. If the count drops from 15 to 5 with ten
        // samples taken, the mean covers five, while the minimum and maximum cover all ten.
        for (int i = 0; i < temperature.sample_count; ++i) {
            sum += temperature.samples[i];
        }
        float mean = sum / static_cast<float>(temperature.sample_count);
        log_Syslog(LOG_INFO, "TEMP %+2.2fC,%+2.2fC,%+2.2fC", temperature.minimum, temperature.maximum, mean);
        // The cast cuts toward zero, so a mean of 24.9 is counted as 24 and -0.5 as 0.
        histomgr_Increment_Temperature(static_cast<int32_t>(mean));
        temperature.minimum = FLT_MAX;
        temperature.maximum = -FLT_MAX;
        temperature.index = 0;
    }
}

float accel_Temperature()
{
    switch (named_part()) {
    case PART_FXLS8471:
        return fxls8471_Temperature();
    case PART_LSM6DSM:
        return lsm6dsm_Temperature();
    default:
        return -1.0f;
    }
}

void accel_Process()
{
    uint8_t flag_x = 0;
    uint8_t flag_y = 0;
    uint8_t flag_z = 0;
    accel_Sample_t raw[ACCEL_STEP_SAMPLES];
    accel_Sample_t gyro[ACCEL_STEP_SAMPLES] = {};
    int count = 0;
    Part part = named_part();
    if (part == PART_FXLS8471) {
        count = fxls8471_Read_Samples(raw, ACCEL_STEP_SAMPLES);
    } else if (part == PART_LSM6DSM) {
        count = lsm6dsm_Read_Samples(raw, gyro, ACCEL_STEP_SAMPLES);
    }
    // A count of zero or below skips the sample work, but the temperature and event steps further
    // down still run.
    if (count > 0 && state_current != nullptr && sample_rate > 0) {
        accel_Sample_t filtered[ACCEL_STEP_SAMPLES];
        accel_Rotate_Filter(raw, filtered, count);
        if (log_samples || impact_active) {
            accel_Log_Samples(filtered, count);
        }
        // Settling samples are filtered and may be logged, but stay out of the histograms. With 40
        // left and batches of 25, the first batch is dropped whole; the second loses 15 and
        // contributes 10.
        int settling = std::min(settle_remaining, count);
        settle_remaining -= settling;
        accel_Deadband_Histograms(filtered + settling, count - settling);
        accel_Disturbance_Window(filtered + settling, count - settling);
    }
    if (log_temperature) {
        accel_Temperature_Step();
    }

    int taken = 0;
    part = named_part();
    if (part == PART_FXLS8471) {
        taken = fxls8471_Check_Event(&flag_x, &flag_y, &flag_z);
    } else if (part == PART_LSM6DSM) {
        taken = lsm6dsm_Check_Event(&flag_x, &flag_y, &flag_z);
    }
    if (taken == 1) {
        // Each new event restarts the time, even during a running impact, so repeated events
        // prolong one impact instead of starting another.
        impact_ns = clock_Monotonic_ns();
        if (!impact_active) {
            int32_t threshold = parameter_Get_ImpactDetectionThreshold();
            eventmgr_Start_Impact_Detected(flag_x ? threshold : 0, flag_y ? threshold : 0,
                                           flag_z ? threshold : 0, false);
            impact_active = true;
        }
    }
    // Counted in whole seconds: an event at 10.1 s or at 10.9 s ends at the first step from 12.0 s
    // on, so an impact lasts between one and two seconds after its last event, plus the wait for
    // that step.
    if (impact_active && clock_Monotonic_ns() / NS_PER_S > impact_ns / NS_PER_S + 1) {
        eventmgr_Stop_Impact_Detected();
        impact_active = false;
    }
}

const float *accel_Matrix()
{
    return matrix;
}

int accel_Window_Position()
{
    return window_position;
}

void accel_Deinit()
{
    // With the wrappers gone and the rate at 0, the filter and window steps return at once until
    // accel_Init runs again, which also clears the sample buffers.
    destroy_wrappers();
    fxls8471_Deinit();
    lsm6dsm_Deinit();
    std::memset(matrix, 0, sizeof matrix);
    sample_rate = 0;
    settle_remaining = 0;
    window_position = 0;
    log_samples = false;
    log_temperature = false;
    part_detected = false;
    impact_active = false;
    impact_ns = 0;
    temperature = Temperature_Statistics{};
}

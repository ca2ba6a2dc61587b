// accel_replay: feeds a synthetic motion stream through the real sensor drivers and motion
// processing on a fake IIO sensor under a temporary board root, and prints what the machine would
// record: the histogram export (without its wall-clock "time" members, so that runs compare) and
// one line per ImpactDetected event.
//
//   accel_replay [fxls8471|lsm6dsm] [impact threshold in mg]
//   accel_replay fxls8471|lsm6dsm response
//
// The stream, in machine axes, stepped every 50 ms on the fake clock: 2 s at rest (1 g up), a
// 2 g bump upwards lasting 100 ms, rest, an impact at 4 s (a 10 ms spike of 6 g forward and the
// part's x-axis threshold event), rest until 10 s. The board temperature reads 23 °C on the
// fxls8471 and 27 °C on the lsm6dsm; a temperature value is recorded every 5 s.
//
// "response" measures the 30 Hz low-pass as the part's samples go through it: for each whole
// frequency from 1 Hz to 100 Hz (or just below half the part's rate), a fresh set-up and 2 s of a 2 g sine
// along the machine's x axis, the gain being the filtered amplitude (from the RMS of the last
// second, whole periods) over the input's. It prints the gains at a few frequencies and the
// cut-off, where the gain falls through 1/sqrt(2) (interpolated between whole frequencies).
#include "accel.h"
#include "clock.h"
#include "event.h"
#include "eventmgr.h"
#include "fakeiio.h"
#include "histomgr.h"
#include "json.h"
#include "parameter.h"
#include "parameter_accessors.h"
#include "testsupport.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double G = 9.8;
constexpr uint64_t START_NS = 1000ull * 1000000000ull;
constexpr double STEP_S = 0.05;
constexpr double END_S = 10.0;
constexpr double BUMP_START_S = 2.0, BUMP_LENGTH_S = 0.1, BUMP_G = 2.0;
constexpr double IMPACT_START_S = 4.0, IMPACT_LENGTH_S = 0.01, IMPACT_G = 6.0;
constexpr double SINE_G = 2.0;
constexpr double SINE_SECONDS = 2.0;
constexpr int SWEEP_TOP_HZ = 100;

struct Sensor {
    const char *part;
    double rate_hz;
    double scale; // m/s² per count, as the driver's set-up writes it
    int limit;    // largest count of an axis
};

// Machine-axes acceleration in m/s² at time t.
void machine_acceleration(double t, double out[3])
{
    out[0] = 0.0;
    out[1] = 0.0;
    out[2] = G;
    if (t >= BUMP_START_S && t < BUMP_START_S + BUMP_LENGTH_S) {
        out[2] += BUMP_G * G * std::sin(PI * (t - BUMP_START_S) / BUMP_LENGTH_S);
    }
    if (t >= IMPACT_START_S && t < IMPACT_START_S + IMPACT_LENGTH_S) {
        out[0] += IMPACT_G * G * std::sin(PI * (t - IMPACT_START_S) / IMPACT_LENGTH_S);
    }
}

int counts_of(double value, const Sensor &sensor)
{
    long count = std::lround(value / sensor.scale);
    if (count > sensor.limit) {
        count = sensor.limit;
    }
    if (count < -sensor.limit - 1) {
        count = -sensor.limit - 1;
    }
    return static_cast<int>(count);
}

// The scan of an acceleration in machine axes at time t, in the part's layout and board axes (the
// transpose of the board-to-machine rotation takes machine axes back to board axes).
std::string scan_at(double t, const double machine[3], const Sensor &sensor)
{
    const float *m = accel_Matrix();
    double board[3];
    for (int i = 0; i < 3; ++i) {
        board[i] = m[0 * 3 + i] * machine[0] + m[1 * 3 + i] * machine[1] + m[2 * 3 + i] * machine[2];
    }
    int64_t timestamp = static_cast<int64_t>(t * 1e9);
    if (std::strcmp(sensor.part, "fxls8471") == 0) {
        return fakeiio_Fxls8471_Scan(counts_of(board[0], sensor), counts_of(board[1], sensor),
                                     counts_of(board[2], sensor), 23, timestamp);
    }
    return fakeiio_Lsm6dsm_Scan(counts_of(board[0], sensor), counts_of(board[1], sensor),
                                counts_of(board[2], sensor), timestamp);
}

// The scan of sample k of the synthetic stream.
std::string scan_of(long k, const Sensor &sensor)
{
    double t = static_cast<double>(k) / sensor.rate_hz;
    double machine[3];
    machine_acceleration(t, machine);
    return scan_at(t, machine, sensor);
}

// Feeds the scans due by each 50 ms step up to end_s and runs a motion step after each; scan
// makes the scan of sample k. Returns the samples fed.
template <typename Scan>
long replay(const Sensor &sensor, FakeIioDevice *buffer, FakeIioDevice *gyro, double end_s, Scan scan,
            FakeIioEvents *events)
{
    long fed = 0;
    bool impact_sent = events == nullptr;
    int steps = static_cast<int>(std::lround(end_s / STEP_S));
    for (int step = 1; step <= steps; ++step) {
        double now = step * STEP_S;
        long due = static_cast<long>(std::floor(now * sensor.rate_hz + 1e-9));
        std::string scans;
        std::string gyro_scans;
        for (; fed < due; ++fed) {
            scans += scan(fed);
            gyro_scans += fakeiio_Lsm6dsm_Scan(0, 0, 0, static_cast<int64_t>(fed / sensor.rate_hz * 1e9));
        }
        buffer->feed(scans);
        if (gyro != nullptr) {
            gyro->feed(gyro_scans);
        }
        if (!impact_sent && now > IMPACT_START_S) {
            events->push(fakeiio_Event(IIO_CHANNEL_ACCEL, 1, IIO_EVENT_MAGNITUDE,
                                       static_cast<int64_t>(IMPACT_START_S * 1e9)));
            impact_sent = true;
        }
        clock_Fake_Set_ns(START_NS + static_cast<uint64_t>(std::llround(now * 1e9)));
        accel_Process();
    }
    return fed;
}

// The gain of the motion step's filter at hz: a fresh set-up (the filter from zero), SINE_SECONDS
// of the sine, and the filtered x amplitude of the last second from its logged samples.
double gain_at(double hz, const Sensor &sensor, FakeIioDevice *buffer, FakeIioDevice *gyro, LogCapture *log)
{
    accel_Init(28, 0, -90);
    log->clear();
    const double amplitude = SINE_G * G;
    replay(sensor, buffer, gyro, SINE_SECONDS,
           [&](long k) {
               double t = static_cast<double>(k) / sensor.rate_hz;
               const double machine[3] = {amplitude * std::sin(2.0 * PI * hz * t), 0.0, G};
               return scan_at(t, machine, sensor);
           },
           nullptr);
    std::vector<double> x;
    for (const LogRecord &record : log->records()) {
        double value;
        if (std::sscanf(record.text.c_str(), "ACCEL_LPF_30HZ %lf,", &value) == 1) {
            x.push_back(value);
        }
    }
    size_t second = static_cast<size_t>(sensor.rate_hz);
    if (x.size() < second) {
        return 0.0;
    }
    double sum = 0.0;
    for (size_t i = x.size() - second; i < x.size(); ++i) {
        sum += x[i] * x[i];
    }
    return std::sqrt(2.0 * sum / static_cast<double>(second)) / amplitude;
}

void print_response(const Sensor &sensor, FakeIioDevice *buffer, FakeIioDevice *gyro)
{
    parameter_Set_LogAccelerometerTimeSeriesData(true);
    LogCapture log;
    const double half_power = 1.0 / std::sqrt(2.0);
    double cutoff = 0.0;
    double previous = 1.0;
    for (int hz = 1; hz < sensor.rate_hz / 2 && hz <= SWEEP_TOP_HZ; ++hz) {
        double gain = gain_at(hz, sensor, buffer, gyro, &log);
        if (hz == 10 || hz == 20 || hz == 30 || hz == 40 || hz == 60 || hz == 90) {
            std::printf("gain %d Hz %.3f\n", hz, gain);
        }
        if (cutoff == 0.0 && gain < half_power) {
            cutoff = hz - 1 + (previous - half_power) / (previous - gain);
        }
        previous = gain;
    }
    std::printf("cut-off %.1f Hz at %.0f samples/s\n", cutoff, sensor.rate_hz);
}

std::string printed(json_Item_t *item)
{
    char *text = json_Print_Unformatted(item);
    std::string result = text != nullptr ? text : "";
    json_Free(text);
    return result;
}

const char *text_member(const json_Item_t *object, const char *key)
{
    const char *text = json_Get_String_Value(json_Get_Object_Item(object, key));
    return text != nullptr ? text : "";
}

void print_results()
{
    json_Item_t *export_doc = histomgr_Export();
    for (json_Item_t *h = export_doc->child; h != nullptr; h = h->next) {
        json_Delete_Item_From_Object(h, "time");
    }
    std::printf("histograms %s\n", printed(export_doc).c_str());
    json_Delete(export_doc);

    json_Item_t *events = eventmgr_Get_Recorded_Events();
    for (const json_Item_t *e = events->child; e != nullptr; e = e->next) {
        if (std::strcmp(text_member(e, "EventType"), "ImpactDetected") != 0) {
            continue;
        }
        const json_Item_t *details = json_Get_Object_Item(e, "Details");
        const json_Item_t *active = json_Get_Object_Item(e, "IsActive");
        const json_Item_t *duration = json_Get_Object_Item(e, "DurationSeconds");
        std::printf("impact Level=%s X=%s Y=%s Z=%s IsActive=%s DurationSeconds=%s\n", text_member(e, "Level"),
                    text_member(details, "X"), text_member(details, "Y"), text_member(details, "Z"),
                    active != nullptr && active->type == JSON_TYPE_TRUE ? "true" : "false",
                    duration != nullptr ? std::to_string(duration->int_value).c_str() : "none");
    }
    json_Delete(events);
}

} // namespace

int main(int argc, char **argv)
{
    const Sensor sensors[] = {{"fxls8471", 800.0, 0.009577, 8191}, {"lsm6dsm", 208.0, 0.004785, 32767}};
    const Sensor *sensor = &sensors[0];
    if (argc > 1) {
        sensor = nullptr;
        for (const Sensor &s : sensors) {
            if (std::strcmp(argv[1], s.part) == 0) {
                sensor = &s;
            }
        }
    }
    bool response = argc > 2 && std::strcmp(argv[2], "response") == 0;
    int threshold = argc > 2 && !response ? std::atoi(argv[2]) : 4096;
    if (sensor == nullptr || argc > 3) {
        std::fprintf(stderr, "usage: accel_replay [fxls8471|lsm6dsm] [impact threshold in mg]\n"
                             "       accel_replay fxls8471|lsm6dsm response\n");
        return 2;
    }

    TempBoardRoot root;
    make_dirs(root.path("/mnt/data"));
    clock_Fake_Enable(START_NS);
    if (parameter_Init() != 0) {
        std::fprintf(stderr, "accel_replay: parameter store did not start\n");
        return 1;
    }
    parameter_Set_Telemetry_Installed(true);
    parameter_Set_ImpactDetectionThreshold(threshold);
    parameter_Set_LogTemperatureTimeSeriesData(true);
    parameter_Set_TemperatureSamplingPeriod(1);
    parameter_Set_TemperatureSampleCount(5);
    parameter_Set_TemperatureOffset(0);
    histomgr_Load();
    event_Store_Load();

    FakeIioEvents events;
    std::vector<std::unique_ptr<FakeIioDevice>> devices;
    devices.push_back(std::make_unique<FakeIioDevice>(0, "TI-am335x-adc", false));
    FakeIioDevice *buffer = nullptr;
    FakeIioDevice *gyro = nullptr;
    if (std::strcmp(sensor->part, "fxls8471") == 0) {
        devices.push_back(std::make_unique<FakeIioDevice>(1, "fxls8471", true));
        buffer = devices.back().get();
        buffer->set("in_temp_scale", "1000");
        buffer->set("in_temp_offset", "0");
    } else {
        devices.push_back(std::make_unique<FakeIioDevice>(1, "lsm6dsm_accel", true));
        buffer = devices.back().get();
        devices.push_back(std::make_unique<FakeIioDevice>(2, "lsm6dsm_gyro", true));
        gyro = devices.back().get();
        devices.push_back(std::make_unique<FakeIioDevice>(3, "lsm6dsm_sign_motion", false));
        devices.push_back(std::make_unique<FakeIioDevice>(4, "lsm6dsm_temperature", false));
        devices.back()->set("in_temp_raw", "512");
    }

    accel_Init(28, 0, -90);
    if (parameter_Get_AccelerometerName() != sensor->part) {
        std::fprintf(stderr, "accel_replay: %s was not set up\n", sensor->part);
        return 1;
    }

    if (response) {
        print_response(*sensor, buffer, gyro);
    } else {
        replay(*sensor, buffer, gyro, END_S, [&](long k) { return scan_of(k, *sensor); }, &events);
        print_results();
    }
    accel_Deinit();
    event_Store_Free();
    histomgr_Unload();
    parameter_Deinit();
    clock_Fake_Disable();
    return 0;
}

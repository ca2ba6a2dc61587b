#include "metrics.h"

#include "clock.h"
#include "histomgr.h"
#include "log.h"
#include "machine_info.h"
#include "parameter.h"
#include "parameter_accessors.h"
#include "rtos.h"
#include "timedate.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <limits>
#include <mutex>
#include <string>

namespace {

constexpr int64_t INT32_TOP = std::numeric_limits<int32_t>::max();

// One direction of the battery statistics: its three parameters and what was added to them since
// the last save. Only the additions are kept, so that a value set from outside (a reset by the
// service tool) meanwhile is added to, not overwritten.
struct Side {
    const char *name;
    parameter_Row_Id_t voltage_sum;
    parameter_Row_Id_t current_sum;
    parameter_Row_Id_t samples;
    int64_t added_voltage;
    int64_t added_current;
    int64_t added_samples;
    bool full;
};

// One battery extreme: its parameter and the value seen since the last save that passes it.
struct Extreme {
    parameter_Row_Id_t row;
    bool minimum; // a minimum, where a stored 0 means none yet
    bool seen;
    int32_t value;
};

enum { EXTREME_MIN_VOLTAGE, EXTREME_MAX_VOLTAGE, EXTREME_MAX_CURRENT, EXTREME_MAX_CHARGING, EXTREME_MAX_DISCHARGING,
       EXTREME_COUNT };

// The statistics kept in memory between saves; the main thread adds to them, any thread that ends
// the process (or enters standby, or ends a charge) saves them. Taken before the parameter store's
// lock, never inside it.
std::mutex g_statistics_mutex;
Side g_charging = {"Charging", PARAMETER_ROW_ChargingVoltageSum, PARAMETER_ROW_ChargingCurrentSum,
                   PARAMETER_ROW_ChargingSamples, 0, 0, 0, false};
Side g_discharging = {"Discharging", PARAMETER_ROW_DischargingVoltageSum, PARAMETER_ROW_DischargingCurrentSum,
                      PARAMETER_ROW_DischargingSamples, 0, 0, 0, false};
Extreme g_extremes[EXTREME_COUNT] = {
    {PARAMETER_ROW_MinBatteryVoltage, true, false, 0},     {PARAMETER_ROW_MaxBatteryVoltage, false, false, 0},
    {PARAMETER_ROW_MaxBatteryCurrent, false, false, 0},    {PARAMETER_ROW_MaxChargingCurrent, false, false, 0},
    {PARAMETER_ROW_MaxDischargingCurrent, false, false, 0},
};
std::atomic<uint64_t> g_last_save_s{0};

int g_machine_type = -1;
int g_divider = 0;
uint32_t g_scrub_seconds = 0;
time_Date_t g_scrub_seconds_day = {0, 0, 0}; // the date those seconds were scrubbed on
uint64_t g_last_feed_s = 0;

uint64_t monotonic_s()
{
    return clock_Monotonic_ns() / 1000000000ull;
}

void log_full(Side *side)
{
    if (!side->full) {
        side->full = true;
        log_Syslog(LOG_NOTICE, "%s battery statistics are full, no more samples are added", side->name);
    }
}

// Adds one sample to a side. The three values move together or not at all, so that the averages
// the cloud works out of them stay true once a sum is full. Statistics lock held.
void add_sample(Side *side, uint16_t voltage, int32_t current)
{
    const int64_t voltage_sum = parameter_Row_Get_Integer(side->voltage_sum) + side->added_voltage + voltage;
    const int64_t current_sum = parameter_Row_Get_Integer(side->current_sum) + side->added_current + current;
    const int64_t samples = parameter_Row_Get_Integer(side->samples) + side->added_samples + 1;
    if (voltage_sum > INT32_TOP || current_sum > INT32_TOP || samples > INT32_TOP) {
        log_full(side);
        return;
    }
    side->added_voltage += voltage;
    side->added_current += current;
    side->added_samples += 1;
}

// What the extreme's parameter would hold after a save now. Statistics lock held.
int32_t extreme_value(const Extreme &extreme)
{
    const int32_t stored = parameter_Row_Get_Integer(extreme.row);
    if (!extreme.seen) {
        return stored;
    }
    if (extreme.minimum) {
        return stored == 0 || extreme.value < stored ? extreme.value : stored;
    }
    return extreme.value > stored ? extreme.value : stored;
}

void extreme_see(Extreme *extreme, int32_t value)
{
    extreme->seen = true;
    extreme->value = value;
}

// A side's sums after its additions, appended to the rows of the next save; the additions are
// taken. Statistics lock held.
void side_take(Side *side, parameter_Row_Id_t *rows, int32_t *values, size_t *count)
{
    if (side->added_samples == 0) {
        return;
    }
    const int64_t voltage_sum = parameter_Row_Get_Integer(side->voltage_sum) + side->added_voltage;
    const int64_t current_sum = parameter_Row_Get_Integer(side->current_sum) + side->added_current;
    const int64_t samples = parameter_Row_Get_Integer(side->samples) + side->added_samples;
    side->added_voltage = 0;
    side->added_current = 0;
    side->added_samples = 0;
    // Only a sum raised from outside since the samples were taken can be full now.
    if (voltage_sum > INT32_TOP || current_sum > INT32_TOP || samples > INT32_TOP) {
        log_full(side);
        return;
    }
    rows[*count] = side->voltage_sum;
    values[(*count)++] = static_cast<int32_t>(voltage_sum);
    rows[*count] = side->current_sum;
    values[(*count)++] = static_cast<int32_t>(current_sum);
    rows[*count] = side->samples;
    values[(*count)++] = static_cast<int32_t>(samples);
}

// LastScrubDate as "day,month,year" (its first 9 characters); all zeros when a field is missing
// or out of a byte's range.
time_Date_t parse_date(const std::string &text)
{
    time_Date_t date = {0, 0, 0};
    const std::string head = text.substr(0, 9);
    int day = 0;
    int month = 0;
    int year = 0;
    if (std::sscanf(head.c_str(), "%d,%d,%d", &day, &month, &year) != 3) {
        return date;
    }
    if (day < 0 || day > 255 || month < 0 || month > 255 || year < 0 || year > 255) {
        return date;
    }
    date.day = static_cast<uint8_t>(day);
    date.month = static_cast<uint8_t>(month);
    date.year = static_cast<uint8_t>(year);
    return date;
}

// The local hour of the wall clock, 0 to 23.
int local_hour()
{
    const time_t now = time(nullptr);
    struct tm parts = {};
    if (localtime_r(&now, &parts) == nullptr) {
        return 0;
    }
    return parts.tm_hour;
}

} // namespace

void metrics_Init()
{
    g_machine_type = parameter_Get_MachineType();
    g_divider = 0;
    g_scrub_seconds = 0;
    g_scrub_seconds_day = time_Date_t{0, 0, 0};
    g_last_feed_s = 0;
    std::lock_guard<std::mutex> lock(g_statistics_mutex);
    for (Side *side : {&g_charging, &g_discharging}) {
        side->added_voltage = 0;
        side->added_current = 0;
        side->added_samples = 0;
        side->full = false;
    }
    for (Extreme &extreme : g_extremes) {
        extreme.seen = false;
    }
    g_last_save_s.store(monotonic_s());
}

void Mach_Metrics_Task()
{
    Machine_Info_Task();
    if (++g_divider >= METRICS_STATISTICS_CALLS) {
        g_divider = 0;
        if (g_machine_type == METRICS_MACHINE_TYPE_BATTERY) {
            metrics_Battery_Statistics();
        }
    }
    metrics_Battery_Extremes();
    if (monotonic_s() - g_last_save_s.load() >= METRICS_SAVE_PERIOD_S) {
        metrics_Save();
    }
    metrics_Connectivity_Histograms();
    rtos_Task_Checkin(RTOS_SLOT_MACH_METRICS, 1);
}

void metrics_Battery_Statistics()
{
    metrics_Scrub_Days();
    const int32_t threshold = parameter_Get_BatteryCurrentThreshold();
    const int32_t current = mInfoi_Battery_Current() / 10; // 0.1 A
    const uint16_t voltage = mInfoi_Battery_Voltage();
    std::lock_guard<std::mutex> lock(g_statistics_mutex);
    if (current < -threshold) {
        add_sample(&g_charging, voltage, -current);
    } else if (current > threshold) {
        add_sample(&g_discharging, voltage, current);
    }
}

void metrics_Save()
{
    std::lock_guard<std::mutex> lock(g_statistics_mutex);
    parameter_Row_Id_t rows[6 + EXTREME_COUNT];
    int32_t values[6 + EXTREME_COUNT];
    size_t count = 0;
    side_take(&g_charging, rows, values, &count);
    side_take(&g_discharging, rows, values, &count);
    for (Extreme &extreme : g_extremes) {
        if (extreme.seen) {
            rows[count] = extreme.row;
            values[count++] = extreme_value(extreme);
            extreme.seen = false;
        }
    }
    g_last_save_s.store(monotonic_s());
    if (count > 0) {
        parameter_Rows_Set_Integer(rows, values, count);
    }
}

void metrics_Scrub_Days()
{
    time_Date_t today = {0, 0, 0};
    // Without a set clock no day can be told from another, and the parameter would refuse the
    // zero date as LastScrubDate: nothing is counted until a date is known.
    if (time_Get_Date(&today) != 1) {
        return;
    }
    const time_Date_t last = parse_date(parameter_Get_LastScrubDate());
    if (!mInfoi_Scrubbing() || time_Date_Equal(&last, &today)) {
        return;
    }
    // The seconds of one day count towards that day only.
    if (!time_Date_Equal(&g_scrub_seconds_day, &today)) {
        g_scrub_seconds_day = today;
        g_scrub_seconds = 0;
    }
    if (++g_scrub_seconds != METRICS_SCRUB_DAY_SECONDS) {
        return;
    }
    g_scrub_seconds = 0;
    const int32_t days = parameter_Get_ScrubDays();
    if (days < std::numeric_limits<int32_t>::max()) {
        parameter_Set_ScrubDays(days + 1);
    }
    char text[16];
    std::snprintf(text, sizeof text, "%u,%u,%u", today.day, today.month, today.year);
    if (parameter_Set_LastScrubDate(text) != PARAMETER_OK) {
        log_Syslog(LOG_ERR, "Tried to write invalid date to LastScrubDate: %s", text);
    }
}

void metrics_Battery_Extremes()
{
    const int32_t voltage = mInfoi_Battery_Voltage();
    const int32_t current = mInfoi_Battery_Current() / 10; // 0.1 A
    std::lock_guard<std::mutex> lock(g_statistics_mutex);
    if (voltage != 0) {
        Extreme &minimum = g_extremes[EXTREME_MIN_VOLTAGE];
        const int32_t lowest = extreme_value(minimum);
        if (voltage < lowest || lowest == 0) {
            extreme_see(&minimum, voltage);
        }
    }
    const struct {
        int index;
        bool applies;
        int32_t value;
    } maxima[] = {
        {EXTREME_MAX_VOLTAGE, true, voltage},
        {EXTREME_MAX_CURRENT, true, current},
        {EXTREME_MAX_CHARGING, current < 0, -current},
        {EXTREME_MAX_DISCHARGING, true, current},
    };
    for (const auto &m : maxima) {
        Extreme &maximum = g_extremes[m.index];
        if (m.applies && m.value > extreme_value(maximum)) {
            extreme_see(&maximum, m.value);
        }
    }
}

void metrics_Connectivity_Histograms()
{
    const uint64_t now_s = clock_Monotonic_ns() / 1000000000ull;
    if (now_s - g_last_feed_s <= METRICS_CONNECTIVITY_PERIOD_S) {
        return;
    }
    const int hour = local_hour();
    const int32_t signal = parameter_Get_CellSignalStrength();
    histomgr_Increment_CellSignal(signal);
    if (signal != METRICS_SIGNAL_UNKNOWN) {
        histomgr_Increment_CellSignalTime(hour);
    }
    if (!parameter_Get_EndpointConnected().empty()) {
        histomgr_Increment_CloudConnected(1);
        histomgr_Increment_CloudConnectedTime(hour);
    } else {
        histomgr_Increment_CloudConnected(0);
    }
    const int32_t status = parameter_Get_CellRegistrationStatus();
    if (status >= 0 && status <= METRICS_REGISTRATION_LAST) {
        histomgr_Increment_CellRegistration(status);
        if (status == METRICS_REGISTERED_HOME) {
            histomgr_Increment_CellRegistrationTime(hour);
        }
    }
    g_last_feed_s = now_s;
}

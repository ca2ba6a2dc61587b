#include "metrics.h"

#include "clock.h"
#include "histomgr.h"
#include "log.h"
#include "machine_info.h"
#include "parameter_accessors.h"
#include "rtos.h"
#include "timedate.h"

#include <cstdio>
#include <ctime>
#include <limits>
#include <string>

namespace {

// One direction of the battery statistics: its three parameters.
struct Side {
    const char *name;
    int32_t (*voltage_sum)(void);
    parameter_Result_t (*voltage_sum_set)(int32_t);
    int32_t (*current_sum)(void);
    parameter_Result_t (*current_sum_set)(int32_t);
    int32_t (*samples)(void);
    parameter_Result_t (*samples_set)(int32_t);
};

const Side kCharging = {"Charging",
                        parameter_Get_ChargingVoltageSum,    parameter_Set_ChargingVoltageSum,
                        parameter_Get_ChargingCurrentSum,    parameter_Set_ChargingCurrentSum,
                        parameter_Get_ChargingSamples,       parameter_Set_ChargingSamples};
const Side kDischarging = {"Discharging",
                           parameter_Get_DischargingVoltageSum, parameter_Set_DischargingVoltageSum,
                           parameter_Get_DischargingCurrentSum, parameter_Set_DischargingCurrentSum,
                           parameter_Get_DischargingSamples,    parameter_Set_DischargingSamples};

int g_machine_type = -1;
int g_divider = 0;
uint32_t g_scrub_seconds = 0;
uint64_t g_last_feed_s = 0;
bool g_charging_full = false;
bool g_discharging_full = false;

constexpr int64_t INT32_TOP = std::numeric_limits<int32_t>::max();

// Adds one sample to a side. The three values move together or not at all, so that the averages
// the cloud works out of them stay true once a sum is full.
void add_sample(const Side &side, bool *full, uint16_t voltage, int32_t current)
{
    const int64_t voltage_sum = static_cast<int64_t>(side.voltage_sum()) + voltage;
    const int64_t current_sum = static_cast<int64_t>(side.current_sum()) + current;
    const int64_t samples = static_cast<int64_t>(side.samples()) + 1;
    if (voltage_sum > INT32_TOP || current_sum > INT32_TOP || samples > INT32_TOP) {
        if (!*full) {
            *full = true;
            log_Syslog(LOG_NOTICE, "%s battery statistics are full, no more samples are added", side.name);
        }
        return;
    }
    side.voltage_sum_set(static_cast<int32_t>(voltage_sum));
    side.current_sum_set(static_cast<int32_t>(current_sum));
    side.samples_set(static_cast<int32_t>(samples));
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
    g_last_feed_s = 0;
    g_charging_full = false;
    g_discharging_full = false;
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
    metrics_Connectivity_Histograms();
    rtos_Task_Checkin(RTOS_SLOT_MACH_METRICS, 1);
}

void metrics_Battery_Statistics()
{
    metrics_Scrub_Days();
    const int32_t threshold = parameter_Get_BatteryCurrentThreshold();
    const int32_t current = mInfoi_Battery_Current() / 10; // 0.1 A
    const uint16_t voltage = mInfoi_Battery_Voltage();
    if (current < -threshold) {
        add_sample(kCharging, &g_charging_full, voltage, -current);
    } else if (current > threshold) {
        add_sample(kDischarging, &g_discharging_full, voltage, current);
    }
}

void metrics_Scrub_Days()
{
    time_Date_t today = {0, 0, 0};
    time_Get_Date(&today);
    // Without a time source today is the zero date: no day can be told from another, and the
    // parameter would refuse it as LastScrubDate. Nothing is counted until a date is known.
    const time_Date_t no_date = {0, 0, 0};
    if (time_Date_Equal(&today, &no_date)) {
        return;
    }
    const time_Date_t last = parse_date(parameter_Get_LastScrubDate());
    if (!mInfoi_Scrubbing() || time_Date_Equal(&last, &today)) {
        return;
    }
    if (++g_scrub_seconds != METRICS_SCRUB_DAY_SECONDS) {
        return;
    }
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
    if (voltage != 0) {
        const int32_t minimum = parameter_Get_MinBatteryVoltage();
        if (voltage < minimum || minimum == 0) {
            parameter_Set_MinBatteryVoltage(voltage);
        }
    }
    if (voltage > parameter_Get_MaxBatteryVoltage()) {
        parameter_Set_MaxBatteryVoltage(voltage);
    }
    if (current > parameter_Get_MaxBatteryCurrent()) {
        parameter_Set_MaxBatteryCurrent(current);
    }
    if (current < 0 && -current > parameter_Get_MaxChargingCurrent()) {
        parameter_Set_MaxChargingCurrent(-current);
    }
    if (current > parameter_Get_MaxDischargingCurrent()) {
        parameter_Set_MaxDischargingCurrent(current);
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

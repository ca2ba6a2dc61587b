/*
 * Works out what powers the machine, averages the battery voltage in hundredths of a volt and
 * turns it into a level in percent. power_Init must run first, since it sets the averaging window
 * and loads the stored level. Power_Task then detects the source, takes a sample, handles a change
 * of source and saves the lowest level reached. The level follows different rules by source: on
 * the keyswitch it normally only falls, on the charger it only rises. Asking for the level is not
 * a plain read, because power_Battery_Level updates the shared level as it computes it.
 */
#include "power.h"

#include "clock.h"
#include "fault.h"
#include "hw_devices.h"
#include "lion_pack_bms.h"
#include "log.h"
#include "parameter_accessors.h"
#include "rtos.h"
#include "timeout.h"

#include <atomic>
#include <cstdlib>
#include <string>
#include <syslog.h>

// Each row holds the voltages, in hundredths of a volt, for 0, 20, 40, 60, 80 and 100 %, so 2320
// in the lead acid row is 60 %. The battery type is the row index, and the values must rise within
// a row for the band search in power_Table_Level.
const uint16_t power_BDI_Table[POWER_BDI_ROWS][POWER_BDI_POINTS] = {
    {2076, 2190, 2260, 2320, 2377, 2417}, // 0 unknown: as lead acid
    {2076, 2190, 2260, 2320, 2377, 2417}, // 1 lead acid
    {2245, 2280, 2315, 2360, 2405, 2450}, // 2 AGM
    {2220, 2260, 2300, 2350, 2400, 2450}, // 3 gel
    {2208, 2256, 2296, 2336, 2376, 2416}, // 4 TPPL
    {2200, 2319, 2446, 2576, 2691, 2800}, // 5 lithium-ion
    {2225, 2340, 2450, 2540, 2680, 2800}, // 6 lithium-ion pack with CAN management
};

namespace {

constexpr uint32_t START_VOLTAGE = 2800;      // the 100 % point of the pack's row
constexpr uint32_t SNAPSHOT_VOLTAGE = 2400;   // start voltage before the first snapshot
// Compared with "greater than" on whole seconds, so a snapshot falls due when the difference
// reaches 6.
constexpr uint32_t SNAPSHOT_PERIOD_S = 5;
constexpr uint32_t RESUME_DELAY_MS = 3000;
constexpr uint32_t STATUS_LOG_PERIOD_S = 300;
constexpr uint32_t CHARGE_RESET_VOLTAGE = 2500;
constexpr uint16_t CHARGE_RESET_LEVEL = 71;
constexpr int MATCH_VOLTAGE = 400;

std::atomic<int> source{POWER_SOURCE_UNKNOWN};
// The source that source_Changed last handled. It lags behind source while Power_Task waits out
// the resume delay, so the change is still noticed afterwards.
int last_source = POWER_SOURCE_UNKNOWN;
std::atomic<int> battery_type{BAT_TYPE_UNKNOWN};

std::atomic<uint32_t> average{START_VOLTAGE};
// The sum behind the average, kept so that average equals accumulator / window. Both must change
// together, which is why restarts go through average_Restart.
uint32_t accumulator = 0;
// Used as a divisor, so it must never be 0; power_Init falls back to 1.
uint32_t window = 1;
uint32_t sample = 0;

// The level shown and judged. It acts as a low-water mark while discharging and as a high-water
// mark while charging.
std::atomic<uint16_t> battery_level{0};
std::atomic<uint16_t> start_level{0};
// The level as last computed on discharge, without the falling-only rule that battery_level is
// under.
std::atomic<uint16_t> momentary_level{100};
// The lowest level since the keyswitch became the source, and the value saved as the stored
// battery level.
uint32_t low_water = 0;
std::atomic<uint16_t> cutoff{20};

bool custom_row_used = false;
uint16_t custom_row[POWER_BDI_POINTS] = {};

uint32_t previous_snapshot = SNAPSHOT_VOLTAGE;
std::atomic<uint32_t> start_voltage{SNAPSHOT_VOLTAGE};
uint64_t snapshot_time_s = 0;
// Snapshots since the charger was last the source, capped at 2. Two are needed before
// start_voltage holds a measured value instead of SNAPSHOT_VOLTAGE.
uint16_t snapshot_count = 0;
uint16_t saved_snapshot_count = 0;

std::atomic<int> missing_start_voltage{1};
bool init_pending = true;
std::atomic<int> complete_discharge{0};
bool resume_armed = false;
// Lets the discharge level rise as well as fall. Selecting BAT_TYPE_LION sets it.
std::atomic<bool> lion_follow{false};
bool pack_first_discharge = false;
bool pack_first_charge = false;

timeout_Object_t resume_timeout{};
uint64_t status_log_time_s = 0;

uint64_t now_s()
{
    return clock_Monotonic_ns() / 1000000000ull;
}

// Custom points win over the battery type. An unknown or out-of-range type falls back to lead
// acid, so the returned row always lies inside the table.
const uint16_t *level_row()
{
    if (custom_row_used) {
        return custom_row;
    }
    int type = battery_type.load();
    if (type <= BAT_TYPE_UNKNOWN || type >= POWER_BDI_ROWS) {
        type = BAT_TYPE_LEAD_ACID;
    }
    return power_BDI_Table[type];
}

// The instantaneous sample of the current source; other sources keep the last one.
uint32_t power_Voltage_Read()
{
    int current = source.load();
    if (current == POWER_SOURCE_KEYSWITCH) {
        sample = static_cast<uint32_t>(hw_Power_Battery_Voltage());
    } else if (current == POWER_SOURCE_CHARGER) {
        sample = static_cast<uint32_t>(hw_Power_Charger_Voltage());
    }
    return sample;
}

// The running average restarts from one value: every sample of the window counts as that value.
void average_Restart(uint32_t value)
{
    average.store(value);
    accumulator = value * window;
}

// Takes one step of the running average, then keeps the delayed snapshots from which the start
// voltage comes.
void power_Voltage_Sample()
{
    int current = source.load();
    if (current != POWER_SOURCE_STANDBY) {
        uint32_t value = power_Voltage_Read();
        // Takes out one average share and adds the new sample. With a window of 4 and an average
        // of 2800 the sum is 11200; a sample of 2400 makes it 10800 and the average 2700.
        accumulator = accumulator - average.load() + value;
        average.store(accumulator / window);
    }
    uint64_t now = now_s();
    if (current != POWER_SOURCE_CHARGER) {
        if (now - snapshot_time_s > SNAPSHOT_PERIOD_S) {
            // Publishes the older snapshot and keeps the new one back for a period, so the start
            // voltage never comes from the moments just before the charger was connected.
            start_voltage.store(previous_snapshot);
            previous_snapshot = average.load();
            saved_snapshot_count = 0;
            snapshot_time_s = now;
            if (snapshot_count < 2) {
                snapshot_count++;
            }
        }
    } else {
        // Moving the time along while charging makes the first snapshot after the charge wait a
        // full period. The start voltage stays frozen meanwhile.
        snapshot_time_s = now;
        // Only the first sample on the charger moves the count over; without this test the next
        // one would overwrite the saved count with 0.
        if (snapshot_count != 0) {
            saved_snapshot_count = snapshot_count;
            snapshot_count = 0;
        }
    }
}

// The pack's state of charge, or the table level. first_reading is this computation's own flag.
uint16_t level_Value(bool *first_reading)
{
    uint32_t value;
    if (lion_pack_bms_Online()) {
        value = lion_pack_bms_SOC();
        // The first pack reading replaces battery_level outright, even upwards. The value returned
        // is one higher, so on discharge it does not count as a fall: a charge of 60 stores 60 and
        // returns 61.
        if (!*first_reading) {
            battery_level.store(static_cast<uint16_t>(value > 100 ? 100 : value));
            value += 1;
            *first_reading = true;
        }
    } else {
        // Once the pack goes offline, its next online reading is treated as a first one again.
        if (battery_type.load() == BAT_TYPE_LION_BMS) {
            *first_reading = false;
        }
        value = power_Table_Level(average.load());
    }
    return static_cast<uint16_t>(value > 100 ? 100 : value);
}

// Voltage recovers when the load drops, so a higher value is not taken over: at level 60, a
// computed 63 leaves battery_level at 60 and only momentary_level shows 63. With lion_follow set,
// the level moves both ways.
uint16_t power_Level_Discharge()
{
    uint16_t value = level_Value(&pack_first_discharge);
    momentary_level.store(value);
    if (value < battery_level.load() || lion_follow.load()) {
        battery_level.store(value);
    }
    start_level.store(battery_level.load());
    return battery_level.load();
}

// Returns the value just computed, not the stored one: with battery_level at 60, a computed 55 is
// returned and 60 is kept.
uint16_t power_Level_Charge()
{
    uint16_t value = level_Value(&pack_first_charge);
    if (value > battery_level.load()) {
        battery_level.store(value);
    }
    return value;
}

void power_Log_Status()
{
    uint64_t now = now_s();
    if (now - status_log_time_s > STATUS_LOG_PERIOD_S) {
        status_log_time_s = now;
        log_Syslog(LOG_INFO, "Battery voltage: %.2fV", average.load() / 100.0);
        log_Syslog(LOG_INFO, "Battery level: %d%%", power_Battery_Level());
    }
}

// Limits the parameter to 0 to 100 before narrowing it, so a negative value cannot wrap to a large
// level.
uint16_t stored_Level()
{
    int32_t stored = parameter_Get_BatteryLevel();
    return static_cast<uint16_t>(stored < 0 ? 0 : stored > 100 ? 100 : stored);
}

bool standby_Test()
{
    return source.load() == POWER_SOURCE_STANDBY;
}

// Compares the new source with last_source, so it must run before source_Changed moves that on.
// The flag tells whether start_voltage can be used as a reading taken before the charge.
void missing_Start_Voltage_Update(int current)
{
    bool off_charger = current == POWER_SOURCE_KEYSWITCH || current == POWER_SOURCE_STANDBY;
    if (off_charger && snapshot_count < 2) {
        missing_start_voltage.store(1);
    }
    // The charger came up from a source that was neither keyswitch nor standby, as when the
    // program starts on the charger, so no voltage was sampled before it.
    if (current == POWER_SOURCE_CHARGER && last_source != POWER_SOURCE_KEYSWITCH &&
        last_source != POWER_SOURCE_STANDBY && last_source != POWER_SOURCE_CHARGER) {
        log_Syslog(LOG_ERR,
                   "MissingStartVoltage = true. last power source %d, power source %d, voltage ticks %d, "
                   "voltage ticks saved %d",
                   last_source, current, snapshot_count, saved_snapshot_count);
        missing_start_voltage.store(1);
    }
    // Already charging, so the live count is 0 and the count saved when charging began is judged
    // instead.
    if (current == POWER_SOURCE_CHARGER && last_source == POWER_SOURCE_CHARGER && saved_snapshot_count < 2) {
        missing_start_voltage.store(1);
    }
    if (off_charger && snapshot_count > 1) {
        missing_start_voltage.store(0);
    }
}

void source_Changed(int current)
{
    log_Syslog(LOG_INFO, "Power source is now %s", power_Source_Name(current));
    last_source = current;
    if (current == POWER_SOURCE_KEYSWITCH) {
        if (parameter_Get_BeenOnboardCharged()) {
            // An onboard charge first lifts the level to 100, so that the falling-only discharge
            // rule can then settle on the measured value, for example 85. BAT_TYPE_LION skips the
            // lift because its level follows both ways.
            power_Charge_Reset_Check();
            uint16_t level = power_Battery_Level();
            battery_level.store(level);
            log_Syslog(LOG_INFO, "Charge attempted, reset BatteryLevel (low water mark) to %d", level);
            parameter_Set_BatteryLevel(level);
            // Cleared only after the reset check above, which reads it.
            parameter_Set_BeenOnboardCharged(false);
            complete_discharge.store(0);
        } else {
            // No onboard charge took place, so the discharge goes on from the saved mark instead
            // of a voltage that may have recovered.
            battery_level.store(stored_Level());
        }
        low_water = battery_level.load();
    } else if (current == POWER_SOURCE_CHARGER) {
        // Judged when the charger becomes the source, while low_water still holds the discharge
        // that just ended.
        if (power_Low_Water_Below_Cutoff()) {
            int32_t count = parameter_Get_NumberCompleteDischarges() + 1;
            parameter_Set_NumberCompleteDischarges(count);
            complete_discharge.store(1);
            log_Syslog(LOG_INFO, "Battery below threshold. Increment NumberCompleteDischarges %d", count);
        }
    }
}

} // namespace

void power_Init()
{
    hw_ADC_Init();
    cutoff.store(static_cast<uint16_t>(parameter_Get_LowBatteryThreshold()));
    const int32_t custom[POWER_BDI_POINTS] = {
        parameter_Get_CustomBDIEmpty(),      parameter_Get_CustomBDI20Percent(),
        parameter_Get_CustomBDI40Percent(),  parameter_Get_CustomBDI60Percent(),
        parameter_Get_CustomBDI80Percent(),  parameter_Get_CustomBDI100Percent(),
    };
    bool rising = true;
    for (int i = 0; i < POWER_BDI_POINTS; i++) {
        custom_row[i] = static_cast<uint16_t>(custom[i]);
        if (i > 0 && custom[i] <= custom[i - 1]) {
            rising = false;
        }
    }
    // A first point of 0 means no custom row is configured, whatever the other five hold.
    custom_row_used = custom[0] != 0;
    if (custom_row_used && !rising) {
        // The level walk still gives a defined level: an empty band is never entered.
        log_Syslog(LOG_WARNING, "custom battery level points do not rise: %d %d %d %d %d %d", custom[0],
                   custom[1], custom[2], custom[3], custom[4], custom[5]);
    }
    int32_t seconds = parameter_Get_BatteryAverageTime();
    // Four samples for each configured second: 30 seconds give a window of 120. It must be set
    // before average_Restart below, which multiplies by it.
    window = seconds > 0 ? static_cast<uint32_t>(seconds) * 4u : 1u;
    if (seconds <= 0) {
        log_Syslog(LOG_WARNING, "BatteryAverageTime %d, battery voltage is not averaged", seconds);
    }

    // Unknown differs from whatever is detected, so the first full task run goes through
    // source_Changed and sets up low_water.
    last_source = POWER_SOURCE_UNKNOWN;
    sample = 0;
    average_Restart(START_VOLTAGE);
    battery_type.store(BAT_TYPE_UNKNOWN);
    lion_follow.store(false);
    // The stored low-water mark, so that a charge-reset check before the first task run judges it.
    battery_level.store(stored_Level());
    start_level.store(0);
    momentary_level.store(100);
    low_water = 0;
    previous_snapshot = SNAPSHOT_VOLTAGE;
    start_voltage.store(SNAPSHOT_VOLTAGE);
    snapshot_time_s = now_s();
    status_log_time_s = snapshot_time_s;
    snapshot_count = 0;
    saved_snapshot_count = 0;
    missing_start_voltage.store(1);
    init_pending = true;
    complete_discharge.store(0);
    resume_armed = false;
    pack_first_discharge = false;
    pack_first_charge = false;
    source.store(power_Source_Detect());
    timeout_Reset(&resume_timeout);
    fault_Standby_Test_Set(standby_Test);
}

// One periodic step. The order matters: the source is published first because the level functions
// choose their rule by it, and last_source moves on only in source_Changed.
void Power_Task()
{
    int current = power_Source_Detect();
    source.store(current);
    missing_Start_Voltage_Update(current);
    // Leaving standby repeats the start-up step, since the average was not updated there.
    if (last_source == POWER_SOURCE_STANDBY && current != last_source) {
        init_pending = true;
    }
    // Gives the voltage time to settle after the key is turned on. Until the delay ends nothing is
    // sampled and the change of source is not handled.
    if ((last_source == POWER_SOURCE_CHARGER || last_source == POWER_SOURCE_STANDBY) &&
        current == POWER_SOURCE_KEYSWITCH && !resume_armed) {
        timeout_Start(&resume_timeout, RESUME_DELAY_MS);
        resume_armed = true;
    }
    if (!timeout_Expired(&resume_timeout)) {
        rtos_Task_Checkin(RTOS_SLOT_POWER, 1);
        return;
    }
    if (init_pending) {
        // Loaded before the reset check so that the check judges the saved mark, and loaded again
        // after it because the check may have saved 100.
        battery_level.store(stored_Level());
        power_Charge_Reset_Check();
        battery_level.store(stored_Level());
        log_Syslog(LOG_INFO, "init Battery_Level=%d Power source is %s", battery_level.load(),
                   power_Source_Name(current));
        init_pending = false;
    } else {
        power_Voltage_Sample();
    }
    if (current != last_source) {
        source_Changed(current);
    }
    if (current == POWER_SOURCE_KEYSWITCH) {
        uint16_t level = power_Battery_Level();
        // Saving only on a new low keeps parameter writes to one per lost percent or fewer.
        if (level < low_water) {
            low_water = level;
            log_Syslog(LOG_DEBUG, "save (low water mark) battery level %d%%", level);
            parameter_Set_BatteryLevel(level);
        }
    }
    // Judges the lowest level reached, not the present one, so a recovering voltage does not clear
    // the fault. A low_water of 0, as before the first keyswitch run, leaves the fault as it is.
    if (static_cast<uint32_t>(parameter_Get_OverdischargeThreshold()) < low_water) {
        fault_Clear(POWER_FAULT_VERY_LOW_BATTERY);
    } else if (low_water != 0) {
        fault_Set(POWER_FAULT_VERY_LOW_BATTERY);
    }
    power_Log_Status();
    rtos_Task_Checkin(RTOS_SLOT_POWER, 1);
}

int power_Source()
{
    return source.load();
}

// An online pack decides alone, without the hardware inputs. Otherwise a connected charger wins
// over the keyswitch, and standby means neither is present.
int power_Source_Detect()
{
    if (lion_pack_bms_Online()) {
        return lion_pack_bms_Battery_Charger_Connected() ? POWER_SOURCE_CHARGER : POWER_SOURCE_KEYSWITCH;
    }
    if (hw_Power_Charger_Is_Connected()) {
        return POWER_SOURCE_CHARGER;
    }
    return hw_Power_Keyswitch_Is_On() ? POWER_SOURCE_KEYSWITCH : POWER_SOURCE_STANDBY;
}

const char *power_Source_Name(int value)
{
    switch (value) {
    case POWER_SOURCE_KEYSWITCH: return "keyswitch";
    case POWER_SOURCE_CHARGER: return "charger";
    case POWER_SOURCE_CORDED: return "corded";
    case POWER_SOURCE_BATTERY: return "battery";
    case POWER_SOURCE_STANDBY: return "standby";
    default: return "unknown";
    }
}

uint32_t power_Battery_Voltage()
{
    return average.load();
}

// Finds the 20 % band holding the voltage and interpolates inside it, rounding down. Lead acid at
// 2290 lies in band 2, from 2260 to 2320: 30 * 100 / 60 = 50, divided by 5 is 10, so the level is
// 40 + 10 = 50. Below the first point it is 0.
uint16_t power_Table_Level(uint32_t voltage)
{
    const uint16_t *p = level_row();
    if (voltage >= p[5]) {
        return 100;
    }
    for (int band = 4; band >= 0; band--) {
        if (voltage >= p[band] && voltage < p[band + 1]) {
            uint32_t span = p[band + 1] - p[band]; // not 0: the band holds the voltage
            return static_cast<uint16_t>(band * 20 + ((voltage - p[band]) * 100 / span) / 5);
        }
    }
    return 0;
}

// Picks the rule by source and updates battery_level on the way. Sources other than keyswitch and
// charger give 0 and leave the stored level alone.
uint16_t power_Battery_Level()
{
    switch (source.load()) {
    case POWER_SOURCE_KEYSWITCH: return power_Level_Discharge();
    case POWER_SOURCE_CHARGER: return power_Level_Charge();
    default: return 0;
    }
}

// Changes only the values in memory; low_water and the saved parameter keep theirs.
void power_Battery_Level_Set(uint16_t level)
{
    battery_level.store(level);
    momentary_level.store(level);
}

uint16_t power_ADC_Battery_Level()
{
    return momentary_level.load();
}

// A cutoff of 0 lets the battery be used right down, for BAT_TYPE_LION and for lead acid with deep
// discharge allowed.
uint16_t power_Battery_Level_Cutoff()
{
    int type = battery_type.load();
    if (type == BAT_TYPE_LION || (type == BAT_TYPE_LEAD_ACID && parameter_Get_BatteryDeepDischarge())) {
        return 0;
    }
    return cutoff.load();
}

// The limit itself counts as below: level 20 with cutoff 20 gives 1. On standby the level is 0, so
// the answer is 1 there too.
int power_Battery_Below_Cutoff()
{
    return power_Battery_Level() <= power_Battery_Level_Cutoff() ? 1 : 0;
}

int power_Battery_Type()
{
    return battery_type.load();
}

// The type is stored before the reset check, which reads it to decide whether the level may be
// changed.
void power_Battery_Type_Set(int type)
{
    battery_type.store(type);
    if (type == BAT_TYPE_LION) {
        lion_follow.store(true);
    }
    power_Charge_Reset_Check();
}

// Maps charger profile numbers to a battery type. An unlisted profile still stores the unknown
// type, replacing an earlier one, and levels then use the lead acid row unless custom points are
// set.
void power_Battery_Profile_Set(int profile)
{
    int type = BAT_TYPE_UNKNOWN;
    switch (profile) {
    case 1: case 2: case 3: case 7: case 10: case 11: type = BAT_TYPE_LEAD_ACID; break;
    case 30: case 31: case 42: type = BAT_TYPE_AGM; break;
    case 61: type = BAT_TYPE_GEL; break;
    case 71: type = BAT_TYPE_TPPL; break;
    case 187: {
        const char *brand = parameter_BatteryBrand_To_String(parameter_Get_BatteryBrand());
        // A brand without a name becomes an empty string, which matches neither brand and ends in
        // the error branch.
        std::string name = brand ? brand : "";
        if (name == "Samsung") {
            type = BAT_TYPE_LION_BMS;
        } else if (name == "Kayo") {
            type = BAT_TYPE_LION;
        } else {
            log_Syslog(LOG_ERR, "unknown Li Ion battery type");
        }
        break;
    }
    default: log_Syslog(LOG_ERR, "unknown battery type"); break;
    }
    power_Battery_Type_Set(type);
}

uint32_t power_Get_Nominal_Voltage()
{
    return 2400;
}

uint32_t power_Start_Voltage()
{
    return start_voltage.load();
}

int power_Missing_Start_Voltage()
{
    return missing_start_voltage.load();
}

uint16_t power_Start_Level()
{
    return start_level.load();
}

// Reads and clears in one atomic step, so each complete discharge is reported to one caller only.
int power_Complete_Discharge_Take()
{
    return complete_discharge.exchange(0);
}

// Needs both inputs present, since otherwise there are not two voltages to compare. Readings of
// 2700 and 2400 differ by 300 and match; a difference of exactly 400 does not.
int power_Charger_Voltage_Matches()
{
    if (!hw_Power_Charger_Is_Connected() || !hw_Power_Keyswitch_Is_On()) {
        return 0;
    }
    return std::abs(hw_Power_Charger_Voltage() - hw_Power_Battery_Voltage()) < MATCH_VOLTAGE ? 1 : 0;
}

void power_Charge_Reset_Check()
{
    // The whole window restarts from the sample, not just the average: otherwise the next
    // averaging step would bring back the old sum.
    average_Restart(power_Voltage_Read());
    // Leaves after the average has restarted, so this type gets a fresh voltage but never a forced
    // 100 %.
    if (battery_type.load() == BAT_TYPE_LION) {
        return;
    }
    if (!power_Charger_Is_On_Board()) {
        // With no onboard charger, a charge can only be inferred: a high voltage together with a
        // low saved level means the battery was charged elsewhere. 2550 at level 40 resets to 100,
        // while 2550 at level 72 is left alone.
        if (average.load() > CHARGE_RESET_VOLTAGE && battery_level.load() <= CHARGE_RESET_LEVEL) {
            battery_level.store(100);
            log_Syslog(LOG_INFO, "offboard cPOWER_CHARGE_RESET_THRESHOLD, reset BatteryLevel (low water mark) to %d",
                       100);
            parameter_Set_BatteryLevel(100);
        }
    } else if (parameter_Get_BeenOnboardCharged() && battery_level.exchange(100) != 100) {
        // Checked five times a second all through a charge: said and saved once, when it changes.
        log_Syslog(LOG_INFO, "onboard cPOWER_CHARGE_RESET_THRESHOLD, reset BatteryLevel (low water mark) to %d", 100);
        parameter_Set_BatteryLevel(100);
    }
}

int power_Charger_Is_On_Board()
{
    return parameter_Get_Charger_Installed() ? 1 : 0;
}

// Uses the mark of the last keyswitch run, so it still answers for that discharge once the charger
// is connected. A mark equal to the cutoff counts as below.
int power_Low_Water_Below_Cutoff()
{
    uint16_t limit = power_Battery_Level_Cutoff();
    int below = low_water <= limit ? 1 : 0;
    log_Syslog(LOG_DEBUG, "Last battery level: %d%%, cutoff level: %d%%, returning %d", static_cast<int>(low_water),
               limit, below);
    return below;
}

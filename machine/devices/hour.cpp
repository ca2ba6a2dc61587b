/*
 * Turns soft-timer stopwatches into lasting run-time totals by pairing each table row with the
 * timer of the same id. Starting and stopping a meter mostly switches timers; totals are worked
 * out on reading, and a save pushes them through the row's setter. Until hour_Init installs a
 * table, lookups find nothing, so starts and stops have no effect. Each table walk ends only at
 * the row with id HOUR_TABLE_END, so an installed table must have one and must outlive its use.
 */
#include "hour.h"

#include "histomgr.h"
#include "parameter_accessors.h"
#include "swtimer.h"

#include <algorithm>
#include <limits>

// The two flags after the setter are save_on_stop and keeps_save_timer. Propel and vacuum set
// both, scrub only keeps the periodic save going, and the others are written when something else
// triggers a save.
hour_Meter_t hour_Machine_Meters[8] = {
    {HOUR_MACHINE, parameter_Get_MachineMeter, parameter_Set_MachineMeter, 0, 0, 0},
    {HOUR_PROPEL, parameter_Get_PropelMeter, parameter_Set_PropelMeter, 1, 1, 0},
    {HOUR_SCRUB, parameter_Get_ScrubMeter, parameter_Set_ScrubMeter, 0, 1, 0},
    {HOUR_VACUUM, parameter_Get_VacuumMeter, parameter_Set_VacuumMeter, 1, 1, 0},
    {HOUR_IONYX, parameter_Get_IonyxWaterMeter, parameter_Set_IonyxWaterMeter, 0, 0, 0},
    {HOUR_DETERGENT, parameter_Get_DetergentMeter, parameter_Set_DetergentMeter, 0, 0, 0},
    {HOUR_QUIET_MODE, parameter_Get_QuietModeMeter, parameter_Set_QuietModeMeter, 0, 0, 0},
    {HOUR_TABLE_END, nullptr, nullptr, 0, 0, 0},
};

namespace {

hour_Meter_t empty_table[1] = {{HOUR_TABLE_END, nullptr, nullptr, 0, 0, 0}};
std::atomic<hour_Meter_t *> table{empty_table};
const uint64_t save_period_ms = HOUR_SAVE_PERIOD_MS;

hour_Meter_t *find(uint32_t id)
{
    if (id == HOUR_TABLE_END) {
        return nullptr;
    }
    for (hour_Meter_t *row = table.load(); row->id != HOUR_TABLE_END; row++) {
        if (row->id == id) {
            return row;
        }
    }
    return nullptr;
}

uint64_t total_seconds(const hour_Meter_t &row)
{
    return row.stored_seconds.load() + swtimer_Get_s(row.id);
}

bool another_keeper_runs(const hour_Meter_t *except)
{
    for (hour_Meter_t *row = table.load(); row->id != HOUR_TABLE_END; row++) {
        if (row != except && row->keeps_save_timer && swtimer_Is_Running(row->id)) {
            return true;
        }
    }
    return false;
}

int32_t propel_seconds()
{
    // The histogram callback returns a signed value, so larger totals stop at 2147483647 instead
    // of turning negative.
    return static_cast<int32_t>(std::min<uint64_t>(hour_Meter_Seconds(HOUR_PROPEL),
                                                   std::numeric_limits<int32_t>::max()));
}

} // namespace

void hour_Init(hour_Meter_t *new_table)
{
    if (new_table != nullptr) {
        table.store(new_table);
    }
    for (hour_Meter_t *row = table.load(); row->id != HOUR_TABLE_END; row++) {
        // A negative parameter counts as 0, since a cast would turn it into a huge unsigned base.
        int32_t stored = row->getter != nullptr ? row->getter() : 0;
        row->stored_seconds.store(stored > 0 ? static_cast<uint32_t>(stored) : 0);
        swtimer_Clear(row->id);
    }
    swtimer_Set_ms(SWTIMER_HOURS_SAVE, save_period_ms);
    swtimer_Set_Callback(SWTIMER_HOURS_SAVE, hour_Save_Timer_Expired);
    histomgr_Hour_Meter_Set(propel_seconds);
}

void hour_Meter_Start(uint32_t id)
{
    hour_Meter_t *row = find(id);
    // Ignoring a meter that already runs keeps the extra second below from being added twice.
    if (row == nullptr || swtimer_Is_Running(row->id)) {
        return;
    }
    swtimer_Start(row->id);
    if (swtimer_Get_s(row->id) == 0) {
        // A run shorter than a second still counts one.
        row->stored_seconds.fetch_add(1);
    }
    if (row->keeps_save_timer) {
        swtimer_Start(SWTIMER_HOURS_SAVE); // continues the remaining time
    }
}

void hour_Meter_Stop(uint32_t id)
{
    hour_Meter_t *row = find(id);
    if (row == nullptr || !swtimer_Is_Running(row->id)) {
        return;
    }
    swtimer_Stop(row->id);
    // The save timer stops before the save, so hour_Save_All finds it idle and reloads the full
    // period without restarting it.
    if (row->keeps_save_timer && !another_keeper_runs(row)) {
        swtimer_Stop(SWTIMER_HOURS_SAVE);
    }
    if (row->save_on_stop) {
        hour_Save_All();
    }
}

bool hour_Meter_Is_Running(uint32_t id)
{
    hour_Meter_t *row = find(id);
    return row != nullptr && swtimer_Is_Running(row->id);
}

uint32_t hour_Meter_Seconds(uint32_t id)
{
    hour_Meter_t *row = find(id);
    if (row == nullptr) {
        return 0;
    }
    return static_cast<uint32_t>(
        std::min<uint64_t>(total_seconds(*row), std::numeric_limits<uint32_t>::max()));
}

uint32_t hour_Meter_Tenth_Hours(uint32_t id)
{
    return hour_Meter_Seconds(id) / 360;
}

void hour_Save_All(void)
{
    // Base and stopwatch stay as they are, so repeated saves write a growing total and count no
    // second twice.
    for (hour_Meter_t *row = table.load(); row->id != HOUR_TABLE_END; row++) {
        if (row->setter != nullptr) {
            // A total beyond the parameter's range is refused by the store and kept in memory.
            uint64_t total = std::min<uint64_t>(total_seconds(*row),
                                                std::numeric_limits<int32_t>::max());
            row->setter(static_cast<int32_t>(total));
        }
    }
    // Sampled before the reload, so that only a timer that was running is started again.
    bool running = swtimer_Is_Running(SWTIMER_HOURS_SAVE);
    swtimer_Set_ms(SWTIMER_HOURS_SAVE, save_period_ms);
    if (running) {
        swtimer_Start(SWTIMER_HOURS_SAVE);
    }
}

void hour_Reset_All(void)
{
    for (hour_Meter_t *row = table.load(); row->id != HOUR_TABLE_END; row++) {
        row->stored_seconds.store(0);
        swtimer_Clear(row->id);
    }
    hour_Save_All();
}

void hour_Save_Timer_Expired(void)
{
    hour_Save_All();
    swtimer_Set_ms(SWTIMER_HOURS_SAVE, save_period_ms);
    // Started explicitly, so the next period does not depend on whether hour_Save_All saw the
    // expired timer as running.
    swtimer_Start(SWTIMER_HOURS_SAVE);
}

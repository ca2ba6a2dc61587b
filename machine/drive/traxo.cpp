/*
 * Steps the drive's serial link from a periodic task and derives two things from its values: a
 * debounced active flag for the propel facade and a log line when the speed limit changes. Both
 * are worked out before txi_Step, so whatever that step brings in is seen on the next pass. The
 * other functions hand their arguments straight to txi.
 */
#include "traxo.h"

#include "clock.h"
#include "log.h"
#include "parameter_accessors.h"
#include "propel.h"
#include "rtos.h"
#include "txi.h"

#include <syslog.h>

namespace {

constexpr uint64_t ACTIVE_DEBOUNCE_S = 4;

// Main thread only (Traxo_Task).
uint16_t last_speed_limit = 0;
int active_raw = 0;
bool active_pending = false;
uint64_t active_change_s = 0;

void traxo_Active_Debounce()
{
    int raw = txi_Status_Get() & 0x01;
    uint64_t now = clock_Monotonic_ns() / 1000000000ull;
    if (raw != active_raw) {
        active_raw = raw;
        active_pending = true;
        // Each change restarts the wait, so a flickering status is never passed on.
        active_change_s = now;
    }
    // Whole seconds are compared: a change at 10.9 s counts as 10 and is accepted from 15.0 s.
    if (active_pending && now - active_change_s > ACTIVE_DEBOUNCE_S) {
        active_pending = false;
        propel_Active_Set(active_raw);
    }
}

void traxo_Throttle_Limiter_Log()
{
    uint16_t limit = propel_Speed_Limit();
    if (limit != last_speed_limit) {
        last_speed_limit = limit;
        log_Syslog(LOG_INFO, "traxo throttle limiter set to %d.%d%%", limit / 10, limit % 10);
    }
}

} // namespace

void traxo_Init()
{
    // Starting from 0 means that an initial limit of 0 is not logged.
    last_speed_limit = 0;
    active_raw = 0;
    active_pending = false;
    txi_Init();
}

void Traxo_Task()
{
    if (!parameter_Get_ScrubController_Installed()) {
        traxo_Active_Debounce();
    }
    traxo_Throttle_Limiter_Log();
    txi_Step();
    rtos_Task_Checkin(RTOS_SLOT_TRAXO, 1);
}

int traxo_Get_Value(int slot, uint32_t tag, uint32_t tag_class, std::atomic<uint16_t> *result)
{
    return txi_Parameter_Read(slot, tag, tag_class, result);
}

int traxo_Set_Value(int slot, uint32_t tag, uint32_t tag_class, uint16_t value)
{
    return txi_Parameter_Write(slot, tag, tag_class, value);
}

int traxo_Request_Busy(int slot)
{
    return txi_Request_Busy(slot);
}

uint16_t traxo_Get_Passive_Tag(int index)
{
    return txi_Read_Passive_Tag(index);
}

uint16_t traxo_Error()
{
    return txi_Error();
}

void traxo_Supervision_Enable(int on)
{
    txi_Supervision_Enable(on);
}

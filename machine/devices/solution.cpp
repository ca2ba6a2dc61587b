/*
 * Switches the pulsed valve and sets its timing through object writes, logs each setter call, and
 * reads state back as status bits or configured values. Nothing is cached here, so each getter
 * asks the object layer again.
 */
#include "solution.h"

#include "il_object.h"
#include "log.h"

#include <syslog.h>

int solution_Enable(bool on)
{
    const uint8_t value = on ? 1 : 0;
    const int queued = IL_Object_Write(SOLUTION_ID_ENABLE, &value);
    // Logged whether or not the write was queued, so the line records the request; only the return
    // value tells a refusal.
    log_Syslog(LOG_DEBUG, "solution valve %s", on ? "on" : "off");
    return queued;
}

bool solution_Is_Running() { return IL_Object_Read_Bit(SOLUTION_ID_STATUS, 0) != 0; }

bool solution_Status_Bit2() { return IL_Object_Read_Bit(SOLUTION_ID_STATUS, 2) != 0; }

int solution_Configure_Duty_Cycle(uint16_t duty)
{
    const int queued = IL_Object_Write_U16(SOLUTION_ID_DUTY_CYCLE, duty);
    log_Syslog(LOG_DEBUG, "solution valve duty cycle %.1f%%", duty / 10.0);
    return queued;
}

uint16_t solution_Configured_Duty_Cycle() { return IL_Object_Read_U16(SOLUTION_ID_DUTY_CYCLE); }

int solution_Configure_Period(uint16_t period)
{
    const int queued = IL_Object_Write_U16(SOLUTION_ID_PERIOD, period);
    log_Syslog(LOG_DEBUG, "solution valve period %.1fs", period / 10.0);
    return queued;
}

uint16_t solution_Configured_Period() { return IL_Object_Refresh_U16(SOLUTION_ID_PERIOD); }

#include "timeout.h"

#include "swtimer.h"

void timeout_Start(timeout_Object_t *t, uint32_t duration_ms)
{
    t->start = swtimer_Uptime_ms();
    // A started timeout must never read as cleared.
    t->duration = duration_ms == TIMEOUT_CLEARED ? TIMEOUT_CLEARED - 1 : duration_ms;
}

void timeout_Reset(timeout_Object_t *t)
{
    t->start = swtimer_Uptime_ms();
    t->duration = 0;
}

void timeout_Clear(timeout_Object_t *t)
{
    t->start = 0;
    t->duration = TIMEOUT_CLEARED;
}

bool timeout_Is_Cleared(const timeout_Object_t *t)
{
    return t->duration == TIMEOUT_CLEARED;
}

bool timeout_Expired(const timeout_Object_t *t)
{
    return static_cast<uint32_t>(swtimer_Uptime_ms() - t->start) >= t->duration;
}

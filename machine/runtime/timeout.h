// Timeouts: {start, duration} pairs in milliseconds that callers embed in their own state and test
// against the 32-bit uptime clock (swtimer_Uptime_ms); all arithmetic is modulo 2^32, so a timeout
// stays correct across the clock's wrap. No task and no lock: each object has one owner.
#pragma once

#include <cstdint>

struct timeout_Object_t {
    uint32_t start;
    uint32_t duration; // TIMEOUT_CLEARED when cleared
};

enum : uint32_t { TIMEOUT_CLEARED = 0xFFFFFFFFu };

void timeout_Start(timeout_Object_t *t, uint32_t duration_ms);
void timeout_Reset(timeout_Object_t *t);
void timeout_Clear(timeout_Object_t *t);
bool timeout_Is_Cleared(const timeout_Object_t *t);
bool timeout_Expired(const timeout_Object_t *t);

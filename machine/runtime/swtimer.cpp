#include "swtimer.h"

#include "clock.h"
#include "rtos.h"

namespace {

swtimer_Timer_t timers[SWTIMER_COUNT];
uint64_t previous_run_ms = 0;
bool first_run = true;

// Values this small count as expired: the task runs only every 10 ms.
const uint64_t EXPIRY_MS = 9;

void advance(swtimer_Timer_t &timer, uint64_t elapsed)
{
    if (timer.count_up.load()) {
        timer.value_ms.fetch_add(elapsed);
        return;
    }
    uint64_t value = timer.value_ms.load();
    if (value < elapsed) {
        return; // too little left to subtract this run's time: keep the value for now
    }
    value -= elapsed;
    if (value > EXPIRY_MS) {
        timer.value_ms.store(value);
        return;
    }
    timer.value_ms.store(0);
    // A countdown calls its callback once per arming, not on every later run that finds it at 0.
    if (timer.fired.exchange(1) == 0) {
        swtimer_Callback_t callback = timer.callback.load();
        if (callback) {
            callback();
        }
    }
}

} // namespace

void swtimer_Init()
{
    for (swtimer_Timer_t &timer : timers) {
        timer.running.store(0);
        timer.count_up.store(1);
        timer.value_ms.store(0);
        timer.callback.store(nullptr);
        timer.fired.store(0);
    }
    first_run = true;
    previous_run_ms = 0;
}

void swtimer_Set_ms(unsigned n, uint64_t ms)
{
    if (n >= SWTIMER_COUNT) {
        return;
    }
    timers[n].running.store(0);
    timers[n].count_up.store(0);
    timers[n].value_ms.store(ms <= EXPIRY_MS ? 0 : ms);
    timers[n].fired.store(0);
}

void swtimer_Start(unsigned n)
{
    if (n < SWTIMER_COUNT) {
        timers[n].running.store(1);
    }
}

void swtimer_Stop(unsigned n)
{
    if (n < SWTIMER_COUNT) {
        timers[n].running.store(0);
    }
}

bool swtimer_Is_Running(unsigned n)
{
    return n < SWTIMER_COUNT && timers[n].running.load() != 0;
}

void swtimer_Clear(unsigned n)
{
    if (n < SWTIMER_COUNT) {
        timers[n].value_ms.store(0);
    }
}

void swtimer_Set_Callback(unsigned n, swtimer_Callback_t callback)
{
    if (n < SWTIMER_COUNT && !timers[n].count_up.load()) {
        timers[n].callback.store(callback);
    }
}

bool swtimer_Expired(unsigned n)
{
    return n < SWTIMER_COUNT && !timers[n].count_up.load() && timers[n].value_ms.load() == 0 &&
           timers[n].running.load();
}

uint64_t swtimer_Get_s(unsigned n)
{
    return swtimer_Get_ms(n) / 1000;
}

uint64_t swtimer_Get_ms(unsigned n)
{
    return n < SWTIMER_COUNT ? timers[n].value_ms.load() : 0;
}

void Timer_Task()
{
    uint64_t now = swtimer_Monotonic_ms();
    uint64_t elapsed = first_run ? 0 : now - previous_run_ms;
    first_run = false;
    previous_run_ms = now;
    for (swtimer_Timer_t &timer : timers) {
        if (timer.running.load()) {
            advance(timer, elapsed);
        }
    }
    rtos_Task_Checkin(RTOS_SLOT_TIMER, 1);
}

void ms_Timer_Task()
{
    rtos_Task_Checkin(RTOS_SLOT_MS_TIMER, 1);
}

uint64_t swtimer_Monotonic_ms()
{
    return clock_Monotonic_ns() / 1000000ull;
}

uint32_t swtimer_Uptime_ms()
{
    return static_cast<uint32_t>(swtimer_Monotonic_ms());
}

// Soft timers: 31 fixed-id millisecond timers, each a stopwatch (counting up) or a countdown with
// an optional expiry callback.
//
// Timer_Task, the body of periodic slot 5 (every 10 ms on the main thread), advances every running
// timer by the time measured since its previous run; expiry callbacks run there, in id order, on
// the main thread, and must be short. Users start, stop, arm and read timers from the main thread's
// slot bodies and from other threads; each field is one atomic word and no lock is taken.
// The clocks read the monotonic clock through the clock seam. Nothing is persisted.
#pragma once

#include <atomic>
#include <cstdint>

enum { SWTIMER_COUNT = 31 };

// Fixed timer ids (the users' own names for them live with the users).
enum {
    SWTIMER_MACHINE_HOURS = 0,
    SWTIMER_PROPEL_HOURS = 1,
    SWTIMER_SCRUB_HOURS = 2,
    SWTIMER_VACUUM_HOURS = 3,
    SWTIMER_WATER_HOURS = 4,
    SWTIMER_DETERGENT_HOURS = 5,
    SWTIMER_QUIET_HOURS = 6,
    SWTIMER_HOURS_SAVE = 7,
    SWTIMER_KEY_HOLD = 8,
    SWTIMER_SCRUB_SYSTEM = 9,
    SWTIMER_CHARGE_STATE = 10,
    SWTIMER_APP_RUN_TIME = 11,
    SWTIMER_STATE_1250 = 12,
    SWTIMER_DETERGENT = 13,
    SWTIMER_STATE_15000 = 14,
    SWTIMER_SCRUB_SYSTEM_LONG = 15,
    SWTIMER_WATERING = 16,
    SWTIMER_WATERING_SHORT = 19,
    SWTIMER_SCRUB_SYSTEM_CALLBACK = 21,
    SWTIMER_MANUAL_STATE = 22,
    SWTIMER_NORMAL_STATE = 23,
    SWTIMER_FAULT_MANAGER = 24,
    SWTIMER_USB_FIRMWARE = 25,
    SWTIMER_LION_PACK = 26,
    SWTIMER_CHARGER = 28,
    SWTIMER_CHARGE_STATE_LONG = 30,
};

typedef void (*swtimer_Callback_t)(void);

struct swtimer_Timer_t {
    std::atomic<uint32_t> running;
    std::atomic<uint32_t> count_up; // 1 stopwatch, 0 countdown
    std::atomic<uint64_t> value_ms; // elapsed (stopwatch) or remaining (countdown)
    std::atomic<swtimer_Callback_t> callback;
    std::atomic<uint32_t> fired; // the callback of the countdown's current arming has run
};

void swtimer_Init();
void swtimer_Set_ms(unsigned n, uint64_t ms);
void swtimer_Start(unsigned n);
void swtimer_Stop(unsigned n);
bool swtimer_Is_Running(unsigned n);
void swtimer_Clear(unsigned n);
void swtimer_Set_Callback(unsigned n, swtimer_Callback_t callback);
bool swtimer_Expired(unsigned n);
uint64_t swtimer_Get_s(unsigned n);
// Current value in milliseconds (elapsed or remaining).
uint64_t swtimer_Get_ms(unsigned n);

void Timer_Task();
void ms_Timer_Task();

uint64_t swtimer_Monotonic_ms();
uint32_t swtimer_Uptime_ms();

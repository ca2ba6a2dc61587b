/*
 * Runs alarms from a fixed table, either on a timer thread or, for a caller that moves the clock
 * itself, through cotimer_Dispatch. One mutex guards the table and is held while callbacks run.
 * Callbacks may therefore set and cancel alarms, which take no lock, but must not call
 * cotimer_Start, cotimer_Stop, cotimer_Dispatch or cotimer_Wake, which would lock the mutex again.
 */
#include "cotimer.h"

#include "clock.h"
#include "log.h"

#include <condition_variable>
#include <pthread.h>
#include <thread>

namespace {

struct Alarm {
    bool used;
    // Counts up whenever the slot is freed, so that a handle from an earlier use no longer
    // matches.
    uint16_t generation;
    void *owner;
    uint64_t due_us;
    uint64_t period_us;
    uint64_t sequence;
    cotimer_Callback_t callback;
    uint32_t arg;
};

std::mutex stack_mutex;
std::condition_variable wake_up;
Alarm alarms[COTIMER_ALARMS];
uint64_t next_sequence;

// The thread object is never destroyed, so a program may end with the timer still running.
std::thread *timer_thread;
bool stop_requested;

// Generation 3 in slot 5 gives 0x30005. The mask keeps the handle from turning negative.
int handle_of(int slot)
{
    return (static_cast<int>(alarms[slot].generation & 0x7FFF) << 16) | slot;
}

// The due alarm that runs first, or -1.
int earliest(uint64_t *due_us)
{
    int best = -1;
    for (int i = 0; i < COTIMER_ALARMS; i++) {
        const Alarm &a = alarms[i];
        if (!a.used) {
            continue;
        }
        // Alarms due at the same microsecond run in the order in which they were set or last
        // rescheduled.
        if (best < 0 || a.due_us < alarms[best].due_us ||
            (a.due_us == alarms[best].due_us && a.sequence < alarms[best].sequence)) {
            best = i;
        }
    }
    if (best >= 0) {
        *due_us = alarms[best].due_us;
    }
    return best;
}

void run_due_locked()
{
    for (;;) {
        uint64_t due = 0;
        int slot = earliest(&due);
        uint64_t now = cotimer_Now_us();
        if (slot < 0 || due > now) {
            return;
        }
        Alarm &a = alarms[slot];
        // Everything needed is copied and the slot is freed or rescheduled before the call,
        // because the callback may cancel this alarm or reuse its slot.
        cotimer_Callback_t callback = a.callback;
        void *owner = a.owner;
        uint32_t arg = a.arg;
        if (a.period_us != 0) {
            // Counted from the due time, not from now, so small delays do not add up. With period
            // 100 and due 1000, a run at 1030 leads to 1100, but one at 1250 leads to 1350.
            a.due_us += a.period_us;
            if (a.due_us <= now) {
                a.due_us = now + a.period_us; // fell behind: no burst of catch-up runs
            }
            a.sequence = next_sequence++;
        } else {
            a.used = false;
            a.generation++;
        }
        callback(owner, arg);
    }
}

void timer_loop()
{
    std::unique_lock<std::mutex> lock(stack_mutex);
    while (!stop_requested) {
        run_due_locked();
        if (stop_requested) {
            break;
        }
        uint64_t due = 0;
        // Real waiting time says nothing about a fake clock, so the thread then sleeps until it is
        // notified.
        if (earliest(&due) < 0 || clock_Fake_Is_Enabled()) {
            wake_up.wait(lock);
        } else {
            uint64_t now = cotimer_Now_us();
            if (due > now) {
                wake_up.wait_for(lock, std::chrono::microseconds(due - now));
            }
        }
    }
}

} // namespace

std::mutex &cotimer_Mutex()
{
    return stack_mutex;
}

uint64_t cotimer_Now_us()
{
    return clock_Monotonic_ns() / 1000u;
}

// The caller must hold the mutex. A period of 0 makes a one-shot alarm, and a full table gives
// COTIMER_NONE.
int cotimer_Set(void *owner, uint64_t delay_us, uint64_t period_us, cotimer_Callback_t callback,
                uint32_t arg)
{
    for (int i = 0; i < COTIMER_ALARMS; i++) {
        Alarm &a = alarms[i];
        if (a.used) {
            continue;
        }
        a.used = true;
        a.owner = owner;
        a.due_us = cotimer_Now_us() + delay_us;
        a.period_us = period_us;
        a.sequence = next_sequence++;
        a.callback = callback;
        a.arg = arg;
        // The new alarm may be due before the one the thread is waiting for, so it has to work out
        // its wait again.
        wake_up.notify_one();
        return handle_of(i);
    }
    log_Syslog(LOG_ERR, "CANopen timer: no free alarm");
    return COTIMER_NONE;
}

void cotimer_Cancel(int *alarm)
{
    if (*alarm != COTIMER_NONE) {
        int slot = *alarm & 0xFFFF;
        // A handle whose alarm has already run or been cancelled fails this test, so a later user
        // of the slot is not hit.
        if (slot < COTIMER_ALARMS && alarms[slot].used && handle_of(slot) == *alarm) {
            alarms[slot].used = false;
            alarms[slot].generation++;
        }
    }
    *alarm = COTIMER_NONE;
}

void cotimer_Cancel_Owner(void *owner)
{
    for (Alarm &a : alarms) {
        if (a.used && a.owner == owner) {
            a.used = false;
            a.generation++;
        }
    }
}

void cotimer_Dispatch()
{
    std::lock_guard<std::mutex> lock(stack_mutex);
    run_due_locked();
}

void cotimer_Start(cotimer_Callback_t first, void *owner)
{
    std::lock_guard<std::mutex> lock(stack_mutex);
    // Queued on every call, even when the thread is already running.
    if (first != nullptr) {
        int alarm = cotimer_Set(owner, 0, 0, first, 0);
        (void)alarm;
    }
    if (timer_thread == nullptr) {
        stop_requested = false;
        timer_thread = new std::thread(timer_loop);
        pthread_setname_np(timer_thread->native_handle(), "can_timer");
    }
}

void cotimer_Stop()
{
    std::thread *thread = nullptr;
    {
        std::lock_guard<std::mutex> lock(stack_mutex);
        thread = timer_thread;
        timer_thread = nullptr;
        stop_requested = true;
        wake_up.notify_all();
    }
    // Joined without the mutex, which the thread needs to get back before it can leave its wait
    // and end.
    if (thread != nullptr) {
        thread->join();
        delete thread;
    }
}

void cotimer_Wake()
{
    std::lock_guard<std::mutex> lock(stack_mutex);
    wake_up.notify_all();
}

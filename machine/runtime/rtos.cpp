#include "rtos.h"

#include "clock.h"
#include "main_process.h"

#include <cstdio>
#include <pthread.h>

const char *const rtos_Task_Name_Table[RTOS_TASK_COUNT] = {
#define RTOS_SLOT(id, name, kind, start, period, flags) name,
#include "rtos_slots.def"
#undef RTOS_SLOT
};

const rtos_Slot_Config_t rtos_Slot_Config_Table[RTOS_TASK_COUNT] = {
#define RTOS_SLOT(id, name, kind, start, period, flags) {name, RTOS_KIND_##kind, start, period, flags},
#include "rtos_slots.def"
#undef RTOS_SLOT
};

namespace {

rtos_Task_t task_table[RTOS_TASK_COUNT];
std::atomic<uint32_t> run_time_ms[RTOS_TASK_COUNT];
std::atomic<uint64_t> tick{0};
std::atomic<uint32_t> overrun_count{0};
uint64_t loop_start_us = 0;

const uint64_t CYCLE_MS = 5;
const uint64_t SLOW_RUN_NS = 2000000;
const uint64_t SLEEP_MARGIN_US = 100;

uint64_t now_us()
{
    return clock_Monotonic_ns() / 1000ull;
}

void *thread_trampoline(void *arg)
{
    rtos_Task_Fn_t fn = reinterpret_cast<rtos_Task_Fn_t>(arg);
    main_Signal_Stack_Init(); // the crash report reaches this thread even after a stack overflow
    fn();
    return nullptr;
}

void task_run(unsigned slot, uint64_t now_tick)
{
    rtos_Task_t &task = task_table[slot];
    if (now_tick <= task.start_ms || task.period_ms == 0 ||
        (now_tick - task.start_ms) % task.period_ms >= CYCLE_MS || !task.fn) {
        return;
    }
    uint64_t before = clock_Monotonic_ns();
    task.fn();
    uint64_t elapsed = clock_Monotonic_ns() - before;
    if (elapsed >= SLOW_RUN_NS) {
        run_time_ms[slot].store(static_cast<uint32_t>(elapsed / 1000000ull));
    }
}

} // namespace

int rtos_Thread_Create(rtos_Task_Fn_t fn, unsigned slot, uint32_t)
{
    if (slot < RTOS_TASK_COUNT) {
        task_table[slot].watched.store(1);
    }
    pthread_t thread;
    int rc = pthread_create(&thread, nullptr, thread_trampoline, reinterpret_cast<void *>(fn));
    if (rc == 0) {
        if (slot < RTOS_TASK_COUNT) {
            // The slot's name, cut to the 15 characters a thread name holds (for ps and top).
            char name[16] = {};
            std::snprintf(name, sizeof name, "%s", rtos_Task_Name_Table[slot]);
            pthread_setname_np(thread, name);
        }
        pthread_detach(thread);
    }
    return rc;
}

void rtos_Task_Register(rtos_Task_Fn_t fn, unsigned slot, uint32_t start_ms, uint32_t period_ms,
                        uint32_t flags)
{
    if (slot >= RTOS_TASK_COUNT) {
        return;
    }
    rtos_Task_t &task = task_table[slot];
    task.fn = fn;
    task.start_ms = start_ms;
    task.period_ms = period_ms;
    if (!(flags & RTOS_FLAG_DEFERRED)) {
        task.enabled.store(1);
        task.watched.store(1);
    }
}

void rtos_Task_Register_Slot(unsigned slot, rtos_Task_Fn_t fn)
{
    if (slot >= RTOS_TASK_COUNT) {
        return;
    }
    const rtos_Slot_Config_t &row = rtos_Slot_Config_Table[slot];
    rtos_Task_Register(fn, slot, row.start_ms, row.period_ms, row.flags);
}

int rtos_Task_Enable(unsigned slot)
{
    // A periodic slot's enable counts even before start-up has registered its body: the USB
    // handlers that enable their slots run on HID_Task, which starts before the periodic slots
    // are registered, and a request that came in that gap would otherwise never be served.
    // Registration with the deferred flag leaves both words as they are.
    if (slot < RTOS_TASK_COUNT &&
        (rtos_Slot_Config_Table[slot].kind == RTOS_KIND_PERIODIC || task_table[slot].fn)) {
        task_table[slot].enabled.store(1);
        task_table[slot].watched.store(1);
    }
    return static_cast<int>(slot);
}

int rtos_Task_Disable(unsigned slot)
{
    if (slot < RTOS_TASK_COUNT) {
        task_table[slot].enabled.store(0);
        task_table[slot].watched.store(0);
    }
    return static_cast<int>(slot);
}

void rtos_Task_Checkin(unsigned slot, uint32_t value)
{
    if (slot < RTOS_TASK_COUNT) {
        task_table[slot].checkin.store(value);
    }
}

rtos_Task_t *rtos_Task_Table()
{
    return task_table;
}

uint32_t rtos_Task_Run_Time(unsigned slot)
{
    return slot < RTOS_TASK_COUNT ? run_time_ms[slot].load() : 0;
}

uint32_t rtos_Tick()
{
    return static_cast<uint32_t>(tick.load());
}

uint32_t rtos_Overrun_Count()
{
    return overrun_count.load();
}

void rtos_Sleep_us(uint64_t microseconds)
{
    clock_Sleep_us(microseconds);
}

void rtos_Sleep_s(uint32_t seconds)
{
    clock_Sleep_us(static_cast<uint64_t>(seconds) * 1000000ull);
}

void rtos_Start()
{
    loop_start_us = now_us();
}

void rtos_Cycle()
{
    uint64_t now_tick = tick.fetch_add(CYCLE_MS) + CYCLE_MS;
    uint64_t deadline = loop_start_us + now_tick * 1000ull;
    for (unsigned slot = 0; slot < RTOS_TASK_COUNT; ++slot) {
        if (task_table[slot].enabled.load()) {
            task_run(slot, now_tick);
        }
    }
    uint64_t now = now_us();
    if (deadline > now + SLEEP_MARGIN_US) {
        clock_Sleep_Until_ns(deadline * 1000ull);
    } else if (now > deadline) {
        overrun_count.fetch_add(1);
    }
}

void rtos_Run()
{
    rtos_Start();
    for (;;) {
        rtos_Cycle();
    }
}

void rtos_Reset()
{
    for (unsigned slot = 0; slot < RTOS_TASK_COUNT; ++slot) {
        rtos_Task_t &task = task_table[slot];
        task.fn = nullptr;
        task.enabled.store(0);
        task.watched.store(0);
        task.checkin.store(0);
        task.period_ms = 0;
        task.start_ms = 0;
        run_time_ms[slot].store(0);
    }
    tick.store(0);
    overrun_count.store(0);
    loop_start_us = 0;
}

void Main_Task()
{
    for (;;) {
        rtos_Sleep_s(1);
        rtos_Task_Checkin(RTOS_SLOT_MAIN, 1);
    }
}

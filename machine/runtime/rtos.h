// Task scheduler: the machine application's 36 named slots and its 5 ms loop.
//
// Start-up registers periodic bodies (rtos_Task_Register, or rtos_Task_Register_Slot with the
// slot's own start, period and flags from rtos_slots.def) and starts slot threads
// (rtos_Thread_Create); its last step is rtos_Run on the main thread, which never returns. Each
// cycle advances the tick by 5 ms against an absolute deadline on the monotonic clock (the clock
// seam), runs the due slots in index order, and sleeps until the deadline; a cycle that ends late
// is counted, never skipped. Run times of 2 ms or more are kept per slot for the debug console.
//
// Threads: the loop runs on the main thread. Slot bodies on any thread call rtos_Task_Checkin; the
// software watchdog thread reads `watched` and reads and clears `checkin`; USB handlers and
// NETMgr_Task enable and disable slots. The shared words are atomics; no lock is taken.
// Nothing is persisted.
#pragma once

#include <atomic>
#include <cstdint>

enum {
#define RTOS_SLOT(id, name, kind, start, period, flags) RTOS_SLOT_##id,
#include "rtos_slots.def"
#undef RTOS_SLOT
    RTOS_TASK_COUNT
};
static_assert(RTOS_TASK_COUNT == 36, "the scheduler has 36 slots");

enum rtos_Slot_Kind_t { RTOS_KIND_NONE, RTOS_KIND_THREAD, RTOS_KIND_PERIODIC };

enum : uint32_t {
    RTOS_FLAG_ENABLE = 0x01,
    RTOS_FLAG_DEFERRED = 0x80, // registered off until rtos_Task_Enable
};

typedef void (*rtos_Task_Fn_t)(void);

struct rtos_Task_t {
    rtos_Task_Fn_t fn;
    std::atomic<uint32_t> enabled;
    std::atomic<uint32_t> watched;
    std::atomic<uint32_t> checkin;
    uint32_t period_ms;
    uint32_t start_ms;
};

struct rtos_Slot_Config_t {
    const char *name;
    rtos_Slot_Kind_t kind;
    uint32_t start_ms;
    uint32_t period_ms;
    uint32_t flags;
};

// Slot names by index, and each slot's registration row.
extern const char *const rtos_Task_Name_Table[RTOS_TASK_COUNT];
extern const rtos_Slot_Config_t rtos_Slot_Config_Table[RTOS_TASK_COUNT];

// Starts a thread running fn and marks the slot watched. Returns pthread_create's result.
int rtos_Thread_Create(rtos_Task_Fn_t fn, unsigned slot, uint32_t flags);

// Stores the body and run rule; unless flags has RTOS_FLAG_DEFERRED, enables and watches the slot.
void rtos_Task_Register(rtos_Task_Fn_t fn, unsigned slot, uint32_t start_ms, uint32_t period_ms,
                        uint32_t flags);
// rtos_Task_Register with the slot's own start, period and flags from the slot table.
void rtos_Task_Register_Slot(unsigned slot, rtos_Task_Fn_t fn);

// Turns a registered slot on and watched. A periodic slot of the slot table may be turned on
// before its body is registered (it runs from its registration on); a thread slot or an empty
// slot is left as it is.
int rtos_Task_Enable(unsigned slot);
int rtos_Task_Disable(unsigned slot);
void rtos_Task_Checkin(unsigned slot, uint32_t value);
rtos_Task_t *rtos_Task_Table();

// Last run time of 2 ms or more of a slot, in whole milliseconds (0 until there was one).
uint32_t rtos_Task_Run_Time(unsigned slot);

uint32_t rtos_Tick();
uint32_t rtos_Overrun_Count();

void rtos_Sleep_us(uint64_t microseconds);
void rtos_Sleep_s(uint32_t seconds);

// Body of thread slot 0: checks in once a second, forever.
[[noreturn]] void Main_Task();

// The scheduler loop; never returns.
[[noreturn]] void rtos_Run();

// The loop's pieces, for tests: rtos_Start reads the loop's start time; rtos_Cycle runs one
// cycle (tick, due slots, sleep or overrun count). rtos_Reset clears the table and the loop state.
void rtos_Start();
void rtos_Cycle();
void rtos_Reset();

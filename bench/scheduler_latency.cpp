// Lateness of the scheduler loop: runs the real 5 ms loop with representative periodic bodies for
// a fixed number of cycles and prints how late each cycle started (median, 99th percentile,
// maximum) and the overrun count, next to a bare absolute-deadline sleep loop on the same machine,
// which is the limit the loop can reach.
//
// Usage: scheduler_latency [cycles]   (default 2000 cycles, 10 s per loop)
#include "clock.h"
#include "rtos.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace {

std::vector<int64_t> lateness_us;
uint64_t loop_start_us = 0;
volatile uint64_t sink = 0;

uint64_t now_us()
{
    return clock_Monotonic_ns() / 1000ull;
}

// Busy work of about the given number of microseconds, as a body's computation would be.
void work_us(uint64_t microseconds)
{
    uint64_t end = now_us() + microseconds;
    while (now_us() < end) {
        sink = sink + 1;
    }
}

// The first slot of every cycle: how long after the previous deadline this cycle began.
void measuring_body()
{
    uint64_t tick = rtos_Tick();
    uint64_t previous_deadline = loop_start_us + (tick - 5) * 1000ull;
    lateness_us.push_back(static_cast<int64_t>(now_us()) - static_cast<int64_t>(previous_deadline));
}

void can_like_body() { work_us(40); }
void timer_like_body() { work_us(10); }
void inputs_like_body() { work_us(20); }
void slow_body() { work_us(300); }

void report(const char *name, std::vector<int64_t> values, uint32_t overruns)
{
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    std::printf("%-16s cycles %6zu  median %5lld us  p99 %5lld us  max %6lld us  overruns %u\n", name, n,
                static_cast<long long>(values[n / 2]), static_cast<long long>(values[n * 99 / 100]),
                static_cast<long long>(values[n - 1]), overruns);
}

} // namespace

int main(int argc, char **argv)
{
    int cycles = argc > 1 ? std::atoi(argv[1]) : 2000;

    // Bare loop: sleep to each absolute 5 ms deadline and measure the wake-up lateness.
    std::vector<int64_t> bare;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    uint64_t t0 = static_cast<uint64_t>(start.tv_sec) * 1000000000ull + static_cast<uint64_t>(start.tv_nsec);
    for (int i = 1; i <= cycles; ++i) {
        uint64_t deadline = t0 + static_cast<uint64_t>(i) * 5000000ull;
        timespec when{static_cast<time_t>(deadline / 1000000000ull), static_cast<long>(deadline % 1000000000ull)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr);
        bare.push_back(static_cast<int64_t>((clock_Monotonic_ns() - deadline) / 1000ull));
    }
    report("bare sleep loop", bare, 0);

    // The scheduler with a representative slot table.
    rtos_Task_Register(measuring_body, RTOS_SLOT_MS_TIMER, 1, 1, RTOS_FLAG_ENABLE);
    rtos_Task_Register(can_like_body, RTOS_SLOT_CAN, 10, 5, RTOS_FLAG_ENABLE);
    rtos_Task_Register(timer_like_body, RTOS_SLOT_TIMER, 5, 10, RTOS_FLAG_ENABLE);
    rtos_Task_Register(inputs_like_body, RTOS_SLOT_INPUTS, 5, 10, RTOS_FLAG_ENABLE);
    rtos_Task_Register(slow_body, RTOS_SLOT_POWER, 150, 250, RTOS_FLAG_ENABLE);
    rtos_Start();
    loop_start_us = now_us();
    for (int i = 0; i < cycles; ++i) {
        rtos_Cycle();
    }
    report("scheduler loop", lateness_us, rtos_Overrun_Count());
    return 0;
}

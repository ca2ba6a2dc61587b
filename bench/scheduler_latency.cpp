// Lateness of the scheduler loop beside a bare absolute-deadline sleep loop, the limit the loop can
// reach on this machine. Both run at the same time, on two threads, for the same cycles of 5 ms,
// so whatever else the machine does falls on both alike: the real scheduler loop with
// representative periodic bodies, and a loop without bodies that follows the scheduler's own rule
// (sleep to the absolute deadline when it is more than 100 us ahead; a cycle whose end is past its
// deadline counts as an overrun). For each loop it prints how late each cycle started after the
// previous deadline (median, 99th percentile, maximum) and the overruns it counted, first on the
// machine as it is, then with busy loops (child processes that spin) on every core.
//
// Usage: scheduler_latency [cycles] [busy-loops]   (default 2000 cycles, 10 s per window, and 8
//                                                   busy loops)
#include "bench_usage.h"
#include "clock.h"
#include "rtos.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const uint64_t CYCLE_US = 5000;
const uint64_t SLEEP_MARGIN_US = 100; // the scheduler's own

struct Result {
    std::vector<int64_t> lateness_us;
    uint32_t overruns = 0;
};

Result scheduler;
uint64_t scheduler_start_us = 0;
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
    uint64_t previous_deadline = scheduler_start_us + (rtos_Tick() - 5) * 1000ull;
    scheduler.lateness_us.push_back(static_cast<int64_t>(now_us()) - static_cast<int64_t>(previous_deadline));
}

void can_like_body() { work_us(40); }
void timer_like_body() { work_us(10); }
void inputs_like_body() { work_us(20); }
void slow_body() { work_us(300); }

// The real loop with a representative slot table, from the start time on.
void run_scheduler(int cycles, uint64_t start_us)
{
    rtos_Reset();
    rtos_Task_Register(measuring_body, RTOS_SLOT_MS_TIMER, 1, 1, RTOS_FLAG_ENABLE);
    rtos_Task_Register(can_like_body, RTOS_SLOT_CAN, 10, 5, RTOS_FLAG_ENABLE);
    rtos_Task_Register(timer_like_body, RTOS_SLOT_TIMER, 5, 10, RTOS_FLAG_ENABLE);
    rtos_Task_Register(inputs_like_body, RTOS_SLOT_INPUTS, 5, 10, RTOS_FLAG_ENABLE);
    rtos_Task_Register(slow_body, RTOS_SLOT_POWER, 150, 250, RTOS_FLAG_ENABLE);
    clock_Sleep_Until_ns(start_us * 1000ull);
    scheduler_start_us = now_us();
    rtos_Start();
    for (int i = 0; i < cycles; ++i) {
        rtos_Cycle();
    }
    scheduler.overruns = rtos_Overrun_Count();
}

// The bare loop: the scheduler's rule without bodies.
void run_bare(int cycles, uint64_t start_us, Result *bare)
{
    clock_Sleep_Until_ns(start_us * 1000ull);
    uint64_t t0 = now_us();
    for (int k = 1; k <= cycles; ++k) {
        uint64_t previous_deadline = t0 + static_cast<uint64_t>(k - 1) * CYCLE_US;
        uint64_t now = now_us();
        bare->lateness_us.push_back(static_cast<int64_t>(now) - static_cast<int64_t>(previous_deadline));
        uint64_t deadline = t0 + static_cast<uint64_t>(k) * CYCLE_US;
        now = now_us();
        if (deadline > now + SLEEP_MARGIN_US) {
            clock_Sleep_Until_ns(deadline * 1000ull);
        } else if (now > deadline) {
            bare->overruns++;
        }
    }
}

std::string load_average()
{
    std::ifstream file("/proc/loadavg");
    std::string one;
    file >> one;
    return one;
}

void print_row(const std::string &load, const char *loop, std::vector<int64_t> values, uint32_t overruns)
{
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    std::printf("%-26s %-16s %8lld %8lld %8lld %9u\n", load.c_str(), loop,
                static_cast<long long>(values[n / 2]), static_cast<long long>(values[n * 99 / 100]),
                static_cast<long long>(values[n - 1]), overruns);
    std::fflush(stdout);
}

// One window: both loops at once.
void window(const std::string &load, int cycles)
{
    scheduler = Result{};
    Result bare;
    std::string before = load_average();
    uint64_t start_us = now_us() + 20000; // both threads are waiting by then
    std::thread bare_thread(run_bare, cycles, start_us, &bare);
    run_scheduler(cycles, start_us);
    bare_thread.join();
    std::string label = load + " (load " + before + ")";
    print_row(label, "bare sleep loop", bare.lateness_us, bare.overruns);
    print_row(label, "scheduler loop", scheduler.lateness_us, scheduler.overruns);
}

std::vector<pid_t> start_busy_loops(int count)
{
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (;;) {
                sink = sink + 1;
            }
        }
        if (pid > 0) {
            children.push_back(pid);
        }
    }
    return children;
}

void stop_busy_loops(const std::vector<pid_t> &children)
{
    for (pid_t pid : children) {
        kill(pid, SIGKILL);
    }
    for (pid_t pid : children) {
        waitpid(pid, nullptr, 0);
    }
}

} // namespace

int main(int argc, char **argv)
{
    static const char usage[] =
        "usage: scheduler_latency [cycles] [busy-loops]\n"
        "  Prints how late the scheduler loop's cycles of 5 ms start beside a bare deadline sleep loop\n"
        "  (cycles per window, 2000 by default), first on the machine as it is, then with busy-loops\n"
        "  busy processes (8 by default).\n";
    if (help_asked(argc, argv)) {
        usage_and_exit(usage);
    }
    long cycles = 2000;
    long busy = 8;
    if (argc > 3 || (argc > 1 && !whole_number(argv[1], 1, 10000000, &cycles)) ||
        (argc > 2 && !whole_number(argv[2], 0, 4096, &busy))) {
        usage_error("scheduler_latency", "cycles must be a whole number from 1, busy-loops one from 0", usage);
    }

    std::printf("%ld cycles of 5 ms per window, both loops at once; lateness of a cycle's start after "
                "its deadline\n",
                cycles);
    std::printf("%-26s %-16s %8s %8s %8s %9s\n", "load", "loop", "p50 us", "p99 us", "max us", "overruns");
    window("as it is", static_cast<int>(cycles));
    std::vector<pid_t> children = start_busy_loops(static_cast<int>(busy));
    window(std::to_string(busy) + " busy loops", static_cast<int>(cycles));
    stop_busy_loops(children);
    return 0;
}

// Costs of the runtime's hot paths: one ring add/get pair (SDO queue shape) and one soft-timer pass.
#include "bench_gbench.h"
#include "buf.h"
#include "swtimer.h"

#include <benchmark/benchmark.h>

namespace {

// Each pass takes out the element it has just added, so the ring's fill does not grow with the
// iteration count and the time covers the pair.
void BM_RingAddGet(benchmark::State &state)
{
    static uint8_t storage[64 * 24];
    buf_Ring_t ring{};
    buf_Init(&ring, storage, sizeof storage, 24);
    uint8_t element[24] = {1};
    uint8_t out[24];
    for (auto _ : state) {
        buf_Add(&ring, element);
        buf_Get(&ring, out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_RingAddGet);

void BM_TimerTask(benchmark::State &state)
{
    swtimer_Init();
    // Starting the timers ahead of the timed loop keeps the cost of the starts out of the result.
    for (unsigned n = 0; n < SWTIMER_COUNT; ++n) {
        swtimer_Start(n);
    }
    for (auto _ : state) {
        Timer_Task();
    }
}
BENCHMARK(BM_TimerTask);

} // namespace

int main(int argc, char **argv)
{
    benchmark_command_line(&argc, argv,
                           "usage: runtime_bench [Google Benchmark options]\n"
                           "  Times one ring add/get pair (the SDO queue's shape) and one soft-timer pass.\n");
    // The BENCHMARK lines registered both functions during static initialization, before main
    // began.
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// Costs of the parameter accessors: a getter as the CAN task calls it every 5 ms, and a setter
// whose value changes on every call (lock, validate, print the values tree, atomic save of the
// parameter file with its syncs, notification). The board root is a fresh folder on a tmpfs
// (/dev/shm) unless BOARD_ROOT names another.
#include "bench_gbench.h"
#include "boardroot.h"
#include "parameter_accessors.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace {

void BM_Get_Boolean(benchmark::State &state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(parameter_Get_LogCANSDOData());
    }
}
BENCHMARK(BM_Get_Boolean);

void BM_Get_Integer(benchmark::State &state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(parameter_Get_LogCANSDONode());
    }
}
BENCHMARK(BM_Get_Integer);

void BM_Get_Enumeration(benchmark::State &state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(parameter_Get_LogPriority());
    }
}
BENCHMARK(BM_Get_Enumeration);

void BM_Get_Text(benchmark::State &state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(parameter_Get_Model());
    }
}
BENCHMARK(BM_Get_Text);

void BM_Set_Changing_Integer(benchmark::State &state)
{
    int32_t value = 792;
    for (auto _ : state) {
        value = value == 792 ? 793 : 792;
        benchmark::DoNotOptimize(parameter_Set_USBPID(value));
    }
}
BENCHMARK(BM_Set_Changing_Integer)->Unit(benchmark::kMicrosecond);

void BM_Set_Unchanged_Integer(benchmark::State &state)
{
    parameter_Set_USBPID(792);
    for (auto _ : state) {
        benchmark::DoNotOptimize(parameter_Set_USBPID(792));
    }
}
BENCHMARK(BM_Set_Unchanged_Integer);

} // namespace

int main(int argc, char **argv)
{
    benchmark_command_line(&argc, argv,
                           "usage: params_bench [Google Benchmark options]\n"
                           "  Times the parameter getters and a changing setter with its atomic save, on a\n"
                           "  fresh board root under /dev/shm or where BOARD_ROOT names.\n");
    const char *given = std::getenv("BOARD_ROOT");
    std::string root = given && *given ? given : "";
    bool made = false;
    if (root.empty()) {
        char pattern[] = "/dev/shm/params_bench.XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            perror("mkdtemp");
            return 1;
        }
        root = pattern;
        made = true;
        setenv("BOARD_ROOT", root.c_str(), 1);
        boardroot_Reload();
    }
    mkdir((root + "/mnt").c_str(), 0755);
    mkdir((root + "/mnt/data").c_str(), 0755);
    parameter_Init();

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    parameter_Deinit();
    if (made) {
        remove((root + "/mnt/data/parameters.json").c_str());
        remove((root + "/mnt/data").c_str());
        remove((root + "/mnt").c_str());
        remove(root.c_str());
    }
    return 0;
}

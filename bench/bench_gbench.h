// The command line of the Google Benchmark programs: --help or -h (the library itself knows only
// --help, and answered -h with an error) prints the program's usage, then the library's options,
// and ends the program before it sets anything up; any other line goes to the library, and a flag
// it does not know ends the program with status 2.
#pragma once

#include "bench_usage.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

inline void benchmark_command_line(int *argc, char **argv, const char *usage)
{
    if (help_asked(*argc, argv)) {
        std::fputs(usage, stdout);
        std::fputs("Google Benchmark's options:\n", stdout);
        benchmark::PrintDefaultHelp();
        std::fflush(stdout);
        std::exit(0);
    }
    benchmark::Initialize(argc, argv);
    if (benchmark::ReportUnrecognizedArguments(*argc, argv)) {
        std::exit(2);
    }
}

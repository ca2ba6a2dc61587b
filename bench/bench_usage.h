// The command line of the benchmark programs. Each answers --help or -h (anywhere on its line) with
// its usage on standard output and exit status 0 before it does anything else: no board root, no
// child, no file, no re-start of itself. A count that is not a whole number in its range is
// refused with the usage on standard error and exit status 2, where it used to be read as 0 by
// atoi and ran a bench of no runs.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Whether the command line asks for the usage.
inline bool help_asked(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            return true;
        }
    }
    return false;
}

// A whole number from min to max written in decimal digits alone ("", "12x", "+3", "-1" and a
// number out of range are not).
inline bool whole_number(const char *text, long min, long max, long *value)
{
    if (text == nullptr || *text < '0' || *text > '9') {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    const long number = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || number < min || number > max) {
        return false;
    }
    *value = number;
    return true;
}

// Prints the usage to standard output and ends the program with status 0.
[[noreturn]] inline void usage_and_exit(const char *usage)
{
    std::fputs(usage, stdout);
    std::fflush(stdout);
    std::exit(0);
}

// Prints the usage to standard error and ends the program with status 2: the line was wrong.
[[noreturn]] inline void usage_error(const char *program, const char *what, const char *usage)
{
    std::fprintf(stderr, "%s: %s\n%s", program, what, usage);
    std::exit(2);
}

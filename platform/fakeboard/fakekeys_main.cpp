// fakekeys: presses the keys and sets the switch lines of a host run's board (fakekeys.h).
//
//   fakekeys [--tap-ms MS] <command words>   runs one command, e.g. fakekeys tap one-step
//   fakekeys [--tap-ms MS]                   runs one command per line of its standard input
//
// BOARD_ROOT names the board root, as for the other programs. A tap holds the key 200 ms unless
// --tap-ms says otherwise. Errors go to the standard error stream; the exit status is 1 when a
// command failed.
#include "fakekeys.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char **argv)
{
    uint32_t tap_ms = 200;
    int first = 1;
    if (argc > 2 && std::string(argv[1]) == "--tap-ms") {
        char *end = nullptr;
        long value = std::strtol(argv[2], &end, 10);
        if (*end != '\0' || value < 0 || value > 60000) {
            std::fprintf(stderr, "fakekeys: --tap-ms takes 0 to 60000\n");
            return 2;
        }
        tap_ms = static_cast<uint32_t>(value);
        first = 3;
    }
    int status = 0;
    auto run = [&](const std::string &line) {
        std::string error;
        if (fakekeys_Run(line, tap_ms, &error) != 0) {
            std::fprintf(stderr, "fakekeys: %s\n", error.c_str());
            status = 1;
        }
    };
    if (first < argc) {
        std::string line;
        for (int i = first; i < argc; i++) {
            line += (i > first ? " " : "") + std::string(argv[i]);
        }
        run(line);
        return status;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        run(line);
    }
    return status;
}

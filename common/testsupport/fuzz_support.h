// Helpers of the libFuzzer programs: a finding is an abort, and each program works in a temporary
// board root of its own, made at its first input with the log layer silenced and removed when the
// program exits. Single-threaded use from the fuzzer's input callback.
#pragma once

#include "log.h"
#include "testsupport.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

// A broken promise of the code under the fuzzer: abort, which libFuzzer reports with the input.
inline void fuzz_Check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

inline void fuzz_Discard_Log(int, const char *) {}

// The program's board root (BOARD_ROOT points at it from the first call on), in /dev/shm unless
// TMPDIR names another folder. The first call also
// silences the log layer and the standard output (libFuzzer reports on the error output).
inline TempBoardRoot &fuzz_Board_Root()
{
    static TempBoardRoot *root = nullptr;
    if (root == nullptr) {
        // Memory-backed when the host has it: the programs write files at every input.
        if (access("/dev/shm", W_OK) == 0) {
            setenv("TMPDIR", "/dev/shm", 0);
        }
        root = new TempBoardRoot();
        log_Set_Sink(fuzz_Discard_Log);
        const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null_fd >= 0) {
            dup2(null_fd, STDOUT_FILENO);
            close(null_fd);
        }
        std::atexit([] { delete root; });
    }
    return *root;
}

// Splits the input at every byte equal to separator: the pieces in order (empty ones kept).
inline std::vector<std::string> fuzz_Pieces(const uint8_t *data, size_t size, char separator)
{
    std::vector<std::string> pieces(1);
    for (size_t i = 0; i < size; ++i) {
        if (static_cast<char>(data[i]) == separator) {
            pieces.emplace_back();
        } else {
            pieces.back() += static_cast<char>(data[i]);
        }
    }
    return pieces;
}

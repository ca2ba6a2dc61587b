// File saves: the one way the programs replace a durable file whole, and the log of a store whose
// saves keep failing.
//
// filesave_Replace writes the new content into a companion "<path>.tmp" made afresh (O_EXCL, no
// link followed, the mode given), flushes it, renames it over the file and flushes the folder, so
// a reader, a kill or a power loss finds the old content or the new one, never a torn file. On
// every failure before the rename the companion is removed again, so a full partition keeps no
// empty or half-written companion. Paths are host paths (the caller resolves its board path).
// Callers must not replace one path from two threads at once (the companion is shared).
//
// filesave_Log keeps one store's failure story, so that a store that cannot save (the data
// partition full for hours) does not flood the log: the first failure is logged with its cause,
// then at most one line a minute with the count of failures since, and one line when a save works
// again. Times are whole seconds of the caller's clock (the clock seam's monotonic clock, or the
// agent's scaled one), passed in. It locks: any thread of the store may report to it.
//
// Persists nothing besides the files it is asked to write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <sys/types.h>

// Replaces the file at path (a host path) with size bytes of data. 0 when the new content is in
// place; else the error number of the step that failed (ENOSPC for a short write), the file then
// keeping its previous content. A failed flush of the folder after the rename counts as done (the
// content is in place) and is not reported. Logs nothing: the caller's filesave_Log does.
int filesave_Replace(const std::string &path, const void *data, size_t size, mode_t mode);

// Bytes free for an unprivileged writer in the file system of a host path (statvfs); 0 when it
// cannot be read. A store that waits out its back-off after a failed save looks at it now and then,
// so that it writes again as soon as room returns instead of at the end of a long wait.
unsigned long long filesave_Free_Bytes(const std::string &path);

// Seconds between two lines of a store that keeps failing.
constexpr int64_t FILESAVE_LOG_INTERVAL_S = 60;

class filesave_Log {
public:
    // what: the store's name in its lines ("parameters", "event files", "agent state").
    explicit filesave_Log(std::string what);

    // A save failed with the error number at now_s. Logs at error priority, the first failure of a
    // run of failures "<what> not saved: <strerror>", then at most once in FILESAVE_LOG_INTERVAL_S
    // "<what> still not saved: <n> failures since the first, last <strerror>".
    void failed(int error, int64_t now_s);
    // A save worked. After failures: "<what> saved again after <n> failed saves" (notice).
    void saved();
    // True from a failure to the next save that works.
    bool failing() const;
    // Failures in the current run of failures (0 when saving works).
    uint64_t failures() const;

private:
    const std::string what;
    mutable std::mutex mutex;
    uint64_t count = 0; // failures since saving last worked
    int64_t last_line_s = 0;
};

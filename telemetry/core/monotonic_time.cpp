#include "monotonic_time.h"

#include "boardroot.h"
#include "clock.h"

#include <cstdlib>

int64_t monotonic_Time_Scale()
{
    static const int64_t scale = [] {
        // Only a run under a board root (tests, host runs) speeds up; the board keeps real time.
        const char *text = std::getenv("CORVATEL_TIME_SCALE");
        if (text == nullptr || boardroot_Root().empty()) {
            return int64_t{1};
        }
        char *end = nullptr;
        long long value = std::strtoll(text, &end, 10);
        // Up to a day per second: the seconds stay far from overflowing.
        if (end == text || *end != '\0' || value < 1 || value > 86400) {
            return int64_t{1};
        }
        return static_cast<int64_t>(value);
    }();
    return scale;
}

Monotonic_Time::Monotonic_Time() : Monotonic_Time(monotonic_Time_Scale()) {}

Monotonic_Time::Monotonic_Time(int64_t factor) : scale(factor >= 1 ? factor : 1) {}

int64_t Monotonic_Time::now()
{
    const uint64_t ns = clock_Monotonic_ns();
    const uint64_t seconds = ns / 1000000000ull;
    const uint64_t rest = ns % 1000000000ull;
    const uint64_t factor = static_cast<uint64_t>(scale);
    return static_cast<int64_t>(seconds * factor + rest * factor / 1000000000ull);
}

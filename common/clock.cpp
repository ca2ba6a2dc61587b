#include "clock.h"

#include <atomic>
#include <cerrno>
#include <ctime>

namespace {

std::atomic<bool> fake_enabled{false};
std::atomic<uint64_t> fake_now_ns{0};

} // namespace

uint64_t clock_Monotonic_ns()
{
    if (fake_enabled.load()) {
        return fake_now_ns.load();
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

void clock_Sleep_us(uint64_t microseconds)
{
    if (fake_enabled.load()) {
        fake_now_ns.fetch_add(microseconds * 1000ull);
        return;
    }
    timespec wait{};
    wait.tv_sec = static_cast<time_t>(microseconds / 1000000ull);
    wait.tv_nsec = static_cast<long>((microseconds % 1000000ull) * 1000ull);
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

void clock_Fake_Enable(uint64_t start_ns)
{
    fake_now_ns.store(start_ns);
    fake_enabled.store(true);
}

void clock_Fake_Disable()
{
    fake_enabled.store(false);
}

bool clock_Fake_Is_Enabled()
{
    return fake_enabled.load();
}

void clock_Fake_Advance_ns(uint64_t nanoseconds)
{
    fake_now_ns.fetch_add(nanoseconds);
}

void clock_Fake_Set_ns(uint64_t nanoseconds)
{
    fake_now_ns.store(nanoseconds);
}

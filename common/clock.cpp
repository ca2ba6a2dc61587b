#include "clock.h"

#include "boardroot.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

std::atomic<bool> fake_enabled{false};
std::atomic<uint64_t> fake_now_ns{0};
std::atomic<void (*)()> fake_sleep_hook{nullptr};

const char REALTIME_RECORD[] = "/tmp/system-clock";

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
        if (void (*hook)() = fake_sleep_hook.load()) {
            hook();
        }
        return;
    }
    timespec wait{};
    wait.tv_sec = static_cast<time_t>(microseconds / 1000000ull);
    wait.tv_nsec = static_cast<long>((microseconds % 1000000ull) * 1000ull);
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

void clock_Sleep_Until_ns(uint64_t deadline_ns)
{
    if (fake_enabled.load()) {
        uint64_t now = fake_now_ns.load();
        while (now < deadline_ns && !fake_now_ns.compare_exchange_weak(now, deadline_ns)) {
        }
        if (void (*hook)() = fake_sleep_hook.load()) {
            hook();
        }
        return;
    }
    timespec when{};
    when.tv_sec = static_cast<time_t>(deadline_ns / 1000000000ull);
    when.tv_nsec = static_cast<long>(deadline_ns % 1000000000ull);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr) == EINTR) {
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

void clock_Fake_Sleep_Hook_Set(void (*hook)())
{
    fake_sleep_hook.store(hook);
}

int64_t clock_Realtime_s()
{
    if (!boardroot_Root().empty()) {
        FILE *record = std::fopen(boardroot_Path(REALTIME_RECORD).c_str(), "re");
        if (record != nullptr) {
            int64_t set_s = 0;
            uint64_t set_ns = 0;
            bool read = std::fscanf(record, "%" SCNd64 " %" SCNu64, &set_s, &set_ns) == 2;
            std::fclose(record);
            if (read) {
                uint64_t now_ns = clock_Monotonic_ns();
                // A record from before the host's last start shows no time passed.
                uint64_t elapsed_ns = now_ns >= set_ns ? now_ns - set_ns : 0;
                return set_s + static_cast<int64_t>(elapsed_ns / 1000000000ull);
            }
        }
    }
    return static_cast<int64_t>(std::time(nullptr));
}

int clock_Set_Realtime_s(int64_t seconds)
{
    if (boardroot_Root().empty()) {
        timespec when{};
        when.tv_sec = static_cast<time_t>(seconds);
        return clock_settime(CLOCK_REALTIME, &when);
    }
    // O_NOFOLLOW: a link planted at the record's place is refused, never written through.
    int fd = open(boardroot_Path(REALTIME_RECORD).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                  0644);
    if (fd < 0) {
        return -1;
    }
    std::string text = std::to_string(seconds) + " " + std::to_string(clock_Monotonic_ns()) + "\n";
    ssize_t wrote = write(fd, text.data(), text.size());
    int saved = errno;
    close(fd);
    if (wrote != static_cast<ssize_t>(text.size())) {
        errno = wrote < 0 ? saved : EIO;
        return -1;
    }
    return 0;
}

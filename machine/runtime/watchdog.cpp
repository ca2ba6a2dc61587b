#include "watchdog.h"

#include "boardroot.h"
#include "canmgr.h"
#include "clock.h"
#include "cmdrun.h"
#include "hooks.h"
#include "log.h"
#include "rtos.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <linux/watchdog.h>
#include <mutex>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// The file systems' flush before the reset is stopped after this.
const int SYNC_LIMIT_MS = 30000;

const int WATCHDOG_NMT_RESET_NODE = 129;

std::atomic<int> watchdog_fd{-1};
std::atomic<uint32_t> keepalive_count{0};

uint64_t watched_mask = 0;
uint64_t checked_mask = 0;
std::atomic<uint32_t> miss_count{0};

// The agent restart in flight, if any: a new one is not started while it runs, nor once the
// machine application's end has begun.
std::mutex restart_mutex;
int restart_pid = 0;
bool supervision_ended = false;
// When the restart in flight was started (monotonic), and whether it was stopped for its time.
uint64_t restart_started_ns = 0;
bool restart_stopped = false;
uint64_t held_until_ns = 0; // monotonic; 0: not held

// Caller holds the restart mutex.
bool held_locked()
{
    if (held_until_ns != 0 && clock_Monotonic_ns() >= held_until_ns) {
        held_until_ns = 0; // the hold's limit has passed
    }
    return held_until_ns != 0;
}

void restart_agent()
{
    std::lock_guard<std::mutex> guard(restart_mutex);
    if (supervision_ended || held_locked()) {
        return;
    }
    if (restart_pid > 0) {
        if (!cmd_Finished(restart_pid, nullptr)) {
            // A restart script that hangs (on a lock, on an agent that does not end) would hold
            // every later restart off for good: past its limit it is stopped, and the pass after
            // its end reaps it and starts a new one. Until reaped it is a zombie, so its pid names
            // no other process.
            if (!restart_stopped &&
                clock_Monotonic_ns() - restart_started_ns >= WATCHDOG_AGENT_RESTART_LIMIT_MS * 1000000ull) {
                log_Syslog(LOG_ERR, "the agent's restart still runs after %d ms, stopped",
                           static_cast<int>(WATCHDOG_AGENT_RESTART_LIMIT_MS));
                kill(restart_pid, SIGKILL);
                restart_stopped = true;
            }
            return;
        }
        restart_pid = 0;
    }
    int pid = cmd_Start({"/etc/init.d/S70telemetry", "restart"});
    restart_pid = pid > 0 ? pid : 0;
    restart_started_ns = clock_Monotonic_ns();
    restart_stopped = false;
}

void trip()
{
    log_Syslog(LOG_CRIT, "SW watchdog triggered");
    for (unsigned slot = 0; slot < RTOS_TASK_COUNT; ++slot) {
        uint64_t bit = 1ull << slot;
        if ((watched_mask & bit) != (checked_mask & bit)) {
            log_Syslog(LOG_CRIT, "Watchdog task timed out: %s", rtos_Task_Name_Table[slot]);
        }
    }
    canmgr_NMT_Send(0, WATCHDOG_NMT_RESET_NODE); // every node
    cmd_Run({"sync"}, SYNC_LIMIT_MS);
}

} // namespace

void hw_Watchdog_Init(int timeout_s)
{
    int fd = open(boardroot_Path("/dev/watchdog").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    int timeout = timeout_s;
    ioctl(fd, WDIOC_SETTIMEOUT, &timeout);
    int options = WDIOS_ENABLECARD;
    ioctl(fd, WDIOC_SETOPTIONS, &options);
    int old = watchdog_fd.exchange(fd);
    if (old >= 0) {
        close(old);
    }
}

void hw_Watchdog_Open()
{
    hw_Watchdog_Init(WATCHDOG_TIMEOUT_S);
}

void hw_Watchdog_Keepalive()
{
    int fd = watchdog_fd.load();
    if (fd >= 0) {
        int unused = 0;
        ioctl(fd, WDIOC_KEEPALIVE, &unused);
    }
    keepalive_count.fetch_add(1);
}

void hw_Watchdog_Close()
{
    int fd = watchdog_fd.exchange(-1);
    if (fd < 0) {
        return;
    }
    if (write(fd, "V", 1) != 1) {
        std::perror("could not write to watchdog");
    }
    close(fd);
}

uint32_t hw_Watchdog_Keepalive_Count()
{
    return keepalive_count.load();
}

void hw_Watchdog_Service()
{
    hw_Watchdog_Keepalive();
    FILE *pid_file = std::fopen(boardroot_Path("/run/corvatel.pid").c_str(), "re");
    if (!pid_file) {
        return; // the agent is not installed or not started
    }
    std::fclose(pid_file);
    // An unreadable pid counts as 0, which names no agent to restart.
    int pid = hook_Agent_Pid();
    if (pid > 0 && !hook_Pid_Is_Agent(pid)) {
        restart_agent();
    }
}

void watchdog_Reset()
{
    watched_mask = 0;
    checked_mask = 0;
    miss_count.store(0);
    std::lock_guard<std::mutex> guard(restart_mutex);
    supervision_ended = false;
    held_until_ns = 0;
}

int watchdog_Agent_Restart_Pid()
{
    std::lock_guard<std::mutex> guard(restart_mutex);
    if (restart_pid > 0 && cmd_Finished(restart_pid, nullptr)) {
        restart_pid = 0;
    }
    return restart_pid;
}

bool watchdog_Agent_Restart_Hold(int limit_ms, int wait_ms)
{
    int pid = 0;
    {
        std::lock_guard<std::mutex> guard(restart_mutex);
        held_until_ns = clock_Monotonic_ns() + static_cast<uint64_t>(limit_ms) * 1000000ull;
        if (held_until_ns == 0) {
            held_until_ns = 1;
        }
        pid = restart_pid;
    }
    if (pid <= 0) {
        return true;
    }
    // Held, nothing new starts: only this wait and the supervision's own look reap this one.
    bool ended = cmd_Wait(pid, wait_ms, nullptr);
    std::lock_guard<std::mutex> guard(restart_mutex);
    if (ended && restart_pid == pid) {
        restart_pid = 0;
    }
    return ended || restart_pid != pid;
}

void watchdog_Agent_Restart_Release()
{
    std::lock_guard<std::mutex> guard(restart_mutex);
    held_until_ns = 0;
}

bool watchdog_Agent_Restart_Held()
{
    std::lock_guard<std::mutex> guard(restart_mutex);
    return held_locked();
}

void watchdog_Agent_Supervision_End()
{
    std::lock_guard<std::mutex> guard(restart_mutex);
    supervision_ended = true;
}

bool watchdog_Agent_Supervision_Ended()
{
    std::lock_guard<std::mutex> guard(restart_mutex);
    return supervision_ended;
}

void watchdog_Agent_Restart_Await(int limit_ms)
{
    int pid = 0;
    {
        std::lock_guard<std::mutex> guard(restart_mutex);
        supervision_ended = true;
        // Taken over from the supervision, which no longer looks at it: only this wait reaps it.
        pid = restart_pid;
        restart_pid = 0;
    }
    if (pid <= 0) {
        return;
    }
    log_Syslog(LOG_INFO, "waiting for the agent's restart to end");
    if (!cmd_Wait(pid, limit_ms, nullptr)) {
        log_Syslog(LOG_ERR, "the agent's restart still runs after %d ms, left running", limit_ms);
    }
}

uint32_t watchdog_Miss_Count()
{
    return miss_count.load();
}

int watchdog_Pass()
{
    rtos_Task_t *table = rtos_Task_Table();
    for (unsigned slot = 0; slot < RTOS_TASK_COUNT; ++slot) {
        uint64_t bit = 1ull << slot;
        if (table[slot].watched.load()) {
            watched_mask |= bit;
            if (table[slot].checkin.load()) {
                checked_mask |= bit;
            }
        } else {
            watched_mask &= ~bit;
            checked_mask &= ~bit;
        }
    }
    int tripped = 0;
    if (watched_mask == checked_mask) {
        hw_Watchdog_Service();
        watched_mask = 0;
        checked_mask = 0;
        miss_count.store(0);
        for (unsigned slot = 0; slot < RTOS_TASK_COUNT; ++slot) {
            table[slot].checkin.store(0);
        }
    } else if (miss_count.fetch_add(1) + 1 >= WATCHDOG_TRIP_PASSES) {
        trip();
        tripped = 1;
    }
    rtos_Task_Checkin(RTOS_SLOT_WATCHDOG, 1);
    return tripped;
}

void Watchdog_Task()
{
    watchdog_Reset();
    rtos_Sleep_us(500000);
    for (;;) {
        rtos_Sleep_us(250000);
        if (watchdog_Pass()) {
            for (;;) {
                rtos_Sleep_us(250); // no more feeding: the hardware resets the board
            }
        }
    }
}

#include "wd_telem.h"

#include "boardroot.h"
#include "clock.h"
#include "cmdrun.h"
#include "log.h"
#include "parameter_accessors.h"
#include "rtos.h"
#include "watchdog.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

const wd_telem_Thread_Row_t wd_telem_Thread_Table[WD_TELEM_THREAD_COUNT] = {
    {"azure_sdk", 0}, {"fota", 1350}, {"main", 1350}, {"net_mgr", 1350}, {"sig_hdlr", 480}, {"worker", 28800},
};

namespace {

const unsigned AZURE_SDK = 0;

// One watched thread: the row's state (the fixed timeouts stay in the table).
struct wd_telem_Thread_t {
    uint8_t alive;
    int64_t restarted_s; // monotonic, whole seconds
};

typedef std::vector<std::vector<std::string>> Commands;

std::mutex g_mutex; // the thread-flag mutex
wd_telem_Thread_t g_threads[WD_TELEM_THREAD_COUNT] = {};
bool g_restart_pending = false;
int64_t g_tripped_s = 0;

std::mutex g_suspend_mutex;
bool g_suspended = false;
int64_t g_suspended_s = 0;
int32_t g_suspend_limit_s = WD_TELEM_SUSPEND_MAX_S;

// The scripts' own thread, its queue and whether it is running one; under the script mutex. The
// condition variable is never destroyed: the process may end through exit while the thread waits
// on it, and destroying one that a thread waits on blocks.
std::mutex g_script_mutex;
std::condition_variable &g_script_changed = *new std::condition_variable;
std::deque<std::vector<std::string>> g_scripts;
bool g_script_running = false;
bool g_script_runner_started = false;

std::string command_text(const std::vector<std::string> &command)
{
    std::string text;
    for (const std::string &word : command) {
        text += (text.empty() ? "" : " ") + word;
    }
    return text;
}

[[noreturn]] void script_runner()
{
    std::unique_lock<std::mutex> lock(g_script_mutex);
    for (;;) {
        g_script_changed.wait(lock, [] { return !g_scripts.empty(); });
        std::vector<std::string> command = g_scripts.front();
        g_scripts.pop_front();
        g_script_running = true;
        lock.unlock();
        int status = cmd_Run(command, WD_TELEM_SCRIPT_LIMIT_S * 1000);
        if (status == CMD_TIMED_OUT) {
            log_Syslog(LOG_ERR, "Telemetry SW watchdog: '%s' stopped after %d s", command_text(command).c_str(),
                       static_cast<int>(WD_TELEM_SCRIPT_LIMIT_S));
        } else if (status != 0) {
            log_Syslog(LOG_ERR, "Telemetry SW watchdog: '%s' ended with status %d", command_text(command).c_str(),
                       status);
        }
        lock.lock();
        g_script_running = false;
        g_script_changed.notify_all();
    }
}

// Hands the commands to the scripts' thread, started with the first of them.
void queue_scripts(const Commands &commands)
{
    if (commands.empty()) {
        return;
    }
    std::lock_guard<std::mutex> guard(g_script_mutex);
    if (!g_script_runner_started) {
        std::thread(script_runner).detach();
        g_script_runner_started = true;
    }
    g_scripts.insert(g_scripts.end(), commands.begin(), commands.end());
    g_script_changed.notify_all();
}

// The test seam's factor (see wd_telem.h): 1 on the board and without the variable.
uint64_t time_scale()
{
    static const uint64_t scale = [] {
        const char *text = std::getenv("KESTRIN_TEST_TELEM_WATCHDOG_SCALE");
        if (text == nullptr || boardroot_Root().empty()) {
            return uint64_t{1};
        }
        char *end = nullptr;
        const long long value = std::strtoll(text, &end, 10);
        if (end == text || *end != '\0' || value < 1 || value > 3600) {
            log_Syslog(LOG_ERR, "Telemetry SW watchdog: KESTRIN_TEST_TELEM_WATCHDOG_SCALE \"%s\" is not 1 to 3600, taken as 1",
                       text);
            return uint64_t{1};
        }
        log_Syslog(LOG_WARNING, "Telemetry SW watchdog: test seam, its time runs %lld times faster", value);
        return static_cast<uint64_t>(value);
    }();
    return scale;
}

int64_t now_s()
{
    const uint64_t ns = clock_Monotonic_ns();
    const uint64_t scale = time_scale();
    return static_cast<int64_t>(ns / 1000000000ull * scale + ns % 1000000000ull * scale / 1000000000ull);
}

int32_t azure_sdk_timeout();

// Caller holds the thread-flag mutex. The "azure_sdk" deadline follows the upload interval as it
// is now: one lowered while the flag goes unfed shortens it at once.
int32_t timeout_locked(unsigned index)
{
    return index == AZURE_SDK ? azure_sdk_timeout() : wd_telem_Thread_Table[index].timeout_s;
}

int find(const char *name)
{
    if (name == nullptr) {
        return -1;
    }
    for (unsigned i = 0; i < WD_TELEM_THREAD_COUNT; ++i) {
        if (std::strcmp(wd_telem_Thread_Table[i].name, name) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Twice the upload interval, computed wide: an interval beyond half the 32-bit range saturates.
int32_t azure_sdk_timeout()
{
    int64_t twice = 2 * static_cast<int64_t>(parameter_Get_OperationalDataUploadIntervalSeconds());
    twice = std::min<int64_t>(twice, INT32_MAX);
    return static_cast<int32_t>(std::max<int64_t>(WD_TELEM_AZURE_SDK_MIN_S, twice));
}

// How long the dead-agent restart of the watchdog task is held after a trip, in real milliseconds:
// the pause, a pass more, and a margin.
int restart_hold_ms()
{
    return static_cast<int>(WD_TELEM_RESTART_PAUSE_S * 1000 / static_cast<int64_t>(time_scale())) + 5000;
}

// Caller holds the thread-flag mutex.
void reset_locked(int64_t now)
{
    for (unsigned i = 0; i < WD_TELEM_THREAD_COUNT; ++i) {
        g_threads[i].alive = 0;
        g_threads[i].restarted_s = now;
    }
}

// The pass under the thread-flag mutex; what it decides to run comes back in commands.
void step_locked(int64_t now, Commands &commands)
{
    // The machine application's end has begun: the agent is neither stopped nor started again.
    if (watchdog_Agent_Supervision_Ended()) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(g_suspend_mutex);
        if (g_suspended) {
            if (now - g_suspended_s > g_suspend_limit_s) {
                g_suspended = false;
                reset_locked(now);
            }
            return;
        }
    }
    if (g_restart_pending) {
        if (now - g_tripped_s > WD_TELEM_RESTART_PAUSE_S) {
            g_restart_pending = false;
            // The new agent writes its pid file once it runs: until then the file names the
            // stopped one, and the watchdog task would start yet another agent. The task's restart
            // waits for the start script's time limit instead.
            watchdog_Agent_Restart_Hold(WD_TELEM_SCRIPT_LIMIT_S * 1000, 0);
            log_Syslog(LOG_INFO, "corvatel starting");
            commands.push_back({"/etc/init.d/S70telemetry", "start"});
            reset_locked(now);
        }
        return;
    }
    for (unsigned i = 0; i < WD_TELEM_THREAD_COUNT; ++i) {
        wd_telem_Thread_t &thread = g_threads[i];
        if (thread.alive) {
            thread.alive = 0;
            thread.restarted_s = now;
        } else if (now - thread.restarted_s > timeout_locked(i)) {
            log_Syslog(LOG_CRIT, "Telemetry SW watchdog triggered! Thread <%s> pipe", wd_telem_Thread_Table[i].name);
            commands.push_back({"/etc/init.d/S70telemetry", "stop"});
            commands.push_back({"/usr/bin/poff"});
            commands.push_back({"/etc/init.d/S60cmux.sh", "restart"});
            g_restart_pending = true;
            g_tripped_s = now;
            // The dead agent is restarted after the pause, not at once by the watchdog task's look
            // at its pid (which would start it while its modem link is taken down); the hold lapses
            // a few seconds after the pause should the pause's end never come.
            watchdog_Agent_Restart_Hold(restart_hold_ms(), 0);
            reset_locked(now);
            return;
        }
    }
}

} // namespace

void wd_telem_Init()
{
    time_scale(); // read (and logged) here, outside the thread-flag mutex
    wd_telem_Reset();
}

void wd_telem_Reset()
{
    std::lock_guard<std::mutex> guard(g_mutex);
    reset_locked(now_s());
}

int wd_telem_Set(const char *name, bool value)
{
    int index = find(name);
    if (index < 0) {
        return -1;
    }
    std::lock_guard<std::mutex> guard(g_mutex);
    g_threads[index].alive = value ? 1 : 0;
    if (!value) {
        g_threads[index].restarted_s = now_s();
    }
    return 0;
}

json_Item_t *wd_telem_Pipe_Json()
{
    json_Item_t *document = json_Create_Object();
    json_Item_t *flags = json_Add_Object_To_Object(document, WD_TELEM_GROUP);
    if (flags == nullptr) {
        json_Delete(document);
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(g_mutex);
    for (unsigned i = 0; i < WD_TELEM_THREAD_COUNT; ++i) {
        if (json_Add_Bool_To_Object(flags, wd_telem_Thread_Table[i].name, g_threads[i].alive) == nullptr) {
            json_Delete(document);
            return nullptr;
        }
    }
    return document;
}

void wd_telem_Suspend(bool on)
{
    if (on) {
        wd_telem_Suspend_For(WD_TELEM_SUSPEND_MAX_S);
        return;
    }
    std::lock_guard<std::mutex> guard(g_suspend_mutex);
    g_suspended = false;
}

void wd_telem_Suspend_For(int32_t limit_s)
{
    std::lock_guard<std::mutex> guard(g_suspend_mutex);
    g_suspended = true;
    g_suspended_s = now_s();
    g_suspend_limit_s = std::min<int32_t>(std::max<int32_t>(limit_s, 0), WD_TELEM_SUSPEND_MAX_S);
}

bool wd_telem_Is_Suspended()
{
    std::lock_guard<std::mutex> guard(g_suspend_mutex);
    return g_suspended;
}

void wd_telem_Step()
{
    Commands commands;
    {
        std::lock_guard<std::mutex> guard(g_mutex);
        step_locked(now_s(), commands);
    }
    // The scripts may take a while, or hang: they run on their own thread, so neither the agent's
    // posts nor this slot's check-ins wait for them.
    queue_scripts(commands);
}

void wd_telem_Scripts_Wait()
{
    std::unique_lock<std::mutex> lock(g_script_mutex);
    g_script_changed.wait(lock, [] { return g_scripts.empty() && !g_script_running; });
}

void Telem_Watchdog_Task()
{
    for (;;) {
        wd_telem_Step();
        rtos_Sleep_s(1);
        rtos_Task_Checkin(RTOS_SLOT_TELEM_WATCHDOG, 1);
    }
}

int32_t wd_telem_Timeout(const char *name)
{
    int index = find(name);
    if (index < 0) {
        return -1;
    }
    std::lock_guard<std::mutex> guard(g_mutex);
    return timeout_locked(static_cast<unsigned>(index));
}

bool wd_telem_Restart_Pending()
{
    std::lock_guard<std::mutex> guard(g_mutex);
    return g_restart_pending;
}

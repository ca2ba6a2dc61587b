// The supervision room (machine/service/supervision): the machine application's watch over the
// telemetry agent and the older telemetry node. The deadlines of the agent's threads (this header),
// the change notification to the agent (telemetry.h), the firewall of the agent's network
// (netmgr.h) and the legacy telemetry check (legacy_telemetry.h). It is the lowest room of the
// service: it calls none of the others.
//
// Agent supervision: a deadline for each of the telemetry agent's six threads.
//
// The agent posts "true" to /pipe/telem_watchdog/<thread> (the web service calls wd_telem_Set) for
// each of its threads; the watchdog thread (Telem_Watchdog_Task, slot 35, started only when
// Telemetry/Installed is true) consumes each post within a second and restarts that thread's
// deadline. A thread that misses its deadline stops the agent ("/etc/init.d/S70telemetry stop"),
// takes the cellular data link down ("/usr/bin/poff") and restarts the modem multiplexer
// ("/etc/init.d/S60cmux.sh restart"); 120 s later the agent is started again with fresh deadlines.
// Meanwhile the watchdog task's restart of a dead agent is held (watchdog_Agent_Restart_Hold, for
// the pause and 5 s more), so the stopped agent stays stopped for the whole pause; at the start it
// is held again for the script's time limit (60 s, real), until the new agent has written its pid
// file (before that the file names the stopped agent).
// The modem and agent installers may suspend the supervision; a suspension lapses after 3600 s, or
// at the shorter limit the agent's installer gives it. Once the
// machine application's end has begun (watchdog_Agent_Supervision_End) a pass does nothing: the
// agent is neither stopped nor started again.
//
// Time is the monotonic clock in whole seconds, read through the clock seam, so a test runs
// wd_telem_Step at any time it likes. Test seam: under a board root (tests, host runs; never on the
// board) the environment variable KESTRIN_TEST_TELEM_WATCHDOG_SCALE (1 to 3600, read once) makes
// the supervision's time run that many times faster: every deadline, the 120 s pause before the
// restart and the suspension's limit are that many times shorter in real time (a pass still comes
// every real second), so that a test of the two programs sees a restart within a minute. A value
// out of range is logged and taken as 1; a value taken is logged (warning). The scripts and tools run through the command runner on a
// thread of their own (started with the first of them), in order, each stopped after 60 s: a hung
// script holds neither the watchdog thread's check-ins nor the agent's posts. A script that fails
// or is stopped is logged ("Telemetry SW watchdog: '<command>' ended with status <n>" or "...
// stopped after 60 s", error).
//
// Threads: the web service's threads (posts, the thread-flag document), the watchdog thread, the
// main thread (wd_telem_Init), the modem installer (suspension), the scripts' thread. Locks: the
// thread-flag mutex guards the table and the restart-pending state; the suspension has its own
// mutex, taken inside the thread-flag mutex by the watchdog thread and alone by wd_telem_Suspend.
// The parameter store's mutex is taken inside the thread-flag mutex (the upload interval), and so
// is the software watchdog's restart mutex (whether the supervision has ended). The
// scripts' queue has its own mutex, taken alone; no script runs under any lock. Nothing persisted.
#pragma once

#include "json.h"

#include <cstdint>

enum : unsigned { WD_TELEM_THREAD_COUNT = 6 };
// The group of the thread flags in the web service's /pipe documents and paths.
constexpr const char WD_TELEM_GROUP[] = "telem_watchdog";

// Deadlines and pauses, seconds.
enum : int32_t {
    WD_TELEM_AZURE_SDK_MIN_S = 1350,
    WD_TELEM_RESTART_PAUSE_S = 120,
    WD_TELEM_SUSPEND_MAX_S = 3600,
    WD_TELEM_SCRIPT_LIMIT_S = 60,
};

// One watched thread of the agent: its name and fixed timeout (0: computed, "azure_sdk").
struct wd_telem_Thread_Row_t {
    const char *name;
    int32_t timeout_s;
};
// The six rows in order: azure_sdk, fota, main, net_mgr, sig_hdlr, worker.
extern const wd_telem_Thread_Row_t wd_telem_Thread_Table[WD_TELEM_THREAD_COUNT];

// Start-up (step 21, with Telemetry/Installed): resets the table (the mutex needs no creation).
void wd_telem_Init();
// Every thread: alive flag cleared, deadline restarted now. The "azure_sdk" timeout is the larger of
// 1350 s and twice Telemetry/OperationalDataUploadIntervalSeconds, read at every check.
void wd_telem_Reset();
// A post of the agent: stores the flag; a post that is not true also restarts the thread's deadline
// now. 0, or -1 for an unknown name (exact, case-sensitive).
int wd_telem_Set(const char *name, bool value);
// {"telem_watchdog": {thread name: alive flag, ...}} in table order, owned by the caller; null
// without memory.
json_Item_t *wd_telem_Pipe_Json();
// On: suspends the supervision from now (it lapses after 3600 s); off: ends the suspension.
void wd_telem_Suspend(bool on);
// Suspends the supervision from now for at most limit_s (no more than 3600 s): an installer's own
// time limit, so that a suspension it cannot end lapses with it.
void wd_telem_Suspend_For(int32_t limit_s);
bool wd_telem_Is_Suspended();

// One pass of the watchdog thread (see the module comment); the scripts it decides on are queued.
void wd_telem_Step();
// Waits until every queued script has ended (tests).
void wd_telem_Scripts_Wait();
// Body of thread slot 35: a pass every second, checking in each time.
[[noreturn]] void Telem_Watchdog_Task();

// For tests and the console: a thread's current timeout (-1 for an unknown name), and whether a
// restart of the agent is pending.
int32_t wd_telem_Timeout(const char *name);
bool wd_telem_Restart_Pending();

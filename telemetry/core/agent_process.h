// The agent's process frame: its command line, its turning into a daemon with the locked pid file
// "/run/corvatel.pid", its reduced rights, and the provisioning loop's device-ownership command.
//
// The machine application relies on three things here: the pid file (it signals and supervises the
// pid written there: decimal digits and a NUL, no newline; the file is never removed, its lock says
// whether an agent runs), the first line of "-v" (the agent's version, also its smoke test before
// an agent update), and the thread watchdog names (set_watchdog).
//
// Main thread, during start-up only. daemonize blocks the notification signal, SIGUSR1 and SIGTERM before the fork, so every
// later thread inherits the block and only the signal thread takes them (resource_signal). The pid
// file's descriptor and its write lock are held until the process ends.
//
// The agent ends only through agent_exit (the stop thread's SIGTERM, a fatal failure) or by a
// signal: what it holds on the board (the pid file's lock, the modem line's lock) is held by open
// descriptors, which the kernel releases however the process ends. agent_exit ends it without running the destructors of static objects, which threads still running
// may be using.
#pragma once

#include <functional>
#include <string>

// The agent's version, the first line of "-v".
extern const char *const AGENT_VERSION;
// The pid file (a board path).
extern const char *const AGENT_PID_FILE;

// Looks at every argument, the program name too, in order: the first "-v" prints the version and a
// copyright line, the first "-h" the help text; either ends the process with status 0. Otherwise
// (no such argument) it returns and the agent starts.
void handle_command_line(int argc, char **argv);

// The daemon steps: the notification signal, SIGUSR1 and SIGTERM blocked, file-creation mask 022, fork (the parent exits 0), new session,
// working directory "/", every descriptor closed and 0 to 2 on /dev/null, syslog opened (local0),
// pid file created and locked without waiting, then the secure bits, the group "i2c" as the only
// supplementary group and the user "zenlo" (a missing group or user is a warning: the agent keeps
// its starting user), and drop_capabilities. Exits 1 on the failures that the log names. Returns
// the result of drop_capabilities; main ends the agent when it is negative.
int daemonize();

// Keeps only CAP_SYS_TIME, effective and permitted, nothing inheritable: 0. When those sets cannot
// be applied (a start without CAP_SYS_TIME), the failing step is logged and the process keeps no
// capability at all: 1 ("no capability kept, the clock cannot be set", warning). -1 when even
// that fails or the capabilities cannot be read: the process still holds what it started with.
int drop_capabilities();

// Body of the stop thread, started right after daemonize; never returns. It alone takes SIGTERM
// (blocked in every thread) and then ends the agent at once: "corvatel ends (SIGTERM)" (notice)
// and agent_exit(0). Nothing the other threads wait on (a hub connect, a name lookup, a read of
// the machine application backing off, the state writer) is waited for: they end with the process.
[[noreturn]] void agent_stop_thread();

// Flushes the standard streams and ends the process with the status, without
// the destructors of static objects.
[[noreturn]] void agent_exit(int status);

// The provisioning loop: until ensure_registered gives 0 or more, gives the service user the TPM
// device ("sudo /usr/bin/chown zenlo /dev/tpmrm0", the device of provauth.h, through the command
// runner, result ignored), runs
// ensure_registered (which waits its own back-off after a failure) and sleeps 1 s; then logs
// "Registered". Returns the registration's result.
int run_provisioning_loop(const std::function<int()> &ensure_registered);

// The machine application's process frame: process set-up, the single-instance lock, the model
// fix-up, the syslog rule file, the signal path and the orderly reboot.
//
// Called by main on the main thread, in start-up order, before any other thread runs; the SIGTERM
// steps run on a signal thread of their own (SIGTERM is blocked everywhere else), so they may take
// the locks of what they save (histograms, parameter store, event log); the SIGSEGV handler does
// only async-signal-safe work. Persists the pid
// file /tmp/Kestrin.pid (locked for the life of the process) and the rule file
// /etc/rsyslog.d/vorlund-syslog.conf.
#pragma once

// Process set-up: syslog streams, signal handling, pid lock, TPM identity, console blanking,
// board revision lines and inputs, then the boot slot marked active and the self-update (boot.h).
void main_Process_Init();

// The TPM identity, after the pid lock: TPM initialisation, endorsement key, registration id,
// TPM release; the texts stay in memory for the system information start-up.
void main_TPM_Identity_Read();

// The single-instance lock; ends the process with status 1 when another instance holds it.
void main_Pidfile_Lock();

// Model and USB product id fix-up.
void main_Model_Check();

// Writes the syslog rule file, restarts the syslog daemon and opens the syslog connection. On the
// board the lines the rules drop are not sent at all from then on (log_Set_Priority_Limit with
// syslog_Priority_Limit); under a board root every line still goes to the host run's stand-in.
void syslog_Config_Write();
// The lowest priority the rules keep: below General/LogPriority nothing is kept ("Debug" keeps
// LOG_DEBUG, "Disabled" nothing: -1), unless a remote log server (Telemetry/RemoteLogIP) takes
// every line.
int syslog_Priority_Limit();

// Installs the SIGSEGV handler, on the alternate signal stack, with the back-trace functions
// called once beforehand, ignores SIGPIPE, and starts the thread that takes SIGTERM (blocked in
// every thread started after this call). The calling thread gets its alternate signal stack.
void main_Signals_Init();

// Gives the calling thread an alternate signal stack of its own, kept for the thread's life, so
// that the crash report runs even when the thread's own stack has overflowed. The main thread gets
// it from main_Signals_Init, each slot thread when it starts.
enum { MAIN_SIGNAL_STACK_SIZE = 64 * 1024 };
void main_Signal_Stack_Init();

// The SIGTERM steps: the application's shutdown save (app_Shutdown_Save: the data reserve given up,
// histograms, hour meters, event files, LastShutdownExpected), then the orderly exit.
[[noreturn]] void main_SIGTERM_Handler(int signal_number);
// The crash report (on the signal stack of its own, so a stack overflow reaches it too); exit 1.
[[noreturn]] void main_SIGSEGV_Handler(int signal_number);

// The last step of every orderly end, after what must be saved is saved: an agent restart still in
// flight awaited (at most WATCHDOG_AGENT_RESTART_WAIT_MS), the hardware watchdog closed with its
// magic character, the standard streams flushed, status 0. No static destructors
// run: the scheduler, CAN, LED, event and GUI threads still use what they would tear down.
[[noreturn]] void main_Orderly_Exit();

// Orderly reboot: the reboot claimed from the image manager (hook Reboot_Claim without waiting: no
// image starts any more, a waiting new program is kept), the application's shutdown save, the
// parent start script killed, sync, reboot,
// status 0 without static destructors. The hardware watchdog stays armed: it resets the board if
// the reboot does not come.
[[noreturn]] void hw_System_Reboot();

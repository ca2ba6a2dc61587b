// Change notification to the telemetry agent.
//
// After a resource that the agent reads has changed (the parameter file, an image's status, the
// events), the machine application queues the notification signal (notifysig.h, a real-time
// signal, so none is lost) to the agent with a code that names the resource; the agent's signal thread re-reads what changed. The agent's pid comes from its pid
// file "/run/corvatel.pid" (through the board root), and the signal goes only to a board process
// (boardproc.h: under a board root, one whose program lies there) whose command name is
// "corvatel", so a stale or planted pid file cannot make this process signal an unrelated one.
//
// Called from any thread (the parameter store's saving thread, the image manager, the event log,
// the web service). Never blocks, takes no lock, keeps no state, persists nothing.
#pragma once

#include "hooks.h" // the notification codes

#include <cstdint>

// The decimal pid in "/run/corvatel.pid"; 0 when the file cannot be opened, holds no number or
// holds none from 1 to INT_MAX.
int telemetry_Read_Pid(void);

// True when the process is the telemetry agent: a board process whose command name is "corvatel".
// A dead process is not. Logs nothing.
bool telemetry_Pid_Is_Agent(int pid);

// Queues the notification signal with the code to the agent. Nothing is sent without a pid; a pid that is not the
// agent, or a failed send, is logged at error priority ("could not signal corvatel: ..."). Nothing
// is retried. Always returns 0.
int telemetry_Notify(int32_t code);

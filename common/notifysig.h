// The signal of the change notification from the machine application to the telemetry agent.
//
// The machine application queues it with an integer code (sigqueue) to the agent's pid; the agent
// takes it synchronously on its signal thread. It is a real-time signal, so that every
// notification is queued with its own code: SIGUSR1, which the notification used before, keeps
// only one of the notifications sent while one is pending, and a lost "events changed" left ended
// real-time events unreported until an unrelated notification came. The agent still takes a plain
// SIGUSR1 (a code of 0).
//
// Any thread; no state.
#pragma once

// SIGRTMIN + 1 (a function of the C library, not a constant).
int notifysig_Number(void);

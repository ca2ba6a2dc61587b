// Service worker: the one thread on which the service interfaces run the outside programs that a
// service tool's requests start (openssl, iw, hwclock, ping), so that none of them ever blocks the
// main thread with its CAN, input, head and propel tasks.
//
// A job is a caller-owned record: a function with its context. The main-thread slot that took the
// request submits the job and keeps its channel busy (the command mailbox, the data-object
// request); on each later run it asks whether the job has ended and, once it has, sends the reply
// from the job's result. Jobs run one at a time in the order they were submitted; a job record is
// submitted again only after it has ended.
//
// The thread is started by the first submission and then lives as long as the process, blocked on
// a condition variable while there is nothing to run. Locks: one mutex of this module guards the
// queue and the jobs' states; it is never held while a job runs. Nothing is persisted.
#pragma once

#include <cstdint>

// A job's function: runs on the worker thread; its result is handed back unchanged.
typedef int (*svcworker_Fn_t)(void *context);

enum {
    SVCWORKER_IDLE = 0,    // never submitted, or ended and its result taken
    SVCWORKER_QUEUED = 1,  // waiting for the worker
    SVCWORKER_RUNNING = 2, // on the worker now
    SVCWORKER_ENDED = 3,   // ended; the result waits to be taken
};

struct svcworker_Job_t {
    svcworker_Fn_t fn;
    void *context;
    int state;  // SVCWORKER_*, under the module's mutex
    int result;
};

// Queues the job: 1, or 0 when it is still queued, running or its result not taken yet (or the
// thread could not be started, logged).
int svcworker_Submit(svcworker_Job_t *job);

// 1 when the job has ended: *result gets its result and the job is idle again (it may be
// submitted anew); 0 while it is queued or running (or was never submitted).
int svcworker_Take(svcworker_Job_t *job, int *result);

// Waits until the worker has nothing queued or running, or wait_ms has passed: 1 when idle. Tests
// use it to await a job's end instead of sleeping.
int svcworker_Wait_Idle(int wait_ms);

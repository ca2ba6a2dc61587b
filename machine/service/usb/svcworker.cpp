/*
 * A job record travels through its state field, from IDLE to QUEUED, RUNNING, ENDED and back to
 * IDLE, and each step is made under the one mutex by svcworker_Submit, the worker thread or
 * svcworker_Take. The queue holds bare pointers, so a record must stay alive from its submission
 * until its end has been seen. Each end is announced on a second condition variable, which
 * svcworker_Wait_Idle waits on.
 */
#include "svcworker.h"

#include "log.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

// Made once and never destroyed: the thread may still wait on them while the process ends.
struct Worker {
    std::mutex mutex;
    std::condition_variable wake;  // a job was queued
    std::condition_variable ended; // a job ended (the queue may be empty now)
    std::deque<svcworker_Job_t *> queue;
    // Needed beside the queue: a job leaves the queue before it runs, so an empty queue alone does
    // not mean idle.
    int running = 0;
    bool started = false;
};

Worker &worker()
{
    static Worker *w = new Worker;
    return *w;
}

void run_jobs()
{
    Worker &w = worker();
    std::unique_lock<std::mutex> lock(w.mutex);
    for (;;) {
        w.wake.wait(lock, [&w] { return !w.queue.empty(); });
        svcworker_Job_t *job = w.queue.front();
        w.queue.pop_front();
        job->state = SVCWORKER_RUNNING;
        w.running = 1;
        // The job is already marked RUNNING, so svcworker_Submit refuses it while the mutex is
        // free.
        lock.unlock();
        int result = job->fn(job->context);
        lock.lock();
        job->result = result;
        job->state = SVCWORKER_ENDED;
        w.running = 0;
        w.ended.notify_all();
    }
}

// Under the mutex.
bool start_thread(Worker &w)
{
    if (w.started) {
        return true;
    }
    try {
        std::thread(run_jobs).detach();
    } catch (const std::system_error &e) {
        log_Syslog(LOG_ERR, "svcworker_Submit: could not start the service worker: %s", e.what());
        return false;
    }
    // Set after the thread exists, so a failed start is tried again by the next submission.
    w.started = true;
    return true;
}

} // namespace

int svcworker_Submit(svcworker_Job_t *job)
{
    Worker &w = worker();
    std::lock_guard<std::mutex> guard(w.mutex);
    if (job->state != SVCWORKER_IDLE || !start_thread(w)) {
        return 0;
    }
    job->state = SVCWORKER_QUEUED;
    w.queue.push_back(job);
    w.wake.notify_one();
    return 1;
}

int svcworker_Take(svcworker_Job_t *job, int *result)
{
    Worker &w = worker();
    std::lock_guard<std::mutex> guard(w.mutex);
    if (job->state != SVCWORKER_ENDED) {
        return 0;
    }
    job->state = SVCWORKER_IDLE;
    *result = job->result;
    return 1;
}

int svcworker_Wait_Idle(int wait_ms)
{
    Worker &w = worker();
    std::unique_lock<std::mutex> lock(w.mutex);
    return w.ended.wait_for(lock, std::chrono::milliseconds(wait_ms),
                            [&w] { return w.queue.empty() && w.running == 0; })
               ? 1
               : 0;
}

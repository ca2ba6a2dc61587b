// A thread of its own that runs posted tasks one at a time, in the order they were posted.
//
// The agent's owners of state that other threads (the hub client's callback thread above all)
// must not hold up: a callback copies what it was given into a task, posts it and returns; the
// task then does the slow part (web-service reads and writes) on this thread, where no lock of the
// poster is held. drain waits until every task posted before it has run. Destroying the object
// runs what is still queued and joins the thread; a task must not destroy its own Task_Thread.
//
// post and drain may be called from any thread (drain not from a task). One mutex, held only to
// queue and to take a task, never while a task runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class Task_Thread {
public:
    Task_Thread();
    ~Task_Thread();
    Task_Thread(const Task_Thread &) = delete;
    Task_Thread &operator=(const Task_Thread &) = delete;

    void post(std::function<void()> task);
    void drain();
    bool on_this_thread() const;

private:
    void run();

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> tasks;
    uint64_t posted = 0;
    uint64_t finished = 0;
    bool ending = false;
    std::thread thread;
};

#include "task_thread.h"

Task_Thread::Task_Thread() : thread([this] { run(); })
{
}

Task_Thread::~Task_Thread()
{
    {
        std::lock_guard<std::mutex> guard(mutex);
        ending = true;
    }
    changed.notify_all();
    thread.join();
}

void Task_Thread::post(std::function<void()> task)
{
    {
        std::lock_guard<std::mutex> guard(mutex);
        tasks.push_back(std::move(task));
        ++posted;
    }
    changed.notify_all();
}

void Task_Thread::drain()
{
    std::unique_lock<std::mutex> lock(mutex);
    const uint64_t target = posted;
    changed.wait(lock, [&] { return finished >= target; });
}

bool Task_Thread::on_this_thread() const
{
    return std::this_thread::get_id() == thread.get_id();
}

void Task_Thread::run()
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        changed.wait(lock, [this] { return !tasks.empty() || ending; });
        if (tasks.empty()) {
            return;
        }
        std::function<void()> task = std::move(tasks.front());
        tasks.pop_front();
        lock.unlock();
        task();
        task = nullptr; // what it captured goes before the lock is taken again
        lock.lock();
        ++finished;
        changed.notify_all();
    }
}

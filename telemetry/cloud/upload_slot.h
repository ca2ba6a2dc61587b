// The one upload slot of the agent: at most one upload thread of the cloud commands runs at a time.
//
// The upload handlers take it on the command worker thread, only by trying, never by waiting; the
// upload thread they start frees it when it has stored its result. Unlike a mutex, the slot may be
// freed by a thread other than the one that took it. wait_free lets a caller (a test, or anything
// that must outlive the upload thread) wait until the slot is free again.
//
// Any thread; one internal mutex, held only inside these calls.
#pragma once

#include <condition_variable>
#include <mutex>

class Upload_Slot {
public:
    // true when the slot was free and is now taken.
    bool try_take();
    // Frees the slot (by whichever thread).
    void release();
    // true once the slot is free, false when it is still taken after the wait.
    bool wait_free(int wait_ms);
    bool taken();

private:
    std::mutex mutex;
    std::condition_variable freed;
    bool held = false;
};

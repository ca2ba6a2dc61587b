#include "upload_slot.h"

#include <chrono>

bool Upload_Slot::try_take()
{
    std::lock_guard<std::mutex> guard(mutex);
    if (held) {
        return false;
    }
    held = true;
    return true;
}

void Upload_Slot::release()
{
    // Notified under the lock: a waiter that then ends the slot's life cannot do so before this
    // call has let go of it.
    std::lock_guard<std::mutex> guard(mutex);
    held = false;
    freed.notify_all();
}

bool Upload_Slot::wait_free(int wait_ms)
{
    std::unique_lock<std::mutex> lock(mutex);
    return freed.wait_for(lock, std::chrono::milliseconds(wait_ms), [this] { return !held; });
}

bool Upload_Slot::taken()
{
    std::lock_guard<std::mutex> guard(mutex);
    return held;
}

// Handles of our hub client: opaque tokens mapped to shared objects, so that every call can check
// the handle it is given. A token is never reused, so the handle of a destroyed object stays
// unknown (and a random value is simply not found); nothing is ever reached through the token's
// bits. The registry's mutex is held only to look up, add or remove.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

template <class Object> class Handle_Registry {
public:
    uintptr_t add(std::shared_ptr<Object> object)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        next_ += 16;
        objects_[next_] = std::move(object);
        return next_;
    }

    std::shared_ptr<Object> find(const void *handle)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto found = objects_.find(reinterpret_cast<uintptr_t>(handle));
        return found == objects_.end() ? nullptr : found->second;
    }

    // Takes the object out: its handle is refused from now on.
    std::shared_ptr<Object> remove(const void *handle)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto found = objects_.find(reinterpret_cast<uintptr_t>(handle));
        if (found == objects_.end()) {
            return nullptr;
        }
        std::shared_ptr<Object> object = std::move(found->second);
        objects_.erase(found);
        return object;
    }

private:
    std::mutex mutex_;
    std::unordered_map<uintptr_t, std::shared_ptr<Object>> objects_;
    uintptr_t next_ = 0x10000;
};

// The process's one registry of a kind of client object.
template <class Object> Handle_Registry<Object> &handle_registry()
{
    static Handle_Registry<Object> registry;
    return registry;
}

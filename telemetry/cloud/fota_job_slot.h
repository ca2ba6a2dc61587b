// The firmware executor's job slot, as the device twin hands a firmware job over.
//
// Device_FOTA keeps one waiting job: the text in its pending_job, guarded by its job_mutex, with
// its firmware threads waiting on job_ready. The twin reaches those three members through this
// view only: hand_over (the twin code, on the cloud link's own thread) stores a new
// job under the mutex, replacing one not yet taken, and wakes one waiting thread; restore
// (start-up, before any firmware thread exists) stores a job resumed from the application state
// without lock or wake-up. Built by the composition root from the Device_FOTA it owns:
// Fota_Job_Slot{&fota.job_mutex, &fota.pending_job, &fota.job_ready, keep}, where keep is the
// executor's keep_job: hand_over stores the job in the application state before the twin records
// its desired version as applied, so that a restart never finds the version applied and the job
// forgotten.
//
// The slot never nests the job mutex with another lock; the twin calls it without its own mutex.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

struct Fota_Job_Slot {
    std::mutex *job_mutex = nullptr;
    std::string *pending_job = nullptr;
    std::condition_variable *job_ready = nullptr;
    std::function<void(const std::string &)> keep; // may be empty

    bool attached() const { return job_mutex != nullptr && pending_job != nullptr && job_ready != nullptr; }

    // false when no executor is attached.
    bool hand_over(const std::string &job) const
    {
        if (!attached()) {
            return false;
        }
        if (keep) {
            keep(job);
        }
        {
            std::lock_guard<std::mutex> guard(*job_mutex);
            *pending_job = job;
        }
        job_ready->notify_one();
        return true;
    }

    // false when no executor is attached.
    bool restore(const std::string &job) const
    {
        if (!attached()) {
            return false;
        }
        *pending_job = job;
        return true;
    }
};

// The service worker: jobs run one at a time in the order submitted, a job is taken back once, and
// a job still queued, running or not taken back cannot be submitted again.
#include "svcworker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

enum { WAIT_MS = 30000 }; // only a broken test waits this long

// A job that waits until the test opens its gate, then notes its name.
struct Gated {
    std::string name;
    int result;
};

std::mutex mutex;
std::condition_variable changed;
bool gate_open = false;
bool first_started = false;
std::vector<std::string> ran;

int gated(void *context)
{
    Gated *job = static_cast<Gated *>(context);
    std::unique_lock<std::mutex> lock(mutex);
    first_started = true;
    changed.notify_all();
    changed.wait(lock, [] { return gate_open; });
    ran.push_back(job->name);
    return job->result;
}

int noted(void *context)
{
    Gated *job = static_cast<Gated *>(context);
    std::lock_guard<std::mutex> lock(mutex);
    ran.push_back(job->name);
    return job->result;
}

TEST(ServiceWorker, RunsJobsInTheOrderSubmittedAndHandsEachResultBackOnce)
{
    Gated a{"a", 7};
    Gated b{"b", -3};
    svcworker_Job_t first = {gated, &a, SVCWORKER_IDLE, 0};
    svcworker_Job_t second = {noted, &b, SVCWORKER_IDLE, 0};
    int result = 0;
    EXPECT_EQ(svcworker_Take(&first, &result), 0); // never submitted
    ASSERT_EQ(svcworker_Submit(&first), 1);
    ASSERT_EQ(svcworker_Submit(&second), 1);
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::milliseconds(WAIT_MS), [] { return first_started; }));
    }
    // Running, and the second one queued behind it.
    EXPECT_EQ(svcworker_Submit(&first), 0);
    EXPECT_EQ(svcworker_Submit(&second), 0);
    EXPECT_EQ(svcworker_Take(&first, &result), 0);
    EXPECT_EQ(svcworker_Take(&second, &result), 0);
    EXPECT_EQ(svcworker_Wait_Idle(0), 0);
    {
        std::lock_guard<std::mutex> lock(mutex);
        gate_open = true;
    }
    changed.notify_all();
    ASSERT_EQ(svcworker_Wait_Idle(WAIT_MS), 1);
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
    // Ended but not taken back: still not submitted again.
    EXPECT_EQ(svcworker_Submit(&first), 0);
    ASSERT_EQ(svcworker_Take(&second, &result), 1);
    EXPECT_EQ(result, -3);
    ASSERT_EQ(svcworker_Take(&first, &result), 1);
    EXPECT_EQ(result, 7);
    EXPECT_EQ(svcworker_Take(&first, &result), 0); // once
    // Taken back: it may run again.
    ASSERT_EQ(svcworker_Submit(&first), 1);
    ASSERT_EQ(svcworker_Wait_Idle(WAIT_MS), 1);
    ASSERT_EQ(svcworker_Take(&first, &result), 1);
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "a"}));
}

} // namespace

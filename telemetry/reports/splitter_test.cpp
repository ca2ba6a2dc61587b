// The splitter against a real upload schedule: nothing left out, a remainder queued as a forced
// request, the previous request's outcome asked and forgotten, a request still waiting.
#include "splitter.h"

#include "agent_fixtures.h"
#include "expiration_time.h"
#include "monotonic_time.h"
#include "send_report_scheduled.h"
#include "testsupport.h"

#include <gtest/gtest.h>

namespace {

// left_out keeps its value across polls, so a test must clear it to end the chain of uploads.
struct Checker : Update_Checker_Iface {
    int poll_update() override { return left_out ? 0 : -1; }
    bool left_out = false;
};

// Period 0 turns timed runs off, so only forced requests matter in these tests.
struct Period : Settings_Reader_Iface {
    int read(std::string &out) override
    {
        out = "0";
        return 0;
    }
    void set_path(const std::string &) override {}
};

// Members are built in the order declared, and the order matters: the schedule's constructor reads
// the clock and the period, and the splitter takes pointers to the checker and the schedule.
class SplitterChain : public ::testing::Test {
protected:
    Fake_Clock fake;
    Monotonic_Time clock;
    Expiration_Time expiry{&clock};
    Period period;
    Send_Report_Scheduled schedule{clock.now(), &clock, &expiry, &period};
    Checker checker;
    Splitter splitter{&checker, &schedule};
};

TEST_F(SplitterChain, NothingLeftOut)
{
    LogCapture log;
    EXPECT_EQ(splitter.check_for_update(), -1);
    // The exact list shows that no earlier request was asked about and nothing was queued.
    EXPECT_EQ(log.texts(), std::vector<std::string>{"Checking for update."});
    EXPECT_FALSE(schedule.forced_pending());
}

TEST_F(SplitterChain, RemainderQueuedThenItsOutcomeAsked)
{
    LogCapture log;
    checker.left_out = true;
    EXPECT_EQ(splitter.check_for_update(), 0);
    EXPECT_TRUE(log.contains(LOG_DEBUG, "Payload needs to be split."));
    nlohmann::json request = splitter.pending_request();
    EXPECT_EQ(request["compressionType"], "zlib");
    EXPECT_EQ(request["removeEvents"], true);
    EXPECT_EQ(request["triageValidation"], true);
    const std::string uuid = request["uuid"];
    // 32 hex digits and 4 hyphens.
    EXPECT_EQ(uuid.size(), 36u);

    // Main uploads it and the hub confirms it.
    ASSERT_TRUE(schedule.take_forced());
    EXPECT_EQ(schedule.forced_uuid(), uuid);
    schedule.finish_forced(0);
    checker.left_out = false;
    // This call sends the old uuid again, gets SUCCESS, which erases the entry in the schedule,
    // and then finds nothing left out.
    EXPECT_EQ(splitter.check_for_update(), -1);
    EXPECT_TRUE(log.contains(LOG_DEBUG, "Splitter check_for_update got a SUCCESS from the payload <" + uuid + ">"));
    EXPECT_TRUE(splitter.pending_request().empty());
    EXPECT_FALSE(schedule.forced_pending());
}

TEST_F(SplitterChain, FailedPartLoggedAndNextPartQueued)
{
    LogCapture log;
    checker.left_out = true;
    splitter.check_for_update();
    const std::string first = splitter.pending_request()["uuid"];
    ASSERT_TRUE(schedule.take_forced());
    // Any result other than 0 and -99 is answered as FAILED; the splitter logs it and still queues
    // the next part under a new uuid.
    schedule.finish_forced(3);
    EXPECT_EQ(splitter.check_for_update(), 0);
    EXPECT_TRUE(log.contains(LOG_ERR, "Splitter check_for_update got a FAIL from the payload <" + first + ">"));
    EXPECT_NE(splitter.pending_request()["uuid"], first);
}

TEST_F(SplitterChain, SecondRunWhileTheFirstWaits)
{
    LogCapture log;
    checker.left_out = true;
    splitter.check_for_update();
    const std::string first = splitter.pending_request()["uuid"];
    // The first request is still waiting, so the reply is WAIT. The splitter forgets it, but the
    // schedule keeps it in its queue beside the second.
    EXPECT_EQ(splitter.check_for_update(), 0);
    EXPECT_TRUE(log.contains(LOG_ERR,
                             "Splitter check_for_update got a WAIT (This should not happen) from the payload <" + first + ">"));
    const std::string second = splitter.pending_request()["uuid"];
    EXPECT_NE(second, first);
    // Both wait in the schedule and are uploaded in turn.
    ASSERT_TRUE(schedule.take_forced());
    // Waiting requests are taken from the front of the queue, so the earlier one comes out first.
    EXPECT_EQ(schedule.forced_uuid(), first);
}

TEST(Splitter, SchedulerWithoutReply)
{
    // The real-time events source as the scheduler takes no forced requests and leaves no reply.
    struct Silent : Observer_Iface {
        // The argument is left untouched and still holds the JSON request, so reading it as a text
        // fails.
        void update(Observable_Iface *, Observer_Arg *) override { ++calls; }
        int calls = 0;
    } silent;
    struct : Update_Checker_Iface {
        // The first poll compares 1 > 0 and returns 0; the second compares 0 > 0 and returns -1.
        int poll_update() override { return answers-- > 0 ? 0 : -1; }
        int answers = 1;
    } checker;
    LogCapture log;
    Splitter splitter(&checker, &silent);
    EXPECT_EQ(splitter.check_for_update(), 0);
    const std::string uuid = splitter.pending_request()["uuid"];
    EXPECT_EQ(splitter.check_for_update(), -1);
    bool found = false;
    for (const auto &r : log.records()) {
        // Only the start of the line is compared, because the error text and the uuid follow it.
        found = found || r.text.rfind("Splitter check_for_update failed to get string argument from schedule interactor <", 0) == 0;
    }
    EXPECT_TRUE(found);
    // One call queued the request and one asked about it; the second poll returned -1, so no third
    // was made.
    EXPECT_EQ(silent.calls, 2);
    EXPECT_TRUE(splitter.pending_request().empty());
}

} // namespace

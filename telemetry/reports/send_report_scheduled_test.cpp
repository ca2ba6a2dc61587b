// Upload schedules on the fake clock (the agent's monotonic seconds through the clock seam): the
// period parameter's rules, due and retry times, and the forced-upload queue with its replies.
#include "send_report_scheduled.h"

#include "agent_fixtures.h"
#include "expiration_time.h"
#include "monotonic_time.h"
#include "testsupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

namespace {

// The period parameter as the machine application would give it; fails while text is null.
struct Period_Parameter : Settings_Reader_Iface {
    int read(std::string &out) override
    {
        if (text == nullptr) {
            out = "WS error: internal error";
            return -1;
        }
        out = text;
        return 0;
    }
    void set_path(const std::string &) override {}
    const char *text = "21600";
};

class Schedule : public ::testing::Test {
protected:
    std::unique_ptr<Send_Report_Scheduled> make(const char *period)
    {
        parameter.text = period;
        return std::make_unique<Send_Report_Scheduled>(clock.now(), &clock, &expiry, &parameter);
    }
    void advance(int seconds) { clock_Fake_Advance_ns(seconds * 1000000000ull); }

    Fake_Clock fake;
    Monotonic_Time clock;
    Expiration_Time expiry{&clock};
    Period_Parameter parameter;
    LogCapture log;
};

TEST_F(Schedule, PeriodParameterRules)
{
    const struct {
        const char *text; // null: the read fails
        int64_t period;
        const char *line; // logged, or null
        int priority;
    } cases[] = {
        {"60", 240, "Requested upload period <60> lower than minimum <240>. Using minimum.", LOG_INFO},
        {"0", 0, nullptr, 0},
        {"-5", 240, "Requested upload period <-5> lower than minimum <240>. Using minimum.", LOG_INFO},
        {"240", 240, nullptr, 0},
        {"300 x", 300, nullptr, 0},
        {" +3600", 3600, nullptr, 0},
        {"abc", 21600, "Error getting schedule period <abc>. Invalid argument: <stol>. Skipping update.", LOG_ERR},
        {"", 21600, "Error getting schedule period <>. Invalid argument: <stol>. Skipping update.", LOG_ERR},
        {"99999999999999999999", 21600,
         "Error getting schedule period <99999999999999999999>. Out of Range error: <stol>. Skipping update.", LOG_ERR},
        {nullptr, 21600, "Error getting setting from parameters. Skipping update.", LOG_ERR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(read fails)");
        log.clear();
        auto schedule = make(c.text);
        EXPECT_EQ(schedule->period_seconds(), c.period);
        if (c.line) {
            EXPECT_TRUE(log.contains(c.priority, c.line)) << (log.texts().empty() ? "" : log.texts()[0]);
        } else {
            EXPECT_TRUE(log.records().empty());
        }
    }
}

TEST_F(Schedule, FirstDueTime)
{
    const struct {
        const char *period;
        int first_due; // seconds after construction; -1 never
    } cases[] = {
        {"21600", 0}, {nullptr, 0}, {"abc", 0}, {"3600", 3600}, {"60", 240}, {"0", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.period ? c.period : "(read fails)");
        auto schedule = make(c.period);
        if (c.first_due > 0) {
            advance(c.first_due - 1);
            EXPECT_FALSE(schedule->is_due());
            advance(1);
        }
        EXPECT_EQ(schedule->is_due(), c.first_due >= 0);
        // Due again one whole period later, not before.
        if (c.first_due >= 0) {
            const int period = static_cast<int>(schedule->period_seconds());
            advance(period - 1);
            EXPECT_FALSE(schedule->is_due());
            advance(1);
            EXPECT_TRUE(schedule->is_due());
            EXPECT_FALSE(schedule->is_due());
        } else {
            advance(100000);
            EXPECT_FALSE(schedule->is_due());
        }
    }
}

// A retry falls due 120 s after it was armed, once, and leaves the period's due time alone.
TEST_F(Schedule, RetryFiresOnceAndKeepsThePeriod)
{
    auto schedule = make("3600");
    advance(1000);
    schedule->schedule_retry();
    advance(119);
    EXPECT_FALSE(schedule->is_due());
    advance(1);
    EXPECT_TRUE(schedule->is_due());
    EXPECT_FALSE(schedule->is_due());
    advance(3600 - 1120 - 1);
    EXPECT_FALSE(schedule->is_due());
    advance(1);
    EXPECT_TRUE(schedule->is_due());

    // With the period off, an armed retry never fires.
    parameter.text = "0";
    schedule->refresh_period();
    schedule->schedule_retry();
    advance(200);
    EXPECT_FALSE(schedule->is_due());
}

// A changed period restarts from the moment it is read; an unchanged one keeps its due time.
TEST_F(Schedule, RefreshRestartsOnlyOnChange)
{
    auto schedule = make("3600");
    advance(3000);
    schedule->refresh_period();
    advance(600);
    EXPECT_TRUE(schedule->is_due());
    advance(1000);
    parameter.text = "7200";
    schedule->refresh_period();
    advance(7199);
    EXPECT_FALSE(schedule->is_due());
    advance(1);
    EXPECT_TRUE(schedule->is_due());
}

class Forced : public Schedule {
protected:
    // The reply to one request (or to an argument holding something else).
    std::string ask(const std::string &uuid, const char *compression = "zlib", bool remove = true)
    {
        Observer_Arg arg;
        arg.value = nlohmann::json{
            {"uuid", uuid}, {"compressionType", compression}, {"removeEvents", remove}, {"triageValidation", true}};
        return send(arg);
    }
    std::string send(Observer_Arg &arg)
    {
        Observer_Iface *observer = schedule.get();
        observer->update(nullptr, &arg);
        bool failed = false;
        return arg.getString(&failed);
    }
    void SetUp() override { schedule = make("0"); }

    std::unique_ptr<Send_Report_Scheduled> schedule;
};

TEST_F(Forced, RequestLifecycle)
{
    EXPECT_FALSE(schedule->forced_pending());
    EXPECT_FALSE(schedule->take_forced());
    EXPECT_EQ(ask("a", "zlib", true), "WAIT");
    EXPECT_EQ(ask("a"), "WAIT");
    EXPECT_EQ(ask("b", "none", false), "WAIT");
    EXPECT_TRUE(schedule->forced_pending());
    // A waiting request makes the schedule due without being taken.
    EXPECT_TRUE(schedule->is_due());
    EXPECT_TRUE(schedule->forced_pending());

    ASSERT_TRUE(schedule->take_forced());
    EXPECT_EQ(schedule->forced_uuid(), "a");
    EXPECT_EQ(schedule->forced_compression(), "zlib");
    EXPECT_TRUE(schedule->forced_remove_events());
    EXPECT_EQ(ask("a"), "WAIT"); // in flight
    schedule->finish_forced(0);
    EXPECT_EQ(schedule->forced_uuid(), "");

    ASSERT_TRUE(schedule->take_forced());
    EXPECT_EQ(schedule->forced_uuid(), "b");
    EXPECT_EQ(schedule->forced_compression(), "none");
    EXPECT_FALSE(schedule->forced_remove_events());
    EXPECT_FALSE(schedule->forced_pending());
    EXPECT_FALSE(schedule->take_forced());

    EXPECT_EQ(ask("a"), "SUCCESS");
    EXPECT_EQ(ask("b"), "WAIT"); // the failure of "a" or its answer does not touch "b"
    schedule->finish_forced(2);
    EXPECT_EQ(ask("b"), "FAILED");
    EXPECT_EQ(ask("b"), "WAIT"); // answered and forgotten: asked again, queued again
    EXPECT_EQ(ask("a"), "WAIT");
    ASSERT_TRUE(schedule->take_forced());
    EXPECT_EQ(schedule->forced_uuid(), "b");
}

// The empty uuid matches the current request's empty uuid: answered from its status, never queued.
TEST_F(Forced, EmptyUuidIsAnsweredFromTheCurrentRequest)
{
    EXPECT_EQ(ask(""), "WAIT");
    EXPECT_FALSE(schedule->forced_pending());
    EXPECT_EQ(ask("a"), "WAIT");
    ASSERT_TRUE(schedule->take_forced());
    schedule->finish_forced(0);
    EXPECT_EQ(ask(""), "SUCCESS");
    EXPECT_EQ(ask("a"), "SUCCESS");
}

TEST_F(Forced, MalformedRequestsFail)
{
    const struct {
        const char *name;
        nlohmann::json request;
    } cases[] = {
        {"no uuid", {{"compressionType", "zlib"}, {"removeEvents", true}, {"triageValidation", true}}},
        {"uuid a number", {{"uuid", 5}, {"compressionType", "zlib"}, {"removeEvents", true}, {"triageValidation", true}}},
        {"compression missing", {{"uuid", "a"}, {"removeEvents", true}, {"triageValidation", true}}},
        {"removeEvents a text", {{"uuid", "a"}, {"compressionType", "zlib"}, {"removeEvents", "true"}, {"triageValidation", true}}},
        {"triageValidation missing", {{"uuid", "a"}, {"compressionType", "zlib"}, {"removeEvents", true}}},
        {"an array", nlohmann::json::array({"a"})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Observer_Arg arg;
        arg.value = c.request;
        EXPECT_EQ(send(arg), "FAILED");
    }
    Observer_Arg text;
    text.value = std::string(R"({"uuid":"a"})");
    EXPECT_EQ(send(text), "FAILED");
    EXPECT_EQ(log.records().back().text.rfind("Failed to get json argument from connect interactor <getJson,", 0), 0u);
    EXPECT_FALSE(schedule->forced_pending());
}

// Five entries at most: a sixth arrival drops the newest waiting one; finished requests collect
// at the front, newest first, and a full queue loses its back.
TEST_F(Forced, FullQueueDropsItsNewestEntries)
{
    for (const char *uuid : {"1", "2", "3", "4", "5"}) {
        EXPECT_EQ(ask(uuid), "WAIT");
    }
    EXPECT_TRUE(log.records().empty());
    EXPECT_EQ(ask("6"), "WAIT");
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].priority, LOG_CRIT);
    EXPECT_EQ(log.records()[0].text, "Too many concurrent forced uploads <5>, popping stack.");

    std::vector<std::string> order;
    while (schedule->take_forced()) {
        order.push_back(schedule->forced_uuid());
        schedule->finish_forced(0);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"1", "2", "3", "4", "6"}));

    // Now five finished entries, newest first: 6 4 3 2 1. A new arrival drops finished 1.
    log.clear();
    EXPECT_EQ(ask("7"), "WAIT");
    ASSERT_TRUE(schedule->take_forced());
    EXPECT_EQ(schedule->forced_uuid(), "7");
    // A request queued while 7 is in flight is the newest entry when 7 finishes: it goes.
    EXPECT_EQ(ask("8"), "WAIT");
    schedule->finish_forced(0);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"Too many concurrent forced uploads <5>, popping stack.",
                                                     "Too many concurrent forced uploads <5>, popping stack."}));
    EXPECT_FALSE(schedule->forced_pending());
    EXPECT_EQ(ask("7"), "SUCCESS");
    EXPECT_EQ(ask("6"), "SUCCESS");
    EXPECT_EQ(ask("1"), "WAIT"); // dropped: no longer known, queued again
    EXPECT_EQ(ask("8"), "WAIT");
    EXPECT_TRUE(schedule->take_forced());
    EXPECT_EQ(schedule->forced_uuid(), "1");
}

// The command worker and main ask at once: every request is answered and none is lost.
TEST_F(Forced, ConcurrentAsksAreSerialised)
{
    std::thread worker([this] {
        for (int i = 0; i < 200; ++i) {
            ask("w" + std::to_string(i % 3));
        }
    });
    for (int i = 0; i < 200; ++i) {
        if (schedule->take_forced()) {
            schedule->finish_forced(0);
        }
        schedule->forced_pending();
    }
    worker.join();
}

} // namespace

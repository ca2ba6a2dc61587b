// The real-time events source on the fake clock: which events are taken in, when the report is
// due (cooldown after the last new event, the max-delay deadline moved by a repeated event, the
// 120 s retry that suppresses both), what generate reports (events in their current state,
// deleted ones dropped) and what delivered keeps (events that changed in flight).
#include "realtime_events.h"

#include "agent_fixtures.h"
#include "expiration_time.h"
#include "monotonic_time.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

// The machine's parameters tree, answered at any JSON pointer below "/data".
struct Parameters : Settings_Reader_Iface {
    int read(std::string &out) override
    {
        if (fail) {
            out = "WS error: down";
            return -1;
        }
        json::json_pointer pointer(path.substr(5));
        if (!tree.contains(pointer)) {
            return -1;
        }
        const json &value = tree.at(pointer);
        out = value.is_string() ? value.get<std::string>() : value.dump();
        return 0;
    }
    void set_path(const std::string &pointer) override { path = pointer; }
    json tree = {{"RealtimeEvents",
                  {{"Installed", true}, {"Cooldown", 3}, {"MaxDelay", 60}, {"Scrub", true}, {"Propel", false}}}};
    std::string path;
    bool fail = false;
};

// The machine's event list, as GET /events answers it under "/data". while_reading runs inside a
// read, as a notification of the signal thread that comes while main reads the list.
struct Events : Settings_Reader_Iface {
    int read(std::string &out) override
    {
        out = list.dump();
        if (while_reading) {
            auto arriving = while_reading;
            while_reading = nullptr;
            arriving();
        }
        return 0;
    }
    void set_path(const std::string &) override {}
    json list = {{"RecordedEvents", json::array()}};
    std::function<void()> while_reading;
};

json event(const char *uuid, const char *type, bool active = true)
{
    return {{"UUID", uuid}, {"EventType", type}, {"IsActive", active}};
}

class RealtimeEvents : public ::testing::Test {
protected:
    void notify(const std::vector<json> &events)
    {
        machine.list = {{"RecordedEvents", json(events)}};
        Observer_Arg arg;
        arg.value = machine.list.dump();
        source.update(nullptr, &arg);
    }
    void advance(int seconds) { clock_Fake_Advance_ns(seconds * 1000000000ull); }

    Fake_Clock fake;
    Monotonic_Time clock;
    Expiration_Time expiry{&clock};
    Parameters parameters;
    Events machine;
    Realtime_Events source{&parameters, &clock, &expiry, &machine};
};

TEST_F(RealtimeEvents, OnlyInstalledTypesAreTakenIn)
{
    notify({event("a", "Scrub"), event("b", "Propel"), event("c", "Installed"), event("d", "Charge")});
    EXPECT_EQ(source.event_types(), std::vector<std::string>{"Scrub"});
    EXPECT_EQ(source.pending_events(), json({{"RecordedEvents", json::array({event("a", "Scrub")})}}));
}

TEST_F(RealtimeEvents, NotInstalledChangesNothingButPendingStaysDue)
{
    notify({event("a", "Scrub")});
    parameters.tree["RealtimeEvents"]["Installed"] = false;
    notify({event("a", "Scrub"), event("b", "Scrub")});
    EXPECT_EQ(source.pending_events()["RecordedEvents"].size(), 1u);
    advance(3);
    EXPECT_TRUE(source.is_due());
}

TEST_F(RealtimeEvents, DueThreeSecondsAfterTheLastOfThreeNotifications)
{
    notify({event("a", "Scrub")});
    advance(1);
    notify({event("a", "Scrub"), event("b", "Scrub")});
    advance(1);
    notify({event("a", "Scrub"), event("b", "Scrub"), event("c", "Scrub")});
    advance(2);
    EXPECT_FALSE(source.is_due());
    advance(1);
    EXPECT_TRUE(source.is_due());
}

TEST_F(RealtimeEvents, RepeatedPendingEventMovesOnlyTheMaxDelay)
{
    parameters.tree["RealtimeEvents"]["Cooldown"] = 100;
    parameters.tree["RealtimeEvents"]["MaxDelay"] = 10;
    notify({event("a", "Scrub")});
    advance(8);
    // The same event again (stopped now): replaced, and the max-delay deadline is 10 s from here.
    notify({event("a", "Scrub", false)});
    EXPECT_EQ(source.pending_events(), json({{"RecordedEvents", json::array({event("a", "Scrub", false)})}}));
    advance(9);
    EXPECT_FALSE(source.is_due());
    advance(1);
    EXPECT_TRUE(source.is_due());
}

TEST_F(RealtimeEvents, FailedDeliverySuppressesDeadlinesForTheRetry)
{
    notify({event("a", "Scrub")});
    advance(3);
    ASSERT_TRUE(source.is_due());
    int rc = 99;
    source.generate(&rc);
    source.schedule_retry();
    notify({event("a", "Scrub"), event("b", "Scrub")});
    advance(119);
    EXPECT_FALSE(source.is_due());
    advance(1);
    EXPECT_TRUE(source.is_due());
    // The retry fired once; the deadlines rule again (both long past).
    EXPECT_TRUE(source.is_due());
}

TEST_F(RealtimeEvents, GenerateReportsCurrentStateAndDropsDeleted)
{
    notify({event("a", "Scrub"), event("b", "Scrub")});
    // In the machine meanwhile: a stopped, b deleted.
    machine.list = {{"RecordedEvents", json::array({event("a", "Scrub", false)})}};
    int rc = 99;
    EXPECT_EQ(source.generate(&rc), json({{"RecordedEvents", json::array({event("a", "Scrub", false)})}}).dump());
    EXPECT_EQ(rc, 0);
    machine.list = {{"RecordedEvents", json::array()}};
    EXPECT_EQ(source.generate(&rc), "null");
    EXPECT_EQ(rc, 0);
}

TEST_F(RealtimeEvents, DeliveredKeepsEventsThatChangedInFlight)
{
    notify({event("a", "Scrub"), event("b", "Scrub")});
    int rc = 99;
    source.generate(&rc);
    // b stops while the report is on its way.
    notify({event("a", "Scrub"), event("b", "Scrub", false)});
    source.delivered(0);
    EXPECT_EQ(source.pending_events(), json({{"RecordedEvents", json::array({event("b", "Scrub", false)})}}));
    source.delivered(5);
    EXPECT_EQ(source.pending_events()["RecordedEvents"].size(), 1u);
}

TEST_F(RealtimeEvents, DiffpatchWithoutListsClearsPending)
{
    LogCapture log;
    source.delivered(0);
    EXPECT_TRUE(log.contains(LOG_ERR, "Realtime event diffpatch didn't find RecordedEvents array in all operands."));
    EXPECT_TRUE(log.contains(LOG_ERR, "Realtime event diffpatch failed"));
    EXPECT_TRUE(source.pending_events().is_null());
}

TEST_F(RealtimeEvents, BadParametersAndDocuments)
{
    const struct {
        const char *name;
        std::function<void(Parameters &)> change;
        const char *argument;
        const char *error;
    } cases[] = {
        {"cooldown not a number", [](Parameters &p) { p.tree["RealtimeEvents"]["Cooldown"] = "soon"; }, nullptr,
         "Invalid argument when trying to get RealtimeEvents cooldown. <stoi>. In <soon>"},
        {"max delay out of range", [](Parameters &p) { p.tree["RealtimeEvents"]["MaxDelay"] = "99999999999"; },
         nullptr, "Out of range when trying to get RealtimeEvents max delay. <stoi>. In <99999999999>"},
        {"parameters unreadable", [](Parameters &p) { p.fail = true; }, nullptr,
         "Failed to get RealtimeEvents Installed parameter. <WS error: down>"},
        {"events not JSON", [](Parameters &) {}, "{oops", "Exception when trying to parse Realtime events data <{oops>."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Parameters params;
        c.change(params);
        Events events;
        Realtime_Events fresh(&params, &clock, &expiry, &events);
        Observer_Arg arg;
        arg.value = std::string(c.argument ? c.argument : R"({"RecordedEvents":[]})");
        fresh.update(nullptr, &arg);
        bool found = false;
        for (const auto &r : log.records()) {
            found = found || (r.priority == LOG_ERR && r.text.rfind(c.error, 0) == 0);
        }
        EXPECT_TRUE(found) << c.error;
        EXPECT_EQ(fresh.cooldown_seconds(), 3);
        EXPECT_EQ(fresh.max_delay_seconds(), 60);
    }
}

TEST_F(RealtimeEvents, ArgumentWithoutText)
{
    LogCapture log;
    Observer_Arg arg;
    arg.value = 42;
    source.update(nullptr, &arg);
    bool found = false;
    for (const auto &r : log.records()) {
        found = found || r.text.rfind("Failed to get string argument from sighandler in Realtime_events interactor <", 0) == 0;
    }
    EXPECT_TRUE(found);
}

// The list is read without the source's lock: a notification that arrives meanwhile is taken at
// once, not after the read, and generate keeps what it brought (a new event, a pending one in
// its newer state) though the list read before it lacks it.
TEST_F(RealtimeEvents, NotificationDuringTheReadIsTakenAndKept)
{
    notify({event("a", "Scrub")});
    machine.while_reading = [this] {
        const json old_list = machine.list;
        notify({event("a", "Scrub", false), event("b", "Scrub")});
        machine.list = old_list;
    };
    int rc = -1;
    const json generated = json::parse(source.generate(&rc));
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(generated, json({{"RecordedEvents", json::array({event("a", "Scrub", false), event("b", "Scrub")})}}));
    EXPECT_EQ(source.pending_events(), generated);
}

} // namespace

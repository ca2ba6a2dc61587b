// The main loop pass by pass on the fake clock, with the real schedules, publisher, real-time
// source, splitters and clean-up, and stand-ins for the cloud link, the machine's resources, the
// validators and the clock setter: upload selection (real-time before forced before operational,
// one message in flight), the outcome of each kind by delivery status, forced requests compressed
// or not and refused by validation, the 60th-pass re-read with the period watchdog, and the clock
// sync when due.
#include "main_loop.h"

#include "agent_fixtures.h"
#include "compression.h"
#include "expiration_time.h"
#include "monotonic_time.h"
#include "report_compression.h"
#include "testsupport.h"
#include "zlib_compression.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <deque>

using nlohmann::json;

namespace {

// The cloud link's message port: every message kept, the result chosen by the test.
struct Cloud : File_Put_Iface {
    struct Message {
        std::string properties;
        std::string payload;
        std::string id;
    };
    int put(const std::string &properties, const std::string &payload, const std::string &id) override
    {
        // The message is kept before the result is returned, so a refused one is counted too:
        // messages.size() gives the attempts that reached the link, not the acceptances.
        messages.push_back({properties, payload, id});
        return result;
    }
    std::vector<Message> messages;
    int result = 0;
};

// A parameter of the machine (a period, or the parameters tree), counting its reads.
struct Parameter : Settings_Reader_Iface {
    explicit Parameter(std::string value) : text(std::move(value)) {}
    // A path under "/data" is looked up in the tree once one is set:
    // "/data/RealtimeEvents/Cooldown" loses its first five characters and becomes the pointer
    // "/RealtimeEvents/Cooldown", which yields "3". A missing entry returns -1 and leaves out
    // untouched. In the other cases the fixed text is the answer, whatever the path.
    int read(std::string &out) override
    {
        // Counted ahead of the lookup, so a read that ends in -1 is included.
        ++reads;
        if (path.rfind("/data", 0) == 0 && tree.is_object()) {
            json::json_pointer pointer(path.substr(5));
            if (!tree.contains(pointer)) {
                return -1;
            }
            const json &value = tree.at(pointer);
            // Strings are handed out without their JSON quotes; numbers and booleans go through
            // dump(), so true becomes "true".
            out = value.is_string() ? value.get<std::string>() : value.dump();
            return 0;
        }
        out = text;
        return 0;
    }
    void set_path(const std::string &pointer) override { path = pointer; }
    std::string text;
    json tree;
    std::string path;
    int reads = 0;
};

// The machine's event list, served whole whatever path is set. The real-time source reads it, and
// Operational_Source takes the list directly, so one change to it reaches both kinds of report.
struct Events : Settings_Reader_Iface {
    int read(std::string &out) override
    {
        out = list.dump();
        return 0;
    }
    void set_path(const std::string &) override {}
    // The nested braces make an object with one key, because a list made up of pairs that start
    // with a string is taken as an object by the JSON library.
    json list = {{"RecordedEvents", json::array()}};
};

// The operational report's source: the machine's events under a fixed identity.
struct Operational_Source : Report_Generator_Iface {
    std::string generate(int *rc) override
    {
        *rc = 0;
        // Works on a copy, so the serial is added to the report and never to the machine's own
        // list. The list is taken at generation time: events set after build() still appear.
        json report = events->list;
        report["Serial#"] = "SN-4711";
        return report.dump();
    }
    Events *events = nullptr;
};

// A validator that answers from a queue (0 when empty) and keeps what it saw.
struct Validator : Report_Validation_Iface {
    int validate(std::string payload) override
    {
        seen.push_back(payload);
        if (answers.empty()) {
            return 0;
        }
        // Answers are used up one per call, which lets a test fail the first validation and choose
        // the result of the one after the repair separately.
        int answer = answers.front();
        answers.pop_front();
        return answer;
    }
    std::deque<int> answers;
    std::vector<std::string> seen;
};

// Calls every payload invalid yet adds no error context to the vector, so the mediation gets no
// place to repair. What happens after it is then settled by the Validator queue.
struct No_Contexts : Validator_Iface {
    int validate(std::string, std::string) override { return -1; }
    int error_contexts(std::string, std::string, std::vector<std::string> *) override { return 0; }
};

// Keeps the path of each write and drops the value, since the tests check which watchdog is fed,
// in what order and how often.
struct Recording_Writer : Settings_Writer_Iface {
    int write(std::string &, const std::string &path, const std::string &) override
    {
        feeds.push_back(path);
        return 0;
    }
    std::vector<std::string> feeds;
};

// Records deletions without touching the machine's list, so a deleted event turns up again in the
// next report generated from it. When steps is set, a deletion is also noted there, in one
// sequence with the disk writes of Noted_State.
struct Remover : Remove_UUID_Iface {
    int remove(std::string uuid) override
    {
        removed.push_back(uuid);
        if (steps != nullptr) {
            steps->push_back("remove " + uuid);
        }
        return 0;
    }
    std::vector<std::string> removed;
    std::vector<std::string> *steps = nullptr;
};

// The application state as the delivered-events record uses it: each change and each wait for the
// disk noted in the steps, in order.
struct Noted_State : Application_State_Iface {
    int set(const std::string &key, const std::string &text) override
    {
        // Written through without a null check, here and in erase() and commit(): steps must point
        // to a live vector before the record changes.
        steps->push_back("set " + key + " " + text);
        return 0;
    }
    int erase(const std::string &key) override
    {
        steps->push_back("erase " + key);
        return 0;
    }
    // Finds nothing under any key, so no record from an earlier run is ever reported.
    int get(const std::string &, std::string &) override { return -1; }
    void reset() override {}
    int commit() override
    {
        steps->push_back("on disk");
        return 0;
    }
    double run_time() override { return -1; }
    int stamp_start() override { return 0; }
    std::vector<std::string> *steps = nullptr;
};

// The network's answer, changeable by a test: the default is passed on to the setter, while 0
// makes the synchronisation fail, as TwinAndClockWhenDue shows.
struct Network_Time : Time_Source_Iface {
    int64_t now() override { return seconds; }
    int64_t seconds = 1765000000;
};

struct Setter : Clock_Setter_Iface {
    int set_time(int64_t seconds) override
    {
        set.push_back(seconds);
        return 0;
    }
    int mark_synchronised(int *) override { return 0; }
    std::vector<int64_t> set;
};

struct Checker : Update_Checker_Iface {
    int poll_update() override { return -1; }
};

// The type "Scrub" matches the entry enabled in the fixture's parameters. The active flag decides
// the event's fate after delivery: false marks an ended event, which gets deleted, and true one
// that stays.
json event(const char *uuid, bool active)
{
    return {{"UUID", uuid}, {"EventType", "Scrub"}, {"IsActive", active}};
}

// Holds one set of collaborators wired together by pointers; build() adds the schedules and the
// loop, so it must run before pass() or forced_request(). The fake clock is declared first, so it
// is constructed before the members that take the time and destroyed after them.
class MainLoop : public ::testing::Test {
protected:
    MainLoop()
    {
        // Tests that raise real-time events advance the clock by 3 s before their first pass,
        // which matches the Cooldown of 3 given here.
        parameters.tree = {{"RealtimeEvents", {{"Installed", true}, {"Cooldown", 3}, {"MaxDelay", 60}, {"Scrub", true}}}};
        operational_source.events = &machine;
        operational_report.set_generator(&operational_source);
        operational_report.set_validator(&operational_validator);
        // Registered under the name the loop passes to compress(); the lower-case "zlib" belongs
        // to forced requests.
        operational_report.add_compressor(&report_compression, "ZLIB");
        realtime_report.set_generator(&realtime);
        realtime_report.set_validator(&realtime_validator);
        realtime_report.add_compressor(&report_compression, "ZLIB");
    }

    // The period chooses what can happen in a test: "21600" is due at the first pass, "3600" stays
    // quiet through the passes run here, and "0" sends nothing even over 180 passes. A second call
    // replaces the schedules and the loop, while the publisher, the real-time source and the cloud
    // keep their state.
    void build(const char *operational_period, const char *twin_period = "0", const char *time_period = "0")
    {
        // The texts come before the schedules because each schedule reads its period once while it
        // is constructed.
        operational_period_reader.text = operational_period;
        twin_period_reader.text = twin_period;
        time_period_reader.text = time_period;
        operational_schedule = std::make_unique<Send_Report_Scheduled>(clock.now(), &clock, &expiry,
                                                                       &operational_period_reader);
        twin_schedule = std::make_unique<Send_Report_Scheduled>(clock.now(), &clock, &expiry, &twin_period_reader);
        time_schedule = std::make_unique<Send_Report_Scheduled>(clock.now(), &clock, &expiry, &time_period_reader);
        // Takes a raw pointer to the operational schedule, so it is made again whenever that
        // schedule is replaced.
        operational_splitter = std::make_unique<Splitter>(&checker, operational_schedule.get());
        Main_Loop_Parts parts;
        parts.publisher = &publisher;
        parts.operational_report = &operational_report;
        parts.realtime_report = &realtime_report;
        parts.twin_report = &twin_report;
        parts.operational_schedule = operational_schedule.get();
        parts.twin_schedule = twin_schedule.get();
        parts.time_schedule = time_schedule.get();
        parts.realtime = &realtime;
        parts.operational_splitter = operational_splitter.get();
        parts.realtime_splitter = &realtime_splitter;
        parts.cleanup = &cleanup;
        parts.delivered_events = &delivered_events;
        parts.mediation = &mediation;
        parts.period_watchdog = &period_watchdog;
        parts.time_sync = &time_sync;
        parts.main_feeder = &main_feeder;
        parts.fota_feeder = &fota_feeder;
        // Counts the calls instead of synchronising. twin_retry is left unset, so the loop skips
        // that step.
        parts.twin_sync = [this](Report_Entity &) { ++twin_syncs; };
        parts.serial = "SN-4711";
        loop = std::make_unique<Main_Loop>(parts);
    }

    // A pass, then the loop's second.
    void pass()
    {
        loop->pass();
        // Takes the place of the sleep in run(): n calls move the clock n seconds, which the retry
        // tests count on.
        clock_Fake_Advance_ns(1000000000ull);
    }

    // Delivers the hub's answer as an observer event. The publisher learns of it at once, but the
    // loop acts on it in its next pass. 0 means delivered; the tests use 7 for a failure.
    void confirm(const std::string &id, int result)
    {
        Observer_Arg arg;
        arg.value = Delivery_Confirmation(id, result);
        publisher.update(nullptr, &arg);
    }

    // New events in the machine, notified as the signal thread does.
    void raise(const std::vector<json> &events)
    {
        // The machine is changed before the notification, so the source finds the same events
        // whether it uses the message or reads the list. The operational source sees them too.
        machine.list = {{"RecordedEvents", json(events)}};
        Observer_Arg arg;
        arg.value = machine.list.dump();
        realtime.update(nullptr, &arg);
    }

    // Both places a request and asks after it. The schedule writes its answer back into the
    // argument: a new UUID gets "WAIT", and the same UUID asked again after the upload has ended
    // gets "SUCCESS" or "FAILED".
    std::string forced_request(const char *uuid, const char *compression, bool remove_events)
    {
        Observer_Arg arg;
        arg.value = json{{"uuid", uuid}, {"compressionType", compression}, {"removeEvents", remove_events},
                         {"triageValidation", true}};
        operational_schedule->update(nullptr, &arg);
        bool failed = false;
        return arg.getString(&failed);
    }

    // Takes the payload by value because decompress() works in place; the stored message stays as
    // it was sent.
    std::string decompressed(std::string payload)
    {
        zlib.decompress(payload);
        return payload;
    }

    Fake_Clock fake;
    Monotonic_Time clock;
    Expiration_Time expiry{&clock};
    Cloud cloud;
    Publish_Report_Interactor publisher{&cloud};
    Events machine;
    Parameter parameters{""};
    Realtime_Events realtime{&parameters, &clock, &expiry, &machine};
    Operational_Source operational_source;
    Zlib_Compression zlib;
    Compression compression{&zlib, &zlib};
    Report_Compression report_compression{&compression};
    Validator operational_validator;
    Validator realtime_validator;
    Report_Entity operational_report;
    Report_Entity realtime_report;
    Report_Entity twin_report;
    // These initial texts are overwritten by build() before a schedule reads them.
    Parameter operational_period_reader{"21600"};
    Parameter twin_period_reader{"0"};
    Parameter time_period_reader{"0"};
    std::unique_ptr<Send_Report_Scheduled> operational_schedule;
    std::unique_ptr<Send_Report_Scheduled> twin_schedule;
    std::unique_ptr<Send_Report_Scheduled> time_schedule;
    Checker checker;
    std::unique_ptr<Splitter> operational_splitter;
    // The real-time source takes the place that a schedule has in the operational splitter.
    Splitter realtime_splitter{&checker, &realtime};
    Json_UUID_Scanner scanner;
    Remover remover;
    Remove_Events_Interactor cleanup{&scanner, &remover};
    Noted_State noted_state;
    // The loop gets this record in build(), but the publisher does not. Confirmations are
    // therefore recorded only in the test that calls set_delivered_events().
    Delivered_Events delivered_events{&noted_state, DELIVERED_EVENTS_SPARE};
    No_Contexts no_contexts;
    Mediate_Payload_Interactor mediation{"{}", &no_contexts};
    Recording_Writer feeds;
    Set_Watchdog main_feeder{&feeds, "main"};
    Set_Watchdog fota_feeder{&feeds, "fota"};
    Set_Watchdog sdk_feeder{&feeds, "azure_sdk"};
    bool hub_link_up = true; // what the period watcher hears of the cloud link
    // Shares the period reader with the operational schedule, so its reads add to the same
    // counter. The lambda looks at hub_link_up at each call, which lets a test drop the link
    // halfway through.
    Period_Watchdog_Interactor period_watchdog{&operational_period_reader, &sdk_feeder, [this] { return hub_link_up; }};
    Network_Time network_time;
    Setter setter;
    Time_Sync_Interactor time_sync{&network_time, &setter};
    int twin_syncs = 0;
    std::unique_ptr<Main_Loop> loop;
};

// With a period of "3600" nothing is due yet, and "0" keeps the twin and the clock quiet. What
// remains are the two feeds, main before fota.
TEST_F(MainLoop, IdlePassOnlyPollsAndFeeds)
{
    build("3600");
    LogCapture log;
    pass();
    EXPECT_EQ(feeds.feeds, (std::vector<std::string>{"/pipe/telem_watchdog/main", "/pipe/telem_watchdog/fota"}));
    EXPECT_TRUE(cloud.messages.empty());
    EXPECT_EQ(twin_syncs, 0);
    EXPECT_TRUE(setter.set.empty());
}

TEST_F(MainLoop, RealtimeBeforeForcedBeforeOperational)
{
    build("21600"); // due at the first pass
    raise({event("a", false), event("b", true)});
    // Lets the 3 s cooldown of the raised events run out, so all three kinds of upload compete in
    // the first pass.
    clock_Fake_Advance_ns(3000000000ull);
    EXPECT_EQ(forced_request("f-1", "zlib", true), "WAIT");

    pass();
    ASSERT_EQ(cloud.messages.size(), 1u);
    EXPECT_EQ(cloud.messages[0].id, "realtime");
    EXPECT_EQ(cloud.messages[0].properties, "version=v2&compressed=true&type=recorded&serial=SN-4711");
    EXPECT_EQ(json::parse(decompressed(cloud.messages[0].payload)),
              json({{"RecordedEvents", {event("a", false), event("b", true)}}}));

    // Outstanding: nothing else goes, and the due operational report is not consumed.
    pass();
    // No confirmation has arrived, so the publisher is still busy and neither the forced request
    // nor the operational report is started.
    pass();
    EXPECT_EQ(cloud.messages.size(), 1u);

    confirm("realtime", 0);
    pass();
    // Delivered: the inactive event deleted, the delivered events leave the pending list, then the
    // forced request goes.
    EXPECT_EQ(remover.removed, std::vector<std::string>{"a"});
    EXPECT_TRUE(realtime.pending_events()["RecordedEvents"].empty());
    ASSERT_EQ(cloud.messages.size(), 2u);
    EXPECT_EQ(cloud.messages[1].id, "f-1");
    EXPECT_EQ(loop->forced_key(), "f-1");

    confirm("f-1", 0);
    pass();
    EXPECT_EQ(forced_request("f-1", "zlib", true), "SUCCESS");
    // The second "a" comes from the forced report: the machine's list still holds the event,
    // because Remover only notes deletions. The operational report below adds a third in the same
    // way.
    EXPECT_EQ(remover.removed, (std::vector<std::string>{"a", "a"}));
    ASSERT_EQ(cloud.messages.size(), 3u);
    EXPECT_EQ(cloud.messages[2].id, "operational");
    EXPECT_EQ(cloud.messages[2].properties, "version=v2&compressed=true&type=recorded&serial=SN-4711");

    confirm("operational", 0);
    pass();
    EXPECT_EQ(remover.removed, (std::vector<std::string>{"a", "a", "a"}));
    // Still three: with all deliveries settled, no kind is due again.
    EXPECT_EQ(cloud.messages.size(), 3u);
}

// A delivered report's ended events: the hub's confirmation puts them on disk before main sees the
// delivery; main deletes them, and only then drops the record. Active events and a forced report
// that deletes nothing record nothing; a failed delivery records nothing.
TEST_F(MainLoop, ConfirmedEndedEventsAreOnDiskBeforeTheirDeletion)
{
    const struct {
        const char *name;
        const char *kind;
        bool remove_events; // forced only
        int status;
        std::vector<std::string> steps;
    } cases[] = {
        {"realtime", "realtime", false, 0,
         {R"(set delivered_events ["a"])", "on disk", "remove a", "erase delivered_events"}},
        {"operational", "operational", false, 0,
         {R"(set delivered_events ["a"])", "on disk", "remove a", "erase delivered_events"}},
        {"forced removing", "forced", true, 0,
         {R"(set delivered_events ["a"])", "on disk", "remove a", "erase delivered_events"}},
        {"forced keeping", "forced", false, 0, {}},
        {"realtime failed", "realtime", false, 7, {}},
        {"operational failed", "operational", false, 7, {}},
    };
    // Lets a confirmation write the record itself, inside confirm() and ahead of the pass that
    // deletes.
    publisher.set_delivered_events(&delivered_events);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> steps;
        noted_state.steps = &steps;
        // Both recorders share one vector, so the order of disk writes and deletions can be
        // compared as a single list.
        remover.steps = &steps;
        remover.removed.clear();
        Cloud fresh;
        // Assigned in place rather than replaced, since the publisher holds the address of cloud.
        // This clears the messages of the previous case.
        cloud = fresh;
        const std::string kind = c.kind;
        // Only the operational case gets a period that is due at once, so each case sends exactly
        // the message it is about. The retry left by "realtime failed" is 120 s away and cannot
        // disturb the two passes of the case after it.
        build(kind == "operational" ? "21600" : "3600");
        machine.list = {{"RecordedEvents", json::array()}};
        if (kind == "realtime") {
            raise({event("a", false), event("b", true)});
            clock_Fake_Advance_ns(3000000000ull);
        } else {
            // Set without a notification, so the real-time source is not woken and the events
            // travel in the operational or forced report.
            machine.list = {{"RecordedEvents", {event("a", false), event("b", true)}}};
            if (kind == "forced") {
                forced_request(c.name, "zlib", c.remove_events);
            }
        }
        pass();
        ASSERT_EQ(cloud.messages.size(), 1u);
        const std::string id = cloud.messages[0].id;
        confirm(id, c.status);
        if (c.status == 0) {
            // On disk already, though main has not seen the delivery yet.
            EXPECT_EQ(std::vector<std::string>(steps.begin(), steps.begin() + std::min<size_t>(steps.size(), 2)),
                      std::vector<std::string>(c.steps.begin(), c.steps.begin() + std::min<size_t>(c.steps.size(), 2)));
        }
        pass();
        EXPECT_EQ(publisher.status(id), -99);
        // The full sequence: the record is set and on disk, the event is removed, and the record
        // is erased last. Cases with no expected steps must have left the vector empty.
        EXPECT_EQ(steps, c.steps);
        // The vector ends with this round of the loop, so both pointers are dropped before they
        // would dangle.
        noted_state.steps = nullptr;
        remover.steps = nullptr;
        loop.reset();
    }
}

// The name serves three purposes: the test's name suffix, the UUID of the raised event and the
// UUID of the forced request. It must therefore keep to letters, digits and underscores, as the
// test framework requires. A null line means no log text is checked.
struct Outcome {
    const char *name;
    const char *kind;
    int status;
    const char *line;
};

class MainLoopOutcome : public MainLoop, public ::testing::WithParamInterface<Outcome> {};

TEST_P(MainLoopOutcome, ByStatus)
{
    const Outcome &c = GetParam();

    build(std::string(c.kind) == "operational" ? "21600" : "3600");
    if (std::string(c.kind) == "realtime") {
        raise({event(c.name, false)});
        clock_Fake_Advance_ns(3000000000ull);
    } else if (std::string(c.kind) == "forced") {
        forced_request(c.name, "zlib", false);
    }
    LogCapture log;
    pass();
    ASSERT_EQ(cloud.messages.size(), 1u);
    const std::string id = cloud.messages[0].id;
    confirm(id, c.status);
    pass();
    // The settled message is gone from the publisher, whether it was delivered or failed.
    EXPECT_EQ(publisher.status(id), -99);
    if (c.line) {
        EXPECT_TRUE(log.contains(LOG_INFO, c.line));
    }
    const std::string kind = c.kind;
    if (kind == "realtime") {
        if (c.status == 0) {
            EXPECT_EQ(remover.removed, std::vector<std::string>{c.name});
            EXPECT_EQ(cloud.messages.size(), 1u);
        } else {
            // The retry: nothing for 120 s, then the same events again.
            for (int i = 0; i < 118; ++i) {
                pass();
            }
            EXPECT_EQ(cloud.messages.size(), 1u);
            pass();
            // Runs at second 121, 120 s after the failure was handled; by now the events must have
            // gone out again.
            pass();
            EXPECT_EQ(cloud.messages.size(), 2u);
            EXPECT_TRUE(remover.removed.empty());
        }
    } else if (kind == "operational") {
        if (c.status == 0) {
            EXPECT_EQ(cloud.messages.size(), 1u);
        } else {
            // The same count as for the real-time retry: seconds 2 to 119 stay quiet, and the two
            // passes after them reach second 121.
            for (int i = 0; i < 118; ++i) {
                pass();
            }
            EXPECT_EQ(cloud.messages.size(), 1u);
            pass();
            pass();
            ASSERT_EQ(cloud.messages.size(), 2u);
            EXPECT_EQ(cloud.messages[1].id, "operational");
        }
    } else {
        // Not retried: the requester learns the outcome; a request without removal deletes nothing.
        EXPECT_EQ(forced_request(c.name, "zlib", false), c.status == 0 ? "SUCCESS" : "FAILED");
        EXPECT_TRUE(remover.removed.empty());
        EXPECT_EQ(cloud.messages.size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, MainLoopOutcome,
    ::testing::Values(
        Outcome{"realtime_fails", "realtime", 7, "Realtime payload failed to send. Scheduling a retry (2min)."},
        Outcome{"operational_fails", "operational", 7, "Operational payload failed to send. Scheduling a retry (2min)."},
        Outcome{"forced_fails", "forced", 7, "Forced upload failed to send."},
        Outcome{"realtime_delivered", "realtime", 0, nullptr},
        Outcome{"operational_delivered", "operational", 0, nullptr},
        Outcome{"forced_delivered", "forced", 0, nullptr}),
    [](const ::testing::TestParamInfo<Outcome> &info) { return std::string(info.param.name); });

TEST_F(MainLoop, ForcedUncompressedAndInvalid)
{
    build("3600");
    machine.list = {{"RecordedEvents", json::array({event("x", false)})}};
    forced_request("plain", "none", true);
    pass();
    ASSERT_EQ(cloud.messages.size(), 1u);
    EXPECT_EQ(cloud.messages[0].properties, "version=v2&compressed=false&type=recorded&serial=SN-4711");
    // Parsing the payload as it stands, with no decompression, shows that plain JSON was sent.
    EXPECT_EQ(json::parse(cloud.messages[0].payload)["RecordedEvents"][0]["UUID"], "x");
    confirm("plain", 0);
    pass();
    EXPECT_EQ(remover.removed, std::vector<std::string>{"x"});

    // A forced report that fails validation is never repaired, and its request fails with 3.
    LogCapture log;
    // One failing answer is enough to tell the two paths apart: had a repair been tried, the
    // second validation would have found the queue empty, returned 0 and let the report go out.
    operational_validator.answers = {-1};
    forced_request("bad", "zlib", true);
    pass();
    // The one message is the "plain" upload from above; the invalid report added none.
    EXPECT_EQ(cloud.messages.size(), 1u);
    EXPECT_TRUE(log.contains(LOG_ERR, "Forced operational payload failed schema validation"));
    EXPECT_FALSE(log.contains(LOG_ERR, "Operational Payload failed schema validation. Attempting mediation steps"));
    // The refusal is settled within the pass that tried the upload, so the next ask already hears
    // of it.
    EXPECT_EQ(forced_request("bad", "zlib", true), "FAILED");
}

TEST_F(MainLoop, InvalidOperationalIsRepairedOnceThenDropped)
{
    build("21600");
    LogCapture log;
    // One answer for the validation before the repair and one for that after it. With a single -1
    // the second would be 0 and the report would be published.
    operational_validator.answers = {-1, -1};
    pass();
    EXPECT_TRUE(log.contains(LOG_ERR, "Operational Payload failed schema validation. Attempting mediation steps"));
    EXPECT_TRUE(log.contains(LOG_ERR, "Operational payload could not correct validation failure. Aborting."));
    EXPECT_TRUE(cloud.messages.empty());
    // The snapshot is the report as generated.
    EXPECT_EQ(json::parse(loop->operational_snapshot().payload())["Serial#"], "SN-4711");
}

TEST_F(MainLoop, RefusedPublishes)
{
    const struct {
        int result;
        int priority;
        const char *line;
    } cases[] = {
        {-2, LOG_CRIT, "Operational payload was too large."},
        {-1, LOG_ERR, "Operational payload publish not accepted."},
    };
    for (const auto &c : cases) {
        // A new schedule each time, so the operational report is due again at the first pass of
        // both cases.
        build("21600");
        LogCapture log;
        cloud.result = c.result;
        pass();
        EXPECT_TRUE(log.contains(c.priority, c.line));
        // A refused message is not kept as outstanding; otherwise it would block every later
        // upload.
        EXPECT_FALSE(publisher.busy());
    }
}

// A forced upload whose message the cloud link refuses is finished with that failure: its
// requester hears FAILED at its next ask, and no retry is armed for it.
TEST_F(MainLoop, RefusedForcedPublishFinishesTheRequest)
{
    const struct {
        const char *compression;
        int result;
        int priority;
        const char *line;
    } cases[] = {
        {"zlib", -2, LOG_CRIT, "Forced payload was too large."},
        {"zlib", 3, LOG_ERR, "Forced payload publish not accepted."},
        {"none", 3, LOG_ERR, "Forced payload publish not accepted."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.compression) + " " + std::to_string(c.result));
        // A period of "0" keeps the operational report away, so the one message counted is the
        // forced one. The new schedule also knows no earlier requests, which lets the UUID
        // "refused" be used again in each case.
        build("0");
        LogCapture log;
        cloud.messages.clear();
        cloud.result = c.result;
        EXPECT_EQ(forced_request("refused", c.compression, false), "WAIT");
        pass();
        EXPECT_EQ(cloud.messages.size(), 1u);
        EXPECT_TRUE(log.contains(c.priority, c.line));
        // No confirmation was sent: the request was finished by the publish result alone.
        EXPECT_EQ(forced_request("refused", c.compression, false), "FAILED");
        EXPECT_FALSE(publisher.busy());
    }
}

// A payload that did not compress is not sent under the compressed properties.
TEST_F(MainLoop, UncompressedPayloadIsNeverSentAsCompressed)
{
    struct Failing : Report_Compression_Iface {
        int compress(std::string &) override { return -3; }
    } failing;
    Report_Entity report;
    report.set_generator(&operational_source);
    report.set_validator(&operational_validator);
    report.add_compressor(&failing, "ZLIB");
    // The whole entity is assigned over the fixture's, which replaces the working "ZLIB"
    // compressor with the failing one. The address that build() gives to the loop stays the same.
    operational_report = report;
    build("21600");
    LogCapture log;
    pass();
    EXPECT_TRUE(cloud.messages.empty());
    EXPECT_TRUE(log.contains(LOG_ERR, "Operational payload compression failed."));
    EXPECT_FALSE(publisher.busy());
}

TEST_F(MainLoop, SixtiethPassReReadsPeriodsAndFeedsAzureSdk)
{
    build("0", "0", "0");
    // Taken after build(), so the read made while the schedule was constructed is left out of the
    // difference.
    const int before = operational_period_reader.reads;
    for (int i = 0; i < 59; ++i) {
        pass();
    }
    EXPECT_EQ(operational_period_reader.reads, before);
    EXPECT_EQ(loop->pass_count(), 59);
    pass();
    EXPECT_EQ(loop->pass_count(), 0);
    // The schedule's re-read and the period watchdog's.
    EXPECT_EQ(operational_period_reader.reads, before + 2);
    // One read at construction and one at the 60th pass.
    EXPECT_EQ(twin_period_reader.reads, 2);
    EXPECT_EQ(time_period_reader.reads, 2);
    EXPECT_EQ(std::count(feeds.feeds.begin(), feeds.feeds.end(), "/pipe/telem_watchdog/azure_sdk"), 1);
    for (int i = 0; i < 60; ++i) {
        pass();
    }
    EXPECT_EQ(std::count(feeds.feeds.begin(), feeds.feeds.end(), "/pipe/telem_watchdog/azure_sdk"), 2);
    // A link that is down (the hub refusing the logins) is no reason to feed it.
    hub_link_up = false;
    // Another full round of 60 passes reaches the period check again; the count stays at 2 because
    // the link is down, not because no check was made.
    for (int i = 0; i < 60; ++i) {
        pass();
    }
    EXPECT_EQ(std::count(feeds.feeds.begin(), feeds.feeds.end(), "/pipe/telem_watchdog/azure_sdk"), 2);
    EXPECT_TRUE(cloud.messages.empty());
}

TEST_F(MainLoop, TwinAndClockWhenDue)
{
    build("3600", "21600", "21600");
    LogCapture log;
    pass();
    EXPECT_EQ(twin_syncs, 1);
    EXPECT_EQ(setter.set, std::vector<int64_t>{1765000000});
    // The next pass finds neither due any more, so the synchronisation count stays at 1.
    pass();
    EXPECT_EQ(twin_syncs, 1);

    // Building again makes the clock schedule due once more; with the network time at 0 the
    // synchronisation now returns a failure, which the loop logs.
    build("3600", "0", "21600");
    network_time.seconds = 0;
    pass();
    EXPECT_TRUE(log.contains(LOG_CRIT, "Failed to sync network time (check internet)."));
}

} // namespace

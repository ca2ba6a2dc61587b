// Publishing and delivery tracking against a small stand-in of the cloud link's publishing port:
// statuses through confirmations, refusals, foreign ids, fresh UUIDs, and a confirmation that
// arrives while the message is still being handed over.
#include "publish_report_interactor.h"

#include "application_state_mgr.h"
#include "linux_fs_file.h"
#include "read_json_file.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

namespace {

// Records every message and answers with result; during, when set, runs inside put (the hub
// client's callback thread confirming before put has returned).
struct Cloud_Stand_In : File_Put_Iface {
    int put(const std::string &properties, const std::string &payload, const std::string &message_id) override
    {
        sent.push_back({properties, payload, message_id});
        if (during) {
            during(message_id);
        }
        return result;
    }
    struct Message {
        std::string properties, payload, id;
    };
    std::vector<Message> sent;
    int result = 0;
    std::function<void(const std::string &)> during;
};

void confirm(Observer_Iface *observer, const std::string &id, int result)
{
    Observer_Arg arg;
    arg.value = Delivery_Confirmation(id, result);
    observer->update(nullptr, &arg);
}

const char *const properties = "version=v2&compressed=true&type=recorded&serial=SN-4711";

TEST(PublishReportInteractor, TracksEachMessageUntilRemoved)
{
    LogCapture log;
    Cloud_Stand_In cloud;
    Publish_Report_Interactor publisher(&cloud);
    EXPECT_FALSE(publisher.busy());
    EXPECT_EQ(publisher.status("operational"), -99);

    std::string operational = "operational";
    ASSERT_EQ(publisher.publish(properties, "payload", operational), 0);
    ASSERT_EQ(cloud.sent.size(), 1u);
    EXPECT_EQ(cloud.sent[0].properties, properties);
    EXPECT_EQ(cloud.sent[0].payload, "payload");
    EXPECT_EQ(cloud.sent[0].id, "operational");
    EXPECT_TRUE(log.contains(LOG_DEBUG, "Storing message <operational> to outstanding list."));
    EXPECT_TRUE(publisher.busy());

    std::string realtime = "realtime";
    ASSERT_EQ(publisher.publish(properties, "rt", realtime), 0);
    const struct {
        const char *name;
        const char *id;
        int result;
        int operational, realtime;
    } steps[] = {
        {"published", nullptr, 0, -1, -1},
        {"a command acknowledgement", "3b5f1c2e-0000-4000-8000-000000000001", 0, -1, -1},
        {"the second entry of the map delivered", "realtime", 0, -1, 0},
        {"the first failed", "operational", 2, 2, 0},
        {"confirmed again", "operational", 0, 0, 0},
    };
    Observer_Iface *observer = &publisher;
    for (const auto &step : steps) {
        SCOPED_TRACE(step.name);
        if (step.id) {
            confirm(observer, step.id, step.result);
        }
        EXPECT_EQ(publisher.status("operational"), step.operational);
        EXPECT_EQ(publisher.status("realtime"), step.realtime);
    }
    EXPECT_TRUE(log.contains(LOG_DEBUG, "Updated message <realtime>  status <0>"));
    EXPECT_FALSE(log.contains(LOG_DEBUG, "Updated message <3b5f1c2e-0000-4000-8000-000000000001>  status <0>"));

    EXPECT_EQ(publisher.remove("operational"), 0);
    EXPECT_TRUE(log.contains(LOG_DEBUG, "Removing message <operational>"));
    EXPECT_TRUE(publisher.busy());
    EXPECT_EQ(publisher.remove("realtime"), 0);
    EXPECT_FALSE(publisher.busy());
    EXPECT_EQ(publisher.remove("realtime"), -99);
    EXPECT_TRUE(log.contains(LOG_DEBUG, "Message <realtime> not found, can't delete."));
    EXPECT_EQ(publisher.status("realtime"), -99);
}

// A refused message leaves nothing behind, so the publisher is free for the next pass; an id
// already outstanding keeps its entry and status.
TEST(PublishReportInteractor, RefusedMessagesAreNotKept)
{
    LogCapture log;
    Cloud_Stand_In cloud;
    Publish_Report_Interactor publisher(&cloud);
    for (int refusal : {-2, -1, 5}) {
        SCOPED_TRACE(refusal);
        cloud.result = refusal;
        std::string id = "operational";
        EXPECT_EQ(publisher.publish(properties, "payload", id), refusal);
        EXPECT_FALSE(publisher.busy());
        EXPECT_EQ(publisher.status("operational"), -99);
    }
    EXPECT_FALSE(log.contains(LOG_DEBUG, "Storing message <operational> to outstanding list."));

    cloud.result = 0;
    std::string id = "operational";
    ASSERT_EQ(publisher.publish(properties, "payload", id), 0);
    confirm(&publisher, "operational", 1);
    ASSERT_EQ(publisher.publish(properties, "again", id), 0);
    EXPECT_EQ(publisher.status("operational"), 1);
    cloud.result = -2;
    EXPECT_EQ(publisher.publish(properties, "too large", id), -2);
    EXPECT_EQ(publisher.status("operational"), 1);
}

TEST(PublishReportInteractor, EmptyIdGetsAFreshUuid)
{
    Cloud_Stand_In cloud;
    Publish_Report_Interactor publisher(&cloud);
    std::string first;
    std::string second;
    ASSERT_EQ(publisher.publish(properties, "a", first), 0);
    ASSERT_EQ(publisher.publish(properties, "b", second), 0);
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(first, form)) << first;
    EXPECT_NE(first, second);
    EXPECT_EQ(cloud.sent[0].id, first);
    EXPECT_EQ(publisher.status(first), -1);
    EXPECT_EQ(publisher.status(second), -1);
}

// The hub client may confirm on its own thread before put has returned: the confirmation is kept
// and the publisher is free once main removes the entry.
TEST(PublishReportInteractor, ConfirmationInsidePutIsKept)
{
    Cloud_Stand_In cloud;
    Publish_Report_Interactor publisher(&cloud);
    cloud.during = [&publisher](const std::string &id) {
        std::thread callback([&publisher, id] { confirm(&publisher, id, 0); });
        callback.join();
    };
    std::string id = "operational";
    ASSERT_EQ(publisher.publish(properties, "payload", id), 0);
    EXPECT_EQ(publisher.status("operational"), 0);
    EXPECT_EQ(publisher.remove("operational"), 0);
    EXPECT_FALSE(publisher.busy());

    // Refused after a confirmation inside put: still nothing left behind.
    cloud.result = -1;
    EXPECT_EQ(publisher.publish(properties, "payload", id), -1);
    EXPECT_FALSE(publisher.busy());
}

TEST(PublishReportInteractor, ForeignArgumentsAreLogged)
{
    LogCapture log;
    Cloud_Stand_In cloud;
    Publish_Report_Interactor publisher(&cloud);
    std::string id = "operational";
    ASSERT_EQ(publisher.publish(properties, "payload", id), 0);
    Observer_Arg text;
    text.value = std::string("operational");
    publisher.update(nullptr, &text);
    Observer_Arg wrong_pair;
    wrong_pair.value = std::make_pair(std::string("operational"), 0L);
    publisher.update(nullptr, &wrong_pair);
    EXPECT_EQ(publisher.status("operational"), -1);
    int errors = 0;
    for (const auto &record : log.records()) {
        if (record.priority == LOG_ERR) {
            EXPECT_EQ(record.text.rfind("Failed to get values from observable publisher <", 0), 0u) << record.text;
            ++errors;
        }
    }
    EXPECT_EQ(errors, 2);
}

} // namespace

// The application state on a real file, telling at each wait for the disk what main would see of
// the message now.
struct Watched_State : Application_State_Iface {
    Watched_State(Application_State_Mgr &state_manager, Publish_Report_Interactor &watched_publisher)
        : manager(state_manager), publisher(watched_publisher)
    {
    }
    int set(const std::string &key, const std::string &text) override { return manager.set(key, text); }
    int erase(const std::string &key) override { return manager.erase(key); }
    int get(const std::string &key, std::string &out) override { return manager.get(key, out); }
    void reset() override { manager.reset(); }
    int commit() override
    {
        statuses_at_commit.push_back(publisher.status("operational"));
        return manager.commit();
    }
    double run_time() override { return manager.run_time(); }
    int stamp_start() override { return manager.stamp_start(); }
    Application_State_Mgr &manager;
    Publish_Report_Interactor &publisher;
    std::vector<int> statuses_at_commit;
};

// A confirmed message's ended events are in the state file before its status shows the delivery,
// and a new start finds them there; a failed delivery and a message without ended events write
// nothing.
TEST(PublishReportInteractor, ConfirmedEndedEventsReachTheDiskBeforeTheDeliveryShows)
{
    const char *const path = "/mnt/data/corvatel_state.json";
    const struct {
        const char *name;
        std::vector<std::string> ended;
        int result;
        bool recorded;
    } cases[] = {
        {"delivered", {"e-1", "e-2"}, 0, true},
        {"failed", {"e-1"}, 7, false},
        {"no ended events", {}, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempBoardRoot root;
        make_dirs(root.path("/mnt/data"));
        Cloud_Stand_In cloud;
        Publish_Report_Interactor publisher(&cloud);
        {
            Read_Json_File reader{path, ""};
            Linux_FS_File files{"/mnt/data", LINUX_FS_ATOMIC_PRIVATE};
            Application_State_Mgr manager(&reader, &files);
            Watched_State state(manager, publisher);
            Delivered_Events record(&state, DELIVERED_EVENTS_SPARE);
            publisher.set_delivered_events(&record);
            std::string id = "operational";
            ASSERT_EQ(publisher.publish(properties, "payload", id, c.ended), 0);
            confirm(&publisher, id, c.result);
            EXPECT_EQ(publisher.status(id), c.result);
            if (c.recorded) {
                EXPECT_EQ(state.statuses_at_commit, std::vector<int>{-1});
                const nlohmann::json on_disk = nlohmann::json::parse(root.read(path));
                EXPECT_EQ(on_disk[DELIVERED_EVENTS_KEY], nlohmann::json(c.ended));
            } else {
                EXPECT_TRUE(state.statuses_at_commit.empty());
                EXPECT_FALSE(root.exists(path));
            }
        }
        // The next start: what is still recorded.
        Read_Json_File reader{path, ""};
        Linux_FS_File files{"/mnt/data", LINUX_FS_ATOMIC_PRIVATE};
        Application_State_Mgr manager(&reader, &files);
        Delivered_Events record(&manager, DELIVERED_EVENTS_SPARE);
        EXPECT_EQ(record.previous(), c.recorded ? c.ended : std::vector<std::string>{});
    }
}

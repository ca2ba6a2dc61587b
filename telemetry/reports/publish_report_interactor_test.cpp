// Publishing and delivery tracking against a small stand-in of the cloud link's publishing port:
// statuses through confirmations, refusals, foreign ids, fresh UUIDs, and a confirmation that
// arrives while the message is still being handed over.
#include "publish_report_interactor.h"

#include "testsupport.h"

#include <gtest/gtest.h>

#include <functional>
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

// The delivered-event clean-up over a recording remover: which events are deleted, the count, and
// the payloads without a usable event list; the remover's write path and failure line. (The real
// deletions in the machine application: telemetry/report_composition_test.cpp.)
#include "remove_events_interactor.h"

#include "mock_ports.h"
#include "testsupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::_;
using ::testing::DoAll;
using ::testing::Return;
using ::testing::SetArgReferee;

namespace {

struct Recording_Remover : Remove_UUID_Iface {
    int remove(std::string uuid) override
    {
        removed.push_back(uuid);
        return uuid == failing ? -1 : 0;
    }
    std::vector<std::string> removed;
    std::string failing;
};

TEST(RemoveEventsInteractor, CleanUpTable)
{
    const struct {
        const char *name;
        const char *payload;
        const char *failing;
        int result;
        std::vector<std::string> removed;
        int priority;
        const char *line;
    } cases[] = {
        {"two inactive, one active",
         R"({"RecordedEvents":[{"UUID":"a","IsActive":false},{"UUID":"b","IsActive":true},{"UUID":"c","IsActive":false}]})",
         "", 2, {"a", "c"}, 0, nullptr},
        {"empty list", R"({"RecordedEvents":[]})", "", 0, {}, 0, nullptr},
        {"no list", R"({"Serial#":"SN"})", "", -1, {}, LOG_INFO, "UUID scan didn't find valid recorded events key."},
        {"compressed payload", "x\x9c\xab\xae\x05\x00", "", -1, {}, LOG_ERR,
         "Failed to parse report document for uuid scan <"},
        {"one deletion failing",
         R"({"RecordedEvents":[{"UUID":"a","IsActive":false},{"UUID":"b","IsActive":false},{"UUID":"c","IsActive":false}]})",
         "b", 2, {"a", "b", "c"}, LOG_ERR, "Failed to remove UUID."},
        {"IsActive missing or not a boolean",
         R"({"RecordedEvents":[{"UUID":"a"},{"UUID":"b","IsActive":"false"},{"UUID":"c","IsActive":false},{"IsActive":false}]})",
         "", 1, {"c"}, 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Json_UUID_Scanner scanner;
        Recording_Remover remover;
        remover.failing = c.failing;
        Remove_Events_Interactor cleanup(&scanner, &remover);
        Report_Entity report;
        report.set_payload(c.payload);
        EXPECT_EQ(cleanup.remove_inactive(report), c.result);
        EXPECT_EQ(remover.removed, c.removed);
        if (c.line) {
            bool found = false;
            for (const auto &r : log.records()) {
                found = found || (r.priority == c.priority && r.text.rfind(c.line, 0) == 0);
            }
            EXPECT_TRUE(found) << c.line;
        }
    }
}

TEST(RemoveResourceUUID, WritesTheEventPath)
{
    LogCapture log;
    Mock_Settings_Writer_Iface writer;
    EXPECT_CALL(writer, write(_, "/events/3b5f1c2e-0000-4000-8000-000000000001", "foo")).WillOnce(Return(0));
    EXPECT_CALL(writer, write(_, "/events/gone", "foo"))
        .WillOnce(DoAll(SetArgReferee<0>("WS error: \"not found\""), Return(-1)));
    Remove_Resource_UUID remover(&writer);
    EXPECT_EQ(remover.remove("3b5f1c2e-0000-4000-8000-000000000001"), 0);
    EXPECT_EQ(remover.remove("gone"), -1);
    EXPECT_TRUE(log.contains(LOG_ERR, "Write event failed: <WS error: \"not found\">"));
}

} // namespace

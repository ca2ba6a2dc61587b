// The change notification's dispatch and registration, with recording observers and a scripted
// events reader (the real web service's part is in resource_signal_service_test.cpp, the real
// signals in the program's tests).
#include "resource_signal.h"

#include "mock_ports.h"
#include "observer_arg.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using ::testing::_;
using ::testing::DoAll;
using ::testing::Return;
using ::testing::SetArgReferee;

// Remembers every payload it was updated with.
class Recording_Observer : public Observer_Iface {
public:
    void update(Observable_Iface *source, Observer_Arg *arg) override
    {
        sources.push_back(source);
        bool failed = false;
        std::string text = arg->getString(&failed);
        payloads.push_back(failed ? "<no text>" : text);
    }
    std::vector<Observable_Iface *> sources;
    std::vector<std::string> payloads;
};

class ResourceSignal : public ::testing::Test {
protected:
    LogCapture log;
    ::testing::NiceMock<Mock_Settings_Reader_Iface> events;
    Resource_Signal signal{&events};
};

// Each code: its log line and priority, and which resource's observers hear of it.
TEST_F(ResourceSignal, DispatchesEachCodeToItsObservers)
{
    Recording_Observer observers[6];
    for (int resource = 0; resource <= 5; ++resource) {
        signal.register_observer(&observers[resource], resource);
    }
    EXPECT_CALL(events, read(_)).WillRepeatedly(DoAll(SetArgReferee<0>("{\"RecordedEvents\":[]}"), Return(0)));
    const struct {
        int code;
        int priority;
        const char *line;
        int notified; // resource whose observer runs, -1 none
    } cases[] = {
        {1, LOG_DEBUG, "Signal rec'd parameter updated", 1},
        {2, LOG_DEBUG, "Signal rec'd image updated", 2},
        {3, LOG_DEBUG, "Signal rec'd event updated", 3},
        {4, LOG_EMERG, "Power loss", -1},
        {5, LOG_DEBUG, "Signal rec'd pipe updated", 5},
        {0, LOG_DEBUG, "Signal rec'd other updated: 0", -1},
        {6, LOG_DEBUG, "Signal rec'd other updated: 6", -1},
        {-1, LOG_DEBUG, "Signal rec'd other updated: -1", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        for (auto &observer : observers) {
            observer.payloads.clear();
        }
        log.clear();
        signal.dispatch(c.code);
        EXPECT_TRUE(log.contains(c.priority, c.line));
        for (int resource = 0; resource <= 5; ++resource) {
            EXPECT_EQ(observers[resource].payloads.size(), resource == c.notified ? 1u : 0u) << resource;
        }
    }
    // Parameters and images carry their (always empty) payload text, the pipe no payload; the
    // sender is not named.
    signal.dispatch(1);
    signal.dispatch(5);
    EXPECT_EQ(observers[1].payloads.back(), "");
    EXPECT_EQ(observers[5].payloads.back(), "<no text>");
    EXPECT_EQ(observers[1].sources.back(), nullptr);
}

// Code 3 reads the event list's "data" anew; a failed read keeps the previous document (or "").
TEST_F(ResourceSignal, EventsCodeRereadsTheListAndKeepsTheLastOnFailure)
{
    Recording_Observer observer;
    signal.register_observer(&observer, RESOURCE_EVENTS);
    EXPECT_CALL(events, set_path("/data")).Times(3);
    EXPECT_CALL(events, read(_))
        .WillOnce(Return(-1))
        .WillOnce(DoAll(SetArgReferee<0>("{\"RecordedEvents\":[1]}"), Return(0)))
        .WillOnce(DoAll(SetArgReferee<0>("WS error: \"busy\""), Return(-1)));
    signal.dispatch(3);
    signal.dispatch(3);
    signal.dispatch(3);
    EXPECT_EQ(observer.payloads, (std::vector<std::string>{"", "{\"RecordedEvents\":[1]}", "{\"RecordedEvents\":[1]}"}));
}

TEST_F(ResourceSignal, RegistrationRules)
{
    Recording_Observer first;
    Recording_Observer refused;
    signal.register_observer(&refused, 6);
    EXPECT_TRUE(log.contains(LOG_ERR, "Tried to register observer for resource <6> max resource <5>"));
    EXPECT_FALSE(log.contains(LOG_DEBUG, "Registered observer for resource <6>"));

    // The same observer again for another resource keeps its first; the line is still written.
    signal.register_observer(&first, 1);
    signal.register_observer(&first, 3);
    EXPECT_TRUE(log.contains(LOG_DEBUG, "Registered observer for resource <3>"));
    EXPECT_CALL(events, read(_)).WillRepeatedly(Return(0));
    signal.dispatch(3);
    EXPECT_TRUE(first.payloads.empty());
    signal.dispatch(1);
    EXPECT_EQ(first.payloads.size(), 1u);
    for (int code = 0; code <= 6; ++code) {
        signal.dispatch(code);
    }
    EXPECT_TRUE(refused.payloads.empty());
}

} // namespace

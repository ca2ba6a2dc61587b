#include "connect_interactor.h"

#include "agent_fixtures.h"
#include "hubclient.h"
#include "observer_arg.h"
#include "testsupport.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <syslog.h>
#include <vector>

namespace {

// A cloud whose connect answers follow a script of the endpoint and the attempt's number
// (counted from 1); every call is recorded with the fake clock's second.
class Scripted_Cloud : public Connect_Cloud_Iface {
public:
    struct Attempt {
        int endpoint;
        uint64_t at_s;
    };

    int connect(int endpoint) override
    {
        attempts.push_back({endpoint, clock_Monotonic_ns() / 1000000000ull});
        calls.push_back("connect " + std::to_string(endpoint));
        return script(endpoint, static_cast<int>(attempts.size()));
    }
    int disconnect() override
    {
        calls.push_back("disconnect");
        return 0;
    }
    bool can_switch_endpoints() override { return switchable; }

    std::function<int(int endpoint, int attempt)> script;
    bool switchable = true;
    std::vector<Attempt> attempts;
    std::vector<std::string> calls;
};

class Source : public Observable_Iface {
public:
    void notify(int) override {}
};

class ConnectInteractor : public ::testing::Test {
protected:
    // Whole seconds of the waits: sleeps go through the hub client's scale, 1 here, onto the fake clock.
    void SetUp() override { hubclient_Set_Time_Scale(1); }

    // The waits logged, in seconds.
    std::vector<int> logged_waits() const
    {
        std::vector<int> waits;
        for (const LogRecord &record : logs.records()) {
            int seconds = 0;
            if (record.priority == LOG_ERR && std::sscanf(record.text.c_str(), "  Retrying in %ds...", &seconds) == 1) {
                waits.push_back(seconds);
            }
        }
        return waits;
    }

    Fake_Clock clock;
    LogCapture logs;
    Scripted_Cloud cloud;
};

TEST_F(ConnectInteractor, FirstConnectSucceedsWithoutWaiting)
{
    cloud.script = [](int, int) { return 0; };
    Connect_Interactor interactor(&cloud);
    interactor.endpoint = 1;
    const uint64_t start = clock.seconds();
    EXPECT_EQ(interactor.connect_with_retry(), 0);
    EXPECT_EQ(cloud.calls, (std::vector<std::string>{"connect 0"}));
    EXPECT_EQ(interactor.endpoint, 0);
    EXPECT_EQ(clock.seconds(), start);
    EXPECT_TRUE(logs.records().empty());
}

// Both endpoints configured, every attempt failing until the 15th: six on the primary, five on
// the secondary, then the primary for good; each wait a whole number of 5 s steps from the window
// of its failure count, logged and slept.
TEST_F(ConnectInteractor, FailuresMoveToTheSecondaryAndBackToThePrimary)
{
    cloud.script = [](int, int attempt) { return attempt == 15 ? 0 : -1; };
    Connect_Interactor interactor(&cloud);
    EXPECT_EQ(interactor.connect_with_retry(), 0);

    const int expected_endpoints[] = {0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 0, 0, 0, 0};
    // The largest wait after each failure: windows of 1, 3, 7, 15, 31 steps; the sixth failure
    // starts the windows again; from the eleventh on, 31 steps.
    const int longest[] = {5, 15, 35, 75, 155, 5, 15, 35, 75, 155, 155, 155, 155, 155};
    ASSERT_EQ(cloud.attempts.size(), 15u);
    const std::vector<int> waits = logged_waits();
    ASSERT_EQ(waits.size(), 14u);
    for (size_t i = 0; i < cloud.attempts.size(); ++i) {
        SCOPED_TRACE("attempt " + std::to_string(i + 1));
        EXPECT_EQ(cloud.attempts[i].endpoint, expected_endpoints[i]);
        if (i == 0) {
            continue;
        }
        const int slept = static_cast<int>(cloud.attempts[i].at_s - cloud.attempts[i - 1].at_s);
        EXPECT_EQ(slept, waits[i - 1]);
        EXPECT_EQ(slept % 5, 0);
        EXPECT_GE(slept, 5);
        EXPECT_LE(slept, longest[i - 1]);
    }
    // A first failure's window has one step: 5 s; so has the sixth's.
    EXPECT_EQ(waits[0], 5);
    EXPECT_EQ(waits[5], 5);
    EXPECT_EQ(interactor.endpoint, 0);
}

// The primary fails once: one retry line with 5 s, a 5 s wait, then the primary again.
TEST_F(ConnectInteractor, OneFailureWaitsFiveSeconds)
{
    cloud.script = [](int, int attempt) { return attempt == 1 ? -1 : 0; };
    Connect_Interactor interactor(&cloud);
    const uint64_t start = clock.seconds();
    EXPECT_EQ(interactor.connect_with_retry(), 0);
    EXPECT_EQ(cloud.calls, (std::vector<std::string>{"connect 0", "connect 0"}));
    EXPECT_EQ(logged_waits(), (std::vector<int>{5}));
    EXPECT_EQ(clock.seconds() - start, 5u);
}

// An endpoint the configuration does not name flips to the other one at once, with no wait and no
// line: the secondary missing sends the loop back to the primary; the primary missing sends it to
// the secondary, whose failures then count from the sixth (5 s windows start again).
TEST_F(ConnectInteractor, MissingEndpointFlipsAtOnce)
{
    {
        SCOPED_TRACE("primary only");
        cloud.script = [](int endpoint, int attempt) { return endpoint == 1 ? -2 : attempt >= 10 ? 0 : -1; };
        Connect_Interactor interactor(&cloud);
        EXPECT_EQ(interactor.connect_with_retry(), 0);
        const std::vector<int> endpoints = [&] {
            std::vector<int> list;
            for (const auto &attempt : cloud.attempts) {
                list.push_back(attempt.endpoint);
            }
            return list;
        }();
        EXPECT_EQ(endpoints, (std::vector<int>{0, 0, 0, 0, 0, 0, 1, 0, 1, 0}));
        for (size_t i = 1; i < cloud.attempts.size(); ++i) {
            if (cloud.attempts[i - 1].endpoint == 1) {
                EXPECT_EQ(cloud.attempts[i].at_s, cloud.attempts[i - 1].at_s) << "attempt " << i + 1;
            }
        }
        // Each primary failure is followed by one wait; the -2 answers add none.
        EXPECT_EQ(logged_waits().size(), 7u);
    }
    {
        SCOPED_TRACE("secondary only");
        cloud.attempts.clear();
        cloud.calls.clear();
        logs.clear();
        cloud.script = [](int endpoint, int attempt) { return endpoint == 0 ? -2 : attempt == 3 ? 0 : -1; };
        Connect_Interactor interactor(&cloud);
        const uint64_t start = clock.seconds();
        EXPECT_EQ(interactor.connect_with_retry(), 0);
        EXPECT_EQ(cloud.calls, (std::vector<std::string>{"connect 0", "connect 1", "connect 1"}));
        EXPECT_EQ(cloud.attempts[1].at_s, start);
        EXPECT_EQ(logged_waits(), (std::vector<int>{5}));
        EXPECT_EQ(interactor.endpoint, 1);
    }
}

// The switch requests of SWITCH_ENDPOINT: the answer text in the argument, the source's flag.
TEST_F(ConnectInteractor, SwitchOutcomes)
{
    Source source;
    {
        SCOPED_TRACE("one endpoint configured");
        cloud.switchable = false;
        cloud.script = [](int, int) { return 0; };
        Connect_Interactor interactor(&cloud);
        Observer_Arg arg;
        source.success = true;
        interactor.update(&source, &arg);
        EXPECT_EQ(std::any_cast<std::string>(arg.value),
                  "Single endpoint or hard-coded endpoints in use, switching disabled.");
        EXPECT_TRUE(logs.contains(LOG_ERR, "Single endpoint or hard-coded endpoints in use, switching disabled."));
        EXPECT_FALSE(source.success);
        EXPECT_TRUE(cloud.calls.empty());
        EXPECT_EQ(interactor.endpoint, 0);
    }
    {
        SCOPED_TRACE("there and back");
        cloud.switchable = true;
        cloud.calls.clear();
        logs.clear();
        Connect_Interactor interactor(&cloud);
        Observer_Arg arg;
        interactor.update(&source, &arg);
        EXPECT_EQ(std::any_cast<std::string>(arg.value), "Endpoint switch to <1> succeeded.");
        EXPECT_TRUE(source.success);
        interactor.update(&source, &arg);
        EXPECT_EQ(std::any_cast<std::string>(arg.value), "Endpoint switch to <0> succeeded.");
        EXPECT_TRUE(source.success);
        EXPECT_EQ(cloud.calls, (std::vector<std::string>{"disconnect", "connect 1", "disconnect", "connect 0"}));
        EXPECT_TRUE(logs.records().empty());
    }
    {
        SCOPED_TRACE("the other endpoint fails: the connect loop from the primary");
        cloud.calls.clear();
        cloud.attempts.clear();
        cloud.script = [](int endpoint, int attempt) { return endpoint == 1 || attempt == 2 ? -1 : 0; };
        Connect_Interactor interactor(&cloud);
        Observer_Arg arg;
        source.success = true;
        interactor.update(&source, &arg);
        EXPECT_EQ(std::any_cast<std::string>(arg.value),
                  "Failed to switch endpoints, failing back to standard connection logic");
        EXPECT_TRUE(logs.contains(LOG_ERR, "Failed to switch endpoints, failing back to standard connection logic"));
        EXPECT_FALSE(source.success);
        EXPECT_EQ(cloud.calls, (std::vector<std::string>{"disconnect", "connect 1", "connect 0", "connect 0"}));
        EXPECT_EQ(interactor.endpoint, 0);
    }
}

} // namespace

// The watchdog feeders against the scripted stub: what goes on the wire, refusals, the try loop
// and feeders of two threads that never wait for each other. The feeders against the real service are in
// ws_service_test.cpp.
#include "set_watchdog.h"

#include "agent_fixtures.h"
#include "testsupport.h"
#include "web_stub.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

Service_Address stub_address(const Web_Stub &stub)
{
    return Service_Address{"127.0.0.1", stub.port()};
}

TEST(SetWatchdog, EachFactoryFeedsItsName)
{
    TempBoardRoot root;
    Web_Stub stub;
    Watchdog_Feeders feeders(stub_address(stub));
    Set_Watchdog made[] = {feeders.make_watchdog_main(),    feeders.make_watchdog_fota(),
                           feeders.make_watchdog_sig_hdlr(), feeders.make_watchdog_net_mgr(),
                           feeders.make_watchdog_worker(),   feeders.make_watchdog_azure_sdk()};
    for (auto &feeder : made) {
        EXPECT_EQ(feeder.feed(), 0);
    }
    const char *names[] = {"main", "fota", "sig_hdlr", "net_mgr", "worker", "azure_sdk"};
    auto requests = stub.requests();
    ASSERT_EQ(requests.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(requests[i].method, "POST");
        EXPECT_EQ(requests[i].target, std::string("/pipe/telem_watchdog/") + names[i] + "/update");
        EXPECT_EQ(requests[i].header("Content-Type"), "application/json");
        EXPECT_EQ(requests[i].body, R"({"value":"true"})");
    }
}

TEST(SetWatchdog, FailedFeeds)
{
    TempBoardRoot root;
    Fake_Clock fake;
    Web_Stub stub;
    Watchdog_Feeders feeders(stub_address(stub));
    Set_Watchdog main_feeder = feeders.make_watchdog_main();
    LogCapture log;

    // A name outside the path pattern makes no request; the error text stays empty.
    WS_Parameters writer("127.0.0.1", stub.port(), nullptr, WS_RESOURCE_NONE, "/data", nullptr, WS_NO_SPLIT);
    Set_Watchdog refused(&writer, "main thread");
    EXPECT_EQ(refused.feed(), -1);
    EXPECT_TRUE(log.contains(LOG_ERR, "Write flag failed: <>"));
    EXPECT_EQ(stub.request_count(), 0u);

    // A reply with an error carries it into the log line.
    stub.script({Stub_Answer::reply(200, R"({"error":"no such thread","data":null})")});
    EXPECT_EQ(main_feeder.feed(), -1);
    EXPECT_TRUE(log.contains(LOG_ERR, R"(Write flag failed: <WS error: "no such thread">)"));

    // With the service gone every feed makes its own five tries, the back-off starting afresh.
    stub.set_default(Stub_Answer::drop());
    uint64_t start = fake.seconds();
    EXPECT_EQ(main_feeder.feed(), -1);
    EXPECT_EQ(stub.request_count(), 1u + 5u);
    EXPECT_LE(fake.seconds() - start, 46u);
    start = fake.seconds();
    EXPECT_EQ(main_feeder.feed(), -1);
    EXPECT_EQ(stub.request_count(), 1u + 10u);
    EXPECT_LE(fake.seconds() - start, 46u);
}

// Every feeder has a writer of its own: two threads feeding at once, also the two "azure_sdk"
// feeders (the cloud link's thread and the period watcher), are in flight together, neither
// waiting for the other's request.
TEST(SetWatchdog, FeedersOfTwoThreadsNeverWaitForEachOther)
{
    TempBoardRoot root;
    const struct {
        const char *name;
        bool shared;
        int most_in_flight;
    } cases[] = {{"azure_sdk from the cloud link and the period watcher", true, 2}, {"main and fota", false, 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Web_Stub stub;
        stub.hold_alone(200);
        Watchdog_Feeders feeders(stub_address(stub));
        Set_Watchdog first = c.shared ? feeders.make_watchdog_azure_sdk() : feeders.make_watchdog_main();
        Set_Watchdog second = c.shared ? feeders.make_watchdog_azure_sdk() : feeders.make_watchdog_fota();
        std::thread callback_thread([&] {
            for (int i = 0; i < 3; ++i) {
                first.feed();
            }
        });
        std::thread main_thread([&] {
            for (int i = 0; i < 3; ++i) {
                second.feed();
            }
        });
        callback_thread.join();
        main_thread.join();
        EXPECT_EQ(stub.request_count(), 6u);
        EXPECT_EQ(stub.most_in_flight(), c.most_in_flight);
    }
}

} // namespace

// Code 3 against the machine application's real web service: the event list read anew and handed
// to the events observer; the previous document when the service has gone.
#include "resource_signal.h"

#include "agent_fixtures.h"
#include "curl_data_transfer.h"
#include "eventmgr.h"
#include "exp_backoff.h"
#include "histomgr.h"
#include "imgmgr.h"
#include "observer_arg.h"
#include "parameter.h"
#include "testsupport.h"
#include "webservice.h"
#include "ws_parameters.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

class Events_Observer : public Observer_Iface {
public:
    void update(Observable_Iface *, Observer_Arg *arg) override
    {
        bool failed = false;
        documents.push_back(arg->getString(&failed));
    }
    std::vector<std::string> documents;
};

TEST(ResourceSignalService, EventsCodeHandsTheCurrentListToItsObserver)
{
    TempBoardRoot root;
    for (const char *folder : {"/mnt/data", "/tmp/fotaStage", "/run"}) {
        make_dirs(root.path(folder));
    }
    ASSERT_EQ(parameter_Init(), 0);
    histomgr_Load();
    imgmgr_Reset();
    ASSERT_EQ(webservice_Start_On_Port(0), 0);

    Curl_Data_Transfer transfer;
    Exp_Backoff backoff(1, 16, BACKOFF_CAP_AT_MAX | BACKOFF_JITTER);
    WS_Parameters events("127.0.0.1", webservice_Port(), &transfer, WS_RESOURCE_EVENTS, "/data", &backoff,
                        WS_NO_SPLIT);
    Resource_Signal signal(&events);
    Events_Observer observer;
    signal.register_observer(&observer, RESOURCE_EVENTS);

    ASSERT_TRUE(eventmgr_Start_Operator_Log("operator-7"));
    signal.dispatch(3);
    ASSERT_EQ(observer.documents.size(), 1u);
    nlohmann::json first = nlohmann::json::parse(observer.documents[0]);
    ASSERT_EQ(first["RecordedEvents"].size(), 1u);
    EXPECT_EQ(first["RecordedEvents"][0]["EventType"], "OperatorLog");

    // The service gone: the observer still runs, with the last document (the reader's back-off
    // waits on the fake clock).
    webservice_Stop();
    {
        Fake_Clock clock;
        signal.dispatch(3);
    }
    ASSERT_EQ(observer.documents.size(), 2u);
    EXPECT_EQ(observer.documents[1], observer.documents[0]);

    eventmgr_Shutdown();
    imgmgr_Reset();
    parameter_Deinit();
}

} // namespace

// Fixture of the event log's tests: a temporary board root with the parameter store running, the
// fake clock, a log capture, and the pid file naming this test process (not the agent), so that
// every notification to the agent shows as one "could not signal corvatel" line.
#pragma once

#include "clock.h"
#include "composition.h"
#include "event.h"
#include "eventmgr.h"
#include "json_testing.h"
#include "parameter.h"
#include "parameter_accessors.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

class EventStoreTest : public ::testing::Test {
protected:
    static constexpr uint64_t START_NS = 1000ull * 1000000000ull;

    void SetUp() override
    {
        composition_Hooks_Register(); // the service rooms' functions behind the hooks
        make_dirs(board.path("/mnt/data"));
        board.write("/run/corvatel.pid", std::to_string(getpid()) + "\n");
        ASSERT_EQ(parameter_Init(), 0);
        clock_Fake_Enable(START_NS);
    }

    void TearDown() override
    {
        event_Store_Free();
        clock_Fake_Disable();
        parameter_Deinit();
    }

    void advance_s(double seconds) { clock_Fake_Advance_ns(static_cast<uint64_t>(seconds * 1e9)); }

    int notifications() const
    {
        int count = 0;
        for (const std::string &text : log.texts()) {
            count += text.rfind("could not signal corvatel", 0) == 0 ? 1 : 0;
        }
        return count;
    }

    // The UUID of the last event of the active list.
    std::string last_uuid() const
    {
        JsonTree list(event_List_Copy(EVENT_LIST_ACTIVE));
        const json_Item_t *last = nullptr;
        for (const json_Item_t *e = list->child; e != nullptr; e = e->next) {
            last = e;
        }
        return last != nullptr && event_UUID(last) != nullptr ? event_UUID(last) : "";
    }

    std::string served() const
    {
        JsonTree events(eventmgr_Get_Recorded_Events());
        return print_json(events.get());
    }

    TempBoardRoot board;
    LogCapture log;
};

// The fault registry's trouble-code events and fault histogram, with the event store and the
// histograms running over a temporary board root.
#include "event_test_support.h"

#include "fault.h"
#include "histomgr.h"
#include "swtimer.h"

namespace {

// Drives the registry through its public calls only and checks what reaches the event store and
// the histograms once the log line is due.
class FaultEventsTest : public EventStoreTest {
protected:
    void SetUp() override
    {
        EventStoreTest::SetUp();
        swtimer_Init();
        Timer_Task();
        // The registry is global to the process, so faults left by an earlier test must go before
        // this one starts.
        fault_Reset();
        event_Store_Load();
        histomgr_Load();
    }

    void TearDown() override
    {
        fault_Reset();
        histomgr_Unload();
        EventStoreTest::TearDown();
    }

    // The soft-timer task every 10 ms and a read of the fault list every 50 ms.
    void run_ms(unsigned ms)
    {
        uint16_t codes[FAULT_ACTIVE_MAX];
        for (unsigned t = 10; t <= ms; t += 10) {
            clock_Fake_Advance_ns(10ull * 1000000ull);
            Timer_Task();
            elapsed_ms += 10;
            // elapsed_ms runs on across calls, so reads fall on multiples of 50 ms of the whole
            // test and not of each call.
            if (elapsed_ms % 50 == 0) {
                fault_Get_List(codes);
            }
        }
    }

    unsigned elapsed_ms = 0;

    std::string events()
    {
        JsonTree doc(eventmgr_Get_Recorded_Events());
        return print_json(doc.get());
    }
};

} // namespace

TEST_F(FaultEventsTest, TransmittedRaiseOpensATroubleCodeEventAndCountsTheCode)
{
    ASSERT_EQ(fault_Set(0x0501), 1);
    // The last read so far was at 1950 ms. The next 10 ms step both ends the wait and brings the
    // read at 2000 ms.
    run_ms(1990);
    EXPECT_EQ(events(), "[]") << "nothing before the line is written";
    run_ms(10);
    std::string doc = events();
    EXPECT_NE(doc.find(R"("EventType":"DiagnosticTroubleCode")"), std::string::npos);
    EXPECT_NE(doc.find(R"("IsActive":true)"), std::string::npos);
    EXPECT_NE(doc.find(R"("Error":{"Definition":"vacuum open","Code":"0x0501"})"), std::string::npos) << doc;
    JsonTree histograms(histomgr_Export());
    // 0x0501 is 1281, so the bin from 1281 to 1282 holds this one code.
    EXPECT_NE(print_json(histograms.get()).find(R"("name":"faults","data":[{"min":1281,"max":1282,"count":1}])"),
              std::string::npos);

    // The raise record has already left the queue, so this clear closes the event at once, without
    // another read of the list.
    EXPECT_EQ(fault_Clear(0x0501), 0);
    doc = events();
    EXPECT_NE(doc.find(R"("IsActive":false)"), std::string::npos) << doc;
}

TEST_F(FaultEventsTest, CodeWithoutAProperTextKeepsItsCode)
{
    // The table's own text for this code is "unknown", the same as for unlisted codes, so only the
    // Code field tells them apart.
    ASSERT_EQ(fault_Set(0x0d3b), 1);
    run_ms(2000);
    EXPECT_NE(events().find(R"("Error":{"Definition":"unknown","Code":"0x0d3b"})"), std::string::npos);
}

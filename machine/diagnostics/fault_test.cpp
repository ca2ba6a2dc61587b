// The fault registry: the table as data, raising and clearing with latching, unlisted codes, the
// list and its checksum, and the deferred log lines driven by the soft-timer task and the list
// readers on the fake clock.
#include "fault.h"

#include "clock.h"
#include "event.h"
#include "log.h"
#include "swtimer.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs the process-wide registry on a fake clock. Each test starts and ends with an empty registry
// and no standby test, so neither faults nor a registered test carry over to the next one.
class FaultRegistry : public ::testing::Test {
protected:
    LogCapture log;

    void SetUp() override
    {
        // Starts the fake clock at 1000 ms, given in nanoseconds.
        clock_Fake_Enable(1000ull * 1000000ull);
        swtimer_Init();
        Timer_Task(); // the first run only takes the time
        fault_Reset();
        fault_Standby_Test_Set(nullptr);
        // Drops whatever the set-up itself logged, so tests can compare the complete list of
        // lines.
        log.clear();
    }

    void TearDown() override
    {
        fault_Reset();
        fault_Standby_Test_Set(nullptr);
        clock_Fake_Disable();
        event_Store_Free(); // trouble-code events opened by the raises
    }

    // Lets time pass as on the machine: the soft-timer task every 10 ms, and Machine_Info_Task's
    // read of the list every 50 ms.
    void run_ms(unsigned ms)
    {
        // Moves in whole 10 ms steps, so ms should be a multiple of 10; 15 would advance only 10.
        for (unsigned t = 10; t <= ms; t += 10) {
            clock_Fake_Advance_ns(10ull * 1000000ull);
            Timer_Task();
            elapsed_ += 10;
            // Counted over the whole test: run_ms(1990) followed by run_ms(10) ends with a read at
            // 2000 ms.
            if (elapsed_ % 50 == 0) {
                list();
            }
        }
    }

    // Reading the list also lets the registry log one due record, so a call to this helper can add
    // a line.
    std::vector<uint16_t> list(uint16_t *crc = nullptr)
    {
        uint16_t codes[FAULT_ACTIVE_MAX];
        // A recognisable fill: an entry that fault_Get_List failed to write shows up as 0xaaaa in
        // the comparison.
        std::memset(codes, 0xAA, sizeof codes);
        uint16_t sum = fault_Get_List(codes);
        if (crc) {
            *crc = sum;
        }
        // An empty registry still writes one entry, the single 0, so one value is returned for it.
        size_t n = fault_Count() == 0 ? 1 : fault_Count();
        return std::vector<uint16_t>(codes, codes + n);
    }

    std::vector<std::string> lines() const
    {
        std::vector<std::string> out;
        for (const LogRecord &record : log.records()) {
            // The event log's own lines about trouble-code events are not the registry's.
            if (record.priority == LOG_DEBUG || record.priority == LOG_INFO) {
                continue;
            }
            // Any priority other than debug, info or warning fails the test, while the text is
            // still collected.
            EXPECT_EQ(record.priority, LOG_WARNING) << record.text;
            out.push_back(record.text);
        }
        return out;
    }

private:
    unsigned elapsed_ = 0;
};

// ---- the table as data ----

TEST(FaultTable, RowsGroupedBySeverityMostSevereFirst)
{
    // Both ends are inclusive and count from 0, unlike the rows in the next test.
    struct Group {
        int first;
        int last;
        uint32_t severity;
    };
    // The ranges join without a gap: 3 + 132 + 66 + 1 rows make the 202 of the table.
    const Group groups[] = {
        {0, 2, FSEV_FAULT_CRITICAL},
        {3, 134, FSEV_FAULT_TRANSMIT},
        {135, 200, FSEV_WARNING_TRANSMIT},
        {201, 201, FSEV_SILENT_WARN_TRANSMIT},
    };
    for (const Group &g : groups) {
        for (int row = g.first; row <= g.last; ++row) {
            EXPECT_EQ(fault_Table[row].severity, g.severity) << "row " << row;
        }
    }
    // Codes must be unique because the lookup stops at the first match; a second row with the same
    // code could never be raised.
    std::set<uint32_t> codes;
    for (const fault_Entry_t &entry : fault_Table) {
        EXPECT_NE(entry.code, 0u);
        // The list hands codes out as 16-bit values, so a larger one would be cut short.
        EXPECT_LE(entry.code, 0xffffu);
        EXPECT_TRUE(codes.insert(entry.code).second) << std::hex << entry.code << " twice";
        // An assertion rather than an expectation, since strlen below must not be given a null
        // pointer.
        ASSERT_NE(entry.text, nullptr);
        EXPECT_GT(std::strlen(entry.text), 0u);
    }
    // The unknown fault comes last, so any other active fault wins over it in
    // fault_Get_Highest_Severity.
    EXPECT_EQ(fault_Table[FAULT_TABLE_ROWS - 1].code, 0xffffu);
}

TEST(FaultTable, RowsAndTextsAsTheFleetKnowsThem)
{
    struct Row {
        int row; // counted from 1, as in the fault list documents
        uint32_t code;
        const char *text;
    };
    const Row rows[] = {
        {1, 0x0700, "ionyx generic"},
        {3, 0x0900, "propel generic"},
        {4, 0x0910, "propel breaker tripped"},
        {5, 0xfff0, "estop"},
        {6, 0xff1f, "CAN buffer full"},
        {33, 0x0d00, "lpbms generic"},
        {72, 0x0904, "propel power cycle needed (0x5300)"},
        {111, 0x092b, "propel pfeedback voltage null (0x2A10)"},
        {105, 0x0943, "propel motor temp sensor"},
        {128, 0x093c, "propel trip latch not unarmed (0x3610"},
        {129, 0x093d, "propel failed to arm trip latch (0x3611"},
        {130, 0x093e, "propel trp latch became unarmed (0x3612"},
        {134, 0x0942, "propel module internal temp sensor (0x7C00)"},
        {135, 0x8001, "scrub remotely disabled"},
        {136, 0xff20, "CAN communication offline"},
        {137, 0x0903, "propel no communications (0xFFFF)"},
        {163, 0x0d3b, "unknown"},
        {178, 0x2000, "tarvel general"},
        {189, 0x0501, "vacuum open"},
        {200, 0xff12, "very low battery"},
        {201, 0x8002, "abw remotely disabled"},
        {202, 0xffff, "unknown fault"},
    };
    // Each row is checked by position and again by code, which ties the lookup to the same entry.
    for (const Row &r : rows) {
        const fault_Entry_t &entry = fault_Table[r.row - 1];
        EXPECT_EQ(entry.code, r.code) << "row " << r.row;
        EXPECT_STREQ(entry.text, r.text) << "row " << r.row;
        EXPECT_STREQ(fault_Get_Text(static_cast<int>(r.code)), r.text);
    }
}

TEST(FaultTable, SeverityNamesAndClasses)
{
    const char *const names[] = {
        "FSEV_INACTIVE",         "FSEV_INFO_LOCAL",       "FSEV_INFO_TRANSMIT",  "FSEV_SILENT_WARN_LOCAL",
        "FSEV_SILENT_WARN_TRANSMIT", "FSEV_WARNING_LOCAL", "FSEV_WARNING_TRANSMIT", "FSEV_WARNING_CRITICAL",
        "FSEV_FAULT_LOCAL",      "FSEV_FAULT_TRANSMIT",   "FSEV_FAULT_CRITICAL", "FSEV_FATAL",
    };
    for (int s = 0; s < FAULT_SEVERITY_COUNT; ++s) {
        EXPECT_STREQ(fault_Severity_Names[s], names[s]);
    }
    struct Case {
        int code;
        fault_Severity_t severity;
        bool warning;
        bool transmit;
        const char *text;
    };
    // Code 0 is the odd case: severity inactive, yet counted as a warning. The unlisted codes
    // after it share its severity but are not warnings.
    const Case cases[] = {
        {0x0700, FSEV_FAULT_CRITICAL, false, true, "ionyx generic"},
        {0xfff0, FSEV_FAULT_TRANSMIT, false, true, "estop"},
        {0x0501, FSEV_WARNING_TRANSMIT, true, true, "vacuum open"},
        {0xffff, FSEV_SILENT_WARN_TRANSMIT, true, true, "unknown fault"},
        {0, FSEV_INACTIVE, true, false, "unknown"},
        {0x0400, FSEV_INACTIVE, false, false, "unknown"},
        {-1, FSEV_INACTIVE, false, false, "unknown"},
        {0x10501, FSEV_INACTIVE, false, false, "unknown"}, // compared as the full value
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(fault_Get_Severity(c.code), c.severity);
        EXPECT_EQ(fault_Is_Warning(c.code), c.warning);
        EXPECT_EQ(fault_Is_Transmit(c.code), c.transmit);
        EXPECT_STREQ(fault_Get_Text(c.code), c.text);
    }
}

// ---- raising, clearing, the list ----

TEST_F(FaultRegistry, EmptyRegistry)
{
    // For code 0 the question is reversed: true means that nothing is active.
    EXPECT_TRUE(fault_Is_Active(0));
    EXPECT_EQ(fault_Count(), 0u);
    EXPECT_EQ(fault_Get_Highest_Severity(), 0);
    uint16_t crc = 0;
    EXPECT_EQ(list(&crc), std::vector<uint16_t>{0});
    EXPECT_EQ(crc, 0x1D0F);
    EXPECT_EQ(fault_Clear(0x0501), 0);
    EXPECT_EQ(fault_Set(0), 0);
    EXPECT_TRUE(lines().empty());
}

TEST_F(FaultRegistry, ListChecksumIsXmodemOverLowByteFirstCodes)
{
    uint16_t crc = 0;
    ASSERT_EQ(fault_Set(0x0501), 1);
    EXPECT_EQ(list(&crc), std::vector<uint16_t>{0x0501});
    EXPECT_EQ(crc, 0x6394); // CRC-16/XMODEM of 01 05
    EXPECT_FALSE(fault_Is_Active(0));
    ASSERT_EQ(fault_Set(0xff20), 1);
    EXPECT_EQ(list(&crc), (std::vector<uint16_t>{0x0501, 0xff20}));
    EXPECT_EQ(crc, 0x8552); // 01 05 20 ff
    // The same two codes are raised again in the opposite order, to show that the checksum covers
    // the order and not just the set.
    fault_Reset();
    ASSERT_EQ(fault_Set(0xff20), 1);
    ASSERT_EQ(fault_Set(0x0501), 1);
    EXPECT_EQ(list(&crc), (std::vector<uint16_t>{0xff20, 0x0501}));
    EXPECT_EQ(crc, 0x9bb9); // the order counts
}

// 0xff20 is row 136 and 0x0501 row 189, both with the same severity, so the table position alone
// decides.
TEST_F(FaultRegistry, HighestSeverityIsTheFirstTableRowWhicheverCameFirst)
{
    ASSERT_EQ(fault_Set(0x0501), 1);
    ASSERT_EQ(fault_Set(0xff20), 1);
    EXPECT_EQ(fault_Get_Highest_Severity(), 0xff20);
    fault_Reset();
    ASSERT_EQ(fault_Set(0xff20), 1);
    ASSERT_EQ(fault_Set(0x0501), 1);
    EXPECT_EQ(fault_Get_Highest_Severity(), 0xff20);
    ASSERT_EQ(fault_Set(0x0700), 1); // row 1
    EXPECT_EQ(fault_Get_Highest_Severity(), 0x0700);
}

TEST_F(FaultRegistry, RaisingTwiceIsRefusedAndQueuesNothing)
{
    EXPECT_EQ(fault_Set(0x0501), 1);
    EXPECT_EQ(fault_Set(0x0501), 0);
    EXPECT_EQ(fault_Count(), 1u);
    // Long enough for 100 reads of the list, so a second queued record would have produced a
    // second line.
    run_ms(5000);
    EXPECT_EQ(lines(), std::vector<std::string>{"vacuum open warning set (0x0501) FSEV_WARNING_TRANSMIT"});
}

TEST_F(FaultRegistry, ClearKeepsTheOrderOfTheOthers)
{
    for (int code : {0x0501, 0x0101, 0x0201, 0x0601}) {
        ASSERT_EQ(fault_Set(code), 1);
    }
    // Taken from the middle of the list, so the two later entries have to move up by one.
    EXPECT_EQ(fault_Clear(0x0101), 0);
    EXPECT_EQ(list(), (std::vector<uint16_t>{0x0501, 0x0201, 0x0601}));
    EXPECT_FALSE(fault_Is_Active(0x0101));
    EXPECT_EQ(fault_Clear(0x0101), 0); // no longer active
}

TEST_F(FaultRegistry, FaultsMoreSevereThanWarningsLatchUntilReset)
{
    ASSERT_EQ(fault_Set(0xfff0), 1);
    // The 1 reports a latched fault: severity 9 is above FSEV_WARNING_TRANSMIT (6), so the call
    // changes nothing.
    EXPECT_EQ(fault_Clear(0xfff0), 1);
    EXPECT_TRUE(fault_Is_Active(0xfff0));
    EXPECT_EQ(fault_Count(), 1u);
    fault_Reset();
    EXPECT_FALSE(fault_Is_Active(0xfff0));
    EXPECT_EQ(fault_Count(), 0u);
    // Passes the 2000 ms that the raise record would have waited.
    run_ms(3000);
    EXPECT_TRUE(lines().empty()); // the reset also emptied the queue
}

TEST_F(FaultRegistry, TwentyActiveFaultsRefuseMoreListedOrNot)
{
    // Rows 135 to 154 are twenty different warnings, exactly the capacity of the active list.
    for (int row = 135; row < 155; ++row) {
        ASSERT_EQ(fault_Set(static_cast<int>(fault_Table[row].code)), 1);
    }
    // This code has index 188 and is not among those raised, so the refusal comes from the full
    // list and not from a duplicate.
    EXPECT_EQ(fault_Set(0x0501), 0);
    EXPECT_EQ(fault_Set(0x0400), 0);
    EXPECT_EQ(fault_Count(), 20u);
    EXPECT_FALSE(fault_Is_Active(0xffff));
    EXPECT_TRUE(lines().empty()); // the unlisted code was not even logged
}

TEST_F(FaultRegistry, OnlyActive)
{
    EXPECT_FALSE(fault_Is_Only_Active(0));
    ASSERT_EQ(fault_Set(0x0501), 1);
    EXPECT_TRUE(fault_Is_Only_Active(0x0501));
    // Code 0 does not mean "whichever fault it is": it gives false even with exactly one fault
    // active.
    EXPECT_FALSE(fault_Is_Only_Active(0));
    ASSERT_EQ(fault_Set(0x0101), 1);
    EXPECT_FALSE(fault_Is_Only_Active(0x0501));
}

// Two kinds of line meet here: the occurrence line of an unlisted code is written at once, while
// the raise of 0xffff waits in the queue like any other and so comes last.
TEST_F(FaultRegistry, UnlistedCodesRaiseUnknownFaultAndLogOnceEach)
{
    EXPECT_EQ(fault_Set(0x0400), 1);
    EXPECT_TRUE(fault_Is_Active(0xffff));
    EXPECT_FALSE(fault_Is_Active(0x0400));
    EXPECT_EQ(fault_Count(), 1u);
    EXPECT_EQ(lines(), std::vector<std::string>{"FAULT_UNKNOWN silent warning occurrence (0x0400) severity unknown"});
    // Accepted again although 0xffff is already active, but neither a new line nor a second entry
    // results.
    EXPECT_EQ(fault_Set(0x0400), 1);
    EXPECT_EQ(fault_Set(0x0b08), 1);
    EXPECT_EQ(fault_Count(), 1u);
    // The code itself was never in the active list, so clearing it leaves 0xffff standing.
    EXPECT_EQ(fault_Clear(0x0400), 0);
    EXPECT_TRUE(fault_Is_Active(0xffff));
    run_ms(2000);
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "FAULT_UNKNOWN silent warning occurrence (0x0400) severity unknown",
                           "FAULT_UNKNOWN silent warning occurrence (0x0b08) severity unknown",
                           "unknown fault warning set (0xffff) FSEV_SILENT_WARN_TRANSMIT",
                       }));
}

TEST_F(FaultRegistry, AtMostTwentyUnlistedCodesAreLoggedUntilReset)
{
    // Covers 0x5000 to 0x5018. All 25 count as accepted, although only the first 20 are remembered
    // and logged.
    for (int code = 0x5000; code < 0x5000 + 25; ++code) {
        EXPECT_EQ(fault_Set(code), 1);
    }
    EXPECT_EQ(lines().size(), 20u);
    // The twentieth code is 0x5000 + 19, which is 0x5013.
    EXPECT_EQ(lines().back(), "FAULT_UNKNOWN silent warning occurrence (0x5013) severity unknown");
    fault_Reset();
    log.clear();
    // This was one of the five codes that went unlogged; its line now shows that the reset made
    // room in the list of remembered codes.
    EXPECT_EQ(fault_Set(0x5018), 1);
    EXPECT_EQ(lines(), std::vector<std::string>{"FAULT_UNKNOWN silent warning occurrence (0x5018) severity unknown"});
}

TEST_F(FaultRegistry, StandbyStoresNothingAndSaysSo)
{
    ASSERT_EQ(fault_Set(0x0501), 1);
    // A lambda without captures converts to the plain function pointer the registry stores.
    fault_Standby_Test_Set([] { return true; });
    EXPECT_EQ(fault_Set(0x0101), 0);
    EXPECT_EQ(fault_Set(0x0400), 0);
    EXPECT_FALSE(fault_Is_Active(0x0101));
    EXPECT_FALSE(fault_Is_Active(0xffff));
    EXPECT_EQ(fault_Clear(0x0501), 0); // clears still work
    EXPECT_EQ(fault_Count(), 0u);
    // The test is asked anew on each raise, so leaving standby takes effect with the next one.
    fault_Standby_Test_Set([] { return false; });
    EXPECT_EQ(fault_Set(0x0101), 1);
}

// ---- the deferred log lines ----

TEST_F(FaultRegistry, RaiseIsLoggedTwoSecondsAfterwards)
{
    ASSERT_EQ(fault_Set(0x0501), 1);
    EXPECT_TRUE(lines().empty());
    // Stops one timer step short of the delay.
    run_ms(1990);
    EXPECT_TRUE(lines().empty());
    run_ms(10); // 2000 ms after the raise, with a read of the list
    EXPECT_EQ(lines(), std::vector<std::string>{"vacuum open warning set (0x0501) FSEV_WARNING_TRANSMIT"});
    EXPECT_TRUE(fault_Is_Active(0x0501));
    // The read that logged the last record left the timer running; it takes one more read, finding
    // nothing queued, to stop it.
    list(); // the queue is empty: the timer stops
    EXPECT_FALSE(swtimer_Is_Running(SWTIMER_FAULT_MANAGER));
}

TEST_F(FaultRegistry, RaiseThenClearWithinTwoSecondsLogsSetThenCleared)
{
    ASSERT_EQ(fault_Set(0x0501), 1);
    run_ms(500);
    // The raise is still waiting, so this clear queues behind it instead of logging ahead of it.
    EXPECT_EQ(fault_Clear(0x0501), 0);
    EXPECT_FALSE(fault_Is_Active(0x0501));
    EXPECT_TRUE(lines().empty());
    // Brings the total to 1990 ms after the raise.
    run_ms(1490);
    EXPECT_TRUE(lines().empty()); // the clear did not restart the wait, nor shorten it
    run_ms(10); // 2000 ms after the raise, with a read of the list
    EXPECT_EQ(lines(), std::vector<std::string>{"vacuum open warning set (0x0501) FSEV_WARNING_TRANSMIT"});
    run_ms(50); // one record per read of the list
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "vacuum open warning set (0x0501) FSEV_WARNING_TRANSMIT",
                           "vacuum open warning cleared (0x0501) FSEV_WARNING_TRANSMIT",
                       }));
    run_ms(5000);
    EXPECT_EQ(lines().size(), 2u);
}

TEST_F(FaultRegistry, ClearWithNothingWaitingLogsAtOnce)
{
    ASSERT_EQ(fault_Set(0x0501), 1);
    // The line is written at 2000 ms and the read at 2050 ms finds the queue empty, so nothing is
    // waiting when the clear comes.
    run_ms(2100);
    log.clear();
    EXPECT_EQ(fault_Clear(0x0501), 0);
    EXPECT_EQ(lines(), std::vector<std::string>{"vacuum open warning cleared (0x0501) FSEV_WARNING_TRANSMIT"});
}

TEST_F(FaultRegistry, LinesOfFaultsSayFault)
{
    // Severity 9 is outside the warning range, which turns the word in the line into "fault".
    ASSERT_EQ(fault_Set(0x0910), 1);
    run_ms(2000);
    EXPECT_EQ(lines(), std::vector<std::string>{"propel breaker tripped fault set (0x0910) FSEV_FAULT_TRANSMIT"});
}

TEST_F(FaultRegistry, RaiseWhileDrainingRestartsTheWait)
{
    ASSERT_EQ(fault_Set(0x0501), 1);
    ASSERT_EQ(fault_Set(0x0101), 1);
    ASSERT_EQ(fault_Set(0x0201), 1);
    // The three raises share one wait, and its end releases a single record with the read at 2000
    // ms; two stay queued.
    run_ms(2000);
    EXPECT_EQ(lines().size(), 1u);
    // The new raise holds back the two older records as well, as there is one timer for the whole
    // queue.
    ASSERT_EQ(fault_Set(0x0601), 1);
    // Reads go on every 50 ms in this stretch but log nothing, because the restarted timer has not
    // expired.
    run_ms(1990);
    EXPECT_EQ(lines().size(), 1u);
    run_ms(10);
    EXPECT_EQ(lines().size(), 2u);
    // Three reads: two log the remaining records and the third finds the queue empty.
    run_ms(150);
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "vacuum open warning set (0x0501) FSEV_WARNING_TRANSMIT",
                           "main scrub motor open warning set (0x0101) FSEV_WARNING_TRANSMIT",
                           "down pressure actuator open warning set (0x0201) FSEV_WARNING_TRANSMIT",
                           "detergent pump open warning set (0x0601) FSEV_WARNING_TRANSMIT",
                       }));
}

TEST_F(FaultRegistry, FullQueueDropsTheRecordButStillRaises)
{
    // Fifteen raise-and-clear pairs fill the 30 records.
    for (int i = 0; i < 15; ++i) {
        // Each pair leaves two records, since the clear finds its own raise still waiting. The
        // clock stands still meanwhile, so none is logged.
        ASSERT_EQ(fault_Set(0x0501), 1);
        ASSERT_EQ(fault_Clear(0x0501), 0);
    }
    run_ms(1000);
    // The fault becomes active all the same: a full log queue does not refuse a raise.
    ASSERT_EQ(fault_Set(0x0101), 1); // dropped: no line, and the wait is not restarted
    EXPECT_TRUE(fault_Is_Active(0x0101));
    // Now 1990 ms after the last queued raise. Had the dropped raise restarted the timer, the
    // first line would come only at 3000 ms.
    run_ms(990);
    EXPECT_TRUE(lines().empty());
    run_ms(10);
    EXPECT_EQ(lines().size(), 1u);
    // The 29 records left need 29 reads, or 1450 ms, so this leaves time to spare.
    run_ms(3000);
    std::vector<std::string> all = lines();
    ASSERT_EQ(all.size(), 30u);
    for (const std::string &line : all) {
        EXPECT_EQ(line.find("0x0101"), std::string::npos) << line;
    }
    // Even positions hold raises and odd ones clears, so the last pair shows that the order
    // survived a full queue.
    EXPECT_EQ(all[28], "vacuum open warning set (0x0501) FSEV_WARNING_TRANSMIT");
    EXPECT_EQ(all[29], "vacuum open warning cleared (0x0501) FSEV_WARNING_TRANSMIT");
}

TEST_F(FaultRegistry, ThreadsRaisingAndReadingTogether)
{
    // Raisers on three threads (one raising unlisted codes), while the list is read and drained.
    const int codes_a[] = {0x0501, 0x0101, 0x0201, 0x0601, 0x0301};
    const int codes_b[] = {0x0b11, 0x0729, 0x0781, 0x0b07, 0x0b06};
    // The two raisers use separate codes, so neither clears what the other has raised.
    auto raiser = [](const int *codes) {
        for (int round = 0; round < 200; ++round) {
            for (int i = 0; i < 5; ++i) {
                fault_Set(codes[i]);
            }
            for (int i = 0; i < 5; ++i) {
                fault_Clear(codes[i]);
            }
        }
    };
    // At most eleven faults are active at once, ten from the raisers and 0xffff, so the limit of
    // 20 never refuses a raise.
    std::thread a(raiser, codes_a);
    std::thread b(raiser, codes_b);
    std::thread c([] {
        for (int i = 0; i < 1000; ++i) {
            // Cycles through the 40 codes 0x6000 to 0x6027, twice as many as the registry
            // remembers.
            fault_Set(0x6000 + i % 40);
        }
    });
    for (int i = 0; i < 200; ++i) {
        list();
    }
    // Joined before the final checks, so that the result no longer depends on how the threads
    // interleave.
    a.join();
    b.join();
    c.join();
    // Each raiser ends its last round by clearing its codes. Nothing clears 0xffff, so it alone
    // remains.
    EXPECT_EQ(list(), std::vector<uint16_t>{0xffff});
    EXPECT_EQ(fault_Count(), 1u);
}

} // namespace

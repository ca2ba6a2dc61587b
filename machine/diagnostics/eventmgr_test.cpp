/*
 * Drives the start and stop operations of the event types against the real event store and
 * compares the records that eventmgr_Get_Recorded_Events serves. No threads run here: the tests
 * move the clock themselves and call event_Save_Step and eventmgr_Blur_Step in their place, so
 * each duration is exact. Every test sets its parameters, loads the store, performs operations and
 * then reads the result back as JSON. The running marks of propel and scrub outlive a single
 * operation, so the tests that start either finish with eventmgr_Shutdown.
 */
#include "event_test_support.h"

#include <vector>

namespace {

// One line per served event: its type, whether it runs, and the counts the agent reads.
std::string summary(const json_Item_t *events)
{
    // Keys the record lacks are skipped, so an event whose durations are not yet written yields a
    // shorter line, such as "PropelBlur active BailPresses=1". The counts follow the order of the
    // key list below, not their order in the record.
    std::string text;
    for (const json_Item_t *e = events->child; e != nullptr; e = e->next) {
        text += json_Get_String_Value(json_Get_Object_Item(e, "EventType"));
        text += json_Is_True(json_Get_Object_Item(e, "IsActive")) ? " active" : " stopped";
        for (const char *key : {"BailPresses", "DurationSeconds", "RealDuration", "BatteryLevel"}) {
            const json_Item_t *item = json_Get_Object_Item(e, key);
            if (item != nullptr) {
                text += std::string(" ") + key + "=" + std::to_string(item->int_value);
            }
        }
        text += "\n";
    }
    return text;
}

enum OpKind { START_PROPEL, STOP_PROPEL, START_SCRUB, STOP_SCRUB, WAIT };

// One step of a scripted case. The steps run strictly in order, and the clock moves only in WAIT,
// so consecutive operations without one between them happen at the same instant.
struct Op {
    OpKind kind;
    // Ignored for START_PROPEL, which takes no battery level; the table writes 0 there.
    int value; // battery level, or seconds to wait
};

// One row of the table: the stitching setting, the script and the exact text summary() must
// return. An empty text means that no event may be served at all.
struct StitchCase {
    const char *name;
    bool stitching;
    std::vector<Op> ops;
    const char *served;
};

// Runs each row on a fixture of its own. Shutdown goes through the store, so it has to come before
// the base class takes its environment down.
class EventStitchingTest : public EventStoreTest, public ::testing::WithParamInterface<StitchCase> {
protected:
    void TearDown() override
    {
        eventmgr_Shutdown(); // clears the running marks
        EventStoreTest::TearDown();
    }

    // The store's threads, one pass a second.
    void wait(int seconds)
    {
        // Single-second passes matter because the blur step is due only every 10 s: a paused event
        // ends at the first due pass after its window, not at the moment the window closes.
        // Jumping the clock in one go would skip the passes between. The stitched rows that expect
        // a closed event therefore leave 20 or 25 s after the last stop.
        for (int i = 0; i < seconds; ++i) {
            advance_s(1);
            event_Save_Step();
            eventmgr_Blur_Step();
        }
    }
};

} // namespace

TEST_P(EventStitchingTest, OperationsGiveTheServedEvents)
{
    const StitchCase &c = GetParam();
    parameter_Set_EventStitching(c.stitching);
    event_Store_Load();
    // Return values are ignored on purpose of the comparison: a refused start is part of some
    // scripts, and its effect shows in the served text. With stitching off, the second
    // START_PROPEL comes 20 s into the run and is refused, so one event with DurationSeconds=20
    // remains.
    for (const Op &op : c.ops) {
        switch (op.kind) {
        case START_PROPEL: eventmgr_Start_Propel(); break;
        case STOP_PROPEL: eventmgr_Stop_Propel(op.value); break;
        case START_SCRUB: eventmgr_Start_Scrub(op.value); break;
        case STOP_SCRUB: eventmgr_Stop_Scrub(op.value); break;
        case WAIT: wait(op.value); break;
        }
    }
    // The served array holds the stored events first and the active ones after them, which fixes
    // the line order the table expects: a closed ScrubBlur stands before a PropelBlur that is
    // still running.
    JsonTree events(eventmgr_Get_Recorded_Events());
    EXPECT_EQ(summary(events.get()), c.served);
}

// DurationSeconds spans the first start to the last stop, while RealDuration leaves the pauses out
// and BailPresses counts the joined periods. ShortPauseJoinsPropelPeriods runs 20 s, pauses 5 s
// and runs 20 s: 45 in all, 40 real, two presses. The wait before the blur pass closes the event
// is not counted. In the scrub row that hides propel, scrubbing lasts 5+2+10+13=30 s, and the
// propel event before it takes battery level 90 from the scrub's start. Case names become part of
// the test names, so they must be unique and contain only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, EventStitchingTest,
    ::testing::Values(
        StitchCase{"OffGivesOnePropelEvent",
                   false,
                   {{START_PROPEL, 0}, {WAIT, 20}, {START_PROPEL, 0}, {STOP_PROPEL, 80}, {WAIT, 5}},
                   "Propel stopped DurationSeconds=20 BatteryLevel=80\n"},
        StitchCase{"OffScrubShorterThanTheMinimumIsDropped",
                   false,
                   {{START_SCRUB, 90}, {WAIT, 3}, {STOP_SCRUB, 90}, {WAIT, 5}},
                   ""},
        StitchCase{"ShortPauseJoinsPropelPeriods",
                   true,
                   {{START_PROPEL, 0}, {WAIT, 20}, {STOP_PROPEL, 70}, {WAIT, 5}, {START_PROPEL, 0}, {WAIT, 20},
                    {STOP_PROPEL, 60}, {WAIT, 20}},
                   "PropelBlur stopped BailPresses=2 DurationSeconds=45 RealDuration=40 BatteryLevel=60\n"},
        StitchCase{"LongPauseStartsANewPropelEvent",
                   true,
                   {{START_PROPEL, 0}, {WAIT, 20}, {STOP_PROPEL, 70}, {WAIT, 15}, {START_PROPEL, 0}, {WAIT, 6}},
                   "PropelBlur stopped BailPresses=1 DurationSeconds=20 RealDuration=20 BatteryLevel=70\n"
                   "PropelBlur active BailPresses=1\n"},
        StitchCase{"ScrubEndsThePropelEventAndHidesPropelWhileScrubbing",
                   true,
                   {{START_PROPEL, 0}, {WAIT, 10}, {START_SCRUB, 90}, {WAIT, 5}, {STOP_PROPEL, 88}, {WAIT, 2},
                    {START_PROPEL, 0}, {WAIT, 10}, {STOP_PROPEL, 86}, {WAIT, 13}, {STOP_SCRUB, 85}, {WAIT, 25}},
                   "PropelBlur stopped BailPresses=1 DurationSeconds=10 RealDuration=10 BatteryLevel=90\n"
                   "ScrubBlur stopped BailPresses=1 DurationSeconds=30 RealDuration=30 BatteryLevel=85\n"},
        StitchCase{"ScrubPausedWhilePropellingGivesAHiddenPropelEvent",
                   true,
                   {{START_PROPEL, 0}, {START_SCRUB, 90}, {WAIT, 20}, {STOP_SCRUB, 80}, {WAIT, 6}},
                   "ScrubBlur active BailPresses=1 BatteryLevel=80\n"},
        StitchCase{"ScrubResumedInTheWindowDeletesTheHiddenPropelEvent",
                   true,
                   {{START_PROPEL, 0}, {START_SCRUB, 90}, {WAIT, 20}, {STOP_SCRUB, 80}, {WAIT, 6},
                    {START_SCRUB, 80}, {WAIT, 20}, {STOP_PROPEL, 70}, {STOP_SCRUB, 70}, {WAIT, 25}},
                   "ScrubBlur stopped BailPresses=2 DurationSeconds=46 RealDuration=40 BatteryLevel=70\n"},
        StitchCase{"ScrubWindowPassedMakesThePropelEventReal",
                   true,
                   {{START_PROPEL, 0}, {START_SCRUB, 90}, {WAIT, 20}, {STOP_SCRUB, 80}, {WAIT, 25}},
                   "ScrubBlur stopped BailPresses=1 DurationSeconds=20 RealDuration=20 BatteryLevel=80\n"
                   "PropelBlur active BailPresses=1\n"},
        StitchCase{"PropelAfterARejectedScrubIsStillReported",
                   true,
                   {{START_SCRUB, 90}, {WAIT, 2}, {STOP_SCRUB, 90}, {WAIT, 25}, {START_PROPEL, 0}, {WAIT, 10},
                    {STOP_PROPEL, 50}, {WAIT, 25}},
                   "PropelBlur stopped BailPresses=1 DurationSeconds=10 RealDuration=10 BatteryLevel=50\n"}),
    [](const ::testing::TestParamInfo<StitchCase> &info) { return std::string(info.param.name); });

// A scrub too short for the duration limits, paused while the machine propels: the provisional
// propel event of its pause is never served, so once the scrub is refused it must not stay among
// the stored records either (where nothing would ever delete it), running or ended.
TEST_F(EventStoreTest, ProvisionalPropelOfARefusedScrubIsRemoved)
{
    parameter_Set_EventStitching(true);
    event_Store_Load();
    // Same one-second stepping as wait() in the fixture above, needed here because this test uses
    // the plain store fixture.
    auto pass = [&](int seconds) {
        for (int i = 0; i < seconds; ++i) {
            advance_s(1);
            event_Save_Step();
            eventmgr_Blur_Step();
        }
    };
    // Looks at both lists directly, since the served document leaves provisional events out and
    // would hide a leftover. An ended event sits in the main list and a running one in the active
    // list, so checking one alone would miss a row below.
    auto temporary_records = [&] {
        int count = 0;
        for (event_List_t list : {EVENT_LIST_ACTIVE, EVENT_LIST_MAIN}) {
            JsonTree events(event_List_Copy(list));
            for (const json_Item_t *e = events->child; e != nullptr; e = e->next) {
                count += event_Is_Temp(e) ? 1 : 0;
            }
        }
        return count;
    };
    // The two rows reach the scrub's refusal with the provisional event in different states:
    // already stopped after 5 s, or still running after 40 s, when the later stop finds its event
    // gone. They share one store, so the second row also relies on the first having left nothing
    // behind.
    const struct {
        const char *name;
        int propel_after_pause; // seconds of propelling after the scrub pause before it stops
    } rows[] = {
        {"propel ends inside the scrub's window", 5},
        {"propel still running when the scrub is refused", 40},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        eventmgr_Start_Propel();
        eventmgr_Start_Scrub(90);
        pass(2); // below the 5 s minimum
        eventmgr_Stop_Scrub(90); // the scrub pauses, a provisional propel event begins
        // Proves that the pause really created a provisional event; without this the zero expected
        // later would hold even if none had ever existed.
        ASSERT_EQ(temporary_records(), 1);
        pass(row.propel_after_pause);
        eventmgr_Stop_Propel(80);
        // Long enough for the scrub's window to pass and a due blur pass to follow, also in the
        // row where propelling stopped after only 5 s.
        pass(40);
        EXPECT_EQ(temporary_records(), 0);
        EXPECT_EQ(served(), "[]");
        // Writes the last changes out before the files are read, so that the check sees the final
        // lists and not an earlier state.
        event_Save_Step();
        for (const char *file : {EVENT_MAIN_FILE, EVENT_ACTIVE_FILE}) {
            EXPECT_EQ(board.read(file).find(".temp\":true"), std::string::npos) << file << ": " << board.read(file);
        }
    }
    eventmgr_Shutdown();
}

// A refused start must leave the store untouched: it returns false, logs an error, and the active
// list still holds the one event of the first start.
TEST_F(EventStoreTest, SecondPropelStartIsRefused)
{
    event_Store_Load();
    EXPECT_TRUE(eventmgr_Start_Propel());
    EXPECT_FALSE(eventmgr_Start_Propel());
    EXPECT_TRUE(log.contains(LOG_ERR, "Start propel requested while active!"));
    JsonTree active(event_List_Copy(EVENT_LIST_ACTIVE));
    EXPECT_EQ(json_Get_Array_Size(active.get()), 1);
    eventmgr_Shutdown();
}

TEST_F(EventStoreTest, StopAllEndsStitchedEventsAtStandby)
{
    parameter_Set_EventStitching(true);
    event_Store_Load();
    eventmgr_Start_Propel();
    // The clock jumps without blur passes, so the paused event is still open when everything is
    // stopped. It ran 10 s and had been paused for 4 s, giving RealDuration=10 but
    // DurationSeconds=14: stopping at standby ends the event now, not at its last pause. The
    // watering event starts and stops at the same instant and is served with 0 s, because the
    // minimum length applies to cleaning events only.
    advance_s(10);
    eventmgr_Stop_Propel(50);
    advance_s(4);
    eventmgr_Start_Battery_Watering();
    eventmgr_Stop_All();
    JsonTree events(eventmgr_Get_Recorded_Events());
    EXPECT_EQ(summary(events.get()), "PropelBlur stopped BailPresses=1 DurationSeconds=14 RealDuration=10 BatteryLevel=50\n"
                                     "BatteryWatering stopped DurationSeconds=0\n");
    eventmgr_Shutdown();
}

TEST_F(EventStoreTest, TroubleCodeEventsOpenAndCloseByCode)
{
    event_Store_Load();
    ASSERT_TRUE(eventmgr_Start_Diagnostic_Trouble_Code(0x0d3b, "unknown"));
    ASSERT_TRUE(eventmgr_Start_Diagnostic_Trouble_Code(0x0501, "vacuum open"));
    // A code without an active event stops nothing and returns false. The next call closes the
    // older of the two events, which shows that the choice goes by code and not by the latest
    // start.
    EXPECT_FALSE(eventmgr_Stop_Diagnostic_Trouble_Code(0x0777));
    EXPECT_TRUE(eventmgr_Stop_Diagnostic_Trouble_Code(0x0d3b));
    JsonTree events(eventmgr_Get_Recorded_Events());
    std::string text = print_json(events.get());
    EXPECT_NE(text.find(R"("EventType":"DiagnosticTroubleCode")"), std::string::npos);
    EXPECT_NE(text.find(R"("IsActive":false,"UUID")"), std::string::npos);
    // The stopped event has DurationSeconds after its Error object. The running one ends with that
    // object, hence the double brace in the last check. Codes are printed as four lowercase hex
    // digits with leading zeros.
    EXPECT_NE(text.find(R"("Error":{"Definition":"unknown","Code":"0x0d3b"},"DurationSeconds":0)"), std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("Error":{"Definition":"vacuum open","Code":"0x0501"}})"), std::string::npos) << text;
}

TEST_F(EventStoreTest, ImpactCarriesTheOperatorOnlyWhenKnown)
{
    event_Store_Load();
    // No reader is registered yet, so this record must end right after Details, without an
    // OperatorID.
    ASSERT_TRUE(eventmgr_Start_Impact_Detected(1500, 0, -20, false));
    eventmgr_Operator_Reader_Set([](char *text, size_t size) { snprintf(text, size, "op7"); });
    ASSERT_TRUE(eventmgr_Start_Impact_Detected(0, 0, 0, true));
    // A two-character identifier is expected to be left out of the record, while the
    // three-character "op7" above is kept.
    eventmgr_Operator_Reader_Set([](char *text, size_t size) { snprintf(text, size, "ab"); });
    ASSERT_TRUE(eventmgr_Start_Impact_Detected(0, 0, 0, true));
    // The registration is not tied to the fixture, so it is cleared here to keep it from reaching
    // later tests.
    eventmgr_Operator_Reader_Set(nullptr);
    JsonTree events(eventmgr_Get_Recorded_Events());
    std::string text = print_json(events.get());
    EXPECT_NE(text.find(R"("IsActive":true,"UUID")"), std::string::npos);
    EXPECT_NE(text.find(R"("Level":"Low","Details":{"X":"1500","Y":"0","Z":"-20"}})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("Level":"High","Details":{"X":"0","Y":"0","Z":"0"},"OperatorID":"op7"})"),
              std::string::npos);
    EXPECT_EQ(text.find("\"ab\""), std::string::npos);
    // Three impact events are active at this point, and one stop acts on all of them.
    EXPECT_EQ(eventmgr_Stop_Impact_Detected(), true);
}

TEST_F(EventStoreTest, ChargeEventRecordsPhasesTemperaturesAndTotal)
{
    event_Store_Load();
    ASSERT_TRUE(eventmgr_Start_Battery_Charge(true, 12, 2410, false));
    JsonTree active(event_List_Copy(EVENT_LIST_ACTIVE));
    std::string start = print_json(active->child);
    // Every phase and temperature key exists from the start with null, in this fixed order; the
    // updates then fill them in. A key that is still null at the end means that its value never
    // became known.
    EXPECT_NE(start.find(R"("ChargeCompleted":false,"CompletelyDischarged":true,"BatteryLevelStart":12,)"
                         R"("BatteryVoltageStart":2410,"AbsorptionPhaseAh":null,"AbsorptionPhaseEnd":null,)"
                         R"("BulkPhaseAh":null,"BulkPhaseEnd":null,"FinishPhaseAh":null,"FinishPhaseEnd":null,)"
                         R"("IdlePhaseAh":null,"IdlePhaseEnd":null,"TotalChargeAh":null,"Max":null,"Mean":null,)"
                         R"("Min":null,"MissingStartVoltage":false})"),
              std::string::npos)
        << start;

    EXPECT_TRUE(eventmgr_Update_Charge_Temperature(21.256f, 100.5f, -3.0f));
    // The saved phase is the one that just ended, so this call gives phase 0 its amount of 1 Ah
    // and its end time, while phase 1 begins.
    EXPECT_TRUE(eventmgr_Update_Charge_Phase(0, 1, 1));
    EXPECT_TRUE(eventmgr_Update_Charge_Phase(1, 30, 2));
    // Going from phase 2 to 4 is refused with a log entry, yet the call returns true because an
    // active event was found. The correct step to phase 3 afterwards still records the 40 Ah.
    EXPECT_TRUE(eventmgr_Update_Charge_Phase(2, 40, 4)); // skips a phase: nothing changes
    EXPECT_TRUE(log.contains(LOG_ERR, "Charge phases discontiguous. Information will be lost. This phase 4, "
                                      "saved phase 2, prev phase Ah 40"));
    EXPECT_TRUE(eventmgr_Update_Charge_Phase(2, 40, 3));
    EXPECT_TRUE(eventmgr_Stop_Battery_Charge(true, 98, 75, 2650));
    JsonTree events(eventmgr_Get_Recorded_Events());
    const json_Item_t *event = events->child;
    auto text_of = [&](const char *key) {
        const char *t = json_Get_String_Value(json_Get_Object_Item(event, key));
        return std::string(t != nullptr ? t : "<none>");
    };
    // Temperatures are text with a sign and two decimals, so 21.256 rounds to +21.26. The expected
    // "+100.50" has no C after it, unlike the shorter values.
    EXPECT_EQ(text_of("Mean"), "+21.26C");
    EXPECT_EQ(text_of("Max"), "+100.50");
    EXPECT_EQ(text_of("Min"), "-3.00C");
    // Only the length of the time text is checked; the unfinished phase below keeps its null.
    EXPECT_EQ(text_of("IdlePhaseEnd").size(), 20u);
    EXPECT_EQ(text_of("BulkPhaseEnd").size(), 20u);
    EXPECT_EQ(text_of("AbsorptionPhaseEnd").size(), 20u);
    EXPECT_TRUE(json_Is_Null(json_Get_Object_Item(event, "FinishPhaseEnd")));
    EXPECT_EQ(json_Get_Object_Item(event, "IdlePhaseAh")->int_value, 1);
    EXPECT_EQ(json_Get_Object_Item(event, "BulkPhaseAh")->int_value, 30);
    EXPECT_EQ(json_Get_Object_Item(event, "AbsorptionPhaseAh")->int_value, 40);
    EXPECT_TRUE(json_Is_Null(json_Get_Object_Item(event, "FinishPhaseAh")));
    // Phase 3 never ended, so its amount is missing and the total stays null even though the stop
    // passed 75.
    EXPECT_TRUE(json_Is_Null(json_Get_Object_Item(event, "TotalChargeAh"))) << "not every amount is known";
    EXPECT_EQ(json_Get_Object_Item(event, "BatteryVoltageStop")->int_value, 2650);
    EXPECT_TRUE(json_Is_True(json_Get_Object_Item(event, "ChargeCompleted")));
    EXPECT_EQ(json_Get_Object_Item(event, "BatteryLevel")->int_value, 98);
}

TEST_F(EventStoreTest, ChargeTotalIsWrittenWhenEveryPhaseAmountIsKnown)
{
    event_Store_Load();
    ASSERT_TRUE(eventmgr_Start_Battery_Charge(false, 50, 2500, false));
    // Ends phases 0 to 3 in turn with 10, 11, 12 and 13 Ah, which add up to the 46 given to the
    // stop. The last pass reports phase 4, which closes the finish phase.
    for (int phase = 0; phase < 4; ++phase) {
        eventmgr_Update_Charge_Phase(phase, 10 + phase, phase + 1);
    }
    ASSERT_TRUE(eventmgr_Stop_Battery_Charge(true, 100, 46, 2700));
    JsonTree events(eventmgr_Get_Recorded_Events());
    const json_Item_t *event = events->child;
    EXPECT_EQ(json_Get_Object_Item(event, "FinishPhaseAh")->int_value, 13);
    EXPECT_EQ(json_Get_Object_Item(event, "TotalChargeAh")->int_value, 46);
    std::string text = print_json(event);
    // The stop's values stand at the end of the record, although ChargeCompleted and TotalChargeAh
    // had earlier places when the event started. A reader must find them by key, not by position.
    EXPECT_NE(text.find(R"("BatteryVoltageStop":2700,"ChargeCompleted":true,"BatteryLevel":100,"TotalChargeAh":46})"),
              std::string::npos)
        << text;
}

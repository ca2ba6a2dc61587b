/*
 * Checks the event store from creation to deletion: key order, durations, the move from active to
 * main list, the files on disk, start-up after a power loss and the accounting of unsaved events.
 * The fixture tests drive event_Save_Step and event_Touch_Step by hand, moving time with
 * advance_s, so a result depends on which passes ran after which advance. They look at the store
 * through event_List_Copy, the served document, the files under a temporary board root, the log
 * and the notification count. The EventManagerThreads tests instead start the real threads through
 * eventmgr_Init and need real time to pass.
 */
#include "event_test_support.h"

#include "jsondoc.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <ctime>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

namespace {

// Follows the child and next links, so the keys come out in stored order and a comparison also
// fails on a changed order. A null object gives an empty vector.
std::vector<std::string> keys_of(const json_Item_t *object)
{
    std::vector<std::string> keys;
    for (const json_Item_t *item = object != nullptr ? object->child : nullptr; item != nullptr;
         item = item->next) {
        keys.push_back(item->key);
    }
    return keys;
}

JsonTree parse(const std::string &text)
{
    return JsonTree(json_Parse(text.c_str()));
}

// The returned tree stays with the test: the store copies properties, so one tree can serve
// several creations, as the cleaning properties do below.
JsonTree properties(const char *text)
{
    return JsonTree(json_Parse(text));
}

// Sets a file's modification time (board path).
void set_mtime(const TempBoardRoot &board, const char *path, time_t when)
{
    // Access and modification time are both set, with zero nanoseconds. A failing ASSERT leaves
    // only this helper; the calling test carries on with the old file time.
    timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, board.path(path).c_str(), times, 0), 0);
}

} // namespace

TEST_F(EventStoreTest, CreatedEventHasItsKeysInOrderAndNotifiesTheAgent)
{
    JsonTree props = properties(R"({"OperatorID":"anna",".debounce":true})");
    ASSERT_TRUE(event_Create("OperatorLog", props.get()));
    JsonTree list(event_List_Copy(EVENT_LIST_ACTIVE));
    ASSERT_EQ(json_Get_Array_Size(list.get()), 1);
    const json_Item_t *event = list->child;
    EXPECT_EQ(keys_of(event), (std::vector<std::string>{"EventType", "DateTimeStart", "IsActive", "UUID",
                                                         ".start", ".next_start", ".start_utc",
                                                         "OperatorID", ".debounce"}));
    // Both instants are stored as text, not as JSON numbers, and are equal until time has passed
    // for the event.
    EXPECT_STREQ(json_Get_String_Value(json_Get_Object_Item(event, ".start")), "1000000");
    EXPECT_STREQ(json_Get_String_Value(json_Get_Object_Item(event, ".next_start")), "1000000");
    // A UUID in its usual text form is 32 hex digits and 4 hyphens, 36 characters.
    EXPECT_EQ(std::strlen(event_UUID(event)), 36u);
    const char *start = json_Get_String_Value(json_Get_Object_Item(event, "DateTimeStart"));
    ASSERT_NE(start, nullptr);
    // The UTC form, such as 2021-03-04T05:06:07Z, is 20 characters long, so the Z stands at index
    // 19.
    EXPECT_EQ(std::strlen(start), 20u);
    EXPECT_EQ(start[19], 'Z');
    EXPECT_EQ(notifications(), 1);
    bool logged = false;
    // Only the start of the line is compared, because the rest of the event's text holds a UUID
    // that differs on each run.
    for (const LogRecord &record : log.records()) {
        logged |= record.priority == LOG_INFO && record.text.rfind("new event: {\"EventType\":\"OperatorLog\"", 0) == 0;
    }
    EXPECT_TRUE(logged);
}

TEST_F(EventStoreTest, EveryEventGetsItsOwnUuid)
{
    // The type is the same and the clock is not advanced between the two creations, so the ids
    // must differ without help from either.
    ASSERT_TRUE(event_Create("BatteryWatering", nullptr));
    std::string first = last_uuid();
    ASSERT_TRUE(event_Create("BatteryWatering", nullptr));
    EXPECT_NE(first, last_uuid());
}

TEST(EventTimeText, FollowsTheTimestampParameter)
{
    TempBoardRoot board;
    make_dirs(board.path("/mnt/data"));
    ASSERT_EQ(parameter_Init(), 0);
    char text[EVENT_TEXT_MAX];
    event_Time_Text(1614834367, text, sizeof text);
    EXPECT_STREQ(text, "2021-03-04T05:06:07Z");
    const char *saved = std::getenv("TZ");
    // The text is copied before setenv, since changing the variable may invalidate the pointer
    // that getenv returned.
    std::string saved_tz = saved != nullptr ? saved : "";
    // POSIX zone strings count westward, so "UTC-1" lies one hour east of UTC: 05:06:07Z becomes
    // 06:06:07+0100. The tzset call makes the C library take up the new zone.
    setenv("TZ", "UTC-1", 1);
    tzset();
    parameter_Set_EventTimestampFormatUTC(false);
    event_Time_Text(1614834367, text, sizeof text);
    EXPECT_STREQ(text, "2021-03-04T06:06:07+0100");
    // An unset TZ and an empty one mean different things, so a variable that was missing is
    // removed again and not set to "". Later tests in this process would otherwise run in the
    // changed zone.
    if (saved != nullptr) {
        setenv("TZ", saved_tz.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
    parameter_Deinit();
}

TEST_F(EventStoreTest, ServedDocumentHidesInternalKeysTemporaryAndShortCleaningEvents)
{
    // The load has to come before the creations: it reads the cleaning limits that decide how long
    // the Scrub event stays hidden.
    event_Store_Load(); // limits 5 and 28800 by default
    ASSERT_TRUE(event_Create("BatteryWatering", nullptr));
    JsonTree cleaning = properties(R"({".debounce":true})");
    ASSERT_TRUE(event_Create("Scrub", cleaning.get()));
    JsonTree temp = properties(R"({"BailPresses":1,".temp":true,".debounce":true})");
    ASSERT_TRUE(event_Create("PropelBlur", temp.get()));

    JsonTree doc = parse(served());
    // Three events are active but one is served: the Scrub event is younger than 5 s and the
    // PropelBlur event is marked ".temp".
    ASSERT_EQ(json_Get_Array_Size(doc.get()), 1);
    EXPECT_EQ(keys_of(doc->child), (std::vector<std::string>{"EventType", "DateTimeStart", "IsActive", "UUID"}));
    EXPECT_TRUE(json_Is_True(json_Get_Object_Item(doc->child, "IsActive")));

    // At exactly 5 s the Scrub event appears, so the lower limit is inclusive. The PropelBlur
    // event has the same age and stays hidden because of ".temp", which gives two events and not
    // three.
    advance_s(5);
    doc = parse(served());
    ASSERT_EQ(json_Get_Array_Size(doc.get()), 2);
    EXPECT_STREQ(json_Get_String_Value(json_Get_Object_Item(json_Get_Array_Item(doc.get(), 1), "EventType")),
                 "Scrub");
    EXPECT_EQ(keys_of(json_Get_Array_Item(doc.get(), 1)),
              (std::vector<std::string>{"EventType", "DateTimeStart", "IsActive", "UUID"}));
}

TEST_F(EventStoreTest, StopAddsDurationAndStopTimeAndNotifies)
{
    event_Store_Load();
    ASSERT_TRUE(event_Create("Sweep", nullptr));
    std::string id = last_uuid();
    // 7.6 s is chosen to show the rounding: the duration below is 8, where cutting off the
    // fraction would give 7.
    advance_s(7.6);
    JsonTree stop = properties(R"({"BatteryLevel":80})");
    EXPECT_TRUE(event_Stop(id.c_str(), stop.get()));
    EXPECT_FALSE(event_Stop(id.c_str(), stop.get())) << "no longer active";
    // No save pass has run since the stop, so the stopped event is still in the active list. The
    // second stop was refused for its inactive flag, not because the event had left the list.
    JsonTree list(event_List_Copy(EVENT_LIST_ACTIVE));
    const json_Item_t *event = list->child;
    EXPECT_EQ(keys_of(event), (std::vector<std::string>{"EventType", "DateTimeStart", "IsActive", "UUID",
                                                         ".start", ".next_start", ".start_utc",
                                                         "DurationSeconds", "DateTimeStop", "BatteryLevel"}));
    EXPECT_EQ(json_Get_Object_Item(event, "DurationSeconds")->int_value, 8);
    EXPECT_FALSE(json_Is_True(json_Get_Object_Item(event, "IsActive")));
    // One announcement for the creation and one for the stop; the refused second stop sends none.
    EXPECT_EQ(notifications(), 2);
}

TEST_F(EventStoreTest, CleaningEventOutsideTheLimitsIsDeletedAtItsStop)
{
    event_Store_Load();
    JsonTree cleaning = properties(R"({".debounce":true})");
    ASSERT_TRUE(event_Create("Scrub", cleaning.get()));
    std::string id = last_uuid();
    // 3 s is under the lower limit of 5 s. The stop then returns false although the event was
    // found, and the event is gone from the active list at once, without a save pass.
    advance_s(3);
    EXPECT_FALSE(event_Stop(id.c_str(), nullptr));
    EXPECT_TRUE(log.contains(LOG_INFO, "Removing event, duration too short <" + id + ">"));
    JsonTree list(event_List_Copy(EVENT_LIST_ACTIVE));
    EXPECT_EQ(json_Get_Array_Size(list.get()), 0);
    EXPECT_EQ(notifications(), 2) << "creation and deletion";

    ASSERT_TRUE(event_Create("Scrub", cleaning.get()));
    id = last_uuid();
    // One second over the upper limit of 28800 s, so the same path deletes the event for the
    // opposite reason.
    advance_s(28801);
    EXPECT_FALSE(event_Stop(id.c_str(), nullptr));
    EXPECT_TRUE(log.contains(LOG_INFO, "Removing event, duration too long <" + id + ">"));
}

// The timeline in seconds: start 0, soft stop 20, resume 25, soft stop 45, final stop 60. The
// event ends at 45, its last soft stop, so DurationSeconds is 45; RealDuration also leaves out the
// 5 s pause and is 40. The 15 s after the last soft stop count in neither.
TEST_F(EventStoreTest, SoftStopResumeAndStopAtTheLastSoftStop)
{
    event_Store_Load();
    JsonTree start = properties(R"({"BailPresses":1,".debounce":true})");
    ASSERT_TRUE(event_Create("ScrubBlur", start.get()));
    std::string id = last_uuid();
    advance_s(20);
    JsonTree level = properties(R"({"BatteryLevel":70})");
    ASSERT_TRUE(event_Soft_Stop(id.c_str(), level.get()));
    EXPECT_TRUE(event_Scrub_Paused());
    advance_s(5);
    ASSERT_TRUE(event_Resume(id.c_str(), nullptr));
    EXPECT_FALSE(event_Scrub_Paused());
    advance_s(20);
    JsonTree level2 = properties(R"({"BatteryLevel":60})");
    ASSERT_TRUE(event_Soft_Stop(id.c_str(), level2.get()));
    JsonTree list(event_List_Copy(EVENT_LIST_ACTIVE));
    // Copied into a string because the list is replaced further down, which frees the tree that
    // owns this text.
    std::string epoch = json_Get_String_Value(json_Get_Object_Item(list->child, ".soft_stop_epoch"));
    advance_s(15);
    EXPECT_TRUE(event_Stop_Softstop(id.c_str(), nullptr));
    EXPECT_FALSE(event_Scrub_Paused());

    list.reset(event_List_Copy(EVENT_LIST_ACTIVE));
    const json_Item_t *event = list->child;
    EXPECT_EQ(json_Get_Object_Item(event, "DurationSeconds")->int_value, 45);
    EXPECT_EQ(json_Get_Object_Item(event, "RealDuration")->int_value, 40);
    // The count began at 1 and no properties passed after the start name it, so the store itself
    // raised it during the pause and resume steps.
    EXPECT_EQ(json_Get_Object_Item(event, "BailPresses")->int_value, 2);
    // Properties of a later step replace earlier ones: 60 from the second soft stop stands in
    // place of 70 from the first.
    EXPECT_EQ(json_Get_Object_Item(event, "BatteryLevel")->int_value, 60);
    EXPECT_STREQ(json_Get_String_Value(json_Get_Object_Item(event, "DateTimeStop")), epoch.c_str());
}

TEST_F(EventStoreTest, StoppedEventMovesToTheMainFileAndFilesAreWrittenOncePerSecond)
{
    event_Store_Load();
    ASSERT_TRUE(event_Create("BatteryWatering", nullptr));
    std::string id = last_uuid();
    // The first pass after the load writes at once; the limit of one write a second counts from
    // here.
    event_Save_Step();
    std::string active_file = board.read(EVENT_ACTIVE_FILE);
    EXPECT_NE(active_file.find(id), std::string::npos);
    EXPECT_EQ(active_file.find(' '), std::string::npos) << "compact text";

    // A change within the same second waits for the next second.
    ASSERT_TRUE(event_Stop(id.c_str(), nullptr));
    event_Save_Step();
    EXPECT_NE(board.read(EVENT_ACTIVE_FILE).find("\"IsActive\":true"), std::string::npos);
    advance_s(1);
    event_Save_Step();
    EXPECT_NE(board.read(EVENT_ACTIVE_FILE).find("\"IsActive\":false"), std::string::npos);

    for (int i = 0; i < 30; ++i) { // 3 s of passes
        advance_s(0.1);
        event_Save_Step();
    }
    // The move to the main list changes both lists again, and that change may fall in a second
    // that already had its write. One more second makes the next write due, so both files can be
    // compared.
    advance_s(1);
    event_Save_Step();
    EXPECT_EQ(board.read(EVENT_ACTIVE_FILE), "[]");
    JsonTree main(jsondoc_Load(EVENT_MAIN_FILE));
    ASSERT_EQ(json_Get_Array_Size(main.get()), 1);
    EXPECT_STREQ(event_UUID(main->child), id.c_str());
}

TEST_F(EventStoreTest, FailedWriteIsRetriedAtTheNextPass)
{
    event_Store_Load();
    // A directory under the temporary file's name blocks the write even for root, whom file
    // permissions would not stop.
    make_dirs(board.path(std::string(EVENT_ACTIVE_FILE) + ".tmp")); // the write cannot create it
    ASSERT_TRUE(event_Create("BatteryWatering", nullptr));
    event_Save_Step();
    EXPECT_FALSE(board.exists(EVENT_ACTIVE_FILE));
    EXPECT_TRUE(event_Store_Dirty());
    remove_tree(board.path(std::string(EVENT_ACTIVE_FILE) + ".tmp"));
    // Nothing in the store changes between the two passes, so the second write can only come from
    // the dirty flag that the failed one left set.
    advance_s(1);
    event_Save_Step();
    EXPECT_NE(board.read(EVENT_ACTIVE_FILE).find(last_uuid()), std::string::npos);
    EXPECT_FALSE(event_Store_Dirty());
}

TEST_F(EventStoreTest, DeleteOnlyInactiveEventsAndNotify)
{
    event_Store_Load();
    ASSERT_TRUE(event_Create("BatteryWatering", nullptr));
    std::string id = last_uuid();
    EXPECT_FALSE(eventmgr_Delete_Event(id.c_str()));
    EXPECT_TRUE(log.contains(LOG_INFO, "cannot delete event ID '" + id + "' in active list, event is active"));
    EXPECT_FALSE(eventmgr_Delete_Event("no-such-uuid"));
    EXPECT_TRUE(log.contains(LOG_INFO, "event_Delete: no such event 'no-such-uuid'"));

    ASSERT_TRUE(event_Stop(id.c_str(), nullptr));
    // With 3 s gone the move step is due, so the pass puts the stopped event in the main list. The
    // pass one second later makes sure that the main file holds it.
    advance_s(3);
    event_Save_Step(); // writes and moves to the main list
    advance_s(1);
    event_Save_Step();
    ASSERT_NE(board.read(EVENT_MAIN_FILE).find(id), std::string::npos);
    // Counted just before the deletion, so that the announcements of the creation and the stop do
    // not matter.
    int before = notifications();
    EXPECT_TRUE(eventmgr_Delete_Event(id.c_str()));
    EXPECT_TRUE(log.contains(LOG_INFO, "deleted event ID '" + id + "' in main events"));
    EXPECT_EQ(notifications(), before + 1);
    advance_s(1);
    event_Save_Step();
    EXPECT_EQ(board.read(EVENT_MAIN_FILE), "[]");
}

TEST_F(EventStoreTest, MainListKeepsTenThousandEventsEvictingTheOldest)
{
    std::string text = "[";
    // Fills the main file to its limit of 10000 with old-0 to old-9999, so a single further event
    // must push one out.
    for (int i = 0; i < EVENT_MAIN_LIST_MAX; ++i) {
        text += std::string(i > 0 ? "," : "") + R"({"EventType":"Sweep","IsActive":false,"UUID":"old-)" +
                std::to_string(i) + "\"}";
    }
    board.write(EVENT_MAIN_FILE, text + "]");
    event_Store_Load();
    ASSERT_TRUE(event_Create("BatteryWatering", nullptr));
    std::string id = last_uuid();
    ASSERT_TRUE(event_Stop(id.c_str(), nullptr));
    // No clock advance is needed: the first save pass after the load already runs the move step.
    event_Save_Step();
    JsonTree main(event_List_Copy(EVENT_LIST_MAIN));
    ASSERT_EQ(json_Get_Array_Size(main.get()), EVENT_MAIN_LIST_MAX);
    // With old-0 evicted, old-1 is first and the new event takes index 9999: the size stays the
    // same and the order is kept.
    EXPECT_STREQ(event_UUID(main->child), "old-1");
    EXPECT_STREQ(event_UUID(json_Get_Array_Item(main.get(), EVENT_MAIN_LIST_MAX - 1)), id.c_str());
    EXPECT_TRUE(log.contains(LOG_DEBUG, "Event list full so deleted event ID 'old-0' to make room"));
}

TEST_F(EventStoreTest, ActiveEventsFoundInTheMainFileGoBackToTheActiveList)
{
    board.write(EVENT_MAIN_FILE, R"([{"EventType":"Sweep","IsActive":false,"UUID":"a"},)"
                                 R"({"EventType":"Sweep","IsActive":true,"UUID":"b",".start_utc":"0"}])");
    // Event "b" must come back still running. The closing at the file's time applies to events of
    // the active file, not to those found in the main file.
    event_Store_Load();
    JsonTree active(event_List_Copy(EVENT_LIST_ACTIVE));
    JsonTree main(event_List_Copy(EVENT_LIST_MAIN));
    EXPECT_EQ(json_Get_Array_Size(main.get()), 1);
    ASSERT_EQ(json_Get_Array_Size(active.get()), 1);
    EXPECT_STREQ(event_UUID(active->child), "b");
    EXPECT_TRUE(event_Is_Active(active->child));
    EXPECT_TRUE(log.contains(LOG_WARNING,
                             "Events list contained <1> active events that have been transfered to active_list"));
}

// Power-loss closing at start-up, from an active file written beforehand.
struct PowerLossCase {
    // Becomes part of the test's name, for which GoogleTest takes only letters, digits and
    // underscores.
    const char *name;
    // Pasted straight after the last member of the JSON object, so a text that is not empty has to
    // begin with a comma.
    const char *extra;     // members added to the event
    long ran_seconds;      // modification time minus start
    // Whether the event is still in the list after the load. When false, the duration below is not
    // looked at.
    bool kept;
    int duration;
};

class EventPowerLossTest : public EventStoreTest, public ::testing::WithParamInterface<PowerLossCase> {};

// The duration is the file's time less ".start_utc", held between 0 and 86400: -50 s gives 0 and
// 90000 s gives 86400. Cleaning events must also meet their own limits, so 3 s (under 5) and 90000
// s (over 28800) delete them.
TEST_P(EventPowerLossTest, ClosesEventsAtTheActiveFilesTime)
{
    const PowerLossCase &c = GetParam();
    time_t start = 1700000000;
    board.write(EVENT_ACTIVE_FILE, std::string(R"([{"EventType":"Scrub","DateTimeStart":"x","IsActive":true,)") +
                                       R"("UUID":"u1",".start":"5000",".next_start":"5000",".start_utc":")" +
                                       std::to_string(start) + "\"" + c.extra + "}]");
    set_mtime(board, EVENT_ACTIVE_FILE, start + c.ran_seconds);
    event_Store_Load();
    JsonTree active(event_List_Copy(EVENT_LIST_ACTIVE));
    ASSERT_EQ(json_Get_Array_Size(active.get()), c.kept ? 1 : 0);
    if (c.kept) {
        const json_Item_t *event = active->child;
        EXPECT_FALSE(event_Is_Active(event));
        EXPECT_EQ(json_Get_Object_Item(event, "DurationSeconds")->int_value, c.duration);
        char stop[EVENT_TEXT_MAX];
        // The stop time is the file's time even where the duration was limited: after 90000 s the
        // text lies 90000 s past the start while DurationSeconds says 86400.
        event_Time_Text(start + c.ran_seconds, stop, sizeof stop);
        EXPECT_STREQ(json_Get_String_Value(json_Get_Object_Item(event, "DateTimeStop")), stop);
    }
    // Closing events at start-up is not announced, unlike an ordinary stop.
    EXPECT_EQ(notifications(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EventPowerLossTest,
    ::testing::Values(PowerLossCase{"Plain", "", 100, true, 100},
                      PowerLossCase{"Cleaning", R"(,".debounce":true)", 100, true, 100},
                      PowerLossCase{"StartAfterTheFile", "", -50, true, 0},
                      PowerLossCase{"LongerThanADay", "", 90000, true, 86400},
                      PowerLossCase{"CleaningLongerThanADay", R"(,".debounce":true)", 90000, false, 0},
                      PowerLossCase{"CleaningTooShort", R"(,".debounce":true)", 3, false, 0}),
    [](const ::testing::TestParamInfo<PowerLossCase> &info) { return std::string(info.param.name); });

// A real process with a running event is killed; the next start closes the event at the time of
// the active file.
TEST_F(EventStoreTest, EventOfAKilledProcessIsClosedAtTheActiveFilesTime)
{
    // The child sends one byte after its save pass, so the parent kills it only when the event has
    // had its chance to reach the file.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        event_Store_Load();
        bool ok = event_Create("BatteryWatering", nullptr);
        event_Save_Step();
        char byte = ok ? 'y' : 'n';
        if (write(ready[1], &byte, 1) != 1) {
            _exit(2);
        }
        for (;;) {
            pause();
        }
    }
    // Without this the parent would hold a write end itself, and the read below would block
    // forever if the child died before writing.
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    EXPECT_EQ(byte, 'y');
    // SIGKILL cannot be caught, so no exit handler or shutdown code runs in the child, as with a
    // power loss.
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    JsonTree file(jsondoc_Load(EVENT_ACTIVE_FILE));
    ASSERT_EQ(json_Get_Array_Size(file.get()), 1);
    ASSERT_TRUE(event_Is_Active(file->child));
    // The start is read back from the file and the file's time set 100 s after it, so the expected
    // duration does not depend on how long the test took.
    long start = std::strtol(json_Get_String_Value(json_Get_Object_Item(file->child, ".start_utc")), nullptr, 10);
    set_mtime(board, EVENT_ACTIVE_FILE, start + 100);

    event_Store_Load();
    JsonTree active(event_List_Copy(EVENT_LIST_ACTIVE));
    ASSERT_EQ(json_Get_Array_Size(active.get()), 1);
    EXPECT_FALSE(event_Is_Active(active->child));
    EXPECT_EQ(json_Get_Object_Item(active->child, "DurationSeconds")->int_value, 100);
    advance_s(3);
    event_Save_Step();
    advance_s(1);
    event_Save_Step();
    JsonTree main(jsondoc_Load(EVENT_MAIN_FILE));
    ASSERT_EQ(json_Get_Array_Size(main.get()), 1);
    EXPECT_EQ(json_Get_Object_Item(main->child, "DurationSeconds")->int_value, 100);
}

TEST_F(EventStoreTest, TouchKeepsTheFilesTimesWhileEventsRun)
{
    event_Store_Load();
    ASSERT_TRUE(event_Create("BatteryWatering", nullptr));
    event_Save_Step();
    // An old time makes any touch visible. The first touch pass with a running event acts at once;
    // the 60 s count from there.
    set_mtime(board, EVENT_ACTIVE_FILE, 1000);
    event_Touch_Step();
    struct stat info {};
    ASSERT_EQ(stat(board.path(EVENT_ACTIVE_FILE).c_str(), &info), 0);
    EXPECT_GT(info.st_mtime, 1000);
    set_mtime(board, EVENT_ACTIVE_FILE, 1000);
    advance_s(59);
    event_Touch_Step();
    ASSERT_EQ(stat(board.path(EVENT_ACTIVE_FILE).c_str(), &info), 0);
    EXPECT_EQ(info.st_mtime, 1000) << "not before 60 s";
}

TEST(EventStoreBeforeInit, WebServiceRequestsDoNotCrashOrBlock)
{
    // Neither parameter_Init nor event_Store_Load is called here: an early request must get an
    // empty array and a refused deletion, not a null pointer.
    TempBoardRoot board;
    make_dirs(board.path("/mnt/data"));
    JsonTree events(eventmgr_Get_Recorded_Events());
    ASSERT_NE(events, nullptr);
    EXPECT_EQ(json_Get_Array_Size(events.get()), 0);
    EXPECT_FALSE(eventmgr_Delete_Event("x"));
}

// Wake-ups of this process's event store threads so far: the voluntary context switches of the
// threads named event_save, event_touch and event_blur (each sleep ends one). The involuntary ones
// are other programs taking the core from a running thread, which a busy machine does at will.
std::string proc_text(const std::string &path)
{
    // Read as a stream to its end, because files in /proc report a size of 0. A thread that ended
    // in the meantime leaves no file, which gives an empty text.
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

long store_thread_wakes()
{
    long total = 0;
    DIR *tasks = opendir("/proc/self/task");
    for (dirent *task = tasks != nullptr ? readdir(tasks) : nullptr; task != nullptr; task = readdir(tasks)) {
        std::string folder = std::string("/proc/self/task/") + task->d_name;
        if (task->d_name[0] == '.' || proc_text(folder + "/comm").rfind("event_", 0) != 0) {
            continue;
        }
        std::string status = proc_text(folder + "/status");
        // The leading line break matters: without it the search would also match inside
        // "nonvoluntary_ctxt_switches:".
        const std::string key = "\nvoluntary_ctxt_switches:";
        size_t at = status.find(key);
        if (at != std::string::npos) {
            total += std::atol(status.c_str() + at + key.size());
        }
    }
    if (tasks != nullptr) {
        closedir(tasks);
    }
    return total;
}

// Waits (bounded) until the active file holds the text; inotify tells of every atomic save.
bool await_active_file(const TempBoardRoot &board, const std::string &text)
{
    // The watch is set before the first look at the file, so a save that lands between a look and
    // the poll still wakes the poll.
    int watch = inotify_init1(IN_CLOEXEC);
    inotify_add_watch(watch, board.path("/mnt/data").c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    bool found = false;
    // At most 100 rounds of up to 100 ms each, so the wait ends after about 10 s even if the text
    // never comes.
    for (int i = 0; i < 100 && !(found = board.read(EVENT_ACTIVE_FILE).find(text) != std::string::npos); ++i) {
        pollfd p{watch, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char events[4096];
            // Which events came does not matter; reading them empties the queue, so that the next
            // poll sleeps again and does not return at once.
            ssize_t ignored = read(watch, events, sizeof events);
            (void)ignored;
        }
    }
    close(watch);
    return found;
}

// The real threads on the real clock sleep until the store changes or a pass is due: a new event
// reaches the file without any polling, and then, with an event running (touched every 60 s, blur
// pass every 10 s) and nothing changing, the three threads wake at most for the move step that
// runs every 3 s, a save, a touch or blur pass falling into the second, or a spurious wake-up of
// the condition variable (a 100 ms poll would wake them 30 times a second). The board is on a
// tmpfs: a save's waits for a busy disk (its syncs) count as the saving thread's voluntary
// switches too, three to five of them per save on a machine loaded with other test runs.
TEST(EventManagerThreads, SleepUntilTheStoreChanges)
{
    TempBoardRoot board("/dev/shm");
    make_dirs(board.path("/mnt/data"));
    ASSERT_EQ(parameter_Init(), 0);
    eventmgr_Init();
    ASSERT_TRUE(eventmgr_Start_Battery_Watering());
    EXPECT_TRUE(await_active_file(board, "\"EventType\":\"BatteryWatering\""));
    // Counted only after the event is in the file, so that the wake-ups caused by its creation are
    // mostly past.
    long before = store_thread_wakes();
    usleep(1000000);
    EXPECT_LE(store_thread_wakes() - before, 6);
    eventmgr_Shutdown();
    parameter_Deinit();
}

// A process may end through exit while the store's threads sleep (with events or none): the exit
// finishes, it does not wait for the sleepers.
TEST(EventManagerThreads, ProcessEndsWhileTheThreadsSleep)
{
    TempBoardRoot board;
    make_dirs(board.path("/mnt/data"));
    for (bool with_event : {false, true}) {
        int ended[2];
        // The child never writes to this pipe. It keeps the write end open until it ends, and the
        // hang-up is the signal that the parent polls for.
        ASSERT_EQ(pipe2(ended, O_CLOEXEC), 0);
        pid_t child = fork();
        if (child == 0) {
            close(ended[0]);
            if (parameter_Init() != 0) {
                _exit(3);
            }
            eventmgr_Init();
            if (with_event && !eventmgr_Start_Battery_Watering()) {
                _exit(4);
            }
            usleep(200000); // the threads asleep
            // Unlike _exit, this runs the exit handlers and static destructors while the threads
            // still sleep, which is where an exit could hang.
            std::exit(0);
        }
        // The parent's own write end must go first, or the pipe would never hang up and every run
        // would last the full 20 s.
        close(ended[1]);
        pollfd p{ended[0], POLLIN, 0};
        bool gone = poll(&p, 1, 20000) == 1; // the write end closes when the child is gone
        close(ended[0]);
        // A child that hangs is killed so that waitpid below returns; the test then fails on
        // "gone" and does not block.
        if (!gone) {
            kill(child, SIGKILL);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(gone) << (with_event ? "with an event" : "without events");
        // The raw wait status is printed: a child that ended with code 3, for a failed
        // parameter_Init, shows as 768 (3 times 256).
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

// The real threads on the real clock: the save thread writes the new event before shutdown ends.
TEST(EventManagerThreads, ShutdownFinishesPendingWrites)
{
    TempBoardRoot board;
    make_dirs(board.path("/mnt/data"));
    ASSERT_EQ(parameter_Init(), 0);
    eventmgr_Init();
    ASSERT_TRUE(eventmgr_Start_Battery_Watering());
    // There is no wait after the creation, so shutdown may begin before the save thread has
    // written; it must not return until the event is in the file.
    eventmgr_Shutdown();
    EXPECT_NE(board.read(EVENT_ACTIVE_FILE).find("\"EventType\":\"BatteryWatering\""), std::string::npos);
    parameter_Deinit();
}

// Events that the files cannot take (here their folder is gone, as a full partition refuses them):
// the save pass tells it once, then once a minute; the count and its cause wait in /tmp for an
// orderly end or the next start, which tell them in one line; a save that works again says so.
TEST_F(EventStoreTest, EventsThatCannotBeStoredAreCountedAndTold)
{
    make_dirs(board.path("/tmp"));
    remove_tree(board.path("/mnt/data"));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(event_Create("BatteryWatering", nullptr));
    }
    // One pass a second, each failing. The first failure is told in second 1 and the repeats in
    // seconds 61 and 121; the next would be due in second 181, past the end of the loop.
    for (int second = 0; second < 130; ++second) {
        advance_s(1);
        event_Save_Step();
    }
    int first_lines = 0;
    int later_lines = 0;
    for (const LogRecord &record : log.records()) {
        first_lines += record.text == "event files not saved: No such file or directory";
        later_lines += record.text.rfind("event files still not saved: ", 0) == 0 &&
                       record.text.find(" failures since the first, last No such file or directory") != std::string::npos;
    }
    EXPECT_EQ(first_lines, 1);
    EXPECT_EQ(later_lines, 2); // a minute and two minutes after the first
    EXPECT_EQ(event_Store_Unsaved_Events(), 3u);
    // The record holds the number of events and then the errno of the last failure: 3 events, and
    // 2 for ENOENT, "No such file or directory".
    EXPECT_EQ(board.read("/tmp/events_not_stored"), "3 2\n");

    // An orderly end tells them, and the next start does not again.
    event_Store_Report_Unsaved();
    EXPECT_TRUE(log.contains(LOG_ERR, "3 events not stored: No such file or directory"));
    EXPECT_FALSE(board.exists("/tmp/events_not_stored"));

    // Space returns: the next pass stores the lists and says so; nothing is missing any more.
    make_dirs(board.path("/mnt/data"));
    // The three events are still in memory after the report, so this pass can store them and bring
    // the count to 0. The 130 failed saves are the 130 passes of the loop above.
    advance_s(1);
    event_Save_Step();
    EXPECT_TRUE(log.contains(LOG_NOTICE, "event files saved again after 130 failed saves"));
    EXPECT_EQ(event_Store_Unsaved_Events(), 0u);
    EXPECT_NE(board.read(EVENT_ACTIVE_FILE).find("BatteryWatering"), std::string::npos);
}

// A start after a run that was killed while its events could not be stored says how many went.
TEST_F(EventStoreTest, TheNextStartTellsTheEventsARunCouldNotStore)
{
    // 28 is ENOSPC on Linux, which the log line spells out as "No space left on device".
    board.write("/tmp/events_not_stored", "6 28\n");
    event_Store_Load();
    EXPECT_TRUE(log.contains(LOG_ERR, "6 events made before this start were not stored: No space left on device"));
    EXPECT_FALSE(board.exists("/tmp/events_not_stored"));
    log.clear();
    // Freeing clears the store's state, so the second load behaves like a fresh start. It must log
    // nothing at all, since the first one removed the record.
    event_Store_Free();
    event_Store_Load();
    EXPECT_EQ(log.texts(), std::vector<std::string>{});
}

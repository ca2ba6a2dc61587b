/*
 * Events are JSON objects held in two arrays in memory, each with its own mutex, dirty flag and
 * file. A new event enters the active list; stopping it only marks it inactive, and a later save
 * pass moves it to the main list. Changes set a dirty flag, which wakes the threads that run the
 * save and touch passes. When both list mutexes are needed, the active one is taken first, then
 * the main one, then the wake mutex. Loading replaces both lists and closes events that the
 * previous run left active, using the active file's modification time as the stop time.
 */
#include "event.h"

#include "boardroot.h"
#include "clock.h"
#include "filesave.h"
#include "hooks.h"
#include "jsondoc.h"
#include "log.h"
#include "parameter_accessors.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

namespace {

// The store's threads sleep on this until a change or their next due pass: a count of changes
// under its own mutex (taken last, after either list mutex). The condition variable is never
// destroyed: the process may end through exit while the threads sleep on it, and destroying a
// condition variable that threads wait on blocks until they are gone.
std::mutex wake_mutex;
std::condition_variable &wake_up = *new std::condition_variable;
uint64_t changes = 0;

void store_changed()
{
    {
        // The count grows under the same mutex that the waiters hold while they test it, so a
        // change made between a waiter's test and its sleep still wakes it.
        std::lock_guard<std::mutex> lock(wake_mutex);
        ++changes;
    }
    wake_up.notify_all();
}

// A list's dirty flag: setting it wakes the store's threads, so a change is written (and a new
// running event touched) without their polling for it.
class DirtyFlag {
public:
    DirtyFlag &operator=(bool dirty)
    {
        // The flag is stored before the wake-up, so a thread that wakes sees the new value.
        flag_.store(dirty);
        if (dirty) {
            store_changed();
        }
        return *this;
    }
    operator bool() const { return flag_.load(); }

private:
    std::atomic<bool> flag_{false};
};

// Where both list mutexes are held, this one is locked first; the opposite order in new code could
// deadlock against the load and move passes.
std::mutex active_mutex; // the active list and active_dirty
std::mutex main_mutex;   // the main list and main_dirty
json_Item_t *active_list = nullptr;
json_Item_t *main_list = nullptr;
DirtyFlag active_dirty;
DirtyFlag main_dirty;
// True between a soft stop and the resume or stop of a ScrubBlur event. It is atomic because
// event_Scrub_Paused reads it without the list mutex.
std::atomic<bool> scrub_paused{false};
// The duration limits are in seconds and both ends are inclusive. These values hold until
// event_Store_Load replaces them with the parameters.
std::atomic<int32_t> debounce_limit{5};
std::atomic<int32_t> max_limit{28800};

// Events created that the files may not hold yet: counted at each creation, and taken off by a save
// pass that wrote both lists (the ones counted before it began). While the files cannot be
// written, the count and its cause are kept in a record in /tmp, which outlives the program (not
// the board), so that the next start can say how many events went.
std::atomic<uint64_t> unsaved_events{0};
std::atomic<int> save_error{0};   // the cause of the newest failed write
uint64_t recorded_unsaved = 0;    // the count in the record (save pass only)
filesave_Log &save_log = *new filesave_Log("event files");
constexpr const char *LOST_EVENTS_RECORD = "/tmp/events_not_stored";

// Puts the count and cause into the record, or removes it when the count is 0 (save pass only).
void record_unsaved(uint64_t count, int error)
{
    // An unchanged count leaves the record as it is, even if the cause differs, so a long failure
    // without new events does not rewrite the file at each pass.
    if (count == recorded_unsaved) {
        return;
    }
    const std::string path = boardroot_Path(LOST_EVENTS_RECORD);
    if (count == 0) {
        unlink(path.c_str());
    } else {
        const std::string text = std::to_string(count) + " " + std::to_string(error) + "\n";
        filesave_Replace(path, text.data(), text.size(), 0600);
    }
    recorded_unsaved = count;
}

// At start: the record a previous run left says how many events it could not store.
void report_lost_before_start()
{
    const std::string path = boardroot_Path(LOST_EVENTS_RECORD);
    // A symbolic link at this path makes the open fail, and a FIFO there cannot hold up the start.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return;
    }
    // The zero fill and the read of one byte less than the size keep the text terminated for
    // sscanf.
    char text[64] = {};
    ssize_t length = read(fd, text, sizeof text - 1);
    close(fd);
    // Removed before it is parsed, so a record is reported at most once and an unreadable one does
    // not stay behind.
    unlink(path.c_str());
    unsigned long long count = 0;
    int error = 0;
    if (length > 0 && std::sscanf(text, "%llu %d", &count, &error) == 2 && count > 0) {
        char cause[128];
        log_Syslog(LOG_ERR, "%llu events made before this start were not stored: %s", count,
                   strerror_r(error, cause, sizeof cause));
    }
}

// Instants of the passes, whole monotonic seconds; only the save and touch passes use them.
int64_t last_write = 0;
int64_t last_move = 0;
int64_t last_touch = 0;

constexpr uint64_t NS_PER_SEC = 1000000000ull;

int64_t now_ms()
{
    return static_cast<int64_t>(clock_Monotonic_ns() / 1000000ull);
}

int64_t now_whole_seconds()
{
    return static_cast<int64_t>(clock_Monotonic_ns() / NS_PER_SEC);
}

// Whole seconds, plus one when more than half a second has passed.
int64_t now_seconds()
{
    uint64_t ns = clock_Monotonic_ns();
    // Exactly half a second rounds up too, which matches sec_of: a clock at 7.5 s gives 8, and so
    // does sec_of(7500). Differences between the two are therefore taken on the same rounding.
    return static_cast<int64_t>(ns / NS_PER_SEC) + (ns % NS_PER_SEC > 499999999ull ? 1 : 0);
}

// Milliseconds to seconds, nearest, halves away from zero.
int64_t sec_of(int64_t ms)
{
    // Examples: 1499 gives 1, 1500 gives 2, and -1500 gives -2. The negative branch rounds the
    // positive value and negates it, because integer division truncates toward zero.
    return ms >= 0 ? (ms + 500) / 1000 : -((-ms + 500) / 1000);
}

// A decimal text member (".start" and its kind) as a number; false when missing or not text.
bool decimal_member(const json_Item_t *event, const char *key, int64_t *value)
{
    const char *text = json_Get_String_Value(json_Get_Object_Item_Case_Sensitive(event, key));
    if (text == nullptr) {
        return false;
    }
    *value = std::strtoll(text, nullptr, 10);
    // The number itself is not checked: a text that does not begin with one yields 0 and still
    // counts as present.
    return true;
}

std::string decimal_text(int64_t value)
{
    // The longest int64_t takes 20 characters with its sign, so 32 bytes cannot truncate it.
    char text[32];
    std::snprintf(text, sizeof text, "%" PRId64, value);
    return text;
}

// Puts the item in the place of the member of that key, or adds it at the end. False (item freed)
// when it cannot be stored.
bool set_member(json_Item_t *event, const char *key, json_Item_t *item)
{
    // Callers pass the result of a create call directly, so a failed allocation arrives here as
    // null and the old member stays in place.
    if (item == nullptr) {
        return false;
    }
    if (json_Get_Object_Item_Case_Sensitive(event, key) != nullptr) {
        json_Replace_Item_In_Object_Case_Sensitive(event, key, item);
        return true;
    }
    json_Add_Item_To_Object(event, key, item);
    // A key that is still null shows that the object did not take the item, so it still belongs to
    // this function and has to be freed here.
    if (item->key == nullptr) {
        json_Delete(item);
        return false;
    }
    return true;
}

// Every given property replaces its key: the old member goes, a copy is added at the end.
void replace_properties(json_Item_t *event, const json_Item_t *properties, const char *who)
{
    if (properties == nullptr) {
        return;
    }
    // Copies are stored, so the caller keeps ownership of the properties. If a key occurs twice
    // among them, the later one wins, since it removes the copy just added.
    for (const json_Item_t *p = properties->child; p != nullptr; p = p->next) {
        json_Delete_Item_From_Object(event, p->key);
        json_Item_t *copy = json_Duplicate(p, 1);
        json_Add_Item_To_Object(event, p->key, copy);
        // A failed copy is only logged: by then the old member is gone, and the event goes on
        // without that property.
        if (copy == nullptr || copy->key == nullptr) {
            json_Delete(copy);
            log_Syslog(LOG_ERR, "%s: Could not add property '%s'", who, p->key);
        }
    }
}

// The first active event of the list with this UUID. List mutex held.
json_Item_t *find_active(json_Item_t *list, const char *uuid)
{
    if (list == nullptr || uuid == nullptr) {
        return nullptr;
    }
    for (json_Item_t *event = list->child; event != nullptr; event = event->next) {
        const char *id = event_UUID(event);
        // The active test matters because a stopped event stays in the active list until the next
        // move pass. Without it, a second stop of the same UUID would add the stop members again.
        if (id != nullptr && std::strcmp(id, uuid) == 0 && event_Is_Active(event)) {
            return event;
        }
    }
    return nullptr;
}

// The first event of the list with this UUID, active or not. List mutex held.
json_Item_t *find_any(json_Item_t *list, const char *uuid)
{
    if (list == nullptr || uuid == nullptr) {
        return nullptr;
    }
    for (json_Item_t *event = list->child; event != nullptr; event = event->next) {
        const char *id = event_UUID(event);
        // Unlike find_active, this also finds stopped events, which are the ones delete_inactive
        // may remove.
        if (id != nullptr && std::strcmp(id, uuid) == 0) {
            return event;
        }
    }
    return nullptr;
}

std::string event_text(const json_Item_t *event)
{
    char *text = json_Print_Unformatted(event);
    // A failed print becomes an empty string, so the log calls always receive valid text.
    std::string result = text != nullptr ? text : "";
    json_Free(text);
    return result;
}

bool accepted_duration(const json_Item_t *event, int64_t duration)
{
    // Only the presence of .debounce counts, not its value; events without it are kept whatever
    // their duration.
    if (json_Get_Object_Item_Case_Sensitive(event, ".debounce") == nullptr) {
        return true;
    }
    // With the initial limits of 5 and 28800, a duration of 4 is rejected, 5 and 28800 are
    // accepted, and 28801 is rejected.
    return debounce_limit.load() <= duration && duration <= max_limit.load();
}

// Adds the stop members shared by every kind of stop. Active-list mutex held.
bool stop_datetime(json_Item_t *event, const json_Item_t *properties, int64_t duration,
                   const char *stop_text)
{
    const char *who = "event_Stop_DateTime";
    if (json_Add_Number_To_Object(event, "DurationSeconds", static_cast<int32_t>(duration)) == nullptr) {
        log_Syslog(LOG_ERR, "%s: Could not add DurationSeconds", who);
    }
    if (json_Add_String_To_Object(event, "DateTimeStop", stop_text) == nullptr) {
        log_Syslog(LOG_ERR, "%s: Could not add DateTimeStop", who);
    }
    // Only an event that has been soft-stopped normally carries this sum. It holds the running
    // stretches without the pauses, while DurationSeconds spans the pauses as well.
    const json_Item_t *sum = json_Get_Object_Item_Case_Sensitive(event, ".duration_sum");
    if (sum != nullptr) {
        if (!json_Is_Number(sum)) {
            log_Syslog(LOG_ERR, "%s: event Could not get durationsum", who);
        } else if (json_Add_Number_To_Object(event, "RealDuration", sum->int_value) == nullptr) {
            log_Syslog(LOG_ERR, "%s: event Could not add RealDurationSeconds", who);
        }
    }
    // Applied after the computed members, so a caller's property such as DurationSeconds replaces
    // the computed value in the event. The limit test below still uses the computed duration.
    replace_properties(event, properties, who);
    log_Syslog(LOG_INFO, "stopped event: %s", event_text(event).c_str());
    active_dirty = true;
    if (event_Is_Type(event, "ScrubBlur")) {
        // The scrub event is over whether the limits keep it or not; a pause flag left set would
        // mark every later propel period as provisional.
        scrub_paused = false;
    }
    // A rejected event is still in the list at this point. The caller removes it, through
    // finish_stop or in the load loop.
    return accepted_duration(event, duration);
}

// After a stop: notify when accepted, else remove the cleaning event that fell outside the limits.
bool finish_stop(const char *uuid, bool accepted, int64_t duration)
{
    // Must be called without the active mutex: event_Delete locks it again, and std::mutex is not
    // recursive.
    if (accepted) {
        hook_Telemetry_Notify(TELEMETRY_NOTIFY_EVENTS);
        return true;
    }
    if (duration > max_limit.load()) {
        log_Syslog(LOG_INFO, "Removing event, duration too long <%s>", uuid);
    } else {
        log_Syslog(LOG_INFO, "Removing event, duration too short <%s>", uuid);
    }
    // The event is already inactive, so the delete is allowed. A move pass may have run since the
    // mutex was released, which is fine because event_Delete searches both lists.
    event_Delete(uuid);
    return false;
}

// Closes an event left active by a power loss at the given wall-clock time. False when it is a
// cleaning event that the limits reject.
bool stop_powerloss(json_Item_t *event, time_t when)
{
    // Marked inactive before anything can fail, so even an event without a start time does not
    // stay active after the load.
    set_member(event, "IsActive", json_Create_Bool(0));
    char stop_text[EVENT_TEXT_MAX];
    event_Time_Text(when, stop_text, sizeof stop_text);
    int64_t start_utc = 0;
    int64_t duration = 0;
    // The wall-clock start is used here, not .start, because the monotonic clock begins again with
    // each boot and cannot be compared across a power loss.
    if (!decimal_member(event, ".start_utc", &start_utc)) {
        log_Syslog(LOG_ERR, "%s: Event without a .start_utc", "event_Stop_Powerloss");
    } else {
        duration = static_cast<int64_t>(when) - start_utc;
        bool debounce = json_Get_Object_Item_Case_Sensitive(event, ".debounce") != nullptr;
        // The stop time can lie before the start, for example when the clock was set back or when
        // the file time could not be read and is 0.
        if (duration < 0) {
            duration = 0;
            log_Syslog(LOG_NOTICE, "truncated orphaned event duration");
        } else if (duration > 86400) {
            // Above one day, an event with .debounce gets 0, which falls below the initial lower
            // limit of 5 and so leads to its removal. Other events are capped: 100000 seconds
            // become 86400.
            duration = debounce ? 0 : 86400;
            log_Syslog(LOG_NOTICE, "truncated orphaned event duration");
        }
    }
    bool accepted = stop_datetime(event, nullptr, duration, stop_text);
    return accepted || json_Get_Object_Item_Case_Sensitive(event, ".debounce") == nullptr;
}

// Moves the event to the end of the main list, evicting the oldest stopped event when full.
// Both mutexes held.
void push_with_limit(json_Item_t *event)
{
    // Takes ownership of the event on every path, so the caller must not use the pointer
    // afterwards. The item must already be detached from its former list.
    if (json_Get_Array_Size(main_list) >= EVENT_MAIN_LIST_MAX) {
        for (json_Item_t *old = main_list->child; old != nullptr; old = old->next) {
            // Events are appended at the end, so the first inactive one from the front is the
            // oldest. Active ones are skipped and never evicted.
            if (!event_Is_Active(old)) {
                const char *id = event_UUID(old);
                log_Syslog(LOG_DEBUG, "Event list full so deleted event ID '%s' to make room",
                           id != nullptr ? id : "");
                json_Delete(json_Detach_Item_Via_Pointer(main_list, old));
                break;
            }
        }
    }
    // Still no room, as when all the events in the list are active: the incoming event is dropped,
    // which keeps the list from growing past the limit.
    if (json_Get_Array_Size(main_list) >= EVENT_MAIN_LIST_MAX) {
        log_Syslog(LOG_ERR, "Event: %s list full", "push_with_limit");
        json_Delete(event);
        return;
    }
    json_Add_Item_To_Array(main_list, event);
}

// Removes the inactive event with this UUID from one list. True when the list holds the event
// (active or not); *deleted tells whether it went.
bool delete_inactive(json_Item_t *list, std::mutex &mutex, DirtyFlag &dirty, const char *uuid,
                     const char *where, const char *deleted_text, bool *deleted)
{
    std::lock_guard<std::mutex> lock(mutex);
    json_Item_t *event = find_any(list, uuid);
    if (event == nullptr) {
        return false;
    }
    // An active event counts as found though it is not removed. That ends the search in
    // event_Delete, which then reports that nothing was deleted.
    if (event_Is_Active(event)) {
        log_Syslog(LOG_INFO, "cannot delete event ID '%s' %s, event is active", uuid, where);
        return true;
    }
    // The text passed in serves as the format string and must hold exactly one %s, for the UUID.
    log_Syslog(LOG_INFO, deleted_text, uuid);
    json_Delete(json_Detach_Item_Via_Pointer(list, event));
    dirty = true;
    *deleted = true;
    return true;
}

json_Item_t *load_list(const char *path, const char *failure)
{
    json_Item_t *list = jsondoc_Load(path);
    // A document that parses but is not an array is discarded like a missing one, and the store
    // starts with an empty list. Null is returned only when that empty list cannot be created, so
    // users of the lists test for it.
    if (list != nullptr && list->type == JSON_TYPE_ARRAY) {
        return list;
    }
    json_Delete(list);
    list = json_Create_Array();
    if (list == nullptr) {
        log_Syslog(LOG_ERR, "%s", failure);
    }
    return list;
}

} // namespace

// Gives ISO 8601 text, in UTC or local time by parameter. For time 0 the UTC form is
// 1970-01-01T00:00:00Z; the local form ends in an offset such as +0100. If the time cannot be
// broken down, the text is empty, and a size of 0 leaves the buffer untouched.
void event_Time_Text(time_t when, char *text, size_t size)
{
    struct tm broken {};
    if (size == 0) {
        return;
    }
    text[0] = '\0';
    if (parameter_Get_EventTimestampFormatUTC()) {
        if (gmtime_r(&when, &broken) != nullptr) {
            std::strftime(text, size, "%FT%TZ", &broken);
        }
    } else if (localtime_r(&when, &broken) != nullptr) {
        std::strftime(text, size, "%FT%T%z", &broken);
    }
}

bool event_Is_Active(const json_Item_t *event)
{
    const json_Item_t *flag = json_Get_Object_Item_Case_Sensitive(event, "IsActive");
    // A missing or non-boolean flag counts as inactive, so the move pass takes such an event to
    // the main list, where it can be evicted or deleted.
    if (!json_Is_Bool(flag)) {
        log_Syslog(LOG_ERR, "%s: Event without an IsActive?", "event_Is_Active");
        return false;
    }
    return json_Is_True(flag);
}

bool event_Is_Type(const json_Item_t *event, const char *type)
{
    const char *name = json_Get_String_Value(json_Get_Object_Item_Case_Sensitive(event, "EventType"));
    if (name == nullptr) {
        log_Syslog(LOG_ERR, "%s: Event without an EventType?", "event_Is_Type");
        return false;
    }
    // The comparison is exact, including case, and a null type matches nothing.
    return type != nullptr && std::strcmp(name, type) == 0;
}

// Absent and false both mean not paused: event_Resume removes the member, while the stop functions
// set it to false.
bool event_Is_Soft_Stopped(const json_Item_t *event)
{
    return json_Is_True(json_Get_Object_Item_Case_Sensitive(event, ".soft_stop"));
}

bool event_Is_Temp(const json_Item_t *event)
{
    return json_Is_True(json_Get_Object_Item_Case_Sensitive(event, ".temp"));
}

// May return null, after logging, so callers check the result before comparing or printing it.
const char *event_UUID(const json_Item_t *event)
{
    const char *id = json_Get_String_Value(json_Get_Object_Item_Case_Sensitive(event, "UUID"));
    if (id == nullptr) {
        log_Syslog(LOG_ERR, "%s: Event without a UUID?", "event_UUID");
    }
    return id;
}

// The event is built completely before the mutex is taken, so a failure part way frees it and the
// list never shows a half-made event.
bool event_Create(const char *type, const json_Item_t *properties)
{
    json_Item_t *event = json_Create_Object();
    if (event == nullptr) {
        log_Syslog(LOG_ERR, "failed to add event");
        return false;
    }
    char time_text[EVENT_TEXT_MAX];
    event_Time_Text(time(nullptr), time_text, sizeof time_text);
    uuid_t id;
    // A UUID in text form has 36 characters, plus the terminator.
    char id_text[37];
    uuid_generate(id);
    uuid_unparse_lower(id, id_text);
    // Monotonic milliseconds, used for both .start and .next_start, so the first soft stop counts
    // from the creation. Only .start_utc holds wall-clock time, for closing the event after a
    // power loss.
    std::string start = decimal_text(now_ms());
    bool ok = json_Add_String_To_Object(event, "EventType", type) != nullptr &&
              json_Add_String_To_Object(event, "DateTimeStart", time_text) != nullptr &&
              json_Add_Bool_To_Object(event, "IsActive", 1) != nullptr &&
              json_Add_String_To_Object(event, "UUID", id_text) != nullptr &&
              json_Add_String_To_Object(event, ".start", start.c_str()) != nullptr &&
              json_Add_String_To_Object(event, ".next_start", start.c_str()) != nullptr &&
              json_Add_String_To_Object(event, ".start_utc",
                                        decimal_text(static_cast<int64_t>(time(nullptr))).c_str()) !=
                  nullptr;
    for (const json_Item_t *p = properties != nullptr ? properties->child : nullptr; ok && p != nullptr;
         p = p->next) {
        json_Item_t *copy = json_Duplicate(p, 1);
        json_Add_Item_To_Object(event, p->key, copy);
        // A copy that was not taken by the object is freed on its own here; deleting the event
        // below would not reach it.
        if (copy == nullptr || copy->key == nullptr) {
            json_Delete(copy);
            ok = false;
        }
    }
    if (!ok) {
        json_Delete(event);
        log_Syslog(LOG_ERR, "failed to add event");
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(active_mutex);
        std::string text = event_text(event);
        log_Syslog(LOG_DEBUG, "adding event: %s", text.c_str());
        log_Syslog(LOG_INFO, "new event: %s", text.c_str());
        // There is no list before the first load, after event_Store_Free, or when the load ran out
        // of memory, so one is made on demand.
        if (active_list == nullptr) {
            active_list = json_Create_Array();
        }
        if (active_list == nullptr) {
            json_Delete(event);
            log_Syslog(LOG_ERR, "failed to add event");
            return false;
        }
        json_Add_Item_To_Array(active_list, event);
        // Counted after the event is in the list and before the dirty flag is set, all under the
        // mutex.
        ++unsaved_events;
        active_dirty = true;
    }
    // Called with the mutex released, so a hook that reads the lists can lock it.
    hook_Telemetry_Notify(TELEMETRY_NOTIFY_EVENTS);
    return true;
}

// Stops an active event now. The duration runs from .start and includes any pauses;
// event_Stop_Softstop ends the event at its pause instead.
bool event_Stop(const char *uuid, const json_Item_t *properties)
{
    bool accepted;
    int64_t duration = 0;
    {
        std::lock_guard<std::mutex> lock(active_mutex);
        json_Item_t *event = find_active(active_list, uuid);
        if (event == nullptr) {
            return false;
        }
        set_member(event, "IsActive", json_Create_Bool(0));
        // Cleared only if the event has been paused, so the flag is not added to events that never
        // were.
        if (json_Get_Object_Item_Case_Sensitive(event, ".soft_stop") != nullptr) {
            set_member(event, ".soft_stop", json_Create_Bool(0));
        }
        int64_t start = 0;
        if (decimal_member(event, ".start", &start)) {
            // Both ends are rounded to whole seconds before subtracting: a .start of 12400 and a
            // clock at 20.6 s give 21 - 12 = 9.
            duration = now_seconds() - sec_of(start);
        } else {
            log_Syslog(LOG_ERR, "%s: Event without a .start?", "event_Stop");
        }
        char stop_text[EVENT_TEXT_MAX];
        event_Time_Text(time(nullptr), stop_text, sizeof stop_text);
        accepted = stop_datetime(event, properties, duration, stop_text);
    }
    // Outside the block above on purpose: the mutex has to be free before finish_stop can delete
    // the event.
    return finish_stop(uuid, accepted, duration);
}

// Pauses an event: it stays active, and the stretch since .next_start is added to .duration_sum.
// From here it can go on with event_Resume or end with event_Stop_Softstop.
bool event_Soft_Stop(const char *uuid, const json_Item_t *properties)
{
    std::lock_guard<std::mutex> lock(active_mutex);
    json_Item_t *event = find_active(active_list, uuid);
    if (event == nullptr) {
        return false;
    }
    const char *who = "event_Soft_Stop";
    int64_t sum = 0;
    const json_Item_t *stored = json_Get_Object_Item_Case_Sensitive(event, ".duration_sum");
    if (stored == nullptr) {
        log_Syslog(LOG_DEBUG, "%s: Event without an .duration_sum?", who);
    } else if (!json_Is_Number(stored)) {
        log_Syslog(LOG_ERR, "%s: Failed to get .duration_sum object", who);
    } else {
        sum = stored->int_value;
    }
    int64_t next_start = 0;
    if (decimal_member(event, ".next_start", &next_start)) {
        // Adds the latest stretch to the earlier ones. With .next_start at 12400 and the clock at
        // 20.9 s this adds 20 - 12 = 8; a stored sum of 10 becomes 18.
        sum += now_whole_seconds() - sec_of(next_start);
    } else {
        log_Syslog(LOG_ERR, "%s: Event without a .nextStart?", who);
    }

    who = "event_Softstop_DateTime";
    char stop_text[EVENT_TEXT_MAX];
    event_Time_Text(time(nullptr), stop_text, sizeof stop_text);
    if (!set_member(event, ".duration_sum", json_Create_Number(static_cast<int32_t>(sum)))) {
        log_Syslog(LOG_ERR, "%s: Could not add .duration_sum", who);
    }
    if (!set_member(event, ".soft_stop", json_Create_Bool(1))) {
        log_Syslog(LOG_ERR, "%s: Could not add .soft_stop", who);
    }
    // The pause is stored twice: monotonic milliseconds for calculating durations, and formatted
    // text below that can become DateTimeStop unchanged.
    if (!set_member(event, ".soft_stop_time", json_Create_String(decimal_text(now_ms()).c_str()))) {
        log_Syslog(LOG_ERR, "%s: Could not add .soft_stop_time", who);
    }
    if (!set_member(event, ".soft_stop_epoch", json_Create_String(stop_text))) {
        log_Syslog(LOG_ERR, "%s: Could not add .soft_stop_epoch", who);
    }
    replace_properties(event, properties, who);
    log_Syslog(LOG_INFO, "soft-stopped event: %s", event_text(event).c_str());
    active_dirty = true;
    if (event_Is_Type(event, "ScrubBlur")) {
        scrub_paused = true;
    }
    return true;
}

// Continues a paused event. The sum so far stays, and .next_start moves to now, so the next soft
// stop adds only the new stretch and not the pause.
bool event_Resume(const char *uuid, const json_Item_t *properties)
{
    std::lock_guard<std::mutex> lock(active_mutex);
    json_Item_t *event = find_active(active_list, uuid);
    if (event == nullptr) {
        return false;
    }
    json_Delete_Item_From_Object_Case_Sensitive(event, ".soft_stop");
    const char *who = "event_Resume_DateTime";
    if (!set_member(event, ".next_start", json_Create_String(decimal_text(now_ms()).c_str()))) {
        log_Syslog(LOG_ERR, "%s: Could not add .next_start", who);
    }
    // Counts the resumes: absent becomes 1, and 1 becomes 2. A value that is not a number is
    // logged and replaced by 1. Properties applied below can still override the count.
    const json_Item_t *presses = json_Get_Object_Item_Case_Sensitive(event, "BailPresses");
    if (presses != nullptr) {
        int32_t count = 1;
        if (json_Is_Number(presses)) {
            count = presses->int_value + 1;
        } else {
            log_Syslog(LOG_ERR, "%s: Failed to get BailPresses object", who);
        }
        set_member(event, "BailPresses", json_Create_Number(count));
    } else if (!set_member(event, "BailPresses", json_Create_Number(1))) {
        log_Syslog(LOG_ERR, "%s: Could not add BailPresses", who);
    }
    replace_properties(event, properties, who);
    log_Syslog(LOG_INFO, "resumed event: %s", event_text(event).c_str());
    active_dirty = true;
    if (event_Is_Type(event, "ScrubBlur")) {
        scrub_paused = false;
    }
    return true;
}

// Ends a paused event as of its pause, so the time spent waiting since then is left out of the
// duration.
bool event_Stop_Softstop(const char *uuid, const json_Item_t *properties)
{
    bool accepted;
    int64_t duration = 0;
    {
        std::lock_guard<std::mutex> lock(active_mutex);
        json_Item_t *event = find_active(active_list, uuid);
        if (event == nullptr) {
            return false;
        }
        const char *who = "event_Stop_Softstop";
        set_member(event, "IsActive", json_Create_Bool(0));
        set_member(event, ".soft_stop", json_Create_Bool(0));
        int64_t start = 0;
        int64_t stopped = 0;
        bool have_start = decimal_member(event, ".start", &start);
        bool have_stop = decimal_member(event, ".soft_stop_time", &stopped);
        if (!have_start) {
            log_Syslog(LOG_ERR, "%s: Event without a .start?", who);
        }
        if (!have_stop) {
            log_Syslog(LOG_ERR, "%s: Event without a .soft_stop_time?", who);
        }
        if (have_start && have_stop) {
            // With .start at 12400 and .soft_stop_time at 60600 this gives 61 - 12 = 49. If either
            // is missing the duration stays 0, which the initial limits reject for an event with
            // .debounce.
            duration = sec_of(stopped) - sec_of(start);
        }
        // Holds its own copy of the text, because the fallback buffer below goes out of scope
        // before the text is used.
        std::string stop_text;
        const char *epoch =
            json_Get_String_Value(json_Get_Object_Item_Case_Sensitive(event, ".soft_stop_epoch"));
        if (epoch != nullptr) {
            stop_text = epoch;
        } else {
            log_Syslog(LOG_ERR, "%s: Event without a .soft_stop_epoch?", who);
            char now_text[EVENT_TEXT_MAX];
            event_Time_Text(time(nullptr), now_text, sizeof now_text);
            stop_text = now_text;
        }
        accepted = stop_datetime(event, properties, duration, stop_text.c_str());
    }
    return finish_stop(uuid, accepted, duration);
}

// Merges properties into a running event, which stays active. A stopped or unknown UUID returns
// false and changes nothing.
bool event_Update_Charge(const char *uuid, const json_Item_t *properties)
{
    std::lock_guard<std::mutex> lock(active_mutex);
    json_Item_t *event = find_active(active_list, uuid);
    if (event == nullptr) {
        return false;
    }
    replace_properties(event, properties, "event_Update_Charge");
    active_dirty = true;
    return true;
}

void event_Clear_Temp(const char *uuid)
{
    std::lock_guard<std::mutex> lock(active_mutex);
    json_Item_t *event = find_active(active_list, uuid);
    if (event == nullptr) {
        return;
    }
    log_Syslog(LOG_DEBUG, "Clear event .temp flag uuid: %s", uuid);
    // Set to false rather than removed; event_Is_Temp treats both alike.
    set_member(event, ".temp", json_Create_Bool(0));
    active_dirty = true;
}

bool event_Delete(const char *uuid)
{
    bool deleted = false;
    // The main list is searched only if the active list does not hold the event, and the two
    // mutexes are taken one after the other, never together.
    bool found = delete_inactive(active_list, active_mutex, active_dirty, uuid, "in active list",
                                 "deleted event ID '%s' from active list", &deleted) ||
                 delete_inactive(main_list, main_mutex, main_dirty, uuid, "in main events",
                                 "deleted event ID '%s' in main events", &deleted);
    if (!found) {
        log_Syslog(LOG_INFO, "%s: no such event '%s'", "event_Delete", uuid != nullptr ? uuid : "");
    }
    if (deleted) {
        hook_Telemetry_Notify(TELEMETRY_NOTIFY_EVENTS);
    }
    // False both for an unknown UUID and for an event that is still active.
    return deleted;
}

// Returns a deep copy that the caller must free, so it can be read without any mutex. A list that
// does not exist gives an empty array; null means the copy could not be made.
json_Item_t *event_List_Copy(event_List_t list)
{
    if (list == EVENT_LIST_MAIN) {
        std::lock_guard<std::mutex> lock(main_mutex);
        return main_list != nullptr ? json_Duplicate(main_list, 1) : json_Create_Array();
    }
    std::lock_guard<std::mutex> lock(active_mutex);
    return active_list != nullptr ? json_Duplicate(active_list, 1) : json_Create_Array();
}

// Seconds since the last soft stop. The stored time survives a resume, so the result describes a
// current pause only while event_Is_Soft_Stopped is true. On false, *elapsed is not written.
bool event_Elapsed_Pause(const json_Item_t *event, int64_t *elapsed)
{
    int64_t stopped = 0;
    if (!decimal_member(event, ".soft_stop_time", &stopped)) {
        return false;
    }
    *elapsed = now_seconds() - sec_of(stopped);
    return true;
}

int64_t event_Now_Seconds()
{
    return now_seconds();
}

int64_t event_Sec(int64_t ms)
{
    return sec_of(ms);
}

int32_t event_Debounce_Limit()
{
    return debounce_limit.load();
}

bool event_Scrub_Paused()
{
    return scrub_paused.load();
}

// Must run before new events are created, since it frees whatever the lists hold. It also has to
// come before the first save pass, which may overwrite or remove the record of lost events.
void event_Store_Load()
{
    report_lost_before_start();
    std::lock_guard<std::mutex> active_lock(active_mutex);
    std::lock_guard<std::mutex> main_lock(main_mutex);
    json_Delete(main_list);
    json_Delete(active_list);
    main_list = load_list(EVENT_MAIN_FILE, "Could not create event list");
    active_list = load_list(EVENT_ACTIVE_FILE, "Could not create active event list");
    active_dirty = false;
    main_dirty = false;
    unsaved_events = 0;
    recorded_unsaved = 0;
    // The limits are set before the loop below, because stop_powerloss judges the durations with
    // them.
    debounce_limit = parameter_Get_CleaningEventDebounceTime();
    max_limit = parameter_Get_CleaningEventMaxTime();

    struct stat info {};
    // The touch pass renews this file time about once a minute while events are held, so it tells
    // roughly when the program last ran. If it cannot be read, 0 makes the durations negative and
    // they are cut to 0.
    time_t modified = stat(boardroot_Path(EVENT_ACTIVE_FILE).c_str(), &info) == 0 ? info.st_mtime : 0;
    json_Item_t *event = active_list != nullptr ? active_list->child : nullptr;
    while (event != nullptr) {
        // Read first, because the event may be freed or moved to another list in this step.
        json_Item_t *next = event->next;
        if (event_Is_Active(event) && !stop_powerloss(event, modified)) {
            const char *id = event_UUID(event);
            log_Syslog(LOG_DEBUG, "Removing powerloss event, duration too short <%s>", id != nullptr ? id : "");
            json_Delete(json_Detach_Item_Via_Pointer(active_list, event));
        }
        event = next;
    }

    int transferred = 0;
    event = main_list != nullptr ? main_list->child : nullptr;
    while (event != nullptr && active_list != nullptr) {
        json_Item_t *next = event->next;
        // Active events belong in the active list: the stop and resume functions search only
        // there, and an active event in the main list could be neither deleted nor evicted.
        if (event_Is_Active(event)) {
            json_Add_Item_To_Array(active_list, json_Detach_Item_Via_Pointer(main_list, event));
            ++transferred;
        }
        event = next;
    }
    if (transferred > 0) {
        log_Syslog(LOG_WARNING,
                   "Events list contained <%i> active events that have been transfered to active_list",
                   transferred);
        // Both files are written again, so that no event stays in both.
        main_dirty = true;
        active_dirty = true;
    }
}

// Does two jobs at their own pace: writes changed lists at most once a second, and moves stopped
// events to the main list at most every three seconds.
void event_Save_Step()
{
    int64_t now = now_whole_seconds();
    if ((active_dirty || main_dirty) && now - last_write >= 1) {
        // Read before the list is copied, so only events certain to be in the copy are taken off
        // later. One created in between may be written and still counted, which is why the count
        // is ignored while both lists are clean.
        const uint64_t counted = unsaved_events.load();
        int error = 0;
        // Cleared before the copy is taken: a change made during the write sets the flag again and
        // gets its own pass. Clearing it afterwards would lose that change.
        active_dirty = false;
        log_Syslog(LOG_DEBUG, "write events to disk");
        // Written from a copy, so events can be created and stopped while the disk is busy.
        json_Item_t *copy = event_List_Copy(EVENT_LIST_ACTIVE);
        const int active_error = copy == nullptr ? ENOMEM : jsondoc_Write(copy, EVENT_ACTIVE_FILE);
        if (active_error != 0) {
            std::lock_guard<std::mutex> lock(active_mutex);
            active_dirty = true;
            error = active_error;
        }
        json_Delete(copy);
        if (main_dirty) {
            // The main list is written directly and its mutex is held throughout, so users of that
            // list wait for the disk.
            std::lock_guard<std::mutex> lock(main_mutex);
            main_dirty = false;
            const int main_error = main_list == nullptr ? ENOMEM : jsondoc_Write(main_list, EVENT_MAIN_FILE);
            if (main_error != 0) {
                // Set again so that a later pass retries the write; the list in memory is still
                // complete.
                main_dirty = true;
                error = main_error;
            }
        }
        if (error != 0) {
            save_error = error;
        } else {
            // Subtracted, not set to 0, so events created during the write remain counted.
            unsaved_events -= counted;
        }
        // The record first: once the failure is told, the count is where the next start finds it.
        record_unsaved(unsaved_events.load() > 0 && (active_dirty || main_dirty) ? unsaved_events.load() : 0,
                       save_error.load());
        if (error != 0) {
            save_log.failed(error, now);
        } else {
            save_log.saved();
        }
        // Set after a failure as well, so retries are spaced by at least a second.
        last_write = now;
        store_changed(); // a waiter for the written lists looks again
    }
    if (now - last_move >= 3) {
        last_move = now;
        std::lock_guard<std::mutex> active_lock(active_mutex);
        std::lock_guard<std::mutex> main_lock(main_mutex);
        if (active_list == nullptr) {
            return;
        }
        if (main_list == nullptr) {
            main_list = json_Create_Array();
            if (main_list == nullptr) {
                return;
            }
        }
        bool moved = false;
        json_Item_t *event = active_list->child;
        while (event != nullptr) {
            json_Item_t *next = event->next;
            if (!event_Is_Active(event)) {
                // Detached before the call because push_with_limit takes ownership and may free
                // the event. The next pointer was read beforehand for the same reason.
                push_with_limit(json_Detach_Item_Via_Pointer(active_list, event));
                moved = true;
            }
            event = next;
        }
        if (moved) {
            // Marking the main list is enough for both files, because the write step writes the
            // active list whenever either flag is set.
            main_dirty = true;
        }
    }
}

bool event_Store_Dirty()
{
    return active_dirty || main_dirty;
}

void event_Touch_Step()
{
    int64_t now = now_whole_seconds();
    bool running;
    {
        std::lock_guard<std::mutex> lock(active_mutex);
        // Stopped events that have not been moved yet count too. The mutex is released before the
        // files are touched.
        running = json_Get_Array_Size(active_list) > 0;
    }
    if (!running || now - last_touch < 60) {
        return;
    }
    log_Syslog(LOG_DEBUG, "update events.json and active_events.json file mtime");
    // Null times set the file times to now. event_Store_Load relies on this to estimate when a
    // power loss happened.
    utimensat(AT_FDCWD, boardroot_Path(EVENT_MAIN_FILE).c_str(), nullptr, 0);
    utimensat(AT_FDCWD, boardroot_Path(EVENT_ACTIVE_FILE).c_str(), nullptr, 0);
    last_touch = now;
}

// Nanoseconds until event_Save_Step has work, 0 when it is due. With last_move 100, last_write 101
// and a dirty list, the next pass is at min(103, 102) = 102; at 101.4 s that leaves 0.6 s.
uint64_t event_Save_Due_ns()
{
    int64_t next = last_move + 3;
    if (active_dirty || main_dirty) {
        next = std::min(next, last_write + 1);
    }
    uint64_t due = next > 0 ? static_cast<uint64_t>(next) * NS_PER_SEC : 0;
    uint64_t now = clock_Monotonic_ns();
    // The comparison guards the unsigned subtraction, which would otherwise wrap to a huge wait
    // once the due time has passed.
    return due > now ? due - now : 0;
}

bool event_Store_Running()
{
    std::lock_guard<std::mutex> lock(active_mutex);
    return json_Get_Array_Size(active_list) > 0;
}

// With no events held there is nothing to touch, so the wait has no end; creating an event sets
// the dirty flag, which wakes the waiter.
uint64_t event_Touch_Due_ns()
{
    if (!event_Store_Running()) {
        return EVENT_WAIT_FOREVER;
    }
    uint64_t due = last_touch + 60 > 0 ? static_cast<uint64_t>(last_touch + 60) * NS_PER_SEC : 0;
    uint64_t now = clock_Monotonic_ns();
    return due > now ? due - now : 0;
}

// Read this before running a pass and hand it to event_Store_Wait afterwards. A change made in
// between then ends the wait at once.
uint64_t event_Store_Changes()
{
    std::lock_guard<std::mutex> lock(wake_mutex);
    return changes;
}

// Wakes the waiting threads without marking a list dirty, so no write follows from it alone.
void event_Store_Wake()
{
    store_changed();
}

// Returns true once both dirty flags are clear, false if the time runs out first. It writes
// nothing itself, so another thread has to be running the save passes.
bool event_Store_Wait_Written(uint64_t timeout_ns)
{
    std::unique_lock<std::mutex> lock(wake_mutex);
    return wake_up.wait_for(lock, std::chrono::nanoseconds(timeout_ns), [] { return !active_dirty && !main_dirty; });
}

void event_Store_Wait(uint64_t seen, uint64_t timeout_ns)
{
    if (clock_Fake_Is_Enabled()) {
        // Tests run the passes themselves; a thread left running moves the fake time on a step.
        clock_Sleep_us(EVENT_FAKE_WAIT_US);
        return;
    }
    std::unique_lock<std::mutex> lock(wake_mutex);
    // Testing the count ignores spurious wake-ups and returns at once if a change came before the
    // wait began.
    auto changed = [seen] { return changes != seen; };
    // The constant is a marker and not a real duration, so it takes the wait without a deadline.
    if (timeout_ns == EVENT_WAIT_FOREVER) {
        wake_up.wait(lock, changed);
    } else {
        wake_up.wait_for(lock, std::chrono::nanoseconds(timeout_ns), changed);
    }
}

uint64_t event_Store_Unsaved_Events()
{
    // With both lists clean nothing is waiting to be written, so a count left over from an event
    // created as a pass began is not reported.
    return active_dirty || main_dirty ? unsaved_events.load() : 0;
}

void event_Store_Report_Unsaved()
{
    const uint64_t count = event_Store_Unsaved_Events();
    if (count > 0) {
        char text[128];
        log_Syslog(LOG_ERR, "%llu events not stored: %s", static_cast<unsigned long long>(count),
                   strerror_r(save_error.load(), text, sizeof text));
    }
    // Told now: the next start does not tell them again.
    unlink(boardroot_Path(LOST_EVENTS_RECORD).c_str());
    // Kept in step with the removed file; otherwise a later save pass with the same count would
    // take the record as already written.
    recorded_unsaved = 0;
}

// Frees both lists and puts the state back to its start values, so the store can be loaded again.
// Changes not yet written are dropped, and the files are not touched.
void event_Store_Free()
{
    std::lock_guard<std::mutex> active_lock(active_mutex);
    std::lock_guard<std::mutex> main_lock(main_mutex);
    json_Delete(active_list);
    json_Delete(main_list);
    active_list = nullptr;
    main_list = nullptr;
    active_dirty = false;
    main_dirty = false;
    unsaved_events = 0;
    save_error = 0;
    scrub_paused = false;
    last_write = 0;
    last_move = 0;
    last_touch = 0;
}

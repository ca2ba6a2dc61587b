// Event store: the operating events of the machine (a scrub run, a charge, a fault, an operator's
// log-in), each a JSON object with its type, start time, active flag and UUID, later its stop time
// and duration.
//
// Two lists: the active list (events created and not yet moved on: running ones and, for up to
// about 3 s, stopped ones) and the main list (stopped events, oldest first, at most 10000). Both
// persist as compact JSON arrays in "/mnt/data/active_events.json" and "/mnt/data/events.json",
// written atomically by the save pass (and, while they cannot be written, the count of events
// they miss in "/tmp/events_not_stored"). Keys that begin with "." are internal: stored in the files,
// stripped from what the web service serves. Every start, stop and deletion is announced to the
// telemetry agent (code 3) after the locks are released.
//
// Callers: the event types of eventmgr (raisers on Application_Task and the main scheduler thread,
// and the blur thread), the web service's threads (served document, deletion), and the store's own
// save and touch threads, whose passes are event_Save_Step and event_Touch_Step (tests call them
// directly under the fake clock); the threads sleep between passes until a change or a due pass.
//
// Locks: the active-list mutex, then the main-list mutex when both are needed. Both are plain
// static mutexes, usable before event_Store_Load has run. Each dirty flag is set under its list's
// mutex; the wake-up count has a mutex of its own, taken after them. Nothing here is called with
// either held from outside.
#pragma once

#include "json.h"

#include <cstddef>
#include <cstdint>
#include <ctime>

constexpr const char *EVENT_MAIN_FILE = "/mnt/data/events.json";
constexpr const char *EVENT_ACTIVE_FILE = "/mnt/data/active_events.json";
constexpr int EVENT_MAIN_LIST_MAX = 10000;
constexpr size_t EVENT_TEXT_MAX = 256; // time texts and UUIDs fit in this with their NUL

// An event record: a JSON object of the tree in json.h.
typedef json_Item_t eventmgr_Event_t;

enum event_List_t : int32_t {
    EVENT_LIST_ACTIVE = 0,
    EVENT_LIST_MAIN = 1,
};

// Operations on one event, found by its UUID (case-sensitive), most only while it is active.
// Properties are copied; the caller keeps its object. True on success.
bool event_Create(const char *type, const json_Item_t *properties);
// Stops the active event now. False when there is none, or when a cleaning event (".debounce")
// falls outside the duration limits: it is then deleted.
bool event_Stop(const char *uuid, const json_Item_t *properties);
// Pauses the active event; it stays active.
bool event_Soft_Stop(const char *uuid, const json_Item_t *properties);
// Ends the pause of the active event.
bool event_Resume(const char *uuid, const json_Item_t *properties);
// Stops the active, paused event at the instant of its last soft stop.
bool event_Stop_Softstop(const char *uuid, const json_Item_t *properties);
// Replaces properties of the active event; no notification. True when the event was found.
bool event_Update_Charge(const char *uuid, const json_Item_t *properties);
// Sets ".temp" of the active event to false.
void event_Clear_Temp(const char *uuid);
// Deletes an inactive event from either list.
bool event_Delete(const char *uuid);

// Predicates on one event object.
bool event_Is_Active(const json_Item_t *event);
bool event_Is_Type(const json_Item_t *event, const char *type);
bool event_Is_Soft_Stopped(const json_Item_t *event);
bool event_Is_Temp(const json_Item_t *event);
// The "UUID" text (owned by the event); null when missing.
const char *event_UUID(const json_Item_t *event);

// Deep copy of a list taken under its mutex; the caller owns it (json_Delete). Never null unless
// memory runs out.
json_Item_t *event_List_Copy(event_List_t list);

// Time text of a wall-clock instant by Telemetry/EventTimestampFormatUTC.
void event_Time_Text(time_t when, char *text, size_t size);
// Seconds of an elapsed pause of a paused event: now's seconds minus its ".soft_stop_time";
// false when the event has no ".soft_stop_time".
bool event_Elapsed_Pause(const json_Item_t *event, int64_t *elapsed);
// Now in seconds (whole seconds, plus one past the half second), a stored millisecond instant in
// seconds (nearest, halves away from zero), and the minimum duration of a cleaning event as read at
// start-up.
int64_t event_Now_Seconds();
int64_t event_Sec(int64_t ms);
int32_t event_Debounce_Limit();
// True while the stitched scrub event is paused.
bool event_Scrub_Paused();

// Start-up: loads both files, closes events left active by a power loss at the active file's
// modification time, reads the cleaning-event limits, moves active events found in the main list
// back to the active list. Threads are eventmgr's.
void event_Store_Load();
// One pass of the save thread: writes dirty lists (at most once a second) and moves stopped
// events to the main list (every 3 s). A list whose write failed stays dirty.
void event_Save_Step();
// True while either list differs from its file.
bool event_Store_Dirty();
// Waits until neither list differs from its file (the save thread writes them), at most the time
// given; false when that passed first. Real time, also on the fake clock.
bool event_Store_Wait_Written(uint64_t timeout_ns);
// One pass of the touch thread: while events run, sets both files' times to now every 60 s.
void event_Touch_Step();

// Sleeping between passes. The store counts its changes (a list marked dirty, event_Store_Wake);
// a thread reads event_Store_Changes before its pass and then sleeps in event_Store_Wait until the
// count moves on or the time given passes (EVENT_WAIT_FOREVER: no limit). So a change reaches the
// files within the second the save pass allows, and nothing wakes while nothing happens. On the
// fake clock the wait only advances the clock by EVENT_FAKE_WAIT_US.
constexpr uint64_t EVENT_WAIT_FOREVER = UINT64_MAX;
constexpr uint64_t EVENT_FAKE_WAIT_US = 100000;
uint64_t event_Store_Changes();
void event_Store_Wait(uint64_t seen, uint64_t timeout_ns);
void event_Store_Wake();
// Time until the save pass or the touch pass has something to do (0: now). The save pass always
// has its move step at most 3 s ahead; the touch pass waits for a change while no event runs.
uint64_t event_Save_Due_ns();
uint64_t event_Touch_Due_ns();
// True while the active list holds events.
bool event_Store_Running();
// Events created that the files do not hold (0 while both lists are on disk). While the files
// cannot be written (the save pass logs "event files not saved: <cause>" once, then at most once
// a minute, and once when a write works again), the count and cause are kept in
// "/tmp/events_not_stored", and the next start logs "<n> events made before this start were not
// stored: <cause>" (error) and removes it.
uint64_t event_Store_Unsaved_Events();
// At an orderly end, after the last save pass: "<n> events not stored: <cause>" (error) when
// events are not on disk, and the record removed (the next start does not tell them again).
void event_Store_Report_Unsaved();
// Frees both lists and clears the store's state (the program never calls it; tests do).
void event_Store_Free();

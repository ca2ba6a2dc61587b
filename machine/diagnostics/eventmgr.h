// Event manager: the event log's start-up and threads, the document the web service serves, and
// the start and stop operations of every event type with the stitching of nearby cleaning
// periods. The records, lists and files themselves are the event store's (event.h).
//
// Callers: start-up (eventmgr_Init, once, after the web service has started), the application
// state machine (eventmgr_Stop_All at standby), the raisers of each event type
// (Application_Task, the main scheduler thread), the web service's threads (the served document,
// deletion). Threads: eventmgr_Init starts the save, touch and blur threads; each runs its step
// function (event_Save_Step, event_Touch_Step, eventmgr_Blur_Step) and sleeps until the event
// store changes or the step is due again (event_Store_Wait).
// Locks: none of its own; every change goes through the store's operations, which take the
// active-list mutex (then the main-list mutex). Type operations walk a snapshot of the active list
// and address events by UUID. Persists nothing itself.
#pragma once

#include "event.h"
#include "json.h"

#include <cstddef>
#include <cstdint>

// Loads the event files, closes events left running by a power loss, starts the three threads.
void eventmgr_Init();
// Stops every active event now (standby).
void eventmgr_Stop_All();
// A new array owned by the caller: the stored events oldest first, then the active list, without
// internal "." keys, without provisional (".temp") events and without cleaning events shorter than
// the minimum. The web service serves it under "RecordedEvents".
json_Item_t *eventmgr_Get_Recorded_Events();
// Deletes the inactive event with that UUID; true when one was deleted.
bool eventmgr_Delete_Event(const char *uuid);
// Stops the threads (the save thread first finishes pending writes), logs how many events could
// not be stored (event_Store_Report_Unsaved), frees the lists and clears the running marks.
void eventmgr_Shutdown();
// Has the save thread write what is not on disk yet and waits for it, at most 2 s ("event files
// not written in time", error, when that passes); the threads go on. Nothing without them.
void eventmgr_Flush();
// One pass of the blur thread: every 10 s while events exist, ends stitched events whose pause has
// outlasted Telemetry/EventStitchingSeconds. When the scrub event ends so, the provisional propel
// events of its pause become real; when the duration limits refuse it, they are removed.
void eventmgr_Blur_Step();

// Event types. Each returns true when it created an event, or when the last event it acted on was
// stopped or paused and kept. Stops act on every active event of their type.

// Propel and scrub, with stitching by Telemetry/EventStitching ("PropelBlur", "ScrubBlur"), else
// plain "Propel" and "Scrub" events. A start while the same kind runs is refused.
bool eventmgr_Start_Propel();
bool eventmgr_Stop_Propel(int32_t battery_level);
bool eventmgr_Start_Scrub(int32_t battery_level);
bool eventmgr_Stop_Scrub(int32_t battery_level);
bool eventmgr_Start_Raw_Propel();
bool eventmgr_Start_Raw_Scrub();
bool eventmgr_Stop_Raw_Propel(int32_t battery_level);
bool eventmgr_Stop_Raw_Scrub(int32_t battery_level);
bool eventmgr_Start_Blur_Propel(bool temporary);
bool eventmgr_Stop_Blur_Propel(int32_t battery_level);
bool eventmgr_Stop_Blur_Propel_Unconditional(int32_t battery_level);
bool eventmgr_Start_Blur_Scrub();
bool eventmgr_Stop_Blur_Scrub(int32_t battery_level);

bool eventmgr_Start_Sweep();
bool eventmgr_Stop_Sweep();
bool eventmgr_Start_Burnish();
bool eventmgr_Stop_Burnish();
bool eventmgr_Start_IonyxWater();
bool eventmgr_Stop_IonyxWater();

// "BatteryCharge": charge mode's start, updates during the charge (phases numbered 0 idle, 1 bulk,
// 2 absorption, 3 finish, 4 done) and stop.
bool eventmgr_Start_Battery_Charge(bool completely_discharged, int32_t level_start, int32_t voltage_start,
                                   bool start_voltage_missing);
bool eventmgr_Update_Charge_Temperature(float mean, float max, float min);
bool eventmgr_Update_Charge_Phase(int32_t saved_phase, int32_t saved_amount_ah, int32_t current_phase);
bool eventmgr_Stop_Battery_Charge(bool completed, int32_t level, int32_t total_ah, int32_t voltage_stop);

bool eventmgr_Start_Battery_Watering();
bool eventmgr_Stop_Battery_Watering();
bool eventmgr_Start_Power_Loss();
bool eventmgr_Stop_Power_Loss();
bool eventmgr_Start_Operator_Log(const char *operator_id);
bool eventmgr_Stop_Operator_Log();
bool eventmgr_Start_Impact_Detected(int32_t x, int32_t y, int32_t z, bool high);
bool eventmgr_Stop_Impact_Detected();
// "DiagnosticTroubleCode" with the fault's text and its code as "0x%04x"; the stop ends every
// active one of that code.
bool eventmgr_Start_Diagnostic_Trouble_Code(int32_t code, const char *text);
bool eventmgr_Stop_Diagnostic_Trouble_Code(int32_t code);

// The logged-in operator's identifier for "ImpactDetected": the GUI link registers its reader at
// start-up (writes a NUL-terminated text into the buffer); without one no identifier is known.
typedef void (*eventmgr_Operator_Reader_t)(char *text, size_t size);
void eventmgr_Operator_Reader_Set(eventmgr_Operator_Reader_t reader);

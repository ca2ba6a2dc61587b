// Event manager: the event log's start-up and threads, the document the web service serves, and
// the start and stop operations of every event type with the stitching of nearby cleaning
// periods. The records, lists and files themselves are the event store's (event.h).
//
// Callers: start-up (eventmgr_Init, once, after the web service has started), the application
// state machine (eventmgr_Stop_All at standby), the raisers of each event type
// (Application_Task, the main scheduler thread), the web service's thread (the served document,
// deletion). Threads: eventmgr_Init starts the save, touch and blur threads; each runs a step
// function (event_Save_Step, event_Touch_Step, eventmgr_Blur_Step) every 100 ms.
// Locks: none of its own; every change goes through the store's operations, which take the
// active-list mutex (then the main-list mutex). Type operations walk a snapshot of the active list
// and address events by UUID. Persists nothing itself.
#pragma once

#include "event.h"
#include "json.h"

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
// Stops the threads (the save thread first finishes pending writes) and frees the lists.
void eventmgr_Shutdown();

#include "eventmgr.h"

#include "clock.h"
#include "log.h"

#include <atomic>
#include <cstring>
#include <cstdlib>
#include <pthread.h>

namespace {

std::atomic<bool> save_running{false};
std::atomic<bool> touch_running{false};
pthread_t save_thread;
pthread_t touch_thread;
bool save_started = false;
bool touch_started = false;

constexpr uint64_t THREAD_PERIOD_US = 100000;

void *save_loop(void *)
{
    // Pending writes are finished after the stop request; a write that keeps failing ends it.
    int failed_passes = 0;
    while (save_running || (event_Store_Dirty() && failed_passes < 20)) {
        event_Save_Step();
        if (!save_running) {
            ++failed_passes;
        }
        clock_Sleep_us(THREAD_PERIOD_US);
    }
    return nullptr;
}

void *touch_loop(void *)
{
    while (touch_running) {
        event_Touch_Step();
        clock_Sleep_us(THREAD_PERIOD_US);
    }
    return nullptr;
}

const char *const internal_keys[] = {".start",          ".start_utc",     ".next_start",
                                     ".duration_sum",   ".soft_stop",     ".soft_stop_time",
                                     ".soft_stop_epoch", ".temp"};

} // namespace

void eventmgr_Init()
{
    event_Store_Load();
    save_running = true;
    touch_running = true;
    save_started = pthread_create(&save_thread, nullptr, save_loop, nullptr) == 0;
    if (!save_started) {
        save_running = false;
        log_Syslog(LOG_ERR, "Could not create event save thread");
    }
    touch_started = pthread_create(&touch_thread, nullptr, touch_loop, nullptr) == 0;
    if (!touch_started) {
        touch_running = false;
        log_Syslog(LOG_ERR, "Could not create event file touch thread");
    }
}

void eventmgr_Stop_All()
{
    json_Item_t *snapshot = event_List_Copy(EVENT_LIST_ACTIVE);
    for (const json_Item_t *event = snapshot != nullptr ? snapshot->child : nullptr; event != nullptr;
         event = event->next) {
        if (event_Is_Active(event)) {
            event_Stop(event_UUID(event), nullptr);
        }
    }
    json_Delete(snapshot);
}

json_Item_t *eventmgr_Get_Recorded_Events()
{
    json_Item_t *events = event_List_Copy(EVENT_LIST_MAIN);
    json_Item_t *active = event_List_Copy(EVENT_LIST_ACTIVE);
    if (events == nullptr || active == nullptr) {
        json_Delete(events);
        json_Delete(active);
        return json_Create_Array();
    }
    while (active->child != nullptr) {
        json_Add_Item_To_Array(events, json_Detach_Item_Via_Pointer(active, active->child));
    }
    json_Delete(active);

    int64_t now = event_Now_Seconds();
    int32_t minimum = event_Debounce_Limit();
    json_Item_t *event = events->child;
    while (event != nullptr) {
        json_Item_t *next = event->next;
        bool drop = event_Is_Temp(event);
        if (!drop && json_Get_Object_Item_Case_Sensitive(event, ".debounce") != nullptr) {
            int64_t duration = 0;
            if (json_Is_True(json_Get_Object_Item_Case_Sensitive(event, "IsActive"))) {
                const char *start = json_Get_String_Value(json_Get_Object_Item_Case_Sensitive(event, ".start"));
                int64_t ms = start != nullptr ? std::strtoll(start, nullptr, 10) : 0;
                duration = now - event_Sec(ms);
            } else {
                const json_Item_t *seconds = json_Get_Object_Item_Case_Sensitive(event, "DurationSeconds");
                duration = json_Is_Number(seconds) ? seconds->int_value : 0;
            }
            drop = duration < minimum;
            if (!drop) {
                json_Delete_Item_From_Object_Case_Sensitive(event, ".debounce");
            }
        }
        if (drop) {
            json_Delete(json_Detach_Item_Via_Pointer(events, event));
        } else {
            for (const char *key : internal_keys) {
                json_Delete_Item_From_Object_Case_Sensitive(event, key);
            }
        }
        event = next;
    }
    return events;
}

bool eventmgr_Delete_Event(const char *uuid)
{
    return event_Delete(uuid);
}

void eventmgr_Shutdown()
{
    save_running = false;
    touch_running = false;
    if (save_started) {
        pthread_join(save_thread, nullptr);
        save_started = false;
    }
    if (touch_started) {
        pthread_join(touch_thread, nullptr);
        touch_started = false;
    }
    event_Store_Free();
}

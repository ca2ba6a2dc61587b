#include "eventmgr.h"

#include "clock.h"
#include "log.h"
#include "parameter_accessors.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <cstdlib>
#include <pthread.h>

namespace {

std::atomic<bool> save_running{false};
std::atomic<bool> touch_running{false};
std::atomic<bool> blur_running{false};
pthread_t save_thread;
pthread_t touch_thread;
pthread_t blur_thread;
bool save_started = false;
bool touch_started = false;
bool blur_started = false;
int64_t last_blur = 0; // whole monotonic seconds of the last blur pass

// Stitching state: running marks of scrub, propel and sweep, and whether the machine propels and
// scrubs while stitching is on.
enum : uint32_t { MARK_SCRUB = 1u << 0, MARK_PROPEL = 1u << 1, MARK_SWEEP = 1u << 2 };
std::atomic<uint32_t> running_marks{0};
std::atomic<bool> propel_requested{false};
std::atomic<bool> scrub_stitching{false};
std::atomic<eventmgr_Operator_Reader_t> operator_reader{nullptr};

bool marked(uint32_t mark)
{
    return (running_marks.load() & mark) != 0;
}
void set_mark(uint32_t mark)
{
    running_marks.fetch_or(mark);
}
void clear_mark(uint32_t mark)
{
    running_marks.fetch_and(~mark);
}

constexpr uint64_t NS_PER_SEC = 1000000000ull;
constexpr uint64_t STOP_WRITE_NS = 2 * NS_PER_SEC;

// Time until the blur pass is due: every 10 s while events exist; with none, until a change.
uint64_t blur_due_ns()
{
    if (!event_Store_Running()) {
        return EVENT_WAIT_FOREVER;
    }
    uint64_t due = static_cast<uint64_t>(last_blur + 10) * NS_PER_SEC;
    uint64_t now = clock_Monotonic_ns();
    return due > now ? due - now : 0;
}

void *save_loop(void *)
{
    // Pending writes are finished after the stop request (a write waits at most a second for its
    // turn); a write that keeps failing does not hold the shutdown for longer than 2 s.
    uint64_t stop_deadline = 0;
    for (;;) {
        uint64_t seen = event_Store_Changes();
        bool stopping = !save_running;
        uint64_t now = clock_Monotonic_ns();
        if (stopping && stop_deadline == 0) {
            stop_deadline = now + STOP_WRITE_NS;
        }
        if (stopping && (!event_Store_Dirty() || now >= stop_deadline)) {
            break;
        }
        event_Save_Step();
        uint64_t wait = event_Save_Due_ns();
        if (stopping) {
            if (!event_Store_Dirty()) {
                break;
            }
            now = clock_Monotonic_ns();
            wait = std::min(wait, stop_deadline > now ? stop_deadline - now : 0);
        }
        event_Store_Wait(seen, wait);
    }
    return nullptr;
}

void *blur_loop(void *)
{
    // The count is read before the run flag, so a shutdown's wake-up is never slept through.
    for (uint64_t seen = event_Store_Changes(); blur_running; seen = event_Store_Changes()) {
        eventmgr_Blur_Step();
        event_Store_Wait(seen, blur_due_ns());
    }
    return nullptr;
}

void *touch_loop(void *)
{
    // The count is read before the run flag, so a shutdown's wake-up is never slept through.
    for (uint64_t seen = event_Store_Changes(); touch_running; seen = event_Store_Changes()) {
        event_Touch_Step();
        event_Store_Wait(seen, event_Touch_Due_ns());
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
    if (save_started) {
        pthread_setname_np(save_thread, "event_save");
    }
    if (!save_started) {
        save_running = false;
        log_Syslog(LOG_ERR, "Could not create event save thread");
    }
    touch_started = pthread_create(&touch_thread, nullptr, touch_loop, nullptr) == 0;
    if (touch_started) {
        pthread_setname_np(touch_thread, "event_touch");
    }
    if (!touch_started) {
        touch_running = false;
        log_Syslog(LOG_ERR, "Could not create event file touch thread");
    }
    blur_running = true;
    blur_started = pthread_create(&blur_thread, nullptr, blur_loop, nullptr) == 0;
    if (blur_started) {
        pthread_setname_np(blur_thread, "event_blur");
    }
    if (!blur_started) {
        blur_running = false;
        log_Syslog(LOG_ERR, "Could not create close blur event thread");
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

void eventmgr_Flush()
{
    if (!save_started) {
        return;
    }
    event_Store_Wake();
    if (!event_Store_Wait_Written(STOP_WRITE_NS)) {
        log_Syslog(LOG_ERR, "event files not written in time");
    }
}

void eventmgr_Shutdown()
{
    save_running = false;
    touch_running = false;
    blur_running = false;
    event_Store_Wake();
    if (save_started) {
        pthread_join(save_thread, nullptr);
        save_started = false;
        event_Store_Report_Unsaved();
    }
    if (touch_started) {
        pthread_join(touch_thread, nullptr);
        touch_started = false;
    }
    if (blur_started) {
        pthread_join(blur_thread, nullptr);
        blur_started = false;
    }
    event_Store_Free();
    running_marks = 0;
    propel_requested = false;
    scrub_stitching = false;
    last_blur = 0;
}

namespace {

// The UUIDs of the active events of a type (and, when asked, only the paused ones), from a snapshot
// of the active list.
std::vector<std::string> active_of_type(const char *type, bool paused_only = false)
{
    std::vector<std::string> ids;
    json_Item_t *snapshot = event_List_Copy(EVENT_LIST_ACTIVE);
    for (const json_Item_t *event = snapshot != nullptr ? snapshot->child : nullptr; event != nullptr;
         event = event->next) {
        const char *id = event_UUID(event);
        if (id != nullptr && event_Is_Active(event) && event_Is_Type(event, type) &&
            (!paused_only || event_Is_Soft_Stopped(event))) {
            ids.push_back(id);
        }
    }
    json_Delete(snapshot);
    return ids;
}

// One member of the active event with this UUID, copied; null when the event or member is gone.
json_Item_t *member_of(const std::string &uuid, const char *key)
{
    json_Item_t *result = nullptr;
    json_Item_t *snapshot = event_List_Copy(EVENT_LIST_ACTIVE);
    for (const json_Item_t *event = snapshot != nullptr ? snapshot->child : nullptr; event != nullptr;
         event = event->next) {
        const char *id = json_Get_String_Value(json_Get_Object_Item_Case_Sensitive(event, "UUID"));
        if (id != nullptr && uuid == id) {
            result = json_Duplicate(json_Get_Object_Item_Case_Sensitive(event, key), 1);
            break;
        }
    }
    json_Delete(snapshot);
    return result;
}

// Stops every active event of the type with the properties; the result of the last stop.
bool stop_every(const char *type, const json_Item_t *properties)
{
    bool result = false;
    for (const std::string &id : active_of_type(type)) {
        result = event_Stop(id.c_str(), properties);
    }
    return result;
}

json_Item_t *battery_level_properties(int32_t level, const char *who)
{
    json_Item_t *properties = json_Create_Object();
    if (json_Add_Number_To_Object(properties, "BatteryLevel", level) == nullptr) {
        log_Syslog(LOG_ERR, "%s failed to add battery level", who);
        json_Delete(properties);
        return nullptr;
    }
    return properties;
}

bool create_cleaning(const char *type)
{
    json_Item_t *properties = json_Create_Object();
    if (json_Add_True_To_Object(properties, ".debounce") == nullptr) {
        json_Delete(properties);
        return false;
    }
    bool result = event_Create(type, properties);
    json_Delete(properties);
    return result;
}

bool stop_with_level(const char *type, int32_t level, const char *who)
{
    json_Item_t *properties = battery_level_properties(level, who);
    if (properties == nullptr) {
        return false;
    }
    bool result = stop_every(type, properties);
    json_Delete(properties);
    return result;
}

// Resumes a paused stitched event of the type whose pause lies within the window, ending the ones
// whose window has passed; otherwise creates a new one.
bool start_blur(const char *type, bool temporary, const char *who)
{
    int32_t window = parameter_Get_EventStitchingSeconds();
    json_Item_t *snapshot = event_List_Copy(EVENT_LIST_ACTIVE);
    for (const json_Item_t *event = snapshot != nullptr ? snapshot->child : nullptr; event != nullptr;
         event = event->next) {
        const char *id = event_UUID(event);
        if (id == nullptr || !event_Is_Active(event) || !event_Is_Type(event, type) ||
            !event_Is_Soft_Stopped(event)) {
            continue;
        }
        int64_t elapsed = 0;
        if (!event_Elapsed_Pause(event, &elapsed)) {
            log_Syslog(LOG_ERR, "%s: Event without a .start?", who);
        }
        log_Syslog(LOG_DEBUG, "Event elapsed %d since softstop, parameter %d", static_cast<int>(elapsed), window);
        if (elapsed <= window) {
            bool resumed = event_Resume(id, nullptr);
            json_Delete(snapshot);
            return resumed;
        }
        event_Stop_Softstop(id, nullptr);
    }
    json_Delete(snapshot);
    json_Item_t *properties = json_Create_Object();
    if (json_Add_Number_To_Object(properties, "BailPresses", 1) == nullptr) {
        log_Syslog(LOG_ERR, "Event failed to add BailClicks");
        json_Delete(properties);
        return false;
    }
    if (temporary) {
        json_Add_True_To_Object(properties, ".temp");
    }
    json_Add_True_To_Object(properties, ".debounce");
    bool result = event_Create(type, properties);
    json_Delete(properties);
    return result;
}

bool create_plain(const char *type, json_Item_t *properties)
{
    bool result = event_Create(type, properties);
    json_Delete(properties);
    return result;
}

const char *phase_end_key(int32_t phase)
{
    switch (phase) {
    case 1: return "IdlePhaseEnd";
    case 2: return "BulkPhaseEnd";
    case 3: return "AbsorptionPhaseEnd";
    case 4: return "FinishPhaseEnd";
    default: return nullptr;
    }
}

const char *phase_amount_key(int32_t phase)
{
    switch (phase) {
    case 0: return "IdlePhaseAh";
    case 1: return "BulkPhaseAh";
    case 2: return "AbsorptionPhaseAh";
    case 3: return "FinishPhaseAh";
    default: return nullptr;
    }
}

std::string code_text(int32_t code)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%04x", static_cast<unsigned>(code) & 0xffffu);
    return text;
}

} // namespace

void eventmgr_Operator_Reader_Set(eventmgr_Operator_Reader_t reader)
{
    operator_reader.store(reader);
}

void eventmgr_Blur_Step()
{
    int64_t now = static_cast<int64_t>(clock_Monotonic_ns() / 1000000000ull);
    json_Item_t *snapshot = event_List_Copy(EVENT_LIST_ACTIVE);
    bool empty = json_Get_Array_Size(snapshot) == 0;
    if (empty || now - last_blur < 10) {
        json_Delete(snapshot);
        return;
    }
    int32_t window = parameter_Get_EventStitchingSeconds();
    bool scrub_ended = false;
    bool scrub_refused = false;
    for (const json_Item_t *event = snapshot->child; event != nullptr; event = event->next) {
        const char *id = event_UUID(event);
        if (id == nullptr || !event_Is_Active(event) || !event_Is_Soft_Stopped(event) ||
            !(event_Is_Type(event, "PropelBlur") || event_Is_Type(event, "ScrubBlur"))) {
            continue;
        }
        int64_t elapsed = 0;
        if (!event_Elapsed_Pause(event, &elapsed)) {
            log_Syslog(LOG_ERR, "%s: Event without a .soft_stop_time?", "event_Blur_Thread");
        }
        if (elapsed > window) {
            bool accepted = event_Stop_Softstop(id, nullptr);
            if (event_Is_Type(event, "ScrubBlur")) {
                (accepted ? scrub_ended : scrub_refused) = true;
            }
        }
    }
    json_Delete(snapshot);
    if (scrub_ended || scrub_refused) {
        snapshot = event_List_Copy(EVENT_LIST_ACTIVE);
        for (const json_Item_t *event = snapshot != nullptr ? snapshot->child : nullptr; event != nullptr;
             event = event->next) {
            const char *id = event_UUID(event);
            if (id == nullptr || !event_Is_Type(event, "PropelBlur") || !event_Is_Temp(event)) {
                continue;
            }
            if (scrub_ended) {
                // Propelling that began during the scrub pause now counts as a real propel event.
                if (event_Is_Active(event)) {
                    event_Clear_Temp(id);
                }
            } else {
                // The scrub it belonged to was refused by the duration limits: the hidden propel
                // event would never be served nor deleted by the agent, only take a place among
                // the stored records. It goes, running or ended.
                if (!event_Is_Active(event) || event_Stop(id, nullptr)) {
                    event_Delete(id);
                }
            }
        }
        json_Delete(snapshot);
    }
    last_blur = now;
}

bool eventmgr_Start_Propel()
{
    if (marked(MARK_PROPEL)) {
        log_Syslog(LOG_ERR, "Start propel requested while active!");
        return false;
    }
    bool result;
    if (!parameter_Get_EventStitching()) {
        result = eventmgr_Start_Raw_Propel();
    } else {
        propel_requested = true;
        if (scrub_stitching) {
            result = false;
        } else if (event_Scrub_Paused()) {
            eventmgr_Start_Blur_Propel(true);
            result = false;
        } else {
            result = eventmgr_Start_Blur_Propel(false);
        }
    }
    if (result) {
        set_mark(MARK_PROPEL);
    }
    return result;
}

bool eventmgr_Stop_Propel(int32_t battery_level)
{
    bool result;
    if (!parameter_Get_EventStitching()) {
        result = eventmgr_Stop_Raw_Propel(battery_level);
    } else {
        propel_requested = false;
        result = eventmgr_Stop_Blur_Propel(battery_level);
    }
    clear_mark(MARK_PROPEL);
    return result;
}

bool eventmgr_Start_Scrub(int32_t battery_level)
{
    if (marked(MARK_SCRUB)) {
        log_Syslog(LOG_ERR, "Start scrub requested while active!");
        return false;
    }
    bool result;
    if (!parameter_Get_EventStitching()) {
        result = eventmgr_Start_Raw_Scrub();
    } else {
        scrub_stitching = true;
        if (propel_requested) {
            log_Syslog(LOG_DEBUG, "propel events stopped or deleted when scrub starts");
            eventmgr_Stop_Blur_Propel_Unconditional(battery_level);
        }
        result = eventmgr_Start_Blur_Scrub();
    }
    if (result) {
        set_mark(MARK_SCRUB);
    }
    return result;
}

bool eventmgr_Stop_Scrub(int32_t battery_level)
{
    bool result;
    if (!parameter_Get_EventStitching()) {
        result = eventmgr_Stop_Raw_Scrub(battery_level);
    } else {
        scrub_stitching = false;
        result = eventmgr_Stop_Blur_Scrub(battery_level);
        if (propel_requested) {
            log_Syslog(LOG_ERR, "Propel event starting as .temp = true because scrub is soft-stopped.");
            eventmgr_Start_Blur_Propel(true);
        }
    }
    clear_mark(MARK_SCRUB);
    return result;
}

bool eventmgr_Start_Raw_Propel()
{
    return create_cleaning("Propel");
}

bool eventmgr_Start_Raw_Scrub()
{
    return create_cleaning("Scrub");
}

bool eventmgr_Stop_Raw_Propel(int32_t battery_level)
{
    return stop_with_level("Propel", battery_level, "eventmgr_Stop_Raw_Propel");
}

bool eventmgr_Stop_Raw_Scrub(int32_t battery_level)
{
    return stop_with_level("Scrub", battery_level, "eventmgr_Stop_Raw_Scrub");
}

bool eventmgr_Start_Blur_Propel(bool temporary)
{
    return start_blur("PropelBlur", temporary, "eventmgr_Start_Blur_Propel");
}

bool eventmgr_Start_Blur_Scrub()
{
    return start_blur("ScrubBlur", false, "eventmgr_Start_Blur_Scrub");
}

bool eventmgr_Stop_Blur_Propel(int32_t battery_level)
{
    json_Item_t *properties = battery_level_properties(battery_level, "eventmgr_Stop_Blur_Propel");
    if (properties == nullptr) {
        return false;
    }
    bool result = false;
    for (const std::string &id : active_of_type("PropelBlur")) {
        result = event_Soft_Stop(id.c_str(), properties);
    }
    json_Delete(properties);
    return result;
}

bool eventmgr_Stop_Blur_Scrub(int32_t battery_level)
{
    json_Item_t *properties = battery_level_properties(battery_level, "eventmgr_Stop_Blur_Scrub");
    if (properties == nullptr) {
        return false;
    }
    bool result = false;
    for (const std::string &id : active_of_type("ScrubBlur")) {
        result = event_Soft_Stop(id.c_str(), properties);
    }
    json_Delete(properties);
    return result;
}

bool eventmgr_Stop_Blur_Propel_Unconditional(int32_t battery_level)
{
    json_Item_t *properties = battery_level_properties(battery_level, "eventmgr_Stop_Blur_Propel_Unconditional");
    if (properties == nullptr) {
        return false;
    }
    bool result = false;
    for (const std::string &id : active_of_type("PropelBlur")) {
        json_Item_t *temp = member_of(id, ".temp");
        bool temporary = json_Is_True(temp);
        json_Delete(temp);
        event_Soft_Stop(id.c_str(), nullptr);
        result = event_Stop(id.c_str(), properties);
        if (temporary) {
            event_Delete(id.c_str());
        }
    }
    json_Delete(properties);
    return result;
}

bool eventmgr_Start_Sweep()
{
    if (marked(MARK_SWEEP)) {
        log_Syslog(LOG_ERR, "Start sweep requested while active!");
        return false;
    }
    bool result = create_cleaning("Sweep");
    if (result) {
        set_mark(MARK_SWEEP);
    }
    return result;
}

bool eventmgr_Stop_Sweep()
{
    bool result = stop_every("Sweep", nullptr);
    clear_mark(MARK_SWEEP);
    return result;
}

bool eventmgr_Start_Burnish()
{
    return create_cleaning("Burnish");
}

bool eventmgr_Stop_Burnish()
{
    return stop_every("Burnish", nullptr);
}

bool eventmgr_Start_IonyxWater()
{
    return create_cleaning("IonyxWater");
}

bool eventmgr_Stop_IonyxWater()
{
    return stop_every("IonyxWater", nullptr);
}

bool eventmgr_Start_Battery_Charge(bool completely_discharged, int32_t level_start, int32_t voltage_start,
                                   bool start_voltage_missing)
{
    json_Item_t *properties = json_Create_Object();
    json_Add_Bool_To_Object(properties, "ChargeCompleted", 0);
    json_Add_Bool_To_Object(properties, "CompletelyDischarged", completely_discharged);
    json_Add_Number_To_Object(properties, "BatteryLevelStart", level_start);
    json_Add_Number_To_Object(properties, "BatteryVoltageStart", voltage_start);
    for (const char *key : {"AbsorptionPhaseAh", "AbsorptionPhaseEnd", "BulkPhaseAh", "BulkPhaseEnd",
                            "FinishPhaseAh", "FinishPhaseEnd", "IdlePhaseAh", "IdlePhaseEnd", "TotalChargeAh",
                            "Max", "Mean", "Min"}) {
        json_Add_Null_To_Object(properties, key);
    }
    json_Add_Bool_To_Object(properties, "MissingStartVoltage", start_voltage_missing);
    return create_plain("BatteryCharge", properties);
}

bool eventmgr_Update_Charge_Temperature(float mean, float max, float min)
{
    json_Item_t *properties = json_Create_Object();
    const struct {
        const char *key;
        float value;
    } values[] = {{"Mean", mean}, {"Max", max}, {"Min", min}};
    for (const auto &value : values) {
        char text[8];
        std::snprintf(text, sizeof text, "%+2.2fC", static_cast<double>(value.value));
        json_Add_String_To_Object(properties, value.key, text);
    }
    bool result = false;
    for (const std::string &id : active_of_type("BatteryCharge")) {
        result = event_Update_Charge(id.c_str(), properties);
    }
    json_Delete(properties);
    return result;
}

bool eventmgr_Update_Charge_Phase(int32_t saved_phase, int32_t saved_amount_ah, int32_t current_phase)
{
    char stamp[EVENT_TEXT_MAX];
    event_Time_Text(time(nullptr), stamp, sizeof stamp);
    bool discontiguous = current_phase != saved_phase + 1;
    if (discontiguous) {
        log_Syslog(LOG_ERR,
                   "Charge phases discontiguous. Information will be lost. This phase %d, saved phase %d, "
                   "prev phase Ah %d",
                   current_phase, saved_phase, saved_amount_ah);
    }
    const char *end_key = phase_end_key(current_phase);
    if (end_key == nullptr) {
        log_Syslog(LOG_ERR, "Update Charge Phase received unrecongnized phase information: saved %d, current %d",
                   saved_phase, current_phase);
    }
    json_Item_t *end_properties = json_Create_Object();
    if (end_key != nullptr && json_Add_String_To_Object(end_properties, end_key, stamp) == nullptr) {
        log_Syslog(LOG_ERR, "(update) failed to make datetime phase start for batterymetrics event.");
    }
    const char *amount_key = phase_amount_key(saved_phase);
    if (amount_key == nullptr) {
        log_Syslog(LOG_ERR,
                   "Update Charge Phase Ah received unrecongnized phase information: saved %d, current %d, Ah %d",
                   saved_phase, current_phase, saved_amount_ah);
    }
    const char *previous_end_key = nullptr;
    if (saved_phase > 0) {
        previous_end_key = phase_end_key(saved_phase);
        if (previous_end_key == nullptr) {
            log_Syslog(LOG_ERR,
                       "Update Charge Phase (Previous end check) received unrecongnized phase information: "
                       "saved %d, current %d",
                       saved_phase, current_phase);
        }
    }
    bool found = false;
    for (const std::string &id : active_of_type("BatteryCharge")) {
        found = true;
        bool truncated = false;
        if (previous_end_key != nullptr) {
            json_Item_t *previous_end = member_of(id, previous_end_key);
            if (previous_end != nullptr && !json_Is_String(previous_end)) {
                log_Syslog(LOG_ERR,
                           "Previous charge phase end missing. Truncating phase end information due to missing "
                           "start data. This phase %d, saved phase %d, prev phase Ah %d",
                           current_phase, saved_phase, saved_amount_ah);
                truncated = true;
            }
            json_Delete(previous_end);
        }
        if (discontiguous) {
            continue;
        }
        json_Item_t *properties = json_Duplicate(end_properties, 1);
        if (!truncated && amount_key != nullptr) {
            json_Add_Number_To_Object(properties, amount_key, saved_amount_ah);
        }
        event_Update_Charge(id.c_str(), properties);
        json_Delete(properties);
    }
    json_Delete(end_properties);
    return found;
}

bool eventmgr_Stop_Battery_Charge(bool completed, int32_t level, int32_t total_ah, int32_t voltage_stop)
{
    bool result = false;
    for (const std::string &id : active_of_type("BatteryCharge")) {
        json_Item_t *properties = json_Create_Object();
        json_Add_Number_To_Object(properties, "BatteryVoltageStop", voltage_stop);
        json_Add_Bool_To_Object(properties, "ChargeCompleted", completed);
        json_Add_Number_To_Object(properties, "BatteryLevel", level);
        bool all_amounts = true;
        for (const char *key : {"IdlePhaseAh", "BulkPhaseAh", "AbsorptionPhaseAh", "FinishPhaseAh"}) {
            json_Item_t *amount = member_of(id, key);
            all_amounts = all_amounts && json_Is_Number(amount);
            json_Delete(amount);
        }
        if (all_amounts && json_Add_Number_To_Object(properties, "TotalChargeAh", total_ah) == nullptr) {
            json_Delete(properties);
            return false;
        }
        result = event_Stop(id.c_str(), properties);
        json_Delete(properties);
    }
    return result;
}

bool eventmgr_Start_Battery_Watering()
{
    return event_Create("BatteryWatering", nullptr);
}

bool eventmgr_Stop_Battery_Watering()
{
    return stop_every("BatteryWatering", nullptr);
}

bool eventmgr_Start_Power_Loss()
{
    return event_Create("UnexpectedPowerLoss", nullptr);
}

bool eventmgr_Stop_Power_Loss()
{
    return stop_every("UnexpectedPowerLoss", nullptr);
}

bool eventmgr_Start_Operator_Log(const char *operator_id)
{
    json_Item_t *properties = json_Create_Object();
    json_Add_String_To_Object(properties, "OperatorID", operator_id != nullptr ? operator_id : "");
    return create_plain("OperatorLog", properties);
}

bool eventmgr_Stop_Operator_Log()
{
    return stop_every("OperatorLog", nullptr);
}

bool eventmgr_Start_Impact_Detected(int32_t x, int32_t y, int32_t z, bool high)
{
    json_Item_t *properties = json_Create_Object();
    json_Add_String_To_Object(properties, "Level", high ? "High" : "Low");
    json_Item_t *details = json_Add_Object_To_Object(properties, "Details");
    const struct {
        const char *key;
        int32_t value;
    } axes[] = {{"X", x}, {"Y", y}, {"Z", z}};
    for (const auto &axis : axes) {
        char text[16];
        std::snprintf(text, sizeof text, "%d", axis.value);
        json_Add_String_To_Object(details, axis.key, text);
    }
    eventmgr_Operator_Reader_t reader = operator_reader.load();
    if (reader != nullptr) {
        char id[256] = "";
        reader(id, sizeof id);
        id[sizeof id - 1] = '\0';
        if (std::strlen(id) >= 3) {
            json_Add_String_To_Object(properties, "OperatorID", id);
        }
    }
    return create_plain("ImpactDetected", properties);
}

bool eventmgr_Stop_Impact_Detected()
{
    return stop_every("ImpactDetected", nullptr);
}

bool eventmgr_Start_Diagnostic_Trouble_Code(int32_t code, const char *text)
{
    json_Item_t *properties = json_Create_Object();
    json_Item_t *error = json_Add_Object_To_Object(properties, "Error");
    json_Add_String_To_Object(error, "Definition", text != nullptr ? text : "");
    json_Add_String_To_Object(error, "Code", code_text(code).c_str());
    return create_plain("DiagnosticTroubleCode", properties);
}

bool eventmgr_Stop_Diagnostic_Trouble_Code(int32_t code)
{
    std::string wanted = code_text(code);
    bool result = false;
    for (const std::string &id : active_of_type("DiagnosticTroubleCode")) {
        json_Item_t *error = member_of(id, "Error");
        const char *stored = json_Get_String_Value(json_Get_Object_Item(error, "Code"));
        bool match = stored != nullptr && wanted == stored;
        json_Delete(error);
        if (match) {
            result = event_Stop(id.c_str(), nullptr);
        }
    }
    return result;
}

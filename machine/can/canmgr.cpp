#include "canmgr.h"

#include <atomic>
#include <cstring>

#include "canopen.h"
#include "hooks.h"
#include "led.h"
#include "log.h"
#include "rtos.h"
#include "sdomgr.h"
#include "swtimer.h"

namespace {

enum : uint32_t {
    GRACE_MS = 5000,
    ACTIVITY_MS = 200,
};

// A timeout that other threads read: start time and running flag, each one atomic word.
struct SharedTimeout {
    std::atomic<uint32_t> start{0};
    std::atomic<bool> started{false};

    void restart() {
        start.store(swtimer_Uptime_ms());
        started.store(true);
    }
    bool running(uint32_t duration_ms) const {
        return started.load() && static_cast<uint32_t>(swtimer_Uptime_ms() - start.load()) < duration_ms;
    }
    bool expired(uint32_t duration_ms) const {
        return started.load() && !running(duration_ms);
    }
};

SharedTimeout g_grace;
SharedTimeout g_activity;
std::atomic<void (*)(int)> g_queue_full_callback{nullptr};

int queue_write(const canmgr_Object_t *r, const void *src, canmgr_Callback_t callback) {
    if (sdomgr_SDO_Queue_Full()) {
        void (*full)(int) = g_queue_full_callback.load();
        if (full)
            full(1);
    }
    return sdomgr_Add_Write_Copy(r->node, r->index, r->subindex, static_cast<uint32_t>(r->size), src, callback);
}

} // namespace

void canmgr_Init() {
    sdomgr_Init();
    canopen_Raw_Frame_Hook_Set(canmgr_Raw_Frame_Hook);
    canopen_Init(canmgr_Activity, CANOPEN_BAUD_125K);
    g_grace.restart();
    canmgr_Raw_Frame_Handlers_Clear();
    g_queue_full_callback.store(nullptr);
    canopen_Heartbeat_Configure();
}

void CAN_Task() {
    sdomgr_Task();
    canopen_PDO_Event_Send();
    led_Set(LED_CAN, canmgr_Activity_Active() ? LED_MODE_ON : LED_MODE_OFF, 0);
    hook_Legacy_Telemetry_Check();
    rtos_Task_Checkin(RTOS_SLOT_CAN, 1);
}

void canmgr_Activity() {
    g_activity.restart();
}

int canmgr_Activity_Active() {
    return g_activity.running(ACTIVITY_MS) ? 1 : 0;
}

int canmgr_Startup_Grace_Expired() {
    return g_grace.expired(GRACE_MS) ? 1 : 0;
}

int canmgr_Offline_Check(uint8_t node) {
    return canmgr_Startup_Grace_Expired() && canmgr_Node_State(node) != CANMGR_NMT_OPERATIONAL ? 1 : 0;
}

int canmgr_Node_State(uint8_t node) {
    return canopen_Node_State(node);
}

void canmgr_Node_Operational_Callback_Set(void (*callback)(uint8_t node)) {
    canopen_Node_Operational_Callback_Set(callback);
}

void canmgr_NMT_Send(uint8_t node, int state) {
    canopen_NMT_Send(node, state);
}

void canmgr_NMT_Reset(uint8_t node) {
    canopen_NMT_Send(node, CANOPEN_NMT_RESET_NODE);
}

void canmgr_Enter_Preoperational() {
    canopen_Enter_Preoperational();
}

void canmgr_Auto_Start_Set(int flag) {
    canopen_Auto_Start_Set(flag);
}

void canmgr_Object_Read(int id, void *dst) {
    const canmgr_Object_t *r = canmgr_Object_Row(id);
    if (r)
        canopen_Local_Read(r->index, r->subindex, static_cast<uint32_t>(r->size), dst);
}

void canmgr_Object_Write_Local(int id, const void *src) {
    const canmgr_Object_t *r = canmgr_Object_Row(id);
    if (r)
        canopen_Local_Write(r->index, r->subindex, static_cast<uint32_t>(r->size), src);
}

int canmgr_Object_Write(int id, const void *src) {
    const canmgr_Object_t *r = canmgr_Object_Row(id);
    if (!r || canmgr_Offline_Check(r->node))
        return 0;
    return queue_write(r, src, nullptr);
}

int canmgr_Object_Write_Callback(int id, const void *src, canmgr_Callback_t callback) {
    const canmgr_Object_t *r = canmgr_Object_Row(id);
    if (!r || (id != CANMGR_ID_LION_PACK_KEEP_ALIVE && canmgr_Offline_Check(r->node)))
        return 0;
    return queue_write(r, src, callback);
}

int canmgr_Object_Request(int id, void *dst) {
    return canmgr_Object_Request_Callback(id, dst, nullptr);
}

int canmgr_Object_Request_Callback(int id, void *dst, canmgr_Callback_t callback) {
    const canmgr_Object_t *r = canmgr_Object_Row(id);
    if (!r || canmgr_Offline_Check(r->node))
        return 0;
    return sdomgr_Add_Read(r->node, r->index, r->subindex, static_cast<uint32_t>(r->size), dst, callback);
}

void canmgr_Queue_Full_Callback_Set(void (*callback)(int)) {
    g_queue_full_callback.store(callback);
}

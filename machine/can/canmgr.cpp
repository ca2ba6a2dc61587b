#include "canmgr.h"

#include <atomic>
#include <cstring>

#include "canopen.h"
#include "legacy_telemetry.h"
#include "log.h"
#include "rtos.h"
#include "sdomgr.h"
#include "swtimer.h"

namespace {

enum : uint32_t {
    GRACE_MS = 5000,
    ACTIVITY_MS = 200,
};

// One line of canmgr_objects.def.
struct Block {
    int first_id;
    uint16_t index;
    uint8_t node;
    uint8_t first;
    uint8_t last;
    int32_t size;
};

constexpr Block kBlocks[] = {
#define CANMGR_OBJECTS(first_id, index, node, first, last, size) {first_id, index, node, first, last, size},
#include "canmgr_objects.def"
#undef CANMGR_OBJECTS
};

struct Table {
    canmgr_Object_t rows[CANMGR_OBJECT_COUNT] = {};
    bool ok = true; // every line starts at its stated id and the rows fill the table exactly
};

constexpr Table build() {
    Table t;
    int id = 0;
    for (const Block &b : kBlocks) {
        if (b.first_id != id || b.last < b.first || b.size <= 0) {
            t.ok = false;
            return t;
        }
        for (int s = b.first; s <= b.last; ++s) {
            if (id == CANMGR_OBJECT_COUNT) {
                t.ok = false;
                return t;
            }
            t.rows[id++] = canmgr_Object_t{b.index, static_cast<uint8_t>(s), b.node, b.size};
        }
    }
    t.ok = t.ok && id == CANMGR_OBJECT_COUNT;
    return t;
}

constexpr Table kTable = build();
static_assert(kTable.ok, "canmgr_objects.def does not expand to ids 0 to 644 in order");

} // namespace

const canmgr_Object_t *const canmgr_Object_Table = kTable.rows;

const uint8_t canmgr_Node_List[CANMGR_NODE_LIST_SIZE] = {
    cCANOPEN_NODE_ID_USER_INTERFACE, cCANOPEN_NODE_ID_SCRUB_CONTROLLER, cCANOPEN_NODE_ID_SPE_CHARGER,
    cCANOPEN_NODE_ID_IONYX,          cCANOPEN_NODE_ID_BATTERY_WATERING, cCANOPEN_NODE_ID_LION_PACK_BMS,
    0,
};

namespace {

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

// The five indexes with a raw-frame handler slot of their own, and the general slot.
const uint16_t kRawIndexes[] = {0x100A, 0x1F50, 0x3811, 0x2000, 0x2002};
std::atomic<canmgr_Raw_Handler_t> g_raw_handlers[5];
std::atomic<canmgr_Raw_General_Handler_t> g_raw_general{nullptr};

const canmgr_Object_t *row(int id) {
    if (id < 0 || id >= CANMGR_OBJECT_COUNT) {
        log_Syslog(LOG_ERR, "canmgr: CAN object id %d is not in the object table", id);
        return nullptr;
    }
    return &kTable.rows[id];
}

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
    for (auto &h : g_raw_handlers)
        h.store(nullptr);
    g_raw_general.store(nullptr);
    g_queue_full_callback.store(nullptr);
    canopen_Heartbeat_Configure();
}

void CAN_Task() {
    sdomgr_Task();
    canopen_PDO_Event_Send();
    legacy_Telemetry_Check();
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

int canmgr_Node_Is_Known(uint8_t node) {
    for (uint8_t n : canmgr_Node_List)
        if (n == node)
            return 1;
    return 0;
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
    const canmgr_Object_t *r = row(id);
    if (r)
        canopen_Local_Read(r->index, r->subindex, static_cast<uint32_t>(r->size), dst);
}

void canmgr_Object_Write_Local(int id, const void *src) {
    const canmgr_Object_t *r = row(id);
    if (r)
        canopen_Local_Write(r->index, r->subindex, static_cast<uint32_t>(r->size), src);
}

int canmgr_Object_Write(int id, const void *src) {
    const canmgr_Object_t *r = row(id);
    if (!r || canmgr_Offline_Check(r->node))
        return 0;
    return queue_write(r, src, nullptr);
}

int canmgr_Object_Write_Callback(int id, const void *src, canmgr_Callback_t callback) {
    const canmgr_Object_t *r = row(id);
    if (!r || (id != CANMGR_ID_LION_PACK_KEEP_ALIVE && canmgr_Offline_Check(r->node)))
        return 0;
    return queue_write(r, src, callback);
}

int canmgr_Object_Request(int id, void *dst) {
    return canmgr_Object_Request_Callback(id, dst, nullptr);
}

int canmgr_Object_Request_Callback(int id, void *dst, canmgr_Callback_t callback) {
    const canmgr_Object_t *r = row(id);
    if (!r || canmgr_Offline_Check(r->node))
        return 0;
    return sdomgr_Add_Read(r->node, r->index, r->subindex, static_cast<uint32_t>(r->size), dst, callback);
}

void canmgr_Queue_Full_Callback_Set(void (*callback)(int)) {
    g_queue_full_callback.store(callback);
}

void canmgr_Raw_Frame_Hook(uint16_t cob_id, uint8_t flags, const uint8_t *data, int len) {
    (void)flags;
    // An SDO response carries command byte, index and subindex before its data.
    if (cob_id < 0x580 || cob_id > 0x6FF || !data || len < 4 || len > 8 || !(data[0] & 0x60))
        return;
    const uint16_t index = static_cast<uint16_t>(data[1] | data[2] << 8);
    const uint8_t subindex = data[3];
    for (size_t i = 0; i < sizeof kRawIndexes / sizeof kRawIndexes[0]; ++i) {
        if (kRawIndexes[i] != index)
            continue;
        canmgr_Raw_Handler_t h = g_raw_handlers[i].load();
        if (h)
            h(index, subindex, data + 4, len - 4);
        return;
    }
    canmgr_Raw_General_Handler_t g = g_raw_general.load();
    if (g)
        g(index, subindex);
}

int canmgr_Raw_Frame_Handler_Set(uint16_t index, canmgr_Raw_Handler_t handler) {
    for (size_t i = 0; i < sizeof kRawIndexes / sizeof kRawIndexes[0]; ++i)
        if (kRawIndexes[i] == index) {
            g_raw_handlers[i].store(handler);
            return 0;
        }
    return -1;
}

void canmgr_Raw_Frame_General_Handler_Set(canmgr_Raw_General_Handler_t handler) {
    g_raw_general.store(handler);
}

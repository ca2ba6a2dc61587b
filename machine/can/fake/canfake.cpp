/*
 * Replaces the CAN manager in a test program by bookkeeping in memory. A write or request that
 * passes the refusals is copied both into a record, which tests inspect, and into a pending queue,
 * which canfake_Complete empties from the front. Only that completion moves uploaded data into the
 * mirror and the destination and runs the transfer's callback. Helpers ending in _locked expect
 * g_mutex to be held already; it is not recursive, so code holding it must not call a public
 * function that locks it.
 */
#include "canfake.h"

#include "bytes.h"
#include "canopen.h"
#include "rtos.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>

namespace {

enum {
    FIRST_WITHOUT_MIRROR = 634, // the version strings: no local entry
    NODE_COUNT = 128,
};

std::mutex g_mutex;
// An empty outer vector means that nothing has been set up yet; ensure_locked relies on this.
std::vector<std::vector<uint8_t>> g_mirror; // by id; sized on first use
std::vector<canfake_Op_t> g_ops;
// Holds its own copies of the transfers in g_ops, so clearing the record does not cancel them.
std::deque<canfake_Op_t> g_pending;
int g_states[NODE_COUNT];
bool g_grace_expired = false;
bool g_queue_full = false;
bool g_activity = false;
int g_auto_start = 0;
// Both callback pointers are atomic because they are loaded and called without g_mutex, which lets
// a callback call back into the fake.
std::atomic<void (*)(int)> g_queue_full_callback{nullptr};
std::atomic<void (*)(uint8_t)> g_operational_callback{nullptr};

bool has_mirror(int id) {
    return id < FIRST_WITHOUT_MIRROR;
}

// The row's size in bytes from value, zero-filled or cut.
std::vector<uint8_t> sized(int id, const uint8_t *value, size_t length) {
    // Indexes the table without a check, so id must already be known to be in it. A null value
    // leaves the row all zeros.
    std::vector<uint8_t> bytes(static_cast<size_t>(canmgr_Object_Table[id].size), 0);
    if (value)
        std::memcpy(bytes.data(), value, std::min(length, bytes.size()));
    return bytes;
}

// With g_mutex held.
void reset_locked() {
    // Ids from FIRST_WITHOUT_MIRROR on get an entry too, but has_mirror keeps the reads and writes
    // away from it.
    g_mirror.assign(CANMGR_OBJECT_COUNT, {});
    for (int id = 0; id < CANMGR_OBJECT_COUNT; ++id)
        g_mirror[id] = sized(id, nullptr, 0);
    g_ops.clear();
    g_pending.clear();
    std::fill(std::begin(g_states), std::end(g_states), static_cast<int>(CANMGR_NMT_UNKNOWN));
    g_grace_expired = false;
    g_queue_full = false;
    g_activity = false;
    g_auto_start = 0;
}

// Must run before the mirror or the node states are used: g_states starts as zeros, which is not
// CANMGR_NMT_UNKNOWN, and indexing the empty mirror would be out of bounds.
void ensure_locked() {
    if (g_mirror.empty())
        reset_locked();
}

int state_locked(uint8_t node) {
    // A uint8_t can exceed the array, so node 200, for example, reads as unknown instead of past
    // the end.
    return node < NODE_COUNT ? g_states[node] : static_cast<int>(CANMGR_NMT_UNKNOWN);
}

bool offline_locked(uint8_t node) {
    // While the grace runs no node is offline; afterwards every state but operational counts as
    // offline, pre-operational included.
    return g_grace_expired && state_locked(node) != CANMGR_NMT_OPERATIONAL;
}

canfake_Op_t op_of(int kind, int id, const canmgr_Object_t *r) {
    return canfake_Op_t{kind, id, {}, nullptr, nullptr, r ? r->node : static_cast<uint8_t>(0), 0};
}

// A download or upload of a row as the real manager queues it; exempt: goes out while the node
// is offline.
int queue(const canfake_Op_t &op, bool exempt) {
    const canmgr_Object_t *r = &canmgr_Object_Table[op.id];
    {
        // The inner block releases the mutex before the queue-full callback runs; a callback that
        // used the fake would otherwise deadlock.
        std::lock_guard<std::mutex> lock(g_mutex);
        ensure_locked();
        // Checked before the full queue, so a write to an offline node is refused without the
        // queue-full callback, unless it is exempt.
        if (!exempt && offline_locked(r->node))
            return 0;
        if (!g_queue_full) {
            g_ops.push_back(op);
            g_pending.push_back(op);
            return 1;
        }
    }
    void (*full)(int) = g_queue_full_callback.load();
    if (op.kind == CANFAKE_WRITE && full)
        full(1);
    return 0;
}

int write(int id, const void *src, canmgr_Callback_t callback, bool exempt) {
    const canmgr_Object_t *r = canmgr_Object_Row(id);
    if (!r)
        return 0;
    canfake_Op_t op = op_of(CANFAKE_WRITE, id, r);
    // Copies the bytes at the call, so the caller may reuse src at once. A non-null src must hold
    // the whole row, since r->size bytes are read from it.
    op.bytes = sized(id, static_cast<const uint8_t *>(src), static_cast<size_t>(r->size));
    op.callback = callback;
    return queue(op, exempt);
}

void record_nmt(int kind, uint8_t node, int state) {
    std::lock_guard<std::mutex> lock(g_mutex);
    ensure_locked();
    canfake_Op_t op = op_of(kind, -1, nullptr);
    op.node = node;
    op.state = state;
    g_ops.push_back(op);
    // Entering pre-operational also switches auto-start off and moves this board's own node.
    // Otherwise only a non-reset command to this board changes a state here: other nodes keep
    // theirs until the test reports a new one.
    if (kind == CANFAKE_ENTER_PREOPERATIONAL) {
        g_auto_start = 0;
        g_states[cCANOPEN_NODE_ID_USER_INTERFACE] = CANMGR_NMT_PREOPERATIONAL;
    } else if (node == cCANOPEN_NODE_ID_USER_INTERFACE && state != CANOPEN_NMT_RESET_NODE &&
               state != CANOPEN_NMT_RESET_COMMUNICATION) {
        g_states[node] = state;
    }
}

} // namespace

// The fake's side of the CAN manager.

void canmgr_Init() {
    std::lock_guard<std::mutex> lock(g_mutex);
    ensure_locked();
    // Restarts the grace but, unlike canfake_Reset, keeps an existing mirror, record, pending
    // queue, node states and the node-operational callback.
    g_grace_expired = false;
    g_queue_full_callback.store(nullptr);
    canmgr_Raw_Frame_Handlers_Clear();
}

void CAN_Task() {
    // Checks in once and returns; no loop runs here.
    rtos_Task_Checkin(RTOS_SLOT_CAN, 1);
}

void canmgr_Activity() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_activity = true;
}

int canmgr_Activity_Active() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_activity ? 1 : 0;
}

int canmgr_Offline_Check(uint8_t node) {
    std::lock_guard<std::mutex> lock(g_mutex);
    ensure_locked();
    return offline_locked(node) ? 1 : 0;
}

int canmgr_Startup_Grace_Expired() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_grace_expired ? 1 : 0;
}

int canmgr_Node_State(uint8_t node) {
    std::lock_guard<std::mutex> lock(g_mutex);
    ensure_locked();
    return state_locked(node);
}

void canmgr_Node_Operational_Callback_Set(void (*callback)(uint8_t node)) {
    g_operational_callback.store(callback);
}

void canmgr_NMT_Send(uint8_t node, int state) {
    record_nmt(CANFAKE_NMT, node, state);
}

void canmgr_NMT_Reset(uint8_t node) {
    record_nmt(CANFAKE_NMT, node, CANOPEN_NMT_RESET_NODE);
}

void canmgr_Enter_Preoperational() {
    record_nmt(CANFAKE_ENTER_PREOPERATIONAL, 0, 0);
}

void canmgr_Auto_Start_Set(int flag) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_auto_start = flag;
}

void canmgr_Object_Read(int id, void *dst) {
    // The row lookup comes first so that an id beyond the table still gets its error line;
    // has_mirror alone would return silently.
    if (!canmgr_Object_Row(id) || !has_mirror(id))
        return;
    std::lock_guard<std::mutex> lock(g_mutex);
    ensure_locked();
    // Copies the full row size, so dst must have room for it.
    std::memcpy(dst, g_mirror[id].data(), g_mirror[id].size());
}

void canmgr_Object_Write_Local(int id, const void *src) {
    const canmgr_Object_t *r = canmgr_Object_Row(id);
    if (!r)
        return;
    canfake_Op_t op = op_of(CANFAKE_WRITE_LOCAL, id, r);
    op.bytes = sized(id, static_cast<const uint8_t *>(src), static_cast<size_t>(r->size));
    std::lock_guard<std::mutex> lock(g_mutex);
    ensure_locked();
    // A local write is neither refused for an offline node or a full queue nor added to the
    // pending transfers. It is recorded even when the row has no mirror.
    g_ops.push_back(op);
    if (has_mirror(id))
        g_mirror[id] = op.bytes;
}

int canmgr_Object_Write(int id, const void *src) {
    return write(id, src, nullptr, false);
}

int canmgr_Object_Write_Callback(int id, const void *src, canmgr_Callback_t callback) {
    // The exemption depends on both the id and this entry point: the same id through
    // canmgr_Object_Write is refused while its node is offline.
    return write(id, src, callback, id == CANMGR_ID_LION_PACK_KEEP_ALIVE);
}

int canmgr_Object_Request(int id, void *dst) {
    return canmgr_Object_Request_Callback(id, dst, nullptr);
}

int canmgr_Object_Request_Callback(int id, void *dst, canmgr_Callback_t callback) {
    const canmgr_Object_t *r = canmgr_Object_Row(id);
    if (!r)
        return 0;
    canfake_Op_t op = op_of(CANFAKE_REQUEST, id, r);
    // Only the pointer is kept, so the buffer must stay valid until canfake_Complete has handled
    // this request.
    op.destination = dst;
    op.callback = callback;
    return queue(op, false);
}

void canmgr_Queue_Full_Callback_Set(void (*callback)(int)) {
    g_queue_full_callback.store(callback);
}

// The test's side.

void canfake_Reset() {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        reset_locked();
    }
    g_queue_full_callback.store(nullptr);
    g_operational_callback.store(nullptr);
    canmgr_Raw_Frame_Handlers_Clear();
}

std::vector<canfake_Op_t> canfake_Ops() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_ops;
}

void canfake_Ops_Clear() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_ops.clear();
}

std::vector<std::vector<uint8_t>> canfake_Writes(int id) {
    std::vector<std::vector<uint8_t>> writes;
    // Works on the copy from canfake_Ops, which takes the mutex itself, so it must not be held
    // here.
    for (const canfake_Op_t &op : canfake_Ops())
        if (op.kind == CANFAKE_WRITE && op.id == id)
            writes.push_back(op.bytes);
    return writes;
}

int canfake_Request_Count(int id) {
    const std::vector<canfake_Op_t> ops = canfake_Ops();
    return static_cast<int>(std::count_if(ops.begin(), ops.end(), [id](const canfake_Op_t &op) {
        return op.kind == CANFAKE_REQUEST && op.id == id;
    }));
}

void canfake_Object_Set(int id, const std::vector<uint8_t> &bytes) {
    if (!canmgr_Object_Row(id) || !has_mirror(id))
        return;
    std::lock_guard<std::mutex> lock(g_mutex);
    ensure_locked();
    g_mirror[id] = sized(id, bytes.data(), bytes.size());
}

void canfake_Object_Set_U16(int id, uint16_t value) {
    uint8_t bytes[2];
    bytes_Put_U16_LE(bytes, value);
    // The value 735 is 0x02DF and becomes 0xDF, 0x02; in a wider row the remaining bytes are zero.
    canfake_Object_Set(id, {bytes[0], bytes[1]});
}

void canfake_Node_State_Set(uint8_t node, int state) {
    std::lock_guard<std::mutex> lock(g_mutex);
    ensure_locked();
    if (node < NODE_COUNT)
        g_states[node] = state;
}

void canfake_Grace_Expired_Set(int expired) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_grace_expired = expired != 0;
}

void canfake_Queue_Full_Set(int full) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_queue_full = full != 0;
}

void canfake_Node_Operational(uint8_t node) {
    // The state is set, and the mutex released, before the callback, so a callback that checks the
    // node already finds it operational.
    canfake_Node_State_Set(node, CANMGR_NMT_OPERATIONAL);
    void (*callback)(uint8_t) = g_operational_callback.load();
    if (callback)
        callback(node);
}

int canfake_Auto_Start() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_auto_start;
}

int canfake_Complete(int result, const std::vector<uint8_t> &value) {
    canfake_Op_t op;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_pending.empty())
            return -1;
        // Taken off the queue before the callback runs, so a callback can queue a follow-up
        // transfer without disturbing this one.
        op = g_pending.front();
        g_pending.pop_front();
        // Downloads skip this block: even a successful write leaves the mirror as it was.
        if (op.kind == CANFAKE_REQUEST && result == CANFAKE_SUCCESS) {
            // An empty value for a row without a mirror falls through to sized and gives zeros.
            std::vector<uint8_t> got = value.empty() && has_mirror(op.id) ? g_mirror[op.id]
                                                                           : sized(op.id, value.data(), value.size());
            if (has_mirror(op.id))
                g_mirror[op.id] = got;
            if (op.destination)
                std::memcpy(op.destination, got.data(), got.size());
        }
    }
    const canmgr_Object_t &r = canmgr_Object_Table[op.id];
    // Any result other than CANFAKE_SUCCESS reaches the callback as CANFAKE_FAILURE, so passing 7
    // delivers 1.
    if (op.callback)
        op.callback(r.index, r.subindex, result == CANFAKE_SUCCESS ? CANFAKE_SUCCESS : CANFAKE_FAILURE);
    return op.id;
}

int canfake_Pending_Count() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return static_cast<int>(g_pending.size());
}

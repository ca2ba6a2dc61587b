/*
 * Carries SDO transfers from a caller's request to its result on the main thread. The add
 * functions put requests by value into g_ring; sdomgr_Task takes one at a time into g_current, and
 * start() passes it through g_buffer to the CANopen master. The stack's report only sets state
 * under g_transfer_mutex; the next step of the task copies the data out, runs the callback and
 * decides on a retry. sdomgr_Init has to run before the first add or step. The pack translation is
 * independent of the queue: a table built at compile time and searched in either direction.
 */
#include "sdomgr.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "buf.h"
#include "canmgr.h"
#include "canopen.h"
#include "hooks.h"
#include "log.h"
#include "timeout.h"

namespace {

// The ring of requests.
buf_Ring_t g_ring;
sdomgr_Request_t g_store[SDOMGR_QUEUE_SIZE];

// Transfer state shared with the done callback (stack threads), under g_transfer_mutex.
std::mutex g_transfer_mutex;
// Stays set after the completion report until the task has taken it, so no new transfer overwrites
// g_buffer before its data is dealt with.
bool g_in_progress = false;
bool g_completed = false;
int g_last_result = 0;
uint32_t g_sequence = 0; // of the transfer in progress (or the last one started)
timeout_Object_t g_lockup = {0, 0};

// Main-thread state of the step (the retry count is also read by sdomgr_Is_Idle).
sdomgr_Request_t g_current;
// Failed attempts of g_current: 0 for none, 1 while the retry is due or running, 2 after the final
// failure until the next pick sets it back.
std::atomic<int> g_retry_count{0};
bool g_armed = false;
timeout_Object_t g_request_timeout = {0, 0};
uint8_t g_buffer[SDOMGR_TRANSFER_MAX];

std::atomic<int> g_force_lockup{0};

int add(uint8_t node, uint16_t index, uint8_t subindex, uint32_t size, int is_write, const void *source,
        void *destination, bool copy_all, sdomgr_Callback_t callback) {
    if (g_force_lockup.load() || size > SDOMGR_TRANSFER_MAX)
        return 0;
    sdomgr_Request_t r;
    // Fields not filled below stay 0 or null; start() relies on inline_size 0 to tell that the
    // bytes come from source.
    std::memset(&r, 0, sizeof r);
    r.index = index;
    r.subindex = subindex;
    r.is_write = is_write;
    r.node = node;
    r.size = size;
    r.destination = destination;
    r.callback = callback;
    if (is_write) {
        // A 4-byte write is copied here; a 5-byte write keeps only the pointer unless copy_all is
        // set.
        if (size <= SDOMGR_INLINE_MAX || copy_all) {
            if (size > 0)
                std::memcpy(r.value, source, size);
            r.inline_size = size;
        } else {
            r.source = source;
        }
    }
    if (buf_Add(&g_ring, &r))
        return 1;
    log_Syslog(LOG_ERR, "SDO buf_Add Fail NodeID 0x%02X Index 0x%04X Subindex 0x%02X", node, index, subindex);
    return 0;
}

// The done callback handed to the CANopen master.
void transfer_done(uint32_t sequence, int result) {
    sdomgr_Transfer_Done(sequence, result);
}

// Starts the picked request (g_current). Runs on the main thread without a queue lock held.
void start() {
    std::memset(g_buffer, 0, sizeof g_buffer);
    // Runs again for a retry and then reads source a second time, so the caller's bytes have to
    // stay valid until the final outcome.
    if (g_current.is_write) {
        if (g_current.inline_size > 0)
            std::memcpy(g_buffer, g_current.value, g_current.inline_size);
        else if (g_current.source && g_current.size > 0)
            std::memcpy(g_buffer, g_current.source, g_current.size);
    }
    uint32_t sequence;
    {
        // Set before the master is called, because a report arriving before that call returns
        // would otherwise be refused. The lock ends first, as the stack mutex comes before it in
        // the lock order. Each attempt gets a new number, so a late report of the first cannot
        // finish the retry.
        std::lock_guard<std::mutex> guard(g_transfer_mutex);
        g_in_progress = true;
        g_completed = false;
        sequence = ++g_sequence;
    }
    const uint8_t node = static_cast<uint8_t>(g_current.node);
    if (g_current.is_write)
        canopen_SDO_Write(g_current.index, g_current.subindex, node, g_current.size, g_buffer, transfer_done,
                          sequence);
    else
        canopen_SDO_Read(g_current.index, g_current.subindex, node, g_current.size, g_buffer, transfer_done,
                         sequence);
}

struct RemapLine {
    uint16_t local_index;
    uint8_t local_first;
    uint8_t local_last;
    uint16_t remote_index;
    uint8_t remote_subindex; // used when `same` is false
    bool same;               // the subindex keeps its value
};

constexpr RemapLine kRemapLines[] = {
#define SDOMGR_REMAP_SAME(local, remote, first, last) {local, first, last, remote, 0, true},
#define SDOMGR_REMAP(local, local_sub, remote, remote_sub) {local, local_sub, local_sub, remote, remote_sub, false},
#include "sdomgr_remap.def"
#undef SDOMGR_REMAP_SAME
#undef SDOMGR_REMAP
};

struct RemapTable {
    sdomgr_Remap_t rows[SDOMGR_REMAP_COUNT + 1] = {};
    bool ok = true;
};

constexpr RemapTable build_remap() {
    RemapTable t;
    int n = 0;
    for (const RemapLine &l : kRemapLines) {
        // An int counter ends the loop even for a last subindex of 255, where a uint8_t would wrap
        // to 0 and never stop.
        for (int s = l.local_first; s <= l.local_last; ++s) {
            // Stops before the slot kept for the closing row. Too many rows here, or too few at
            // the final check, clear ok and break the build.
            if (n == SDOMGR_REMAP_COUNT) {
                t.ok = false;
                return t;
            }
            const uint8_t sub = static_cast<uint8_t>(s);
            t.rows[n++] = sdomgr_Remap_t{l.local_index, l.remote_index, sub, l.same ? sub : l.remote_subindex};
        }
    }
    t.rows[n] = sdomgr_Remap_t{0xFFFF, 0xFFFF, 0xFF, 0xFF};
    t.ok = n == SDOMGR_REMAP_COUNT;
    return t;
}

constexpr RemapTable kRemap = build_remap();
static_assert(kRemap.ok, "sdomgr_remap.def must expand to 273 rows");

// Scans the table for the pair on one side and replaces it by the pair on the other.
int remap(uint8_t node, uint16_t *index, uint8_t *subindex, bool to_remote) {
    if (node != cCANOPEN_NODE_ID_LION_PACK_BMS)
        return SDOMGR_REMAP_OTHER_NODE;
    // Becomes SDOMGR_REMAP_NO_SUBINDEX once the index has been seen; the search goes on, as each
    // subindex has its own row. On a miss the caller's index and subindex stay unchanged.
    int result = SDOMGR_REMAP_NO_INDEX;
    for (const sdomgr_Remap_t *r = kRemap.rows; r->local_index != 0xFFFF; ++r) {
        const uint16_t from_index = to_remote ? r->local_index : r->remote_index;
        const uint8_t from_sub = to_remote ? r->local_subindex : r->remote_subindex;
        if (from_index != *index)
            continue;
        if (from_sub != *subindex) {
            result = SDOMGR_REMAP_NO_SUBINDEX;
            continue;
        }
        *index = to_remote ? r->remote_index : r->local_index;
        *subindex = to_remote ? r->remote_subindex : r->local_subindex;
        return SDOMGR_REMAP_DONE;
    }
    return result;
}

} // namespace

const sdomgr_Remap_t *const sdomgr_Remap_Table = kRemap.rows;

int sdomgr_Remap_To_Remote(uint8_t node, uint16_t *index, uint8_t *subindex) {
    return remap(node, index, subindex, true);
}

int sdomgr_Remap_To_Local(uint8_t node, uint16_t *index, uint8_t *subindex) {
    return remap(node, index, subindex, false);
}

void sdomgr_Init() {
    buf_Init(&g_ring, g_store, sizeof g_store, sizeof(sdomgr_Request_t));
    {
        std::lock_guard<std::mutex> guard(g_transfer_mutex);
        g_in_progress = false;
        g_completed = false;
        g_last_result = 0;
        timeout_Reset(&g_lockup);
    }
    std::memset(&g_current, 0, sizeof g_current);
    g_retry_count = 0;
    g_armed = false;
    std::memset(g_buffer, 0, sizeof g_buffer);
    timeout_Reset(&g_request_timeout);
}

int sdomgr_Add_Write(uint8_t node, uint16_t index, uint8_t subindex, uint32_t size, const void *source,
                     sdomgr_Callback_t callback) {
    return add(node, index, subindex, size, 1, source, nullptr, false, callback);
}

int sdomgr_Add_Write_Copy(uint8_t node, uint16_t index, uint8_t subindex, uint32_t size, const void *source,
                          sdomgr_Callback_t callback) {
    return add(node, index, subindex, size, 1, source, nullptr, true, callback);
}

int sdomgr_Add_Read(uint8_t node, uint16_t index, uint8_t subindex, uint32_t size, void *destination,
                    sdomgr_Callback_t callback) {
    return add(node, index, subindex, size, 0, nullptr, destination, false, callback);
}

void sdomgr_Task() {
    bool failure_handled = false;

    // 1. Finish the transfer whose completion arrived since the last step.
    bool finished = false;
    int result = 0;
    {
        // The lock covers only the flags. The callback runs without it, so it can call
        // sdomgr_Is_Idle, which takes the same mutex.
        std::lock_guard<std::mutex> guard(g_transfer_mutex);
        if (g_completed) {
            finished = true;
            result = g_last_result;
            g_in_progress = false;
            g_completed = false;
        }
    }
    if (finished) {
        if (!g_current.is_write && result == 0 && g_current.destination)
            std::memcpy(g_current.destination, g_buffer, g_current.size);
        if (result != 0) {
            // Tested before the count goes up: the first failure finds 0 and stays silent, the
            // second finds 1 and reports.
            if (g_retry_count != 0 && g_current.callback)
                g_current.callback(g_current.index, g_current.subindex, 1);
            g_retry_count.fetch_add(1);
            failure_handled = true;
        } else {
            if (g_current.callback)
                g_current.callback(g_current.index, g_current.subindex, 0);
            g_retry_count = 0;
        }
    }

    // 2. Abandon a transfer that has had no completion within the request timeout. The stack
    // aborts it, a report that still comes is refused by its sequence number, and the request is
    // dropped without callback (no further attempt).
    if (timeout_Expired(&g_request_timeout)) {
        g_armed = false;
        bool abandoned = false;
        uint32_t sequence = 0;
        {
            std::lock_guard<std::mutex> guard(g_transfer_mutex);
            if (g_in_progress) {
                abandoned = true;
                sequence = g_sequence;
                // An abandoned retry would otherwise leave 1 here, and with the count set to 0
                // step 4 would start the same request again.
                g_last_result = 0;
            }
            g_in_progress = false;
            g_completed = false;
        }
        if (abandoned) {
            canopen_SDO_Abort(sequence);
            g_retry_count = 0;
        }
    }

    // 3. Gate.
    bool in_progress;
    int last_result;
    {
        std::lock_guard<std::mutex> guard(g_transfer_mutex);
        in_progress = g_in_progress;
        last_result = g_last_result;
    }
    const bool work = !in_progress && !failure_handled &&
                      (canopen_Any_Node_Active() || hook_Pack_Is_Sole_Node());
    // While a transfer runs, the step ends here and the timeout keeps counting from its start.
    // With no active node, an expired timeout clears g_armed and lets one step through.
    if (!work && g_armed)
        return;

    // 4. Pick, only while this board is pre-operational or operational.
    const int own = canopen_Node_State(CANOPEN_OWN_NODE_ID);
    if (own == CANMGR_NMT_PREOPERATIONAL || own == CANMGR_NMT_OPERATIONAL) {
        bool picked = false;
        // After a first failure the result is 1 and the count 1, so g_current starts again. After
        // the second the count is 2 and the ring is asked for the next request.
        if (last_result == 1 && g_retry_count <= 1) {
            picked = true; // the retry of the current request
        } else if (buf_Get(&g_ring, &g_current)) {
            g_retry_count = 0;
            picked = true;
        } else {
            g_retry_count = 0;
            // Without this, a failed last request would be repeated: the next step would see
            // result 1 with the count back at 0.
            std::lock_guard<std::mutex> guard(g_transfer_mutex);
            g_last_result = 0;
        }
        // 5. Start.
        if (picked)
            start();
    }

    // 6. Arm.
    g_armed = true;
    // Restarted even if nothing was picked, so a transfer started later gets its full 4000 ms.
    timeout_Start(&g_request_timeout, SDOMGR_REQUEST_TIMEOUT_MS);
}

int sdomgr_Transfer_Done(uint32_t sequence, int result) {
    std::lock_guard<std::mutex> guard(g_transfer_mutex);
    if (!g_in_progress || sequence != g_sequence)
        return 0;
    g_completed = true;
    g_last_result = result != 0 ? 1 : 0;
    // A failed transfer counts as a completion here; an abandoned one never gets this far.
    timeout_Start(&g_lockup, SDOMGR_LOCKUP_TIMEOUT_MS);
    return 1;
}

int sdomgr_Is_Idle() {
    std::lock_guard<std::mutex> guard(g_transfer_mutex);
    // The count stays 2 after a final failure, so the queue reads as busy until a later step finds
    // the ring empty.
    return buf_Is_Empty(&g_ring) && !g_in_progress && g_retry_count == 0;
}

void sdomgr_Queue_Clear() {
    // A retry that is due lives in g_current, not in the ring, and still runs.
    buf_Reset(&g_ring, 1);
}

int sdomgr_SDO_Queue_Full() {
    if (!buf_Is_Full(&g_ring))
        return 0;
    log_Syslog(LOG_WARNING, "sdomgr_SDO_Queue_Full - queue is Full");
    return 1;
}

int sdo_Lockup() {
    std::lock_guard<std::mutex> guard(g_transfer_mutex);
    return timeout_Expired(&g_lockup) ? 1 : 0;
}

void sdomgr_Lockup_Timer_Restart() {
    std::lock_guard<std::mutex> guard(g_transfer_mutex);
    timeout_Start(&g_lockup, SDOMGR_LOCKUP_TIMEOUT_MS);
}

void sdo_Lockup_Force(int flag) {
    // Blocks new adds only: requests already queued still run, and sdo_Lockup does not look at
    // this flag.
    g_force_lockup.store(flag);
}

int sdo_Lockup_Forced() {
    return g_force_lockup.load();
}

int sdomgr_buf_Count_Total() {
    return static_cast<int>(buf_Count_Total(&g_ring));
}

int sdomgr_buf_Count_Free() {
    return static_cast<int>(buf_Count_Free(&g_ring));
}

int sdomgr_buf_Count_Used_Max() {
    return static_cast<int>(buf_Count_Used_Max(&g_ring));
}

void sdomgr_buf_Count_Used_Max_Clear() {
    buf_Count_Used_Max_Clear(&g_ring);
}

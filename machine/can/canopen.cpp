/*
 * Wraps the board's CANopen node: brings up link, driver and timer loop, answers stack events with
 * log lines, NMT commands and registered callbacks, and carries SDO transfers one at a time. A
 * transfer starts in sdo_start, is described by g_transfer, and ends in a completion function that
 * updates the local dictionary and calls the done function. canopen_Init prepares the node before
 * the timer loop starts, and g_node_ready lets code detect calls made earlier. The cotimer mutex
 * guards the transfer; stack callbacks already run under it, which is why canopen_Lock can refuse.
 */
#include "canopen.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "candriver.h"
#include "canmgr.h"
#include "cmdrun.h"
#include "conmt.h"
#include "conode.h"
#include "cosdoc.h"
#include "copdo.h"
#include "cotimer.h"
#include "hooks.h"
#include "log.h"
#include "od.h"
#include "parameter_accessors.h"
#include "sdomgr.h"

namespace {

enum : uint32_t {
    HEARTBEAT_MS = 3000,
    HEARTBEAT_CHARGER_MS = 6000,
    PRODUCER_MS = 1000,
    // Each byte becomes a log record of its own, so a 112-byte string is cut to its first 16.
    SDO_LOG_BYTES = 16,
    LINK_COMMAND_TIMEOUT_MS = 10000,
};

// Names the bus for the driver and, appended to "can", the network interface: can0.
const char *const kBusName = "0";

conode_Node_t g_node;
std::once_flag g_node_once;
std::atomic<bool> g_node_ready{false};
// Set only once the port is open and the timer loop started, so a failed canopen_Init can be
// repeated in full while a successful one is not run twice.
std::atomic<bool> g_initialised{false};
// Only the value 1 switches auto-start on; the callbacks compare with exactly 1.
std::atomic<int> g_auto_start{0};
std::atomic<canopen_Activity_Hook_t> g_activity{nullptr};
std::atomic<canopen_Raw_Frame_Hook_t> g_raw_hook{nullptr};
std::atomic<canopen_Node_Callback_t> g_node_operational{nullptr};
std::atomic<int> g_charger_latch{0};
cocan_Board_t g_board = {kBusName, "125K"};
canDriver_Port_t *g_port = nullptr;

// The transfer in flight; only touched with the stack mutex held.
canopen_Transfer_t g_transfer = {};

// Set while this thread runs a callback of the stack, which holds the stack mutex: canopen_Lock
// then refuses on this thread instead of locking itself out. Other threads are not affected.
thread_local bool t_in_callback = false;

// Restores the previous value instead of clearing the flag, because scopes nest: the table entry
// for a slave state change opens one and canopen_On_Slave_State_Change opens another. Leaving the
// inner one must not end the outer.
struct CallbackScope {
    bool saved;
    CallbackScope() : saved(t_in_callback) { t_in_callback = true; }
    ~CallbackScope() { t_in_callback = saved; }
    CallbackScope(const CallbackScope &) = delete;
    CallbackScope &operator=(const CallbackScope &) = delete;
};

// Loads the pointer once, so the check and the call use the same hook even if another thread
// replaces it in between.
void activity() {
    canopen_Activity_Hook_t hook = g_activity.load();
    if (hook)
        hook();
}

void state_line(const char *text) {
    std::fputs(text, stderr);
    std::fflush(stderr);
}

// The hook given to the driver at port open: forwards to the hook set now, if any.
void raw_frame(uint16_t cob_id, uint8_t flags, const uint8_t *data, int len) {
    canopen_Raw_Frame_Hook_t hook = g_raw_hook.load();
    if (hook)
        hook(cob_id, flags, data, len);
}

// The initialisers are positional, so their order must match the members of conode_Callbacks_t. A
// new handler needs its CallbackScope too, or a canopen_Lock inside it would wait for a mutex its
// own thread holds.
const conode_Callbacks_t kCallbacks = {
    [](conode_Node_t *) {
        CallbackScope scope;
        canopen_On_Initialisation();
    },
    [](conode_Node_t *) {
        CallbackScope scope;
        canopen_On_Preoperational();
    },
    [](conode_Node_t *) {
        CallbackScope scope;
        canopen_On_Operational();
    },
    [](conode_Node_t *) {
        CallbackScope scope;
        canopen_On_Stopped();
    },
    [](conode_Node_t *) {
        CallbackScope scope;
        canopen_On_Node_Reset();
    },
    [](conode_Node_t *, uint8_t node) {
        CallbackScope scope;
        canopen_On_Heartbeat_Error(node);
    },
    [](conode_Node_t *) {
        CallbackScope scope;
        canopen_On_Sync();
    },
    [](conode_Node_t *, uint8_t node, uint16_t error_code, uint8_t error_register, const uint8_t *) {
        CallbackScope scope;
        canopen_On_Emergency(node, error_code, error_register);
    },
    [](conode_Node_t *, uint8_t node) {
        CallbackScope scope;
        canopen_On_Slave_Bootup(node);
    },
    [](conode_Node_t *, uint8_t node, int state) {
        CallbackScope scope;
        canopen_On_Slave_State_Change(node, state);
    },
    [](conode_Node_t *, uint16_t, uint8_t) {
        CallbackScope scope;
        canopen_On_Store();
    },
    nullptr, // the board does not watch its own entries being written
};

// First callback of the timer loop, in the timer thread with the stack mutex held.
void canopen_Stack_Start_Callback(void *, uint32_t) {
    // The id is set before the state change, so the node starts up under its own id.
    conode_Node_Id_Set(&g_node, CANOPEN_OWN_NODE_ID);
    conmt_Set_State(&g_node, CONMT_INITIALISATION);
}

// However often canopen_Init runs, the node is initialised once. The flag is stored last, so a
// thread that sees it true finds a finished node.
void node_setup() {
    std::call_once(g_node_once, [] {
        conode_Init(&g_node, od_Dict(), CANOPEN_OWN_NODE_ID);
        g_node_ready.store(true);
    });
}

void canopen_SDO_Log(uint8_t node, uint16_t index, uint8_t subindex, char letter, uint32_t size, const uint8_t *data) {
    if (!parameter_Get_LogCANSDOData())
        return;
    // 0 selects every node; another value limits the log to that node.
    const int32_t only = parameter_Get_LogCANSDONode();
    if (only != 0 && only != node)
        return;
    log_Syslog(LOG_DEBUG, "SDO Node=0x%02x Index=0x%04x SubIndex=0x%02x %c size=%u data:", node, index, subindex,
               letter, size);
    for (uint32_t i = 0; i < size && i < SDO_LOG_BYTES; ++i)
        log_Syslog(LOG_DEBUG, "%02x", data[i]);
    log_Syslog(LOG_DEBUG, "\n");
}

// Stores a finished transfer's value into the local entry when it exists; the activity hook runs
// when it was stored.
void store_local(conode_Node_t *node, uint16_t index, uint8_t subindex, const uint8_t *data, uint32_t size) {
    // Skips indexes that have no mirror, such as 0x100A, before a write is tried.
    if (!codict_Find(node->dict, index, nullptr))
        return;
    if (conode_Write(node, index, subindex, data, size, 0) == CODICT_OK)
        activity();
}

// Whether a completion belongs to the transfer in flight. A completion of anything else (an
// aborted transfer, a transfer started by someone else) only closes its channel.
bool take_completion(conode_Node_t *node, uint8_t server) {
    // canopen_SDO_Abort clears live, so a completion that arrives with no transfer in flight ends
    // here and does not report a request already given up.
    if (!g_transfer.live || g_transfer.node != server) {
        cosdoc_Close(node, server);
        return false;
    }
    // Cleared at once, so one transfer yields at most one done call.
    g_transfer.live = false;
    return true;
}

// The done function runs with the stack mutex held and without a CallbackScope, so it must not
// start a transfer or call canopen_Lock.
void finish(conode_Node_t *node, uint8_t server, int result) {
    canopen_SDO_Done_t done = g_transfer.done;
    if (done)
        done(g_transfer.sequence, result);
    cosdoc_Close(node, server);
}

void canopen_SDO_Read_Done(conode_Node_t *node, uint8_t server) {
    if (!take_completion(node, server))
        return;
    // A copy is passed, so g_transfer.size stays the requested size, which the log and the local
    // store use.
    uint32_t size = g_transfer.size;
    const int state = cosdoc_Upload_Result(node, server, g_transfer.buffer, &size, nullptr);
    const int result = state == COSDOC_FINISHED ? 0 : 1;
    if (result == 0) {
        uint16_t index = g_transfer.index;
        uint8_t subindex = g_transfer.subindex;
        // The transfer ran under the index used on the bus. It is mapped back before logging and
        // storing, the reverse of the remapping in sdo_start.
        sdomgr_Remap_To_Local(server, &index, &subindex);
        canopen_SDO_Log(server, index, subindex, 'R', g_transfer.size, g_transfer.buffer);
        store_local(node, index, subindex, g_transfer.buffer, g_transfer.size);
    }
    finish(node, server, result);
}

// A confirmed download also updates the mirror, so a later canopen_Local_Read gives the written
// value without a new upload.
void canopen_SDO_Write_Done(conode_Node_t *node, uint8_t server) {
    if (!take_completion(node, server))
        return;
    const int state = cosdoc_Download_Result(node, server, nullptr);
    const int result = state == COSDOC_FINISHED ? 0 : 1;
    if (result == 0) {
        canopen_SDO_Log(server, g_transfer.index, g_transfer.subindex, 'W', g_transfer.size, g_transfer.buffer);
        // A translated index is the pack's own and names an unrelated local entry, if any.
        if (!g_transfer.translated)
            store_local(node, g_transfer.index, g_transfer.subindex, g_transfer.buffer, g_transfer.size);
    }
    finish(node, server, result);
}

// Points SDO client 0x1280, which carries every transfer, at the node (stack mutex held).
void canopen_SDO_Client_Setup(uint8_t node) {
    // Node 45 (0x2D), for example, is asked on 0x62D and answers on 0x5AD.
    const uint32_t to_server = 0x600u + node;
    const uint32_t from_server = 0x580u + node;
    conode_Write(&g_node, 0x1280, 3, &node, 1, 0);
    conode_Write(&g_node, 0x1280, 1, &to_server, 4, 0);
    conode_Write(&g_node, 0x1280, 2, &from_server, 4, 0);
}

void sdo_start(bool upload, uint16_t index, uint8_t subindex, uint8_t node, uint32_t size, uint8_t *buffer,
               canopen_SDO_Done_t done, uint32_t sequence) {
    // The request fails at once with result 1, and done still runs so that the caller is not left
    // waiting.
    if (!g_node_ready.load()) {
        if (done)
            done(sequence, 1);
        return;
    }
    // Takes the mutex directly, without the check in canopen_Lock, so starting a transfer from a
    // stack callback would block on a mutex the thread already holds.
    std::lock_guard<std::mutex> lock(cotimer_Mutex());
    canopen_SDO_Client_Setup(node);

    const codict_Sub_t *sub = nullptr;
    // Only strings get a type; numeric objects and those without a local entry pass 0. The lookup
    // comes before the remapping because the local dictionary knows the object by its local index.
    const uint8_t type =
        codict_Sub(g_node.dict, index, subindex, &sub) == CODICT_OK && sub->type == CODICT_VISIBLE_STRING
            ? CODICT_VISIBLE_STRING
            : 0;

    uint16_t bus_index = index;
    uint8_t bus_subindex = subindex;
    sdomgr_Remap_To_Remote(node, &bus_index, &bus_subindex);

    // The record is filled completely before the transfer starts, since the completion functions
    // work from it alone.
    g_transfer.size = size;
    g_transfer.buffer = buffer;
    g_transfer.index = bus_index;
    g_transfer.subindex = bus_subindex;
    g_transfer.node = node;
    // g_transfer keeps only the bus index, so this flag is what tells the write completion that it
    // differs from the local one.
    g_transfer.translated = bus_index != index || bus_subindex != subindex;
    g_transfer.live = true;
    g_transfer.sequence = sequence;
    g_transfer.done = done;

    const int error = upload ? cosdoc_Upload(&g_node, node, bus_index, bus_subindex, type, canopen_SDO_Read_Done)
                             : cosdoc_Download(&g_node, node, bus_index, bus_subindex, size, buffer, canopen_SDO_Write_Done);
    if (error != 0) {
        // The start failed, so done gets the stack's error code from here; live is cleared first
        // so that a stray completion cannot report the transfer again. The mutex is held during
        // this call, unlike in the not-ready case above.
        g_transfer.live = false;
        std::printf(upload ? "CAN: SDO_Read Error ErrorCode = %x\n" : "CAN: SDO_Write ErrorCode = %x\n", error);
        std::fflush(stdout);
        if (done)
            done(sequence, error);
    }
}

} // namespace

void canopen_Start() {
    canmgr_Init();
    hook_Pack_Info_Start();
}

// Returns 0 on success or when already initialised, and -2 when the port cannot be opened. A
// repeated call still replaces the activity hook and sets auto-start back to 1, but leaves link,
// port and timer loop alone.
int canopen_Init(canopen_Activity_Hook_t hook, int baud_code) {
    g_activity.store(hook);
    g_auto_start.store(1);
    node_setup();
    conode_Callbacks_Set(&g_node, &kCallbacks);
    if (g_initialised.load())
        return 0;

    const std::string interface = std::string("can") + kBusName;
    // The link goes down first because Linux refuses to change the bitrate of a CAN interface that
    // is up.
    cmd_Run({"/sbin/ip", "link", "set", interface, "down"}, LINK_COMMAND_TIMEOUT_MS);
    const int bitrate = baud_code == CANOPEN_BAUD_125K ? 125000 : 500000;
    cmd_Run({"/sbin/ip", "link", "set", interface, "up", "type", "can", "bitrate", std::to_string(bitrate)},
            LINK_COMMAND_TIMEOUT_MS);

    if (!canDriver_Load(COCAN_DRIVER_LIBRARY))
        log_Syslog(LOG_EMERG, "Could not load libcanfestival driver! CANopen stuff won't work without it");

    // Has to come before canDriver_Open, which takes the baud text from g_board.
    canopen_Baud_Text_Set(baud_code);
    g_port = canDriver_Open(&g_board, &g_node, raw_frame);
    if (!g_port)
        return -2;

    cotimer_Start(canopen_Stack_Start_Callback, &g_node);
    g_initialised.store(true);
    return 0;
}

// An unknown code falls back to 125K, the text g_board starts with.
void canopen_Baud_Text_Set(int baud_code) {
    switch (baud_code) {
    case CANOPEN_BAUD_250K:
        g_board.baudrate = "250K";
        break;
    case CANOPEN_BAUD_500K:
        g_board.baudrate = "500K";
        break;
    case CANOPEN_BAUD_1M:
        g_board.baudrate = "1M";
        break;
    default:
        g_board.baudrate = "125K";
        break;
    }
}

void canopen_Heartbeat_Configure() {
    if (!g_node_ready.load() || !canopen_Lock())
        return;
    uint8_t entry = 0;
    for (uint8_t node : canmgr_Node_List) {
        if (node == CANOPEN_OWN_NODE_ID)
            continue;
        // Counted after the own node is skipped, so nodes 2, 10, 11 and 13 get subindexes 1 to 4.
        ++entry;
        const uint32_t time = node == cCANOPEN_NODE_ID_SPE_CHARGER ? HEARTBEAT_CHARGER_MS : HEARTBEAT_MS;
        // The node id sits above bit 16 and the time in ms below it: node 10 with 6000 ms gives
        // 0x000A1770.
        const uint32_t value = uint32_t(node) << 16 | time;
        // The dictionary has four consumer entries: the writes for node 45 and the closing 0 are
        // refused by it, so node 45 is not supervised.
        conode_Write(&g_node, 0x1016, entry, &value, sizeof value, 0);
    }
    const uint16_t producer = PRODUCER_MS;
    conode_Write(&g_node, 0x1017, 0, &producer, sizeof producer, 0);
    canopen_Unlock();
}

void canopen_PDO_Event_Send() {
    if (!g_node_ready.load())
        return;
    std::lock_guard<std::mutex> lock(cotimer_Mutex());
    // CANopen allows PDO traffic only in the operational state.
    if (conmt_State(&g_node) == CONMT_OPERATIONAL)
        copdo_Event_Send(&g_node);
}

int canopen_Node_State(uint8_t node) {
    // The lock is the last condition, so returning here never leaves the mutex held. Inside a
    // stack callback the lock is refused and the answer is unknown.
    if (!g_node_ready.load() || node >= CANOPEN_NODE_COUNT || !canopen_Lock())
        return CONMT_UNKNOWN;
    const int state = node == CANOPEN_OWN_NODE_ID ? conmt_State(&g_node) : conmt_Slave_State(&g_node, node);
    canopen_Unlock();
    return state;
}

// Asks about remote nodes only. Stopped, operational and pre-operational count as active; boot-up,
// connecting, disconnected and unknown do not.
int canopen_Any_Node_Active() {
    if (!g_node_ready.load())
        return 0;
    for (uint8_t node : canmgr_Node_List) {
        if (node == CANOPEN_OWN_NODE_ID)
            continue;
        const int state = conmt_Slave_State(&g_node, node);
        if (state == CONMT_STOPPED || state == CONMT_OPERATIONAL || state == CONMT_PRE_OPERATIONAL)
            return 1;
    }
    return 0;
}

void canopen_NMT_Send(uint8_t node, int state) {
    if (node == CANOPEN_OWN_NODE_ID) {
        if (state == CANOPEN_NMT_RESET_NODE) {
            // A reset of this board runs the registered reset action and puts no command on the
            // bus.
            canopen_On_Node_Reset();
            return;
        }
        if (g_node_ready.load() && canopen_Lock()) {
            conmt_Set_State(&g_node, state);
            canopen_Unlock();
        }
        return;
    }
    uint8_t command;
    switch (state) {
    case CONMT_PRE_OPERATIONAL:
        command = CONMT_ENTER_PRE_OPERATIONAL;
        break;
    case CONMT_STOPPED:
        command = CONMT_STOP;
        break;
    case CONMT_OPERATIONAL:
        command = CONMT_START;
        break;
    default:
        // States and NMT commands are different sets of numbers. A value that is none of the three
        // states goes out as the command itself, which is how a reset reaches a remote node.
        command = static_cast<uint8_t>(state);
        break;
    }
    // Cleared first so that perror names the cause of this call; if the failure leaves errno at 0,
    // ENODEV stands in, as perror would otherwise print a success text.
    errno = 0;
    if (!g_node_ready.load() || conmt_Send_Command(&g_node, node, command) != 0) {
        if (errno == 0)
            errno = ENODEV;
        std::perror("CAN Send NMT Failed");
    }
}

void canopen_Enter_Preoperational() {
    // Must precede the state change: with auto-start still at 1, canopen_On_Preoperational would
    // send the node straight back to operational.
    g_auto_start.store(0);
    if (g_node_ready.load() && canopen_Lock()) {
        conmt_Set_State(&g_node, CONMT_PRE_OPERATIONAL);
        canopen_Unlock();
    }
}

// Leaves auto-start as it is, so with the flag at 1 the node goes on to operational once it
// reaches pre-operational again.
void canopen_Reinitialise() {
    if (g_node_ready.load() && canopen_Lock()) {
        conmt_Set_State(&g_node, CONMT_INITIALISATION);
        canopen_Unlock();
    }
}

void canopen_Auto_Start_Set(int flag) {
    g_auto_start.store(flag);
}

int canopen_Auto_Start() {
    return g_auto_start.load();
}

// Heartbeat supervision does not cover node 45, as canopen_Heartbeat_Configure explains; this sets
// the state recorded for it directly.
void canopen_BMS_Node_State_Set(int state) {
    if (g_node_ready.load() && canopen_Lock()) {
        conmt_Slave_State_Set(&g_node, cCANOPEN_NODE_ID_LION_PACK_BMS, state);
        canopen_Unlock();
    }
}

void canopen_Node_Operational_Callback_Set(canopen_Node_Callback_t callback) {
    g_node_operational.store(callback);
}

void canopen_Raw_Frame_Hook_Set(canopen_Raw_Frame_Hook_t hook) {
    g_raw_hook.store(hook);
}

void canopen_Charger_Flag_Latch_Set(int value) {
    g_charger_latch.store(value);
}

int canopen_Charger_Flag_Latch() {
    return g_charger_latch.load();
}

void canopen_Local_Read(uint16_t index, uint8_t subindex, uint32_t size, void *destination) {
    if (!canopen_Lock())
        return;
    const codict_Sub_t *sub = nullptr;
    if (codict_Sub(od_Dict(), index, subindex, &sub) == CODICT_OK) {
        // Capped at the smaller size: asking for 4 bytes of a 2-byte entry passes 2. Without an
        // entry the destination stays untouched.
        uint32_t room = size < sub->size ? size : sub->size;
        codict_Read(od_Dict(), index, subindex, destination, &room, 0);
    }
    canopen_Unlock();
}

void canopen_Local_Write(uint16_t index, uint8_t subindex, uint32_t size, const void *source) {
    if (!canopen_Lock())
        return;
    // Before the node is set up the value goes straight into the same dictionary, so early writes
    // are kept.
    if (g_node_ready.load())
        conode_Write(&g_node, index, subindex, source, size, 0);
    else
        codict_Write(od_Dict(), index, subindex, source, size, 0);
    canopen_Unlock();
}

void canopen_SDO_Read(uint16_t index, uint8_t subindex, uint8_t node, uint32_t size, uint8_t *buffer,
                      canopen_SDO_Done_t done, uint32_t sequence) {
    sdo_start(true, index, subindex, node, size, buffer, done, sequence);
}

void canopen_SDO_Write(uint16_t index, uint8_t subindex, uint8_t node, uint32_t size, uint8_t *buffer,
                       canopen_SDO_Done_t done, uint32_t sequence) {
    sdo_start(false, index, subindex, node, size, buffer, done, sequence);
}

void canopen_SDO_Abort(uint32_t sequence) {
    if (!g_node_ready.load())
        return;
    std::lock_guard<std::mutex> lock(cotimer_Mutex());
    // The sequence number keeps a late abort from cutting off a newer transfer. done is not called
    // for an aborted one.
    if (g_transfer.live && g_transfer.sequence == sequence) {
        g_transfer.live = false;
        cosdoc_Close(&g_node, g_transfer.node);
    }
}

// A caller that gets 0 must skip both its work and its canopen_Unlock.
int canopen_Lock() {
    if (t_in_callback)
        return 0;
    cotimer_Mutex().lock();
    return 1;
}

void canopen_Unlock() {
    if (!t_in_callback)
        cotimer_Mutex().unlock();
}

void canopen_On_Initialisation() {
    state_line("CAN1 State: Initialization\n");
}

void canopen_On_Preoperational() {
    state_line("CAN1 State: PreOperational\n");
    // With auto-start at 1 this state is only passed through. The stack holds its mutex here, so
    // the state is set without canopen_Lock, which would refuse.
    if (g_auto_start.load() == 1)
        conmt_Set_State(&g_node, CONMT_OPERATIONAL);
}

void canopen_On_Operational() {
    state_line("CAN1 State: Operational\n");
}

void canopen_On_Stopped() {
    state_line("CAN1 State: Stopped\n");
}

namespace {
std::atomic<void (*)(void)> g_node_reset_action{nullptr};
} // namespace

void canopen_Node_Reset_Action_Set(void (*action)(void)) {
    g_node_reset_action.store(action);
}

// Reached from the stack's reset callback and from canopen_NMT_Send for the own node, so the
// action may run with or without the stack mutex held.
void canopen_On_Node_Reset() {
    state_line("CAN1 State: Node Reset\n");
    if (void (*action)(void) = g_node_reset_action.load())
        action();
}

void canopen_On_Heartbeat_Error(uint8_t node) {
    log_Syslog(LOG_ERR, "Heartbeat error: NodeID %2.2x", node);
}

void canopen_On_Sync() {
    activity();
}

void canopen_On_Slave_Bootup(uint8_t node) {
    log_Syslog(LOG_INFO, "CAN Slave Bootup: 0x%02x\n", node);
    hook_Option_Node_Detected(node);
}

void canopen_On_Slave_State_Change(uint8_t node, int state) {
    CallbackScope scope;
    // A remote node that reports pre-operational is started at once. This works inside a callback
    // because canopen_NMT_Send takes the lock only for the own node.
    if (state == CONMT_PRE_OPERATIONAL && g_auto_start.load() == 1)
        canopen_NMT_Send(node, CONMT_OPERATIONAL);
    if (state == CONMT_OPERATIONAL) {
        // The callback runs within the scope above, so canopen_Lock refuses and local reads and
        // writes made from it do nothing.
        canopen_Node_Callback_t callback = g_node_operational.load();
        if (callback)
            callback(node);
    }
    activity();
}

void canopen_On_Store() {
    activity();
}

void canopen_On_Emergency(uint8_t node, uint16_t error_code, uint8_t error_register) {
    log_Syslog(LOG_INFO, "Received EMCY message: NodeID %2.2x, ErrCode %4.4x, ErrReg %2.2x", node, error_code,
               error_register);
}

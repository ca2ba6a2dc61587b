// Node data of the CANopen stack: one record per CANopen node that this process runs (the board
// runs one, a test may run a master and several simulated nodes), built together with its object
// dictionary. It holds the own node id and NMT state, the table of other nodes' NMT states, the
// application's callbacks, the link to the driver port, and the state of each protocol service.
// conode_Process_Frame is the frame dispatcher: it hands a received frame to the service it
// belongs to, as far as the own NMT state allows that service.
//
// Service modules: conmt (NMT), cohb (heartbeat), cosdoc (SDO client), cosdos (SDO server), copdo
// (PDOs), cosync (SYNC), coemcy (emergency); cotimer (timer loop and stack mutex); codriver (driver
// library and receive thread); codict (dictionary).
//
// Threads and locks: the stack mutex (cotimer_Mutex) guards every record. Callbacks are called
// with it held, from the timer thread, a receive thread, or the thread that changed the own state;
// they must not take it again. conode_Init runs before the node is used; conode_Callbacks_Set takes
// the mutex itself; the state tables are atomic words readable without it. Nothing is persisted.
#pragma once

#include "cocan.h"
#include "codict.h"
#include "cohb.h"
#include "copdo.h"
#include "cosdoc.h"
#include "cosdos.h"

#include <atomic>
#include <cstdint>

struct conode_Node_t;

// The application's callbacks; any may be null.
struct conode_Callbacks_t {
    void (*on_initialisation)(conode_Node_t *node);
    void (*on_preoperational)(conode_Node_t *node);
    void (*on_operational)(conode_Node_t *node);
    void (*on_stopped)(conode_Node_t *node);
    void (*on_node_reset)(conode_Node_t *node); // NMT reset node for this node
    void (*on_heartbeat_error)(conode_Node_t *node, uint8_t node_id);
    void (*on_sync)(conode_Node_t *node);
    // error code, error register, five manufacturer bytes (zeros where the frame had none)
    void (*on_emergency)(conode_Node_t *node, uint8_t node_id, uint16_t error_code,
                         uint8_t error_register, const uint8_t *manufacturer);
    void (*on_slave_bootup)(conode_Node_t *node, uint8_t node_id);
    void (*on_slave_state_change)(conode_Node_t *node, uint8_t node_id, int new_state);
    void (*on_store)(conode_Node_t *node, uint16_t index, uint8_t subindex); // CODICT_STORE written
    // Every entry written, after the stack's own reactions, with who wrote it (CONODE_BY_...); the
    // node's written_size holds the number of bytes written (a string may take fewer than its size).
    void (*on_written)(conode_Node_t *node, uint16_t index, uint8_t subindex, int writer);
};

// Who wrote an entry (the on_written callback).
enum {
    CONODE_BY_APPLICATION = 0, // conode_Write
    CONODE_BY_SDO = 1,         // a download of another node, through the SDO server
    CONODE_BY_PDO = 2,         // a received PDO
};

// Sends one frame through the port; 0 when sent.
typedef uint8_t (*conode_Send_t)(void *port, const cocan_Frame_t *frame);
// 1 when a frame has reached the port that is not dispatched to the node yet. Never waits.
typedef uint8_t (*conode_Frame_Pending_t)(void *port);

// Answer time-outs (an SDO client's answer, a supervised heartbeat) judge what reached the port by
// their due time, not when this process got round to dispatching it: when one falls due while a
// frame waits at the port, it is looked at again CONODE_RECHECK_US later, after the receive thread
// had its turn, at most CONODE_RECHECKS times in a row (a port that is never empty must not keep
// a time-out from ever expiring).
enum {
    CONODE_RECHECK_US = 1000,
    CONODE_RECHECKS = 100,
};

struct conode_Node_t {
    const codict_Dict_t *dict;
    uint8_t node_id;
    std::atomic<int> state;              // own NMT state (conmt.h)
    std::atomic<int> slave_state[128];   // recorded states of node ids 0 to 127
    conode_Callbacks_t callbacks;
    std::atomic<conode_Send_t> send;     // set with the port when a driver port is opened
    std::atomic<conode_Frame_Pending_t> frame_pending; // may be null: nothing ever waits
    std::atomic<void *> port;
    void *user;                          // for the application
    uint32_t written_size;               // bytes of the write the on_written callback reports
    cohb_State_t heartbeat;
    cosdoc_State_t sdo_client;
    cosdos_State_t sdo_server;
    copdo_State_t pdo;
};

// Prepares a node record: dictionary, node id, own state CONMT_UNKNOWN, every other node
// CONMT_UNKNOWN, no callbacks, no port. Must not run while the node is in use.
void conode_Init(conode_Node_t *node, const codict_Dict_t *dict, uint8_t node_id);

// Installs the callbacks (copied); takes the stack mutex.
void conode_Callbacks_Set(conode_Node_t *node, const conode_Callbacks_t *callbacks);

// Sets the own node id (stack mutex held).
void conode_Node_Id_Set(conode_Node_t *node, uint8_t node_id);

// Attaches the node to a driver port (send may be null to detach; frame_pending may be null).
void conode_Port_Set(conode_Node_t *node, conode_Send_t send, void *port,
                     conode_Frame_Pending_t frame_pending);

// Sends a frame through the node's port: the driver's result, 1 without a port. Any thread.
uint8_t conode_Send(conode_Node_t *node, const cocan_Frame_t *frame);

// An answer time-out of the node that falls due now: 1 when it is to be looked at again
// CONODE_RECHECK_US later, because a frame waits at the port and *rechecks (the caller's count,
// cleared whenever the time-out is set anew) is below CONODE_RECHECKS; *rechecks is counted up.
// 0 when it expires now. Stack mutex held (so the waiting frame cannot be dispatched meanwhile).
int conode_Timeout_Recheck(conode_Node_t *node, uint8_t *rechecks);

// The frame dispatcher (stack mutex held). Frames that are malformed (length over 8, COB-ID over
// 0x7FF, remote requests), belong to no service, or arrive in a state where their service is off,
// are dropped.
void conode_Process_Frame(conode_Node_t *node, const cocan_Frame_t *frame);

// Reads an entry (codict_Read; stack mutex held).
uint32_t conode_Read(conode_Node_t *node, uint16_t index, uint8_t subindex, void *dst,
                     uint32_t *size, int check_access);

// Writes an entry (codict_Write) and, when it was written, runs the stack's reactions: 0x1016
// re-reads heartbeat supervision, 0x1017 restarts the heartbeat producer, a transmit PDO
// communication entry restarts its timers, an entry flagged CODICT_STORE calls the store callback;
// then the written callback (as written by the application). Stack mutex held.
uint32_t conode_Write(conode_Node_t *node, uint16_t index, uint8_t subindex, const void *src,
                      uint32_t size, int check_access);

// conode_Write for the stack's services, which name the writer (CONODE_BY_SDO, CONODE_BY_PDO).
uint32_t conode_Write_By(conode_Node_t *node, int writer, uint16_t index, uint8_t subindex,
                         const void *src, uint32_t size, int check_access);

// Takes the node off the bus: every alarm cancelled, SDO transfers dropped without callbacks, own
// state CONMT_UNKNOWN (so frames are dropped). Stack mutex held. Used before a node is closed.
void conode_Stop(conode_Node_t *node);

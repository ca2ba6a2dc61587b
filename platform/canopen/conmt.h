// Network management: this node's own NMT state machine, the NMT commands it obeys, and the NMT
// master command it sends to other nodes.
//
// Own states: CONMT_UNKNOWN until the node is started, then initialisation, which runs the
// initialisation callback, resets the services, sends the boot-up frame and moves on by itself to
// pre-operational (SDO and heartbeats work, PDOs do not), from where an NMT command or the
// application makes it operational (PDOs too) or stopped (only NMT and heartbeats). Each state
// change records the new state, starts or stops the services, and calls the state's callback last,
// so a callback may change the state again (the pre-operational callback of an auto-starting
// master sets operational). Reset node runs the reset-node callback and then initialisation; reset
// communication runs initialisation.
// Other nodes' states (the table filled by cohb.h) are read here: CONMT_UNKNOWN (15) until heard.
//
// Threads and locks: conmt_Set_State and conmt_Slave_State_Set need the stack mutex held; command
// reception runs in the receive thread with it held. The state readers and conmt_Send_Command take
// no lock (the states are atomic words, and sending uses only the driver), so they may be used from
// inside any callback. Nothing is persisted.
#pragma once

#include "cocan.h"

#include <cstdint>

struct conode_Node_t;

// NMT states as recorded for this node and for the others.
enum {
    CONMT_INITIALISATION = 0, // also the state a boot-up frame carries
    CONMT_DISCONNECTED = 1,   // heartbeat timed out
    CONMT_CONNECTING = 2,
    CONMT_STOPPED = 4,
    CONMT_OPERATIONAL = 5,
    CONMT_UNKNOWN = 15,       // not started / not heard yet
    CONMT_PRE_OPERATIONAL = 127,
};

// NMT command specifiers.
enum {
    CONMT_START = 0x01,
    CONMT_STOP = 0x02,
    CONMT_ENTER_PRE_OPERATIONAL = 0x80,
    CONMT_RESET_NODE = 0x81,
    CONMT_RESET_COMMUNICATION = 0x82,
};

enum { CONMT_NODES = 128 }; // node ids 0 to 127

// Changes the own state: CONMT_INITIALISATION, CONMT_STOPPED, CONMT_OPERATIONAL or
// CONMT_PRE_OPERATIONAL. Returns 0, or -1 for any other value (nothing changes). Setting the
// current state again changes nothing and calls no callback.
int conmt_Set_State(conode_Node_t *node, int state);

// The own state.
int conmt_State(const conode_Node_t *node);

// The recorded state of another node (CONMT_UNKNOWN for ids out of range).
int conmt_Slave_State(const conode_Node_t *node, uint8_t node_id);

// Records a state for another node without any callback (e.g. for a node the application
// supervises itself). Ids out of range are ignored.
void conmt_Slave_State_Set(conode_Node_t *node, uint8_t node_id, int state);

// Sends the NMT command frame (command, target node; 0 addresses all nodes). Returns the driver's
// send result: 0 sent, 1 without a port.
uint8_t conmt_Send_Command(conode_Node_t *node, uint8_t target_node, uint8_t command);

// Takes an NMT command frame (COB-ID 0); 1 when taken.
int conmt_Process_Frame(conode_Node_t *node, const cocan_Frame_t *frame);

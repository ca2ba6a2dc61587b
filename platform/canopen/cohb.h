// Heartbeat: this node's heartbeat producer, the supervision of other nodes' heartbeats, and the
// table of the NMT states other nodes report.
//
// Producer: entry 0x1017 (unsigned16, ms) sets the period; 0 sends nothing. Each heartbeat is the
// frame 0x700 + own node id with the own NMT state in one byte. A write of 0x1017 restarts the
// producer with the new period.
// Consumer: each subindex of 0x1016 holds (node << 16) | time in ms; a node with a time not 0 is
// supervised. Supervision of a node starts with its first heartbeat and is renewed by each
// following one; when no heartbeat comes within the time the node is recorded disconnected
// (CONMT_DISCONNECTED) and the heartbeat-error callback runs; supervision then waits for the
// node's next heartbeat. A write of 0x1016 takes the new entries at once. Supervision that falls
// due while a frame waits at the port lets that frame be dispatched first (conode_Timeout_Recheck):
// a heartbeat that arrived in time is not missed because this process was slow to read it.
// Reception: every heartbeat or boot-up frame (one byte, the sender's state) of another node
// updates the state table. When the state differs from the recorded one the slave-state-change
// callback runs first, while the old state is still recorded; then the new state is recorded; a
// boot-up (state 0) then also calls the boot-up callback.
//
// Threads and locks: producer and supervision run in the timer thread, reception in the receive
// thread, configuration in whatever thread writes the entries; always with the stack mutex held.
// Nothing is persisted.
#pragma once

#include "cocan.h"

#include <cstdint>

struct conode_Node_t;

enum { COHB_CONSUMERS = 32 }; // supervised nodes at most (subindexes 1 to 32 of 0x1016)

struct cohb_Consumer_t {
    uint8_t node_id; // 0: entry unused
    uint16_t time_ms;
    int alarm;
    uint8_t rechecks; // the supervision fell due with a frame waiting at the port (conode.h)
};

struct cohb_State_t {
    int producer_alarm;
    uint16_t producer_ms;
    cohb_Consumer_t consumers[COHB_CONSUMERS];
};

// Resets producer and supervision (node start-up).
void cohb_Init(conode_Node_t *node);

// Starts the producer and reads the consumer entries (the node enters pre-operational).
void cohb_Start(conode_Node_t *node);

// Stops producer and supervision.
void cohb_Stop(conode_Node_t *node);

// Re-reads 0x1017 and restarts the producer (the write reaction of 0x1017).
void cohb_Producer_Configure(conode_Node_t *node);

// Re-reads 0x1016 (the write reaction of 0x1016).
void cohb_Consumer_Configure(conode_Node_t *node);

// Takes a heartbeat or boot-up frame (COB-ID 0x701 to 0x77F); 1 when taken.
int cohb_Process_Frame(conode_Node_t *node, const cocan_Frame_t *frame);

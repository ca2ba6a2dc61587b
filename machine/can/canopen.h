// CANopen master: this board as node 1 of the machine's CAN bus, over our CANopen stack.
//
// Brings can0 up (the ip tool through the command runner), loads the stack's driver library at
// run time (candriver.h), starts the stack with the board's dictionary (od.h), configures heartbeat
// supervision, starts remote nodes automatically, tracks their NMT states, sends NMT commands, runs
// the single SDO transfer of the SDO request queue and gives locked access to the local
// dictionary. The stack's events become log lines, option detection, the node-operational
// callback and the activity hook.
//
// Callers: the CAN manager and the SDO queue above all; the battery-pack module, standby, the
// firmware download to nodes and the debug console call a few operations directly.
//
// Threads and locks: the main thread (start-up, CAN_Task with the queue step and the PDO check),
// scheduler thread slots (state queries, local reads), the stack's timer thread and the port's
// receive thread. The stack calls the callbacks below from its two threads with the stack mutex
// held. canopen_Lock takes that mutex for the application; it refuses (returns 0, takes nothing)
// only on the thread that is running the slave state-change callback, which already holds it, so
// code reached from the node-operational callback cannot deadlock itself while other threads
// simply wait for the mutex. Lock order: the stack mutex before the SDO queue's locks and before
// the parameter-store mutex. Flags, hooks and callbacks are single atomic words. Nothing is
// persisted.
#pragma once

#include <cstdint>

typedef void (*canopen_Activity_Hook_t)(void);
typedef void (*canopen_Node_Callback_t)(uint8_t node);
typedef void (*canopen_Raw_Frame_Hook_t)(uint16_t cob_id, uint8_t flags, const uint8_t *data, int len);

// Completion of an SDO transfer: the sequence number the transfer was started with, and 0 for
// success or non-zero for failure. Called exactly once per started transfer, unless the transfer
// was aborted with canopen_SDO_Abort first.
typedef void (*canopen_SDO_Done_t)(uint32_t sequence, int result);

// The one SDO transfer in flight; a new transfer overwrites it.
struct canopen_Transfer_t {
    uint32_t size;       // bytes
    uint8_t *buffer;     // the SDO queue's transfer buffer
    uint16_t index;      // as sent on the bus (after the node-45 translation)
    uint8_t subindex;    // as sent on the bus
    uint8_t node;
    bool translated;     // the node-45 translation changed index or subindex
    bool live;           // started and neither completed nor aborted
    uint32_t sequence;   // given by the caller; passed back to done
    canopen_SDO_Done_t done;
};

enum {
    CANOPEN_BAUD_125K = 4,
    CANOPEN_BAUD_250K = 5,
    CANOPEN_BAUD_500K = 6,
    CANOPEN_BAUD_1M = 8,
};

enum { CANOPEN_OWN_NODE_ID = 1, CANOPEN_NODE_COUNT = 128 };

// NMT commands that canopen_NMT_Send understands besides the states.
enum { CANOPEN_NMT_RESET_NODE = 129, CANOPEN_NMT_RESET_COMMUNICATION = 130 };

// The CAN step of the start-up sequence: canmgr_Init, then the battery pack's hook registration.
void canopen_Start();

// Bring-up: stores the hook, turns auto-start on and installs the callbacks; the first call also
// takes can0 down and up at 125 kbit/s, loads the driver library, opens the port and starts the
// stack. 0 when done or already done, -2 when no port could be opened (the stack then never starts
// and the own state stays 15).
int canopen_Init(canopen_Activity_Hook_t hook, int baud_code);

// Writes the consumer heartbeat entries 0x1016/1.. for the listed nodes (6000 ms for node 10,
// 3000 ms for the others) and the producer time 0x1017 = 1000 ms.
void canopen_Heartbeat_Configure();

// Lets the stack send every event-driven transmit PDO whose mapped data changed (CAN_Task).
void canopen_PDO_Event_Send();

// Sets the board record's rate text for the driver by baud code: 4 "125K", 5 "250K", 6 "500K",
// 8 "1M" (others "125K"). The bus is only ever opened at 125 kbit/s.
void canopen_Baud_Text_Set(int baud_code);

// The own NMT state for node 1, else the recorded state of the node; 15 when the lock is refused
// or the node id is out of range.
int canopen_Node_State(uint8_t node);

// 1 when a listed node other than 1 is recorded stopped, operational or pre-operational.
int canopen_Any_Node_Active();

// NMT: for node 1, 129 reboots the board and other states set the own state; for any other node
// (0 = all) the state becomes the command specifier (127 -> 0x80, 4 -> 2, 5 -> 1, others as they
// are) and is sent without the stack mutex.
void canopen_NMT_Send(uint8_t node, int state);

// Auto-start off, own node pre-operational (standby, firmware download to nodes).
void canopen_Enter_Preoperational();
// Own node to initialisation; the stack runs its start sequence again.
void canopen_Reinitialise();
void canopen_Auto_Start_Set(int flag);
int canopen_Auto_Start();
// The recorded state of node 45, kept by the battery-pack module (5 answered, 1 not).
void canopen_BMS_Node_State_Set(int state);
void canopen_Node_Operational_Callback_Set(canopen_Node_Callback_t callback);
void canopen_Raw_Frame_Hook_Set(canopen_Raw_Frame_Hook_t hook);
// The charger latch that the battery-pack mirror hook reads and updates.
void canopen_Charger_Flag_Latch_Set(int value);
int canopen_Charger_Flag_Latch();

// Local dictionary access under canopen_Lock, without access check: nothing happens when the lock
// is refused or the entry is absent. A read copies at most the entry's size; a write must match
// the size of a number entry and may be shorter for a string (the rest is cleared).
void canopen_Local_Read(uint16_t index, uint8_t subindex, uint32_t size, void *destination);
void canopen_Local_Write(uint16_t index, uint8_t subindex, uint32_t size, const void *source);

// One SDO upload or download through client 0x1280 (the SDO queue only, main thread). For node 45
// index and subindex are translated to the pack's. When the stack refuses to start, the error is
// printed and done is called at once with the stack's code.
void canopen_SDO_Read(uint16_t index, uint8_t subindex, uint8_t node, uint32_t size, uint8_t *buffer,
                      canopen_SDO_Done_t done, uint32_t sequence);
void canopen_SDO_Write(uint16_t index, uint8_t subindex, uint8_t node, uint32_t size, uint8_t *buffer,
                       canopen_SDO_Done_t done, uint32_t sequence);

// Aborts the transfer with that sequence number if it is still the one in flight: the stack
// sends the abort and closes it, and no completion of it is delivered afterwards.
void canopen_SDO_Abort(uint32_t sequence);

// The stack mutex for the application; see the top of this file.
int canopen_Lock();
void canopen_Unlock();

// Callbacks installed into the stack (public for the stack's callback table and for tests).
void canopen_On_Initialisation();
void canopen_On_Preoperational();
void canopen_On_Operational();
void canopen_On_Stopped();
void canopen_On_Node_Reset();

// What an NMT reset of this board's own node does after its state line: the process start-up sets
// the orderly reboot (hw_System_Reboot); nothing is done while none is set.
void canopen_Node_Reset_Action_Set(void (*action)(void));
void canopen_On_Heartbeat_Error(uint8_t node);
void canopen_On_Sync();
void canopen_On_Slave_Bootup(uint8_t node);
void canopen_On_Slave_State_Change(uint8_t node, int state);
void canopen_On_Store();
void canopen_On_Emergency(uint8_t node, uint16_t error_code, uint8_t error_register);

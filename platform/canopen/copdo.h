// Process data objects: receive PDOs written into the dictionary and event-driven transmit PDOs.
//
// Receive PDO n: communication entry 0x1400 + n (subindex 1 COB-ID, bit 31 set = not used) and
// mapping entry 0x1600 + n (subindex 0 the number of mapped objects, then per object
// (index << 16) | (subindex << 8) | length in bits). A frame on the COB-ID is written into the
// mapped entries in mapping order, least significant byte first, each value zero-extended to its
// entry's size, without access check. It is applied on receipt whatever the transmission type (the
// synchronous types are not delayed to the next SYNC). A frame shorter than the mapping, or a
// mapping naming a missing entry, an entry smaller than its mapped length, a length that is not a
// whole number of bytes or more than 8 bytes in all, is ignored whole, so no entry is half written.
// Transmit PDO n: communication entry 0x1800 + n (subindex 1 COB-ID, 2 transmission type, 3 inhibit
// time in 100 us, 5 event timer in ms) and mapping entry 0x1A00 + n. Only the event-driven types
// 254 and 255 are sent. copdo_Event_Send sends each such PDO whose mapped data differ from what it
// last sent, unless its inhibit time since the last send has not passed: then it goes out when the
// inhibit time ends, with the data of that moment. The event timer sends the PDO when nothing else
// sent it for that long. Entering operational forgets what was sent, so the first call sends all.
//
// Threads and locks: reception in the receive thread, timers in the timer thread,
// copdo_Event_Send in the application's thread; all with the stack mutex held. Only in the
// operational state. Nothing is persisted.
#pragma once

#include "cocan.h"

#include <cstdint>

struct conode_Node_t;

enum { COPDO_TPDOS = 64 }; // transmit PDOs 0x1800 to 0x183F can be sent

struct copdo_Tpdo_t {
    uint8_t sent;      // a frame went out since the node became operational
    uint8_t pending;   // changed data wait for the end of the inhibit time
    uint8_t last_len;
    uint8_t last_data[8];
    uint64_t last_send_us;
    int inhibit_alarm;
    int event_alarm;
};

struct copdo_State_t {
    copdo_Tpdo_t tpdos[COPDO_TPDOS];
};

// Resets the PDO state (node start-up).
void copdo_Init(conode_Node_t *node);

// The node entered operational: start the event timers, forget what was sent.
void copdo_Start(conode_Node_t *node);

// The node left operational: stop every PDO timer.
void copdo_Stop(conode_Node_t *node);

// Sends the transmit PDOs whose mapped data changed (see above).
void copdo_Event_Send(conode_Node_t *node);

// A communication entry of a transmit PDO was written: restart its timers.
void copdo_Config_Changed(conode_Node_t *node, uint16_t index);

// Takes a receive PDO frame; 1 when some receive PDO had its COB-ID.
int copdo_Process_Frame(conode_Node_t *node, const cocan_Frame_t *frame);

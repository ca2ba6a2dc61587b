// Local object dictionary: the board's own CANopen dictionary (node 1).
//
// Holds the master's communication objects (heartbeat, SDO server and clients, 28 receive and
// 7 transmit PDOs) and, from 0x2000 on, the local mirror of every remote value the application
// uses, under the index and subindex the value has on its node (the battery pack under its local
// indexes). The entries are constant data expanded at compile time from od_board.def into the
// stack's dictionary type (codict.h); the values live in one storage block owned by this module,
// which starts with the start values in place.
//
// Callers: the CANopen stack (through the node data the master builds with od_Dict) and the
// CANopen master's locked accessors. Every read and write of a value happens under the stack
// mutex; the tables themselves are constant and need no lock. Nothing is persisted.
#pragma once

#include <cstdint>

#include "codict.h"

enum { OD_ENTRY_COUNT = 201 };

// The board's dictionary in the stack's form: 201 entries in ascending index order.
const codict_Dict_t *od_Dict();

// The entry of an index and code 0, or null and 0x06020000 (object does not exist). error_code
// may be null. The stack's reactions to writes of 0x1016 and 0x1017 are the stack's own; no entry
// carries a callback list here.
const codict_Index_t *od_Scan_Index(uint16_t index, uint32_t *error_code);

// Range check of a value before it is written: range type 0x9F needs the value's first byte to be
// 0 (else 0x06090030, value range exceeded); every other type passes with 0. No entry here carries
// a range type, so nothing is rejected by it.
uint32_t od_Value_Range_Test(uint8_t range_type, const void *value);

// The start value of a number entry (0 for strings and absent entries), for tests and od_Reset.
uint32_t od_Start_Value(uint16_t index, uint8_t subindex);

// Puts every value back to its start value. Stack mutex held (or the stack not started).
void od_Reset();

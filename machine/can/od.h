// Local object dictionary: the board's own CANopen dictionary (node 1).
//
// Holds the master's communication objects (heartbeat, SDO server and clients, 28 receive and
// 7 transmit PDOs) and, from 0x2000 on, the local mirror of every remote value the application
// uses, under the index and subindex the value has on its node (the battery pack under its local
// indexes). The entries are constant data expanded at compile time from od_board.def; the values
// live in one storage block owned by this module, reset to their start values by od_Reset.
//
// Callers: the CANopen stack (through the node data the master builds from these tables) and the
// CANopen master's locked accessors. Every read and write of a value happens under the stack
// mutex; the tables themselves are constant and need no lock. Nothing is persisted.
#pragma once

#include <cstddef>
#include <cstdint>

enum od_Access_t : uint8_t { OD_ACCESS_RO = 1, OD_ACCESS_WO = 2, OD_ACCESS_RW = 3 };

enum od_Type_t : uint8_t {
    OD_TYPE_BOOL = 1,
    OD_TYPE_I8 = 2,
    OD_TYPE_I16 = 3,
    OD_TYPE_U8 = 5,
    OD_TYPE_U16 = 6,
    OD_TYPE_U32 = 7,
    OD_TYPE_STR = 9, // visible string
};

enum : uint32_t {
    OD_CODE_OK = 0,
    OD_CODE_NO_OBJECT = 0x06020000,   // object does not exist
    OD_CODE_VALUE_RANGE = 0x06090030, // value range exceeded
};

// One subindex record.
struct od_Sub_t {
    uint8_t subindex;
    uint8_t access; // od_Access_t
    uint8_t type;   // od_Type_t
    uint32_t size;  // bytes
    uint32_t start; // start value (numbers, least significant byte first); strings start empty
    uint32_t offset; // position of the value in the storage block
};

// One entry: an index with its subindex records od_Sub_Table[first .. first + count - 1], which
// are subindexes 0 .. count - 1 in order.
struct od_Entry_t {
    uint16_t index;
    uint8_t count;
    uint16_t first;
};

enum { OD_ENTRY_COUNT = 201 };

extern const od_Entry_t *const od_Entry_Table; // OD_ENTRY_COUNT entries, ascending index order
extern const od_Sub_t *const od_Sub_Table;     // od_Sub_Count records
extern const uint32_t od_Sub_Count;
extern const uint32_t od_Storage_Size;          // bytes of the value storage

// The entry of an index and code 0, or null and OD_CODE_NO_OBJECT. error_code may be null.
const od_Entry_t *od_Scan_Index(uint16_t index, uint32_t *error_code);

// The subindex record of an entry, or null when the entry has no such subindex.
const od_Sub_t *od_Sub(const od_Entry_t *entry, uint8_t subindex);

// The subindex record of index/subindex, or null.
const od_Sub_t *od_Find(uint16_t index, uint8_t subindex);

// Range check of a value before it is written: range type 0x9F needs the value's first byte to be
// 0 (else OD_CODE_VALUE_RANGE); every other type passes with 0. No entry here carries a range
// type, so nothing is rejected by it.
uint32_t od_Value_Range_Test(uint8_t range_type, const void *value);

// The value storage of a subindex record (size bytes). Callers hold the stack mutex.
uint8_t *od_Value(const od_Sub_t *sub);

// Puts every value back to its start value.
void od_Reset();

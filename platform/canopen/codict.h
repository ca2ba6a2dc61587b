// Object dictionary of a CANopen node: the entries, their lookup by index, and read and write with
// the access, subindex and length checks of the protocol.
//
// A dictionary is constant data plus value storage: entries in ascending index order, each with
// its subindex records (subindex n is record n; a record of size 0 marks a subindex that does not
// exist). The stack reads and writes it through these functions; a node's own writes go through
// conode_Write, which also runs the stack's reactions to writes (heartbeat, PDO configuration, the
// store callback). Values are kept in the host's byte order, which is little-endian like the bus.
//
// Callers: the stack's services, the application's local dictionary access, the simulator. All
// reads and writes are made with the stack mutex held (cotimer.h). Nothing is persisted here;
// entries flagged CODICT_STORE call the node's store callback when written.
#pragma once

#include <cstdint>

// Data type codes.
enum {
    CODICT_BOOLEAN = 1,
    CODICT_INTEGER8 = 2,
    CODICT_INTEGER16 = 3,
    CODICT_INTEGER32 = 4,
    CODICT_UNSIGNED8 = 5,
    CODICT_UNSIGNED16 = 6,
    CODICT_UNSIGNED32 = 7,
    CODICT_VISIBLE_STRING = 9,
    CODICT_OCTET_STRING = 10,
    CODICT_DOMAIN = 15,
};

// Access types (bit 0 readable, bit 1 writable).
enum {
    CODICT_RO = 1,
    CODICT_WO = 2,
    CODICT_RW = 3,
};

// Entry flags.
enum {
    CODICT_STORE = 0x01, // a write calls the node's store callback
};

// Abort codes of the dictionary checks (sent as SDO abort codes).
enum : uint32_t {
    CODICT_OK = 0,
    CODICT_WRITE_ONLY = 0x06010001,
    CODICT_READ_ONLY = 0x06010002,
    CODICT_NO_OBJECT = 0x06020000,
    CODICT_LENGTH_MISMATCH = 0x06070010,
    CODICT_LENGTH_TOO_HIGH = 0x06070012,
    CODICT_LENGTH_TOO_LOW = 0x06070013,
    CODICT_NO_SUBINDEX = 0x06090011,
};

struct codict_Sub_t {
    uint8_t access; // CODICT_RO, CODICT_WO or CODICT_RW
    uint8_t type;   // data type code
    uint8_t flags;  // CODICT_STORE
    uint32_t size;  // bytes; 0: this subindex does not exist
    void *data;     // value storage, size bytes
};

struct codict_Index_t {
    uint16_t index;
    uint8_t count; // subindex records, subs[0] to subs[count - 1]
    const codict_Sub_t *subs;
};

struct codict_Dict_t {
    const codict_Index_t *entries; // ascending index order
    uint32_t count;
};

// The entry of an index, or null with *code CODICT_NO_OBJECT (code may be null).
const codict_Index_t *codict_Find(const codict_Dict_t *dict, uint16_t index, uint32_t *code);

// The subindex record of index/subindex: CODICT_OK and *sub, or the abort code.
uint32_t codict_Sub(const codict_Dict_t *dict, uint16_t index, uint8_t subindex,
                    const codict_Sub_t **sub);

// The entries whose index lies in first..last: their number, *found the first of them.
uint32_t codict_Range(const codict_Dict_t *dict, uint16_t first, uint16_t last,
                      const codict_Index_t **found);

// 1 for the string-like types, whose writes may be shorter than the entry.
int codict_Is_String(uint8_t type);

// Copies the value into dst. *size: the room in dst on entry, the value's size on return. With
// check_access a write-only entry is refused. Returns CODICT_OK or the abort code; dst is left as
// it was on any failure.
uint32_t codict_Read(const codict_Dict_t *dict, uint16_t index, uint8_t subindex, void *dst,
                     uint32_t *size, int check_access);

// Stores size bytes from src. Numbers must come with exactly their size; strings may be shorter
// (the rest of the entry is cleared). With check_access a read-only entry is refused. Returns
// CODICT_OK or the abort code; the entry is unchanged on any failure. The node's reactions to the
// write are run by conode_Write, not here.
uint32_t codict_Write(const codict_Dict_t *dict, uint16_t index, uint8_t subindex, const void *src,
                      uint32_t size, int check_access);

// Reads an entry of up to 4 bytes as an unsigned number (zero-extended). 0, or -1 when the entry
// does not exist or is larger.
int codict_Get_U32(const codict_Dict_t *dict, uint16_t index, uint8_t subindex, uint32_t *value);

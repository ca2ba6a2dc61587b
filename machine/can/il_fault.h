// The device fault word of the CAN device drivers: one 64-bit word of fault bits per device,
// built fresh from the device's status byte by the drivers' fault-status operations (and by the
// water-conditioning drivers), read by machine control, the fault manager, the debug console and
// the USB data objects.
//
// Pure functions on caller-owned words: any thread, no lock, no state, nothing persisted.
#pragma once

#include <cstdint>

// Two 32-bit halves; bits 19 to 63 are never set.
struct IL_Fault_Flags_t {
    uint32_t low;  // bits 0..31
    uint32_t high; // bits 32..63
};
static_assert(sizeof(IL_Fault_Flags_t) == 8, "the fault word is 64 bits");

// Bit numbers of the fault word.
enum IL_Fault_Bit_t {
    GENERIC_WARNING = 0,
    GENERIC_FAULT = 1,
    UNKNOWN = 2,
    UNDER_CURRENT = 3,
    OVER_CURRENT_1 = 4,
    OVER_CURRENT_2 = 5,
    CURRENT_LIMIT = 6,
    SHORT_FET = 7,
    SHORTED_LOAD = 8,
    OPEN_LOAD = 9,
    OVER_HEAT = 10,
    BREAKER_TRIPPED = 11,
    FUSE_BLOWN = 12,
    VOLTAGE_LOSS = 13,
    TIMED_OUT = 14,
    STALLING = 15,
    STALLED = 16,
    OVER_REGULATION = 17,
    UNDER_REGULATION = 18,
};

enum { IL_FAULT_BIT_COUNT = 19 };

// Sets both halves to 0.
void IL_Fault_Flags_Clear(IL_Fault_Flags_t *word);
// 1 when all 64 bits are 0, else 0.
int IL_Fault_Flags_Is_Clear(IL_Fault_Flags_t word);
// The number of set bits.
int IL_Fault_Flags_Count(IL_Fault_Flags_t word);

// Sets one bit (0..63; other numbers change nothing) / 1 when it is set.
void IL_Fault_Flags_Set(IL_Fault_Flags_t *word, int bit);
int IL_Fault_Flags_Test(IL_Fault_Flags_t word, int bit);

// How a device reports faults in its status byte: for status bits 0..7 the fault bit each one
// sets, or IL_FAULT_NONE (bit 0, the running/open/moving flag, never sets a fault).
enum { IL_FAULT_NONE = -1 };
struct IL_Fault_Map_t {
    int8_t fault[8];
};

// A fresh word holding the fault bits that the set status bits name.
IL_Fault_Flags_t IL_Fault_Flags_From_Status(uint8_t status, const IL_Fault_Map_t &map);

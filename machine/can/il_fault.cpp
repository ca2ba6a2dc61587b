/*
 * Builds and queries 64-bit fault words held as two 32-bit halves. Tests and counts join the
 * halves first, while setting a bit picks the half directly.
 */
#include "il_fault.h"

namespace {

uint64_t whole(IL_Fault_Flags_t word) {
    return static_cast<uint64_t>(word.high) << 32 | word.low;
}

} // namespace

void IL_Fault_Flags_Clear(IL_Fault_Flags_t *word) {
    word->low = 0;
    word->high = 0;
}

int IL_Fault_Flags_Is_Clear(IL_Fault_Flags_t word) {
    return whole(word) == 0 ? 1 : 0;
}

int IL_Fault_Flags_Count(IL_Fault_Flags_t word) {
    int count = 0;
    for (uint64_t bits = whole(word); bits != 0; bits >>= 1)
        count += static_cast<int>(bits & 1);
    return count;
}

void IL_Fault_Flags_Set(IL_Fault_Flags_t *word, int bit) {
    // Also drops the -1 of IL_FAULT_NONE, so map entries without a fault need no check in the
    // caller.
    if (bit < 0 || bit > 63)
        return;
    if (bit < 32)
        word->low |= 1u << bit;
    else
        word->high |= 1u << (bit - 32);
}

int IL_Fault_Flags_Test(IL_Fault_Flags_t word, int bit) {
    if (bit < 0 || bit > 63)
        return 0;
    return (whole(word) >> bit & 1) ? 1 : 0;
}

IL_Fault_Flags_t IL_Fault_Flags_From_Status(uint8_t status, const IL_Fault_Map_t &map) {
    IL_Fault_Flags_t word;
    IL_Fault_Flags_Clear(&word);
    // Starts at 1, so map.fault[0] is never read.
    for (int bit = 1; bit < 8; ++bit)
        if (status >> bit & 1)
            IL_Fault_Flags_Set(&word, map.fault[bit]);
    return word;
}

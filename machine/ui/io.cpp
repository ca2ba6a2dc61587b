/*
 * Translates key codes to input slots and slot numbers or key codes to names by searching constant
 * tables. Both key lookups go through key_row and report an unmatched code on stderr, but one then
 * returns -1 and the other an empty string. The returned names are static and must not be freed.
 */
#include "io.h"

#include "inputs_table.h"

#include <cstdio>

namespace {

// The keypad row of a key code, -1 when no slot is fed by it.
int key_row(int code)
{
    // Rows without a key hold code 0, so a search for 0 would wrongly return slot 10.
    if (code <= 0) {
        return -1;
    }
    for (int slot = 0; slot < INPUTS_SLOT_CONFIG_ROWS; ++slot) {
        if (inputs_Slot_Config_Table[slot].key_code == code) {
            return slot;
        }
    }
    return -1;
}

void complain_about_key(int code)
{
    std::fprintf(stderr, "don't know what to do with key code: %d\n", code);
}

struct MembraneRow {
    unsigned slot;
    const char *device;
};

// Slots with a membrane keypad LED; every other slot has no device on this board.
const MembraneRow membrane_rows[] = {
    {6, "membrane:led16"},  {7, "membrane:led15"},  {8, "membrane:led14"},  {9, "membrane:led13"},
    {10, "membrane:led12"}, {11, "membrane:led10"}, {12, "membrane:led19"}, {13, "membrane:led20"},
    {14, "membrane:led6"},  {15, "membrane:led5"},  {19, "membrane:led22"}, {20, "membrane:led9"},
    {21, "membrane:led8"},  {22, "membrane:led7"},  {23, "membrane:led25"}, {25, "membrane:led3"},
    {26, "membrane:led4"},  {28, "membrane:led17"}, {29, "membrane:led18"}, {30, "membrane:led2"},
    {31, "membrane:led11"}, {34, "membrane:led24"}, {45, "membrane:led23"}, {46, "membrane:led21"},
    {47, "membrane:led1"},
};

} // namespace

// LED slots are numbered apart from input slots. One without a row, such as 24, gives an empty
// string, not nullptr.
const char *io_Membrane_LED_Name(unsigned slot)
{
    for (const MembraneRow &row : membrane_rows) {
        if (row.slot == slot) {
            return row.device;
        }
    }
    return "";
}

const char *io_Input_Name(int slot)
{
    // Checked before indexing, so -1 from a failed key lookup is accepted here.
    if (slot < 0 || slot >= INPUTS_SLOT_CONFIG_ROWS) {
        return "unknown";
    }
    return inputs_Slot_Config_Table[slot].log_name;
}

const char *io_Key_Name(int code)
{
    int slot = key_row(code);
    if (slot < 0) {
        complain_about_key(code);
        return "";
    }
    return inputs_Slot_Config_Table[slot].key_name;
}

int io_Key_Code_To_Input(int code)
{
    int slot = key_row(code);
    if (slot < 0) {
        complain_about_key(code);
    }
    return slot;
}

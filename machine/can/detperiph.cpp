/*
 * Turns single bits of one object row and the 16-bit value of the next into plain getters, each a
 * single read through the IL_Object layer with no state kept here.
 */
#include "detperiph.h"

#include "il_object.h"

namespace {

enum : int {
    ROW_FLAGS = 90, // 0x3083/1
    ROW_KNOB = 91,  // 0x3083/2
};

enum {
    BIT_FLOAT_SWITCH_RAW = 5,
    BIT_FLOAT_SWITCH = 6,
    BIT_TANK_EMPTY = 7,
};

} // namespace

uint16_t detperiph_Potentiometer() { return IL_Object_Read_U16(ROW_KNOB); }
int detperiph_Tank_Is_Empty() { return IL_Object_Read_Bit(ROW_FLAGS, BIT_TANK_EMPTY); }
int detperiph_Float_Switch() { return IL_Object_Read_Bit(ROW_FLAGS, BIT_FLOAT_SWITCH); }
int detperiph_Float_Switch_Raw() { return IL_Object_Read_Bit(ROW_FLAGS, BIT_FLOAT_SWITCH_RAW); }

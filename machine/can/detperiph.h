// The detergent peripherals reported by the scrub controller (node 2): the tank flags in 0x3083/1
// (bit 7 tank empty, bit 6 float switch, bit 5 float switch raw) and the detergent flow knob in
// 0x3083/2 (0.1 %). All four getters return the local copy that the node's PDO keeps current.
//
// Callers: detergent control, the debug console and the USB data objects, on the main thread,
// Application_Task and Monitor_Task. Stateless: no lock of its own, nothing persisted.
#pragma once

#include <cstdint>

uint16_t detperiph_Potentiometer();
int detperiph_Tank_Is_Empty();
int detperiph_Float_Switch();
int detperiph_Float_Switch_Raw();

// Indicator slot names and devices of the operator interface.
//
// The LED manager's 58 indicator slots: which LED class device (a membrane keypad LED) shows a
// slot. The board layer's brightness writer asks for the device name of a slot. Constant data,
// no state, callable from any thread.
#pragma once

enum { IO_LED_SLOT_COUNT = 58 };

// The LED class device name of the membrane LED that shows the slot ("membrane:led16" for slot 6),
// or "" for slots without one (among them the GPIO LEDs 0 to 5 and every number beyond the table).
const char *io_Membrane_LED_Name(unsigned slot);

// Names and numbers of the operator interface's inputs and indicators.
//
// Input slots: the name an input's log lines print, the name a key's log lines print, and the
// input slot a Linux key code feeds (all from the input manager's slot table). Indicators: the
// LED manager's 58 indicator slots and the LED class device (a membrane keypad LED) that shows a
// slot; the board layer's brightness writer asks for the device name of a slot.
//
// Constant data, no state, callable from any thread. The key lookups write their complaint about
// an unknown key code to the standard error stream.
#pragma once

enum { IO_LED_SLOT_COUNT = 58 };

// The LED class device name of the membrane LED that shows the slot ("membrane:led16" for slot 6),
// or "" for slots without one (among them the GPIO LEDs 0 to 5 and every number beyond the table).
const char *io_Membrane_LED_Name(unsigned slot);

// The log name of an input slot ("bail switch"); "unknown" for inputs this machine does not
// report and for numbers outside 0..24.
const char *io_Input_Name(int slot);
// The name of a keypad key by its Linux key code ("one step"); for a code that feeds no slot,
// writes "don't know what to do with key code: %d" to the standard error stream and returns "".
const char *io_Key_Name(int code);
// The input slot (0..9) a Linux key code feeds; -1, with the same standard-error line as
// io_Key_Name, for a code that feeds none.
int io_Key_Code_To_Input(int code);

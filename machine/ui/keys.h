// Key layer: turns the operator's key actions into numbered key events for the current mode.
//
// Two kinds of key source: the ten membrane keys, which arrive as input slots 0..9 of the input
// manager with press, hold and release callbacks, and the buttons of the colour display, which
// arrive as GUI messages with their own ids. The key map that the entered mode chooses says which
// single key or pair of keys, pressed, held or released, raises which event code, and which GUI
// button raises it; the code goes to the mode's key sink. Two keys are tracked at a time (the
// first one down, and a second one for chords); a third is ignored. The service link can inject
// event codes as well.
//
// Threads: the membrane callbacks (from Inputs_Task) and the GUI buttons (from the GUI link's
// task) run on the scheduler's main thread and call the sink there; mode entries and exits
// (keys_Init, keys_Set_Sink) run on the application thread, and the service link injects events
// from its own thread. Every word of the key state is atomic; no lock is taken. Soft timer 8
// belongs to this layer. Nothing is persisted.
#pragma once

#include <cstdint>

enum keys_Type_t : uint32_t {
    KEYS_TYPE_NONE = 0,
    KEYS_TYPE_SECOND_PRESS = 1,   // a second key goes down while the first is held
    KEYS_TYPE_PRESS = 2,          // a key (or two) goes down
    KEYS_TYPE_RELEASE = 3,        // all keys are up again
    KEYS_TYPE_SECOND_RELEASE = 4, // the second key goes up while the first stays down
    KEYS_TYPE_HOLD = 5,           // the held key repeats
};

enum {
    KEYS_NO_KEY = 15,
    KEYS_SOURCE_COUNT = 38,
    KEYS_MEMBRANE_KEYS = 10,
    KEYS_DEBOUNCE_MS = 80,
    KEYS_PAYLOAD_NONE = 0,
    KEYS_PAYLOAD_MS = 4, // the payload points to an unsigned 32-bit time in milliseconds
    KEYS_HOLD_FIRST_MS = 1000,
    KEYS_HOLD_REPEAT_MS = 2000,
};

// A key source: a key input slot (rows 0..10) or a GUI button's message id (rows 11..37).
struct keys_Source_t {
    uint32_t id;
    uint16_t reserved_1;
    uint16_t polarity;
    uint32_t ignore; // non-zero: the key counts as not tracked
    uint32_t reserved_2;
};

// A key map row; a row with code 0 ends the map.
struct keys_Map_Row_t {
    uint32_t code;
    uint32_t key1;
    uint32_t key2; // KEYS_NO_KEY for a single key
    uint32_t type; // a keys_Type_t
    int32_t gui_id; // matched as an unsigned 16-bit message id from 0x8000 up
};

// A tracked key: state 0 idle, 1 down and reported, 2 newly down, 3 newly up.
struct keys_Held_t {
    uint32_t key;
    uint32_t state;
};

extern const keys_Source_t keys_Sources[KEYS_SOURCE_COUNT];

// The five key maps (keys_table.cpp).
extern const keys_Map_Row_t keys_Map_Startup[];
extern const keys_Map_Row_t keys_Map_Supervisor[];
extern const keys_Map_Row_t keys_Map_Manual[];
extern const keys_Map_Row_t keys_Map_Normal_Membrane[];
extern const keys_Map_Row_t keys_Map_Normal_ColorLCD[];

// A mode's key sink: (event code, payload kind, payload).
typedef void (*keys_Sink_t)(uint32_t code, uint32_t kind, const void *payload);

// Makes the map current (none: a map without rows), removes the sink, forgets the tracked keys,
// and sets up the ten membrane key slots (callbacks, 80 ms, the source's polarity). With the
// colour display installed it registers the button handler for the GUI ids of sources 11..37.
void keys_Init(const keys_Map_Row_t *map);
void keys_Set_Sink(keys_Sink_t sink);
keys_Sink_t keys_Get_Sink();
// Calls the sink with (code, 0, none). 1 when a sink took it, 0 when none is installed.
int keys_Event_Send(uint32_t code);
// Calls the sink with (code, 4, &ms), or (code, 0, none) when ms is 0. 1 when a sink took it.
int keys_Event_Send_Elapsed(uint32_t code, uint32_t ms);
// Key and state of tracked record i (0 or 1; i is taken modulo 256, other records read as no key
// and idle).
uint32_t keys_Chord_Key(unsigned i);
uint32_t keys_Chord_State(unsigned i);
bool keys_First_Is_Down_Pressure();
bool keys_First_Is_One_Step();
// The pressed flag of the key's source; 0 for a key that is not tracked.
int keys_Is_Pressed(uint32_t key);
// Forgets the tracked keys (when either is not idle).
void keys_Reset();

// The event code of (type, key1, key2) in the current map; 0 when none.
uint32_t keys_Map_Lookup(uint32_t type, uint32_t key1, uint32_t key2);

// The membrane key callbacks on input slots 0..9, and the GUI button handler (a pointer to a
// tarvel_Msg_t).
void keys_Input_Pressed(int slot);
void keys_Input_Released(int slot, uint32_t ms);
void keys_Input_Held(int slot, uint32_t ms);
void keys_GUI_Button(void *message);

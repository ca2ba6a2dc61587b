// Input manager: every on/off operator and machine input as one of 25 numbered input slots
// (inputs_table.h), each with a debounced state, a raw state, an active-time counter and up to
// three callbacks (active, inactive, hold).
//
// Three kinds of source feed the slots: the membrane keypad (slots 0..9), whose driver delivers
// Linux input events on the key event device; five local switches on GPIO lines (slots 10..14),
// sampled every 10 ms and debounced over a window of n samples; and switch states that the scrub
// controller and the battery watering unit report in CAN objects (slots 16..24), read through the
// CAN input table that the current mode installed. Slot 15 is never sampled.
//
// Inputs_Task (task slot 6, every 10 ms on the scheduler's main thread) reads the key events,
// samples the switches, reads the CAN inputs and runs the callbacks; the callbacks run on the
// main thread. Start-up calls inputs_Init before the task slots run; the modes configure slots,
// install callbacks and swap the CAN table from the application thread; the state readers are
// called from any thread (application, USB service, console). Every word shared between those
// threads is atomic; no lock is taken. Nothing is persisted.
#pragma once

#include "inputs_table.h"

#include <cstdint>

// Callbacks of a slot: on_active (slot); on_inactive (slot, active ms); on_hold (slot, held ms).
typedef void (*inputs_Active_Callback_t)(int slot);
typedef void (*inputs_Elapsed_Callback_t)(int slot, uint32_t ms);

struct inputs_Callbacks_t {
    inputs_Active_Callback_t on_active;
    inputs_Elapsed_Callback_t on_inactive;
    inputs_Elapsed_Callback_t on_hold;
};

// A CAN input reader: 0 or 1 from the local copy of a node's object (no bus traffic).
typedef int (*inputs_CAN_Reader_t)(void);

// A row of a CAN input table: row r feeds slot 16 + r.
struct inputs_CAN_Row_t {
    inputs_CAN_Reader_t raw;
    inputs_CAN_Reader_t state;
};

enum {
    INPUTS_CAN_FIRST_SLOT = IN_OPERATOR_PRESENCE,
    INPUTS_CAN_SLOTS = 9,
    INPUTS_KEY_RECORD_SIZE = 16, // one input event record of the key device
    INPUTS_KEY_READ_MAX = 1024,  // bytes read from a key device per run
    INPUTS_NO_HELD_KEY = 26,
    INPUTS_TASK_PERIOD_MS = 10,
};

// The CAN input table of normal mode and that of manual mode (whose tenth row no slot reaches).
extern const inputs_CAN_Row_t inputs_CAN_Table_Normal[INPUTS_CAN_SLOTS];
extern const inputs_CAN_Row_t inputs_CAN_Table_Manual[INPUTS_CAN_SLOTS + 1];

// CAN object ids of the inputs (rows of the CAN object table, 1 byte each unless noted).
enum {
    INPUTS_CAN_ID_ACTUATOR_SWITCHES = 56, // 0x3036/4 of the scrub controller
    INPUTS_CAN_ID_SWITCHES_1 = 88,        // 0x3080/1 of the scrub controller
    INPUTS_CAN_ID_SWITCHES_2 = 89,        // 0x3080/2 of the scrub controller
    INPUTS_CAN_ID_PROPEL_SWITCHES = 114,  // 0x30A1/1 of the scrub controller
    INPUTS_CAN_ID_ABW_INPUTS = 317,       // 0x3928/1 of the battery watering unit
    INPUTS_CAN_ID_ABW_FLOW = 318,         // 0x3928/2 of the battery watering unit, 2 bytes
    INPUTS_CAN_ID_WATER_STATUS = 287,     // 0x3901/1 of the battery watering unit (modes 2 and 3)
    INPUTS_CAN_ID_ABW_STATUS = 319,       // 0x3928/3 of the battery watering unit
};

// Opens the key device and prepares the switch lines (hw_Inputs_Init), gives the switch slots the
// polarity of the slot table (the bail switch active high, the others active low), then gives
// every slot the 100 ms window and clears its history, callbacks and active time. State, the keys'
// polarity and settled are left as they are.
void inputs_Init();
// The window mask of a debounce time: 2^n - 1 for n = ms / 10 samples (at least 1, at most 32).
uint32_t inputs_Debounce_Mask(uint32_t ms);
// Window, polarity and state 0 of a slot. For a switch, polarity non-zero means active high; for
// a key, the state reads the polarity while the key is up and its opposite while it is down.
void inputs_Configure(int slot, uint32_t debounce_ms, uint16_t polarity);
void inputs_Set_Callbacks(int slot, inputs_Active_Callback_t on_active, inputs_Elapsed_Callback_t on_inactive,
                          inputs_Elapsed_Callback_t on_hold);
inputs_Callbacks_t inputs_Get_Callbacks(int slot);
// An operation Inputs_Task calls after every scan.
void inputs_Set_Scan_Callback(void (*scan)(void));
// Installs a CAN input table (a constant table above), or none.
void inputs_Set_CAN_Table(const inputs_CAN_Row_t *table);

// Slots 0..14: the state; 16..24: the installed table's state reader (0 without a table); other
// numbers 0.
int inputs_State(int slot);
// Slots 10..14: 1 when the line's level equals the polarity; 16..24: the installed table's raw
// reader (0 without a table); all others, the keys included, 0.
int inputs_State_Raw(int slot);
// 1 when the slot's window is all ones or all zeros; slot 15 reads 1, numbers beyond 24 read 0.
int inputs_Settled(int slot);

// Body of task slot 6.
void Inputs_Task();

// Readers of the battery watering unit's inputs (entries of the CAN input tables).
int inputs_CAN_ABW_Tank_Empty_State(); // by ABW mode: 0x3901/1 bit 2 (2, 3), 0x3928/3 bit 7 (1)
int inputs_CAN_ABW_Input_Bit0();       // 0x3928/1 bit 0
int inputs_CAN_ABW_Input_Bit1();       // 0x3928/1 bit 1
int inputs_CAN_ABW_Input_Bit2();       // 0x3928/1 bit 2
int inputs_CAN_ABW_Pressure_Switch_State(); // 0x3928/1 bit 3

// Further switch readers of the scrub controller. The state readers log "<name> input active" or
// "... inactive" (notice) when their value differs from the one they returned last.
int inputs_CAN_Pedal_Switch_Raw();       // 0x3080/1 bit 4
int inputs_CAN_Pedal_Switch_State();     // 0x3080/1 bit 5, "pedal switch input %s"
int inputs_CAN_Squeegee_Switch_Raw();    // 0x3080/1 bit 2
int inputs_CAN_Squeegee_Switch_State();  // 0x3080/1 bit 3, "squeegee switch input %s"
int inputs_CAN_Parking_Brake_Raw();      // 0x3080/1 bit 6
int inputs_CAN_Parking_Brake_State();    // 0x3080/1 bit 7, "parking brake input %s"
// With the scrub controller installed 0x3080/1 bits 0 and 1 ("estop input %s"); otherwise the raw
// and debounced state of slot 17.
int inputs_CAN_Estop_Raw();
int inputs_CAN_Estop_State();
// Status bits 5, 6 and 7 of the battery watering unit (0x3928/3).
int inputs_CAN_ABW_Status_Bit5();
int inputs_CAN_ABW_Status_Bit6();
int inputs_CAN_ABW_Status_Bit7();

// The battery watering unit's flow rate: 0x3928/2, unsigned 16-bit (read by the service console).
uint16_t battery_Watering_Flow_Rate();

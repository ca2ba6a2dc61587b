// The low-side-driver devices: the reverse and forward indicator LEDs that hang on the board's
// own low-side-driver outputs LSD0 and LSD1 (hw_sysfs.h), which share one fault input. A
// constant table names each device's on function, fault function and whether its fault input is
// shared; one record per device remembers the state last switched and latches the first fault
// seen until the next IL_LSD_Init.
//
// Callers: the scrub-system initialisation (IL_LSD_Init) and the debug console (Monitor_Task).
// The records are module state behind one mutex (taken around each operation, with the board
// layer's sysfs calls inside; nothing else is locked while it is held). Nothing persisted.
#pragma once

#include "il_fault.h"

#include <cstdint>

enum {
    LSD_DEVICE_NONE = 0,
    LSD_DEVICE_REVERSE_LED = 1,
    LSD_DEVICE_FORWARD_LED = 2,
    IL_LSD_DEVICE_COUNT = 3,
};

struct IL_LSD_Device_t {
    uint32_t device_id;
    int (*on)(int on);    // switches the output; null: none
    int (*fault)();       // non-zero while the fault input reports a fault; null: none
    uint32_t shared_fault; // 1: the fault input serves two outputs
};

struct IL_LSD_Device_State_t {
    int32_t active;        // the state last switched
    int32_t fault_latched; // 0 or 1
    IL_Fault_Flags_t faults;
};

// Indexed by device id.
extern const IL_LSD_Device_t IL_LSD_Device_Table[IL_LSD_DEVICE_COUNT];

// Clears every record: active and latch 0, fault words of the devices with a fault function clear.
void IL_LSD_Init();
// A device id outside the table counts as LSD_DEVICE_NONE, which does nothing and stays 0.
void IL_LSD_Device_On(uint32_t device, int on);
int32_t IL_LSD_Device_Active(uint32_t device);
// Samples the fault input while no fault is latched; the first fault seen is latched as
// GENERIC_FAULT (shared input), else SHORTED_LOAD (output active) or SHORT_FET (output off).
// Returns the device's word, latched or not.
IL_Fault_Flags_t IL_LSD_Device_Fault_Status(uint32_t device);

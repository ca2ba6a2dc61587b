// Scrub system control: what the scrubbing hardware does. A state machine of operating states
// stepped by machine_Run (from the normal mode's run, every 50 ms on Application_Task) decides
// whether the head is lowered and the scrub motor and solution run, whether the vacuum runs, at
// which down-pressure level, how fast the machine may drive, and the pad-change sequence.
//
// Operator requests (one-step, vacuum, down pressure, quiet mode, bail governor, suspend, brush
// eject) arrive through the setters from the key handlers on the main thread and from the service
// console and USB threads; every word shared between those threads and Application_Task is an
// atomic, and no lock is taken. The operator-presence callback runs on the main thread.
// Persists DownPressureActuator/DownPressure, QuietMode/QuietMode, General/BailMeter and
// ScrubMachineProduct/Installed through the parameter store.
#pragma once

#include <cstdint>

enum machine_OSM_t {
    OSM_START_UP = 0,
    OSM_DISABLE = 1,
    OSM_SCRUB = 2,
    OSM_PICKUP = 3,
    OSM_TRANSPORT = 4,
    OSM_PAD_CHANGE = 5,
    OSM_SUSPEND = 6,
    OSM_FAULT = 7,
};

enum machine_Brush_Eject_t {
    BRUSH_EJECT_READY = 0,
    BRUSH_EJECT_RUNNING = 1,
    BRUSH_EJECT_WAITING = 2,
    BRUSH_EJECT_WAITING_MAGNETIC = 3,
    BRUSH_EJECT_OP_CYCLE = 4,
    BRUSH_EJECT_COMPLETE = 5,
    BRUSH_EJECT_SUSPEND = 6,
};

// Scrub motor voltage while scrubbing, and the vacuum's run-on voltage outside quiet mode (0.01 V).
constexpr uint16_t machine_Full_Voltage = 2400;
// Scrub motor voltage of the magnetic head's release pulse (0.01 V) and the pulse's length.
constexpr uint16_t MACHINE_EJECT_PULSE_VOLTAGE = 600;
constexpr uint32_t MACHINE_EJECT_PULSE_MS = 500;
// How long scrub motor and vacuum run on after propelling stops.
constexpr uint32_t MACHINE_SCRUB_OFF_DELAY_MS = 1500;
// Delay of the overload reduction after a down-pressure change (soft timer 15).
constexpr uint64_t MACHINE_OVERLOAD_DELAY_MS = 30000;
constexpr uint64_t MACHINE_OVERLOAD_DELAY_LEVEL1_MS = 10000;

// Fault codes this module reads or raises.
enum {
    MACHINE_FAULT_ESTOP = 0xFFF0,
    MACHINE_FAULT_CAN_OFFLINE = 0xFF20,
    MACHINE_FAULT_REMOTE_DISABLE = 0x8001,
    MACHINE_FAULT_PROPEL_BREAKER = 0x0910,
    MACHINE_FAULT_PROPEL_SHORT_HIGH = 0x0907,
    MACHINE_FAULT_PROPEL_PROFILE = 0x0950,
};

// Getters.
machine_OSM_t machine_State();
uint16_t machine_Bail_Governor();
uint16_t machine_Down_Pressure_Level();          // the actual level
int machine_Down_Pressure_Level_Is_Adjusted();   // requested level differs from the actual one
machine_Brush_Eject_t machine_Brush_Eject_State();
int machine_Quiet_Mode();
int machine_Functional_Test_Mode_Enabled();
int machine_One_Step_Enabled();
int machine_Vac_Enabled();
int machine_Running();                           // scrub output on
int machine_Propelling();
uint16_t machine_Requested_Down_Pressure();

// Setters.
int machine_Bail_Governor_Set(uint16_t level);
void machine_Suspend_All(int value);
void machine_Scrub_Inhibit_Set(int value);
uint16_t machine_Down_Pressure_Level_Set(uint16_t level);
// Lowers the actual level by one (overload reduction); the requested level stays.
void machine_Down_Pressure_Level_Reduce();
void machine_One_Step_Off();
int machine_Quiet_Mode_Set(int on);
void machine_Functional_Test_Mode_Enabled_Set(int value);
void machine_One_Step_Set(int on);
int machine_Vac_Set(int on);
void machine_Brush_Eject_Start(int start, int from_pad_change);
void machine_Scrub_Reapply();

// Operations.
void machine_Init();
void machine_Run();
void machine_Disable(int to_transport);
machine_OSM_t machine_State_Request(machine_OSM_t proposed);
void machine_Scrub_Output(int on);
void machine_Vac_Output(int on);
void machine_Meter_Update();
void machine_Propel_Track();
void machine_Check_Propel_Profile();
// Inactive callback of the operator-presence input: ends the pad change's operator cycle.
void machine_Eject_Operator_Left(uint32_t elapsed_ms);

// Monitoring and node start-up (machine_monitor.cpp).
//
// The fault monitor runs first in every state step but START_UP and DISABLE; the node-operational
// handler runs on the CAN stack's thread (and from machine_Init for nodes already running); the
// scrub controller's delayed command and the version completion run on the main thread.
struct machine_Propel_Error_Row_t {
    uint16_t drive_error;
    uint16_t fault;
};
extern const machine_Propel_Error_Row_t machine_Propel_Error_Table[];
extern const int machine_Propel_Error_Table_Size;

enum {
    MACHINE_FAULT_PROPEL_NOT_COMMUNICATING = 0x0903,
    MACHINE_FAULT_PROPEL_POWER_CYCLE = 0x0904,
    MACHINE_FAULT_PROPEL_UNKNOWN_ERROR = 0x0900,
    MACHINE_FAULT_SCRUB_OVERLOAD_1 = 0x0104,
    MACHINE_FAULT_SCRUB_OVERLOAD_2 = 0x0105,
    MACHINE_FAULT_QUEUE_FULL = 0xFF1F,
};

// Scrub controller's command record, sent 10 s after it became operational.
enum { MACHINE_SCRUB_COMMAND_SIZE = 112 };
constexpr uint64_t MACHINE_SCRUB_COMMAND_DELAY_MS = 10000;

void machine_Fault_Monitor();
void machine_Motor_Overload();
// The fault code of a drive error (0x0900 for an unlisted one).
uint16_t machine_Propel_Error_Code(uint16_t drive_error);
void machine_Propel_Error_Fault();
int machine_Propel_Hard_Fault();
// Set-up of a node that became operational (the CAN stack's receive thread): node 2 (its versions
// asked for, the propel interface, the actuator's voltage target, the command record 10 s later),
// node 11 (its versions, the flow and pump values, the version upload of the electrode check),
// node 13 (its versions).
void machine_Node_Operational(uint8_t node);
void machine_Queue_Full(int full);
void machine_Scrub_Node_Command();
void machine_Scrub_Command_Record(uint8_t *record);
// Completion of the Ionyx module's software version upload: 1.03 or later, compared as numbers
// after the node's reversed bytes are turned round, switches the electrode check on.
void machine_Ionyx_Version_Done(uint16_t index, uint8_t subindex, int result);
// A version text "<major>.<minor>" (up to four digits each, nothing else) as its two numbers;
// false for any other text.
bool machine_Version_Numbers(const char *text, int *major, int *minor);

// The devices room (machine/devices): the drivers of the modules on the CAN bus, one header each:
// the head actuator (this header) and head control, detergent, solution control with its valve,
// the Ionyx module, battery watering, the onboard charger, the lithium-ion pack, and the hour
// meters. The lowest room of machine control: what it needs of the drive and of machine control
// above it (the power source, the battery type, the propel inhibit, the lithium-ion configuration,
// the Ionyx-active flag) goes through hooks (hooks.h).
//
// Actuator control: the thin CAN access to the scrub controller's head actuator (node 2), which
// runs the actuator to numbered positions on its own. Run-to-position is 0x3035/1 (1 byte, a
// queued SDO write); state, position and position target are 0x3036/1..3 (1 byte each, the local
// copy that the node's transmit PDO keeps current); the speed is 0x3037/1 (2 bytes, 0.1 %).
//
// Callers: head control (HeadCtrl_Task, main thread), manual mode (Application_Task), the debug
// console and the USB data objects. Stateless: no lock of its own (the CAN manager serialises the
// object accesses), nothing persisted. Writes to an offline scrub controller are dropped by the
// CAN manager.
#pragma once

#include <cstdint>

// Positions, as reported and as commanded; even values are reported between two of them.
enum {
    ACTCONTROL_POSITION_STOP = 0, // as a command: stop where it is
    ACTCONTROL_POSITION_TOP = 1,  // pad change
    ACTCONTROL_POSITION_TRANSPORT = 3,
    ACTCONTROL_POSITION_READY = 5,
    ACTCONTROL_POSITION_SCRUB_LOW = 7,
    ACTCONTROL_POSITION_SCRUB_HIGH = 9,
};

// CAN object ids of the actuator control objects.
enum {
    ACTCONTROL_ID_RUN_TO_POSITION = 52, // 0x3035/1
    ACTCONTROL_ID_STATE = 53,           // 0x3036/1
    ACTCONTROL_ID_POSITION = 54,        // 0x3036/2
    ACTCONTROL_ID_POSITION_TARGET = 55, // 0x3036/3
    ACTCONTROL_ID_SPEED = 57,           // 0x3037/1
};

uint8_t actcontrol_State();
uint8_t actcontrol_Position();
uint8_t actcontrol_Position_Target();

// Queues the 1-byte position; 1 queued, 0 refused (node offline, queue full).
int actcontrol_Run_To_Position(uint8_t position);
// Queues the 16-bit speed (0.1 %).
void actcontrol_Speed_Set(uint16_t speed);
// Queues an upload of the speed and returns the local copy as it is now: the value of an earlier
// upload (0 before the first), since the upload completes later on the CAN task.
uint16_t actcontrol_Speed();

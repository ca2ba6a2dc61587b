// Head control: the scrub head state machine that drives the head actuator (actcontrol.h)
// towards the head target chosen by scrub control, manual mode, the debug console or the USB
// link. HeadCtrl_Task (slot 30, every 100 ms on the main thread) steps it; each state change
// queues a short sequence of SDO writes (speed, current threshold, run to position). The state
// tells which command was sent last, not where the head is: callers read the position itself
// through the head position tests below.
//
// An active emergency stop (fault 0xfff0) latches HSM_FAULT for the rest of the process, with a
// stop command on every pass.
//
// Threads: the task runs on the main thread; target and suspend flag are written from
// Application_Task, main-thread key handlers and the console and USB threads. Every shared word
// is an atomic; no lock. Nothing is persisted.
#pragma once

#include <cstdint>

enum headctrl_State_t {
    HSM_START_UP = 0,
    HSM_FAULT = 1,
    HSM_SUSPEND = 2,
    HSM_PAD_CHANGE = 3,
    HSM_TRANSPORT = 4,
    HSM_READY = 5,
    HSM_SCRUB_LOW = 6,
    HSM_SCRUB_HIGH = 7,
    HSM_PAD_CHANGE_EXIT = 8, // moving from pad change to transport
};

enum headctrl_Target_t {
    HEAD_TARGET_PAD_CHANGE = 0,
    HEAD_TARGET_TRANSPORT = 1,
    HEAD_TARGET_READY = 2,
    HEAD_TARGET_SCRUB_LOW = 3,
    HEAD_TARGET_SCRUB_HIGH = 4,
};

enum {
    HEADCTRL_FAULT_ESTOP = 0xfff0,
    HEADCTRL_SPEED_PAD_CHANGE = 500, // 0.1 %
    HEADCTRL_SPEED = 950,            // 0.1 %
    HEADCTRL_CURRENT_THRESHOLD = 500, // 0.01 A
    HEADCTRL_STALL_TIME = 500,
};

void HeadCtrl_Task();

int headctrl_State();
int headctrl_Target();
// Stores the target; a value outside HEAD_TARGET_PAD_CHANGE..HEAD_TARGET_SCRUB_HIGH (the console
// and the USB link pass theirs unchecked) is ignored.
void headctrl_Target_Set(int target);
// While set, the state machine stops the actuator and parks in HSM_SUSPEND.
void headctrl_Suspend(int value);

// Down-pressure level 1 sets the target SCRUB_LOW, 2 SCRUB_HIGH; other levels leave it.
void headctrl_Target_From_Level(int level);

// Head position tests on the actuator's reported position.
int headctrl_Head_At_Top();       // position 1, or 2 with the actuator's STALLED fault bit
int headctrl_Head_At_Transport(); // position 3
int headctrl_Head_Down();         // position above 4
int headctrl_Head_In_Scrub_Range(); // position above 5

// Move commands, each a sequence of queued writes.
void headctrl_Move_Pad_Change();
void headctrl_Move_Transport();
void headctrl_Move_Ready();
void headctrl_Move_Scrub_Low();
void headctrl_Move_Scrub_High();
void headctrl_Stop();

// Tests: back to HSM_START_UP, target TRANSPORT, suspend clear.
void headctrl_Reset();

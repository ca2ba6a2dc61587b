// Propel direction control: on machines whose propel drive takes its direction from the scrub
// controller's forward and reverse buttons, decides whether the operator may drive, in which
// direction, and when the throttle is let through. A nine-state machine stepped by
// PropelCtrl_Task (slot 31, every 130 ms).
//
// Inputs: the bail switch (input slot 14), operator presence (16) and presses of the forward and
// reverse buttons (18, 19). Outputs: the throttle output of the propel facade, the direction
// signal (the scrub controller's battery-watering pump output, on for reverse) and the state that
// scrub control reads.
//
// Threads: the task and the press callbacks run on the main thread; propelctrl_Suspend and
// propelctrl_Operator_Cycle_Request may come from Application_Task. Every shared word is an
// atomic; no lock. Nothing is persisted.
#pragma once

enum propelctrl_State_t {
    PSM_START_UP = 0,
    PSM_SUSPEND = 1,
    PSM_FAULT = 2, // no transition leads here
    PSM_IDLE = 3,
    PSM_OPERATOR_CYCLE = 4,
    PSM_OPERATOR = 5,
    PSM_FORWARD = 6,
    PSM_NEUTRAL = 7,
    PSM_REVERSE = 8,
};

enum propelctrl_Direction_t {
    PROPEL_DIRECTION_NONE = 0,
    PROPEL_DIRECTION_ALERT = 1,  // bail pulled before a direction was chosen
    PROPEL_DIRECTION_SELECT = 2, // waiting for a button
    PROPEL_DIRECTION_FORWARD = 3,
    PROPEL_DIRECTION_REVERSE = 4,
};

// Entry to the normal and manual modes: the propel facade, the bail profile, the button callbacks.
void propelctrl_Init();
void PropelCtrl_Task();

int propelctrl_State();
int propelctrl_Direction();
int propelctrl_Operator_Present();
int propelctrl_Active();
void propelctrl_Suspend(int on);
void propelctrl_Operator_Cycle_Request();
int propelctrl_Operator_Ready();
int propelctrl_Drive_Fault();

// Press callbacks of input slots 18 and 19.
void propelctrl_Forward_Pressed(int slot);
void propelctrl_Reverse_Pressed(int slot);

// Tests: back to PSM_START_UP with every flag cleared and no direction applied yet.
void propelctrl_Reset();

/*
 * Runs one step function per task call; each reads the inputs and the shared flags, sets direction
 * and throttle and returns the next state. A button press is only noted in requested, and
 * step_Operator or step_Neutral later consumes it, makes it the direction and passes it to
 * propelctrl_Direction_Apply. Suspension and operator-cycle requests are flags too, so they act
 * when a later step looks at them. Presses arrive only after propelctrl_Init has registered the
 * callbacks.
 */
#include "propelctrl.h"

#include "fault.h"
#include "il_motor.h"
#include "inputs.h"
#include "log.h"
#include "parameter_accessors.h"
#include "propel.h"
#include "rtos.h"

#include <atomic>
#include <syslog.h>

namespace {

constexpr uint16_t REVERSE_SIGNAL_VOLTAGE = 2800;
// While one of these is active propelctrl_Active reports 0, though the state machine keeps its
// state.
constexpr int DRIVE_FAULTS[] = {0x0910, 0x0907, 0x0902, 0x0916};

std::atomic<int> state{PSM_START_UP};
std::atomic<int> direction{PROPEL_DIRECTION_NONE};
std::atomic<int> requested{PROPEL_DIRECTION_NONE};
std::atomic<bool> suspended{false};
std::atomic<bool> cycle_required{false};
// Last direction sent to the pump output. Idle and suspend leave it alone, so choosing the same
// direction again after a break sends and logs nothing.
int applied = PROPEL_DIRECTION_NONE; // main thread only

bool bail()
{
    return inputs_State(IN_BAIL_SWITCH) != 0;
}

void throttle(int on)
{
    propel_Throttle_Enable(on);
}

void propelctrl_Direction_Apply(int wanted)
{
    if (wanted == applied) {
        return;
    }
    applied = wanted;
    if (wanted == PROPEL_DIRECTION_FORWARD) {
        IL_BWPump_Turn_Off(0, 0);
        log_Syslog(LOG_INFO, "propel direction set to forward");
    } else if (wanted == PROPEL_DIRECTION_REVERSE) {
        IL_BWPump_Turn_On(REVERSE_SIGNAL_VOLTAGE);
        log_Syslog(LOG_INFO, "propel direction set to reverse");
    }
}

// Drops a cycle request made before the first step but keeps a suspension, which step_Idle then
// honours.
int step_Start_Up()
{
    direction.store(PROPEL_DIRECTION_NONE);
    requested.store(PROPEL_DIRECTION_NONE);
    cycle_required.store(false);
    throttle(0);
    return PSM_IDLE;
}

int step_Suspend()
{
    throttle(0);
    direction.store(PROPEL_DIRECTION_NONE);
    // Leaves by way of idle, so after a suspension the operator has to choose a direction again.
    return suspended.load() ? PSM_SUSPEND : PSM_IDLE;
}

int step_Idle()
{
    bool present = propelctrl_Operator_Present();
    direction.store(PROPEL_DIRECTION_NONE);
    // The functional test's throttle exception waits for the application state machine.
    throttle(0);
    // Leaving NONE is what lets the press callbacks accept a button; clearing requested here keeps
    // an older press from being taken as the new choice.
    if (present && !suspended.load()) {
        direction.store(PROPEL_DIRECTION_SELECT);
        requested.store(PROPEL_DIRECTION_NONE);
    }
    // Overrides the SELECT set above, and applies during a suspension too.
    if (present && cycle_required.load()) {
        direction.store(PROPEL_DIRECTION_NONE);
        return PSM_OPERATOR_CYCLE;
    }
    if (present && !suspended.load()) {
        return PSM_OPERATOR;
    }
    return PSM_IDLE;
}

int step_Operator_Cycle()
{
    bool present = propelctrl_Operator_Present();
    throttle(0);
    direction.store(PROPEL_DIRECTION_NONE);
    // The request is dropped only when a step finds the operator gone, so staying seated keeps the
    // machine here.
    if (!present) {
        cycle_required.store(false);
    }
    return present ? PSM_OPERATOR_CYCLE : PSM_IDLE;
}

int step_Operator()
{
    bool taken = false;
    int wanted = requested.load();
    // A direction is accepted only with the bail released, so the operator has to pull it after
    // choosing.
    if (wanted >= PROPEL_DIRECTION_FORWARD && !bail()) {
        direction.store(wanted);
        requested.store(PROPEL_DIRECTION_NONE);
        propelctrl_Direction_Apply(wanted);
        taken = true;
    }
    // Presses made with the bail held are discarded, otherwise releasing it would select a
    // direction by itself.
    if (bail()) {
        direction.store(PROPEL_DIRECTION_ALERT);
        requested.store(PROPEL_DIRECTION_NONE);
    } else if (direction.load() == PROPEL_DIRECTION_ALERT) {
        direction.store(PROPEL_DIRECTION_SELECT);
    }
    // Stays off even in the step that takes a direction; step_Neutral switches it on one step
    // later.
    throttle(0);
    if (suspended.load()) {
        return PSM_SUSPEND;
    }
    if (cycle_required.load()) {
        direction.store(PROPEL_DIRECTION_NONE);
        return PSM_OPERATOR_CYCLE;
    }
    if (!propelctrl_Operator_Present()) {
        return PSM_IDLE;
    }
    return taken ? PSM_NEUTRAL : PSM_OPERATOR;
}

int step_Neutral()
{
    throttle(1);
    int wanted = requested.load();
    // Unlike step_Operator this accepts a press with the bail held. That allows reversing while
    // driving: step_Driving sees the other button and returns neutral, and the next step takes
    // REVERSE here and goes straight to PSM_REVERSE.
    if (wanted >= PROPEL_DIRECTION_SELECT) {
        direction.store(wanted);
        requested.store(PROPEL_DIRECTION_NONE);
        propelctrl_Direction_Apply(wanted);
    }
    if (cycle_required.load()) {
        return PSM_OPERATOR_CYCLE;
    }
    if (suspended.load()) {
        return PSM_SUSPEND;
    }
    if (!propelctrl_Operator_Present()) {
        return PSM_IDLE;
    }
    int current = direction.load();
    if (current == PROPEL_DIRECTION_REVERSE && bail()) {
        return PSM_REVERSE;
    }
    if (current == PROPEL_DIRECTION_FORWARD && bail()) {
        return PSM_FORWARD;
    }
    return PSM_NEUTRAL;
}

// Shared by both driving states. The throttle stays on from neutral and is switched off by the
// step of the idle or suspend state that follows. The opposite request is left in place for
// step_Neutral to consume.
int step_Driving(int other, int self)
{
    if (suspended.load()) {
        return PSM_SUSPEND;
    }
    if (!propelctrl_Operator_Present()) {
        return PSM_IDLE;
    }
    if (requested.load() == other || !bail()) {
        return PSM_NEUTRAL;
    }
    return self;
}

} // namespace

void propelctrl_Init()
{
    propel_Init();
    propel_Variable_Bail_Set(parameter_Get_VariableBail_Installed() ? 1 : 0);
    inputs_Callbacks_t forward = inputs_Get_Callbacks(IN_PROPEL_FORWARD);
    // Replaces only the press callback and hands back the release and hold callbacks already
    // registered for the slot.
    inputs_Set_Callbacks(IN_PROPEL_FORWARD, propelctrl_Forward_Pressed, forward.on_inactive, forward.on_hold);
    inputs_Callbacks_t reverse = inputs_Get_Callbacks(IN_PROPEL_REVERSE);
    inputs_Set_Callbacks(IN_PROPEL_REVERSE, propelctrl_Reverse_Pressed, reverse.on_inactive, reverse.on_hold);
}

void PropelCtrl_Task()
{
    int next;
    switch (state.load()) {
    case PSM_START_UP: next = step_Start_Up(); break;
    case PSM_SUSPEND: next = step_Suspend(); break;
    case PSM_IDLE: next = step_Idle(); break;
    case PSM_OPERATOR_CYCLE: next = step_Operator_Cycle(); break;
    case PSM_OPERATOR: next = step_Operator(); break;
    case PSM_NEUTRAL: next = step_Neutral(); break;
    case PSM_FORWARD: next = step_Driving(PROPEL_DIRECTION_REVERSE, PSM_FORWARD); break;
    case PSM_REVERSE: next = step_Driving(PROPEL_DIRECTION_FORWARD, PSM_REVERSE); break;
    default: next = state.load(); break; // PSM_FAULT: nothing leads here and nothing leaves
    }
    state.store(next);
    rtos_Task_Checkin(RTOS_SLOT_PROPELCTRL, 1);
}

int propelctrl_State()
{
    return state.load();
}

int propelctrl_Direction()
{
    return direction.load();
}

int propelctrl_Operator_Present()
{
    return inputs_State(IN_OPERATOR_PRESENCE) != 0 ? 1 : 0;
}

// Faults are looked up at the call, so the result drops to 0 without waiting for a task step.
int propelctrl_Active()
{
    int current = state.load();
    return (current == PSM_FORWARD || current == PSM_REVERSE) && !propelctrl_Drive_Fault() ? 1 : 0;
}

void propelctrl_Suspend(int on)
{
    suspended.store(on != 0);
}

void propelctrl_Operator_Cycle_Request()
{
    cycle_required.store(true);
}

int propelctrl_Operator_Ready()
{
    return propelctrl_Operator_Present() && !cycle_required.load() ? 1 : 0;
}

int propelctrl_Drive_Fault()
{
    for (int code : DRIVE_FAULTS) {
        if (fault_Is_Active(code)) {
            return 1;
        }
    }
    return 0;
}

// With direction NONE, as in idle without an operator, the press is dropped rather than kept for
// later.
void propelctrl_Forward_Pressed(int)
{
    if (direction.load() != PROPEL_DIRECTION_NONE) {
        requested.store(PROPEL_DIRECTION_FORWARD);
    }
}

void propelctrl_Reverse_Pressed(int)
{
    if (direction.load() != PROPEL_DIRECTION_NONE) {
        requested.store(PROPEL_DIRECTION_REVERSE);
    }
}

void propelctrl_Reset()
{
    state.store(PSM_START_UP);
    direction.store(PROPEL_DIRECTION_NONE);
    requested.store(PROPEL_DIRECTION_NONE);
    suspended.store(false);
    cycle_required.store(false);
    applied = PROPEL_DIRECTION_NONE;
}

/*
 * Drives the scrub head actuator through a state machine fed by the wanted target, a suspend flag,
 * the reported position and the emergency-stop fault. The setters only store their value;
 * HeadCtrl_Task reads each one once per pass, hands them to step() and stores the state that comes
 * back. The state functions queue moves through the headctrl_Move_ functions and put a suspend's
 * stop after them, so that the stop is the last command. A state that holds sends nothing again,
 * except HSM_FAULT.
 */
#include "headctrl.h"

#include "actcontrol.h"
#include "fault.h"
#include "il_actuator.h"
#include "rtos.h"

#include <atomic>

namespace {

std::atomic<int> state{HSM_START_UP};
std::atomic<int> target{HEAD_TARGET_TRANSPORT};
std::atomic<int> suspended{0};

// One pass of a state: the next state. `moved` tells whether a move command went out.
struct Pass {
    int next;
    bool moved;
};

// The move towards a target and the state it leads to; PAD_CHANGE only where the caller allows it.
Pass move_to(int to, int stay)
{
    switch (to) {
    case HEAD_TARGET_PAD_CHANGE:
        headctrl_Move_Pad_Change();
        return {HSM_PAD_CHANGE, true};
    case HEAD_TARGET_TRANSPORT:
        headctrl_Move_Transport();
        return {HSM_TRANSPORT, true};
    case HEAD_TARGET_READY:
        headctrl_Move_Ready();
        return {HSM_READY, true};
    case HEAD_TARGET_SCRUB_LOW:
        headctrl_Move_Scrub_Low();
        return {HSM_SCRUB_LOW, true};
    case HEAD_TARGET_SCRUB_HIGH:
        headctrl_Move_Scrub_High();
        return {HSM_SCRUB_HIGH, true};
    // The setters keep the stored target within the five cases, so this is a fallback: no command,
    // and the caller's own state is kept.
    default:
        return {stay, false};
    }
}

void run_at_speed(uint8_t position)
{
    actcontrol_Speed_Set(HEADCTRL_SPEED);
    actcontrol_Run_To_Position(position);
}

void run_unless_there(uint8_t position)
{
    if (actcontrol_Position() != position)
        run_at_speed(position);
}

int step_start_up(bool suspend)
{
    if (suspend)
        return HSM_START_UP;
    IL_Actuator_Current_Stall_Time_Set(HEADCTRL_STALL_TIME);
    // The target is not consulted yet; the next pass takes it up. Positions below ready (5), an
    // unknown 0 included, go to transport: 0 queues a run to 3, while 6 queues a run to 5.
    if (actcontrol_Position() < ACTCONTROL_POSITION_READY) {
        headctrl_Move_Transport();
        return HSM_TRANSPORT;
    }
    headctrl_Move_Ready();
    return HSM_READY;
}

int step_suspend(bool suspend, int to)
{
    if (suspend)
        return HSM_SUSPEND;
    return move_to(to, HSM_SUSPEND).next;
}

int step_pad_change(bool suspend, int to)
{
    int next = HSM_PAD_CHANGE;
    if (to == HEAD_TARGET_TRANSPORT) {
        headctrl_Move_Transport();
        next = HSM_PAD_CHANGE_EXIT;
    }
    if (suspend) {
        headctrl_Stop();
        next = HSM_SUSPEND;
    }
    return next;
}

int step_pad_change_exit(bool suspend)
{
    // The target is not looked at: without a suspend only a reported position 3 ends this state,
    // and a target chosen meanwhile is acted on from HSM_TRANSPORT.
    int next = actcontrol_Position() == ACTCONTROL_POSITION_TRANSPORT ? HSM_TRANSPORT : HSM_PAD_CHANGE_EXIT;
    if (suspend) {
        headctrl_Stop();
        next = HSM_SUSPEND;
    }
    return next;
}

int step_transport(bool suspend, int to)
{
    Pass pass{HSM_TRANSPORT, false};
    // A scrub target goes through ready first, and both moves are queued in one pass. The ready
    // move also writes the current threshold, which the scrub moves leave out. For SCRUB_LOW the
    // runs are 5, then 7.
    if (to >= HEAD_TARGET_READY)
        pass = move_to(HEAD_TARGET_READY, HSM_TRANSPORT);
    if (to == HEAD_TARGET_SCRUB_LOW || to == HEAD_TARGET_SCRUB_HIGH || to == HEAD_TARGET_PAD_CHANGE)
        pass = move_to(to, HSM_TRANSPORT);
    if (suspend) {
        // Parked at the top or at transport the actuator is already still, unless this pass
        // has just sent it off towards another position.
        const uint8_t position = actcontrol_Position();
        const bool parked = position == ACTCONTROL_POSITION_TOP || position == ACTCONTROL_POSITION_TRANSPORT;
        if (!parked || pass.moved)
            headctrl_Stop();
        pass.next = HSM_SUSPEND;
    }
    return pass.next;
}

int step_ready(bool suspend, int to)
{
    // Checked first, so a suspend here sends the stop alone, with no move before it.
    if (suspend) {
        headctrl_Stop();
        return HSM_SUSPEND;
    }
    if (to == HEAD_TARGET_TRANSPORT || to == HEAD_TARGET_SCRUB_LOW || to == HEAD_TARGET_SCRUB_HIGH)
        return move_to(to, HSM_READY).next;
    return HSM_READY;
}

// SCRUB_LOW and SCRUB_HIGH: any other target of READY, SCRUB_LOW, SCRUB_HIGH and TRANSPORT.
int step_scrub(int current, int own_target, bool suspend, int to)
{
    int next = current;
    // The target stays stored after it is reached, so without the own_target test the move would
    // be gone through again on every pass. Pad change is not accepted here; it is entered from
    // HSM_TRANSPORT or HSM_SUSPEND.
    if (to != own_target &&
        (to == HEAD_TARGET_READY || to == HEAD_TARGET_SCRUB_LOW || to == HEAD_TARGET_SCRUB_HIGH ||
         to == HEAD_TARGET_TRANSPORT))
        next = move_to(to, current).next;
    if (suspend) {
        headctrl_Stop();
        next = HSM_SUSPEND;
    }
    return next;
}

int step(int current, bool suspend, int to)
{
    switch (current) {
    case HSM_START_UP:
        return step_start_up(suspend);
    case HSM_FAULT:
        headctrl_Stop();
        return HSM_FAULT;
    case HSM_SUSPEND:
        return step_suspend(suspend, to);
    case HSM_PAD_CHANGE:
        return step_pad_change(suspend, to);
    case HSM_PAD_CHANGE_EXIT:
        return step_pad_change_exit(suspend);
    case HSM_TRANSPORT:
        return step_transport(suspend, to);
    case HSM_READY:
        return step_ready(suspend, to);
    case HSM_SCRUB_LOW:
        return step_scrub(HSM_SCRUB_LOW, HEAD_TARGET_SCRUB_LOW, suspend, to);
    case HSM_SCRUB_HIGH:
        return step_scrub(HSM_SCRUB_HIGH, HEAD_TARGET_SCRUB_HIGH, suspend, to);
    default:
        return current;
    }
}

} // namespace

void HeadCtrl_Task()
{
    // Tested before the step, so the stop goes out in the same pass that sees the fault.
    if (fault_Is_Active(HEADCTRL_FAULT_ESTOP))
        state = HSM_FAULT;
    state = step(state, suspended != 0, target);
    rtos_Task_Checkin(RTOS_SLOT_HEADCTRL, 1);
}

int headctrl_State() { return state; }
int headctrl_Target() { return target; }

void headctrl_Target_Set(int value)
{
    if (value < HEAD_TARGET_PAD_CHANGE || value > HEAD_TARGET_SCRUB_HIGH)
        return;
    target = value;
}

void headctrl_Suspend(int value) { suspended = value; }

void headctrl_Target_From_Level(int level)
{
    if (level == 1)
        target = HEAD_TARGET_SCRUB_LOW;
    else if (level == 2)
        target = HEAD_TARGET_SCRUB_HIGH;
}

int headctrl_Head_At_Top()
{
    const uint8_t position = actcontrol_Position();
    if (position == ACTCONTROL_POSITION_TOP)
        return 1;
    return position == ACTCONTROL_POSITION_TOP + 1 && IL_Fault_Flags_Test(IL_Actuator_Fault_Status(), STALLED) ? 1 : 0;
}

int headctrl_Head_At_Transport() { return actcontrol_Position() == ACTCONTROL_POSITION_TRANSPORT ? 1 : 0; }
// Position numbers grow downwards, so ready (5) already counts as down but not yet as in scrub
// range.
int headctrl_Head_Down() { return actcontrol_Position() > 4 ? 1 : 0; }
int headctrl_Head_In_Scrub_Range() { return actcontrol_Position() > 5 ? 1 : 0; }

void headctrl_Move_Pad_Change()
{
    actcontrol_Speed_Set(HEADCTRL_SPEED_PAD_CHANGE);
    actcontrol_Run_To_Position(ACTCONTROL_POSITION_TOP);
    IL_Actuator_Current_Threshold_Set(HEADCTRL_CURRENT_THRESHOLD);
}

void headctrl_Move_Transport()
{
    // Nothing is queued at transport, not even the threshold, which is why a start-up with the
    // head at 3 writes just the stall time.
    if (actcontrol_Position() == ACTCONTROL_POSITION_TRANSPORT)
        return;
    IL_Actuator_Current_Threshold_Set(HEADCTRL_CURRENT_THRESHOLD);
    run_at_speed(ACTCONTROL_POSITION_TRANSPORT);
}

void headctrl_Move_Ready()
{
    IL_Actuator_Current_Threshold_Set(HEADCTRL_CURRENT_THRESHOLD);
    run_at_speed(ACTCONTROL_POSITION_READY);
}

void headctrl_Move_Scrub_Low() { run_unless_there(ACTCONTROL_POSITION_SCRUB_LOW); }
void headctrl_Move_Scrub_High() { run_unless_there(ACTCONTROL_POSITION_SCRUB_HIGH); }

void headctrl_Stop() { actcontrol_Run_To_Position(ACTCONTROL_POSITION_STOP); }

void headctrl_Reset()
{
    // Apart from a restart, the one way out of HSM_FAULT. No command is queued, and a fault that
    // is still active latches again on the next pass.
    state = HSM_START_UP;
    target = HEAD_TARGET_TRANSPORT;
    suspended = 0;
}

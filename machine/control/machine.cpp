/*
 * Runs the machine as a state machine: machine_Run performs one step for the current state and
 * stores the state that step returns. The scrub, pickup, transport, pad change and suspend steps
 * first ask machine_State_Request which state should hold, and leave when the answer differs.
 * Setters such as machine_One_Step_Set and machine_Vac_Set record requests in atomics; the steps
 * turn these into head targets, throttle settings and calls to machine_Scrub_Output and
 * machine_Vac_Output, which also keep the hour meters. machine_Init must run first, because it
 * loads the parameter copies the steps use and sets the starting state.
 */
#include "machine.h"

#include "canmgr.h"
#include "eventmgr.h"
#include "fault.h"
#include "actcontrol.h"
#include "headctrl.h"
#include "hour.h"
#include "il_fault.h"
#include "il_lsd.h"
#include "il_motor.h"
#include "inputs.h"
#include "inputs_table.h"
#include "log.h"
#include "machine_info.h"
#include "parameter_accessors.h"
#include "power.h"
#include "propel.h"
#include "propelctrl.h"
#include "solctrl.h"
#include "swtimer.h"
#include "timeout.h"
#include "water.h"

#include <atomic>

namespace {

constexpr int INPUT_BAIL = IN_BAIL_SWITCH;
constexpr int INPUT_OPERATOR = IN_OPERATOR_PRESENCE;
constexpr uint32_t BAIL_WINDOW_MS = 100;
constexpr int SPEED_LIMITS = 5;

std::atomic<int> g_state{OSM_START_UP};
std::atomic<int> g_one_step{0};
std::atomic<int> g_vacuum{0};
std::atomic<int> g_suspend_all{0};
std::atomic<int> g_scrub_allowed{1};
std::atomic<uint16_t> g_requested_level{1};
// Holds the level reported as requested while detergent is dispensed; g_requested_level serves
// otherwise.
std::atomic<uint16_t> g_detergent_level{1};
// The level in use. It can fall below the requested one through machine_Down_Pressure_Level_Reduce
// and is set back to it when scrubbing ends.
std::atomic<uint16_t> g_actual_level{1};
std::atomic<int> g_level_changed{1};
// An index into g_speed_limit, so the default 4 selects the last entry.
std::atomic<uint16_t> g_bail_governor{4};
std::atomic<int> g_brush_eject{BRUSH_EJECT_READY};
std::atomic<int> g_functional_test{0};
std::atomic<int> g_scrub_output{0};
std::atomic<int> g_vac_output{0};
// A reapply flag lets the matching output function run its switch-on path again while the output
// is already on.
std::atomic<int> g_scrub_reapply{0};
std::atomic<int> g_vac_reapply{0};

// Application_Task only.
uint16_t g_speed_limit[SPEED_LIMITS] = {200, 400, 600, 800, 1000};
// These copies are read from the parameters in machine_Init only, so a parameter changed later
// reaches the steps at the next initialisation.
uint16_t g_vac_off_delay = 100;
uint16_t g_vac_quiet_voltage = 1500;
uint16_t g_vac_normal_voltage = 1900;
uint16_t g_vac_power_cutoff = 10;
bool g_scrub_event_open = false;
int g_last_propelling = 0;
timeout_Object_t g_off_delay = {0, TIMEOUT_CLEARED};
timeout_Object_t g_eject_pulse = {0, TIMEOUT_CLEARED};
int g_eject_step = 0;
bool g_suspend_entered = false;
bool g_profile_checked = false;

bool lockout()
{
    return water_Battery_Tank_Empty_Lockout() != 0;
}

bool head_at_top()
{
    return headctrl_Head_At_Top() != 0;
}

int32_t battery_level()
{
    return parameter_Get_BatteryLevel();
}

void speed_limits_load()
{
    g_speed_limit[0] = static_cast<uint16_t>(parameter_Get_SpeedLimit1());
    g_speed_limit[1] = static_cast<uint16_t>(parameter_Get_SpeedLimit2());
    g_speed_limit[2] = static_cast<uint16_t>(parameter_Get_SpeedLimit3());
    g_speed_limit[3] = static_cast<uint16_t>(parameter_Get_SpeedLimit4());
    g_speed_limit[4] = static_cast<uint16_t>(parameter_Get_SpeedLimit5());
}

uint16_t governed_speed_limit()
{
    uint16_t governor = g_bail_governor.load();
    // A governor beyond the table uses the last entry: 2 selects index 2, while 7 selects index 4.
    return g_speed_limit[governor < SPEED_LIMITS ? governor : SPEED_LIMITS - 1];
}

void eject_operator_left(int, uint32_t ms)
{
    machine_Eject_Operator_Left(ms);
}

machine_OSM_t step_start_up()
{
    propel_Throttle_Enable(1);
    return OSM_TRANSPORT;
}

// Returns its own state on every pass, so the machine leaves it only through machine_Disable or
// machine_Init.
machine_OSM_t step_disable()
{
    machine_Scrub_Output(0);
    machine_Vac_Output(0);
    headctrl_Suspend(1);
    return OSM_DISABLE;
}

machine_OSM_t step_scrub()
{
    machine_Fault_Monitor();
    machine_OSM_t request = machine_State_Request(OSM_SCRUB);
    if (request != OSM_SCRUB) {
        // Undoes what scrubbing changed: the throttle scale returns to the last speed limit and
        // the actual level to the requested one, so a reduction lasts only for this spell of
        // scrubbing.
        propel_Throttle_Scale_Set(g_speed_limit[SPEED_LIMITS - 1]);
        machine_Scrub_Output(0);
        machine_Vac_Output(0);
        g_actual_level.store(g_requested_level.load());
        return request;
    }
    // A direction that is neither forward nor reverse leaves the head target, the outputs and the
    // throttle enable as they are.
    int direction = propelctrl_Direction();
    if (direction == PROPEL_DIRECTION_FORWARD) {
        propel_Throttle_Enable(1);
        if (headctrl_Target() < HEAD_TARGET_READY) {
            headctrl_Target_Set(HEAD_TARGET_READY);
        }
        if (propelctrl_Active()) {
            headctrl_Target_From_Level(g_actual_level.load());
            bool in_scrub_range = headctrl_Head_In_Scrub_Range() != 0;
            machine_Scrub_Output(in_scrub_range);
            // Lets the vacuum start while the head is on its way down, before it reaches the scrub
            // range.
            bool below_ready = headctrl_Target() > HEAD_TARGET_READY && headctrl_Head_Down();
            machine_Vac_Output(g_vacuum.load() && (in_scrub_range || below_ready));
            // Restarted on every propelling pass, so the delay counts from the last one and a
            // brief stop does not switch the outputs off.
            timeout_Start(&g_off_delay, MACHINE_SCRUB_OFF_DELAY_MS);
        } else if (timeout_Expired(&g_off_delay)) {
            machine_Scrub_Output(0);
            machine_Vac_Output(0);
        }
    } else if (direction == PROPEL_DIRECTION_REVERSE) {
        headctrl_Target_Set(HEAD_TARGET_TRANSPORT);
        machine_Scrub_Output(0);
        machine_Vac_Output(0);
        // Reversing is held back until the head has left the down position.
        propel_Throttle_Enable(headctrl_Head_Down() ? 0 : 1);
    }
    // The exchange reads and clears the flag in one step, so each change restarts the timer once
    // and a change made meanwhile is kept for the next pass. Level 1 has a delay of its own.
    if (g_level_changed.exchange(0)) {
        swtimer_Set_ms(SWTIMER_SCRUB_SYSTEM_LONG, g_actual_level.load() == 1 ? MACHINE_OVERLOAD_DELAY_LEVEL1_MS
                                                                              : MACHINE_OVERLOAD_DELAY_MS);
        swtimer_Start(SWTIMER_SCRUB_SYSTEM_LONG);
    }
    propel_Throttle_Scale_Set(governed_speed_limit());
    return OSM_SCRUB;
}

machine_OSM_t step_pickup()
{
    machine_Fault_Monitor();
    machine_OSM_t request = machine_State_Request(OSM_PICKUP);
    if (request != OSM_PICKUP) {
        machine_Vac_Output(0);
        return request;
    }
    int direction = propelctrl_Direction();
    if (direction == PROPEL_DIRECTION_REVERSE) {
        headctrl_Target_Set(HEAD_TARGET_TRANSPORT);
        machine_Vac_Output(0);
        propel_Throttle_Enable(headctrl_Head_Down() ? 0 : 1);
    } else if (direction == PROPEL_DIRECTION_FORWARD) {
        if (headctrl_Target() != HEAD_TARGET_READY) {
            headctrl_Target_Set(HEAD_TARGET_READY);
        }
        // The level must be above the cutoff, not equal to it: with a cutoff of 10 the vacuum runs
        // at 11 and stops at 10.
        machine_Vac_Output(headctrl_Head_Down() && power_Battery_Level() > g_vac_power_cutoff);
    }
    return OSM_PICKUP;
}

machine_OSM_t step_transport()
{
    machine_Fault_Monitor();
    machine_OSM_t request = machine_State_Request(OSM_TRANSPORT);
    if (request != OSM_TRANSPORT) {
        return request;
    }
    machine_Scrub_Output(0);
    machine_Vac_Output(0);
    if (propelctrl_Direction() == PROPEL_DIRECTION_FORWARD && headctrl_Head_Down()) {
        // While moving forward with the head down, the vacuum state decides the head target: 3
        // keeps the head at ready, 1 raises it, and other values leave the target alone.
        uint8_t vac_state = IL_Vac_State();
        if (vac_state == 3) {
            headctrl_Target_Set(HEAD_TARGET_READY);
        } else if (vac_state == 1) {
            headctrl_Target_Set(HEAD_TARGET_TRANSPORT);
        }
    } else if (headctrl_Target() > HEAD_TARGET_TRANSPORT) {
        headctrl_Target_Set(HEAD_TARGET_TRANSPORT);
    }
    return OSM_TRANSPORT;
}

// One step of the brush eject sequence; true when it acted (the step counter then advances).
bool eject_step(bool magnetic)
{
    switch (g_eject_step) {
    case 0:
        headctrl_Target_Set(HEAD_TARGET_PAD_CHANGE);
        if (!magnetic) {
            g_brush_eject.store(BRUSH_EJECT_WAITING);
        }
        return true;
    case 1:
        if (!head_at_top()) {
            return false;
        }
        if (!magnetic) {
            g_brush_eject.store(BRUSH_EJECT_OP_CYCLE);
            // Sets the counter directly and returns false, since a true result would advance it
            // past 4.
            g_eject_step = 4;
            return false;
        }
        g_brush_eject.store(BRUSH_EJECT_WAITING_MAGNETIC);
        IL_Motor_Turn_On(MACHINE_EJECT_PULSE_VOLTAGE);
        timeout_Start(&g_eject_pulse, MACHINE_EJECT_PULSE_MS);
        return true;
    case 2:
        // Steps 2 and 3 apply to a magnetic head only and pass straight through if the option is
        // no longer set.
        if (!magnetic) {
            return true;
        }
        if (!timeout_Expired(&g_eject_pulse)) {
            return false;
        }
        IL_Motor_Turn_Off();
        headctrl_Target_Set(HEAD_TARGET_TRANSPORT);
        return true;
    case 3:
        if (!magnetic) {
            return true;
        }
        if (actcontrol_Position() != 3) {
            return false;
        }
        g_brush_eject.store(BRUSH_EJECT_OP_CYCLE);
        return true;
    // The last step waits for the operator to be ready. Setting the state to ready lets
    // machine_State_Request choose something other than pad change on the next pass.
    default:
        if (!propelctrl_Operator_Ready()) {
            return false;
        }
        g_brush_eject.store(BRUSH_EJECT_READY);
        g_eject_step = 0;
        if (!magnetic) {
            headctrl_Target_Set(HEAD_TARGET_TRANSPORT);
        }
        return false;
    }
}

machine_OSM_t step_pad_change()
{
    machine_Fault_Monitor();
    machine_OSM_t request = machine_State_Request(OSM_PAD_CHANGE);
    if (request == OSM_SUSPEND) {
        // The eject pulse may be running, and its timeout is not checked while suspended, so the
        // motor is switched off here.
        IL_Motor_Turn_Off();
        int eject = g_brush_eject.load();
        // A sequence that has reached the operator cycle keeps its state, because the operator
        // leaving is part of that cycle. An earlier one is marked suspended, and g_eject_step is
        // kept so that it can resume where it stopped.
        if (eject != BRUSH_EJECT_OP_CYCLE && eject != BRUSH_EJECT_COMPLETE) {
            g_brush_eject.store(BRUSH_EJECT_SUSPEND);
        }
        return OSM_SUSPEND;
    }
    if (request != OSM_PAD_CHANGE) {
        g_eject_step = 0;
        return request;
    }
    // Cycle requests end before step 4, the step that waits for the operator to be ready again.
    if (g_eject_step <= 3 && propelctrl_Operator_Ready()) {
        propelctrl_Operator_Cycle_Request();
        propelctrl_Suspend(0);
    }
    // The sequence holds here, with the head not released, until machine_Brush_Eject_Start changes
    // the state.
    if (g_brush_eject.load() == BRUSH_EJECT_SUSPEND) {
        return OSM_PAD_CHANGE;
    }
    headctrl_Suspend(0);
    if (eject_step(parameter_Get_MagneticHead_Installed())) {
        ++g_eject_step;
    }
    return OSM_PAD_CHANGE;
}

machine_OSM_t step_suspend()
{
    machine_Fault_Monitor();
    machine_OSM_t request = machine_State_Request(OSM_SUSPEND);
    if (request == OSM_SUSPEND) {
        // The head and propel suspensions are made once on entry, while the throttle and outputs
        // below are forced off on every pass.
        if (!g_suspend_entered) {
            g_suspend_entered = true;
            headctrl_Suspend(1);
            propelctrl_Suspend(1);
        }
        propel_Throttle_Enable(0);
        machine_Scrub_Output(0);
        machine_Vac_Output(0);
        return OSM_SUSPEND;
    }
    // Nothing is released on the way to a fault, where step_fault decides about propel, or for a
    // suspended brush eject, which step_pad_change releases when it resumes.
    if (request != OSM_FAULT && g_brush_eject.load() != BRUSH_EJECT_SUSPEND) {
        headctrl_Suspend(0);
        propelctrl_Suspend(0);
    }
    g_suspend_entered = false;
    return request;
}

// Returns its own state whatever the faults do, so a fault that has cleared does not end it;
// machine_Init or machine_Disable must. One step is cleared on each pass and has to be requested
// again.
machine_OSM_t step_fault()
{
    g_one_step.store(0);
    machine_Fault_Monitor();
    machine_Scrub_Output(0);
    bool estop = fault_Is_Active(MACHINE_FAULT_ESTOP);
    // The vacuum request is dropped only for the vacuum's own fault flags or an emergency stop;
    // other faults leave the request set.
    if (!IL_Fault_Flags_Is_Clear(IL_Vac_Fault_Status()) || estop) {
        g_vacuum.store(0);
        machine_Vac_Output(0);
    }
    if (estop || fault_Is_Active(MACHINE_FAULT_PROPEL_BREAKER) || fault_Is_Active(MACHINE_FAULT_PROPEL_SHORT_HIGH)) {
        propelctrl_Suspend(1);
        // Tracked after the suspension, so that a stop it causes is metered in this same pass.
        machine_Propel_Track();
        if (!fault_Is_Active(MACHINE_FAULT_CAN_OFFLINE) && propel_Enable()) {
            propel_Enable_Set(0);
        }
    } else {
        machine_Propel_Track();
        propelctrl_Suspend(0);
    }
    return OSM_FAULT;
}

} // namespace

machine_OSM_t machine_State()
{
    return static_cast<machine_OSM_t>(g_state.load());
}

uint16_t machine_Bail_Governor()
{
    return g_bail_governor.load();
}

uint16_t machine_Down_Pressure_Level()
{
    return g_actual_level.load();
}

// Returns 1 while the level in use differs from the requested one, as after a reduction.
int machine_Down_Pressure_Level_Is_Adjusted()
{
    return g_requested_level.load() != g_actual_level.load() ? 1 : 0;
}

machine_Brush_Eject_t machine_Brush_Eject_State()
{
    return static_cast<machine_Brush_Eject_t>(g_brush_eject.load());
}

int machine_Quiet_Mode()
{
    return parameter_Get_QuietMode() ? 1 : 0;
}

int machine_Functional_Test_Mode_Enabled()
{
    return g_functional_test.load();
}

int machine_One_Step_Enabled()
{
    return g_one_step.load();
}

int machine_Vac_Enabled()
{
    return g_vacuum.load();
}

int machine_Running()
{
    return g_scrub_output.load();
}

int machine_Propelling()
{
    return propelctrl_Active();
}

uint16_t machine_Requested_Down_Pressure()
{
    return parameter_Get_DetergentDispense() ? g_detergent_level.load() : g_requested_level.load();
}

int machine_Bail_Governor_Set(uint16_t level)
{
    g_bail_governor.store(level);
    return 1;
}

void machine_Suspend_All(int value)
{
    g_suspend_all.store(value);
}

void machine_Scrub_Inhibit_Set(int value)
{
    g_scrub_allowed.store(value ? 0 : 1);
}

// Asking for the level already requested changes nothing, so a reduced actual level stays reduced.
// A new level replaces all three values, but it is saved to the parameter only while detergent is
// off, so the stored setting survives a detergent spell.
uint16_t machine_Down_Pressure_Level_Set(uint16_t level)
{
    if (machine_Requested_Down_Pressure() != level) {
        g_level_changed.store(1);
        g_requested_level.store(level);
        g_detergent_level.store(level);
        if (!parameter_Get_DetergentDispense()) {
            parameter_Set_DownPressure(level);
        }
        g_actual_level.store(level);
    }
    return g_requested_level.load();
}

void machine_Down_Pressure_Level_Reduce()
{
    uint16_t level = g_actual_level.load();
    // Level 1 is the floor: 3 becomes 2, while 1 stays and does not restart the overload delay.
    if (level > 1) {
        g_actual_level.store(static_cast<uint16_t>(level - 1));
        g_level_changed.store(1);
    }
}

void machine_One_Step_Off()
{
    g_one_step.store(0);
}

int machine_Quiet_Mode_Set(int on)
{
    // Makes the next machine_Vac_Output(1) switch the running vacuum on again, this time at the
    // voltage for the new mode.
    if (parameter_Get_QuietMode_Installed()) {
        g_vac_reapply.store(1);
    }
    return parameter_Set_QuietMode(on != 0) == 0 ? 0 : 1;
}

void machine_Functional_Test_Mode_Enabled_Set(int value)
{
    g_functional_test.store(value);
}

// A remote disable or a pad change refuses the call and leaves the flags as they were, even when
// switching off. A fault, a low battery or battery watering also clears one step. Otherwise the
// vacuum request follows one step both on and off.
void machine_One_Step_Set(int on)
{
    if (fault_Is_Active(MACHINE_FAULT_REMOTE_DISABLE)) {
        log_Syslog(LOG_INFO, "one step inhibited due to remote disable");
        return;
    }
    int eject = g_brush_eject.load();
    if (g_state.load() == OSM_PAD_CHANGE || (eject != BRUSH_EJECT_READY && eject != BRUSH_EJECT_COMPLETE)) {
        log_Syslog(LOG_INFO, "one step inhibited due to pad change");
        return;
    }
    bool fault = g_state.load() == OSM_FAULT;
    bool low_battery = power_Battery_Below_Cutoff() != 0;
    bool watering = lockout();
    if (fault || low_battery || watering) {
        if (fault) {
            log_Syslog(LOG_INFO, "one step inhibited due to machine fault");
        }
        if (low_battery) {
            log_Syslog(LOG_INFO, "one step inhibited due to low battery");
        }
        if (watering) {
            log_Syslog(LOG_INFO, "one step inhibited due to battey watering");
        }
        g_one_step.store(0);
        return;
    }
    g_one_step.store(on ? 1 : 0);
    g_vacuum.store(on ? 1 : 0);
    log_Syslog(LOG_INFO, on ? "one step enabled" : "one step disabled");
}

// Returns the request as it stands afterwards. Pad change and battery watering leave it unchanged,
// while a battery level at or below the cutoff clears it.
int machine_Vac_Set(int on)
{
    int eject = g_brush_eject.load();
    bool watering = lockout();
    if (g_state.load() == OSM_PAD_CHANGE || (eject != BRUSH_EJECT_READY && eject != BRUSH_EJECT_COMPLETE) || watering) {
        log_Syslog(LOG_INFO, watering ? "vacuum inhibited due to battery watering" : "vacuum inhibited due to pad change");
    } else if (power_Battery_Level() > parameter_Get_VacPowerCutoff()) {
        g_vacuum.store(on ? 1 : 0);
        log_Syslog(LOG_INFO, on ? "vacuum enabled" : "vacuum disabled");
    } else {
        g_vacuum.store(0);
        log_Syslog(LOG_INFO, "vacuum inhibited due to low battery");
    }
    return g_vacuum.load();
}

// No start, or no operator, returns the sequence to ready. A suspended sequence resumes only when
// the call comes from pad change, and a sequence in its operator cycle is never restarted. Running
// makes machine_State_Request choose pad change.
void machine_Brush_Eject_Start(int start, int from_pad_change)
{
    if (!start || !propelctrl_Operator_Present()) {
        g_brush_eject.store(BRUSH_EJECT_READY);
        return;
    }
    int eject = g_brush_eject.load();
    if (eject == BRUSH_EJECT_OP_CYCLE || (eject == BRUSH_EJECT_SUSPEND && !from_pad_change)) {
        return;
    }
    if (headctrl_Head_Down() || g_vacuum.load() || g_one_step.load()) {
        return;
    }
    if (!propelctrl_Active()) {
        g_brush_eject.store(BRUSH_EJECT_RUNNING);
    }
}

void machine_Scrub_Reapply()
{
    // Copies the output state, so the flag is raised only when there is a running output to apply
    // again.
    g_scrub_reapply.store(g_scrub_output.load());
}

void machine_Eject_Operator_Left(uint32_t)
{
    int expected = BRUSH_EJECT_OP_CYCLE;
    // Only an operator cycle becomes complete. The compare and exchange leaves any other state
    // alone, even one set at the same moment.
    g_brush_eject.compare_exchange_strong(expected, BRUSH_EJECT_COMPLETE);
}

void machine_Init()
{
    if (!parameter_Get_ScrubMachineProduct_Installed()) {
        parameter_Set_ScrubMachineProduct_Installed(true);
    }
    canmgr_Node_Operational_Callback_Set(machine_Node_Operational);
    canmgr_Queue_Full_Callback_Set(machine_Queue_Full);
    power_Battery_Profile_Set(parameter_Get_BatteryProfile());
    inputs_Configure(INPUT_BAIL, BAIL_WINDOW_MS, 1);
    IL_LSD_Init();
    // Must come before the level is set: with detergent off, the level is compared with
    // g_requested_level and not with the detergent level.
    parameter_Set_DetergentDispense(false);
    machine_Down_Pressure_Level_Set(static_cast<uint16_t>(parameter_Get_DownPressure()));
    machine_Quiet_Mode_Set(parameter_Get_QuietMode());
    speed_limits_load();
    propel_Throttle_Scale_Set(g_speed_limit[SPEED_LIMITS - 1]);
    g_vac_off_delay = static_cast<uint16_t>(parameter_Get_VacTurnOffDelay());
    g_vac_quiet_voltage = static_cast<uint16_t>(parameter_Get_VacQuietModeVoltage());
    g_vac_normal_voltage = static_cast<uint16_t>(parameter_Get_VacNormalVoltage());
    g_vac_power_cutoff = static_cast<uint16_t>(parameter_Get_VacPowerCutoff());

    g_state.store(OSM_START_UP);
    g_brush_eject.store(BRUSH_EJECT_READY);
    g_eject_step = 0;
    inputs_Callbacks_t callbacks = inputs_Get_Callbacks(INPUT_OPERATOR);
    // Replaces only the middle callback and passes the other two back as they were.
    inputs_Set_Callbacks(INPUT_OPERATOR, callbacks.on_active, eject_operator_left, callbacks.on_hold);

    g_suspend_all.store(0);
    g_scrub_reapply.store(0);
    g_vac_reapply.store(0);
    g_scrub_allowed.store(1);
    g_level_changed.store(1);
    g_one_step.store(0);
    g_suspend_entered = false;

    // Nodes already running get their set-up again.
    for (uint8_t node : {45, 13, 11, 10, 2}) {
        // A node that is already operational may not report the change again, so its handler is
        // called directly.
        if (canmgr_Node_State(node) == CANMGR_NMT_OPERATIONAL) {
            machine_Node_Operational(node);
        }
    }
}

void machine_Run()
{
    // Starting from the current state means that a value without a case stays unchanged.
    machine_OSM_t next = machine_State();
    switch (machine_State()) {
    case OSM_START_UP:
        next = step_start_up();
        break;
    case OSM_DISABLE:
        next = step_disable();
        break;
    case OSM_SCRUB:
        next = step_scrub();
        break;
    case OSM_PICKUP:
        next = step_pickup();
        break;
    case OSM_TRANSPORT:
        next = step_transport();
        break;
    case OSM_PAD_CHANGE:
        next = step_pad_change();
        break;
    case OSM_SUSPEND:
        next = step_suspend();
        break;
    case OSM_FAULT:
        next = step_fault();
        break;
    }
    g_state.store(next);
}

void machine_Disable(int to_transport)
{
    g_state.store(to_transport ? OSM_TRANSPORT : OSM_DISABLE);
    machine_Scrub_Output(0);
}

// Later tests override earlier ones, so the order is the priority: fault, charger, suspend, pad
// change, transport, then scrub or pickup. With one step on but scrubbing inhibited, scrub becomes
// transport; if the charger is also the source, the result is disable. The call has side effects
// too: it tracks propelling and clears requests the battery cannot support.
machine_OSM_t machine_State_Request(machine_OSM_t proposed)
{
    machine_OSM_t state = proposed;
    machine_Propel_Track();
    if (propelctrl_Operator_Present()) {
        if (g_one_step.load()) {
            if (power_Battery_Below_Cutoff()) {
                // The requests are cleared, not just ignored, so scrubbing does not resume by
                // itself when the level recovers. An inhibit or lockout below leaves them set.
                g_one_step.store(0);
                g_vacuum.store(0);
            } else {
                state = OSM_SCRUB;
            }
        } else if (g_vacuum.load()) {
            if (power_Battery_Level() > g_vac_power_cutoff) {
                state = OSM_PICKUP;
            } else {
                g_vacuum.store(0);
            }
        }
        if ((!g_vacuum.load() && !g_one_step.load()) || !g_scrub_allowed.load() || lockout()) {
            state = OSM_TRANSPORT;
        }
        if (g_brush_eject.load() != BRUSH_EJECT_READY) {
            state = OSM_PAD_CHANGE;
        }
    }
    if (g_suspend_all.load() || !propelctrl_Operator_Present()) {
        state = OSM_SUSPEND;
    }
    if (power_Source() == POWER_SOURCE_CHARGER) {
        state = OSM_DISABLE;
    }
    if (fault_Get_Severity(fault_Get_Highest_Severity()) >= FSEV_FAULT_LOCAL) {
        state = OSM_FAULT;
    }
    return state;
}

// Callers may repeat the same value on every pass, since the hardware is touched only on a change
// or a reapply. A reapply does not report a second scrub start, because g_scrub_event_open is
// still set.
void machine_Scrub_Output(int on)
{
    if (on && (!g_scrub_output.load() || g_scrub_reapply.load())) {
        g_scrub_output.store(1);
        g_scrub_reapply.store(0);
        hour_Meter_Start(HOUR_SCRUB);
        if (!g_scrub_event_open) {
            g_scrub_event_open = true;
            eventmgr_Start_Scrub(battery_level());
        }
        solctrl_Enable(true);
        IL_Motor_Turn_On(machine_Full_Voltage);
    } else if (!on && g_scrub_output.load()) {
        solctrl_Enable(false);
        IL_Motor_Turn_Off();
        g_scrub_output.store(0);
        mInfoi_Ionyx_Active_Set(0);
        hour_Meter_Stop(HOUR_SCRUB);
        if (g_scrub_event_open) {
            g_scrub_event_open = false;
            eventmgr_Stop_Scrub(battery_level());
        }
    }
    mInfoi_Scrubbing_Set(g_scrub_output.load());
    machine_Meter_Update();
}

void machine_Vac_Output(int on)
{
    if (on && (!g_vac_output.load() || g_vac_reapply.load())) {
        g_vac_output.store(1);
        g_vac_reapply.store(0);
        hour_Meter_Start(HOUR_VACUUM);
        if (parameter_Get_QuietMode()) {
            IL_Vac_Turn_On(g_vac_quiet_voltage);
            hour_Meter_Start(HOUR_QUIET_MODE);
        } else {
            IL_Vac_Turn_On(g_vac_normal_voltage);
        }
    } else if (!on && g_vac_output.load()) {
        g_vac_output.store(0);
        // An emergency stop passes zero delay and zero voltage instead of the configured run-on.
        if (fault_Is_Active(MACHINE_FAULT_ESTOP)) {
            IL_Vac_Turn_Off(0, 0);
        } else {
            IL_Vac_Turn_Off(static_cast<uint8_t>(g_vac_off_delay),
                            parameter_Get_QuietMode() ? g_vac_quiet_voltage : machine_Full_Voltage);
        }
        // Both meters are stopped whatever the mode is now, because it may have changed while the
        // vacuum ran.
        hour_Meter_Stop(HOUR_VACUUM);
        hour_Meter_Stop(HOUR_QUIET_MODE);
    }
    machine_Meter_Update();
}

// The machine meter runs while the propel, vacuum or scrub meter does. Tracking propel does not
// call this, so the output calls later in a step pick up a propel change.
void machine_Meter_Update()
{
    bool running = hour_Meter_Is_Running(HOUR_PROPEL) || hour_Meter_Is_Running(HOUR_VACUUM) ||
                   hour_Meter_Is_Running(HOUR_SCRUB);
    if (running) {
        hour_Meter_Start(HOUR_MACHINE);
    } else {
        hour_Meter_Stop(HOUR_MACHINE);
    }
}

void machine_Propel_Track()
{
    int active = propelctrl_Active() ? 1 : 0;
    // Only a change passes this point, so each start of propelling adds exactly one to the bail
    // meter, however many passes it lasts.
    if (active == g_last_propelling) {
        return;
    }
    g_last_propelling = active;
    mInfoi_Propel_Active_Set(active);
    if (active) {
        hour_Meter_Start(HOUR_PROPEL);
        parameter_Set_BailMeter(parameter_Get_BailMeter() + 1);
        eventmgr_Start_Propel();
    } else {
        hour_Meter_Stop(HOUR_PROPEL);
        eventmgr_Stop_Propel(battery_level());
    }
}

void machine_Check_Propel_Profile()
{
    if (g_profile_checked) {
        return;
    }
    uint16_t profile = propel_Profile();
    // Zero means no profile to compare yet, so the check stays open for the next call. The first
    // other value settles it for good.
    if (profile == 0) {
        return;
    }
    g_profile_checked = true;
    // With the reversing alarm fitted the profile must be 13, otherwise 12; a mismatch raises the
    // fault and disables the throttle.
    uint16_t expected = parameter_Get_ReversingAlarm_Installed() ? 13 : 12;
    if (profile != expected) {
        fault_Set(MACHINE_FAULT_PROPEL_PROFILE);
        propel_Throttle_Enable(0);
    }
}

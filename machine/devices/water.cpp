/*
 * Drives the battery watering unit as a state machine that water_Battery_Run moves by one step per
 * call. Start-up waits out a delay, records the unit's versions and decides whether watering is
 * due; a started cycle then ends as done or stopped, and water_Battery_Init begins the sequence
 * again. The driver functions at the end read the unit's state, status and mode through the CAN
 * manager, and the steps judge those values afresh each pass. Parameters carry the bookkeeping
 * across restarts, with a working copy in data, while atomics hand the control state, lock-out and
 * under-water flag to other threads.
 */
#include "water.h"

#include "display.h"

#include "canmgr.h"
#include "eventmgr.h"
#include "fault.h"
#include "hooks.h"
#include "hour.h"
#include "hw_devices.h"
#include "il_motor.h"
#include "inputs.h"
#include "parameter_accessors.h"
#include "rtos.h"
#include "swtimer.h"
#include "timeout.h"

#include <atomic>
#include <string>

namespace {

// Control data, loaded from the parameters by water_Battery_Init.
struct ControlData {
    // Hours; step_stopped multiplies by 3600 to compare with machine seconds.
    uint32_t tank_empty_delay_h;
    uint32_t tank_empty_start; // machine seconds when the tank was first seen empty, 0 when not
    uint32_t ah_threshold;
    uint32_t ah_count;
    bool last_charge_complete;
    uint32_t complete_time; // machine seconds at the last completed watering
};

// Steps that change a field here also write its parameter, so the due checks and the next
// water_Battery_Init see the same value.
ControlData data{};

std::atomic<uint32_t> control_state{WATER_CONTROL_STARTUP};
// The flags that the display and the scrub system read from other threads.
std::atomic<bool> lockout{false};
// Set when a cycle completes too early and not reset by water_Battery_Init, so the warning
// outlasts a new start of the control.
std::atomic<bool> under_water{false};
// Application_Task's own.
bool watering_active = false;
// Keeps the start time from being considered again on later passes with an empty tank;
// water_Battery_Init leaves it alone.
bool tank_empty_seen = false;
// Tells this kind of off from the remote disable: only this one lets water_Battery_Run try the
// start again.
bool off_without_option = false; // off because the option was not installed at the start

// Each watering counter counts once per process run.
struct Counted {
    bool tank_empty_warning;
    bool tank_empty_fault;
    bool under_water_warning;
    bool pressure_switch_fault;
};
Counted counted{};

timeout_Object_t start_delay{};
// Armed the first time the unit is seen in its fault state, never cleared again.
timeout_Object_t generic_delay{0, TIMEOUT_CLEARED};

uint8_t read_byte(int id)
{
    // Starts at zero, so an object for which the read stores nothing counts as no bits set.
    uint8_t value = 0;
    canmgr_Object_Read(id, &value);
    return value;
}

uint32_t machine_seconds()
{
    return hour_Meter_Seconds(HOUR_MACHINE);
}

bool tank_empty()
{
    return inputs_State(IN_ABW_TANK_EMPTY) != 0;
}

// Follows a condition: raised while it holds, cleared otherwise.
void follow(int code, bool condition)
{
    if (condition) {
        fault_Set(code);
    } else {
        fault_Clear(code);
    }
}

// Latching counterpart of follow: a condition that goes away leaves the code active, and nothing
// here clears it.
void raise_if(int code, bool condition)
{
    if (condition) {
        fault_Set(code);
    }
}

// The flag lives in memory and the counter in the parameters, so a condition that comes and goes
// adds one per process run, while the total grows over many runs.
void count_once(bool *counted_already, bool condition, int32_t (*get)(void), parameter_Result_t (*set)(int32_t))
{
    if (condition && !*counted_already) {
        *counted_already = true;
        set(get() + 1);
    }
}

void store_mode(int mode)
{
    // The steps call this on every pass; comparing first limits parameter writes to real mode
    // changes.
    if (parameter_Get_ABWOperatingMode() != mode) {
        parameter_Set_ABWOperatingMode(mode);
    }
}

// The reasons a cycle stops: unit fault, tank empty, unit lost, or the plain mode.
bool must_stop(int mode)
{
    return water_Battery_State() == WATER_BATTERY_STATE_FAULT || tank_empty() ||
           fault_Is_Active(WATER_FAULT_CAN_LOST) || mode == 1;
}

// A specific watering code explains the unit's fault state.
bool specific_fault_active()
{
    // Both ends are inclusive. The gaps matter: 0x0b04 and 0x0b0a to 0x0b0f do not count as an
    // explanation.
    const int ranges[][2] = {{0x0b01, 0x0b03}, {0x0b05, 0x0b09}, {0x0b10, 0x0b17}};
    for (const auto &range : ranges) {
        for (int code = range[0]; code <= range[1]; ++code) {
            if (fault_Is_Active(code)) {
                return true;
            }
        }
    }
    return false;
}

bool generic_fault()
{
    if (water_Battery_State() != WATER_BATTERY_STATE_FAULT) {
        return false;
    }
    // The delay runs from the first pass that sees the fault state, so this function has to be
    // called regularly for the timer to be armed in time.
    if (timeout_Is_Cleared(&generic_delay)) {
        timeout_Start(&generic_delay, WATER_GENERIC_FAULT_DELAY_MS);
    }
    return timeout_Expired(&generic_delay) && !specific_fault_active();
}

// The unit answers on the bus (heard operational); during the bus's start-up grace a unit that is
// absent is not yet offline, but it does not answer either.
bool unit_answers()
{
    return canmgr_Node_State(cCANOPEN_NODE_ID_BATTERY_WATERING) == CANMGR_NMT_OPERATIONAL;
}

// Runs on each pass until the delay is over, then does its recording once and picks the next
// state. The option is checked before the delay, so a machine without the unit goes off at once.
uint32_t step_startup()
{
    if (!parameter_Get_BatteryWatering_Installed()) {
        off_without_option = true;
        return WATER_CONTROL_OFF;
    }
    off_without_option = false;
    if (!timeout_Expired(&start_delay)) {
        return WATER_CONTROL_STARTUP;
    }
    const int mode = water_Battery_ABW_Mode();
    store_mode(mode);
    const std::string software = hook_Software_Version(cM_BATTERY_WATERING);
    parameter_Set_BatteryWateringSoftwareVersion(software.c_str());
    parameter_Set_BatteryWateringHardwareVersion(hook_Hardware_Version(cM_BATTERY_WATERING).c_str());
    hook_Image_Version_Set("BatteryWatering", software.c_str());
    if (unit_answers() && hook_Image_Status("BatteryWatering") == IMG_STATUS_OFFLINE) {
        hook_Image_Status_Set("BatteryWatering", IMG_STATUS_OK);
    }
    // off_without_option is false by now, so this off state holds until water_Battery_Init, even
    // if the parameter changes.
    if (parameter_Get_ABWRemotelyDisabled()) {
        fault_Set(WATER_FAULT_REMOTELY_DISABLED);
        return WATER_CONTROL_OFF;
    }
    const bool due = water_Battery_Due_By_Charge() || water_Battery_Due_By_Time();
    // Modes 0 and 1 start nothing. The result is done rather than off, because the done step keeps
    // checking faults and stop reasons.
    if (!due || watering_active || mode < 2) {
        return WATER_CONTROL_DONE;
    }
    // The timers start before the unit is enabled, as step_watering uses the short one to judge
    // how quickly the unit completed.
    swtimer_Start(SWTIMER_WATERING);
    swtimer_Start(SWTIMER_WATERING_SHORT);
    water_Battery_Enable(true);
    watering_active = true;
    eventmgr_Start_Battery_Watering();
    return WATER_CONTROL_WATERING;
}

uint32_t step_watering()
{
    // Must come before must_stop, which reads the lost-unit fault that this call refreshes. Stop
    // reasons are then tested before completion, so a cycle with both ends as stopped and is not
    // recorded as complete.
    water_Battery_Fault_Check();
    if (must_stop(water_Battery_ABW_Mode())) {
        return WATER_CONTROL_STOPPED;
    }
    if (water_Battery_State() != WATER_BATTERY_STATE_COMPLETE) {
        return WATER_CONTROL_WATERING;
    }
    // Completing before the short timer has run out means hardly any water was taken. In the
    // tests, completion 3 s after the start sets the flag and completion after 5 s does not.
    if (!swtimer_Expired(SWTIMER_WATERING_SHORT)) {
        under_water.store(true);
    }
    // watering_active stays true on purpose: it makes the next pass, in step_done, close the
    // cycle.
    return WATER_CONTROL_DONE;
}

// Closes a completed cycle: the charge's bookkeeping is spent, the watering recorded.
void close_cycle()
{
    const uint32_t now = machine_seconds();
    data.last_charge_complete = false;
    parameter_Set_LastChargeCycleComplete(false);
    data.ah_count = 0;
    parameter_Set_ABWAhCount(0);
    data.complete_time = now;
    parameter_Set_ABWCompleteTime(static_cast<int32_t>(now));
    parameter_Set_ABWCompleteCycles(parameter_Get_ABWCompleteCycles() + 1);
    eventmgr_Stop_Battery_Watering();
    watering_active = false;
    // While a start time is set, any complete charge is due whatever its ampere-hours; clearing it
    // brings the threshold back into force.
    if (data.tank_empty_start != 0) {
        data.tank_empty_start = 0;
        parameter_Set_ABWTankEmptyStartTime(0);
    }
    // Bit 0 is the unit's timed-out flag, the same one water_Battery_Fault_Status maps to
    // TIMED_OUT.
    if (water_Battery_Status_Bit0()) {
        parameter_Set_ABWTimeoutCount(parameter_Get_ABWTimeoutCount() + 1);
    }
}

uint32_t step_done()
{
    water_Battery_Fault_Check();
    // Also reached from start-up when nothing was due; then no cycle is open and nothing may be
    // recorded.
    if (watering_active) {
        close_cycle();
    }
    const int mode = water_Battery_ABW_Mode();
    const uint32_t next = must_stop(mode) ? WATER_CONTROL_STOPPED : WATER_CONTROL_DONE;
    store_mode(mode);
    return next;
}

// Stays in this state whatever the inputs do; only water_Battery_Init leads out of it. Nothing
// from the aborted cycle is booked, so the charge remains due for the next start.
uint32_t step_stopped()
{
    water_Battery_Fault_Check();
    // Runs on the first stopped pass only, so the unit gets a single off command and the event is
    // closed once.
    if (watering_active) {
        water_Battery_Enable(false);
        watering_active = false;
        eventmgr_Stop_Battery_Watering();
    }
    const int mode = water_Battery_ABW_Mode();
    if (tank_empty() && mode > 1) {
        uint32_t now = machine_seconds();
        if (!tank_empty_seen) {
            // A start time loaded from the parameters is kept, so the empty period carries on
            // across a restart.
            if (data.tank_empty_start == 0) {
                data.tank_empty_start = now;
                parameter_Set_ABWTankEmptyStartTime(static_cast<int32_t>(now));
            }
            tank_empty_seen = true;
        }
        // A machine meter set back below the stored start (meters reset) would make the unsigned
        // difference huge and lock scrubbing out at once: the empty period starts again instead.
        if (now < data.tank_empty_start) {
            data.tank_empty_start = now;
            parameter_Set_ABWTankEmptyStartTime(static_cast<int32_t>(now));
        }
        // Strictly more than the delay: with 1 h and a start at 100000, 103600 does not lock out
        // and 103601 does. The charge flag comes from the parameter, so a change since
        // water_Battery_Init counts.
        if (now - data.tank_empty_start > data.tank_empty_delay_h * 3600u && parameter_Get_LastChargeCycleComplete()) {
            lockout.store(true);
        }
    }
    store_mode(mode);
    return WATER_CONTROL_STOPPED;
}

} // namespace

// Starts the control afresh and reloads the working copy. Lock-out, under-water flag, once-only
// counters and generic fault delay are deliberately not touched, as they last for the process run.
void water_Battery_Init()
{
    control_state.store(WATER_CONTROL_STARTUP);
    watering_active = false;
    swtimer_Set_ms(SWTIMER_WATERING, WATER_TIMER_MS);
    swtimer_Set_ms(SWTIMER_WATERING_SHORT, WATER_SHORT_TIMER_MS);
    timeout_Start(&start_delay, WATER_START_DELAY_MS);
    data.tank_empty_delay_h = static_cast<uint32_t>(parameter_Get_ABWTankEmptyDelay());
    data.tank_empty_start = static_cast<uint32_t>(parameter_Get_ABWTankEmptyStartTime());
    data.ah_threshold = static_cast<uint32_t>(parameter_Get_ABWAhCountThreshold());
    data.ah_count = static_cast<uint32_t>(parameter_Get_ABWAhCount());
    data.last_charge_complete = parameter_Get_LastChargeCycleComplete();
    data.complete_time = static_cast<uint32_t>(parameter_Get_ABWCompleteTime());
}

// Performs one step and returns the new state. Only this function and water_Battery_Init write
// control_state.
uint32_t water_Battery_Run(uint32_t pass)
{
    uint32_t next;
    switch (control_state.load()) {
    case WATER_CONTROL_STARTUP:
        next = step_startup();
        break;
    case WATER_CONTROL_OFF:
        // A unit that boots after the control started installs the option then: it is taken.
        next = off_without_option && parameter_Get_BatteryWatering_Installed() ? step_startup() : WATER_CONTROL_OFF;
        break;
    case WATER_CONTROL_WATERING:
        next = step_watering();
        break;
    case WATER_CONTROL_DONE:
        next = step_done();
        break;
    case WATER_CONTROL_STOPPED:
        next = step_stopped();
        break;
    default:
        // For a state without a step the caller's value goes back unchanged and nothing is stored.
        return pass;
    }
    control_state.store(next);
    return next;
}

uint32_t water_Battery_Control_State()
{
    return control_state.load();
}

bool water_Battery_Tank_Empty_Lockout()
{
    return lockout.load();
}

// The most serious condition wins: lock-out 3, then stopped 1, then under water 2, otherwise 0.
int water_Battery_Indicator()
{
    if (lockout.load()) {
        return 3;
    }
    if (control_state.load() == WATER_CONTROL_STOPPED) {
        return 1;
    }
    return under_water.load() ? 2 : 0;
}

int water_Battery_Display(int value)
{
    static const int kIndicator[] = {3, 4, 8, 6, 4, 0};
    // The range test guards the table index: 2 gives 8, while -1 and 6 fall outside and give 1.
    int shown = value < 0 || value >= static_cast<int>(sizeof kIndicator / sizeof kIndicator[0]) ? 1 : kIndicator[value];
    display_Watering(shown);
    return shown;
}

bool water_Battery_Due_By_Charge()
{
    if (!data.last_charge_complete) {
        return false;
    }
    // An empty-tank period still open makes the complete charge due without looking at the count.
    if (data.tank_empty_start != 0) {
        return true;
    }
    return static_cast<uint16_t>(data.ah_count) >= static_cast<uint16_t>(data.ah_threshold);
}

bool water_Battery_Due_By_Time()
{
    // Unsigned difference: a meter behind the stored time wraps to a huge value and counts as due.
    // In the tests, 648000 s since the last watering is not due and 648001 s is.
    if (machine_seconds() - data.complete_time < WATER_DUE_SECONDS) {
        return false;
    }
    // Hundredths of a volt; in the tests 2640 is enough and 2638 is not.
    return hw_Power_Battery_Voltage() >= static_cast<int>(WATER_DUE_MIN_VOLTAGE);
}

// Turns pump, node, unit and lock-out conditions into fault codes, image status and counters. The
// watering, done and stopped steps call it first; start-up and off do not, so those states raise
// none of these.
void water_Battery_Fault_Check()
{
    const IL_Fault_Flags_t pump = IL_H2OPump_Fault_Status();
    follow(WATER_FAULT_PUMP_OPEN, IL_Fault_Flags_Test(pump, OPEN_LOAD));
    raise_if(WATER_FAULT_PUMP_OVERCURRENT, IL_Fault_Flags_Test(pump, CURRENT_LIMIT));
    raise_if(WATER_FAULT_PUMP_FET_SHORT, IL_Fault_Flags_Test(pump, SHORT_FET));
    raise_if(WATER_FAULT_PUMP_SHORT, IL_Fault_Flags_Test(pump, SHORTED_LOAD));
    raise_if(WATER_FAULT_PUMP_FAULT_1, IL_Fault_Flags_Test(pump, OVER_CURRENT_1));
    raise_if(WATER_FAULT_PUMP_FAULT_2, IL_Fault_Flags_Test(pump, OVER_CURRENT_2));

    const bool under = under_water.load();
    raise_if(WATER_FAULT_UNDER_WATER, under);

    const bool node_lost = canmgr_Offline_Check(cCANOPEN_NODE_ID_BATTERY_WATERING) != 0;
    follow(WATER_FAULT_CAN_LOST, node_lost);
    // The module's image record follows its node: "ok" only once the node answers.
    const int32_t image = hook_Image_Status("BatteryWatering");
    // Writes only on a change. Between lost and answering, for instance during the start-up grace,
    // the record keeps its value.
    if (node_lost && image != IMG_STATUS_OFFLINE) {
        hook_Image_Status_Set("BatteryWatering", IMG_STATUS_OFFLINE);
    } else if (unit_answers() && image == IMG_STATUS_OFFLINE) {
        hook_Image_Status_Set("BatteryWatering", IMG_STATUS_OK);
    }

    const bool unit_fault = water_Battery_State() == WATER_BATTERY_STATE_FAULT;
    const int mode = water_Battery_ABW_Mode();
    // Narrower than the stop reason: an empty tank alone ends a cycle, but the warning also needs
    // the unit in its fault state and a mode above 1.
    const bool tank = tank_empty() && unit_fault && mode > 1;
    follow(WATER_FAULT_TANK_EMPTY, tank);

    // In modes 0 and 1 the pressure switch counts only while the slot 24 input is on.
    const bool pressure = unit_fault && !inputs_State(IN_ABW_PRESSURE) && (mode > 1 || inputs_State(IN_ABW_INPUT_24));
    raise_if(WATER_FAULT_PRESSURE_SWITCH, pressure);

    const bool locked = lockout.load();
    // Sweep takes precedence, so at most one suspend code is raised per pass. Locked with neither
    // product installed, nothing is raised or cleared.
    const bool sweep = locked && parameter_Get_SweepMachineProduct_Installed();
    const bool scrub = locked && !sweep && parameter_Get_ScrubMachineProduct_Installed();
    if (sweep) {
        fault_Set(WATER_FAULT_SUSPEND_SWEEP);
    } else if (scrub) {
        fault_Set(WATER_FAULT_SUSPEND_SCRUB);
    } else if (!locked) {
        fault_Clear(WATER_FAULT_SUSPEND_SCRUB);
        fault_Clear(WATER_FAULT_SUSPEND_SWEEP);
    }

    count_once(&counted.tank_empty_warning, tank, parameter_Get_ABWTankEmptyWarningCount,
               parameter_Set_ABWTankEmptyWarningCount);
    count_once(&counted.tank_empty_fault, sweep || scrub, parameter_Get_ABWTankEmptyFaultCount,
               parameter_Set_ABWTankEmptyFaultCount);
    count_once(&counted.under_water_warning, under, parameter_Get_ABWUnderWaterWarningCount,
               parameter_Set_ABWUnderWaterWarningCount);
    count_once(&counted.pressure_switch_fault, pressure, parameter_Get_ABWPressureSwitchFaultCount,
               parameter_Set_ABWPressureSwitchFaultCount);

    // Has to stay last: specific codes raised above in this same pass must already be active to
    // suppress the generic one.
    raise_if(WATER_FAULT_GENERIC, generic_fault());
}

void Water_Task()
{
    // Only reports in; the control itself advances through water_Battery_Run.
    rtos_Task_Checkin(RTOS_SLOT_WATER, 1);
}

water_Battery_Callback_t water_Battery_Callback_Register(water_Battery_Callback_t callback)
{
    return callback;
}

// Unit driver -------------------------------------------------------------------------------------

void water_Battery_Enable(bool on)
{
    const uint8_t value = on ? 1 : 0;
    canmgr_Object_Write(WATER_CAN_ID_ENABLE, &value);
}

uint8_t water_Battery_State()
{
    // The two bytes are combined bit by bit: 0x01 and 0x04 give 5. Callers compare the result for
    // equality, so a bit in either byte affects them.
    return static_cast<uint8_t>(read_byte(WATER_CAN_ID_STATE) | read_byte(WATER_CAN_ID_STATUS_STATE));
}

uint32_t water_Battery_Water_Usage()
{
    uint32_t value = 0;
    canmgr_Object_Read(WATER_CAN_ID_WATER_USAGE, &value);
    return value;
}

IL_Fault_Flags_t *water_Battery_Fault_Status(IL_Fault_Flags_t *word)
{
    const uint8_t status = read_byte(WATER_CAN_ID_STATUS);
    // Clearing first drops whatever the caller's word held, leaving just the flags of this
    // reading.
    IL_Fault_Flags_Clear(word);
    if (status & 0x01) {
        IL_Fault_Flags_Set(word, TIMED_OUT);
    }
    if (status & 0x02) {
        IL_Fault_Flags_Set(word, GENERIC_FAULT);
    }
    return word;
}

int water_Battery_Status_Bit0()
{
    return read_byte(WATER_CAN_ID_STATUS) & 0x01;
}

// The mode bits are tested from the lowest up, so with several set the lowest mode wins: 0x30
// gives 1.
int water_Battery_ABW_Mode()
{
    const uint8_t status = read_byte(WATER_CAN_ID_STATUS);
    if (status & 0x10) {
        return 1;
    }
    if (status & 0x20) {
        return 2;
    }
    if (status & 0x40) {
        return 3;
    }
    // Without a mode bit the inputs decide: both off means mode 1, which stops a cycle. Otherwise
    // the result is 0, which neither starts one nor stops one.
    if (!inputs_CAN_ABW_Input_Bit1() && !inputs_CAN_ABW_Pressure_Switch_State()) {
        return 1;
    }
    return 0;
}

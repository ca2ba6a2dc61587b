/*
 * Decides how water reaches the floor: plain solution, detergent (severe environment) or Ionyx
 * water. solctrl_Run is called step by step; it updates the faults, selects a way from parameters,
 * flow rates and active faults, and lets the way that was current so far act on that choice. A way
 * that is no longer selected switches its outputs off, and the new one starts in the next step, so
 * the hand-over takes two steps. Flow rates and the enable may come from other threads and are
 * passed through atomics. After solctrl_Init the first step only clears leftovers.
 */
#include "solctrl.h"

#include "canmgr.h"
#include "detergent.h"
#include "fault.h"
#include "hooks.h"
#include "hour.h"
#include "il_fault.h"
#include "il_motor.h"
#include "il_valve.h"
#include "ionyx.h"
#include "parameter_accessors.h"
#include "solution.h"
#include "timeout.h"

#include <algorithm>
#include <atomic>

// Row order matters: solctrl_Fault_Check walks the table from top to bottom, and a code set by one
// row already counts for the conditions of later rows. Too many rows fail to compile, but too few
// would leave zero-filled rows at the end.
const solctrl_Fault_Row_t solctrl_Fault_Table[SOLCTRL_FAULT_ROWS] = {
#define SOLCTRL_FAULT(option, source, bit, code, handling)                                                   \
    {SOLCTRL_OPTION_##option, SOLCTRL_SOURCE_##source, static_cast<int8_t>(bit), code, SOLCTRL_##handling},
#define NO_BIT SOLCTRL_NO_BIT
#include "solctrl_faults.def"
#undef NO_BIT
#undef SOLCTRL_FAULT
};

namespace {

enum : uint16_t {
    FAULT_IONYX_GENERIC = 0x0700,
    FAULT_IONYX_PRESSURE = 0x0702,
    FAULT_IONYX_BREAKER = 0x0703,
    FAULT_IONYX_CAN_LOST = 0x0704,
    FAULT_IONYX_WCM_EXPIRED = 0x0707,
    FAULT_IONYX_OVER_REGULATION = 0x0708,
    FAULT_IONYX_PUMP_BREAKER = 0x0712,
    FAULT_IONYX_CELL_OPEN = 0x0721,
    FAULT_IONYX_CELL_SHORT = 0x0726,
    FAULT_IONYX_CELL_ELECTRODE = 0x072a,
    FAULT_IONYX_WCM_PUMP_OPEN = 0x0741,
    FAULT_IONYX_WCM_PUMP_SHORT = 0x0746,
};

// Faults of the pumps that the severe-environment way needs.
constexpr uint16_t kIonyxPumpFaults[] = {0x0704, 0x0711, 0x0712, 0x0703, 0x0713, 0x0716};
constexpr uint16_t kDetergentPumpFaults[] = {0x0601, 0x0603, 0x0606, 0x0604, 0x0605, 0x0607};
// Further faults that keep the module's water from being used.
constexpr uint16_t kIonyxWaterFaults[] = {0x0700, 0x0708, 0x072a, 0x0721, 0x0723, 0x0726, 0x0741, 0x0746};
// Operator status: module faulted, and its second group.
constexpr uint16_t kStatusFaulted[] = {FAULT_IONYX_PRESSURE, FAULT_IONYX_OVER_REGULATION, FAULT_IONYX_CELL_OPEN,
                                       FAULT_IONYX_CELL_ELECTRODE, FAULT_IONYX_CELL_SHORT};
constexpr uint16_t kStatusFaulted2[] = {FAULT_IONYX_WCM_PUMP_OPEN, FAULT_IONYX_WCM_PUMP_SHORT, FAULT_IONYX_BREAKER,
                                        FAULT_IONYX_PUMP_BREAKER};

// The module's specific fault codes (those of the 0x07xx block with a fault text), as ranges: while
// one is active, the generic fault is not raised.
struct Code_Range {
    uint16_t first, last;
};
// Bounds are inclusive. 0x0700 itself lies in no range; otherwise the active generic fault would
// count as a specific one and cancel its own condition.
constexpr Code_Range kIonyxSpecificCodes[] = {
    {0x0701, 0x0708}, {0x0710, 0x0717}, {0x0720, 0x0721}, {0x0723, 0x0723}, {0x0726, 0x072b},
    {0x0730, 0x0731}, {0x0733, 0x0733}, {0x0736, 0x0739}, {0x0740, 0x0741}, {0x0743, 0x0747},
    {0x0750, 0x0757}, {0x0760, 0x0767},
};

// Holds the way whose outputs the next step handles. Values other than start-up and the three ways
// make solctrl_Run return without touching an output.
std::atomic<uint32_t> state{SSM_START_UP};
// The flow-rate record packed into one word: Conventional, Ionyx, Detergent from the low end.
std::atomic<uint64_t> rates{0};
std::atomic<bool> enabled{false};
// Remembers what this code last commanded, so that the valve is switched on a change and not in
// every step.
std::atomic<bool> valve_open{false};
// Means that the severe way has set its outputs, which includes switching them off for a rate of
// 0.
std::atomic<bool> detergent_applied{false};
std::atomic<bool> rates_changed{false};
std::atomic<bool> ionyx_running{false};
// Counts the generic fault's delay; cleared whenever the operation is out of its fault state.
// Only solctrl_Run's thread touches it.
timeout_Object_t generic_delay{0, TIMEOUT_CLEARED};

// One word lets a reader get three rates that belong together. The fields are widened before the
// shift: rates 1, 2, 3 give 0x0000000300020001.
uint64_t pack(const solctrl_Flow_Rates_t &r)
{
    return static_cast<uint64_t>(r.Conventional) | static_cast<uint64_t>(r.Ionyx) << 16 |
           static_cast<uint64_t>(r.Detergent) << 32;
}

solctrl_Flow_Rates_t unpack(uint64_t word)
{
    return {static_cast<uint16_t>(word), static_cast<uint16_t>(word >> 16), static_cast<uint16_t>(word >> 32)};
}

solctrl_Flow_Rates_t current_rates() { return unpack(rates.load()); }

template <size_t N> bool any_active(const uint16_t (&codes)[N])
{
    return std::any_of(codes, codes + N, [](uint16_t code) { return fault_Is_Active(code); });
}

bool pump_fault_active() { return any_active(kIonyxPumpFaults) || any_active(kDetergentPumpFaults); }

// Limits instead of wrapping: 70000 becomes 65535, where a bare cast would give 4464.
uint16_t saturate_u16(uint64_t value) { return static_cast<uint16_t>(std::min<uint64_t>(value, 0xFFFF)); }

bool word_bit(IL_Fault_Flags_t word, int bit) { return IL_Fault_Flags_Test(word, bit) != 0; }

bool word_bit(IL_Fault_Flags_t *(*status)(IL_Fault_Flags_t *), int bit)
{
    IL_Fault_Flags_t word{};
    status(&word);
    return word_bit(word, bit);
}

bool condition(const solctrl_Fault_Row_t &row)
{
    switch (row.source) {
    case SOLCTRL_SOURCE_VALVE:
        return word_bit(IL_Valve_Fault_Status(), row.bit);
    case SOLCTRL_SOURCE_DETERGENT_TANK:
        return detergent_Tank_Is_Empty();
    case SOLCTRL_SOURCE_DETERGENT_PUMP:
        return word_bit(IL_DPump_Fault_Status(), row.bit);
    case SOLCTRL_SOURCE_IONYX_PRESSURE:
        return ionyx_Pressure_Is_Tripped() != 0;
    case SOLCTRL_SOURCE_IONYX_OPERATION:
        return word_bit(ionyx_Operation_Fault_Status, row.bit);
    case SOLCTRL_SOURCE_IONYX_CELL:
        return word_bit(ionyx_Cell_Fault_Status, row.bit);
    case SOLCTRL_SOURCE_IONYX_PUMP:
        return word_bit(ionyx_IonyxPump_Fault_Status, row.bit);
    case SOLCTRL_SOURCE_IONYX_PUMP_BREAKER:
        return ionyx_IonyxPump_Breaker_Is_Tripped() != 0;
    case SOLCTRL_SOURCE_IONYX_BREAKER:
        return ionyx_Breaker_Is_Tripped() != 0;
    case SOLCTRL_SOURCE_WCM_PUMP:
        return word_bit(ionyx_wcmPump_Fault_Status, row.bit);
    case SOLCTRL_SOURCE_WCM:
        return word_bit(ionyx_WCM_Fault_Status, row.bit);
    case SOLCTRL_SOURCE_IONYX_OFFLINE:
        // True only until the fault is active, so a lost node is reported once and not in each
        // check.
        return canmgr_Offline_Check(cCANOPEN_NODE_ID_IONYX) != 0 && !fault_Is_Active(FAULT_IONYX_CAN_LOST);
    case SOLCTRL_SOURCE_IONYX_GENERIC:
        // Not a pure query: it also starts or clears the delay timer, so the delay depends on this
        // row being evaluated regularly.
        return solctrl_Ionyx_Generic_Fault_Check();
    }
    return false;
}

bool ionyx_specific_fault_active()
{
    uint16_t codes[FAULT_ACTIVE_MAX] = {};
    // The count is limited to the array size, so the loop stays inside codes even if the registry
    // reports more.
    const uint32_t count = std::min<uint32_t>(fault_Count(), FAULT_ACTIVE_MAX);
    fault_Get_List(codes);
    for (uint32_t i = 0; i < count; i++) {
        for (const Code_Range &range : kIonyxSpecificCodes) {
            if (codes[i] >= range.first && codes[i] <= range.last)
                return true;
        }
    }
    return false;
}

// The order is the priority: detergent wins over Ionyx, and a fault of either pump group rules it
// out. Ionyx additionally needs a rate above 0. Conventional is what remains, so a way is selected
// in every case.
solctrl_State_t select_state(const solctrl_Flow_Rates_t &r)
{
    if (parameter_Get_DetergentDispense() && detergent_Mode() != DET_MODE_OFF && !pump_fault_active())
        return SSM_SEVERE_ENVIRONMENT;
    if (parameter_Get_IonyxWater() && r.Ionyx != 0 && !any_active(kIonyxWaterFaults) && !any_active(kIonyxPumpFaults))
        return SSM_IONYX;
    return SSM_CONVENTIONAL;
}

void valve_off()
{
    solution_Enable(false);
    valve_open = false;
}

void severe_off()
{
    ionyx_Pump_Control_Set(false, false);
    detergent_Run(false);
    hour_Meter_Stop(HOUR_DETERGENT);
    detergent_applied = false;
}

void ionyx_off()
{
    ionyx_Operation_Run(false);
    hour_Meter_Stop(HOUR_IONYX);
    hook_Ionyx_Active_Set(0);
    ionyx_running = false;
}

// The first step after mode entry: whatever a previous run left on goes off, so that every way
// starts from its outputs off.
void start_up()
{
    // solctrl_Init leaves the three output flags as they are, and that is how this step knows what
    // a previous run left on.
    if (valve_open)
        valve_off();
    if (detergent_applied)
        severe_off();
    if (ionyx_running)
        ionyx_off();
    if (parameter_Get_DetergentDispense_Installed())
        detergent_Timeout_Set(static_cast<uint16_t>(parameter_Get_DetergentTimer()));
}

void conventional(solctrl_State_t selected)
{
    if (selected == SSM_CONVENTIONAL && enabled) {
        if (!valve_open) {
            solution_Enable(true);
            valve_open = true;
        }
    } else if (valve_open) {
        valve_off();
    }
}

void severe_environment(solctrl_State_t selected, const solctrl_Flow_Rates_t &r)
{
    if (selected == SSM_SEVERE_ENVIRONMENT && enabled) {
        // Repeated in each step because the result depends on the potentiometer, so turning it
        // takes effect while dispensing.
        solctrl_Detergent_Flow_Set(r.Detergent);
        // Outputs are set once on entry, and not before the Ionyx pump control has stopped
        // running. A changed rate skips both conditions and sets them again.
        if ((!detergent_applied && !ionyx_Pump_Control_Is_Running()) || rates_changed) {
            if (r.Detergent != 0) {
                ionyx_Pump_Control_Voltage_Set(solctrl_Ionyx_Pump_Voltage(r.Detergent));
                ionyx_Pump_Control_Set(true, false);
                detergent_Run(true);
                hour_Meter_Start(HOUR_DETERGENT);
            } else {
                ionyx_Pump_Control_Set(false, false);
                detergent_Run(false);
                hour_Meter_Stop(HOUR_DETERGENT);
            }
            detergent_applied = true;
            rates_changed = false;
        }
        return;
    }
    // Switching the mode off makes the fault stick for the operator: once it clears, select_state
    // does not return to this way until the mode is set again.
    if (pump_fault_active())
        detergent_Mode_Set(DET_MODE_OFF);
    if (detergent_applied)
        severe_off();
}

void ionyx(solctrl_State_t selected, const solctrl_Flow_Rates_t &r)
{
    if (selected == SSM_IONYX && enabled && r.Ionyx != 0) {
        if (!ionyx_running) {
            // Operation, hour meter and hook are switched together on the first step and undone
            // together in ionyx_off, so the meter counts just the running time.
            ionyx_Operation_Run(true);
            hour_Meter_Start(HOUR_IONYX);
            hook_Ionyx_Active_Set(1);
            ionyx_running = true;
        }
    } else if (ionyx_running) {
        ionyx_off();
    }
}

} // namespace

// Without the option the Ionyx parameter is forced off. With it, the default may switch the
// parameter on but does not switch it off. Enable starts as false, so no way opens until
// solctrl_Enable is called.
void solctrl_Init()
{
    if (parameter_Get_IonyxWater_Installed()) {
        if (parameter_Get_IonyxWaterDefaultOn())
            parameter_Set_IonyxWater(true);
    } else {
        parameter_Set_IonyxWater(false);
    }
    state = SSM_START_UP;
    enabled = false;
    rates_changed = false;
}

void solctrl_Run()
{
    const solctrl_State_t current = static_cast<solctrl_State_t>(state.load());
    if (current == SSM_START_UP) {
        start_up();
        state = SSM_CONVENTIONAL;
        return;
    }
    if (current != SSM_CONVENTIONAL && current != SSM_SEVERE_ENVIRONMENT && current != SSM_IONYX)
        return; // suspended

    // Comes before the selection, so a fault found in this step already rules out its way.
    solctrl_Fault_Check();
    const solctrl_Flow_Rates_t r = current_rates();
    const solctrl_State_t selected = select_state(r);
    // Switches on the old state, not the selected one. Going from conventional to Ionyx, this step
    // closes the valve and the next one starts the module.
    switch (current) {
    case SSM_CONVENTIONAL:
        conventional(selected);
        break;
    case SSM_SEVERE_ENVIRONMENT:
        severe_environment(selected, r);
        break;
    default:
        ionyx(selected, r);
        break;
    }
    state = selected;
}

solctrl_State_t solctrl_State() { return static_cast<solctrl_State_t>(state.load()); }

// Takes effect in the next solctrl_Run; the way in use then switches its outputs off or on.
void solctrl_Enable(bool on) { enabled = on; }

solctrl_Flow_Rates_t *solctrl_Flow_Rates(solctrl_Flow_Rates_t *out)
{
    *out = current_rates();
    return out;
}

void solctrl_Flow_Rates_Set(solctrl_Flow_Rates_t r)
{
    rates = pack(r);
    solution_Configure_Duty_Cycle(r.Conventional);
    if (parameter_Get_IonyxWater_Installed())
        solctrl_Ionyx_Flow_Set(r.Ionyx);
    if (parameter_Get_DetergentDispense_Installed())
        solctrl_Detergent_Flow_Set(r.Detergent);
    // Only a severe way that has already set its outputs needs to set them again; otherwise it
    // reads the new rates on entry.
    rates_changed = detergent_applied.load();
}

// With scale 200 and offset 5000, a flow of 100 gives (200 + 5000) / 10 = 520. A flow of 0 returns
// early, because the offset alone would still drive the pump. The 64-bit product cannot overflow.
uint16_t solctrl_Ionyx_Pump_Voltage(uint16_t flow)
{
    if (flow == 0)
        return 0;
    const uint64_t scale = static_cast<uint32_t>(parameter_Get_IonyxWaterFlowScale());
    const uint64_t offset = static_cast<uint32_t>(parameter_Get_IonyxWaterFlowOffset());
    return saturate_u16((flow * scale / 100 + offset) / 10);
}

uint16_t solctrl_Ionyx_Cell_Current(uint16_t flow)
{
    if (flow == 0)
        return 0;
    // 1.1 times the flow, held between 300 and 500: flow 200 gives 220 and is raised to 300, 400
    // gives 440, 500 gives 550 and is cut to 500.
    return static_cast<uint16_t>(std::clamp<uint32_t>(11u * flow / 10u, 300, 500));
}

void solctrl_Ionyx_Flow_Set(uint16_t flow)
{
    ionyx_Operation_Configure_Pump(flow, solctrl_Ionyx_Pump_Voltage(flow));
    ionyx_Operation_Configure_Cell_Current(solctrl_Ionyx_Cell_Current(flow));
}

void solctrl_Flow_Indicator_Set(uint8_t level)
{
    // Lights as many low bits as the level says: 3 gives 0x07. Levels from 8 up are caught first,
    // which also keeps the shift in range.
    const uint8_t bits = level >= 8 ? 0xFF : static_cast<uint8_t>((1u << level) - 1u);
    ionyx_Flow_Indicator_Write(bits);
}

uint16_t solctrl_Detergent_Flow_Rate(uint16_t flow, uint16_t potentiometer)
{
    // Unsigned on purpose: the middle terms wrap below zero and back; d itself stays 31 or more.
    const uint32_t k = potentiometer / 10u;
    const uint32_t d = (10u * k * k) / 169u - 12u * k + 640u;
    return saturate_u16(static_cast<uint64_t>(flow) * 128u / d);
}

void solctrl_Detergent_Flow_Set(uint16_t flow)
{
    detergent_Flow_Rate_Set(solctrl_Detergent_Flow_Rate(flow, detergent_Potentiometer()));
}

// The first match wins, so the order is the priority shown to the operator: an expired module
// comes before a running flush, and a flush before the fault groups.
uint32_t solctrl_IONYX_Status()
{
    if (!parameter_Get_IonyxWater_Installed())
        return IONYX_STATUS_UNAVAILABLE;
    if (fault_Is_Active(FAULT_IONYX_WCM_EXPIRED))
        return parameter_Get_IonyxWater() ? uint32_t{SOLCTRL_IONYX_STATUS_EXPIRED_ON}
                                          : uint32_t{IONYX_STATUS_FLUSH_NEEDED};
    const uint8_t operation = ionyx_Operation_State();
    if (operation == IONYXSM_FLUSH)
        return IONYX_STATUS_FLUSH_ACTIVE;
    if (any_active(kStatusFaulted))
        return IONYX_STATUS_FAULTED;
    if (any_active(kStatusFaulted2))
        return IONYX_STATUS_FAULTED_2;
    if (fault_Is_Active(FAULT_IONYX_CAN_LOST))
        return IONYX_STATUS_OFFLINE;
    if (operation == IONYXSM_FAULT)
        return IONYX_STATUS_FAULTED_2;
    if (!parameter_Get_IonyxWater() || parameter_Get_DetergentDispense())
        return IONYX_STATUS_INACTIVE;
    return IONYX_STATUS_ACTIVE;
}

void solctrl_Fault_Check()
{
    const bool detergent = parameter_Get_DetergentDispense_Installed();
    const bool ionyx = parameter_Get_IonyxWater_Installed();
    for (const solctrl_Fault_Row_t &row : solctrl_Fault_Table) {
        // Rows of an option that is not installed are skipped entirely: their codes are neither
        // set nor cleared.
        if ((row.option == SOLCTRL_OPTION_DETERGENT && !detergent) || (row.option == SOLCTRL_OPTION_IONYX && !ionyx))
            continue;
        const bool on = condition(row);
        if (on)
            fault_Set(row.code);
        else if (row.handling == SOLCTRL_FOLLOWS)
            fault_Clear(row.code);
    }
}

bool solctrl_Ionyx_Generic_Fault_Check()
{
    if (ionyx_Operation_State() != IONYXSM_FAULT) {
        timeout_Clear(&generic_delay);
        return false;
    }
    // Started only from the cleared state; starting it on each call would push the end away and
    // the fault would never be raised.
    if (timeout_Is_Cleared(&generic_delay))
        timeout_Start(&generic_delay, SOLCTRL_GENERIC_FAULT_DELAY_MS);
    if (!timeout_Expired(&generic_delay))
        return false;
    return !ionyx_specific_fault_active();
}

void solctrl_Reset()
{
    // Forgets the state without switching an output, unlike the start-up step, which needs the
    // flags cleared here to know what is on.
    state = SSM_START_UP;
    rates = 0;
    enabled = false;
    valve_open = false;
    detergent_applied = false;
    rates_changed = false;
    ionyx_running = false;
    timeout_Clear(&generic_delay);
}

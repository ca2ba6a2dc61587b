// Solution control: how cleaning liquid reaches the floor while the machine scrubs, and the
// faults of the devices that deliver it.
//
// Three ways, each a state of a small state machine: conventional (the scrub controller's solution
// valve pulsed at the flow level's duty cycle), severe environment (the detergent pump injects
// detergent while the water-conditioning module's pump delivers plain water) and Ionyx (the
// water-conditioning module runs its cell and pump). Each step checks the devices' fault bits
// (raising and clearing faults by the table in solctrl_faults.def), selects the way, and lets the
// current state switch its own outputs: the state that is left switches its outputs off in that
// step, the new one switches on in the next. Scrub system control enables the delivery with its
// scrub output; the operating modes set the flow rates and step the machine.
//
// Threads: solctrl_Init, solctrl_Run and solctrl_Flow_Rates_Set run on Application_Task (the mode
// operations); solctrl_Enable is also called on the main thread (scrub output, key events,
// service interfaces), the getters are read there (console, display, USB data objects), and the
// module's set-up calls solctrl_Ionyx_Flow_Set and the pump-voltage getter on the CAN stack's
// receive thread (stack mutex held, then the parameter store's, as the lock order allows). Every
// word shared between them is an atomic, the flow-rate record one packed atomic word; no lock of
// its own (the fault registry, the CAN manager and the parameter store take theirs inside their
// calls, never nested from here). Persists IonyxWater/IonyxWater (set at mode entry) through the
// parameter store; starts and stops hour meters 4 (IonyxWater) and 5 (detergent).
#pragma once

#include <cstdint>

enum solctrl_State_t : uint32_t {
    SSM_START_UP = 0,
    SSM_CONVENTIONAL = 1,
    SSM_SEVERE_ENVIRONMENT = 2,
    SSM_IONYX = 3,
    SSM_SUSPEND = 4,
};

// The flow rates of the current flow level.
struct solctrl_Flow_Rates_t {
    uint16_t Conventional; // solution valve duty cycle, 0.1 % (0..1000)
    uint16_t Ionyx;        // water-conditioning module's water flow, thousandths (0..2200)
    uint16_t Detergent;    // detergent flow, gal/min x 1000 (0..600)
};

// Delay before the module's generic fault is raised once its operation reports the fault state.
constexpr uint32_t SOLCTRL_GENERIC_FAULT_DELAY_MS = 2000;

// Mode entry (normal and manual mode): IonyxWater/IonyxWater := 1 when the option is installed and
// IonyxWaterDefaultOn is set (left alone when it is not), := 0 without the option; then the state
// machine restarts at SSM_START_UP, disabled. Outputs still on from before are switched off by
// the start-up step.
void solctrl_Init();
// One step of the state machine (every 50 ms from the mode's run).
void solctrl_Run();
solctrl_State_t solctrl_State();
void solctrl_Enable(bool on);

// Copies the current record into out and returns out.
solctrl_Flow_Rates_t *solctrl_Flow_Rates(solctrl_Flow_Rates_t *out);
// Stores the record, writes the valve's duty cycle, configures the water-conditioning module (with
// the IonyxWater option) and the detergent flow (with the DetergentDispense option); a running
// severe-environment delivery applies the new rates in the next step.
void solctrl_Flow_Rates_Set(solctrl_Flow_Rates_t rates);
// Configures the module's pump (flow and its voltage) and cell current for a water flow.
void solctrl_Ionyx_Flow_Set(uint16_t flow);
// Pump voltage (0.01 V) of a water flow: 0 for flow 0, else
// ((flow x IonyxWaterFlowScale) / 100 + IonyxWaterFlowOffset) / 10, at most 65535.
uint16_t solctrl_Ionyx_Pump_Voltage(uint16_t flow);
// Cell current (0.01 A) of a water flow: 0 for flow 0, else 11 x flow / 10 within 300..500.
uint16_t solctrl_Ionyx_Cell_Current(uint16_t flow);
// Shows a flow level (0..3) on the module's flow indicator as a bar of that many set bits (levels
// above 8 show all eight).
void solctrl_Flow_Indicator_Set(uint8_t level);
// Detergent flow corrected by the flow knob: with k = potentiometer / 10 and
// d = (10 k^2) / 169 - 12 k + 640 (never below 31), the pump's rate is flow x 128 / d (at most
// 65535).
void solctrl_Detergent_Flow_Set(uint16_t flow);
uint16_t solctrl_Detergent_Flow_Rate(uint16_t flow, uint16_t potentiometer);

// The water-conditioning status shown to the operator: IONYX_STATUS_ values of ionyx.h, and 9 for
// an expired conditioner while Ionyx water is on.
uint32_t solctrl_IONYX_Status();
enum { SOLCTRL_IONYX_STATUS_EXPIRED_ON = 9 };

// Fault check: raises and clears the faults of the solution valve, the detergent tank and pump
// (with the DetergentDispense option) and the water-conditioning module (with the IonyxWater
// option), row by row in table order.
void solctrl_Fault_Check();
// The module's generic fault: its operation has been in IONYXSM_FAULT for the delay (counted anew
// for each fault episode) and none of its specific fault codes is active.
bool solctrl_Ionyx_Generic_Fault_Check();

// The fault table, as data (solctrl_faults.def).
enum solctrl_Fault_Option_t : uint8_t {
    SOLCTRL_OPTION_NONE = 0,       // checked always
    SOLCTRL_OPTION_DETERGENT = 1,  // only with DetergentDispense installed
    SOLCTRL_OPTION_IONYX = 2,      // only with IonyxWater installed
};
enum solctrl_Fault_Source_t : uint8_t {
    SOLCTRL_SOURCE_VALVE,           // IL_Valve_Fault_Status
    SOLCTRL_SOURCE_DETERGENT_TANK,  // detergent_Tank_Is_Empty
    SOLCTRL_SOURCE_DETERGENT_PUMP,  // IL_DPump_Fault_Status
    SOLCTRL_SOURCE_IONYX_PRESSURE,  // ionyx_Pressure_Is_Tripped
    SOLCTRL_SOURCE_IONYX_OPERATION, // ionyx_Operation_Fault_Status
    SOLCTRL_SOURCE_IONYX_CELL,      // ionyx_Cell_Fault_Status
    SOLCTRL_SOURCE_IONYX_PUMP,      // ionyx_IonyxPump_Fault_Status
    SOLCTRL_SOURCE_IONYX_PUMP_BREAKER, // ionyx_IonyxPump_Breaker_Is_Tripped
    SOLCTRL_SOURCE_IONYX_BREAKER,   // ionyx_Breaker_Is_Tripped (scrub controller)
    SOLCTRL_SOURCE_WCM_PUMP,        // ionyx_wcmPump_Fault_Status
    SOLCTRL_SOURCE_WCM,             // ionyx_WCM_Fault_Status
    SOLCTRL_SOURCE_IONYX_OFFLINE,   // node 11 offline while its CAN-lost fault is not active
    SOLCTRL_SOURCE_IONYX_GENERIC,   // solctrl_Ionyx_Generic_Fault_Check
};
enum solctrl_Fault_Handling_t : uint8_t {
    SOLCTRL_FOLLOWS = 0, // raised while the condition holds, cleared otherwise
    SOLCTRL_RAISE = 1,   // raised when it holds; stays until fault_Reset
};
enum { SOLCTRL_NO_BIT = -1 }; // a source that is a plain condition, not a fault word

struct solctrl_Fault_Row_t {
    solctrl_Fault_Option_t option;
    solctrl_Fault_Source_t source;
    int8_t bit; // IL_Fault_Bit_t of the source's fault word, or SOLCTRL_NO_BIT
    uint16_t code;
    solctrl_Fault_Handling_t handling;
};
enum { SOLCTRL_FAULT_ROWS = 33 };
extern const solctrl_Fault_Row_t solctrl_Fault_Table[SOLCTRL_FAULT_ROWS];

// Tests: everything back to the values at process start.
void solctrl_Reset();

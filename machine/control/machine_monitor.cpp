// The scrub system's fault monitor, the down-pressure reduction on scrub-motor overload, the
// propel drive's error table and the set-up sent to nodes that become operational.
#include "hooks.h"
#include "machine.h"

#include "canmgr.h"
#include "fault.h"
#include "il_actuator.h"
#include "il_fault.h"
#include "il_motor.h"
#include "inputs.h"
#include "ionyx.h"
#include "inputs_table.h"
#include "normal.h"
#include "parameter_accessors.h"
#include "power.h"
#include "propel.h"
#include "solctrl.h"
#include "swtimer.h"
#include "txi.h"
#include "water.h"

#include <cstring>

const machine_Propel_Error_Row_t machine_Propel_Error_Table[] = {
    {0x0001, 0x0908}, {0x0003, 0x0909}, {0x0100, 0x0930}, {0x0200, 0x0931}, {0x0300, 0x0920},
    {0x0301, 0x0921}, {0x0704, 0x0932}, {0x0815, 0x090A}, {0x0A00, 0x090B}, {0x0B00, 0x090C},
    {0x0B02, 0x090D}, {0x0B03, 0x090E}, {0x0B08, 0x090F}, {0x0E07, 0x0911}, {0x0E08, 0x0912},
    {0x0F00, 0x0913}, {0x1310, 0x0905}, {0x1500, 0x0914}, {0x1501, 0x0915}, {0x1502, 0x0916},
    {0x1504, 0x0917}, {0x1600, 0x0923}, {0x1601, 0x0924}, {0x1703, 0x0918}, {0x1705, 0x0919},
    {0x1709, 0x091A}, {0x1800, 0x091B}, {0x1B10, 0x091C}, {0x1B12, 0x091D}, {0x1C10, 0x091E},
    {0x1C12, 0x091F}, {0x1D04, 0x092A}, {0x1E08, 0x0943}, {0x1E09, 0x0926}, {0x1E0A, 0x0927},
    {0x2100, 0x0928}, {0x2A10, 0x092B}, {0x2A12, 0x092C}, {0x2B04, 0x092D}, {0x2B10, 0x092E},
    {0x2B12, 0x092F}, {0x2C00, 0x0933}, {0x2C01, 0x0934}, {0x2E00, 0x0935}, {0x2F01, 0x0902},
    {0x3100, 0x0936}, {0x3102, 0x0937}, {0x3201, 0x0938}, {0x3240, 0x0939}, {0x3600, 0x093A},
    {0x3601, 0x093B}, {0x3610, 0x093C}, {0x3611, 0x093D}, {0x3612, 0x093E}, {0x3A00, 0x0929},
    {0x3B01, 0x0901}, {0x3D01, 0x093F}, {0x3D02, 0x0907}, {0x3D03, 0x0906}, {0x4401, 0x0940},
    {0x5300, 0x0904}, {0x7901, 0x0941}, {0x7C00, 0x0942}, {0xFFFF, 0x0903},
};
const int machine_Propel_Error_Table_Size =
    static_cast<int>(sizeof machine_Propel_Error_Table / sizeof machine_Propel_Error_Table[0]);

namespace {

// Propel fault status values with a meaning of their own.
constexpr int PROPEL_STATUS_NOT_COMMUNICATING = 2;
constexpr int PROPEL_STATUS_POWER_CYCLE = 10;

// CAN object ids of the set-up.
constexpr int ID_SCRUB_COMMAND = 1;      // 0x2000/2 of node 2, 112 bytes
constexpr int ID_IONYX_SOFTWARE = 639;   // 0x100A/0 of node 11, 4 bytes

// The Ionyx module's software version text, filled by its upload on the CAN task.
char g_ionyx_version[4];

struct Bit_Fault_t {
    int bit;
    uint16_t code;
    bool follows; // cleared while the bit is absent
};

constexpr Bit_Fault_t SCRUB_MOTOR_FAULTS[] = {
    {OPEN_LOAD, 0x0101, true},    {SHORTED_LOAD, 0x0106, false}, {CURRENT_LIMIT, 0x0103, false},
    {SHORT_FET, 0x0107, false},   {VOLTAGE_LOSS, 0x0102, false},
};
constexpr Bit_Fault_t VACUUM_FAULTS[] = {
    {OPEN_LOAD, 0x0501, true},      {CURRENT_LIMIT, 0x0503, false},  {SHORT_FET, 0x0507, false},
    {SHORTED_LOAD, 0x0506, false},  {OVER_CURRENT_1, 0x0504, false}, {OVER_CURRENT_2, 0x0505, false},
};
constexpr Bit_Fault_t ACTUATOR_FAULTS[] = {
    {SHORT_FET, 0x0207, false},
    {OPEN_LOAD, 0x0201, true},
};

template <size_t N>
void raise_from(IL_Fault_Flags_t (*status)(), const Bit_Fault_t (&table)[N])
{
    for (const Bit_Fault_t &row : table) {
        if (IL_Fault_Flags_Test(status(), row.bit)) {
            fault_Set(row.code);
        } else if (row.follows) {
            fault_Clear(row.code);
        }
    }
}

// The versions of a node's module, asked for so that they are read while the node is fresh (the
// system information service queues the reads of what it does not know yet).
void request_versions(int module)
{
    hook_Software_Version(module);
    hook_Hardware_Version(module);
}

void scrub_node_setup()
{
    request_versions(cM_SCRUB_CONTROLLER);
    propel_Installed(1);
    propel_Enable_Set(1);
    IL_Actuator_Voltage_Target_Set(static_cast<uint16_t>(parameter_Get_ActuatorVoltageTarget()));
    swtimer_Set_ms(SWTIMER_SCRUB_SYSTEM_CALLBACK, MACHINE_SCRUB_COMMAND_DELAY_MS);
    swtimer_Set_Callback(SWTIMER_SCRUB_SYSTEM_CALLBACK, machine_Scrub_Node_Command);
    swtimer_Start(SWTIMER_SCRUB_SYSTEM_CALLBACK);
}

void ionyx_node_setup()
{
    // The pump control's voltage limit is that of the highest water flow.
    const uint16_t pump_limit =
        solctrl_Ionyx_Pump_Voltage(static_cast<uint16_t>(parameter_Get_IonyxWaterFlowHigh()));
    request_versions(cM_IONYX);
    solctrl_Flow_Rates_t rates{};
    solctrl_Ionyx_Flow_Set(solctrl_Flow_Rates(&rates)->Ionyx);
    ionyx_Pump_Control_Config2_Set(ionyx_Default_31D2_2());
    ionyx_Pump_Control_Max_Voltage_Set(pump_limit);
    ionyx_WCM_Parameter4_Set(ionyx_Default_3222_4());
    std::memset(g_ionyx_version, 0, sizeof g_ionyx_version);
    canmgr_Object_Request_Callback(ID_IONYX_SOFTWARE, g_ionyx_version, machine_Ionyx_Version_Done);
}

} // namespace

uint16_t machine_Propel_Error_Code(uint16_t drive_error)
{
    for (const machine_Propel_Error_Row_t &row : machine_Propel_Error_Table) {
        if (row.drive_error == drive_error) {
            return row.fault;
        }
    }
    return MACHINE_FAULT_PROPEL_UNKNOWN_ERROR;
}

void machine_Propel_Error_Fault()
{
    fault_Set(machine_Propel_Error_Code(txi_Error()));
}

int machine_Propel_Hard_Fault()
{
    return fault_Is_Active(MACHINE_FAULT_PROPEL_BREAKER) || fault_Is_Active(MACHINE_FAULT_PROPEL_SHORT_HIGH) ? 1 : 0;
}

void machine_Fault_Monitor()
{
    if (inputs_State(IN_ESTOP)) {
        fault_Set(MACHINE_FAULT_ESTOP);
    }
    if (water_Battery_Tank_Empty_Lockout()) {
        machine_One_Step_Off();
    }
    if (power_Source() != POWER_SOURCE_CHARGER) {
        int status = propel_Fault_Status();
        if (status == PROPEL_STATUS_NOT_COMMUNICATING) {
            fault_Set(MACHINE_FAULT_PROPEL_NOT_COMMUNICATING);
        } else if (status == PROPEL_STATUS_POWER_CYCLE) {
            fault_Set(MACHINE_FAULT_PROPEL_POWER_CYCLE);
        } else if (status != 0) {
            machine_Propel_Error_Fault();
        } else {
            fault_Clear(MACHINE_FAULT_PROPEL_NOT_COMMUNICATING);
        }
    }
    raise_from(IL_Motor_Fault_Status, SCRUB_MOTOR_FAULTS);
    machine_Motor_Overload();
    raise_from(IL_Vac_Fault_Status, VACUUM_FAULTS);
    raise_from(IL_Actuator_Fault_Status, ACTUATOR_FAULTS);
    if (propel_Breaker_Is_Tripped()) {
        fault_Set(MACHINE_FAULT_PROPEL_BREAKER);
    }
    if (canmgr_Offline_Check(cCANOPEN_NODE_ID_SCRUB_CONTROLLER)) {
        fault_Set(MACHINE_FAULT_CAN_OFFLINE);
    } else {
        fault_Clear(MACHINE_FAULT_CAN_OFFLINE);
    }
}

void machine_Motor_Overload()
{
    uint16_t level = machine_Down_Pressure_Level();
    if (IL_Fault_Flags_Test(IL_Motor_Fault_Status(), OVER_CURRENT_1) && swtimer_Expired(SWTIMER_SCRUB_SYSTEM_LONG)) {
        if (level > 1) {
            machine_Down_Pressure_Level_Reduce();
        } else {
            swtimer_Stop(SWTIMER_SCRUB_SYSTEM_LONG);
            fault_Set(MACHINE_FAULT_SCRUB_OVERLOAD_1);
        }
    }
    level = machine_Down_Pressure_Level();
    if (IL_Fault_Flags_Test(IL_Motor_Fault_Status(), OVER_CURRENT_2) && swtimer_Expired(SWTIMER_SCRUB_SYSTEM_LONG)) {
        if (level < 2) {
            swtimer_Stop(SWTIMER_SCRUB_SYSTEM_LONG);
            fault_Set(MACHINE_FAULT_SCRUB_OVERLOAD_2);
        } else {
            machine_Down_Pressure_Level_Reduce();
        }
    }
}

void machine_Node_Operational(uint8_t node)
{
    switch (node) {
    case cCANOPEN_NODE_ID_IONYX:
        ionyx_node_setup();
        break;
    case cCANOPEN_NODE_ID_SCRUB_CONTROLLER:
        scrub_node_setup();
        break;
    case cCANOPEN_NODE_ID_BATTERY_WATERING:
        request_versions(cM_BATTERY_WATERING);
        break;
    default:
        break;
    }
}

void machine_Queue_Full(int full)
{
    if (full) {
        fault_Set(MACHINE_FAULT_QUEUE_FULL);
    }
}

void machine_Scrub_Command_Record(uint8_t *record)
{
    std::memset(record, 0, MACHINE_SCRUB_COMMAND_SIZE);
    record[1] = 1;
    record[2] = 1996 & 0xFF;
    record[3] = 1996 >> 8;
    record[4] = 2;
    record[8] = 1;
}

void machine_Scrub_Node_Command()
{
    uint8_t record[MACHINE_SCRUB_COMMAND_SIZE];
    machine_Scrub_Command_Record(record);
    canmgr_Object_Write(ID_SCRUB_COMMAND, record);
    swtimer_Stop(SWTIMER_SCRUB_SYSTEM_CALLBACK);
}

void machine_Ionyx_Version_Done(uint16_t, uint8_t, int result)
{
    // Modules from version 1.03 on report the cell's electrode check. The node keeps its version
    // text with the bytes reversed ("30.1" is 1.03); it is compared as numbers.
    char text[sizeof g_ionyx_version + 1] = {};
    std::memcpy(text, g_ionyx_version, sizeof g_ionyx_version);
    hook_Version_Fix(text);
    int major = 0;
    int minor = 0;
    if (result == 0 && machine_Version_Numbers(text, &major, &minor) && (major > 1 || (major == 1 && minor >= 3))) {
        ionyx_Cell_Electrode_Check_Set(1);
    }
}

bool machine_Version_Numbers(const char *text, int *major, int *minor)
{
    const char *p = text;
    auto digits = [&p](int *value) {
        const char *start = p;
        *value = 0;
        while (*p >= '0' && *p <= '9' && p - start < 4) {
            *value = *value * 10 + (*p++ - '0');
        }
        return p > start;
    };
    if (!digits(major) || *p++ != '.' || !digits(minor)) {
        return false;
    }
    return *p == '\0';
}

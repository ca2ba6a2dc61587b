#include "usb_remote_command.h"

#include "usb_cmd.h"
#include "usb_command.h"
#include "svcworker.h"

#include "actcontrol.h"
#include "canmgr.h"
#include "detergent.h"
#include "headctrl.h"
#include "il_actuator.h"
#include "il_motor.h"
#include "il_valve.h"
#include "ionyx.h"
#include "keys.h"
#include "lion_pack_bms.h"
#include "machine.h"
#include "propel.h"
#include "propelctrl.h"
#include "solution.h"
#include "spe.h"

#include <cstring>

namespace {

// Arguments as the operations take them: the low 16 or 8 bits where an operation takes fewer.
uint16_t a16(const usb_Command_Message_t *m, int n)
{
    return static_cast<uint16_t>(usb_Command_Arg(m, n));
}

uint8_t a8(const usb_Command_Message_t *m, int n)
{
    return static_cast<uint8_t>(usb_Command_Arg(m, n));
}

int32_t a32(const usb_Command_Message_t *m, int n)
{
    return usb_Command_Arg(m, n);
}

// An operation that takes arguments runs only with exactly that many; any other count fails the
// command and runs nothing.
bool counted(const usb_Command_Message_t *m, int takes)
{
    return m->count == takes;
}

// Handlers, in the order of the table --------------------------------------------------------------

int vacuum_motor(const usb_Command_Message_t *m)
{
    switch (m->action) {
    case 1:
        if (!counted(m, 1)) {
            return USB_CMD_FAILED;
        }
        IL_Vac_Turn_On(a16(m, 1));
        return USB_CMD_DONE;
    case 2:
        if (!counted(m, 2)) {
            return USB_CMD_FAILED;
        }
        IL_Vac_Turn_Off(a8(m, 1), a16(m, 2));
        return USB_CMD_DONE;
    }
    return USB_CMD_FAILED;
}

int scrub_motor(const usb_Command_Message_t *m)
{
    switch (m->action) {
    case 1:
        if (!counted(m, 1)) {
            return USB_CMD_FAILED;
        }
        IL_Motor_Turn_On(a16(m, 1));
        return USB_CMD_DONE;
    case 2:
        IL_Motor_Turn_Off();
        return USB_CMD_DONE;
    case 3:
        if (!counted(m, 1)) {
            return USB_CMD_FAILED;
        }
        IL_Motor_Current_Threshold_Set(a16(m, 1));
        return USB_CMD_DONE;
    }
    return USB_CMD_FAILED;
}

int down_pressure_actuator(const usb_Command_Message_t *m)
{
    switch (m->action) {
    case 1:
        if (!counted(m, 1)) {
            return USB_CMD_FAILED;
        }
        IL_Actuator_Run_Retract_Limit(a16(m, 1));
        return USB_CMD_DONE;
    case 2:
        if (!counted(m, 1)) {
            return USB_CMD_FAILED;
        }
        IL_Actuator_Run_Extend_Limit(a16(m, 1));
        return USB_CMD_DONE;
    case 3:
        if (!counted(m, 3)) {
            return USB_CMD_FAILED;
        }
        IL_Actuator_Run(a32(m, 1) == 1 ? ACT_DIRECTION_RETRACT : ACT_DIRECTION_EXTEND, a16(m, 2), a16(m, 3));
        return USB_CMD_DONE;
    case 4:
        IL_Actuator_Stop();
        return USB_CMD_DONE;
    case 5:
        if (!counted(m, 1)) {
            return USB_CMD_FAILED;
        }
        IL_Actuator_Current_Threshold_Set(a16(m, 1));
        return USB_CMD_DONE;
    }
    return USB_CMD_FAILED;
}

int solution_valve(const usb_Command_Message_t *m)
{
    if (m->action != 1) {
        return USB_CMD_FAILED;
    }
    if (!counted(m, 1)) {
        return USB_CMD_FAILED;
    }
    IL_Valve_Open(a32(m, 1)); // 1 open, 2 close
    return USB_CMD_DONE;
}

int detergent_pump(const usb_Command_Message_t *m)
{
    switch (m->action) {
    case 1:
        if (!counted(m, 1)) {
            return USB_CMD_FAILED;
        }
        IL_DPump_Turn_On(a16(m, 1));
        return USB_CMD_DONE;
    case 2:
        if (!counted(m, 2)) {
            return USB_CMD_FAILED;
        }
        IL_DPump_Turn_Off(a8(m, 1), a16(m, 2));
        return USB_CMD_DONE;
    }
    return USB_CMD_FAILED;
}

int watering_pump(const usb_Command_Message_t *m)
{
    switch (m->action) {
    case 1:
        if (!counted(m, 1)) {
            return USB_CMD_FAILED;
        }
        IL_H2OPump_Turn_On(a16(m, 1));
        return USB_CMD_DONE;
    case 2:
        IL_H2OPump_Turn_Off();
        return USB_CMD_DONE;
    }
    return USB_CMD_FAILED;
}

int detergent_system(const usb_Command_Message_t *m)
{
    switch (m->action) {
    case 1:
        if (!counted(m, 1)) {
            return USB_CMD_FAILED;
        }
        detergent_Run(a32(m, 1) != 0);
        return USB_CMD_DONE;
    case 3:
        if (!counted(m, 1)) {
            return USB_CMD_FAILED;
        }
        detergent_Configured_Period_Set(a16(m, 1));
        return USB_CMD_DONE;
    case 4:
        if (!counted(m, 1)) {
            return USB_CMD_FAILED;
        }
        detergent_Flow_Rate_Set(a16(m, 1));
        return USB_CMD_DONE;
    }
    return USB_CMD_FAILED;
}

int solution_system(const usb_Command_Message_t *m)
{
    switch (m->action) {
    case 1:
        if (!counted(m, 1)) {
            return USB_CMD_FAILED;
        }
        solution_Enable(a32(m, 1) != 0);
        return USB_CMD_DONE;
    case 2:
        if (!counted(m, 1)) {
            return USB_CMD_FAILED;
        }
        solution_Configure_Duty_Cycle(a16(m, 1));
        return USB_CMD_DONE;
    case 3:
        if (!counted(m, 1)) {
            return USB_CMD_FAILED;
        }
        solution_Configure_Period(a16(m, 1));
        return USB_CMD_DONE;
    }
    return USB_CMD_FAILED;
}

int machine_settings(const usb_Command_Message_t *m)
{
    if (!counted(m, m->action == 9 ? 2 : 1)) {
        return USB_CMD_FAILED;
    }
    switch (m->action) {
    case 1:
        machine_Down_Pressure_Level_Set(a16(m, 1));
        return USB_CMD_DONE;
    case 3:
        machine_Bail_Governor_Set(a16(m, 1));
        return USB_CMD_DONE;
    case 4:
        machine_Quiet_Mode_Set(a32(m, 1));
        return USB_CMD_DONE;
    case 5:
        detergent_Mode_Set(static_cast<uint32_t>(a32(m, 1)));
        return USB_CMD_DONE;
    case 7:
        machine_Suspend_All(a32(m, 1));
        return USB_CMD_DONE;
    case 8:
        machine_Scrub_Inhibit_Set(a32(m, 1));
        return USB_CMD_DONE;
    case 9:
        machine_Brush_Eject_Start(a32(m, 1), a32(m, 2));
        return USB_CMD_DONE;
    }
    return USB_CMD_FAILED;
}

int operator_keys(const usb_Command_Message_t *m)
{
    if (!counted(m, m->action == 2 ? 2 : 1)) {
        return USB_CMD_FAILED;
    }
    switch (m->action) {
    case 1:
        keys_Event_Send(static_cast<uint32_t>(a32(m, 1)));
        return USB_CMD_DONE;
    case 2:
        keys_Event_Send_Elapsed(static_cast<uint32_t>(a32(m, 1)), static_cast<uint32_t>(a32(m, 2)));
        return USB_CMD_DONE;
    }
    return USB_CMD_FAILED;
}

int head_control(const usb_Command_Message_t *m)
{
    switch (m->action) {
    case 2:
        if (!counted(m, 1)) {
            return USB_CMD_FAILED;
        }
        headctrl_Target_Set(a32(m, 1));
        return USB_CMD_DONE;
    case 5:
        if (!counted(m, 1)) {
            return USB_CMD_FAILED;
        }
        headctrl_Suspend(a32(m, 1));
        return USB_CMD_DONE;
    }
    return USB_CMD_FAILED;
}

int propel_control(const usb_Command_Message_t *m)
{
    if (m->action != 2) {
        return USB_CMD_FAILED;
    }
    if (!counted(m, 1)) {
        return USB_CMD_FAILED;
    }
    propelctrl_Suspend(a32(m, 1));
    return USB_CMD_DONE;
}

int head_position_control(const usb_Command_Message_t *m)
{
    switch (m->action) {
    case 2:
        if (!counted(m, 1)) {
            return USB_CMD_FAILED;
        }
        actcontrol_Run_To_Position(a8(m, 1));
        return USB_CMD_DONE;
    case 4:
        if (!counted(m, 1)) {
            return USB_CMD_FAILED;
        }
        actcontrol_Speed_Set(a16(m, 1));
        return USB_CMD_DONE;
    }
    return USB_CMD_FAILED;
}

int ionyx_pump(const usb_Command_Message_t *m)
{
    switch (m->action) {
    case 1:
        if (!counted(m, 1)) {
            return USB_CMD_FAILED;
        }
        ionyx_IonyxPump_Turn_On(a16(m, 1));
        return USB_CMD_DONE;
    case 2:
        if (!counted(m, 2)) {
            return USB_CMD_FAILED;
        }
        ionyx_IonyxPump_Turn_Off(static_cast<uint8_t>(a16(m, 1)), a16(m, 2));
        return USB_CMD_DONE;
    }
    return USB_CMD_FAILED;
}

int ionyx_cell(const usb_Command_Message_t *m)
{
    switch (m->action) {
    case 1:
        if (!counted(m, 1)) {
            return USB_CMD_FAILED;
        }
        ionyx_Cell_Turn_On(a16(m, 1));
        return USB_CMD_DONE;
    case 2:
        ionyx_Cell_Turn_Off();
        return USB_CMD_DONE;
    }
    return USB_CMD_FAILED;
}

int wcm_pump(const usb_Command_Message_t *m)
{
    switch (m->action) {
    case 1:
        ionyx_wcmPump_Turn_On();
        return USB_CMD_DONE;
    case 2:
        ionyx_wcmPump_Turn_Off();
        return USB_CMD_DONE;
    case 3:
        if (!counted(m, 1)) {
            return USB_CMD_FAILED;
        }
        ionyx_wcmPump_Turn_On_Periodic(a16(m, 1));
        return USB_CMD_DONE;
    }
    return USB_CMD_FAILED;
}

int ionyx_operation(const usb_Command_Message_t *m)
{
    switch (m->action) {
    case 1:
        if (!counted(m, 1)) {
            return USB_CMD_FAILED;
        }
        ionyx_Operation_Run(a32(m, 1) != 0);
        return USB_CMD_DONE;
    case 2:
        if (!counted(m, 1)) {
            return USB_CMD_FAILED;
        }
        ionyx_Operation_Flush(a32(m, 1) != 0);
        return USB_CMD_DONE;
    case 3:
        ionyx_Operation_Reset();
        return USB_CMD_DONE;
    case 4:
        if (!counted(m, 2)) {
            return USB_CMD_FAILED;
        }
        ionyx_Operation_Configure_Pump(a16(m, 1), a16(m, 2));
        return USB_CMD_DONE;
    }
    return USB_CMD_FAILED;
}

int wcm(const usb_Command_Message_t *m)
{
    switch (m->action) {
    case 1:
        if (!counted(m, 1)) {
            return USB_CMD_FAILED;
        }
        ionyx_WCM_Run(a32(m, 1)); // 1 run, 2 stop
        return USB_CMD_DONE;
    case 2:
        if (!counted(m, 1)) {
            return USB_CMD_FAILED;
        }
        ionyx_WCM_Configure_Conditioner_Period(a16(m, 1));
        return USB_CMD_DONE;
    case 3:
        ionyx_Operation_Reset();
        return USB_CMD_DONE;
    }
    return USB_CMD_FAILED;
}

int propel_drive(const usb_Command_Message_t *m)
{
    if (m->action < 1 || m->action > 3) {
        return USB_CMD_FAILED;
    }
    if (!counted(m, 1)) {
        return USB_CMD_FAILED;
    }
    switch (m->action) {
    case 1:
        propel_Installed(a32(m, 1));
        break;
    case 2:
        propel_Enable_Set(a32(m, 1));
        break;
    case 3:
        propel_Throttle_Enable(a32(m, 1));
        break;
    }
    return USB_CMD_DONE;
}

int battery_pack(const usb_Command_Message_t *m)
{
    switch (m->action) {
    case 1:
        return USB_CMD_DONE;
    case 2:
        lion_pack_bms_Command_Write();
        return USB_CMD_DONE;
    case 3:
        lion_pack_bms_Keep_Alive();
        return USB_CMD_DONE;
    case 4:
        lion_pack_bms_Operate_Flag_Write(1);
        return USB_CMD_DONE;
    case 5:
        lion_pack_bms_Operate_Flag_Write(0);
        return USB_CMD_DONE;
    }
    return USB_CMD_FAILED;
}

int charger(const usb_Command_Message_t *m)
{
    switch (m->action) {
    case 1:
        spe_Charger_Stop();
        return USB_CMD_DONE;
    case 2:
        spe_Charger_Restart();
        return USB_CMD_DONE;
    }
    return USB_CMD_FAILED;
}

int reserved(const usb_Command_Message_t *)
{
    return USB_CMD_FAILED;
}

// Node 1 is this board: its reset reboots it, and the reply would never be sent.
int board_reset(const usb_Command_Message_t *m)
{
    if (m->action != 1) {
        return USB_CMD_FAILED;
    }
    usb_Cmd_Node_Reset(cCANOPEN_NODE_ID_USER_INTERFACE);
    return USB_CMD_NO_REPLY;
}

int node_reset(const usb_Command_Message_t *m, uint8_t node)
{
    if (m->action != 1) {
        return USB_CMD_FAILED;
    }
    usb_Cmd_Node_Reset(node);
    return USB_CMD_DONE;
}

int ionyx_reset(const usb_Command_Message_t *m)
{
    return node_reset(m, cCANOPEN_NODE_ID_IONYX);
}

int scrub_controller_reset(const usb_Command_Message_t *m)
{
    return node_reset(m, cCANOPEN_NODE_ID_SCRUB_CONTROLLER);
}

int battery_watering_reset(const usb_Command_Message_t *m)
{
    return node_reset(m, cCANOPEN_NODE_ID_BATTERY_WATERING);
}

int no_effect(const usb_Command_Message_t *)
{
    return USB_CMD_DONE;
}

// Commands run on the service worker -----------------------------------------------------------------

struct Worker_Command {
    usb_Command_Message_t message;
    usb_Command_Handler_t run;
};

Worker_Command worker_command;

int run_worker_command(void *context)
{
    Worker_Command *command = static_cast<Worker_Command *>(context);
    return command->run(&command->message);
}

svcworker_Job_t worker_job = {run_worker_command, &worker_command, SVCWORKER_IDLE, 0};

int worker_command_ended()
{
    int result = USB_CMD_FAILED;
    if (!svcworker_Take(&worker_job, &result)) {
        return 0;
    }
    usb_Command_Reply(usb_Command_Id(&worker_command.message), worker_command.message.action,
                      result == USB_CMD_DONE ? USB_COMMAND_DONE : USB_COMMAND_FAILED);
    return 1;
}

int to_worker(const usb_Command_Message_t *m, usb_Command_Handler_t run)
{
    worker_command.message = *m;
    worker_command.run = run;
    return svcworker_Submit(&worker_job) ? USB_CMD_ON_WORKER : USB_CMD_FAILED;
}

int device_identity(const usb_Command_Message_t *m)
{
    switch (m->action) {
    case 1:
        return to_worker(m, usb_Cmd_Enrollment); // openssl
    case 2:
        return usb_Cmd_Enrollment(m);
    }
    return USB_CMD_FAILED;
}

int system_clock(const usb_Command_Message_t *m)
{
    return to_worker(m, usb_Cmd_Set_Time);
}

int wifi(const usb_Command_Message_t *m)
{
    return m->action == 1 ? to_worker(m, usb_Cmd_Wifi_Scan) : USB_CMD_FAILED;
}

} // namespace

const usb_Command_t usb_Remote_Command_Table[USB_REMOTE_COMMAND_ROWS] = {
    {0, nullptr},
#define USB_REMOTE_COMMAND(id, handler) {id, handler},
#include "usb_remote_commands.def"
#undef USB_REMOTE_COMMAND
};

uint16_t usb_Command_Id(const usb_Command_Message_t *message)
{
    return static_cast<uint16_t>(message->id[0] | message->id[1] << 8);
}

int32_t usb_Command_Arg(const usb_Command_Message_t *message, int n)
{
    const uint8_t *a = message->args + 4 * (n - 1);
    return static_cast<int32_t>(static_cast<uint32_t>(a[0]) | static_cast<uint32_t>(a[1]) << 8 |
                                static_cast<uint32_t>(a[2]) << 16 | static_cast<uint32_t>(a[3]) << 24);
}

void usb_Remote_Command_Init()
{
    usb_Command_Init(usb_Remote_Command_Dispatch);
}

int usb_Remote_Command_Find(uint16_t id)
{
    for (int row = 1; row < USB_REMOTE_COMMAND_ROWS; row++) {
        if (usb_Remote_Command_Table[row].id == id) {
            return row;
        }
    }
    return 0;
}

void usb_Remote_Command_Dispatch(const uint8_t *bytes)
{
    usb_Command_Message_t message;
    std::memcpy(&message, bytes, sizeof message);
    const uint16_t id = usb_Command_Id(&message);
    const int row = usb_Remote_Command_Find(id);
    if (row == 0) {
        usb_Command_Reply(id, message.action, USB_COMMAND_UNKNOWN);
        return;
    }
    switch (usb_Remote_Command_Table[row].handler(&message)) {
    case USB_CMD_DONE:
        usb_Command_Reply(id, message.action, USB_COMMAND_DONE);
        break;
    case USB_CMD_ON_WORKER:
        usb_Command_Hold(worker_command_ended);
        break;
    case USB_CMD_NO_REPLY:
        break;
    default:
        usb_Command_Reply(id, message.action, USB_COMMAND_FAILED);
        break;
    }
}

/*
 * Turns a 21-byte command message into one operation on the machine and reports how it went. The
 * dispatcher looks the id up in the command table, whose filled rows lead to run_action, which
 * searches the action table by id and action byte. Both tables are built by including row lists
 * under a macro. Work for the service worker is first copied into one shared slot, and its reply
 * follows later, when worker_command_ended finds the job finished.
 */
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

constexpr int ANY_ACTION = USB_REMOTE_ANY_ACTION;
constexpr int ANY_COUNT = USB_REMOTE_ANY_COUNT;

// A handler result of a call that has no result of its own.
#define DONE(call) (call, USB_CMD_DONE)

// Commands run on the service worker -----------------------------------------------------------------

struct Worker_Command {
    usb_Command_Message_t message;
    usb_Command_Handler_t run;
};

// The one slot that main thread and worker share. It must not be refilled before
// worker_command_ended has replied, because that reply takes its id and action from here.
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
    // Polled through usb_Command_Hold: 0 means the job still runs, 1 means the reply has gone out.
    if (!svcworker_Take(&worker_job, &result)) {
        return 0;
    }
    usb_Command_Reply(usb_Command_Id(&worker_command.message), worker_command.message.action,
                      result == USB_CMD_DONE ? USB_COMMAND_DONE : USB_COMMAND_FAILED);
    return 1;
}

int to_worker(const usb_Command_Message_t *m, usb_Command_Handler_t run)
{
    // A copy, since the dispatcher's message is a local that is gone before the job runs; filled
    // before the submit, after which the worker may read it.
    worker_command.message = *m;
    worker_command.run = run;
    return svcworker_Submit(&worker_job) ? USB_CMD_ON_WORKER : USB_CMD_FAILED;
}

// Node 1 is this board: its reset reboots it, and the reply would never be sent.
int board_reset()
{
    usb_Cmd_Node_Reset(cCANOPEN_NODE_ID_USER_INTERFACE);
    return USB_CMD_NO_REPLY;
}

} // namespace

// Each row's operation becomes the body of a lambda without captures, so it converts to a plain
// function pointer and reads its arguments through m.
const usb_Remote_Action_t usb_Remote_Action_Table[] = {
#define USB_REMOTE_ACTION(id, action, arguments, operation)                                                   \
    {id, action, arguments, []([[maybe_unused]] const usb_Command_Message_t *m) -> int { return operation; }},
#include "usb_remote_actions.def"
#undef USB_REMOTE_ACTION
};
const size_t usb_Remote_Action_Rows = sizeof usb_Remote_Action_Table / sizeof usb_Remote_Action_Table[0];

namespace {

#undef DONE

// The handler of every command: the operation of the row of its id and action byte.
int run_action(const usb_Command_Message_t *m)
{
    const uint16_t id = usb_Command_Id(m);
    // The first matching row decides: an any-action row placed before a specific one of the same
    // id would hide it.
    for (const usb_Remote_Action_t &row : usb_Remote_Action_Table) {
        if (row.id != id || (row.action != USB_REMOTE_ANY_ACTION && row.action != m->action)) {
            continue;
        }
        // An operation that takes arguments runs only with exactly that many; any other count
        // fails the command and runs nothing.
        if (row.arguments != USB_REMOTE_ANY_COUNT && row.arguments != m->count) {
            return USB_CMD_FAILED;
        }
        return row.run(m);
    }
    return USB_CMD_FAILED;
}

} // namespace

// The row constant must be the number of commands plus one. Too many rows do not compile; too few
// leave rows with id 0 and a null handler, which a message with id 0 would then find.
const usb_Command_t usb_Remote_Command_Table[USB_REMOTE_COMMAND_ROWS] = {
    {0, nullptr},
#define USB_REMOTE_COMMAND(id) {id, run_action},
#include "usb_remote_commands.def"
#undef USB_REMOTE_COMMAND
};

uint16_t usb_Command_Id(const usb_Command_Message_t *message)
{
    return static_cast<uint16_t>(message->id[0] | message->id[1] << 8);
}

int32_t usb_Command_Arg(const usb_Command_Message_t *message, int n)
{
    // n counts from 1, so argument 2 starts at byte 4; n outside 1..4 would read past the
    // arguments.
    const uint8_t *a = message->args + 4 * (n - 1);
    // Widened to unsigned before the shifts, so a top byte of 0x80 or more does not shift into the
    // sign of an int; FF FF FF FF gives -1.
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

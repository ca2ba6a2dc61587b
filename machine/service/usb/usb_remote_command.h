// Remote commands: what a service tool's commands on channel 64 of the USB service link do
// (usb_command.h carries them). A command switches or sets the machine's actuators, pumps and
// valves for service tests, changes machine and control settings, sends simulated key events,
// resets nodes, sets the clock, scans for wifi, or writes the device certificate request and the
// enrollment file. Command ids share their numbers with the data objects of the same machine
// function (150 the vacuum, 188 the scrub motor ...).
//
// The command table (usb_remote_commands.def, 33 commands and the empty row 0) gives each id its
// row; the action table (usb_remote_actions.def) gives each (id, action byte) its operation and
// the number of arguments it takes. The dispatcher finds the row of the message's id (none: reply
// status 4), then the operation of its action (none fails), and replies with the id and the action
// byte: status 0 when done, 8 when failed. An operation that takes arguments runs only when the
// argument count equals the number it takes; on another count nothing runs and the command fails.
// Operations without arguments ignore the count. Operations on CAN nodes are queued
// SDO writes whose outcome is not waited for. Handlers call the same machine functions as the
// operator interface. Commands 50010, 50017 and 50018 reset node 1, this board, which reboots it:
// no reply is sent.
//
// Threads: the dispatcher runs on the main thread from USBCtrl_Task. The commands that run outside
// programs (the certificate request, the clock with its hardware clock write, the wifi scan) hand
// their work to the service worker (svcworker.h): the mailbox stays occupied, so every new command
// is answered busy, until the job has ended and USBCtrl_Task sends its reply. Nothing is persisted
// here (usb_cmd.h writes the service tool's files).
#pragma once

#include <cstddef>
#include <cstdint>

// The 21-byte command message as the mailbox holds it; numbers little-endian.
struct usb_Command_Message_t {
    uint8_t spare;
    uint8_t id[2];
    uint8_t action;
    uint8_t count;     // how many of the arguments the command carries
    uint8_t args[16];  // a1..a4, 32-bit signed
};
static_assert(sizeof(usb_Command_Message_t) == 21, "a command message is 21 bytes");

// The command id and argument n (1..4) of a message.
uint16_t usb_Command_Id(const usb_Command_Message_t *message);
int32_t usb_Command_Arg(const usb_Command_Message_t *message, int n);

// Results of a handler.
enum {
    USB_CMD_FAILED = 0,    // reply status 8
    USB_CMD_DONE = 1,      // reply status 0
    USB_CMD_ON_WORKER = 2, // handed to the service worker: the reply follows when the job ends
    USB_CMD_NO_REPLY = 3,  // the board reboots
};

typedef int (*usb_Command_Handler_t)(const usb_Command_Message_t *message);

// A row of the command table.
struct usb_Command_t {
    uint32_t id;
    usb_Command_Handler_t handler;
};

enum { USB_REMOTE_COMMAND_ROWS = 34 };
extern const usb_Command_t usb_Remote_Command_Table[USB_REMOTE_COMMAND_ROWS];

// A row of the action table (usb_remote_actions.def): what one action byte of one command does.
enum { USB_REMOTE_ANY_ACTION = -1, USB_REMOTE_ANY_COUNT = -1 };
struct usb_Remote_Action_t {
    uint16_t id;
    int action;    // the action byte, or USB_REMOTE_ANY_ACTION
    int arguments; // the count the operation takes, or USB_REMOTE_ANY_COUNT
    usb_Command_Handler_t run;
};
extern const usb_Remote_Action_t usb_Remote_Action_Table[];
extern const size_t usb_Remote_Action_Rows;

// Registers the dispatcher with channel 64. Start-up, USB block.
void usb_Remote_Command_Init();

// Runs one 21-byte command message (see above). Main thread.
void usb_Remote_Command_Dispatch(const uint8_t *message);

// The row of a command id, 1..33, or 0 when no row has it.
int usb_Remote_Command_Find(uint16_t id);

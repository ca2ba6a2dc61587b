// USB command channel (channel 64): the mailbox through which a service tool's remote commands
// reach the command dispatcher.
//
// A request carries the 21-byte command message in payload bytes 3..23: command id (bytes 1..2 of
// the message), action byte (3), argument count (4) and up to four 32-bit arguments (5..20). The
// receive handler (HID_Task's thread) puts the message into the mailbox, a ring of one message; when
// the mailbox is occupied it answers at once with status 16 (busy) and drops the message.
// USBCtrl_Task (slot 7, every 5 ms on the main thread) hands one message per run to the dispatcher
// that the remote-command service registered (usb_Command_Init), so commands run on the main thread.
// The reply {0, 5, status, 0, command id, action} (status 0 done, 4 unknown command, 8 failed,
// 16 busy) is lost when the transmit ring is full.
//
// A command whose work runs on the service worker (svcworker.h) keeps the mailbox occupied until
// its job has ended: the dispatcher hands the job over and calls usb_Command_Hold with a function
// that tells whether the job has ended (and then sends the reply). Meanwhile every new command is
// answered busy, and each run of USBCtrl_Task asks that function instead of taking a message.
//
// Locks: the mailbox ring's own mutex; the held function is an atomic word. Nothing is persisted.
#pragma once

#include <cstdint>

enum {
    USB_COMMAND_MESSAGE_SIZE = 21,
    USB_COMMAND_DONE = 0,
    USB_COMMAND_UNKNOWN = 4,
    USB_COMMAND_FAILED = 8,
    USB_COMMAND_BUSY = 16,
};

// The command dispatcher: one 21-byte message.
typedef void (*usb_Command_Dispatcher_t)(const uint8_t *message);
// A held command's check, on the main thread: 1 once its job has ended and its reply was sent,
// 0 while it runs.
typedef int (*usb_Command_Held_t)(void);

// Registers channel 64, creates the empty mailbox and stores the dispatcher.
void usb_Command_Init(usb_Command_Dispatcher_t dispatcher);

// Channel 64's handler.
int usb_Command_Receive(const uint8_t *payload, uint16_t length);

// Called by the dispatcher (main thread) for a command it handed to the service worker: the
// mailbox counts as occupied until held() returns 1.
void usb_Command_Hold(usb_Command_Held_t held);

// Sends the 7-byte command reply.
void usb_Command_Reply(uint16_t command_id, uint8_t action, uint8_t status);

// Body of slot 7.
void USBCtrl_Task();

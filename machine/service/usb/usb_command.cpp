/*
 * Carries each command from the receive thread to the main thread through a one-message ring. A
 * held function stops both ends: new messages are refused and the task polls it instead of reading
 * the ring.
 */
#include "usb_command.h"

#include "buf.h"
#include "rtos.h"
#include "usb.h"

#include <atomic>

namespace {

uint8_t mailbox_store[USB_COMMAND_MESSAGE_SIZE];
buf_Ring_t mailbox;
std::atomic<usb_Command_Dispatcher_t> command_dispatcher{nullptr};
std::atomic<usb_Command_Held_t> held_command{nullptr};

} // namespace

void usb_Command_Init(usb_Command_Dispatcher_t dispatcher)
{
    usb_Register_Handler(USB_CHANNEL_COMMAND, usb_Command_Receive);
    buf_Init(&mailbox, mailbox_store, sizeof mailbox_store, USB_COMMAND_MESSAGE_SIZE);
    held_command.store(nullptr);
    command_dispatcher.store(dispatcher);
}

int usb_Command_Receive(const uint8_t *payload, uint16_t length)
{
    // A shorter payload than 24 bytes is dropped without a reply; bytes beyond 24 are ignored.
    if (length < 3 + USB_COMMAND_MESSAGE_SIZE) {
        return 0;
    }
    const uint8_t *message = payload + 3;
    if (held_command.load() != nullptr || !buf_Add(&mailbox, message)) {
        // The id travels low byte first: 40032 (0x9C60) arrives as 0x60, 0x9C.
        usb_Command_Reply(static_cast<uint16_t>(message[1] | message[2] << 8), message[3], USB_COMMAND_BUSY);
        return 0;
    }
    return 1;
}

void usb_Command_Hold(usb_Command_Held_t held)
{
    held_command.store(held);
}

void usb_Command_Reply(uint16_t command_id, uint8_t action, uint8_t status)
{
    const uint8_t reply[7] = {0, 5, status, 0, static_cast<uint8_t>(command_id), static_cast<uint8_t>(command_id >> 8),
                              action};
    usb_Send(USB_CHANNEL_COMMAND, reply, sizeof reply);
}

void USBCtrl_Task()
{
    usb_Command_Held_t held = held_command.load();
    usb_Command_Dispatcher_t dispatcher = command_dispatcher.load();
    uint8_t message[USB_COMMAND_MESSAGE_SIZE];
    if (held != nullptr) {
        if (held()) {
            held_command.store(nullptr);
        }
    } else if (dispatcher != nullptr && buf_Get(&mailbox, message)) {
        // The ring is already empty here, so a message arriving before the dispatcher calls
        // usb_Command_Hold is still accepted and waits until the held job ends.
        dispatcher(message);
    }
    rtos_Task_Checkin(RTOS_SLOT_USBCTRL, 1);
}

// USB drive-tag channel (channel 49): a service tool reads and writes tags of the propel drive
// controller and reads its error code, through the drive link's request slot 2.
//
// Requests: {1, tag, value, slot byte} writes a tag, {2, tag, slot byte} reads one, {3} reads the
// drive's error code; every reply is {4, command, status (1 done, 0 failed), tag, value}, 7 bytes.
// The receive handler (HID_Task's thread) copies the request, marks it pending and switches slot 17
// on. USBTraxo_Task (slot 17, every 10 ms on the main thread) executes a pending request once the
// drive's slot 2 is free: a write is answered when it was queued; a read is queued with this
// module's own result word and answered 500 ms later with the value the drive delivered (status 1),
// or with status 0 and 0xDEAD when none arrived; a read that finds slot 2 busy waits at most
// 1500 ms and is then answered with status 0 and 0xDEAD. A late answer of the drive lands in the
// result word of the read that asked for it and never in the reply of a newer request. A lost
// drive link (error code 0xFFFF) answers a pending request with status 0. A reply that finds the
// transmit ring full is sent again by the next run.
//
// Locks: the request buffer and its pending flag are shared with the receive handler under a
// mutex of this module; everything else belongs to the main thread. Nothing is persisted.
#pragma once

#include <cstdint>

enum {
    USB_TRAXO_DRIVE_SLOT = 2,      // the drive link's request slot of this service
    USB_TRAXO_NO_VALUE = 0xDEAD,   // value of a read that got no answer
    USB_TRAXO_READ_MS = 500,
    USB_TRAXO_BUSY_MS = 1500,
    USB_TRAXO_ERROR_TAG = 32,
};

// Registers channel 49, clears the timeout, the pending request and the reply.
void usb_Traxo_Init();

// Channel 49's handler.
int usb_Traxo_Receive(const uint8_t *payload, uint16_t length);

// Body of slot 17.
void USBTraxo_Task();

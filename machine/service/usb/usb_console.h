// USB console channel (channel 8): the text stream between the debug console and a service tool.
//
// Host to board: a record {1, n, -, n - 1 text bytes} is handed straight to the console's line
// receiver on HID_Task's thread; records of another kind are ignored, and a record whose count
// claims no byte or more text than a record holds (58 bytes) is refused with a log line and read
// no further. Board to host: usb_Console_Write cuts the text into chunks of at most 57 bytes, each
// sent as {2, k + 1, 0, k text bytes}; a chunk that finds the transmit ring full is tried again
// 1 ms later, at most 20 times, and then lost.
//
// Callers: the console's start-up registers its receiver (usb_Console_Init); the console writes
// from whichever thread produced the text, and usb_Console_Write runs on that thread. The receiver
// pointer is written once at start-up. Nothing is persisted.
#pragma once

#include <cstdint>

enum {
    USB_CONSOLE_TEXT_MAX = 58,  // text bytes of one inbound record
    USB_CONSOLE_CHUNK = 57,     // text bytes of one outbound record
    USB_CONSOLE_TRIES = 20,
};

// The console's line receiver: text and its length.
typedef void (*usb_Console_Receiver_t)(const char *text, uint16_t length);

// Registers channel 8 and stores the receiver; the registration's result.
int usb_Console_Init(usb_Console_Receiver_t receiver);

// Channel 8's handler.
int usb_Console_Receive(const uint8_t *payload, uint16_t length);

// Sends console output in chunks (see above); returns when every chunk was tried.
void usb_Console_Write(const char *text, uint16_t length);

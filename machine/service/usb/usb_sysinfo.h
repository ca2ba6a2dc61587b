// USB system-information channel (channel 16): the framing of the requests a service tool makes
// for the machine's serial number (request 3), its module list (10), a module's information (11),
// a module's item ids (21) and the application's version line (12). What the replies carry comes
// from five providers that the system-information start-up registers (usb_Sysinfo_Init).
//
// A request {1, 3, -, code, argument} is copied by the receive handler (HID_Task's thread) into
// the next of five slots (the write index wraps from 4 to 0); a count above 3 is refused with a
// log line and the status reply {2, 3, 32}. USBSys_Task (slot 21, every 100 ms on the main thread)
// answers the queued requests from slot 0 until it meets a free slot, then sets the write index
// back to 0. Replies: 3 -> {3, 28, 26 data bytes}, 10 -> {10, 32, 32 data bytes}, 21 -> {21, 57,
// 0, argument, data} (61 bytes), 11 and 12 -> the prepared 58- and 60-byte buffers that the
// provider fills and hands over with usb_Sysinfo_Send_Module / usb_Sysinfo_Send_Version, now or
// later from another context (a request-11 record whole, with usb_Sysinfo_Hand_Over_Module). A missing provider or no data gives the status reply {2, 3, 1}, an
// unknown request code {2, 3, 32}. Replies that find the transmit ring full are lost.
//
// Locks: one mutex of this module guards the request slots and the two prepared buffers; it is
// never held while a provider runs. Nothing is persisted.
#pragma once

#include <cstdint>

enum {
    USB_SYSINFO_SLOTS = 5,
    USB_SYSINFO_MODULE_SIZE = 58,   // prepared reply of request 11
    USB_SYSINFO_VERSION_SIZE = 60,  // prepared reply of request 12
    USB_SYSINFO_NO_DATA = 1,        // status reply codes
    USB_SYSINFO_UNKNOWN = 32,
};

struct usb_Sysinfo_Request_t {
    uint8_t spare;
    uint8_t code; // 0: the slot is free
    uint8_t argument;
};
static_assert(sizeof(usb_Sysinfo_Request_t) == 3, "a request slot holds the three request bytes");

// Providers get a pointer to reply byte 2 (the data after the two header bytes).
// Requests 3 and 10: fill the data; 0 when there is none.
typedef int (*usb_Sysinfo_Fill_t)(uint8_t *data);
// Request 21: fill the data from the argument (the module id); 0 when there is none.
typedef int (*usb_Sysinfo_Module_Fill_t)(uint8_t argument, uint8_t *data);
// Requests 11 and 12: fill the prepared buffer and hand it over with its send call, now or later.
typedef void (*usb_Sysinfo_Prepare_t)(uint8_t argument, uint8_t *data);

// Registers channel 16 and stores the providers of requests 3, 10, 11, 21 and 12, in that order;
// empties the request slots.
void usb_Sysinfo_Init(usb_Sysinfo_Fill_t serial, usb_Sysinfo_Fill_t module_list, usb_Sysinfo_Prepare_t module_info,
                      usb_Sysinfo_Module_Fill_t module_ids, usb_Sysinfo_Prepare_t app_version);

// Channel 16's handler.
int usb_Sysinfo_Receive(const uint8_t *payload, uint16_t length);

// The provider of request 11 (12) hands its prepared buffer over: ok sends it with the header
// {11, 56} ({12, 58}), else the no-data reply goes out.
void usb_Sysinfo_Send_Module(int ok);
void usb_Sysinfo_Send_Version(int ok);
// The provider of request 11 hands over a whole record instead, now or later from another thread
// (the CAN task): its 56 data bytes go into the prepared buffer under the channel's lock and out
// with the header {11, 56}, so no reply is ever built from a half-written buffer.
void usb_Sysinfo_Hand_Over_Module(const uint8_t *data);

// Body of slot 21.
void USBSys_Task();

// USB parameter channel (channel 48): the records with which a service tool reads and writes
// parameters by numeric id, and the channel's busy and timeout rules. What a request does is the
// parameter service's (usb_parameter.h), which registers itself as the request hook.
//
// Requests: 1 set with the first chunk (id, value length, value bytes 0..53), 2 the second chunk
// (value bytes 54..107), 3 get (id); bit 0 of byte 1 marks the last record of a request. A set
// whose length byte claims more than the 108 value bytes, or more than 54 in a first chunk marked
// last, and a second chunk that follows no unfinished first chunk are refused (status 1, logged). Each
// accepted record restarts a 1000 ms timeout; once the last record is in, the channel is busy:
// further records are answered with status 5 and change nothing. USBCONFIG_Task (slot 19, every
// 15 ms on the main thread, switched on by the first record) hands the complete request to the
// hook, and answers status 6 when the timeout runs out first. The reply is record A {4, flags,
// id, length, value bytes 0..53} and, for values longer than 53 bytes, record B {5, flags, id, 0,
// the rest}; flags hold the status in bits 4..7 and the last-record mark in bit 0. Once every
// record of the reply is queued the channel is idle again; a record that finds the transmit ring
// full waits for the next run. Each handed-over request has a number: an answer that arrives after
// its request was answered (a node's late answer) goes out on its own and leaves the channel as it
// is, so it never passes for the answer of a newer request.
//
// Threads: the receive handler on HID_Task's thread, the task, the hook and the replies on the
// main thread (node answers come from the CAN task there). One mutex of this module guards the
// flags, the timeout, the request and its value buffer and the reply records; it is held while a
// record is queued (the ring's mutex comes after it) and never while the hook runs. USBCONFIG_Task
// checks in on every run; it serves requests only once the CAN layer's start-up grace is over.
// Nothing is persisted.
#pragma once

#include <cstdint>

enum {
    USB_CONFIG_VALUE_SIZE = 108,
    USB_CONFIG_CHUNK = 54,
    USB_CONFIG_RECORD_SIZE = 61,
    USB_CONFIG_TIMEOUT_MS = 1000,
    USB_CONFIG_GET = 0,
    USB_CONFIG_SET = 1,
};

// Status codes (bits 4..7 of the reply's flags).
enum {
    USB_CONFIG_DONE = 0,
    USB_CONFIG_SET_FAILED = 1,
    USB_CONFIG_GET_FAILED = 2,
    USB_CONFIG_NODE_STATUS_4 = 3,
    USB_CONFIG_UNKNOWN_REQUEST = 4,
    USB_CONFIG_BUSY = 5,
    USB_CONFIG_TIMEOUT = 6,
    USB_CONFIG_NODE_STATUS_2 = 7,
    USB_CONFIG_NODE_STATUS_3 = 8,
    USB_CONFIG_EXCHANGE_FAILED = 9,
};

struct usb_Config_Request_t {
    uint32_t id;
    uint32_t length;       // value bytes
    const uint8_t *value;  // the value bytes (the channel's value buffer for a request)
    uint32_t number;       // the handed-over request's number (never 0)
};

typedef void (*usb_Config_Hook_t)(void);

// Registers channel 48 with the hook, clears the timeout, empties both reply records, sets the
// channel idle.
void usb_Config_Init(usb_Config_Hook_t hook);

// Channel 48's handler.
int usb_Config_Receive(const uint8_t *payload, uint16_t length);

// The request handed over to the hook and its operation: 1, or 0 when none is.
int usb_Config_Get_Request(usb_Config_Request_t *request, int *operation);

// Answers the current request: code 0 with the request's id, length and value (at most 108 bytes),
// any other code (or no request) with the status alone.
void usb_Config_Reply(const usb_Config_Request_t *request, uint8_t code);
// Answers the request with this number: as usb_Config_Reply while the channel still waits for
// its answer, else on its own (a late answer).
void usb_Config_Reply_To(uint32_t number, const usb_Config_Request_t *request, uint8_t code);

// Body of slot 19.
void USBCONFIG_Task();
// Its service steps without the grace test and the check-in: hand over a complete request, answer
// a timeout, send a waiting reply.
void usb_Config_Service();

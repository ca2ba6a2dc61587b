// USB data-object channel (channel 80): the queue of a service tool's data-object requests.
//
// A request {0xFA, -, -, -, object id (16-bit)} puts the id into a ring of 14 ids; when the ring is
// full its oldest id is dropped to make room. Requests with another first byte are ignored. No
// reply yet: USBDB_Task (slot 20, every 5 ms on the main thread) takes one id per run and calls the
// hook that the data-object service registered (usb_DB_Init), which answers with usb_DB_Send (or
// not at all for an id it does not know).
//
// An object whose reading runs on the service worker (svcworker.h) holds the task: the hook hands
// the job over and calls usb_DB_Hold with a function that tells whether the job has ended (and
// then sends the record). Until it has, USBDB_Task asks that function instead of taking the next
// id; requests go on queuing in the ring meanwhile.
//
// Locks: a mutex of this module makes the drop of the oldest id and the append one step against
// the task's take; the ring has its own mutex beneath it. Nothing is persisted.
#pragma once

#include <cstdint>

enum {
    USB_DB_REQUEST = 0xFA,
    USB_DB_QUEUE = 14,
};

typedef void (*usb_DB_Hook_t)(uint16_t object_id);
// A held request's check, on the main thread: 1 once its job has ended and its record was sent.
typedef int (*usb_DB_Held_t)(void);

// Registers channel 80, creates the empty request ring and stores the hook.
void usb_DB_Init(usb_DB_Hook_t hook);

// Channel 80's handler.
int usb_DB_Receive(const uint8_t *payload, uint16_t length);

// Called by the hook (main thread) for an object it handed to the service worker.
void usb_DB_Hold(usb_DB_Held_t held);

// Sends a data-object record on channel 80 with length record[1] + 2.
void usb_DB_Send(const uint8_t *record);

// Body of slot 20.
void USBDB_Task();

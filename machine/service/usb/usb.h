// The USB room (machine/service/usb): what a service tool on the USB link reaches. The link layer
// (this header) and its channels: console text (usb_console), system-information requests
// (usb_sysinfo), drive tags (usb_traxo), remote commands (usb_command, usb_remote_command, usb_cmd),
// data objects (usb_db, usb_data_object), firmware images (usbfw), parameters by id (usb_config,
// usb_parameter), with the service worker thread that runs their outside programs (svcworker). It
// calls no other room of the service; the rooms above fill its channels (the system information,
// the firmware mode, the console).
//
// USB HID service link: the link layer under every USB service of the machine application. The
// board's USB gadget carries 64-byte HID reports both ways; each is one record whose byte 0 names a
// channel and whose 63 other bytes belong to that channel's service.
//
// Inbound: HID_Task (slot 24, a thread of its own) polls the HID device, assembles whole 64-byte
// records (a short read is kept until the rest arrives; a failed read dispatches nothing) and
// hands at most one record per pass to the handler of its channel with the payload (record byte 1)
// and the length 61; a record for a channel without a handler is answered with error code 3.
// Channel 0 is the link itself: open (answered with the list of registered channels), close, and
// the error replies {0xFF, 2, channel, code}. Outbound: usb_Send builds a zeroed record and queues
// it in the transmit ring (32 records), which HID_Task empties into the HID device. The device is
// open non-blocking: a record waits at most 10 ms for room; one that finds none is dropped with
// the rest of the pass's records ("USB host is not reading: <n> records dropped", once until a
// record goes out again), so a host that never reads cannot stall the task.
//
// Callers: start-up runs usb_Init once, then the services register their channels
// (usb_Register_Handler) before HID_Task starts; the table is read without a lock afterwards.
// Handlers run on HID_Task's thread and only copy the request and wake their main-thread slot.
// usb_Send may be called from any thread: the ring's own mutex serialises producers and the
// flush. The link flag is used only on HID_Task's thread (an atomic so tests can read it). The
// thread waits in real time (on the HID device and on queued records, at most 100 ms when nothing
// happens), so the fake clock of tests stays where the test puts it. Nothing is persisted.
#pragma once

#include <cstdint>

enum {
    USB_RECORD_SIZE = 64,
    USB_PAYLOAD_SIZE = 63,     // bytes after the channel byte
    USB_RECEIVE_LENGTH = 61,   // payload bytes handed to a handler (record bytes 1..61)
    USB_HANDLER_ROWS = 10,
    USB_TX_RECORDS = 32,
    USB_WRITE_WAIT_MS = 10,
};

// Channel numbers of the registered services.
enum {
    USB_CHANNEL_LINK = 0,
    USB_CHANNEL_CONSOLE = 8,
    USB_CHANNEL_SYSINFO = 16,
    USB_CHANNEL_FIRMWARE = 32,
    USB_CHANNEL_CONFIG = 48,
    USB_CHANNEL_TRAXO = 49,
    USB_CHANNEL_COMMAND = 64,
    USB_CHANNEL_DATA_OBJECT = 80,
};

// Error codes of the link's error reply.
enum {
    USB_ERROR_LINK_OPEN = 1,      // open while the link is open
    USB_ERROR_REQUEST_TYPE = 2,   // channel 0 request type other than 1
    USB_ERROR_NO_HANDLER = 3,     // no handler registered for the channel
};

// One record, as it crosses the wire in both directions.
struct usb_Record_t {
    uint8_t channel;
    uint8_t payload[USB_PAYLOAD_SIZE];
};
static_assert(sizeof(usb_Record_t) == USB_RECORD_SIZE, "a USB record is one 64-byte report");

// A channel handler: the payload (record byte 1) and its length (61); the result is not used.
typedef int (*usb_Handler_Fn_t)(const uint8_t *payload, uint16_t length);

struct usb_Handler_t {
    uint32_t channel;
    usb_Handler_Fn_t handler;
};

// Start-up of the link, each failure logged at error priority and start-up going on: the
// transmit ring ("failed to initialize USB tx buffer"), channel 0 ("failed to register USB callback
// handler"), the gadget ("failed to initialize USB hardware") and its bind, which opens the HID
// device ("failed to enable USB hardware").
void usb_Init();

// Stores a row of the handler table: 1, or 0 when all 10 rows are in use (nothing stored).
int usb_Register_Handler(uint32_t channel, usb_Handler_Fn_t handler);

// Queues a record on the channel with the first length bytes of bytes (at most 63) and zeros
// after them: 1 when queued, 0 when the ring is full or the length does not fit a record (logged).
int usb_Send(uint8_t channel, const uint8_t *bytes, uint8_t length);

// Sends {0xFF, 2, channel, code} on channel 0; logs "failed to load USB packet" when the ring is full.
void usb_Send_Error(uint8_t channel, uint8_t code);

// Sets the backing file of the gadget's mass-storage function (the empty text detaches it):
// 0 on success, non-zero on failure.
int usb_Mass_Storage_Set(const char *path);

// Channel 0's handler: open, close, error replies.
int usb_Link_Receive(const uint8_t *payload, uint16_t length);
// 1 while the link is open.
int usb_Link_Is_Open();

// Hands one whole record to the handler of its channel (error code 3 when there is none).
void usb_Dispatch(const uint8_t *record);

// Body of slot 24: passes of read and dispatch, flush of the transmit ring, the connection check
// and the check-in, until usb_HID_Stop. A pass follows at once when a report arrives or a record
// is queued, and after at most 100 ms otherwise.
void HID_Task();
// One pass of HID_Task without its wait.
void usb_HID_Pass();
// Passes made since the process started.
uint32_t usb_HID_Passes();
// Ends a running HID_Task after its current pass (tests; the board's runs until the process ends).
void usb_HID_Stop();

// Takes the oldest queued record out of the transmit ring: 1, or 0 when it is empty. The flush
// uses it; tests and the fuzz program read what the services sent without a device.
int usb_Tx_Get(uint8_t *record);
// Records waiting in the transmit ring.
uint32_t usb_Tx_Count();

// Back to the state before usb_Init: no rows, the ring empty, the link closed, no partial record
// (tests; the HID device is left as it is).
void usb_Reset();

// Data objects: the machine's live values as the records a service tool reads on channel 80 of the
// USB service link (usb_db.h), one record per requested object id.
//
// The object table (usb_data_objects.def, 64 ids and the empty row 0) names each id's layout and
// provider; the layouts (usb_data_layouts.def, read through usb_data_layout.h) give each record's
// format number, length and preset. A record is built in a zeroed 61-byte buffer: the header {1,
// L - 2, 0, format, id} and the layout's preset values first, then the provider's values, read
// from the getters of the devices, the machine functions, the fault registry and the parameters.
// Fields are plain numbers, scaled fields (a scale byte whose low 2 bits give the decimal places,
// then the value) and fault flag words, whose bits copy chosen bits of a device's fault status.
//
// usb_Data_Object_Request runs on the main thread from USBDB_Task, one object per run. Objects
// 40030 (a ping of Telemetry/PingAddress) and 40033 (the wifi interface and the last wifi scan)
// run outside programs: their providers run on the service worker (svcworker.h) while USBDB_Task
// is held, and the record is sent by the first run of the task after the job has ended. An id
// without a row gets no record. Getters are read without further locks (they take their own).
// Files written: "/tmp/dashboard_wifi_connected" (the interface lines of "iw dev", object 40033).
#pragma once

#include <cstdint>

enum {
    USB_DATA_RECORD_SIZE = 61,
    USB_DATA_OBJECT_ROWS = 65, // the empty row 0 and one row per id
};

// A provider: fills the record of an object id (the preset is in place).
typedef void (*usb_Data_Provider_t)(uint16_t id, uint8_t *record);

struct usb_Data_Object_t {
    uint32_t id;
    usb_Data_Provider_t provider;
    uint8_t layout;    // usb_Data_Layout_Id_t
    uint8_t on_worker; // 1: the provider runs an outside program
};

extern const usb_Data_Object_t usb_Data_Object_Table[USB_DATA_OBJECT_ROWS];

// Registers usb_Data_Object_Request as the request hook of channel 80. Start-up, USB block.
void usb_Data_Object_Init();

// The row of an id, 1..64, or 0 when no row has it.
int usb_Data_Object_Find(uint16_t id);

// Answers one request (see above).
void usb_Data_Object_Request(uint16_t id);

// Builds the record of an id in record (61 bytes) on the calling thread, outside programs included:
// the record's length L, or 0 for an id without a row (record untouched). The service tool's
// requests go through usb_Data_Object_Request; tests read single records with this.
int usb_Data_Object_Build(uint16_t id, uint8_t *record);

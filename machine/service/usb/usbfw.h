// USB firmware-image channel (channel 32): the channel layer between a service tool that sends a
// firmware image (to this board or to one of the CAN nodes) or asks for a storage partition as
// USB mass storage, and the firmware mode that does the work.
//
// Commands (payload byte 0): 1 image request (target, check kind, file type, 64-bit size, 32-bit
// check value, 32-bit image parameter), 2 data (payload byte 1 = n + 2, n data bytes from byte 4,
// n at most 57), 3 end of block (check kind, check value), 5 storage request (target, action,
// 32-bit partition index), 6 progress (target, 16-bit value); any other command is acknowledged.
// Replies are {4, 2, command, status} with status 0x01 accepted or done, 0x20 refused or timed out,
// 0x80 failed. An image or storage request is answered at once (0x01 when the registered request
// callback accepts it, else 0x20); a data command is answered when the firmware mode takes its
// bytes (usbfw_Take_Data); an end of block by the firmware mode's verdict (usbfw_Finish,
// usbfw_Fail). A data command whose count byte is below 2 or above 59 is refused (0x20) with a log
// line and its bytes are never offered. Every command is answered within 5500 ms of its record:
// after that "usbfw_Task bUSB_FIRMWARE_ERROR_TIMEOUT" is logged and 0x20 goes out. A reply that
// finds the transmit ring full is sent again by the next run of the task.
//
// Threads: the receive handler runs on HID_Task's thread, usbfw_Task (slot 18, every 5 ms, switched
// on by the first record) on the main thread, the firmware mode's calls on its own thread. One
// mutex of this module guards the command buffer and its received flag, the request header, the
// data, the timeout and the reply; it is never held while the request callback runs. Nothing is
// persisted.
#pragma once

#include <cstdint>

enum {
    USBFW_TIMEOUT_MS = 5500,
    USBFW_DATA_MAX = 57,
    USBFW_STATUS_OK = 0x01,
    USBFW_STATUS_REFUSED = 0x20,
    USBFW_STATUS_FAILED = 0x80,
    USBFW_REQUEST_NONE = 0,
    USBFW_REQUEST_IMAGE = 1,
    USBFW_REQUEST_STORAGE = 2,
};

// The firmware mode's request callback: non-zero accepts the image or storage request.
typedef int (*usbfw_Request_Callback_t)(void);

// Registers channel 32, stores the callback, clears the header and the data count, and sets the
// timeout's duration.
void usbfw_Initialize(usbfw_Request_Callback_t callback);

// Channel 32's handler.
int usbfw_Receive(const uint8_t *payload, uint16_t length);

// Body of slot 18 (USBFW_Task).
void usbfw_Task();

// The request as the firmware mode reads it.
int usbfw_Get_Request_Kind();
uint8_t usbfw_Get_Target();
uint8_t usbfw_Get_File_Type();
uint64_t usbfw_Get_Image_Size();
// Fills the expected check value and the check kind.
void usbfw_Get_Check(uint32_t *check_value, uint8_t *check_kind);
uint32_t usbfw_Get_Image_Parameter();
uint16_t usbfw_Get_Progress();
uint8_t usbfw_Get_Storage_Action();
uint32_t usbfw_Get_Storage_Index();
bool usbfw_Block_End_Pending();

// Copies the waiting data bytes into destination (room for 57) and sends the data command's
// reply; returns their count, 0 when nothing waits.
int usbfw_Take_Data(uint8_t *destination);
// Answers the last command with 0x01 (ok) or 0x80, then clears the header and the data count.
void usbfw_Finish(int ok);
// Answers the last command with 0x20.
void usbfw_Fail();

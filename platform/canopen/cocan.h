// CAN driver interface: the frame record of the CANopen stack and the five entry points that a
// driver library ("libcanfestival_can_socket.so") exports for it, plus an optional sixth.
//
// The stack never talks to a CAN interface itself. A driver library is loaded at run time
// (codriver.h) and reached only through these entry points, so the same program runs on the board
// (the SocketCAN library) and on a development host (the virtual bus library), chosen by the
// dynamic loader's search path. Both libraries are built from platform/canopen/drivers/.
//
// Contract of the entry points (all C linkage):
// - canOpen_driver(board, node, hook) opens the bus named by board->busname ("0" selects can0 on
//   the board) and returns a handle, or null when the bus cannot be opened. node is the stack's
//   node data and is only carried; hook, when not null, is called by the receive path with every
//   frame read, before the frame is returned, without any lock held.
// - canReceive_driver(handle, frame) blocks until a frame has been read into *frame and returns 0;
//   any other value means the handle is closed or broken and ends the caller's receive loop.
// - canSend_driver(handle, frame) returns 0 when the frame went out. It may be called from several
//   threads at once, and never waits (the stack calls it with its mutex held): a frame that finds
//   the transmit queue full is lost, as with a CAN controller's transmit overflow. On the virtual
//   bus a frame goes out to every participant that can take it; one that cannot loses it alone.
// - canChangeBaudRate_driver(handle, baud) returns 0 when the bit rate was changed.
// - canClose_driver(handle) wakes a blocked canReceive_driver (which then returns non-zero) and
//   releases the bus. Later calls with the same handle fail at once and never touch freed memory,
//   so a receive thread that races the close ends cleanly.
// - canFramePending_driver(handle, taken), which a library may leave out, returns 1 when a frame
//   waits in the handle to be read, else 0, and sets *taken to the number of frames the handle's
//   receive calls have taken so far (one being read counts already). A caller that counts the
//   frames it has dispatched knows from the two whether a frame that reached the handle is not
//   dispatched yet. It never waits; 0 and *taken 0 for a closed or null handle. The stack asks it
//   before it lets an answer time-out expire (conode.h), with its mutex held.

#pragma once

#include <cstdint>

// One classic CAN frame as the stack sees it: 11-bit identifier, remote-request flag, length 0 to 8
// and the data bytes.
struct cocan_Frame_t {
    uint16_t cob_id;
    uint8_t rtr;
    uint8_t len;
    uint8_t data[8];
};
static_assert(sizeof(cocan_Frame_t) == 12, "the frame record crosses the driver boundary");

// The board record handed to canOpen_driver: bus name ("0") and bit rate text ("125K").
struct cocan_Board_t {
    const char *busname;
    const char *baudrate;
};

enum { COCAN_FLAG_RTR = 0x01 };

// Raw-frame hook: COB-ID, flags (COCAN_FLAG_RTR), data bytes and length.
typedef void (*cocan_Raw_Frame_Hook_t)(uint16_t cob_id, uint8_t flags, const uint8_t *data, int len);

extern "C" {
typedef uint8_t (*cocan_Receive_t)(void *handle, cocan_Frame_t *frame);
typedef uint8_t (*cocan_Send_t)(void *handle, const cocan_Frame_t *frame);
typedef void *(*cocan_Open_t)(cocan_Board_t *board, void *node, cocan_Raw_Frame_Hook_t hook);
typedef uint8_t (*cocan_Change_Baud_Rate_t)(void *handle, const char *baudrate);
typedef uint8_t (*cocan_Close_t)(void *handle);
typedef uint8_t (*cocan_Frame_Pending_t)(void *handle, uint32_t *taken);
}

// The library file name and the entry point names, exactly as the loader looks them up.
#define COCAN_DRIVER_LIBRARY "libcanfestival_can_socket.so"
#define COCAN_RECEIVE_NAME "canReceive_driver"
#define COCAN_SEND_NAME "canSend_driver"
#define COCAN_OPEN_NAME "canOpen_driver"
#define COCAN_CHANGE_BAUD_RATE_NAME "canChangeBaudRate_driver"
#define COCAN_CLOSE_NAME "canClose_driver"
#define COCAN_FRAME_PENDING_NAME "canFramePending_driver" // optional

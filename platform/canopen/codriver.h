// Driver glue of the CANopen stack: loads a CAN driver library at run time, opens ports on it,
// and runs one receive thread per port that hands every received frame to the node's dispatcher.
//
// The library is opened by name with lazy binding (so the dynamic loader's search path picks the
// board's SocketCAN library or the host's virtual bus library, both named COCAN_DRIVER_LIBRARY)
// and must export the five entry points of cocan.h. A port ties a driver handle to one node: the
// node sends through codriver_Send, and the port's receive thread calls canReceive_driver for the
// next frame and, while it returns 0, dispatches the frame under the stack mutex. The thread ends
// when the driver reports anything else or the port is closed.
//
// Callers: the CAN layer's bring-up, the simulator, tests. Threads: load, open and close from the
// application's thread, without the stack mutex held (open and close take it). Up to
// CODRIVER_PORTS ports at once. Nothing is persisted.
#pragma once

#include "cocan.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

struct conode_Node_t;

enum { CODRIVER_PORTS = 16 };

// The loaded library: all five entry points, or none; frame_pending when the library has it.
struct codriver_Library_t {
    void *dl;
    cocan_Receive_t receive;
    cocan_Send_t send;
    cocan_Open_t open;
    cocan_Change_Baud_Rate_t change_baud_rate;
    cocan_Close_t close;
    cocan_Frame_Pending_t frame_pending;
};

struct codriver_Port_t {
    std::atomic<uint8_t> used;
    std::atomic<uint32_t> dispatched; // frames the receive thread has dispatched (stack mutex held)
    void *handle;
    std::thread *receive_thread;
    conode_Node_t *node;
    const codriver_Library_t *library;
};

// Opens the library (a file name searched by the dynamic loader, or a path) and looks up the five
// entry points in the order receive, send, open, change bit rate, close. Returns 0; or -1 when the
// library does not open or a name is missing: the loader's error text is put into error, the
// library is closed again and *library holds no entry point. The optional canFramePending_driver
// is looked up last; a library without it loads all the same.
int codriver_Load(const char *path, codriver_Library_t *library, char *error, size_t error_size);

// Closes a library whose ports are all closed.
void codriver_Unload(codriver_Library_t *library);

// Opens a port: the first free port record, canOpen_driver(board, node, hook), then the node is
// attached to the port (sending through codriver_Send, asking codriver_Frame_Pending) and the
// receive thread starts. Null when the library has no entry points,
// no record is free, or the driver returns no handle.
codriver_Port_t *codriver_Open(const codriver_Library_t *library, cocan_Board_t *board,
                               conode_Node_t *node, cocan_Raw_Frame_Hook_t hook);

// Sends a frame through a port (the node's send function): 1 for a null port, else the driver's
// result, 0 meaning sent. Any thread.
uint8_t codriver_Send(void *port, const cocan_Frame_t *frame);

// 1 when a frame has reached the port that its receive thread has not dispatched yet: one waits
// in the driver, or the driver has handed out more frames than the thread dispatched. 0 when the
// library has no canFramePending_driver, and for a null port. Never waits. Stack mutex held (the
// receive thread counts its dispatches under it).
uint8_t codriver_Frame_Pending(void *port);

// Closes a port: the node is detached, the driver handle closed, the receive thread joined and the
// record freed. The board system never closes its port; the simulator and tests do.
void codriver_Close(codriver_Port_t *port);

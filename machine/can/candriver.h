// Driver glue of the CANopen master: the stack reaches the CAN interface through a driver library
// loaded at run time ("libcanfestival_can_socket.so", found by the dynamic loader's search path:
// the board's SocketCAN library or the host's virtual bus). Opening a port passes the node data and
// the raw-frame hook on to the driver library.
//
// The loading, the port records and the receive thread are the stack's (codriver.h); this module
// adds what the master reports about them. Called by canopen_Init on the main thread without the
// stack mutex; canDriver_Send from any thread inside the stack. Nothing is persisted.
#pragma once

#include "cocan.h"
#include "codriver.h"

struct conode_Node_t;

enum { CANDRIVER_PORTS = CODRIVER_PORTS };

typedef codriver_Port_t canDriver_Port_t;

// Opens the library with lazy binding and looks up its five entry points. On failure prints the
// loader's error text ("%s\n") on standard error, keeps no entry point and returns null.
const codriver_Library_t *canDriver_Load(const char *path);

// Takes the first free port record and opens the bus through the loaded library, passing the node
// data and the raw-frame hook; the port's receive thread then hands every frame to the stack. Null,
// with "CanOpen : Can Driver dll not loaded\n" on standard error when no library is loaded, or
// "CanOpen : Cannot open board {busname='%s',baudrate='%s'}\n" on standard output when the driver
// returns no handle.
canDriver_Port_t *canDriver_Open(cocan_Board_t *board, conode_Node_t *node, cocan_Raw_Frame_Hook_t hook);

// Sends a frame: 1 for a null port, else the driver's result (0 sent).
uint8_t canDriver_Send(canDriver_Port_t *port, const cocan_Frame_t *frame);

// What both CAN driver libraries share: a handle whose blocking receive can be woken by the close,
// and the wire checks of a received frame.
//
// A driver handle derives from codrvbase_Handle_t and reads and writes single frames; the entry
// points canReceive_driver, canSend_driver and canClose_driver are codrvbase_Receive,
// codrvbase_Send and codrvbase_Close. Each send and receive enters the handle; a receive waits until
// the socket is readable or the handle is closed; the close wakes the waiting receive and closes the
// socket once no call is inside the handle any more. A closed handle is freed only when the library is
// unloaded, so a receive thread that calls the driver again after the close gets a failure, never
// freed memory. Handles are small and a process opens few.
//
// Sends never wait (the stack sends with its mutex held): a frame that finds the transmit queue full
// is lost, as with a CAN controller's transmit overflow.
//
// Threads: one receive thread per handle, any number of senders, one closer; the handle's mutex
// guards its state. Nothing is persisted.
#pragma once

#include "cocan.h"

#include <atomic>
#include <mutex>

struct codrvbase_Handle_t {
    std::mutex mutex;
    int fd = -1;             // the bus socket
    int wake[2] = {-1, -1};  // pipe that wakes a waiting receive
    bool closed = false;
    int users = 0;           // send and receive calls inside the handle
    cocan_Raw_Frame_Hook_t hook = nullptr;
    // Frames taken off the socket by receive calls, counted before each read (and taken back when
    // the read gave none), so that a frame is always either in the socket or counted.
    std::atomic<uint32_t> taken{0};

    virtual ~codrvbase_Handle_t() = default;
    // Reads one datagram from the readable socket: 1 and a frame, 0 when it was no usable frame
    // (or nothing was there after all), -1 when the socket broke.
    virtual int read_frame(cocan_Frame_t *frame) = 0;
    // Writes a frame (checked: length 0 to 8, COB-ID up to 0x7FF) without waiting: 0 when it went
    // out. A full transmit queue loses the frame (an overrun, logged when it begins and ends).
    virtual int write_frame(const cocan_Frame_t *frame) = 0;
    // Called once, when the handle is closed and no call is inside, before the socket is closed:
    // release what the driver holds besides the socket (and stop what it runs).
    virtual void release() {}
};

// Sets the socket, the raw-frame hook and creates the wake pipe; 0, or -1 (errno set).
int codrvbase_Init(codrvbase_Handle_t *handle, int fd, cocan_Raw_Frame_Hook_t hook);

// canReceive_driver: waits for the next usable frame, calls the hook with it, returns 0; 1 when
// the handle is closed (or null) or the socket broke.
uint8_t codrvbase_Receive(codrvbase_Handle_t *handle, cocan_Frame_t *frame);

// canSend_driver: 0 when the frame went out; 1 for a closed (or null) handle or a malformed frame.
uint8_t codrvbase_Send(codrvbase_Handle_t *handle, const cocan_Frame_t *frame);

// canFramePending_driver: 1 when the socket is readable, else 0; *taken gets the frames taken so
// far. 0 and 0 for a closed (or null) handle. Never waits.
uint8_t codrvbase_Frame_Pending(codrvbase_Handle_t *handle, uint32_t *taken);

// canClose_driver: closes the handle (see above) and keeps it in the library's list until the
// library is unloaded. 1 for a null handle.
uint8_t codrvbase_Close(codrvbase_Handle_t *handle);

// The receive, send, close and frame-pending entry points of a driver library, exported by the library itself
// (the static libraries it links are kept private). A driver's canOpen_driver returns its handle
// as a codrvbase_Handle_t pointer.
#define CODRVBASE_ENTRY_POINTS                                                                     \
    extern "C" __attribute__((visibility("default"))) uint8_t canReceive_driver(                  \
        void *handle, cocan_Frame_t *frame)                                                        \
    {                                                                                              \
        return codrvbase_Receive(static_cast<codrvbase_Handle_t *>(handle), frame);                \
    }                                                                                              \
    extern "C" __attribute__((visibility("default"))) uint8_t canSend_driver(                     \
        void *handle, const cocan_Frame_t *frame)                                                  \
    {                                                                                              \
        return codrvbase_Send(static_cast<codrvbase_Handle_t *>(handle), frame);                   \
    }                                                                                              \
    extern "C" __attribute__((visibility("default"))) uint8_t canClose_driver(void *handle)       \
    {                                                                                              \
        return codrvbase_Close(static_cast<codrvbase_Handle_t *>(handle));                         \
    }                                                                                              \
    extern "C" __attribute__((visibility("default"))) uint8_t canFramePending_driver(             \
        void *handle, uint32_t *taken)                                                             \
    {                                                                                              \
        return codrvbase_Frame_Pending(static_cast<codrvbase_Handle_t *>(handle), taken);          \
    }

// 1 when a bus name is safe to use in a path or an interface name: 1 to 15 characters from
// letters, digits, '_' and '-'.
int codrvbase_Bus_Name_Valid(const char *busname);

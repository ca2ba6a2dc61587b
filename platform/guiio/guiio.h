// GUI engine IO: named channels between the machine application and the GUI engine, carrying
// events {target, event name, format text, data bytes}. This board's GUI engine is not part of the
// system; this library is our own stand-in with the operations the GUI link uses: open a channel
// by name (a sender that does not block, or a receiver that creates the channel when missing),
// encode an event into a buffer, send a buffer, receive the next buffer (blocking), decode a
// buffer, free a buffer.
//
// A channel is a SysV message queue whose key is a hash of the channel's path
// boardroot_Path("/run/guiio/<name>"), so that every board root (every test) has channels of its
// own. Queues are created owner-only (0600): no other local user can read or inject events. No
// state besides the queues themselves; callable from any thread (each call is one system call on
// the queue). Queues outlive the processes: guiio_Remove deletes one.
#pragma once

#include <cstddef>
#include <cstdint>

enum guiio_Mode_t {
    GUIIO_SEND_NONBLOCK, // sender; fails when the channel does not exist; a full channel fails the send
    GUIIO_RECEIVE,       // receiver; creates the channel when missing
};

struct guiio_Channel_t;

// An encoded event: its bytes and their number.
struct guiio_Buffer_t {
    uint8_t *bytes;
    size_t size;
};

// A decoded event: pointers into the buffer it was decoded from (valid until that buffer is freed).
struct guiio_Event_t {
    const char *target;
    const char *name;
    const char *format;
    const uint8_t *data;
    size_t data_size;
};

// The largest encoded event a channel carries.
enum { GUIIO_MAX_EVENT = 4096 };

guiio_Channel_t *guiio_Open(const char *name, guiio_Mode_t mode); // nullptr on failure (errno set)
void guiio_Close(guiio_Channel_t *channel);
// Deletes the channel's queue (tests, the fake GUI's clean-up); 0, or -1 when there was none.
int guiio_Remove(const char *name);
// The permission bits of the channel's queue, -1 when there is none.
int guiio_Permissions(const char *name);

// nullptr when the strings and data do not fit GUIIO_MAX_EVENT.
guiio_Buffer_t *guiio_Encode(const char *target, const char *name, const char *format, const void *data,
                             size_t data_size);
// 0 sent, -1 failed (channel full for a non-blocking sender, channel gone).
int guiio_Send(guiio_Channel_t *channel, const guiio_Buffer_t *buffer);
// Waits for the next event: its size (> 0) with *buffer set, or -1 with errno set.
int guiio_Receive(guiio_Channel_t *channel, guiio_Buffer_t **buffer);
// 0 and the fields, or -1 for a buffer that is not a well-formed event.
int guiio_Decode(const guiio_Buffer_t *buffer, guiio_Event_t *event);
void guiio_Free(guiio_Buffer_t *buffer);

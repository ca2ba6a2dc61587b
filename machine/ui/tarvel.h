// GUI link: the messages between the machine application and the GUI engine of the colour
// display, over the engine's two channels "tarvel_OUT" (to the GUI) and "tarvel_IN" (from it),
// each message one event "tarvel_message" addressed to "Application".
//
// tarvel_Init (start-up, main thread, through gui_Events_Init) restarts the engine (ends the
// board's running engine, blanks the frame buffer, starts the engine's script in the background:
// the same steps as the GUI installer's, which calls them here), connects the
// outbound channel, sets up the receive queues and starts the receive thread, which queues each
// received message's header in the INFO ring (6 headers) and its data in the DATA ring (4096
// bytes). Tarvel_Task (task slot 13, main thread) drains the rings and calls each message's
// handler from the handler list. The GUI link mutex orders the receive thread and Tarvel_Task
// (each ring also takes its own mutex inside); handlers run with the link mutex held and may send
// but must not wait for received messages. Senders (any thread) take no lock. The handler list
// has no lock: registrations after start-up only replace the handler of a listed id. Stores the
// GUI application's version in ColorLCD/GUIVersion.
#pragma once

#include "cblist.h"

#include <cstddef>
#include <cstdint>

struct guiio_Buffer_t;

// One message: id, number of data bytes, the bytes.
struct tarvel_Msg_t {
    uint16_t id;
    uint16_t len;
    uint8_t *data;
};

// The operator user record (in memory); tarvel_Send_User_Record lays it out for the channel.
struct tarvel_User_Record_t {
    uint64_t uuid;
    uint32_t userid;
    char name[16];
    char language[8];
    int32_t type;
    uint8_t presets;
    uint8_t flags;
};

enum {
    TARVEL_MAX_DATA = 68,    // data bytes of an outbound message
    TARVEL_DATA_RING = 4096, // data bytes queued between two runs of Tarvel_Task
    TARVEL_INFO_RING = 6,    // messages queued between two runs
};

// Engine restart and channel set-up; a later call only clears the inbound-connected and
// message-received flags.
void tarvel_Init();

// The GUI engine: its start script (outside this system), its processes' command name and the
// frame buffer it draws on (board paths).
constexpr const char *TARVEL_ENGINE_START = "/opt/vrd/crank.sh";
constexpr const char *TARVEL_ENGINE_NAME = "sbengine";
constexpr const char *TARVEL_FRAME_BUFFER = "/dev/fb0";

// Sends SIGKILL to each board process named like the GUI engine, by its pid, and only while that
// pid is still a process whose program lies under the board root (boardproc.h), checked again
// through a pid descriptor taken before the check, so a pid that a host process took over in the
// meantime is never signalled; never a process found by its name alone. Returns how many.
int tarvel_Engine_Stop();
// Writes zeros over the frame buffer (a board path) up to its size (a regular file's size, or
// until the device takes no more); never follows a link. 0, or -1 when it cannot be opened.
int tarvel_Frame_Buffer_Clear();

// Adds or replaces the handler of a message id; a handler receives a pointer to the received
// tarvel_Msg_t. The list is created with the first registration.
void tarvel_Register(uint16_t id, cblist_Handler_t handler);
// 1 and the handler of the id, or 0 when none is registered.
int tarvel_Handler_Find(uint16_t id, cblist_Handler_t *handler);

// 1 when the message was handed to the outbound channel; 0 without a channel, when the send failed
// or when the message has more than TARVEL_MAX_DATA bytes (refused with a log line).
int tarvel_Send(const tarvel_Msg_t *message);
int tarvel_Send_Value(uint16_t id, uint32_t value); // {id, 4, value little-endian}
int tarvel_Send_Bytes(uint16_t id, const void *bytes, uint16_t len);
int tarvel_Send_User_Record(uint16_t id, uint16_t command, const tarvel_User_Record_t *record);

int tarvel_Is_Ready();           // initialised and the inbound channel connected
int tarvel_Message_Received();   // a "tarvel_message" event came in since tarvel_Init
void Tarvel_Task();              // task slot 13: dispatches the queued messages
void tarvel_GUI_Version();       // reads and stores the GUI application's version
int tarvel_Queued();             // messages waiting for Tarvel_Task (service console, tests)

// The receive thread's step for one buffer taken from "tarvel_IN": a well-formed "tarvel_message"
// event is queued for Tarvel_Task, or dropped whole with a log line; anything else is ignored.
// Takes the link mutex; after tarvel_Init.
void tarvel_Receive(const guiio_Buffer_t *buffer);

// Tests: stops the receive thread, closes both channels and forgets the link's state (the
// handler list stays). The process itself never stops the link.
void tarvel_Shutdown();

// GUI events: the handlers of what the colour display's GUI application sends on its own
// (commands, the GUI fault flag, operator log-in and log-out, the user record) and the start-up
// of the GUI link with the first messages the GUI expects.
//
// gui_Events_Init runs once at start-up on the main thread, only when ColorLCD/Installed is true;
// it may block for about 82 s (outbound channel) plus 60 s (first message from the GUI). The
// handlers run on the main thread from Tarvel_Task with the GUI link mutex held; they send but
// never wait for received messages. The operator id has a lock of its own: the impact event reads
// it from the application thread.
#pragma once

#include <cstddef>
#include <cstdint>

enum {
    GUI_MSG_COMMAND = 0x8000,
    GUI_MSG_FAULT_FLAG = 0x800B,
    GUI_MSG_USER_RECORD = 0x8018,
    GUI_MSG_LOGIN = 0x8100,
    GUI_MSG_LOGOUT = 0x8101,
    GUI_MSG_IDENTITY = 0x1001,     // identity and versions, 63 bytes
    GUI_MSG_PACK_ONLINE = 83,      // battery pack online (0 or 1)
    GUI_MSG_SELF_PROPEL = 42,      // SelfPropel/Installed, once at start-up
    GUI_MSG_LANGUAGE = 43,         // operator language as a user record, once at start-up
    GUI_IDENTITY_LEN = 63,
    GUI_FAULT_CODE = 0x2000,       // raised while the GUI reports a fault of its own
    GUI_COMMAND_MANUAL_MODE = 2,   // command value: the technician asks for manual mode
};

// Commands (0x8000) that suspend the scrub system or let it run again.
enum : uint16_t {
    GUI_COMMAND_RESUME = 0xFFFE,
    GUI_COMMAND_RESUME_ONE_STEP = 13,
    GUI_COMMAND_SUSPEND = 0xFFFD,
};

// Link start-up, handler registration, wait for the GUI, language and self-propel messages.
void gui_Events_Init();

// Handlers (tarvel_ handler signature: a pointer to the received tarvel_Msg_t).
void gui_Command_Event(void *message);
void gui_Login_Event(void *message);
void gui_Logout_Event(void *message);
void gui_User_Record_Event(void *message);

// The logged-in operator's id as text (at most size - 1 characters, size capped at 256); empty
// when nobody is logged in.
void gui_Operator_ID(char *buffer, size_t size);

// Lays out the identity message (0x1001) into out (GUI_IDENTITY_LEN bytes): the board's software
// and hardware versions (5 characters each), the battery profile, the serial number and the
// battery pack's software and hardware versions (6 characters each).
void gui_Identity_Build(uint8_t *out);

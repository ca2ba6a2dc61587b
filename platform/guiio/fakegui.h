// The fake GUI's message handling, apart from its program so that tests can use it: the events
// the GUI sends (buttons, commands, the GUI fault flag, login, logout) and the printed form of
// every event it receives. Pure functions, no state.
#pragma once

#include "guiio.h"

#include <cstdint>
#include <string>
#include <vector>

// The data of a "tarvel_message" event: id, length, bytes (little-endian).
std::vector<uint8_t> fakegui_Message(uint16_t id, const std::vector<uint8_t> &bytes);

// The message of one command line action ("button 32769", "command 13", "fault 1",
// "login Ann 42", "login Ann", "logout"); empty for an unknown or malformed action.
std::vector<uint8_t> fakegui_Action(const std::vector<std::string> &words);

// One line for a received event: "msg id=0x003D len=4 bytes=02 00 00 00 | id=61 len=4 b1=2 ..."
// (the fields decoded by the event's format), or "event <name> to <target>" for other events.
std::string fakegui_Describe(const guiio_Event_t &event);

// One AT command of the modem queries, with the wait for a modem reset.
//
// The port answers -2 while the network manager holds it for a modem reset: the query then logs
// the command's resetting message, waits 20 s (through the clock seam) and sends the command once
// more; a second failure logs the after-wait message. Any other failure logs the failed message.
// The messages of each command live once, in the table in modem_exchange.cpp.
//
// Runs on the caller's thread and blocks it for the exchange (and the 20 s wait); no state.
#pragma once

#include "interfaces.h"

#include <string>
#include <vector>

// The command's reply in reply and 0, or -1 after the log line. A command without messages in the
// table is sent once with the same rules and generic texts.
int modem_exchange(AT_Drv_Iface *at, const std::string &command, std::string &reply);

// The text from position start up to the first carriage return after it (or the end): the
// modem's replies are read by fixed offsets.
std::string modem_line_from(const std::string &reply, size_t start);

// The integer at the start of text as atoi reads it: leading blanks skipped, an optional sign,
// digits up to the first other character; 0 when there are none (no exception, no overflow: the
// value is clamped to int).
int modem_leading_int(const std::string &text);

// The whole token as an integer: blanks and line breaks around it, an optional sign, digits and
// nothing else, within int; false (value unchanged) for anything else.
bool modem_int(const std::string &text, int &value);

// Splits text at every comma; line breaks stay inside the tokens.
std::vector<std::string> modem_split(const std::string &text);

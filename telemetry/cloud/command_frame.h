// The frame every cloud command handler shares: reading the command message, answering one that
// does not parse, and making a reply whose text always fits the hub's message limit.
//
// command_frame_parse reads the whole message as one JSON value with the strict parser (nothing
// may follow it); on an error it logs the handler's own line ("Exception when trying to parse
// <handler> command payload <...>. Id: %d, At byte: %lu, Message: %s") and gives the FAILURE reply
// with PARSE_FAIL quoting the message and the parser's error, with no UUID.
// command_response_fitted makes the reply as make_command_response does, with bytes that are not
// UTF-8 replaced, and cuts the text (marking the cut) when the published reply would reach the
// hub's body limit, so that the final reply still goes out.
//
// Callers: the handlers, on the command worker thread. No state, no locks.
#pragma once

#include "get_timestamp.h"

#include <nlohmann/json.hpp>
#include <string>

// 0 with the parsed document; -1 with the parse failure's reply in reply.
int command_frame_parse(Timestamp_Holder *timestamp, const std::string &message, const char *handler,
                        nlohmann::json &document, std::string &reply);

// The "metadata"/"message_UUID" string of a parsed command, or "".
std::string command_frame_uuid(const nlohmann::json &document);

// The text with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string command_text_utf8(const std::string &bytes);

// What ends a text that had to be cut.
extern const char *const COMMAND_TEXT_CUT_MARK;

// The size of the message body that publishing the reply makes (uncompressed).
size_t command_reply_body_size(const std::string &reply);

// make_command_response with the text made UTF-8 and, when needed, cut to fit the body limit.
std::string command_response_fitted(Timestamp_Holder *timestamp, int status, int detail, const std::string &text,
                                    const std::string &uuid);

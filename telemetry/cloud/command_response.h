// Replies to cloud commands and the persisted form of the command queue.
//
// make_command_response builds the reply document the cloud reads: compact JSON with the members
// "StatusCode", "StatusDetail", "StatusDetailCode", "message", "message_timestamp", "metadata"
// ({"message_UUID": the UUID or null}) and "status", in that order, with the names and messages
// of the command status vocabularies. work_queue_to_json and work_queue_from_json convert the
// command queue (document texts, oldest first) to and from the JSON array stored under
// "cmd_state". Callers: the command intake, the worker and the handlers, on their threads; no
// state, no locks. Failures are logged at error priority.
#pragma once

#include "get_timestamp.h"

#include <string>
#include <vector>

std::string make_command_response(Timestamp_Holder *timestamp, int status, int detail, const std::string &text,
                                  const std::string &message_uuid);

// A compact JSON array of the documents in order; a document that does not parse is logged and
// ends the array there.
std::string work_queue_to_json(const std::vector<std::string> &queue);
// The array's elements as compact JSON texts; 0, or -1 with an empty queue (logged) when the text
// is not a JSON array.
int work_queue_from_json(const std::string &text, std::vector<std::string> &queue);

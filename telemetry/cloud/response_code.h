// Cloud response codes (Zenlo_Response_Code): a numeric code with a readable text for the states
// of a cloud job, an unsupported status, a rejected shadow update and the failures met while
// processing a firmware job document and its package.
//
// The rows live once, in response_code.def; response_code_messages is the ordered map built from
// them on first use and constant afterwards. response_code_message returns a new text: the code's
// text, or "Unknown Zenlo_Response_Code: " followed by the code in decimal. Nothing is logged and
// nothing throws; any thread calls it without a lock. Nothing is persisted.
#pragma once

#include <cstdint>
#include <map>
#include <string>

const std::map<int32_t, std::string> &response_code_messages();

std::string response_code_message(int32_t code);

#include "response_code.h"

const std::map<int32_t, std::string> &response_code_messages()
{
    static const std::map<int32_t, std::string> messages = {
#define RESPONSE_CODE(code, text) {code, text},
#include "response_code.def"
    };
    return messages;
}

std::string response_code_message(int32_t code)
{
    const std::map<int32_t, std::string> &messages = response_code_messages();
    auto found = messages.find(code);
    if (found == messages.end()) {
        return "Unknown Zenlo_Response_Code: " + std::to_string(code);
    }
    return found->second;
}

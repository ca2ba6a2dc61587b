// Compact JSON text of a document built from what the modem or a scan printed: members in ascending
// order, no blanks, and bytes that are not UTF-8 replaced (U+FFFD) instead of thrown on, so a
// modem's garbage never ends the agent.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

inline std::string json_text(const nlohmann::json &document)
{
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// What the JSON parser's refusals say, for log lines and replies.
//
// nlohmann::json::parse refuses a text with a parse_error (a syntax error, at a byte) or, for
// well-formed text holding a number beyond a double's range, with an out_of_range error (406) that
// is no parse_error. Code that parses outside text catches nlohmann::json::exception, so that
// neither refusal ends the agent, and reads the byte here. No state.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>

// The byte a syntax error names; 0 for the parser's other refusals.
inline std::size_t json_error_byte(const nlohmann::json::exception &error)
{
    const auto *syntax = dynamic_cast<const nlohmann::json::parse_error *>(&error);
    return syntax != nullptr ? syntax->byte : 0;
}

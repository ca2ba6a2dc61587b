// What the two web-service clients (WS_Parameters, WS_Images) share: the fixed patterns that they
// check their inputs against before anything goes on the wire, and the try loop of a request.
//
// Patterns: the failure logs print the pattern texts below.
// The checks accept exactly the texts that the patterns' regular expressions (ECMAScript, matched
// against the whole text) accept, but walk the text once instead of through a recursive regular
// expression matcher, whose stack use grows with the text: a value of some 100 kB from a cloud
// document would otherwise overflow the calling thread's stack.
//
// Try loop: up to 5 tries of one transport request, the back-off reset first and a wait of its next
// delay after every failure (the fifth too), through the clock seam's sleep, which resumes after a
// signal. It blocks its caller for the whole loop; no lock, no state of its own.
#pragma once

#include "interfaces.h"

#include <functional>
#include <string>

// One or more segments, each "/" followed by one or more letters, digits, "-" or "_".
extern const char *const ws_path_pattern;
// Letters, digits, "{", "}", "_", space, ".", ",", ":", double quote, "-" and "/"; empty too.
extern const char *const ws_value_pattern;
// One or more letters, digits, "_", "-", "/" and ".", without a ".." segment.
extern const char *const ws_file_name_pattern;

bool ws_path_matches(const std::string &text);
bool ws_value_matches(const std::string &text);
bool ws_file_name_matches(const std::string &text);

enum { WS_TRIES = 5 };

// Runs attempt (which fills reply, emptied before each try) until it returns 0 or WS_TRIES tries
// failed; failed(result, reply, tries left) is called after each failed try, before its wait.
// Returns the last attempt's result.
int ws_try(Backoff_Iface *backoff, std::string &reply, const std::function<int(std::string &)> &attempt,
           const std::function<void(int, const std::string &, int)> &failed);

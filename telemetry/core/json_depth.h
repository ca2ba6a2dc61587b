// The nesting limit of JSON that comes from outside the agent (the cloud's commands and twin
// documents, and what is masked before it is reported).
//
// The JSON library parses, copies, compares and prints a document by recursion, one stack frame or
// more per level: a document nested a hundred thousand levels deep, a few hundred kilobytes of
// brackets, would end the agent with a stack overflow. json_depth_within looks at the text alone,
// in one pass and without recursion, before anything parses it. Pure functions, for any thread.
#pragma once

#include <cstddef>
#include <string>

// The deepest nesting of objects and arrays taken from outside (the top level counts as 1).
enum : size_t { JSON_DEPTH_LIMIT = 64 };

// True when no object or array of the text lies deeper than the limit (brackets inside strings do
// not count). A text that is not JSON at all may pass: the parser then refuses it.
bool json_depth_within(const std::string &text, size_t limit = JSON_DEPTH_LIMIT);

// The reason given to the cloud for a document nested too deeply.
std::string json_depth_refusal(size_t limit = JSON_DEPTH_LIMIT);

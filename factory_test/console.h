// Console input and the end of the factory test tool.
//
// The tool talks to the operator on standard input and output only. Every line it reads comes
// through read_input_line, which ends the program when the input has ended or failed, so no menu
// or prompt can spin on a dead stream: end of input is a normal end (status 0, as if the operator
// had typed Q), a failed stream ends with status 1. Single-threaded, like the whole tool.
#pragma once

#include <string>

// Flushes standard output and ends the process with the status.
[[noreturn]] void end_program(int status);

// One line of standard input without its line end. Does not return when the input has ended
// (end_program(0)) or failed (end_program(1)).
std::string read_input_line();

// Asks for a whole number: prints the prompt (flushed) and reads a line; a line that does not start
// with a decimal integer (white space before it and anything after it are allowed) is refused with
// "Please enter a number" and the question is asked again.
long read_number(const std::string &prompt);

// Board access of the factory test tool: sysfs and device files, the GPIO read of its start-up and
// menus, and the outside programs it runs.
//
// Every path is a board path, resolved through the board root. A file is written by opening the
// existing file for writing (truncating; never created: a sysfs attribute or device that is not
// there is skipped), writing the text and closing it. Outside programs (clear, killall, the
// agent's init script, curl, the touch-screen tools) run through the command runner as argument
// vectors and are waited for; their exit status is not looked at. Single-threaded.
#pragma once

#include <string>
#include <vector>

// Writes the text to an existing board file; false when it does not open or the write fails.
bool write_board_file(const std::string &board_path, const std::string &text);

// Reads a decimal integer from the start of a board file (white space before it allowed); false
// when the file does not open or holds no number.
bool read_board_int(const std::string &board_path, long *value);

// The value of sysfs GPIO number after making it an input (unexport, export, direction "in"); 0
// when the value cannot be read.
int read_gpio(int gpio);

// Runs a program with the tool's own standard output and error (flushed first).
void run_command(const std::vector<std::string> &argv);

// Runs a program with its standard output and error thrown away.
void run_command_quietly(const std::vector<std::string> &argv);

// Board access of the factory test tool: sysfs and device files, the GPIO read of its start-up and
// menus, the outside programs it runs and the waits of its link tests.
//
// Every path is a board path, resolved through the board root. A file is written by opening the
// existing file for writing (truncating; never created: a sysfs attribute or device that is not
// there is skipped), writing the text and closing it. Outside programs (clear, killall, the
// agent's init script, curl, the touch-screen tools, ip, modprobe, i2cget ...) run through the
// command runner as argument vectors and are waited for; only the flash and secure-element tests
// look at what they give back. Waits for a device go through the clock seam's fake clock in
// tests. Single-threaded.
#pragma once

#include <string>
#include <vector>

// Writes the text to an existing board file; false when it does not open or the write fails, with
// *failure (when given) saying so: "cannot write <board path>: <the system's text>".
bool write_board_file(const std::string &board_path, const std::string &text, std::string *failure = nullptr);

// Reads a decimal integer from the start of a board file (white space before it allowed); false
// when the file does not open or holds no number, with *failure (when given) saying so: "cannot
// read <board path>: <the system's text>" or "<board path> holds no number".
bool read_board_int(const std::string &board_path, long *value, std::string *failure = nullptr);

// Reads the first line of a board file, without its line end; false when the file does not open or
// gives no line, with *failure (when given) saying so: "cannot read <board path>: <the system's
// text>" or "<board path> is empty".
bool read_board_line(const std::string &board_path, std::string *line, std::string *failure = nullptr);

// A test's failure line where its own texts have no word for it: "<label>=FAILED: <reason>".
void print_failed(const std::string &label, const std::string &reason);

// What a program's exit status from cmd_Run means for a failure line: "could not start <program>"
// or "<program> ended with status <n>"; "" for status 0.
std::string command_failure(const std::string &program, int status);

// Makes sysfs GPIO number an input (unexport, export, direction "in"; each skipped when its file
// does not open) and reads its value; false when the value cannot be read, with *failure as
// read_board_int gives it.
bool read_gpio_input(int gpio, long *value, std::string *failure = nullptr);

// The value of sysfs GPIO number after making it an input; 0 when the value cannot be read.
int read_gpio(int gpio);

// Runs a program with the tool's own standard output and error (flushed first), ended at the time
// limit when one is given; its exit status as cmd_Run gives it.
int run_command(const std::vector<std::string> &argv, int timeout_ms = 0);

// Runs a program with its standard output and error thrown away; its exit status as cmd_Run gives
// it (CMD_NOT_STARTED when it did not run).
int run_command_quietly(const std::vector<std::string> &argv);

// Runs a program with its standard output caught in the output (its standard error is the tool's);
// its exit status as cmd_Run gives it.
int run_command_reading(const std::vector<std::string> &argv, std::string *output);

// Runs a program with its standard output and error both caught in the output (a shell's "2>&1"
// into a pipe; the first MiB is kept) and waits for its end; its exit status as cmd_Run gives it
// (CMD_NOT_STARTED when it did not run, the output then empty).
int run_command_output(const std::vector<std::string> &argv, std::string *output);

// Runs a program with a time limit, its standard output caught in *output and its standard error
// in *errors (each up to CMD_OUTPUT_MAX; the error text through a memory file, so a chatty tool
// never blocks on it); its exit status as cmd_Run gives it (CMD_NOT_STARTED, the texts then
// empty, when it did not run; CMD_TIMED_OUT when it was ended at the limit).
int run_command_limited(const std::vector<std::string> &argv, int timeout_ms, std::string *output,
                        std::string *errors);

// A tool's first line that says something, for a failure line: control characters and bytes
// outside ASCII shown as "?",
// at most 160 characters, in double quotes; "nothing" for a text without one.
std::string printable_line(const std::string &text);

// Why a tool run by run_command_limited failed, "" when it ended with status 0: command_failure's
// text, and the tool's first error line (or its first output line when it printed no error) after
// a colon.
std::string tool_failure(const std::string &program, int status, const std::string &output,
                         const std::string &errors);

// Waits at most timeout_ms until the descriptor is readable (data, its end or an error waiting to
// be read): 1 readable, 0 nothing came, -1 the wait failed (no such descriptor). On the fake clock
// nothing is waited for: what is readable at once counts, otherwise the fake clock moves on by the
// whole time and nothing came.
int wait_readable(int fd, int timeout_ms);

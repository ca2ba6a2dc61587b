// Board access of the factory test tool: sysfs and device files, the GPIO read of its start-up and
// menus, the outside programs it runs and the waits of its link tests.
//
// Every path is a board path, resolved through the board root. A file is written by opening the
// existing file for writing (truncating; never created: a sysfs attribute or device that is not
// there is skipped), writing the text and closing it. Outside programs (clear, killall, the
// agent's init script, curl, the touch-screen tools, ip, modprobe, i2cget ...) run through the
// command runner as argument vectors, each in a process group of its own and each with a time
// limit (TOOL_LIMIT_S, the touch-screen tools OPERATOR_WAIT_S): past it the program and
// whatever it started get SIGTERM, then SIGKILL, and are reaped, so that no tool that hangs (an
// i2cget on a stuck bus) can hold the console. Only some tests look at what a program gives back.
// Waits for a device go through the clock seam's fake clock in tests (a program's time limit is
// read there too). Single-threaded.
#pragma once

#include <string>
#include <vector>

// How long an outside program may run, in seconds: far more than any tool of the tests needs on a
// working board (a module loaded with its firmware, a flash sector erased), and short enough that
// a hung one costs the line little.
const int TOOL_LIMIT_S = 10;
// Every wait for a person, in seconds: the touch-screen tools (five touches for a calibration, the
// Quit button for the test) and the membrane key test. A dead panel or keypad would never end them;
// at this limit they end with a failure and the menu comes back.
const int OPERATOR_WAIT_S = 120;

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

// What a program's exit status from cmd_Run means for a failure line: "could not start <program>",
// "<program>: no answer within <limit> s" (CMD_TIMED_OUT, the program ended at its limit) or
// "<program> ended with status <n>"; "" for status 0.
std::string command_failure(const std::string &program, int status, int limit_s = TOOL_LIMIT_S);

// Makes sysfs GPIO number an input (unexport, export, direction "in"; each skipped when its file
// does not open) and reads its value; false when the value cannot be read, with *failure as
// read_board_int gives it.
bool read_gpio_input(int gpio, long *value, std::string *failure = nullptr);

// The value of sysfs GPIO number after making it an input; 0 when the value cannot be read.
int read_gpio(int gpio);

// Each of these runs a program in a process group of its own and waits for its end, at most
// limit_s seconds (then the group is ended: CMD_TIMED_OUT); its exit status as cmd_Run gives it
// (CMD_NOT_STARTED when it did not run, the texts caught then empty).

// With the tool's own standard output and error (flushed first).
int run_command(const std::vector<std::string> &argv, int limit_s = TOOL_LIMIT_S);

// With its standard output and error thrown away.
int run_command_quietly(const std::vector<std::string> &argv, int limit_s = TOOL_LIMIT_S);
// The same with its limit in milliseconds (more than 0), for a wait that hands out what is left of
// its own time.
int run_command_quietly_ms(const std::vector<std::string> &argv, int limit_ms);

// With its standard output and error both caught in the output, in the order written (a shell's
// "2>&1" into a pipe; the first CMD_OUTPUT_MAX bytes are kept).
int run_command_output(const std::vector<std::string> &argv, std::string *output, int limit_s = TOOL_LIMIT_S);

// With its standard output caught in *output and its standard error in *errors, both read while it
// runs (a chatty tool never blocks on either) and each kept up to CMD_OUTPUT_MAX: a tool that
// writes more to either is ended by SIGPIPE (cmd_Run_Group_Apart), never held whole.
int run_command_limited(const std::vector<std::string> &argv, std::string *output, std::string *errors,
                        int limit_s = TOOL_LIMIT_S);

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

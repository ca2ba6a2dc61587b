// The diagnostic cloud commands DIR_STAT, NET_STAT and PS_STAT, and SWITCH_ENDPOINT (members of
// Cmd_Topic, declared in command_table.h).
//
// A diagnostic command answers with text: for each of its lines a header, then the standard
// output of one program run as an argument vector through the command runner (never a shell; the
// error output stays out, exit statuses are not examined), collected in memory, board paths under
// the board root. The reply is SUCCESS with detail NONE and that text (cut to the hub's message
// limit when needed). NET_STAT pings its two targets (settings of the agent in the endpoint
// configuration file, "net_stat_ping_host" and "net_stat_ping_address") only when each is a host
// name or a dotted IPv4 address; another value is logged and its lines left out.
//
// Callers: the command worker thread, one command at a time. No state, no locks; each program is
// given at most DIAGNOSTIC_PROGRAM_TIMEOUT_MS.
#pragma once

#include <string>
#include <vector>

enum : int { DIAGNOSTIC_PROGRAM_TIMEOUT_MS = 30000 };

struct Diagnostic_Line {
    std::string header;            // written before the program's output, with a newline after it
    std::vector<std::string> argv; // the program and its arguments
};

// The lines of each command, in order.
std::vector<Diagnostic_Line> dir_stat_lines();
std::vector<Diagnostic_Line> net_stat_lines(const std::string &ping_host, const std::string &ping_address);
std::vector<Diagnostic_Line> ps_stat_lines();

// Runs the lines in order and returns the headers and outputs run together.
std::string diagnostic_collect(const std::vector<Diagnostic_Line> &lines);

// True for a host name (labels of letters, digits and inner hyphens, at most 253 characters) or a
// dotted IPv4 address; never for a text that starts with "-".
bool net_stat_target_usable(const std::string &target);

// The agent's commands that need root (the cellular link's pon and poff, modules, routes, the
// wifi radio's tools, the modem's multiplexer, GPIO ownership): run through sudo, never through a
// shell, each within a time limit. A command still running at its limit is ended (cmdrun.h: a
// SIGTERM first, which sudo passes on to the root command, then a SIGKILL) with the error line
// "Command <program> did not end within <n> ms: ended", so that a hung tool never holds the
// network manager's thread for good.
//
// Callable from any thread; no state.
#pragma once

#include <string>
#include <vector>

// The limits of the agent's root commands.
enum : int {
    SUDO_COMMAND_LIMIT_MS = 10000, // a module, a route, an address, a setting, an owner
    SUDO_SCRIPT_LIMIT_MS = 30000,  // an init script's restart or stop, the PPP link's start, a lease's release
    SUDO_DHCP_LIMIT_MS = 120000,   // dhclient, which waits for a lease before it goes on in the background
};

// "sudo <argv...>" within the limit: cmd_Run's result.
int sudo_Run(const std::vector<std::string> &argv, int limit_ms);

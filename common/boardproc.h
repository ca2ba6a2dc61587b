// The board's processes: whether a process of this machine is one of the board's, and which of the
// board's processes carry a name.
//
// On the board (no board root) every process is the board's. Under a board root (tests and host
// runs) the kernel's process table is the host's, shared with everything else that runs on it: a
// process is the board's only when its executable (/proc/<pid>/exe) lies under the board root.
// So a pid file or a name that a board program reads can never lead it to signal a host process
// (a host program that happens to be called "sbengine", a pid that a stale file names). A board
// folder has no process table of its own: the kernel's /proc is read directly, never through the
// board root, and only read.
//
// Callers: the machine application's change notification and agent supervision (the agent's pid),
// the GUI engine's stop (by name) and the factory test tool's stop of the machine application. Any
// thread; no state, no lock.
#pragma once

#include <string>
#include <vector>

enum boardproc_Kind {
    BOARDPROC_GONE,    // no such process
    BOARDPROC_FOREIGN, // a process whose program lies outside the board root (or cannot be told)
    BOARDPROC_BOARD,   // one of the board's processes
};

// What the pid is to the board; a board process's command name (/proc/<pid>/comm without its line
// end) into *name when given.
boardproc_Kind boardproc_Check(int pid, std::string *name = nullptr);

// Whether the process runs the program file at the host path: its executable (/proc/<pid>/exe) is
// that very file (same device and inode), not a file of that name put there since. What the kernel
// names its executable (" (deleted)" at the end for a file replaced since it started) into
// *program when given, "" when it cannot be read.
bool boardproc_Runs_File(int pid, const std::string &host_path, std::string *program = nullptr);

// The board's processes with that command name, in the order the kernel lists them.
std::vector<int> boardproc_Find(const std::string &name);

// Image installers: the apply routine of each image of the image manager (imgmgr.h), started by
// IMGMgr_Task in a thread of its own with the image's name once the image is "applying" on the
// charger. Each routine installs the image's staged file and ends by setting the image's status:
// "pending keycycle" when the new software takes effect at the next start, "ok" when it already
// runs, "error" on failure (logged). All return 0.
//
// Every routine works on a private copy of the staged file: the file is opened without following
// links, must still be the regular file that was posted inside "/tmp/fotaStage"
// (imgmgr_Staged_File_Open), and is copied into a folder that only this program writes
// ("/tmp/imgmgr.XXXXXX", mode 0700); the agent's smoke test, the installation and the extraction act
// on that copy, which is removed at the end. The staged file itself is never changed or removed.
//
// Nothing is written into a final name: the machine application ("/tmp/Kestrin.new") and the agent
// ("/opt/vrd/corvatel") are written into a temporary name beside it, synced and renamed over it,
// the folder synced (instfile.h); the GUI is extracted into a new folder beside
// "/opt/vrd/Velloscreen.new", synced and exchanged with it in one step. So a power cut or a killed
// process leaves the old program or the whole new one in every place. A root file system that
// cannot be made read-only again fails the installation ("couldn't remount / ro, running rw").
// The agent's candidate is smoke-tested as the agent's user (imgmgr_Agent_User), never as this
// program's; the machine application's new program is run with "-v" before it is put in place
// ("Kestrin smoke test fail: <why>", error). Every outside program has a time limit; the modem's script runs in a process group of
// its own, ended whole at its limit, and whatever it does the agent's supervision is resumed and
// the agent started again.
//
// The agent's own installation pauses its supervision from before the stop to the end, on every
// road, and never longer than the installation's time limit: the deadlines of its threads are
// suspended, and a dead agent is not restarted (a restart already in flight is awaited first), so
// that nothing starts the old program while the new one is put in place. The old agent must have
// ended before the new program takes its place, and the image is "ok" only once the pid file names
// a process that runs the installed program itself (its /proc/<pid>/exe); else "error" with why
// ("the new agent does not run: ...").
//
// Outside programs are started with an argument vector through the command runner, never through a
// shell; every board path among the arguments is resolved under the board root. The GUI engine is
// stopped and the screen blanked by the GUI link's own steps (tarvel.h: the board's engine
// processes by their pids, zeros over the frame buffer), in this program's own code. A newly installed agent's version
// ("/opt/vrd/corvatel -v") goes into Telemetry/CorvatelVersion and the image's version; the system
// information, a room above this one, reads it through the reader that main sets at start
// (imgmgr_Agent_Version_Reader_Set).
//
// Threads: each routine runs alone on its apply thread (the manager applies one image at a time),
// beside the rest of the program; the node routines share the SDO queue with all other CAN
// traffic, the modem and agent routines suspend the agent's watchdog while they run. No lock of its
// own.
// Persists what it installs: the board's other root file system slot, "/tmp/Kestrin.new",
// "/opt/vrd/corvatel", "/opt/vrd/Velloscreen.new".
#pragma once

#include "boot.h"
#include "tarvel.h"

#include <cstdint>
#include <cstdio>

// Reads the running agent's version; the text stays valid until the next call.
typedef const char *(*imgmgr_Version_Reader_t)();

// Sets the reader of the agent's version, before the image manager's task runs (main: the system
// information's sysmgr_Corvatel_Version). Without one, an installed agent's version is not read:
// Telemetry/CorvatelVersion and the image keep theirs, and "no reader of the agent's version,
// version kept" is logged (error).
void imgmgr_Agent_Version_Reader_Set(imgmgr_Version_Reader_t reader);

// Start-up (imgmgr_Init), before any installer runs: removes what installations cut short left
// beside their destinations on the root file system: the agent's temporary program files
// "/opt/vrd/.corvatel.XXXXXX" and the GUI's extraction folders "/opt/vrd/.Velloscreen.new.XXXXXX"
// ("removed %s of an installation cut short", info). The root file system is made writable for it
// only when there is something to remove, and read-only again after.
void imgmgr_Apply_Leftovers_Remove();

int imgmgr_Apply_Rootfs(const char *name);
int imgmgr_Apply_Machine_App(const char *name);
int imgmgr_Apply_Corvatel(const char *name);
int imgmgr_Apply_GUI(const char *name);
int imgmgr_Apply_Ionyx_Water(const char *name);
int imgmgr_Apply_Scrub_Controller(const char *name);
int imgmgr_Apply_Battery_Watering(const char *name);
int imgmgr_Apply_Cell_Modem(const char *name);

constexpr const char *IMGMGR_MACHINE_APP_NEXT = BOOT_PROGRAM_STAGED; // "/tmp/Kestrin.new"
constexpr const char *IMGMGR_CORVATEL_PROGRAM = "/opt/vrd/corvatel";
constexpr const char *IMGMGR_GUI_UPDATE_FOLDER = "/opt/vrd/Velloscreen.new";
constexpr const char *IMGMGR_GUI_START = TARVEL_ENGINE_START;
constexpr const char *IMGMGR_FRAME_BUFFER = TARVEL_FRAME_BUFFER;
constexpr const char *IMGMGR_MODEM_UP = "/opt/vrd/modemUp_bg9596.sh";
constexpr const char *IMGMGR_MODEM_FOTA = "/opt/vrd/fota_bg9596.sh";

enum {
    IMGMGR_NODE_TRANSFER_LIMIT_S = 300, // a node transfer that takes longer has failed
    IMGMGR_NODE_STEP_PAUSE_US = 5000,   // between two steps of a node transfer (one CAN task)
    IMGMGR_MANIFEST_LINE_MAX = 159,     // characters of a manifest line that are read
    IMGMGR_MANIFEST_VERSION_MAX = 31,
    IMGMGR_MANIFEST_URL_MAX = 511,
    IMGMGR_MODEM_OUTPUT_LINE_MAX = 1034,
    // Time limits of the outside programs.
    IMGMGR_COMMAND_LIMIT_MS = 60000,        // init scripts, remounts, the agent's smoke test, the GUI's start
    IMGMGR_EXTRACT_LIMIT_MS = 600000,       // the GUI's archive
    IMGMGR_MODEM_SCRIPT_LIMIT_MS = 1800000, // the modem's update, half the agent watchdog's suspension
    IMGMGR_AGENT_END_LIMIT_MS = 10000,      // the stopped agent's process has ended
    IMGMGR_AGENT_START_LIMIT_MS = 10000,    // a started agent's pid file names the new program
    // The agent's installation from the stop of the old agent: a restart in flight, the stop, two
    // remounts, the program's copy and the start, each within the command limit, the old agent's
    // end and the new agent's start. The agent's supervision is paused for no longer.
    IMGMGR_AGENT_INSTALL_LIMIT_MS = 6 * IMGMGR_COMMAND_LIMIT_MS + IMGMGR_AGENT_END_LIMIT_MS + IMGMGR_AGENT_START_LIMIT_MS,
};

// The modem update's manifest: one line "toVersion: ", "fromVersion: " and "urlPath: " each, the
// key at the start of its line, the value the rest of the line without its line end (LF or CR LF).
struct imgmgr_Modem_Manifest_t {
    char to_version[IMGMGR_MANIFEST_VERSION_MAX + 1];
    char from_version[IMGMGR_MANIFEST_VERSION_MAX + 1];
    char url_path[IMGMGR_MANIFEST_URL_MAX + 1];
};

// Reads a manifest: lines are taken up to 159 characters (the rest of a longer line is passed
// over, never read as a line of its own), other lines are ignored, a repeated key's last line
// counts, values are kept to 31 (versions) and 511 (the path) characters. 0, or -1 when one of
// the three keys is missing.
int imgmgr_Modem_Manifest_Read(FILE *file, imgmgr_Modem_Manifest_t *manifest);


// Installing a file so that a power cut or a killed process never leaves a torn one: the bytes go
// into a new temporary file beside the destination (the same file system), which is synced to the
// storage before it is renamed over the destination; the folder is synced after the rename. At
// every moment the destination's name holds either the old file or the whole new one.
//
// Used by the installers of the machine application, the telemetry agent and the GUI
// (imgmgr_apply.h) and by the self-update at start (boot.h). Paths are host paths (already under
// the board root). Callable from any thread; no state, no locks.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// Copies everything readable from source_fd (from its current offset) into temp_host, created
// anew (never following a link, never reusing a file) with the mode (the umask not applied), and
// syncs it. 0, or -1 with errno set and nothing left behind.
int instfile_Write(int source_fd, const std::string &temp_host, mode_t mode);

// instfile_Write into a fresh temporary name beside the destination, "<folder>/.<name>.XXXXXX".
// 0 and the name in *temp_host, or -1 (errno set, nothing left behind).
int instfile_Write_Beside(int source_fd, const std::string &destination_host, mode_t mode, std::string *temp_host);

// Renames the temporary file over the destination and syncs the folder. 0, or -1 with errno set
// (the temporary file is then removed and the destination left as it was).
int instfile_Commit(const std::string &temp_host, const std::string &destination_host);

// instfile_Write_Beside and instfile_Commit in one. 0 or -1 (errno set).
int instfile_Install(int source_fd, const std::string &destination_host, mode_t mode);

// The temporary files of earlier installations of the destination that were cut short (regular
// files "<folder>/.<name>.XXXXXX"), as host paths.
std::vector<std::string> instfile_Leftovers(const std::string &destination_host);
// Removes them (instfile_Leftovers). Returns how many.
int instfile_Remove_Leftovers(const std::string &destination_host);

// Syncs a folder (its entries: a rename or a removal in it). 0 or -1.
int instfile_Sync_Folder(const std::string &folder_host);

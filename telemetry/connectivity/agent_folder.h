// The agent's own folder for the files it makes for other programs: the PPP chat script, the wifi
// scan handed from "iw" to the filter, later the wifi configuration; and for a record that the
// full data partition cannot take (the delivered events). "/tmp/corvatel", a board path.
//
// The folder is made by the agent for itself (mode 0700) and used only while it is a real
// directory (not a link) owned by the agent's user that no one else may enter, so no other user can
// plant a file or a link under the names the agent writes. Each file is written fresh: an older
// file of the name is removed, the new one is created exclusively (O_EXCL, links not followed)
// with mode 0600, so what another program reads there is what the agent wrote.
//
// Any thread; the names written by concurrent users differ. Failures are logged once here.
#pragma once

#include "interfaces.h"

#include <string>

// The folder as a board path.
extern const char *const agent_folder_path;

// 0 when the folder is ready (made when missing, its mode put right when the agent owns it);
// -1 otherwise.
int agent_folder_ready();

// The board path of a file name in the folder.
std::string agent_folder_file(const std::string &name);

// Writes text as the file name (a plain name, no '/') in the folder; 0 or -1.
int agent_folder_write(const std::string &name, const std::string &text);

// Removes the file name from the folder (a missing file is no failure); 0 or -1.
int agent_folder_remove(const std::string &name);

// Appends text to the file name of the folder, which must exist as a plain file of the agent's
// (links are not followed); 0 or -1.
int agent_folder_append(const std::string &name, const std::string &text);

// The folder as a file writer for classes that take one: overwrite makes the file afresh
// (agent_folder_write), append adds to it (agent_folder_append).
class Agent_Folder_Files : public FS_Writer_Iface {
public:
    int append(std::string name, std::string text) override { return agent_folder_append(name, text); }
    int overwrite(std::string name, std::string text) override { return agent_folder_write(name, text); }
};

// Text files under one base directory, for the agent's classes.
//
// Users hold it through FS_Writer_Iface (append, overwrite) or FS_Reader_Iface (first line, line by
// line, whole file, close) and name files relative to the base: the path is base, "/" and the name
// (under the empty base a name beginning with "/" is absolute). The path is a board path, placed
// under the board root like every other.
//
// Line-by-line reading is a small state machine per instance: idle (line_index -1, no file held),
// reading (the stream open) from the first successful call, idle again at the end of the file or on
// close. While a file is read line by line the name of later calls is not looked at. The other
// operations open and close their own streams. No lock: an instance belongs to one user at a time.
//
// An instance made with LINUX_FS_ATOMIC_PRIVATE replaces files whole instead of rewriting them in
// place: overwrite writes a companion "<name>.tmp" created afresh with mode 0600, syncs it, renames
// it over the file and syncs the folder, so a power loss or a kill leaves the old or the new
// content, never a torn file, and the file is readable by its owner only (the application state,
// which holds credentials). It logs nothing then: a failed overwrite returns -1 with errno
// set to the cause, leaves no companion behind, and the caller tells its story (filesave_Log).
#pragma once

#include "interfaces.h"

#include <fstream>

enum Linux_FS_Overwrite {
    LINUX_FS_IN_PLACE,        // truncate and write, with the process's file mode
    LINUX_FS_ATOMIC_PRIVATE,  // companion file of mode 0600, fsync, rename
};

class Linux_FS_File : public FS_Writer_Iface, public FS_Reader_Iface {
public:
    // The base directory, without a trailing "/".
    explicit Linux_FS_File(std::string base, Linux_FS_Overwrite overwrite_mode = LINUX_FS_IN_PLACE);
    ~Linux_FS_File() override;

    // Appends, creating the file when missing. 0 or -1.
    int append(std::string name, std::string text) override;
    // Replaces the content, creating the file when missing. 0 or -1 (atomic form: errno the cause).
    int overwrite(std::string name, std::string text) override;
    // The first line without its line end. 0 or -1.
    int read_line(std::string name, std::string &line, int count) override;
    // The index of the line delivered (0 first), -1 at the end (a last line without a line end is
    // reported as the end) or when the file does not open.
    int read_next_line(std::string name, std::string &line) override;
    // The whole file; empty when it does not open. Always 0.
    int read_all(std::string name, std::string &text) override;
    // Ends line-by-line reading; 1 when the latest line-by-line open had succeeded, else 0.
    int close() override;

private:
    std::string full_path(const std::string &name) const;
    int write_text(const std::string &name, const std::string &text, bool append_to_end);
    int replace_text(const std::string &name, const std::string &text);

    std::string base;
    Linux_FS_Overwrite overwrite_mode;
    std::ifstream stream;
    bool opened = false;
    int line_index = -1;
};

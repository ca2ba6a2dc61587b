// JSON document files: the one way the machine application reads and writes its JSON files (the
// parameter file, the event lists, the usage histograms, the image list, the enrolment data).
//
// A file holds one line of compact JSON as json_Print_Unformatted gives it (padding blanks
// included), with no line feed and no NUL. jsondoc_Save writes the new content into the companion
// file (the path with ".tmp" appended), flushes it, renames it over the file and flushes the file
// and its folder, so a reader always finds one complete version. jsondoc_Load reads the companion
// file only when the file itself cannot be opened. New files get mode 0600.
//
// Paths are board paths (resolved through boardroot_Path) of at most 251 characters. No lock and
// no state: callers must not save or load the same path from two threads at once, since the
// companion file is shared (the parameter store saves inside its own mutex). The load logs
// nothing; the save logs each failure to syslog at error priority.
#pragma once

#include "json.h"

// Longest board path accepted, so that the path with ".tmp" fits in 255 characters.
constexpr unsigned JSONDOC_PATH_MAX = 251;

// The tree read from the file, owned by the caller; null when neither the file nor (when the file
// cannot be opened) its companion could be opened, or the text read is empty or does not parse.
json_Item_t *jsondoc_Load(const char *path);
// As jsondoc_Load for a file in a folder that others may write to (/tmp): only a regular file is
// read, never through a symbolic link and never a FIFO or device; the companion is read only when
// the file does not exist, under the same rule. Null for anything else.
json_Item_t *jsondoc_Load_Regular_File(const char *path);
// Writes the tree to the file atomically. Failures are logged; the file then keeps its previous
// content unless the failure came after the rename (only the flushes were missed). True when the
// new content was renamed into place, false when the file keeps its previous content.
bool jsondoc_Save(const json_Item_t *tree, const char *path);

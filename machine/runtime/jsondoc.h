// JSON document files: the one way the machine application reads and writes its JSON files (the
// parameter file, the event lists, the usage histograms, the image list, the enrolment data).
//
// A file holds one line of compact JSON as json_Print_Unformatted gives it (padding blanks
// included), with no line feed and no NUL. jsondoc_Save writes the new content into the companion
// file (the path with ".tmp" appended), flushes it, renames it over the file and flushes its
// folder (filesave_Replace), so a reader always finds one complete version; a failed write removes
// the companion again. jsondoc_Load reads the companion file only when the file itself cannot be
// opened. New files get mode 0600.
//
// Paths are board paths (resolved through boardroot_Path) of at most 251 characters. No lock and
// no state: callers must not save or load the same path from two threads at once, since the
// companion file is shared (the parameter store lets one thread at a time write its file). The
// load logs only a file that is too large. jsondoc_Save logs at error priority by path as
// filesave_Log does: the first failure with its cause ("/mnt/data/x.json not saved: No space left
// on device"), then at most one line a minute while the saves of that path keep failing, and one
// line when one works again. jsondoc_Write_Text logs nothing: its caller keeps its own story.
#pragma once

#include "json.h"

#include <cstddef>

// Longest board path accepted, so that the path with ".tmp" fits in 255 characters.
constexpr unsigned JSONDOC_PATH_MAX = 251;
// Largest document read: far beyond any file the machine writes, so a larger one (a damaged or
// planted file) is refused instead of being read whole into memory.
constexpr size_t JSONDOC_FILE_MAX = 16u * 1024u * 1024u;

// The tree read from the file, owned by the caller; null when neither the file nor (when the file
// cannot be opened) its companion could be opened, or the text read is empty, holds more than
// JSONDOC_FILE_MAX bytes (logged at error priority: "Document file too large: <path>") or does not
// parse.
json_Item_t *jsondoc_Load(const char *path);
// As jsondoc_Load for a file in a folder that others may write to (/tmp): only a regular file is
// read, never through a symbolic link and never a FIFO or device; the companion is read only when
// the file does not exist, under the same rule. Null for anything else.
json_Item_t *jsondoc_Load_Regular_File(const char *path);
// Writes the tree to the file atomically. Failures are logged (above); the file then keeps its
// previous content. True when the new content was renamed into place, false when the file keeps
// its previous content.
bool jsondoc_Save(const json_Item_t *tree, const char *path);
// As jsondoc_Save for a document already printed (json_Print_Unformatted's text), so that a caller
// can print under its lock and write after releasing it. A null text is a print that failed: it
// is logged as jsondoc_Save logs one ("Could not serialize json") and nothing is written.
bool jsondoc_Save_Text(const char *text, const char *path);
// As jsondoc_Save_Text without a log line: 0 when the new content is in place, else the error
// number (ENOMEM for a null text, ENAMETOOLONG or ENOENT for a path refused, or the failed step's:
// ENOSPC on a full partition).
int jsondoc_Write_Text(const char *text, const char *path);
// As jsondoc_Save without a log line: 0 or the error number, as jsondoc_Write_Text.
int jsondoc_Write(const json_Item_t *tree, const char *path);

// Reads a JSON file and returns the value at a JSON pointer: the agent's reader of its
// configuration file, its application-state file and the report schemas.
//
// A string value comes back as its plain text, any other value as compact JSON (members in key
// order); the empty pointer selects the whole document. Schema files may pull in the "properties"
// of other files through "$ref": "file://<path>" elements of a top-level "allOf" or "anyOf" array;
// these are merged into the document's own "properties" before the pointer is applied. Paths are
// board paths (under the board root). Keeps no state but its path and pointer; one user at a time.
#pragma once

#include "interfaces.h"

class Read_Json_File : public Settings_Reader_Iface {
public:
    // pointer: empty, or beginning with "/".
    Read_Json_File(std::string path, std::string pointer);

    // 0 and the selected value; -1 with out untouched when the file, its JSON, a reference or the
    // pointer fails (each logged).
    int read(std::string &out) override;
    void set_path(const std::string &pointer) override;

private:
    std::string path;
    std::string pointer;
};

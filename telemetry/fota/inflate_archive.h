// Unpacks a firmware package: lists the archive and writes every entry as a file through a file
// writer (the firmware job's stage), flat, under the last component of the entry's name.
//
// Entries are streamed in pieces (the first overwrites the file, the rest append), so an image of
// any size is never held whole in memory. A name whose last component is empty, "." or ".." is not
// written (it would name the stage or its parent) and so is counted as not written. Entries of the
// same file name in different folders overwrite each other. Used on the firmware thread only.
#pragma once

#include "interfaces.h"

class Inflate_Archive : public Uncompress_Iface {
public:
    Inflate_Archive(FS_Writer_Iface *writer, Inflate_Iface *reader);

    // The reader's listing count; the names are kept when there is at least one.
    int inflate(const std::string &zip_path, std::vector<std::string> &names) override;
    // The number of files written.
    int write_files() override;

private:
    bool write_entry(const std::string &entry_name, const std::string &file_name);

    FS_Writer_Iface *writer;
    Inflate_Iface *reader;
    int entry_count = 0;
    std::vector<std::string> entry_names;
};

// Unpacks a firmware package: lists the archive and writes every entry as a file through a file
// writer (the firmware job's stage), flat, under the last component of the entry's name.
//
// Entries are streamed in pieces (the first overwrites the file, the rest append), so an image of
// any size is never held whole in memory, and each is held to its declared size while it streams:
// an entry that gives more (or less) than it declares is not written whole and counts as not
// written. A name whose last component is empty, "." or ".." is not written (it would name the
// stage or its parent) and so is counted as not written.
//
// Before anything is written the archive as a whole is checked, and nothing at all is written
// when a name holds a control character, when two entries have the same file name (in the same
// or different folders: they would land on one file), or when the declared sizes add up beyond
// the byte limit; each refusal is logged once ("Entry <%s> refused: ...", names shown with their
// control characters escaped). Used on the firmware thread only.
#pragma once

#include "interfaces.h"

#include <cstdint>
#include <limits>

// A name from an archive for a log line or a report: every control character as a backslash, "x"
// and two hex digits, so no name starts a line of its own.
std::string printable_name(const std::string &name);

class Inflate_Archive : public Uncompress_Iface {
public:
    Inflate_Archive(FS_Writer_Iface *writer, Inflate_Iface *reader,
                    int64_t byte_limit = std::numeric_limits<int64_t>::max());

    // The reader's listing count; the names are kept when there is at least one.
    int inflate(const std::string &zip_path, std::vector<std::string> &names) override;
    // The number of files written.
    int write_files() override;

private:
    // The entries' declared sizes when the archive may be unpacked; false after the refusal's log line.
    bool acceptable(std::vector<int64_t> *sizes);
    bool write_entry(const std::string &entry_name, const std::string &file_name, int64_t declared);

    FS_Writer_Iface *writer;
    Inflate_Iface *reader;
    int64_t byte_limit;
    int entry_count = 0;
    std::vector<std::string> entry_names;
};

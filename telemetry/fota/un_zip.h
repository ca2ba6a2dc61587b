// The zip reader of the firmware job, over libzip: lists an archive's entries, gives an entry's size,
// reads an entry once or streams it in pieces.
//
// The first listing opens the archive (a board path); one object reads one archive, on the firmware
// thread. Errors are negative libzip error codes. libzip checks each entry's CRC when a stream
// reaches its end, so a damaged entry ends in an error, not in wrong bytes.
#pragma once

#include "interfaces.h"

struct zip;
struct zip_file;

class un_zip : public Inflate_Iface {
public:
    un_zip() = default;
    ~un_zip() override;
    un_zip(const un_zip &) = delete;
    un_zip &operator=(const un_zip &) = delete;

    // Appends every entry name in archive order; the size of names afterwards, or -1 when the
    // archive has no first entry (or did not open).
    int list_entries(const std::string &zip_path, std::vector<std::string> &names) override;
    // The uncompressed size plus 1; the name matched with exact case. A size from INT64_MAX up is
    // an error (the archive's declaration, not anything readable).
    int64_t entry_size(const std::string &entry_name) override;
    // One read from the entry's start; the name matched ignoring case.
    int read_entry(const std::string &entry_name, char *buffer, int length) override;
    // The next piece of the entry; the name matched with exact case.
    int read_entry_part(const std::string &entry_name, char *buffer, int length) override;

private:
    // The entry's index, or a negative error after logging the miss.
    int64_t locate(const std::string &entry_name, bool ignore_case);
    void close_part();

    struct zip *handle = nullptr;
    struct zip_file *part = nullptr;
    std::string part_name;
};

// The writer of a one-file zip archive for the upload commands, over libzip.
//
// zip_file adds one source file to a new archive (replacing any file of that name) under the entry
// name "/" + the source's base name, with libzip's default compression, and closes the archive.
// libzip writes the archive beside its target and renames it into place on close, so a failure
// leaves no partial archive. Both paths are board paths. One object writes one archive; it runs on
// the command worker for one command run.
//
// (Named zip_writer rather than zip: libzip itself declares a struct zip.)
#pragma once

#include "interfaces.h"

struct zip;

class zip_writer : public Deflate_Iface {
public:
    zip_writer() = default;
    ~zip_writer() override;
    zip_writer(const zip_writer &) = delete;
    zip_writer &operator=(const zip_writer &) = delete;

    // 0 when the file was added and the archive written, else a negative libzip error code.
    int zip_file(const std::string &source, const std::string &archive) override;

private:
    struct zip *handle = nullptr;
};

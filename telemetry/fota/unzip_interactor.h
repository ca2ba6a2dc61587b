// The use case that unpacks a firmware package: lists it and, when it holds entries, writes them.
// The firmware job compares files_written with entry_count to find entries that were not written.
#pragma once

#include "interfaces.h"

class Unzip_Interactor {
public:
    Unzip_Interactor(std::string zip_path, Uncompress_Iface *uncompressor);
    void run();
    std::vector<std::string> entry_names();
    // -1 when the archive could not be read.
    int entry_count();
    int files_written();

private:
    int count = 0;
    int written = 0;
    std::string zip_path;
    Uncompress_Iface *uncompressor;
    std::vector<std::string> names;
};

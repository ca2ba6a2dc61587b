// The use case that compresses one file (source) into an archive (target) for an upload command.
#pragma once

#include "interfaces.h"

class Compress_File_Interactor {
public:
    Compress_File_Interactor(std::string source, std::string target, Compress_File_Iface *compressor);
    // The compressor's result: 0 success, negative failure.
    int compress();

private:
    std::string source;
    std::string target;
    Compress_File_Iface *compressor;
};

// The port adapter that compresses one file into one archive through a Deflate_Iface (the upload
// commands' zip_writer). Holds its compressor, never owns it.
#pragma once

#include "interfaces.h"

class Deflate_File : public Compress_File_Iface {
public:
    explicit Deflate_File(Deflate_Iface *deflater);
    // The compressor's result for (source, target).
    int compress_file(const std::string &source, const std::string &target) override;

private:
    Deflate_Iface *deflater;
};

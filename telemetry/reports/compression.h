// One compression port out of a compressing and a decompressing one (the report factories pass
// the same Zlib_Compression for both). Forwards and returns their results; neither is owned.
// No state; the thread of the caller.
#pragma once

#include "interfaces.h"

#include <string>

class Compression : public Compression_Iface {
public:
    Compression(Compress_Iface *compressor, Decompress_Iface *decompressor);

    int compress(std::string &text) override;
    int decompress(std::string &text) override;

private:
    Compress_Iface *compressor;
    Decompress_Iface *decompressor;
};

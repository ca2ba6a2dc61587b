// Deflate and inflate of whole texts in the zlib format (RFC 1950) with zlib's defaults: level
// Z_DEFAULT_COMPRESSION, 15-bit window, memory level 8, default strategy.
//
// Both directions work in place: on success the text is replaced and 0 returned; on failure the
// text stays as it was, zlib's own code is returned (Z_DATA_ERROR for a text that is not a zlib
// stream, and so on) and one line goes to standard output. The output grows in 16 KiB chunks. One
// object serves as both ports. No state; any thread.
#pragma once

#include "interfaces.h"

#include <string>

class Zlib_Compression : public Compress_Iface, public Decompress_Iface {
public:
    Zlib_Compression() = default;

    int compress(std::string &text) override;
    int decompress(std::string &text) override;
};

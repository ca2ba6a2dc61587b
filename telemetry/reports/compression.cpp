#include "compression.h"

Compression::Compression(Compress_Iface *deflater, Decompress_Iface *inflater)
    : compressor(deflater), decompressor(inflater)
{
}

int Compression::compress(std::string &text)
{
    return compressor->compress(text);
}

int Compression::decompress(std::string &text)
{
    return decompressor->decompress(text);
}

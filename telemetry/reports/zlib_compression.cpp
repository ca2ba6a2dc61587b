#include "zlib_compression.h"

#include <climits>
#include <cstdio>
#include <zlib.h>

namespace {

constexpr size_t chunk_size = 16384;

} // namespace

int Zlib_Compression::compress(std::string &text)
{
    // zlib counts its input in 32 bits; a longer text would be cut short without a word.
    if (text.size() > UINT_MAX) {
        std::printf("  zlib compress failure. (%d)\n", Z_BUF_ERROR);
        return Z_BUF_ERROR;
    }
    z_stream stream{};
    int rc = deflateInit(&stream, Z_DEFAULT_COMPRESSION);
    if (rc != Z_OK) {
        std::printf("  zlib deflateInit failure. ( %d)\n", rc);
        return rc;
    }
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    std::string result;
    unsigned char buffer[chunk_size];
    do {
        stream.next_out = buffer;
        stream.avail_out = sizeof buffer;
        rc = deflate(&stream, Z_FINISH);
        result.append(reinterpret_cast<const char *>(buffer), sizeof buffer - stream.avail_out);
    } while (rc == Z_OK);
    deflateEnd(&stream);
    if (rc != Z_STREAM_END) {
        std::printf("  zlib compress failure. (%d)\n", rc);
        return rc;
    }
    text.swap(result);
    return 0;
}

int Zlib_Compression::decompress(std::string &text)
{
    if (text.size() > UINT_MAX) {
        std::printf("  zlib decompress failure. (%d)\n", Z_BUF_ERROR);
        return Z_BUF_ERROR;
    }
    z_stream stream{};
    int rc = inflateInit(&stream);
    if (rc != Z_OK) {
        std::printf("  zlib inflateInit failure. ( %d)\n", rc);
        return rc;
    }
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    std::string result;
    unsigned char buffer[chunk_size];
    do {
        stream.next_out = buffer;
        stream.avail_out = sizeof buffer;
        rc = inflate(&stream, Z_NO_FLUSH);
        result.append(reinterpret_cast<const char *>(buffer), sizeof buffer - stream.avail_out);
    } while (rc == Z_OK);
    inflateEnd(&stream);
    if (rc != Z_STREAM_END) {
        std::printf("  zlib decompress failure. (%d)\n", rc);
        return rc;
    }
    text.swap(result);
    return 0;
}

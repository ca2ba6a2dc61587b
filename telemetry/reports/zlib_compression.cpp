#include "zlib_compression.h"

#include <climits>
#include <cstdio>
#include <zlib.h>

namespace {

constexpr size_t chunk_size = 16384;

// One direction of the stream: its zlib calls and the names its failure lines give.
struct Direction {
    const char *name;      // "compress", "decompress"
    const char *init_name; // "deflateInit", "inflateInit"
    int (*init)(z_stream *);
    int (*step)(z_stream *); // one call with the whole remaining input
    int (*end)(z_stream *);
};

const Direction deflating{"compress", "deflateInit", [](z_stream *s) { return deflateInit(s, Z_DEFAULT_COMPRESSION); },
                          [](z_stream *s) { return deflate(s, Z_FINISH); }, deflateEnd};
const Direction inflating{"decompress", "inflateInit", [](z_stream *s) { return inflateInit(s); },
                          [](z_stream *s) { return inflate(s, Z_NO_FLUSH); }, inflateEnd};

// Runs the whole text through one stream; on success the text is replaced by the output.
int transform(const Direction &direction, std::string &text)
{
    // zlib counts its input in 32 bits; a longer text would be cut short without a word.
    if (text.size() > UINT_MAX) {
        std::printf("  zlib %s failure. (%d)\n", direction.name, Z_BUF_ERROR);
        return Z_BUF_ERROR;
    }
    z_stream stream{};
    int rc = direction.init(&stream);
    if (rc != Z_OK) {
        std::printf("  zlib %s failure. ( %d)\n", direction.init_name, rc);
        return rc;
    }
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    std::string result;
    unsigned char buffer[chunk_size];
    do {
        stream.next_out = buffer;
        stream.avail_out = sizeof buffer;
        rc = direction.step(&stream);
        result.append(reinterpret_cast<const char *>(buffer), sizeof buffer - stream.avail_out);
    } while (rc == Z_OK);
    direction.end(&stream);
    if (rc != Z_STREAM_END) {
        std::printf("  zlib %s failure. (%d)\n", direction.name, rc);
        return rc;
    }
    text.swap(result);
    return 0;
}

} // namespace

int Zlib_Compression::compress(std::string &text)
{
    return transform(deflating, text);
}

int Zlib_Compression::decompress(std::string &text)
{
    return transform(inflating, text);
}

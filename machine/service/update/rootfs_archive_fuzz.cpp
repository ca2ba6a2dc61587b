// libFuzzer program over the root file system archive's check (the gzip stream and the tar header
// walk inside it) as the installer runs it on the archive it was handed, in a board root on
// /dev/shm.
//
// Input: byte 0 even, the rest is the tar stream, which goes into the archive gzip-compressed (so
// that the header walk sees what the fuzzer makes); odd, the rest is the archive's bytes as they
// are (the gzip reading). Promises: the check ends without a fault, and it passes a tar stream only
// with one entry at least and its end marker, in whole blocks of 512 bytes: two blocks at least
// (a header and a zero block; the check takes a lone zero block as the end, as GNU tar does).
#include "fuzz_support.h"
#include "fwupdate.h"

#include <zlib.h>

#include <cstdint>
#include <string>

namespace {

std::string gzipped(const std::string &bytes)
{
    z_stream stream{};
    fuzz_Check(deflateInit2(&stream, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK);
    std::string out(deflateBound(&stream, bytes.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef *>(&out[0]);
    stream.avail_out = static_cast<uInt>(out.size());
    fuzz_Check(deflate(&stream, Z_FINISH) == Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    TempBoardRoot &root = fuzz_Board_Root();
    const std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    const bool tar = data[0] % 2 == 0;
    root.write("/mnt/media/rootfs.tar.gz", tar ? gzipped(rest) : rest);
    const int rc = fwupdate_Archive_Check("/mnt/media/rootfs.tar.gz");
    fuzz_Check(rc == 0 || rc == -1);
    if (rc == 0 && tar) {
        fuzz_Check(rest.size() >= 2 * 512 && rest.size() % 512 == 0);
    }
    return 0;
}

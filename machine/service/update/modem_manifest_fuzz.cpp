// libFuzzer program over the modem update's manifest as the image manager reads it from the
// update's folder (here from memory, the same stream calls): the result and the three values must
// be what the manifest's rules give, worked out here line by line on the input: lines end at LF
// (a CR before it is dropped), only a line's first 159 characters are read and the rest of it is
// passed over, a key counts only at the start of its line and its last line wins, a value ends at
// its line's end or at a NUL and is kept to 31 (versions) or 511 (the path) characters.
#include "fuzz_support.h"
#include "imgmgr_apply.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct Expected {
    std::string values[3];
    bool found[3] = {false, false, false};
};

Expected expected_of(const std::string &text)
{
    static const char *const keys[3] = {"toVersion: ", "fromVersion: ", "urlPath: "};
    static const size_t limits[3] = {IMGMGR_MANIFEST_VERSION_MAX, IMGMGR_MANIFEST_VERSION_MAX,
                                     IMGMGR_MANIFEST_URL_MAX};
    Expected expected;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        const size_t next = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(at, (end == std::string::npos ? text.size() : end) - at);
        at = next;
        if (line.size() > IMGMGR_MANIFEST_LINE_MAX) {
            line.resize(IMGMGR_MANIFEST_LINE_MAX);
        } else if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        line = line.c_str();
        for (int k = 0; k < 3; ++k) {
            if (line.compare(0, std::strlen(keys[k]), keys[k]) == 0) {
                expected.values[k] = line.substr(std::strlen(keys[k]), limits[k]);
                expected.found[k] = true;
            }
        }
    }
    return expected;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_Board_Root();
    const std::string text(reinterpret_cast<const char *>(data), size);
    // A stream in memory needs a byte: an empty manifest reads as one empty line.
    std::string stream = size > 0 ? text : "\n";
    FILE *file = fmemopen(&stream[0], stream.size(), "r");
    fuzz_Check(file != nullptr);
    imgmgr_Modem_Manifest_t manifest;
    const int rc = imgmgr_Modem_Manifest_Read(file, &manifest);
    std::fclose(file);

    const Expected expected = expected_of(text);
    fuzz_Check(rc == (expected.found[0] && expected.found[1] && expected.found[2] ? 0 : -1));
    const char *const got[3] = {manifest.to_version, manifest.from_version, manifest.url_path};
    for (int k = 0; k < 3; ++k) {
        fuzz_Check(got[k] == expected.values[k]);
    }
    return 0;
}

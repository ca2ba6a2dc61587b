// libFuzzer program over a node's confirm record (object 0x1F50/4, 18 bytes), the answer a node
// gives after a firmware file's transfer, as the node image step reads and logs it and both roads
// check it against what they sent.
//
// Input: bytes 0 to 17 the record (zeros after a short input: the SDO buffer is cleared before the
// read), bytes 18 to 21 the size sent (little-endian), 22 and 23 the CRC sent. Promises: the record
// matches exactly when its size (bytes 12 to 15) and CRC (bytes 16 and 17) are the ones sent; the
// log shows, after "response from board:", the name and type up to their first zero byte and the
// three numbers as the record holds them, then the verdict that was returned.
#include "fuzz_support.h"
#include "fwupdate.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {

std::vector<std::string> lines;

void keep_line(int, const char *text)
{
    lines.emplace_back(text);
}

uint32_t le(const uint8_t *bytes, int count)
{
    uint32_t value = 0;
    for (int i = count - 1; i >= 0; --i) {
        value = value << 8 | bytes[i];
    }
    return value;
}

std::string text_field(const uint8_t *bytes)
{
    std::string text;
    for (int i = 0; i < 5 && bytes[i] != 0; ++i) {
        text += static_cast<char>(bytes[i]);
    }
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        fuzz_Board_Root();
        log_Set_Sink(keep_line);
        ready = true;
    }
    uint8_t input[24] = {};
    for (size_t i = 0; i < size && i < sizeof input; ++i) {
        input[i] = data[i];
    }
    const uint8_t *record = input;
    const uint32_t sent_size = le(input + 18, 4);
    const uint16_t sent_crc = static_cast<uint16_t>(le(input + 22, 2));
    const bool expected = le(record + 12, 4) == sent_size && le(record + 16, 2) == sent_crc;

    fuzz_Check(fwupdate_Confirm_Matches(record, sent_size, sent_crc) == expected);
    // A size beyond 32 bits is never what a node confirms.
    fuzz_Check(!fwupdate_Confirm_Matches(record, uint64_t{sent_size} | uint64_t{1} << 32, sent_crc));

    lines.clear();
    const bool logged = fwupdate_Confirm_Log(record, sent_size, sent_crc);
    fuzz_Check(logged == expected);
    const std::vector<std::string> wanted = {
        "response from board:",
        "file: " + text_field(record),
        "file type: " + text_field(record + 5),
        "file crc: " + std::to_string(le(record + 10, 2)),
        "file size: " + std::to_string(static_cast<int>(le(record + 12, 4))),
        "crc: " + std::to_string(le(record + 16, 2)),
        expected ? "Update of node successful" : "Update of node failed",
    };
    fuzz_Check(lines == wanted);
    return 0;
}

#include "utf8.h"

size_t utf8_Sequence_Length(const unsigned char *text, size_t available)
{
    if (available == 0) {
        return 0;
    }
    unsigned char lead = text[0];
    if (lead < 0x80) {
        return 1;
    }
    size_t length;
    unsigned char low = 0x80; // the range of the second byte, narrowed for the lead bytes
    unsigned char high = 0xBF; // that would otherwise allow overlong forms or surrogates
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (available < length || text[1] < low || text[1] > high) {
        return 0;
    }
    for (size_t i = 2; i < length; ++i) {
        if (text[i] < 0x80 || text[i] > 0xBF) {
            return 0;
        }
    }
    return length;
}

bool utf8_Valid_Text(const char *text, size_t length)
{
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(text);
    size_t at = 0;
    while (at < length) {
        if (bytes[at] == 0) {
            return false;
        }
        if (bytes[at] < 0x80) {
            ++at;
            continue;
        }
        size_t sequence = utf8_Sequence_Length(bytes + at, length - at);
        if (sequence == 0) {
            return false;
        }
        at += sequence;
    }
    return true;
}

std::string utf8_Repaired(const char *text, size_t length)
{
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(text);
    std::string repaired;
    repaired.reserve(length);
    size_t at = 0;
    while (at < length) {
        size_t sequence = utf8_Sequence_Length(bytes + at, length - at);
        if (sequence == 0) {
            repaired += "\xEF\xBF\xBD";
            ++at;
        } else {
            repaired.append(text + at, sequence);
            at += sequence;
        }
    }
    return repaired;
}

// UTF-8 text checks: every text that comes from outside (web service bodies, USB records, files)
// is checked here before the machine keeps it, and every JSON text the machine prints is repaired
// here, so that no peer ever reads a byte sequence that is not UTF-8.
//
// Well-formed means RFC 3629: no overlong forms, no surrogate halves, nothing above U+10FFFF.
// No state, no lock: any thread may call these at any time.
#pragma once

#include <cstddef>
#include <string>

// The length (1 to 4) of the well-formed sequence that begins at text, using at most available
// bytes; 0 when the bytes there begin no well-formed sequence (or available is 0).
size_t utf8_Sequence_Length(const unsigned char *text, size_t available);

// True when the length bytes are well-formed UTF-8 and none of them is NUL.
bool utf8_Valid_Text(const char *text, size_t length);

// The text with every byte that begins no well-formed sequence replaced by U+FFFD.
std::string utf8_Repaired(const char *text, size_t length);

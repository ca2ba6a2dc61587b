// Fixed-width number text for the digit fields of the service display pages: lines of 32
// characters that the operator-interface modules fill at fixed positions. Each operation writes
// its characters into the caller's line and, except numfmt_Fixed2_2_Blank, no NUL. Callers pass
// values of 0 to 65535; negative values show as zero. Pure functions: any thread, no lock.
#pragma once

#include <cstdint>

// Tenths of a percent as 3 characters: " 56" for 567, " 05" for 50, "100" from 1000 up.
void numfmt_Percent3(int32_t tenths, char *out);
// Tenths as 5 characters with leading zeros: "000.0" for 0, "123.4" for 1234 (the thousands of
// larger values wrap).
void numfmt_Fixed3_1(int32_t tenths, char *out);
// Tenths as 4 characters: "05.7" for 57, "23.4" for 1234, "00.0" for 0 and less.
void numfmt_Fixed2_1(int32_t tenths, char *out);
// Hundredths as 5 characters, limited to 9999: "12.34" for 1234, "00.05" for 5, "99.99" above.
void numfmt_Fixed2_2(int32_t hundredths, char *out);
// Hundredths as 5 characters and a NUL, without a leading zero: " 0.57" for 57, "12.34" for 1234;
// limited to 9999 ("99.99").
void numfmt_Fixed2_2_Blank(int32_t hundredths, char *out);

#include "numfmt.h"

namespace {

char digit(int32_t d)
{
    return static_cast<char>('0' + d);
}

} // namespace

void numfmt_Percent3(int32_t tenths, char *out)
{
    if (tenths >= 1000) {
        out[0] = '1';
        out[1] = '0';
        out[2] = '0';
        return;
    }
    int32_t v = tenths > 0 ? tenths : 0;
    out[0] = ' ';
    out[1] = digit(v / 100);
    out[2] = digit((v / 10) % 10);
}

void numfmt_Fixed3_1(int32_t tenths, char *out)
{
    int32_t v = tenths > 0 ? tenths : 0;
    out[0] = digit((v / 1000) % 10);
    out[1] = digit((v / 100) % 10);
    out[2] = digit((v / 10) % 10);
    out[3] = '.';
    out[4] = digit(v % 10);
}

void numfmt_Fixed2_1(int32_t tenths, char *out)
{
    out[0] = '0';
    out[1] = '0';
    out[2] = '.';
    out[3] = '0';
    if (tenths > 0) {
        out[3] = digit(tenths % 10);
    }
    if (tenths >= 10) {
        out[1] = digit((tenths / 10) % 10);
    }
    if (tenths > 99) {
        out[0] = digit((tenths / 100) % 10);
    }
}

void numfmt_Fixed2_2(int32_t hundredths, char *out)
{
    int32_t v = hundredths > 9999 ? 9999 : hundredths;
    if (v <= 0) {
        v = 0;
    }
    out[0] = digit(v / 1000);
    out[1] = digit((v % 1000) / 100);
    out[2] = '.';
    out[3] = digit((v % 100) / 10);
    out[4] = digit(v % 10);
}

void numfmt_Fixed2_2_Blank(int32_t hundredths, char *out)
{
    // Above 9999 the first character would be no digit; the field shows its largest value.
    int32_t v = hundredths > 9999 ? 9999 : hundredths;
    out[0] = ' ';
    out[1] = '0';
    out[2] = '.';
    out[3] = '0';
    out[4] = '0';
    out[5] = '\0';
    if (v <= 0) {
        return;
    }
    int32_t rest = v;
    if (v >= 1000) {
        out[0] = digit(v / 1000);
        rest = v % 1000;
    }
    if (v > 99) {
        out[1] = digit(rest / 100);
        rest %= 100;
    }
    out[3] = digit(rest / 10);
    out[4] = digit(rest % 10);
}

#include "numfmt.h"

#include <cstring>
#include <gtest/gtest.h>
#include <ostream>
#include <string>

namespace {

struct NumCase {
    const char *name;
    void (*format)(int32_t, char *);
    int32_t value;
    const char *text; // exactly the characters written
};

void PrintTo(const NumCase &c, std::ostream *os) { *os << c.name; }

const NumCase num_cases[] = {
    {"percent_567", numfmt_Percent3, 567, " 56"},
    {"percent_50", numfmt_Percent3, 50, " 05"},
    {"percent_0", numfmt_Percent3, 0, " 00"},
    {"percent_999", numfmt_Percent3, 999, " 99"},
    {"percent_1000", numfmt_Percent3, 1000, "100"},
    {"percent_65535", numfmt_Percent3, 65535, "100"},
    {"percent_negative", numfmt_Percent3, -5, " 00"},
    {"fixed3_1_0", numfmt_Fixed3_1, 0, "000.0"},
    {"fixed3_1_1234", numfmt_Fixed3_1, 1234, "123.4"},
    {"fixed3_1_7", numfmt_Fixed3_1, 7, "000.7"},
    {"fixed3_1_12345_wraps", numfmt_Fixed3_1, 12345, "234.5"},
    {"fixed3_1_negative", numfmt_Fixed3_1, -3, "000.0"},
    {"fixed2_1_57", numfmt_Fixed2_1, 57, "05.7"},
    {"fixed2_1_1234", numfmt_Fixed2_1, 1234, "23.4"},
    {"fixed2_1_1000", numfmt_Fixed2_1, 1000, "00.0"},
    {"fixed2_1_100", numfmt_Fixed2_1, 100, "10.0"},
    {"fixed2_1_9", numfmt_Fixed2_1, 9, "00.9"},
    {"fixed2_1_0", numfmt_Fixed2_1, 0, "00.0"},
    {"fixed2_1_negative", numfmt_Fixed2_1, -57, "00.0"},
    {"fixed2_2_1234", numfmt_Fixed2_2, 1234, "12.34"},
    {"fixed2_2_5", numfmt_Fixed2_2, 5, "00.05"},
    {"fixed2_2_9999", numfmt_Fixed2_2, 9999, "99.99"},
    {"fixed2_2_10000", numfmt_Fixed2_2, 10000, "99.99"},
    {"fixed2_2_12000", numfmt_Fixed2_2, 12000, "99.99"},
    {"fixed2_2_0", numfmt_Fixed2_2, 0, "00.00"},
    {"fixed2_2_negative", numfmt_Fixed2_2, -1, "00.00"},
    {"blank_57", numfmt_Fixed2_2_Blank, 57, " 0.57"},
    {"blank_999", numfmt_Fixed2_2_Blank, 999, " 9.99"},
    {"blank_1234", numfmt_Fixed2_2_Blank, 1234, "12.34"},
    {"blank_1050", numfmt_Fixed2_2_Blank, 1050, "10.50"},
    {"blank_100", numfmt_Fixed2_2_Blank, 100, " 1.00"},
    {"blank_5", numfmt_Fixed2_2_Blank, 5, " 0.05"},
    {"blank_0", numfmt_Fixed2_2_Blank, 0, " 0.00"},
    {"blank_10000_limited", numfmt_Fixed2_2_Blank, 10000, "99.99"},
    {"blank_65535_limited", numfmt_Fixed2_2_Blank, 65535, "99.99"},
};

class NumberText : public ::testing::TestWithParam<NumCase> {};

TEST_P(NumberText, FixedWidthFields)
{
    const NumCase &c = GetParam();
    // The field sits inside a longer display line: only its own characters change, and only the
    // blank-padded form ends with a NUL.
    char line[16];
    std::memset(line, '#', sizeof line);
    c.format(c.value, line + 2);
    size_t n = std::strlen(c.text);
    EXPECT_EQ(std::string(line + 2, n), c.text);
    EXPECT_EQ(line[0], '#');
    EXPECT_EQ(line[1], '#');
    if (c.format == numfmt_Fixed2_2_Blank) {
        EXPECT_EQ(line[2 + n], '\0');
        EXPECT_EQ(line[3 + n], '#');
    } else {
        EXPECT_EQ(line[2 + n], '#');
    }
}

INSTANTIATE_TEST_SUITE_P(Table, NumberText, ::testing::ValuesIn(num_cases),
                         [](const ::testing::TestParamInfo<NumCase> &info) { return info.param.name; });

} // namespace

// Console input: numbers asked for until one comes, and the end of the program when the input
// ends or fails.
#include "console.h"

#include "console_fixture.h"

#include <gtest/gtest.h>

using namespace fct_test;

namespace {

TEST(ReadNumber, ANonNumericAnswerIsRefusedAndAskedAgain)
{
    const struct {
        const char *input;
        long value;
        int refusals;
    } cases[] = {
        {"12\n", 12, 0},         {"  -3 minutes\n", -3, 0}, {"abc\n\n 7\n", 7, 2},
        {"x1\n+\n2029\n", 2029, 2}, {"99999999999999999999\n5\n", 5, 1},
    };
    for (const auto &c : cases) {
        ConsoleCapture console(c.input);
        EXPECT_EQ(read_number("Year: "), c.value) << c.input;
        std::string expected;
        for (int i = 0; i < c.refusals; ++i) {
            expected += "Year: Please enter a number\n";
        }
        EXPECT_EQ(console.output(), expected + "Year: ") << c.input;
    }
}

TEST(ReadNumber, TheEndOfInputEndsTheProgramInsteadOfAskingForEver)
{
    TempBoardRoot root;
    Ending ending = run_to_end(root, "abc\n", [] { read_number("Hour: "); });
    EXPECT_EQ(ending.status, 0);
    EXPECT_EQ(ending.output, "Hour: Please enter a number\nHour: ");
}

} // namespace

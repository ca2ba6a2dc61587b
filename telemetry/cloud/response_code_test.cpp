#include "response_code.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

// The texts at both ends of each range, the gaps of the firmware range, and one past each end.
TEST(ResponseCode, TextsAndMissTexts)
{
    const struct {
        int32_t code;
        const char *expected;
    } cases[] = {
        {-228, "Unknown Zenlo_Response_Code: -228"},
        {-227, "Job doc members not found"},
        {-221, "Update failed - image status error."},
        {-220, "Unknown Zenlo_Response_Code: -220"},
        {-219, "Inform failed - no imageModule found."},
        {-213, "Verify failed"},
        {-212, "Unknown Zenlo_Response_Code: -212"},
        {-211, "Digest verify final failed"},
        {-202, "Unhandled package operation"},
        {-200, "Installed packages must have packageName string property"},
        {-199, "Unknown Zenlo_Response_Code: -199"},
        {-101, "Unknown Zenlo_Response_Code: -101"},
        {-100, "Client rejected the shadow update."},
        {-99, "Unknown Zenlo_Response_Code: -99"},
        {-1, "Unknown Zenlo_Response_Code: -1"},
        {0, "Job status not set"},
        {4, "Job completed sucessfully"},
        {7, "Job was accepted"},
        {8, "Unknown Zenlo_Response_Code: 8"},
        {98, "Unknown Zenlo_Response_Code: 98"},
        {99, "Status not in the supported list of statuses"},
        {100, "Unknown Zenlo_Response_Code: 100"},
        {INT32_MIN, "Unknown Zenlo_Response_Code: -2147483648"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(response_code_message(c.code), c.expected);
    }
}

// 36 codes: 0 to 7, 99, -100, and -200 to -227 without -212 and -220, each with a text.
TEST(ResponseCode, TheMapHoldsExactlyItsCodes)
{
    const std::map<int32_t, std::string> &messages = response_code_messages();
    std::vector<int32_t> expected = {-100, 0, 1, 2, 3, 4, 5, 6, 7, 99};
    for (int32_t code = -227; code <= -200; code++) {
        if (code != -212 && code != -220) {
            expected.push_back(code);
        }
    }
    std::sort(expected.begin(), expected.end());
    std::vector<int32_t> codes;
    for (const auto &entry : messages) {
        codes.push_back(entry.first);
        EXPECT_FALSE(entry.second.empty()) << entry.first;
    }
    EXPECT_EQ(codes, expected);
    EXPECT_EQ(messages.size(), 36u);
}

} // namespace

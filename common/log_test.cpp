#include "log.h"

#include "testsupport.h"

#include <gtest/gtest.h>

namespace {

TEST(Log, SinkReceivesFormattedTextAndPriority)
{
    LogCapture capture;
    log_Syslog(LOG_ERR, "could not signal corvatel: %s", "No such process");
    log_Syslog(LOG_DEBUG, "SDO Node=0x%02x %c", 0x2a, 'R');
    ASSERT_EQ(capture.records().size(), 2u);
    EXPECT_TRUE(capture.contains(LOG_ERR, "could not signal corvatel: No such process"));
    EXPECT_TRUE(capture.contains(LOG_DEBUG, "SDO Node=0x2a R"));
}

TEST(Log, LongMessagesAreKeptWhole)
{
    LogCapture capture;
    std::string long_text(3000, 'x');
    log_Syslog(LOG_INFO, "%s|", long_text.c_str());
    ASSERT_EQ(capture.texts().size(), 1u);
    EXPECT_EQ(capture.texts()[0], long_text + "|");
}

} // namespace

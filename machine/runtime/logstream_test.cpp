#include "logstream.h"

#include "testsupport.h"

#include <gtest/gtest.h>

namespace {

TEST(LogStream, EveryFlushIsOneDebugLineWithTheBytesVerbatim)
{
    LogCapture capture;
    FILE *stream = nullptr;
    log_Stream_Redirect(&stream);
    ASSERT_NE(stream, nullptr);
    std::fprintf(stream, "100%% done %s\n", "%s%n");
    std::fputs("partial", stream); // line-buffered: held until the next newline or flush
    EXPECT_EQ(capture.records().size(), 1u);
    std::fflush(stream);
    std::fclose(stream);
    std::vector<LogRecord> records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].priority, LOG_DEBUG);
    EXPECT_EQ(records[0].text, "100% done %s%n\n");
    EXPECT_EQ(records[1].text, "partial");
}

TEST(LogStream, WriteReportsEveryByteWritten)
{
    LogCapture capture;
    const char bytes[] = "abc\0def";
    EXPECT_EQ(log_Stream_Write(nullptr, bytes, 3), 3);
    EXPECT_EQ(capture.texts(), std::vector<std::string>{"abc"});
}

} // namespace

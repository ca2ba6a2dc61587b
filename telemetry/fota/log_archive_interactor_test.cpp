#include "log_archive_interactor.h"

#include "archiver.h"
#include "file_read.h"
#include "linux_fs_file.h"
#include "mock_ports.h"

#include "testsupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

using ::testing::_;
using ::testing::Return;

// Local standard time five hours west of UTC, no daylight saving.
class LogWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *old = getenv("TZ");
        had_tz = old != nullptr;
        if (had_tz) {
            saved_tz = old;
        }
        setenv("TZ", "EST5", 1);
        tzset();
        make_dirs(root.path("/mnt/media/log"));
        make_dirs(root.path("/tmp"));
    }
    void TearDown() override
    {
        if (had_tz) {
            setenv("TZ", saved_tz.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

    // Runs the filter as the upload command builds it: logs read under the log folder, the output
    // written by its full path.
    int filter(const std::vector<std::string> &files, const std::string &start, const std::string &end)
    {
        Linux_FS_File logs("/mnt/media/log");
        File_Read read(&logs);
        Linux_FS_File out("");
        Archiver archiver(&out);
        Log_Archive_Interactor window(files, "/tmp/Log-window", &read, &archiver, start, end);
        return window.run();
    }
    std::string output() const
    {
        return root.exists("/tmp/Log-window") ? root.read("/tmp/Log-window") : "";
    }

    TempBoardRoot root;
    bool had_tz = false;
    std::string saved_tz;
};

const char *const lines =
    "2026-03-01T04:59:59.999 before five\n"
    "2026-03-01T05:00:00.000 at five\n"
    "2026-03-01T09:59:59.000 before ten\n"
    "2026-03-01T10:00:00.000 at ten\n"
    "no time here\n"
    "2026-03-01T10:00:01.000 after ten\n";

TEST_F(LogWindow, WindowBoundsTable)
{
    struct Row {
        const char *name;
        const char *start;
        const char *end;
        int count;
        std::string expected;
    } rows[] = {
        {"default window copies every timed line", "1970-01-01T00:00:00Z", "9999-01-01T00:00:00Z", 5,
         "2026-03-01T04:59:59.999 before five\r\n2026-03-01T05:00:00.000 at five\r\n"
         "2026-03-01T09:59:59.000 before ten\r\n2026-03-01T10:00:00.000 at ten\r\n"
         "2026-03-01T10:00:01.000 after ten\r\n"},
        {"a Z start is UTC: 10:00 UTC is 05:00 local", "2026-03-01T10:00:00Z", "9999-01-01T00:00:00Z", 4,
         "2026-03-01T05:00:00.000 at five\r\n2026-03-01T09:59:59.000 before ten\r\n"
         "2026-03-01T10:00:00.000 at ten\r\n2026-03-01T10:00:01.000 after ten\r\n"},
        {"without Z the start is local", "2026-03-01T10:00:00", "9999-01-01T00:00:00Z", 2,
         "2026-03-01T10:00:00.000 at ten\r\n2026-03-01T10:00:01.000 after ten\r\n"},
        {"both ends belong to the window", "2026-03-01T05:00:00", "2026-03-01T10:00:00.000", 3,
         "2026-03-01T05:00:00.000 at five\r\n2026-03-01T09:59:59.000 before ten\r\n"
         "2026-03-01T10:00:00.000 at ten\r\n"},
        {"a Z end is UTC too", "1970-01-01T00:00:00Z", "2026-03-01T10:00:00Z", 2,
         "2026-03-01T04:59:59.999 before five\r\n2026-03-01T05:00:00.000 at five\r\n"},
        {"fractions and offsets after the seconds are not read", "2026-03-01T05:00:00.999+02:00",
         "2026-03-01T05:00:00.5", 1, "2026-03-01T05:00:00.000 at five\r\n"},
        {"an empty window writes nothing", "2027-01-01T00:00:00Z", "9999-01-01T00:00:00Z", 0, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        root.write("/mnt/media/log/kestrin.log", lines);
        remove_tree(root.path("/tmp/Log-window"));
        LogCapture log;
        EXPECT_EQ(filter({"kestrin.log"}, row.start, row.end), row.count);
        EXPECT_EQ(output(), row.expected);
        EXPECT_TRUE(log.contains(LOG_ERR, "Unexpected data encountered. <no time here>"));
    }
}

// Local times follow the zone's daylight-saving rule of their date: in summer the board's clock is
// an hour further from UTC than in winter, for the lines and for a window given in local time.
TEST_F(LogWindow, LocalTimesKeepTheDaylightSavingRule)
{
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    const struct {
        const char *name;
        const char *start;
        const char *line_before;
        const char *line_at;
    } rows[] = {
        {"summer: 10:00 UTC is 12:00 local", "2026-07-01T10:00:00Z", "2026-07-01T11:59:59 before", "2026-07-01T12:00:00 at"},
        {"winter: 10:00 UTC is 11:00 local", "2026-01-15T10:00:00Z", "2026-01-15T10:59:59 before", "2026-01-15T11:00:00 at"},
        {"summer, a local start", "2026-07-01T12:00:00", "2026-07-01T11:59:59 before", "2026-07-01T12:00:00 at"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        root.write("/mnt/media/log/kestrin.log", std::string(row.line_before) + "\n" + row.line_at + "\n");
        remove_tree(root.path("/tmp/Log-window"));
        EXPECT_EQ(filter({"kestrin.log"}, row.start, "9999-01-01T00:00:00Z"), 1);
        EXPECT_EQ(output(), std::string(row.line_at) + "\r\n");
    }
}

// The log being written ends without a line break: its last line is in the window too.
TEST_F(LogWindow, ALastLineWithoutItsEndIsKept)
{
    root.write("/mnt/media/log/kestrin.log", "2026-03-01T08:00:00 one\n2026-03-01T08:00:01 being writ");
    EXPECT_EQ(filter({"kestrin.log"}, "1970-01-01T00:00:00Z", "9999-01-01T00:00:00Z"), 2);
    EXPECT_EQ(output(), "2026-03-01T08:00:00 one\r\n2026-03-01T08:00:01 being writ\r\n");
}

TEST_F(LogWindow, FilesInListOrderAndLineEndsMadeCrLf)
{
    // The rotated file first, as the upload command lists them; one file with "\r\n" line ends.
    root.write("/mnt/media/log/kestrin.log.0", "2026-03-01T08:00:00 old one\r\n2026-03-01T08:00:01 old two\r\n");
    root.write("/mnt/media/log/kestrin.log", "2026-03-01T07:00:00 new but earlier\n2026-03-01T09:00:00 new\n");
    EXPECT_EQ(filter({"kestrin.log.0", "missing.log", "kestrin.log"}, "1970-01-01T00:00:00Z",
                     "9999-01-01T00:00:00Z"),
              4);
    EXPECT_EQ(output(), "2026-03-01T08:00:00 old one\r\n2026-03-01T08:00:01 old two\r\n"
                        "2026-03-01T07:00:00 new but earlier\r\n2026-03-01T09:00:00 new\r\n");
}

TEST_F(LogWindow, FailedWriteStopsWithMinusOneKeepingEarlierLines)
{
    root.write("/mnt/media/log/kestrin.log", "2026-03-01T08:00:00 a\n2026-03-01T08:00:01 b\n2026-03-01T08:00:02 c\n");
    Linux_FS_File logs("/mnt/media/log");
    File_Read read(&logs);
    Mock_Archive_Iface archiver;
    std::vector<std::string> written;
    EXPECT_CALL(archiver, archive("/tmp/Log-window", _))
        .WillOnce([&](const std::string &, const std::string &text) {
            written.push_back(text);
            return 0;
        })
        .WillOnce(Return(-1));
    LogCapture log;
    Log_Archive_Interactor window({"kestrin.log"}, "/tmp/Log-window", &read, &archiver, "1970-01-01T00:00:00Z",
                                  "9999-01-01T00:00:00Z");
    EXPECT_EQ(window.run(), -1);
    EXPECT_EQ(written, std::vector<std::string>{"2026-03-01T08:00:00 a\r\n"});
    EXPECT_TRUE(log.contains(LOG_ERR, "Writing parsed-log failed"));
}

TEST_F(LogWindow, ReaderClosedAfterEachFileAndAtTheEnd)
{
    Mock_FS_Reader_Iface reader;
    Mock_Archive_Iface archiver;
    ::testing::InSequence order;
    EXPECT_CALL(reader, read_next_line("a.log", _)).WillOnce(Return(-1));
    EXPECT_CALL(reader, close()).WillOnce(Return(0));
    EXPECT_CALL(reader, read_next_line("b.log", _)).WillOnce(Return(-1));
    EXPECT_CALL(reader, close()).WillOnce(Return(0));
    // The filter's own end, then the forwarder's.
    EXPECT_CALL(reader, close()).Times(2).WillRepeatedly(Return(0));
    File_Read read(&reader);
    Log_Archive_Interactor window({"a.log", "b.log"}, "/tmp/out", &read, &archiver, "1970-01-01T00:00:00Z",
                                  "9999-01-01T00:00:00Z");
    EXPECT_EQ(window.run(), 0);
}

} // namespace

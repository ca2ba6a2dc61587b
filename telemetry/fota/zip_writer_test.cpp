#include "zip_writer.h"

#include "archive_fixtures.h"
#include "compress_file_interactor.h"
#include "deflate_file.h"
#include "un_zip.h"

#include "testsupport.h"

#include <gtest/gtest.h>

namespace {

// Reads an entry whole through the reader's streaming operation.
std::string read_whole(un_zip &reader, const std::string &name)
{
    std::string content;
    char piece[7];
    int got;
    while ((got = reader.read_entry_part(name, piece, sizeof piece)) > 0) {
        content.append(piece, static_cast<size_t>(got));
    }
    EXPECT_EQ(got, 0);
    return content;
}

struct RoundTrip {
    const char *name;
    std::string source; // board path
    std::string content;
    std::string entry;
};

TEST(ZipWriter, OneEntryNamedSlashAndBaseNameRoundTrips)
{
    std::string many_lines;
    for (int i = 0; i < 5000; ++i) {
        many_lines += "2026-03-01T10:00:00.000 line " + std::to_string(i) + "\r\n";
    }
    const RoundTrip cases[] = {
        {"log window", "/tmp/Log-AbC123", "2026-03-01T10:00:00 a\r\n", "/Log-AbC123"},
        {"events", "/tmp/events.json", "{\"events\":[]}", "/events.json"},
        {"empty file", "/tmp/Log-empty", "", "/Log-empty"},
        {"compressible", "/tmp/Log-big", many_lines, "/Log-big"},
        {"binary bytes", "/tmp/hist.bin", std::string("\0\xff\r\n", 4), "/hist.bin"},
    };
    for (const RoundTrip &row : cases) {
        SCOPED_TRACE(row.name);
        TempBoardRoot root;
        make_dirs(root.path("/tmp"));
        root.write(row.source, row.content);

        zip_writer writer;
        Deflate_File deflate(&writer);
        Compress_File_Interactor compress(row.source, "/tmp/upload.zip", &deflate);
        ASSERT_EQ(compress.compress(), 0);

        un_zip reader;
        std::vector<std::string> names;
        ASSERT_EQ(reader.list_entries("/tmp/upload.zip", names), 1);
        EXPECT_EQ(names, std::vector<std::string>{row.entry});
        EXPECT_EQ(reader.entry_size(row.entry), static_cast<int64_t>(row.content.size()) + 1);
        EXPECT_EQ(read_whole(reader, row.entry), row.content);

        // What the file share's user sees with the common unzip tool.
        ToolRun listing = run_tool({"unzip", "-l", root.path("/tmp/upload.zip")});
        EXPECT_EQ(listing.status, 0) << listing.output;
        EXPECT_NE(listing.output.find(" " + row.entry + "\n"), std::string::npos) << listing.output;
        EXPECT_NE(listing.output.find("1 file"), std::string::npos) << listing.output;
        ToolRun test = run_tool({"unzip", "-tq", root.path("/tmp/upload.zip")});
        EXPECT_EQ(test.status, 0) << test.output;
    }
}

TEST(ZipWriter, ReplacesAnArchiveThatIsThere)
{
    TempBoardRoot root;
    make_dirs(root.path("/tmp"));
    root.write("/tmp/Log-new", "new\r\n");
    root.write("/tmp/upload.zip", "not a zip at all");
    zip_writer writer;
    ASSERT_EQ(writer.zip_file("/tmp/Log-new", "/tmp/upload.zip"), 0);

    un_zip reader;
    std::vector<std::string> names;
    ASSERT_EQ(reader.list_entries("/tmp/upload.zip", names), 1);
    EXPECT_EQ(names, std::vector<std::string>{"/Log-new"});
    EXPECT_EQ(read_whole(reader, "/Log-new"), "new\r\n");
}

TEST(ZipWriter, FailuresAreNegativeAndLeaveNoArchive)
{
    TempBoardRoot root;
    make_dirs(root.path("/tmp"));
    root.write("/tmp/Log-x", "x\r\n");

    zip_writer missing_source;
    EXPECT_LT(missing_source.zip_file("/tmp/no-such-log", "/tmp/upload.zip"), 0);
    EXPECT_FALSE(root.exists("/tmp/upload.zip"));

    zip_writer missing_folder;
    EXPECT_LT(missing_folder.zip_file("/tmp/Log-x", "/tmp/no/such/upload.zip"), 0);

    // A failed write leaves an archive that was there as it was.
    root.write("/tmp/kept.zip", "old bytes");
    zip_writer kept;
    EXPECT_LT(kept.zip_file("/tmp/no-such-log", "/tmp/kept.zip"), 0);
    EXPECT_EQ(root.read("/tmp/kept.zip"), "old bytes");
}

} // namespace

// Reading JSON files by pointer under a temporary board root: values, the whole document, missing
// members, unreadable files and the schema files' "file://" references.
#include "read_json_file.h"

#include "testsupport.h"

#include <gtest/gtest.h>

namespace {

TEST(ReadJsonFile, SelectsValuesByPointer)
{
    TempBoardRoot root;
    LogCapture log;
    root.write("/mnt/data/ZenloConfig.json",
               "{ \"id_scope_primary\": \"0ne00ABC\", \"id_scope_secondary\": null,\n"
               "  \"hub\": {\"port\": 8883, \"name\": \"h\"}, \"list\": [1, 2] }");
    Read_Json_File reader("/mnt/data/ZenloConfig.json", "");
    const struct {
        const char *pointer;
        int rc;
        const char *out;
    } cases[] = {
        // The whole document compact, members in key order.
        {"", 0, "{\"hub\":{\"name\":\"h\",\"port\":8883},\"id_scope_primary\":\"0ne00ABC\",\"id_scope_secondary\":null,\"list\":[1,2]}"},
        {"/id_scope_primary", 0, "0ne00ABC"},
        {"/id_scope_secondary", 0, "null"},
        {"/hub/port", 0, "8883"},
        {"/hub", 0, "{\"name\":\"h\",\"port\":8883}"},
        {"/hub/missing", -1, "untouched"},
        {"/list/0", -1, "untouched"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pointer);
        reader.set_path(c.pointer);
        std::string out = "untouched";
        EXPECT_EQ(reader.read(out), c.rc);
        EXPECT_EQ(out, c.out);
    }
    EXPECT_TRUE(log.contains(LOG_ERR, "JSON pointer path <missing> not found in JSON file </mnt/data/ZenloConfig.json>"));
    EXPECT_TRUE(log.contains(LOG_DEBUG, "Opened json file: /mnt/data/ZenloConfig.json"));
}

TEST(ReadJsonFile, FailsOnMissingOrBrokenFiles)
{
    TempBoardRoot root;
    LogCapture log;
    root.write("/mnt/data/broken.json", "{\"a\": ");
    root.write("/mnt/data/null.json", "null");
    std::string out = "untouched";
    EXPECT_EQ(Read_Json_File("/mnt/data/none.json", "").read(out), -1);
    EXPECT_TRUE(log.contains(LOG_ERR, "Failed to open json file: /mnt/data/none.json"));
    EXPECT_EQ(Read_Json_File("/mnt/data/broken.json", "").read(out), -1);
    ASSERT_FALSE(log.records().empty());
    EXPECT_EQ(log.records().back().text.rfind("Failed to parse JSON file. Id: 101, At byte: 7, Message: ", 0), 0u);
    EXPECT_EQ(Read_Json_File("/mnt/data/null.json", "").read(out), -1);
    EXPECT_TRUE(log.contains(LOG_ERR, "Null json pointer after parse"));
    EXPECT_EQ(out, "untouched");
}

// Properties of files named by "file://" references join the document's own; a missing one fails.
TEST(ReadJsonFile, MergesReferencedProperties)
{
    TempBoardRoot root;
    LogCapture log;
    root.write("/opt/vrd/connection.json", "{\"properties\": {\"Connection\": {\"type\": \"object\"}, \"Serial#\": {\"type\": \"integer\"}}}");
    root.write("/opt/vrd/schema.json",
               "{\"properties\": {\"Serial#\": {\"type\": \"string\"}, \"MachineMeter\": {}},"
               " \"allOf\": [{\"$ref\": \"file:///opt/vrd/connection.json\"}, {\"$ref\": \"#/local\"}]}");
    std::string out;
    ASSERT_EQ(Read_Json_File("/opt/vrd/schema.json", "/properties").read(out), 0);
    EXPECT_EQ(out, "{\"Connection\":{\"type\":\"object\"},\"MachineMeter\":{},\"Serial#\":{\"type\":\"integer\"}}");

    root.write("/opt/vrd/schema.json", "{\"anyOf\": [{\"$ref\": \"file:///opt/vrd/gone.json\"}]}");
    out = "untouched";
    EXPECT_EQ(Read_Json_File("/opt/vrd/schema.json", "").read(out), -1);
    EXPECT_TRUE(log.contains(LOG_ERR, "Failed to open $ref json file"));
    EXPECT_EQ(out, "untouched");
}

// A folder where a file is expected (the document itself, or a reference such as "file:///", the
// board's root folder) is a file that cannot be read: the read fails and the program goes on.
TEST(ReadJsonFile, AFolderInPlaceOfAFileFails)
{
    TempBoardRoot root;
    LogCapture log;
    make_dirs(root.path("/mnt/data/folder.json"));
    root.write("/opt/vrd/schema.json", "{\"id_scope_prpf\":\"x\",\"allOf\":[{\"$ref\":\"file:///\"}]}");
    const struct {
        const char *file;
        const char *line;
    } cases[] = {
        {"/mnt/data/folder.json", "Failed to open json file: /mnt/data/folder.json"},
        {"/opt/vrd/schema.json", "Failed to open $ref json file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        std::string out = "untouched";
        EXPECT_EQ(Read_Json_File(c.file, "").read(out), -1);
        EXPECT_TRUE(log.contains(LOG_ERR, c.line));
        EXPECT_EQ(out, "untouched");
    }
}

} // namespace

#include "inflate_archive.h"

#include "archive_fixtures.h"
#include "linux_fs_file.h"
#include "un_zip.h"
#include "unzip_interactor.h"

#include "testsupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <fstream>
#include <sys/stat.h>
#include <zlib.h>

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

struct Unpacked {
    int entry_count;
    int files_written;
    std::vector<std::string> names;
    std::string printed;
};

// Unpacks a board path into the stage as the firmware job builds the pieces.
Unpacked unpack(const std::string &zip_path)
{
    Linux_FS_File stage("/tmp/fotaStage");
    un_zip reader;
    Inflate_Archive archive(&stage, &reader);
    Unzip_Interactor unzip(zip_path, &archive);
    ::testing::internal::CaptureStdout();
    unzip.run();
    std::string printed = ::testing::internal::GetCapturedStdout();
    return {unzip.entry_count(), unzip.files_written(), unzip.entry_names(), printed};
}

std::vector<std::string> stage_files(const TempBoardRoot &root)
{
    ToolRun listing = run_tool({"ls", "-A", root.path("/tmp/fotaStage")});
    std::vector<std::string> files;
    std::string::size_type start = 0, end;
    while ((end = listing.output.find('\n', start)) != std::string::npos) {
        files.push_back(listing.output.substr(start, end - start));
        start = end + 1;
    }
    return files;
}

TEST(Unpack, EntriesLandFlatInTheStage)
{
    struct Row {
        const char *name;
        Entries entries;
        int entry_count;
        int files_written;
        std::vector<std::pair<std::string, std::string>> files; // what the stage holds afterwards
    } rows[] = {
        {"a folder's entry and a top-level one", {{"dir/a.bin", "AAAA"}, {"b.bin", "bb"}}, 2, 2,
         {{"a.bin", "AAAA"}, {"b.bin", "bb"}}},
        {"an empty entry is an empty file", {{"empty.bin", ""}}, 1, 1, {{"empty.bin", ""}}},
        {"backslash separates too", {{"win\\c.bin", "c"}}, 1, 1, {{"c.bin", "c"}}},
        {"names of no file are refused",
         {{"dir/", "x"}, {"..", "up"}, {"sub/..", "up"}, {".", "here"}, {"ok.bin", "ok"}}, 5, 1, {{"ok.bin", "ok"}}},
        {"a name starting with '/' stays in the stage", {{"/Log-AbC123", "log"}}, 1, 1, {{"Log-AbC123", "log"}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TempBoardRoot root;
        make_dirs(root.path("/tmp/fotaStage"));
        ASSERT_TRUE(write_zip(root.path("/tmp/package.zip"), row.entries));

        Unpacked result = unpack("/tmp/package.zip");
        EXPECT_EQ(result.entry_count, row.entry_count);
        EXPECT_EQ(result.files_written, row.files_written);
        std::vector<std::string> names;
        for (const auto &entry : row.entries) {
            names.push_back(entry.first);
        }
        EXPECT_EQ(result.names, names);
        std::vector<std::string> expected_files;
        for (const auto &file : row.files) {
            expected_files.push_back(file.first);
            EXPECT_EQ(root.read("/tmp/fotaStage/" + file.first), file.second) << file.first;
        }
        EXPECT_EQ(stage_files(root), expected_files);
        // Nothing beside the stage.
        EXPECT_FALSE(root.exists("/tmp/up"));
        EXPECT_FALSE(root.exists("/tmp/here"));
    }
}

// An archive that may not be unpacked is refused whole, before anything is written.
TEST(Unpack, WhatAnArchiveMayNotHoldWritesNothing)
{
    const struct {
        const char *name;
        Entries entries;
        int64_t limit;
        std::function<void(std::string &)> patch; // on the archive's bytes
        int files_written;
        std::string logged; // "" when written
    } rows[] = {
        {"the same file name in two folders", {{"x/fw.bin", "first"}, {"y/fw.bin", "second"}}, 1000, nullptr, 0,
         "Entry <y/fw.bin> refused: another entry has the file name <fw.bin>"},
        {"the same name twice", {{"fw.bin", "first"}, {"fx.bin", "second"}}, 1000,
         [](std::string &zip) { ASSERT_TRUE(rename_zip_entry(zip, "fx.bin", "fw.bin")); }, 0,
         "Entry <fw.bin> refused: another entry has the file name <fw.bin>"},
        {"a newline in a name", {{"fw.bin\nfota: Complete.", "x"}, {"ok.bin", "ok"}}, 1000, nullptr, 0,
         "Entry <fw.bin\\x0afota: Complete.> refused: its name holds a control character"},
        {"a carriage return in a name", {{"ok.bin", "ok"}, {"fw.bin\rfota: Complete.", "x"}}, 1000, nullptr, 0,
         "Entry <fw.bin\\x0dfota: Complete.> refused: its name holds a control character"},
        {"declared sizes one byte beyond the limit", {{"a.bin", std::string(600, 'a')}, {"b.bin", std::string(401, 'b')}},
         1000, nullptr, 0, "Entry <b.bin> refused: the entries declare more than the limit of 1000 bytes"},
        {"declared sizes of exactly the limit", {{"a.bin", std::string(600, 'a')}, {"b.bin", std::string(400, 'b')}},
         1000, nullptr, 2, ""},
        {"a bomb that declares its size", {{"bomb.bin", "small"}}, 1000,
         [](std::string &zip) { ASSERT_TRUE(set_declared_size(zip, "bomb.bin", 1u << 30)); }, 0,
         "Entry <bomb.bin> refused: the entries declare more than the limit of 1000 bytes"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        TempBoardRoot root;
        LogCapture log;
        make_dirs(root.path("/tmp/fotaStage"));
        ASSERT_TRUE(write_zip(root.path("/tmp/package.zip"), row.entries));
        if (row.patch) {
            std::string bytes = root.read("/tmp/package.zip");
            row.patch(bytes);
            root.write("/tmp/package.zip", bytes);
        }
        Linux_FS_File stage("/tmp/fotaStage");
        un_zip reader;
        Inflate_Archive archive(&stage, &reader, row.limit);
        Unzip_Interactor unzip("/tmp/package.zip", &archive);
        ::testing::internal::CaptureStdout();
        unzip.run();
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(unzip.entry_count(), static_cast<int>(row.entries.size()));
        EXPECT_EQ(unzip.files_written(), row.files_written);
        EXPECT_EQ(stage_files(root).size(), static_cast<size_t>(row.files_written));
        if (!row.logged.empty()) {
            EXPECT_TRUE(log.contains(LOG_ERR, row.logged)) << ::testing::PrintToString(log.texts());
        }
        // No log line holds a line end (or any control character) of a name.
        for (const std::string &text : log.texts()) {
            EXPECT_EQ(text.find_first_of("\n\r"), std::string::npos) << text;
        }
    }
}

// Each entry streams no more (and no fewer) bytes than it declares: an archive whose records lie
// about a size does not get its file.
TEST(Unpack, AnEntryIsHeldToItsDeclaredSize)
{
    const struct {
        const char *name;
        uint32_t declared;
        int files_written;
        std::string logged;
    } rows[] = {
        {"more than it declares", 100, 0, "Entry <fw.bin> holds more than its declared 100 bytes"},
        {"what it declares", 4096, 1, ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        TempBoardRoot root;
        LogCapture log;
        make_dirs(root.path("/tmp/fotaStage"));
        ASSERT_TRUE(write_zip(root.path("/tmp/package.zip"), {{"fw.bin", std::string(4096, 'f')}}));
        std::string bytes = root.read("/tmp/package.zip");
        ASSERT_TRUE(set_declared_size(bytes, "fw.bin", row.declared));
        root.write("/tmp/package.zip", bytes);
        Unpacked result = unpack("/tmp/package.zip");
        EXPECT_EQ(result.files_written, row.files_written);
        if (row.files_written == 0) {
            EXPECT_TRUE(log.contains(LOG_ERR, row.logged)) << ::testing::PrintToString(log.texts());
            // Nothing past the declaration reached the disk.
            EXPECT_LE(root.read("/tmp/fotaStage/fw.bin").size(), row.declared);
        } else {
            EXPECT_EQ(root.read("/tmp/fotaStage/fw.bin"), std::string(4096, 'f'));
        }
    }
}

TEST(Unpack, PrintsEachEntryWithItsSize)
{
    TempBoardRoot root;
    make_dirs(root.path("/tmp/fotaStage"));
    ASSERT_TRUE(write_zip(root.path("/tmp/package.zip"), {{"dir/a.bin", "AAAA"}, {"empty.bin", ""}}));
    Unpacked result = unpack("/tmp/package.zip");
    EXPECT_EQ(result.printed, "file: dir/a.bin : 5bytes.\nfile: empty.bin : 1bytes.\n");
}

TEST(Unpack, NotAnArchiveGivesMinusOneAndWritesNothing)
{
    struct Row {
        const char *name;
        const char *content; // null: no file
    } rows[] = {
        {"text file", "this is not a zip archive\n"},
        {"empty file", ""},
        {"missing file", nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TempBoardRoot root;
        make_dirs(root.path("/tmp/fotaStage"));
        if (row.content != nullptr) {
            root.write("/tmp/package.zip", row.content);
        }
        LogCapture log;
        Unpacked result = unpack("/tmp/package.zip");
        EXPECT_EQ(result.entry_count, -1);
        EXPECT_EQ(result.files_written, 0);
        EXPECT_TRUE(result.names.empty());
        EXPECT_TRUE(stage_files(root).empty());
        bool logged = false;
        for (const std::string &text : log.texts()) {
            logged = logged || (text.rfind("Error ", 0) == 0 && text.find(" opening zip file /tmp/package.zip") != std::string::npos);
        }
        EXPECT_TRUE(logged);
    }
}

TEST(Unpack, AnEntryThatDoesNotWriteIsNotCounted)
{
    TempBoardRoot root;
    make_dirs(root.path("/tmp/fotaStage"));
    ASSERT_TRUE(write_zip(root.path("/tmp/package.zip"), {{"a.bin", "A"}, {"b.bin", "B"}}));
    // A folder in the way of one file.
    make_dirs(root.path("/tmp/fotaStage/a.bin"));
    Unpacked result = unpack("/tmp/package.zip");
    EXPECT_EQ(result.entry_count, 2);
    EXPECT_EQ(result.files_written, 1);
    EXPECT_EQ(root.read("/tmp/fotaStage/b.bin"), "B");
}

TEST(UnZip, SizeAndReadsByName)
{
    TempBoardRoot root;
    make_dirs(root.path("/tmp"));
    ASSERT_TRUE(write_zip(root.path("/tmp/package.zip"), {{"Dir/Image.bin", "0123456789"}}));
    un_zip reader;
    std::vector<std::string> names{"kept"};
    // The count is of the names afterwards, what was there included.
    EXPECT_EQ(reader.list_entries("/tmp/package.zip", names), 2);

    LogCapture log;
    EXPECT_EQ(reader.entry_size("Dir/Image.bin"), 11);
    EXPECT_LT(reader.entry_size("dir/image.bin"), 0); // exact case
    EXPECT_TRUE(log.contains(LOG_ERR, "Could not find dir/image.bin"));

    char buffer[16] = {};
    EXPECT_EQ(reader.read_entry("dir/image.bin", buffer, 11), 10); // case ignored
    EXPECT_EQ(std::string(buffer, 10), "0123456789");
    EXPECT_EQ(reader.read_entry("Dir/Image.bin", buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "0123");
    EXPECT_LT(reader.read_entry("none", buffer, 4), 0);

    // Pieces in order; a close with length 0 starts the entry again.
    EXPECT_EQ(reader.read_entry_part("Dir/Image.bin", buffer, 4), 4);
    EXPECT_EQ(reader.read_entry_part("Dir/Image.bin", nullptr, 0), 0);
    EXPECT_EQ(reader.read_entry_part("Dir/Image.bin", buffer, 6), 6);
    EXPECT_EQ(std::string(buffer, 6), "012345");
    EXPECT_EQ(reader.read_entry_part("Dir/Image.bin", buffer, 16), 4);
    EXPECT_EQ(std::string(buffer, 4), "6789");
    EXPECT_EQ(reader.read_entry_part("Dir/Image.bin", buffer, 16), 0);
}

// A one-entry archive in the zip64 form, its stored entry "big.bin" ("abc") declaring the given
// uncompressed size in both of its zip64 records.
std::string zip64_archive(uint64_t declared)
{
    auto put = [](std::string &out, uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            out += static_cast<char>(value >> (8 * i));
        }
    };
    const std::string name = "big.bin", data = "abc";
    const uint32_t crc = 0x352441c2; // CRC-32 of "abc"
    std::string extra;
    put(extra, 1, 2);
    put(extra, 16, 2);
    put(extra, declared, 8);
    put(extra, data.size(), 8);
    std::string local;
    put(local, 0x04034b50, 4);
    for (uint64_t field : {45, 0, 0, 0, 0}) {
        put(local, field, 2);
    }
    put(local, crc, 4);
    put(local, 0xffffffff, 4);
    put(local, 0xffffffff, 4);
    put(local, name.size(), 2);
    put(local, extra.size(), 2);
    local += name + extra + data;
    std::string central;
    put(central, 0x02014b50, 4);
    for (uint64_t field : {45, 45, 0, 0, 0, 0}) {
        put(central, field, 2);
    }
    put(central, crc, 4);
    put(central, 0xffffffff, 4);
    put(central, 0xffffffff, 4);
    put(central, name.size(), 2);
    put(central, extra.size(), 2);
    for (uint64_t field : {0, 0, 0}) {
        put(central, field, 2);
    }
    put(central, 0, 4);
    put(central, 0, 4);
    central += name + extra;
    std::string end;
    put(end, 0x06054b50, 4);
    for (uint64_t field : {0, 0, 1, 1}) {
        put(end, field, 2);
    }
    put(end, central.size(), 4);
    put(end, local.size(), 4);
    put(end, 0, 2);
    return local + central + end;
}

// A declared size at the top of the 64-bit range is no size: an error, never an overflow, and
// the unpacking writes nothing.
TEST(UnZip, ASizeBeyondWhatCanBeCountedIsAnError)
{
    for (uint64_t declared : {uint64_t{INT64_MAX}, uint64_t{UINT64_MAX}}) {
        SCOPED_TRACE(declared);
        TempBoardRoot root;
        make_dirs(root.path("/tmp/fotaStage"));
        root.write("/tmp/package.zip", zip64_archive(declared));
        LogCapture log;
        un_zip reader;
        std::vector<std::string> names;
        ASSERT_EQ(reader.list_entries("/tmp/package.zip", names), 1);
        EXPECT_LT(reader.entry_size("big.bin"), 0);
        EXPECT_TRUE(log.contains(LOG_ERR, "Entry big.bin declares " + std::to_string(declared) +
                                              " bytes, more than can be read"));
        Unpacked result = unpack("/tmp/package.zip");
        EXPECT_EQ(result.entry_count, 1);
        EXPECT_EQ(result.files_written, 0);
        EXPECT_EQ(stage_files(root), std::vector<std::string>());
    }
    // One below is still a size.
    TempBoardRoot root;
    root.write("/tmp/package.zip", zip64_archive(uint64_t{INT64_MAX} - 1));
    un_zip reader;
    std::vector<std::string> names;
    ASSERT_EQ(reader.list_entries("/tmp/package.zip", names), 1);
    EXPECT_EQ(reader.entry_size("big.bin"), INT64_MAX);
}

TEST(UnZip, DamagedEntryEndsInAnError)
{
    TempBoardRoot root;
    make_dirs(root.path("/tmp/fotaStage"));
    std::string content(4096, 'x');
    for (size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>('a' + (i * 7) % 26);
    }
    ASSERT_TRUE(write_zip(root.path("/tmp/package.zip"), {{"image.bin", content}}));
    // Flip one byte of the compressed data, behind the 30-byte local header and the name.
    std::string bytes = root.read("/tmp/package.zip");
    bytes[30 + 9 + 20] = static_cast<char>(bytes[30 + 9 + 20] ^ 0x55);
    root.write("/tmp/package.zip", bytes);
    Unpacked result = unpack("/tmp/package.zip");
    EXPECT_EQ(result.entry_count, 1);
    EXPECT_EQ(result.files_written, 0);
}

// A writer that keeps only counts: what the unpacking holds in memory, not the stage's disk.
class CountingWriter : public FS_Writer_Iface {
public:
    int append(std::string, std::string text) override { return take(text); }
    int overwrite(std::string, std::string text) override
    {
        total = 0;
        return take(text);
    }
    int take(const std::string &text)
    {
        calls += 1;
        total += static_cast<int64_t>(text.size());
        largest = std::max(largest, text.size());
        // Compared with a block of zeros by memcmp: a byte loop of the test's own, built without
        // optimisation and with the sanitizers' checks, is slow over gigabytes.
        static const std::string zeros(64 * 1024, '\0');
        for (size_t at = 0; all_zero && at < text.size(); at += zeros.size()) {
            all_zero = std::memcmp(text.data() + at, zeros.data(), std::min(zeros.size(), text.size() - at)) == 0;
        }
        return 0;
    }
    int64_t total = 0;
    size_t largest = 0;
    int64_t calls = 0;
    bool all_zero = true;
};

long peak_rss_kib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

void put_le(std::string *out, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) {
        out->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

// A zip archive of one deflated entry of zeros, written directly: the deflated form of one MiB of
// zeros, ended by a full flush so that it needs nothing before it, repeated once per MiB, then the
// stream's last block. Compressing gigabytes through libzip would spend most of the test's time
// there.
bool write_zip_of_zeros(const std::string &path, const std::string &name, uint32_t mebibytes)
{
    const std::string zeros(1 << 20, '\0');
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return false;
    }
    std::string chunk(deflateBound(&stream, zeros.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(zeros.data()));
    stream.avail_in = static_cast<uInt>(zeros.size());
    stream.next_out = reinterpret_cast<Bytef *>(&chunk[0]);
    stream.avail_out = static_cast<uInt>(chunk.size());
    const bool flushed = deflate(&stream, Z_FULL_FLUSH) == Z_OK && stream.avail_in == 0 && stream.avail_out != 0;
    chunk.resize(chunk.size() - stream.avail_out);
    std::string last(64, '\0');
    stream.next_out = reinterpret_cast<Bytef *>(&last[0]);
    stream.avail_out = static_cast<uInt>(last.size());
    const bool finished = deflate(&stream, Z_FINISH) == Z_STREAM_END;
    last.resize(last.size() - stream.avail_out);
    deflateEnd(&stream);
    if (!flushed || !finished) {
        return false;
    }
    uLong crc = crc32(0L, Z_NULL, 0);
    for (uint32_t i = 0; i < mebibytes; ++i) {
        crc = crc32(crc, reinterpret_cast<const Bytef *>(zeros.data()), static_cast<uInt>(zeros.size()));
    }
    const uint64_t size = static_cast<uint64_t>(mebibytes) << 20;
    const uint64_t compressed = static_cast<uint64_t>(mebibytes) * chunk.size() + last.size();
    if (size > UINT32_MAX || compressed > UINT32_MAX) {
        return false;
    }
    // Version 2.0, no flags, deflate, a fixed time and date (1 Jan 2020), the checks and sizes.
    std::string common;
    put_le(&common, 20, 2);
    put_le(&common, 0, 2);
    put_le(&common, 8, 2);
    put_le(&common, 0, 2);
    put_le(&common, (40u << 9) | (1u << 5) | 1u, 2);
    put_le(&common, static_cast<uint32_t>(crc), 4);
    put_le(&common, static_cast<uint32_t>(compressed), 4);
    put_le(&common, static_cast<uint32_t>(size), 4);
    put_le(&common, static_cast<uint32_t>(name.size()), 2);
    put_le(&common, 0, 2); // no extra field
    std::string local;
    put_le(&local, 0x04034b50, 4);
    local += common + name;
    std::string central;
    put_le(&central, 0x02014b50, 4);
    put_le(&central, 0x0314, 2); // made by: Unix, 2.0
    central += common;
    put_le(&central, 0, 2); // no comment
    put_le(&central, 0, 2); // disk 0
    put_le(&central, 0, 2); // internal attributes
    put_le(&central, 0100644u << 16, 4);
    put_le(&central, 0, 4); // the local header's offset
    central += name;
    const uint64_t central_offset = local.size() + compressed;
    std::string end;
    put_le(&end, 0x06054b50, 4);
    put_le(&end, 0, 2);
    put_le(&end, 0, 2);
    put_le(&end, 1, 2);
    put_le(&end, 1, 2);
    put_le(&end, static_cast<uint32_t>(central.size()), 4);
    put_le(&end, static_cast<uint32_t>(central_offset), 4);
    put_le(&end, 0, 2);

    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << local;
    for (uint32_t i = 0; i < mebibytes; ++i) {
        file << chunk;
    }
    file << last << central << end;
    file.close();
    return static_cast<bool>(file);
}

TEST(Unpack, EntryBeyondTwoGiBStreamsInPieces)
{
    TempBoardRoot root;
    make_dirs(root.path("/tmp"));
    // Two GiB and one MiB of zeros: past what a signed 32-bit size holds.
    const uint32_t mebibytes = 2049;
    const int64_t image_size = static_cast<int64_t>(mebibytes) << 20;
    ASSERT_TRUE(write_zip_of_zeros(root.path("/tmp/package.zip"), "images/rootfs.img", mebibytes));

    long before = peak_rss_kib();
    CountingWriter stage;
    un_zip reader;
    Inflate_Archive archive(&stage, &reader);
    Unzip_Interactor unzip("/tmp/package.zip", &archive);
    ::testing::internal::CaptureStdout();
    unzip.run();
    std::string printed = ::testing::internal::GetCapturedStdout();
    long after = peak_rss_kib();

    EXPECT_EQ(unzip.entry_count(), 1);
    EXPECT_EQ(unzip.files_written(), 1);
    EXPECT_EQ(printed, "file: images/rootfs.img : " + std::to_string(image_size + 1) + "bytes.\n");
    EXPECT_EQ(stage.total, image_size);
    EXPECT_TRUE(stage.all_zero);
    EXPECT_LE(stage.largest, 64u * 1024u);
    RecordProperty("peak_rss_growth_kib", std::to_string(after - before));
    // Never the image whole: far below its 2 GiB, even with a sanitizer holding freed memory back.
    EXPECT_LT(after - before, 1024L * 1024L) << "peak RSS grew by " << (after - before) << " KiB";
}

} // namespace

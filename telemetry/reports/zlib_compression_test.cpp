// Payload compression: the exact stream of an empty text, round trips across the 16 KiB chunk
// size, failures that leave the text alone, and the report compressor handing a failure back.
#include "compression.h"
#include "report_compression.h"
#include "report_entity.h"
#include "zlib_compression.h"

#include "mock_ports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <zlib.h>

using ::testing::_;
using ::testing::Return;

namespace {

std::string random_bytes(size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string text(size, '\0');
    for (char &c : text) {
        c = static_cast<char>(generator() & 0xff);
    }
    return text;
}

TEST(ZlibCompression, EmptyTextGivesTheEmptyStream)
{
    Zlib_Compression zlib;
    std::string text;
    EXPECT_EQ(zlib.compress(text), 0);
    EXPECT_EQ(text, std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8));
    EXPECT_EQ(zlib.decompress(text), 0);
    EXPECT_EQ(text, "");
}

TEST(ZlibCompression, RoundTripsAcrossChunks)
{
    const struct {
        const char *name;
        std::string text;
    } cases[] = {
        {"one byte", "x"},
        {"incompressible, one chunk less a byte", random_bytes(16383, 1)},
        {"incompressible, one chunk", random_bytes(16384, 2)},
        {"incompressible, one chunk and a byte", random_bytes(16385, 3)},
        {"incompressible, five chunks", random_bytes(5 * 16384, 4)},
        {"inflates to forty chunks and more", std::string(40 * 16384 + 7, 'a')},
        {"a report", std::string(R"({"RecordedEvents":[)") + std::string(3 * 16384, ' ') + "]}"},
    };
    Zlib_Compression zlib;
    Compress_Iface *deflater = &zlib;
    Decompress_Iface *inflater = &zlib;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = c.text;
        ASSERT_EQ(deflater->compress(text), 0);
        EXPECT_NE(text, c.text);
        EXPECT_EQ(static_cast<unsigned char>(text[0]), 0x78);
        // Anyone's inflate reads it, with its declared size.
        std::vector<unsigned char> check(c.text.size() + 1);
        uLongf size = check.size();
        ASSERT_EQ(uncompress(check.data(), &size, reinterpret_cast<const Bytef *>(text.data()), text.size()), Z_OK);
        EXPECT_EQ(size, c.text.size());
        ASSERT_EQ(inflater->decompress(text), 0);
        EXPECT_EQ(text, c.text);
    }
}

// Text that is no zlib stream: Z_DATA_ERROR, the text as it was, one line on standard output.
TEST(ZlibCompression, FailuresLeaveTheText)
{
    Zlib_Compression zlib;
    std::string whole = "payload text";
    ASSERT_EQ(zlib.compress(whole), 0);
    const struct {
        const char *name;
        std::string text;
        int rc;
    } cases[] = {
        {"no zlib header", "{\"not\":\"compressed\"}", Z_DATA_ERROR},
        {"empty", "", Z_BUF_ERROR},
        {"cut short", whole.substr(0, whole.size() - 3), Z_BUF_ERROR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = c.text;
        testing::internal::CaptureStdout();
        EXPECT_EQ(zlib.decompress(text), c.rc);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "  zlib decompress failure. (" + std::to_string(c.rc) + ")\n");
        EXPECT_EQ(text, c.text);
    }
}

// The record's "ZLIB" compressor over the real stack; a copy taken before keeps the plain text.
TEST(ReportCompression, CompressesTheRecordInPlace)
{
    Zlib_Compression zlib;
    Compression stack(&zlib, &zlib);
    Report_Compression compressor(&stack);
    Report_Entity report;
    report.add_compressor(&compressor, "ZLIB");
    report.set_payload(R"({"MachineMeter":12})");
    Report_Entity plain = report;
    EXPECT_EQ(report.compress("zlib"), -1);
    ASSERT_EQ(report.compress("ZLIB"), 0);
    EXPECT_EQ(plain.payload(), R"({"MachineMeter":12})");
    std::string text = report.payload();
    EXPECT_EQ(compressor.decompress(text), 0);
    EXPECT_EQ(text, plain.payload());
}

// A failed compression reaches the caller and leaves the plain payload, so nothing goes out marked
// compressed while it is not.
TEST(ReportCompression, FailureReachesTheCaller)
{
    Mock_Compress_Iface failing;
    Zlib_Compression zlib;
    Compression stack(&failing, &zlib);
    Report_Compression compressor(&stack);
    Report_Entity report;
    report.add_compressor(&compressor, "ZLIB");
    report.set_payload("plain");
    EXPECT_CALL(failing, compress(_)).WillOnce([](std::string &text) {
        text = "half";
        return Z_MEM_ERROR;
    });
    EXPECT_EQ(report.compress("ZLIB"), Z_MEM_ERROR);
    EXPECT_EQ(report.payload(), "plain");

    std::string garbage = "not a stream";
    testing::internal::CaptureStdout();
    EXPECT_EQ(compressor.decompress(garbage), Z_DATA_ERROR);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(garbage, "not a stream");
}

} // namespace

// The report record: an empty record, generation with a failing generator, compressors by exact
// name, copies that keep the uncompressed payload while the original is compressed in place.
#include "report_entity.h"

#include "mock_ports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::_;
using ::testing::DoAll;
using ::testing::Return;
using ::testing::SetArgPointee;

namespace {

TEST(ReportEntity, EmptyRecordFailsEveryStep)
{
    Report_Entity record;
    EXPECT_EQ(record.generate(), -1);
    EXPECT_TRUE(record.has_no_payload());
    EXPECT_EQ(record.validate(), -1);
    EXPECT_EQ(record.compress("ZLIB"), -1);
    EXPECT_EQ(record.payload(), "");
    EXPECT_EQ(record.label(), "default");
}

TEST(ReportEntity, GenerationStoresWhateverTheGeneratorReturns)
{
    Mock_Report_Generator_Iface generator;
    Report_Entity record;
    record.set_generator(&generator);
    record.set_payload("old");

    EXPECT_CALL(generator, generate(_)).WillOnce(DoAll(SetArgPointee<0>(-1), Return(std::string())));
    EXPECT_EQ(record.generate(), -1);
    EXPECT_EQ(record.payload(), "");
    EXPECT_FALSE(record.has_no_payload());

    EXPECT_CALL(generator, generate(_)).WillOnce(Return(std::string(R"({"a":1})")));
    EXPECT_EQ(record.generate(), 0);
    EXPECT_EQ(record.payload(), R"({"a":1})");

    // Losing the generator marks the record empty but keeps the text.
    record.set_generator(nullptr);
    EXPECT_EQ(record.generate(), -1);
    EXPECT_TRUE(record.has_no_payload());
    EXPECT_EQ(record.payload(), R"({"a":1})");
    record.clear();
    EXPECT_EQ(record.payload(), "");
    EXPECT_TRUE(record.has_no_payload());
}

TEST(ReportEntity, ValidatorSeesThePayload)
{
    Mock_Report_Validation_Iface validator;
    Report_Entity record;
    record.set_validator(&validator);
    record.set_payload("{}");
    EXPECT_CALL(validator, validate(std::string("{}"))).WillOnce(Return(3));
    EXPECT_EQ(record.validate(), 3);
}

TEST(ReportEntity, CompressorsByExactName)
{
    Mock_Report_Compression_Iface first;
    Mock_Report_Compression_Iface second;
    Report_Entity record;
    EXPECT_EQ(record.add_compressor(&first, "ZLIB"), 0);
    EXPECT_EQ(record.add_compressor(&second, "ZLIB"), -1);
    record.set_payload("plain");

    EXPECT_CALL(second, compress(_)).Times(0);
    EXPECT_CALL(first, compress(_)).WillOnce([](std::string &text) {
        text = "packed:" + text;
        return 0;
    });
    // A copy taken before compression keeps the plain text and shares the compressor.
    Report_Entity copy = record;
    EXPECT_EQ(record.compress("zlib"), -1);
    EXPECT_EQ(record.compress("ZLIB"), 0);
    EXPECT_EQ(record.payload(), "packed:plain");
    EXPECT_EQ(copy.payload(), "plain");

    EXPECT_CALL(first, compress(_)).WillOnce(Return(-3));
    EXPECT_EQ(copy.compress("ZLIB"), -3);
}

} // namespace

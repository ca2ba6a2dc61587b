// Report assembly: sources merged as JSON merge patches in their order, the result reduced to the
// schema's "properties", a broken source skipped without costing the rest, and the interactor's
// own records untouched by generation.
#include "generate_report_interactor.h"
#include "json_scanner.h"

#include "testsupport.h"

#include <gtest/gtest.h>

namespace {

// A source that returns a fixed text and counts its runs.
struct Text_Source : Report_Generator_Iface {
    explicit Text_Source(std::string output, int code = 0) : text(std::move(output)), rc(code) {}
    std::string generate(int *result) override
    {
        ++runs;
        *result = rc;
        return text;
    }
    std::string text;
    int rc;
    int runs = 0;
};

Report_Entity record(Report_Generator_Iface *source, const char *label = "default")
{
    Report_Entity entity;
    entity.set_name(label);
    entity.set_generator(source);
    return entity;
}

const char *const all_members_schema =
    R"({"properties": {"Connection": {}, "MachineMeter": {}, "General": {}, "RecordedEvents": {}, "List": {}}})";

TEST(JsonScanner, MergesSourcesInOrder)
{
    const struct {
        const char *name;
        std::vector<std::string> payloads;
        const char *report;
    } cases[] = {
        {"objects merge at every depth",
         {R"({"Connection":{"IMEI":"8664"}})", R"({"Connection":{"Type":"Cell","SignalStrengthDbm":{"Current":-65}}})"},
         R"({"Connection":{"IMEI":"8664","SignalStrengthDbm":{"Current":-65},"Type":"Cell"}})"},
        {"a later scalar wins", {R"({"MachineMeter":1})", R"({"MachineMeter":2})"}, R"({"MachineMeter":2})"},
        {"null removes a member",
         {R"({"Connection":{"IMEI":"8664","Type":"WiFi"},"MachineMeter":5})", R"({"Connection":{"IMEI":null}})"},
         R"({"Connection":{"Type":"WiFi"},"MachineMeter":5})"},
        {"arrays are replaced whole", {R"({"List":[1,2,3]})", R"({"List":[4]})"}, R"({"List":[4]})"},
        {"an empty source is skipped", {R"({"MachineMeter":7})", ""}, R"({"MachineMeter":7})"},
        {"no source output", {"", ""}, "null"},
        {"nothing the schema names", {R"({"Other":1})"}, "null"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<Text_Source>> sources;
        std::vector<Report_Entity> records;
        for (const std::string &payload : c.payloads) {
            sources.push_back(std::make_unique<Text_Source>(payload));
            records.push_back(record(sources.back().get()));
        }
        Json_Scanner scanner;
        EXPECT_EQ(scanner.scan(all_members_schema, records), c.report);
        for (const auto &source : sources) {
            EXPECT_EQ(source->runs, 1);
        }
    }
}

// Only the schema's top-level properties stay, written in byte order of their names whatever the
// schema's order.
TEST(JsonScanner, KeepsOnlyTheSchemaProperties)
{
    Text_Source first(R"({"Connection":{"IMEI":"8664"},"General":{"Serial":"S1"}})");
    Text_Source second(R"({"MachineMeter":12,"Serial#":"S1"})");
    Json_Scanner scanner;
    const std::vector<Report_Entity> records{record(&first), record(&second)};
    EXPECT_EQ(scanner.scan(R"({"properties": {"MachineMeter": {"type": "integer"}, "Connection": {}}})", records),
              R"({"Connection":{"IMEI":"8664"},"MachineMeter":12})");
    EXPECT_EQ(scanner.scan(R"({"type": "object"})", records), "null");
    EXPECT_EQ(scanner.scan(R"({"properties": {}})", records), "null");
}

// A source that does not give JSON costs only its own members; a schema that is not JSON gives no
// report (validation then refuses "null").
TEST(JsonScanner, BrokenTextsAreLoggedAndSkipped)
{
    LogCapture log;
    Text_Source good(R"({"MachineMeter":3})");
    Text_Source broken("<html>");
    Text_Source later(R"({"Connection":{"Type":"Cell"}})");
    Json_Scanner scanner;
    const std::vector<Report_Entity> records{record(&good), record(&broken, "hours list"), record(&later)};
    EXPECT_EQ(scanner.scan(all_members_schema, records), R"({"Connection":{"Type":"Cell"},"MachineMeter":3})");
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].priority, LOG_ERR);
    EXPECT_EQ(log.records()[0].text.rfind("Skipping report source 'hours list' that is not JSON <<html>>. Id: 101, At byte: 1, "
                                          "Message: ",
                                          0),
              0u)
        << log.records()[0].text;

    log.clear();
    EXPECT_EQ(scanner.scan("", records), "null");
    ASSERT_EQ(log.records().size(), 2u);
    EXPECT_EQ(log.records()[1].text.rfind("Exception when trying to parse report schema <>. Id: 101, At byte: 1, ", 0), 0u)
        << log.records()[1].text;
}

// The whole report's generator: the caller's code stays, the schema and the records are its own
// copies, and every generation runs every source again.
TEST(GenerateReportInteractor, RunsTheScannerOnCopies)
{
    Text_Source meter(R"({"MachineMeter":3})", -1);
    std::vector<Report_Entity> records{record(&meter)};
    std::string schema = R"({"properties": {"MachineMeter": {}}})";
    Json_Scanner scanner;
    Generate_Report_Interactor interactor(schema, &scanner, records);
    schema.clear();
    records.clear();

    Report_Entity report;
    report.set_generator(&interactor);
    EXPECT_EQ(report.generate(), 0);
    EXPECT_EQ(report.payload(), R"({"MachineMeter":3})");
    meter.text = R"({"MachineMeter":4})";
    EXPECT_EQ(report.generate(), 0);
    EXPECT_EQ(report.payload(), R"({"MachineMeter":4})");
    EXPECT_EQ(meter.runs, 2);
}

} // namespace

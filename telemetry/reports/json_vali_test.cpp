// The schema checker and the repair of reports: error lines and contexts, unusable inputs, file
// references, an exception inside the checker, and the removal of the events that errors name.
#include "json_vali.h"
#include "mediate_payload_interactor.h"
#include "validate_json_interactor.h"

#include "testsupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

const char *const events_schema = R"({
  "type": "object",
  "properties": {
    "Serial#": {"type": "string"},
    "RecordedEvents": {
      "type": "array",
      "items": {
        "type": "object",
        "properties": {"UUID": {"type": "string"}, "IsActive": {"type": "boolean"}},
        "required": ["UUID", "EventType"]
      }
    }
  }
})";

// Eight events, 0 to 7; those named in broken lack their "EventType".
nlohmann::json events_document(std::initializer_list<int> broken)
{
    nlohmann::json events = nlohmann::json::array();
    for (int i = 0; i < 8; ++i) {
        nlohmann::json event = {{"UUID", "u" + std::to_string(i)}, {"EventType", "E" + std::to_string(i)}};
        if (std::find(broken.begin(), broken.end(), i) != broken.end()) {
            event.erase("EventType");
        }
        events.push_back(event);
    }
    return {{"Serial#", "S1"}, {"RecordedEvents", events}};
}

std::vector<std::string> uuids(const std::string &payload)
{
    std::vector<std::string> out;
    const nlohmann::json document = nlohmann::json::parse(payload);
    for (const auto &event : document["RecordedEvents"]) {
        out.push_back(event["UUID"]);
    }
    return out;
}

TEST(JsonVali, ValidPayloadGivesZeroAndNoLines)
{
    LogCapture log;
    Json_Vali checker;
    Validator_Iface *port = &checker;
    EXPECT_EQ(port->validate(events_schema, events_document({}).dump()), 0);
    std::vector<std::string> contexts;
    EXPECT_EQ(port->error_contexts(events_schema, events_document({}).dump(), &contexts), 0);
    EXPECT_TRUE(contexts.empty());
    EXPECT_TRUE(log.records().empty());
}

// Every error has its numbered line after the payload's; strict types: "1" is not an integer.
TEST(JsonVali, EachErrorIsLoggedNumbered)
{
    LogCapture log;
    Json_Vali checker;
    const std::string payload = R"({"Count":"1","Serial#":7})";
    EXPECT_EQ(checker.validate(R"({"properties": {"Count": {"type": "integer"}, "Serial#": {"type": "string"}}})", payload),
              -1);
    const auto records = log.records();
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0].text, "When validating payload <" + payload + ">");
    EXPECT_EQ(records[1].text, "Json validation failure. Error #1. Context: <root>[Count]. "
                               "Description: Value type not permitted by 'type' constraint..");
    EXPECT_EQ(records[2].text, "Json validation failure cont. Error #2. Context: <root>. "
                               "Description: Failed to validate against schema associated with property name 'Count'..");
    EXPECT_EQ(records[3].text.rfind("Json validation failure cont. Error #3. Context: <root>[Serial#]. ", 0), 0u);
    EXPECT_EQ(records[4].text.rfind("Json validation failure cont. Error #4. Context: <root>. ", 0), 0u);
    for (const auto &record : records) {
        EXPECT_EQ(record.priority, LOG_ERR);
    }
}

TEST(JsonVali, UnusableInputsFail)
{
    TempBoardRoot root;
    const struct {
        const char *name;
        std::string schema;
        std::string payload;
        std::vector<std::string> lines;
    } cases[] = {
        {"empty schema", "", "{}", {"Exception when trying to parse fs schema <>. Id: 101, At byte: 1, Message: "}},
        {"payload not JSON", "{}", "{\"a\":", {"Exception when trying to parse target doc <{\"a\":>. Id: 101, At byte: 6, "}},
        {"schema of a wrong type", R"({"type": 5})", "{}", {"Exception when trying to populate schema. Message: "}},
        {"missing referenced file",
         R"({"allOf": [{"$ref": "file:///opt/vrd/missing.json"}]})",
         "{}",
         {"Failed to get json file <file:///opt/vrd/missing.json>", "Exception when trying to populate schema. Message: "}},
        // The regular expression library throws on a pattern it cannot compile, while validating.
        {"pattern the checker throws on", R"({"properties": {"UUID": {"type": "string", "pattern": "(["}}})",
         R"({"UUID":"u1"})", {"Exception when trying to validate payload. Message: "}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (int which = 0; which < 2; ++which) {
            LogCapture log;
            Json_Vali checker;
            std::vector<std::string> contexts;
            EXPECT_EQ(which == 0 ? checker.validate(c.schema, c.payload) : checker.error_contexts(c.schema, c.payload, &contexts),
                      -1);
            const auto records = log.records();
            ASSERT_EQ(records.size(), c.lines.size());
            for (size_t i = 0; i < records.size(); ++i) {
                EXPECT_EQ(records[i].priority, LOG_ERR);
                EXPECT_EQ(records[i].text.rfind(c.lines[i], 0), 0u) << records[i].text;
            }
        }
    }
}

// A referenced file under the board root takes part in the validation.
TEST(JsonVali, ReferencedFilesAreLoadedFromTheBoard)
{
    TempBoardRoot root;
    root.write("/opt/vrd/meter.json", R"({"properties": {"MachineMeter": {"type": "integer"}}})");
    const std::string schema = R"({"allOf": [{"$ref": "file:///opt/vrd/meter.json"}]})";
    Json_Vali checker;
    Validate_JSON_Interactor validator(schema, &checker);
    Report_Validation_Iface *port = &validator;
    EXPECT_EQ(port->validate(R"({"MachineMeter":5})"), 0);
    LogCapture log;
    EXPECT_EQ(port->validate(R"({"MachineMeter":"5"})"), -1);
}

TEST(JsonVali, ContextsAreCollectedOnce)
{
    LogCapture log;
    Json_Vali checker;
    std::vector<std::string> contexts{"<root>"};
    EXPECT_EQ(checker.error_contexts(events_schema, events_document({2, 6}).dump(), &contexts), 4);
    EXPECT_EQ(contexts, (std::vector<std::string>{"<root>", "<root>[RecordedEvents][2]", "<root>[RecordedEvents]",
                                                  "<root>[RecordedEvents][6]"}));
    EXPECT_TRUE(log.contains(LOG_DEBUG, "Found context <<root>[RecordedEvents][2]>"));
    EXPECT_FALSE(log.contains(LOG_DEBUG, "Found context <<root>>"));
}

// Events 2 and 6 broken: 6 goes first, then 2, and the repaired payload validates.
TEST(MediatePayloadInteractor, RemovesNamedEventsFromTheHighestIndex)
{
    LogCapture log;
    Json_Vali checker;
    Mediate_Payload_Interactor mediator(events_schema, &checker);
    Report_Entity report;
    report.set_payload(events_document({2, 6}).dump());
    EXPECT_EQ(mediator.mediate(report), 2);
    EXPECT_EQ(uuids(report.payload()), (std::vector<std::string>{"u0", "u1", "u3", "u4", "u5", "u7"}));
    std::vector<std::string> removals;
    for (const auto &record : log.records()) {
        if (record.priority == LOG_CRIT) {
            removals.push_back(record.text);
        }
    }
    EXPECT_EQ(removals, (std::vector<std::string>{"Removing non-conforming event <{\"UUID\":\"u6\"}>",
                                                  "Removing non-conforming event <{\"UUID\":\"u2\"}>"}));
    EXPECT_EQ(checker.validate(events_schema, report.payload()), 0);
}

TEST(MediatePayloadInteractor, RepairsOnlyWholeEvents)
{
    const std::string valid = events_document({}).dump();
    nlohmann::json deep = events_document({});
    deep["RecordedEvents"][4]["UUID"] = 4;
    nlohmann::json twice = events_document({3});
    twice["RecordedEvents"][3]["IsActive"] = "yes"; // a second error with the same context
    nlohmann::json outside = events_document({});
    outside["Serial#"] = 1;
    const struct {
        const char *name;
        std::string payload;
        int result;
        std::string after; // the payload afterwards
    } cases[] = {
        // The checker names the event itself too ("failed to validate against the schema of its
        // member"), so a wrong member costs its whole event.
        {"an error inside an event", " " + deep.dump(4), 1,
         [&] {
             nlohmann::json left = deep;
             left["RecordedEvents"].erase(4);
             return left.dump();
         }()},
        {"two errors, one event", twice.dump(), 1,
         [&] {
             nlohmann::json left = twice;
             left["RecordedEvents"].erase(3);
             return left.dump();
         }()},
        {"an error outside the events", outside.dump(), 0, outside.dump()},
        {"a valid payload", " " + valid, -1, " " + valid},
        {"no events", R"({"Serial#":1})", -1, R"({"Serial#":1})"},
        {"events not an array", R"({"RecordedEvents":{"0":{}}})", -1, R"({"RecordedEvents":{"0":{}}})"},
        {"not JSON", "{", -1, "{"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Json_Vali checker;
        Mediate_Payload_Interactor mediator(events_schema, &checker);
        Report_Entity report;
        report.set_payload(c.payload);
        EXPECT_EQ(mediator.mediate(report), c.result);
        EXPECT_EQ(report.payload(), c.after);
    }
}

// Contexts whose index is not a usable number end the repair without touching the payload.
TEST(MediatePayloadInteractor, BadIndexesEndTheRepair)
{
    struct Scripted : Validator_Iface {
        int validate(std::string, std::string) override { return -1; }
        int error_contexts(std::string, std::string, std::vector<std::string> *contexts) override
        {
            *contexts = list;
            return static_cast<int>(contexts->size());
        }
        std::vector<std::string> list;
    } validator;
    const std::string payload = events_document({}).dump();
    const struct {
        const char *name;
        std::vector<std::string> contexts;
        int result;
        const char *line;
    } cases[] = {
        {"not a number", {"<root>[RecordedEvents][x]"}, -1, "Exception when trying to convert index to number <x>, <stoi>"},
        {"out of the integer range", {"<root>[RecordedEvents][99999999999]"}, -1,
         "Exception when trying to remove index <99999999999>, <stoi>"},
        {"beyond the events", {"<root>[RecordedEvents][8]"}, -1,
         "Exception when trying to remove index <8>, <index outside the events>"},
        {"leading blank and trailing text", {"<root>[RecordedEvents][ 5x]"}, 1, "Removing non-conforming event <"},
        {"deeper than an event", {"<root>[RecordedEvents][4][UUID]", "<root>[RecordedEvents][4]x"}, 0, "Found context"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        validator.list = c.contexts;
        Mediate_Payload_Interactor mediator("{}", &validator);
        Report_Entity report;
        report.set_payload(payload);
        EXPECT_EQ(mediator.mediate(report), c.result);
        if (c.result < 0) {
            ASSERT_FALSE(log.records().empty());
            EXPECT_EQ(log.records().back().text.rfind(c.line, 0), 0u) << log.records().back().text;
            EXPECT_EQ(report.payload(), payload);
        } else {
            EXPECT_EQ(uuids(report.payload()).size(), 8u - c.result);
        }
    }
}

} // namespace

#include "iso8601_time.h"

#include "agent_fixtures.h"
#include "curl_data_transfer.h"
#include "exp_backoff.h"
#include "get_timestamp.h"
#include "mock_ports.h"
#include "testsupport.h"
#include "ws_parameters.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

using ::testing::_;
using ::testing::DoAll;
using ::testing::Return;
using ::testing::SetArgReferee;

namespace {

// The process's local time zone for one test.
class Time_Zone {
public:
    explicit Time_Zone(const char *zone)
    {
        const char *old = std::getenv("TZ");
        had_ = old != nullptr;
        saved_ = old ? old : "";
        setenv("TZ", zone, 1);
        tzset();
    }
    ~Time_Zone()
    {
        if (had_) {
            setenv("TZ", saved_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool had_;
    std::string saved_;
};

class Fixed_Time : public Time_Source_Iface {
public:
    explicit Fixed_Time(int64_t seconds) : seconds_(seconds) {}
    int64_t now() override { return seconds_; }

private:
    int64_t seconds_;
};

const int64_t kNovember = 1700000000; // 2023-11-14 22:13:20 UTC

struct Format_Case {
    const char *name;
    const char *zone;
    int read_result;
    const char *read_text;
    const char *expected;
    bool failure_logged;
};

TEST(Iso8601Time, FormatFollowsTheTimestampParameter)
{
    const Format_Case cases[] = {
        {"true", "XYZ-1", 0, "true", "2023-11-14T22:13:20Z", false},
        {"false in a zone one hour east", "XYZ-1", 0, "false", "2023-11-14T23:13:20+0100", false},
        {"false in UTC", "UTC0", 0, "false", "2023-11-14T22:13:20+0000", false},
        {"false west of Greenwich", "ABC+5", 0, "false", "2023-11-14T17:13:20-0500", false},
        {"zero is not false", "XYZ-1", 0, "0", "2023-11-14T22:13:20Z", false},
        {"False is not false", "XYZ-1", 0, "False", "2023-11-14T22:13:20Z", false},
        {"false with a failed read", "XYZ-1", -1, "false", "2023-11-14T22:13:20Z", true},
        {"read failure", "XYZ-1", -1, "WS error: \"internal error\"", "2023-11-14T22:13:20Z", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Time_Zone zone(c.zone);
        LogCapture log;
        Fixed_Time clock(kNovember);
        Mock_Settings_Reader_Iface reader;
        ::testing::InSequence order;
        EXPECT_CALL(reader, set_path("/data/Telemetry/EventTimestampFormatUTC"));
        EXPECT_CALL(reader, read(_)).WillOnce(DoAll(SetArgReferee<0>(c.read_text), Return(c.read_result)));
        Timestamp_Form form(&reader);
        EXPECT_EQ(form.refresh(), c.read_result);
        ISO8601_Time time(&clock, &form);
        Get_Timestamp holder(&time);
        // The form is read once; the stamps after it never ask the web service.
        EXPECT_EQ(holder.timestamp(), c.expected);
        EXPECT_EQ(holder.timestamp(), c.expected);
        std::string failure =
            std::string("Failed to get EventTimestampFormatUTC parameter <") + c.read_text + "> defaulting to UTC.";
        EXPECT_EQ(log.contains(LOG_ERR, failure), c.failure_logged);
    }
}

// The change notification of the parameters reads the form again: local time from the next stamp
// on, and back to UTC after a failed read. No form at all is UTC.
TEST(Iso8601Time, ParameterChangeTakesEffectAtTheNextStamp)
{
    Time_Zone zone("XYZ-1");
    Fixed_Time clock(kNovember);
    Mock_Settings_Reader_Iface reader;
    EXPECT_CALL(reader, set_path("/data/Telemetry/EventTimestampFormatUTC")).Times(3);
    EXPECT_CALL(reader, read(_))
        .WillOnce(DoAll(SetArgReferee<0>("true"), Return(0)))
        .WillOnce(DoAll(SetArgReferee<0>("false"), Return(0)))
        .WillOnce(Return(-1));
    Timestamp_Form form(&reader);
    ISO8601_Time time(&clock, &form);
    ASSERT_EQ(form.refresh(), 0);
    EXPECT_EQ(time.timestamp(), "2023-11-14T22:13:20Z");
    form.update(nullptr, nullptr);
    EXPECT_EQ(time.timestamp(), "2023-11-14T23:13:20+0100");
    LogCapture log;
    form.update(nullptr, nullptr);
    EXPECT_EQ(time.timestamp(), "2023-11-14T22:13:20Z");
    ISO8601_Time bare(&clock, nullptr);
    EXPECT_EQ(bare.timestamp(), "2023-11-14T22:13:20Z");
}

// Seconds are 64-bit: times past 2038 format as any other; a time that no calendar year holds gives
// the empty text.
TEST(Iso8601Time, SecondsBeyond2038AndBeyondTheCalendar)
{
    Time_Zone zone("UTC0");
    Fixed_Time after_2038(4102444800); // 2100-01-01
    ISO8601_Time later(&after_2038, nullptr);
    EXPECT_EQ(later.timestamp(), "2100-01-01T00:00:00Z");

    LogCapture log;
    Fixed_Time beyond(INT64_MAX);
    ISO8601_Time never(&beyond, nullptr);
    EXPECT_EQ(never.timestamp(), "");
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].text.rfind("gmtime returned NULL: <", 0), 0u) << log.records()[0].text;
}

// With the machine application's service unreachable the form's read gives UTC after the reader's
// five tries, with one failure line. The tries' waits run on the fake clock.
TEST(Iso8601Time, ServiceDownGivesUtcAfterTheReadersTries)
{
    Time_Zone zone("XYZ-1");
    Fake_Clock fake;
    Dead_Port dead;
    LogCapture log;
    Curl_Data_Transfer transfer;
    Exp_Backoff backoff(1, 16, BACKOFF_CAP_AT_MAX | BACKOFF_JITTER);
    WS_Parameters reader("127.0.0.1", dead.port(), &transfer, WS_RESOURCE_PARAMETERS, "/data", &backoff, WS_NO_SPLIT);
    Fixed_Time clock(kNovember);
    Timestamp_Form form(&reader);
    ISO8601_Time time(&clock, &form);

    EXPECT_EQ(form.refresh(), -1);
    EXPECT_EQ(time.timestamp(), "2023-11-14T22:13:20Z");
    EXPECT_EQ(time.timestamp(), "2023-11-14T22:13:20Z");
    int failures = 0;
    for (const auto &record : log.records()) {
        if (record.text.find("Failed to get EventTimestampFormatUTC parameter") == 0) {
            failures += 1;
            EXPECT_EQ(record.priority, LOG_ERR);
        }
    }
    EXPECT_EQ(failures, 1);
}

} // namespace

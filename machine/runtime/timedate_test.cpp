#include "timedate.h"

#include "clock.h"
#include "fakeboard.h"

#include "log.h"
#include "parameter_accessors.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct OffsetCase {
    const char *name;
    time_Date_Time_t before;
    time_Date_Time_t after;
};

bool same(const time_Date_Time_t &a, const time_Date_Time_t &b)
{
    return a.seconds == b.seconds && a.minutes == b.minutes && a.hours == b.hours &&
           a.zone_offset == b.zone_offset && a.month == b.month && a.day == b.day &&
           a.year == b.year && a.weekday == b.weekday;
}

std::string show(const time_Date_Time_t &t)
{
    char text[64];
    snprintf(text, sizeof text, "%u/%u/%u %02u:%02u:%02u %+d w%u", t.month, t.day, t.year, t.hours,
             t.minutes, t.seconds, t.zone_offset, t.weekday);
    return text;
}

TEST(TimeZoneOffset, MovesTimeAndDate)
{
    // {seconds, minutes, hours, offset, month, day, year, weekday}
    const OffsetCase cases[] = {
        {"new year", {10, 30, 23, 4, 12, 31, 19, 2}, {10, 30, 0, 4, 1, 1, 20, 2}},
        {"back into a leap February", {0, 15, 0, -4, 3, 1, 20, 0}, {0, 15, 23, -4, 2, 29, 20, 0}},
        {"back into February", {0, 15, 0, -4, 3, 1, 21, 0}, {0, 15, 23, -4, 2, 28, 21, 0}},
        {"back over new year", {0, 0, 0, -1, 1, 1, 21, 0}, {0, 45, 23, -1, 12, 31, 20, 0}},
        {"no offset", {5, 59, 23, 0, 13, 40, 7, 0}, {5, 59, 23, 0, 13, 40, 7, 0}},
        {"same day", {0, 0, 12, -20, 6, 15, 22, 0}, {0, 0, 7, -20, 6, 15, 22, 0}},
        {"a whole day east", {0, 0, 0, 96, 4, 30, 22, 0}, {0, 0, 0, 96, 5, 1, 22, 0}},
        {"a whole day west", {0, 0, 0, -96, 5, 1, 22, 0}, {0, 0, 0, -96, 4, 30, 22, 0}},
        {"into a leap day", {0, 0, 22, 8, 2, 28, 24, 0}, {0, 0, 0, 8, 2, 29, 24, 0}},
        {"half-hour zone", {0, 50, 10, 22, 1, 10, 25, 0}, {0, 20, 16, 22, 1, 10, 25, 0}},
    };
    for (const OffsetCase &c : cases) {
        time_Date_Time_t record = c.before;
        time_Add_Zone_Offset(&record);
        EXPECT_TRUE(same(record, c.after)) << c.name << ": " << show(record);
    }
}

TEST(TimeCalendar, DaysInMonth)
{
    struct Case {
        uint8_t month;
        int leap;
        int days;
    };
    const Case cases[] = {{1, 0, 31}, {2, 0, 28}, {2, 1, 29}, {4, 1, 30},
                          {12, 0, 31}, {0, 0, 0}, {13, 1, 0}, {255, 0, 0}};
    for (const Case &c : cases) {
        EXPECT_EQ(time_Days_In_Month(c.month, c.leap), c.days) << int(c.month) << "/" << c.leap;
    }
    struct Leap {
        uint8_t year;
        int leap;
    };
    for (const Leap &l : {Leap{0, 1}, Leap{19, 0}, Leap{20, 1}, Leap{21, 0}, Leap{100, 1}}) {
        EXPECT_EQ(time_Is_Leap_Year(l.year), l.leap) << int(l.year);
    }
    time_Date_t zero_a = {0, 0, 0};
    time_Date_t zero_b = {0, 0, 0};
    time_Date_t other = {1, 2, 3};
    EXPECT_EQ(time_Date_Equal(&zero_a, &zero_b), 1);
    EXPECT_EQ(time_Date_Equal(&zero_a, &other), 0);
}

// Both sources read the system clock (here the board root's record of it); a clock outside the
// years a record holds gives no date, and the record stays as it was.
TEST(TimeSource, ReadsGiveTheClocksDate)
{
    TempBoardRoot root;
    make_dirs(root.path("/tmp"));
    ScopedZone zone("America/Chicago");
    const int32_t saved = time_Source();
    const struct {
        const char *name;
        int64_t clock;
        int result;
        time_Date_t date;        // local
        time_Date_Time_t utc;    // with the zone's offset
    } cases[] = {
        {"an afternoon in March", 1709650800 /* 2024-03-05T15:00:00Z */, 1, {3, 5, 24},
         {0, 0, 15, -24, 3, 5, 24, 2}},
        {"early in the UTC day: the day before here", 1709609400 /* 2024-03-05T03:30:00Z */, 1, {3, 4, 24},
         {0, 30, 3, -24, 3, 5, 24, 2}},
        {"summer time", 1719835200 /* 2024-07-01T12:00:00Z */, 1, {7, 1, 24}, {0, 0, 12, -20, 7, 1, 24, 1}},
        {"a clock never set", 0, 0, {9, 9, 9}, {9, 9, 9, 9, 9, 9, 9, 9}},
        {"the year 2000", 946728000 /* 2000-01-01T12:00:00Z */, 0, {9, 9, 9}, {9, 9, 9, 9, 9, 9, 9, 9}},
        {"the year 2100", 4102488000 /* 2100-01-01T12:00:00Z */, 0, {9, 9, 9}, {9, 9, 9, 9, 9, 9, 9, 9}},
    };
    for (int32_t source : {LOCAL_SOURCE_TIME, NETWORK_SOURCE_TIME}) {
        time_Source_Set(source);
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (source == LOCAL_SOURCE_TIME ? ", local source" : ", network source"));
            ASSERT_EQ(clock_Set_Realtime_s(c.clock), 0);
            time_Date_t date = {9, 9, 9};
            EXPECT_EQ(time_Get_Date(&date), c.result);
            EXPECT_EQ(time_Date_Equal(&date, &c.date), 1)
                << int(date.month) << "/" << int(date.day) << "/" << int(date.year);
            time_Date_Time_t record = {9, 9, 9, 9, 9, 9, 9, 9};
            EXPECT_EQ(time_Get_Date_Time(&record), c.result);
            EXPECT_TRUE(same(record, c.utc));
        }
    }
    // The local reading adds the offset: 03:30 UTC is 21:30 of the day before in Chicago.
    ASSERT_EQ(clock_Set_Realtime_s(1709609400), 0);
    time_Date_Time_t local = {};
    EXPECT_EQ(time_Get_Date_Time_Local(&local), 1);
    EXPECT_TRUE(same(local, time_Date_Time_t{0, 30, 21, -24, 3, 4, 24, 2}));
    time_Source_Set(saved);
}

TEST(TimeSource, WritesSetNothingAndGiveTheirArgumentBack)
{
    time_Date_t date = {2, 29, 24};
    time_Date_t back = time_Set_Date(date);
    EXPECT_EQ(time_Date_Equal(&date, &back), 1);
    time_Date_Time_t record = {1, 2, 3, 4, 5, 6, 7, 1};
    EXPECT_TRUE(same(time_Set_Date_Time(record), record));
    EXPECT_TRUE(same(time_Set_Time(record), record));
}

class ZoneFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        make_dirs(board.path("/usr/share"));
        make_dirs(board.path("/mnt/data"));
        // The board's own copy of the zone database, never a link to the host's.
        fakeboard_Zone_Database(board.root());
        ASSERT_EQ(parameter_Init(), 0);
    }
    void TearDown() override { parameter_Deinit(); }

    static std::string host_file(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        return content.str();
    }

    TempBoardRoot board;
    LogCapture log;
};

TEST_F(ZoneFile, InstallsTheConfiguredZone)
{
    time_Timezone_Init();
    const std::string installed = board.read("/mnt/data/vorlund-zoneinfo");
    EXPECT_FALSE(installed.empty());
    EXPECT_EQ(installed, host_file("/usr/share/zoneinfo/America/Chicago"));
    EXPECT_EQ(installed.rfind("TZif", 0), 0u);

    ASSERT_EQ(parameter_Set_Timezone(parameter_Timezone_From_String("Asia/Kathmandu")), PARAMETER_OK);
    time_Timezone_Init();
    EXPECT_EQ(board.read("/mnt/data/vorlund-zoneinfo"),
              host_file("/usr/share/zoneinfo/Asia/Kathmandu"));
    EXPECT_FALSE(board.exists("/mnt/data/vorlund-zoneinfo.tmp"));
    EXPECT_FALSE(log.contains(LOG_ERR, "could not set timezone"));
}

TEST_F(ZoneFile, AMissingZoneFileKeepsTheEarlierCopy)
{
    time_Timezone_Init();
    const std::string earlier = board.read("/mnt/data/vorlund-zoneinfo");
    // A zone database without the configured zone.
    remove_tree(board.path("/usr/share/zoneinfo"));
    make_dirs(board.path("/usr/share/zoneinfo/Europe"));
    time_Timezone_Init();
    EXPECT_TRUE(log.contains(LOG_ERR, "could not set timezone"));
    EXPECT_EQ(board.read("/mnt/data/vorlund-zoneinfo"), earlier);
}

TEST_F(ZoneFile, EveryZoneOfTheListIsInTheZoneDatabase)
{
    for (int32_t zone = 0; zone < 347; ++zone) {
        const std::string path = board.path(std::string("/usr/share/zoneinfo/") +
                                            parameter_Timezone_To_String(zone));
        struct stat info;
        EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    }
}

} // namespace

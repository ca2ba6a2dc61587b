#include "timedate.h"

#include "boardroot.h"
#include "clock.h"
#include "log.h"
#include "parameter_accessors.h"

#include <atomic>
#include <ctime>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

const char ZONE_DATABASE[] = "/usr/share/zoneinfo/";
const char ZONE_FILE[] = "/mnt/data/vorlund-zoneinfo";
const size_t ZONE_PATH_MAX = 255;
const int MINUTES_PER_DAY = 1440;
// The years a date record holds (years since 2000, 1 to 99): a clock before them has not been set.
const int FIRST_YEAR = 2001;
const int LAST_YEAR = 2099;

std::atomic<int32_t> source{LOCAL_SOURCE_TIME};

// Copies the file whole into a companion file that then replaces the destination, so that a
// failed copy leaves the earlier file as it was.
bool copy_file(const std::string &from, const std::string &to)
{
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        return false;
    }
    const std::string temporary = to + ".tmp";
    int out = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        close(in);
        return false;
    }
    bool good = true;
    char block[4096];
    for (;;) {
        ssize_t got = read(in, block, sizeof block);
        if (got <= 0) {
            good = got == 0;
            break;
        }
        if (write(out, block, static_cast<size_t>(got)) != got) {
            good = false;
            break;
        }
    }
    close(in);
    good = fsync(out) == 0 && good;
    good = close(out) == 0 && good;
    if (!good || rename(temporary.c_str(), to.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace

void time_Timezone_Init(void)
{
    std::string source_path = std::string(ZONE_DATABASE) +
                              parameter_Timezone_To_String(parameter_Get_Timezone());
    if (source_path.size() > ZONE_PATH_MAX) {
        source_path.resize(ZONE_PATH_MAX);
    }
    if (!copy_file(boardroot_Path(source_path), boardroot_Path(ZONE_FILE))) {
        log_Syslog(LOG_ERR, "could not set timezone");
    }
}

void time_Source_Set(int32_t new_source)
{
    source.store(new_source);
}

int32_t time_Source(void)
{
    return source.load();
}

int time_Get_Date_Time(time_Date_Time_t *record)
{
    // Both sources end in the system clock: the board's clock at start, the network time once
    // the agent has set it.
    time_t now = static_cast<time_t>(clock_Realtime_s());
    struct tm utc {};
    struct tm local {};
    if (gmtime_r(&now, &utc) == nullptr || localtime_r(&now, &local) == nullptr ||
        utc.tm_year < FIRST_YEAR - 1900 || utc.tm_year > LAST_YEAR - 1900) {
        return 0;
    }
    record->seconds = static_cast<uint8_t>(utc.tm_sec);
    record->minutes = static_cast<uint8_t>(utc.tm_min);
    record->hours = static_cast<uint8_t>(utc.tm_hour);
    record->zone_offset = static_cast<int8_t>(local.tm_gmtoff / (15 * 60));
    record->month = static_cast<uint8_t>(utc.tm_mon + 1);
    record->day = static_cast<uint8_t>(utc.tm_mday);
    record->year = static_cast<uint8_t>(utc.tm_year + 1900 - 2000);
    record->weekday = static_cast<uint32_t>(utc.tm_wday == 0 ? 7 : utc.tm_wday);
    return 1;
}

int time_Get_Date(time_Date_t *date)
{
    time_t now = static_cast<time_t>(clock_Realtime_s());
    struct tm local {};
    if (localtime_r(&now, &local) == nullptr || local.tm_year < FIRST_YEAR - 1900 ||
        local.tm_year > LAST_YEAR - 1900) {
        return 0;
    }
    date->month = static_cast<uint8_t>(local.tm_mon + 1);
    date->day = static_cast<uint8_t>(local.tm_mday);
    date->year = static_cast<uint8_t>(local.tm_year + 1900 - 2000);
    return 1;
}

int time_Get_Date_Time_Local(time_Date_Time_t *record)
{
    int got = time_Get_Date_Time(record);
    time_Add_Zone_Offset(record);
    return got;
}

time_Date_Time_t time_Set_Date_Time(time_Date_Time_t record)
{
    return record;
}

time_Date_t time_Set_Date(time_Date_t date)
{
    return date;
}

time_Date_Time_t time_Set_Time(time_Date_Time_t time_part)
{
    return time_part;
}

int time_Date_Equal(const time_Date_t *a, const time_Date_t *b)
{
    return a->month == b->month && a->day == b->day && a->year == b->year ? 1 : 0;
}

int time_Is_Leap_Year(uint8_t year)
{
    return year % 4 == 0 ? 1 : 0;
}

int time_Days_In_Month(uint8_t month, int leap)
{
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) {
        return 0;
    }
    return month == 2 && leap ? 29 : days[month - 1];
}

void time_Add_Zone_Offset(time_Date_Time_t *record)
{
    if (record->zone_offset == 0) {
        return;
    }
    int minutes = record->hours * 60 + record->minutes + record->zone_offset * 15;
    if (minutes < 0) {
        if (record->day > 1) {
            --record->day;
        } else if (record->month > 1) {
            --record->month;
            record->day = static_cast<uint8_t>(
                time_Days_In_Month(record->month, time_Is_Leap_Year(record->year)));
        } else {
            --record->year;
            record->month = 12;
            record->day = 31;
        }
        minutes += MINUTES_PER_DAY;
    } else {
        record->day = static_cast<uint8_t>(record->day + minutes / MINUTES_PER_DAY);
        if (record->day > time_Days_In_Month(record->month, time_Is_Leap_Year(record->year))) {
            ++record->month;
            record->day = 1;
            if (record->month > 12) {
                ++record->year;
                record->month = 1;
            }
        }
    }
    minutes %= MINUTES_PER_DAY;
    record->hours = static_cast<uint8_t>(minutes / 60);
    record->minutes = static_cast<uint8_t>(minutes % 60);
}

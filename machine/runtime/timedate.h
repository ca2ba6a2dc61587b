// Time and time zone: the zone file of the configured time zone, the process's time source and
// the small date operations that go with the date records.
//
// time_Timezone_Init (start-up, main thread) installs "/usr/share/zoneinfo/<Telemetry/Timezone>"
// as "/mnt/data/vorlund-zoneinfo" (board paths); a later change of the parameter reaches the file
// at the next start. Both time sources end in the operating system's clock (the board's clock at
// start, the network time once the agent has set it): the date reads give its date, read through
// the clock seam, while it lies in 2001 to 2099 (a clock outside has not been set); the writes set
// nothing.
//
// Threads: the time source is one atomic word, written at start-up and by the debug console, read
// from any thread; the record operations work only on the caller's record. No lock. (The file is
// not named time.h so that it cannot shadow the C library's header.)
#pragma once

#include <cstdint>

struct time_Date_t {
    uint8_t month; // 1 to 12
    uint8_t day;   // 1 to 31
    uint8_t year;  // years since 2000
};
static_assert(sizeof(time_Date_t) == 3, "a date is three bytes");

struct time_Date_Time_t {
    uint8_t seconds;
    uint8_t minutes;
    uint8_t hours;
    int8_t zone_offset; // quarter hours added to the time to give local time, -96 to +96
    uint8_t month;
    uint8_t day;
    uint8_t year;
    uint32_t weekday; // 1 Monday to 7 Sunday; 0 when not set
};

enum time_Source_t : int32_t {
    LOCAL_SOURCE_TIME = 0,
    NETWORK_SOURCE_TIME = 1,
};

// Installs the zone file; logs "could not set timezone" when the copy fails (an earlier copy then
// stays in place).
void time_Timezone_Init(void);

void time_Source_Set(int32_t source);
int32_t time_Source(void);

// Date reads: 1 with the clock's date in the record, 0 (the record left as it is) when the clock
// lies outside 2001 to 2099. time_Get_Date_Time gives the time in UTC with the local zone's offset
// in the record; time_Get_Date gives the local date.
int time_Get_Date_Time(time_Date_Time_t *record);
int time_Get_Date(time_Date_t *date);
// time_Get_Date_Time, then the record's zone offset added; the read's result.
int time_Get_Date_Time_Local(time_Date_Time_t *record);

// Writes: no source can be set in this system; each returns its argument.
time_Date_Time_t time_Set_Date_Time(time_Date_Time_t record);
time_Date_t time_Set_Date(time_Date_t date);
time_Date_Time_t time_Set_Time(time_Date_Time_t time_part);

int time_Date_Equal(const time_Date_t *a, const time_Date_t *b);
// Years since 2000 divisible by 4.
int time_Is_Leap_Year(uint8_t year);
// Days of the month (leap 1 for a leap year); 0 for a month outside 1 to 12.
int time_Days_In_Month(uint8_t month, int leap);
// Adds the record's zone offset to its time, moving the date by at most one day.
void time_Add_Zone_Offset(time_Date_Time_t *record);

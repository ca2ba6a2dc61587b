#include "cellular_network_time.h"

#include "log.h"

#include <cstdio>
#include <ctime>

Cellular_Network_Time::Cellular_Network_Time(AT_Drv_Iface *port) : at(port)
{
}

int64_t Cellular_Network_Time::now()
{
    std::string reply;
    if (at->send("AT+QLTS=1\r", reply) != 0) {
        log_Syslog(LOG_ERR, "couldn't get network time");
        return 0;
    }
    tm calendar{};
    // The blank skips the leading line break; the zone and daylight-saving fields are not read. The
    // widths keep every number inside an int, whatever digits the modem sends.
    int fields = std::sscanf(reply.c_str(), " +QLTS: \"%4d/%2d/%2d,%2d:%2d:%2d", &calendar.tm_year, &calendar.tm_mon,
                             &calendar.tm_mday, &calendar.tm_hour, &calendar.tm_min, &calendar.tm_sec);
    // A field outside its calendar range is a garbled answer, not a time to be carried over.
    if (fields < 6 || calendar.tm_year < 1970 || calendar.tm_mon < 1 || calendar.tm_mon > 12 || calendar.tm_mday < 1 ||
        calendar.tm_mday > 31 || calendar.tm_hour > 23 || calendar.tm_min > 59 || calendar.tm_sec > 60 ||
        calendar.tm_hour < 0 || calendar.tm_min < 0 || calendar.tm_sec < 0) {
        log_Syslog(LOG_ERR, "couldn't get network time");
        return 0;
    }
    calendar.tm_year -= 1900;
    calendar.tm_mon -= 1;
    return static_cast<int64_t>(timegm(&calendar));
}

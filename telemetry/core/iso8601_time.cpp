#include "iso8601_time.h"

#include "log.h"

#include <cerrno>
#include <cstring>
#include <ctime>

ISO8601_Time::ISO8601_Time(Time_Source_Iface *time_source, Settings_Reader_Iface *parameters)
    : clock(time_source), reader(parameters)
{
}

std::string ISO8601_Time::timestamp()
{
    int64_t seconds = clock->now();

    std::string setting;
    reader->set_path("/data/Telemetry/EventTimestampFormatUTC");
    int rc = reader->read(setting);
    bool utc = true;
    if (rc != 0) {
        log_Syslog(LOG_ERR, "Failed to get EventTimestampFormatUTC parameter <%s> defaulting to UTC.",
                   setting.c_str());
    } else if (setting == "false") {
        utc = false;
    }

    time_t t = static_cast<time_t>(seconds);
    struct tm broken {};
    if (utc) {
        if (!gmtime_r(&t, &broken)) {
            int error = errno;
            log_Syslog(LOG_ERR, "gmtime returned NULL: <%d>, %s", error, strerror(error));
            return "";
        }
    } else if (!localtime_r(&t, &broken)) {
        int error = errno;
        log_Syslog(LOG_ERR, "localtime returned NULL: <%d>, %s", error, strerror(error));
        return "";
    }
    char text[80];
    size_t length = strftime(text, sizeof text, utc ? "%FT%TZ" : "%FT%T%z", &broken);
    return std::string(text, length);
}

#include "iso8601_time.h"

#include "log.h"

#include <cerrno>
#include <cstring>
#include <ctime>

Timestamp_Form::Timestamp_Form(Settings_Reader_Iface *parameters) : reader(parameters)
{
}

int Timestamp_Form::refresh()
{
    std::string setting;
    reader->set_path("/data/Telemetry/EventTimestampFormatUTC");
    if (reader->read(setting) != 0) {
        log_Syslog(LOG_ERR, "Failed to get EventTimestampFormatUTC parameter <%s> defaulting to UTC.",
                   setting.c_str());
        utc_.store(true);
        return -1;
    }
    utc_.store(setting != "false");
    return 0;
}

void Timestamp_Form::update(Observable_Iface *, Observer_Arg *)
{
    refresh();
}

ISO8601_Time::ISO8601_Time(Time_Source_Iface *time_source, const Timestamp_Form *timestamp_form)
    : clock(time_source), form(timestamp_form)
{
}

std::string ISO8601_Time::timestamp()
{
    const int64_t seconds = clock->now();
    const bool utc = form == nullptr || form->utc();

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

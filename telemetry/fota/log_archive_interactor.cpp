#include "log_archive_interactor.h"

#include "log.h"

#include <iomanip>
#include <sstream>

namespace {

const char *const time_format = "%Y-%m-%dT%H:%M:%S";

// Parses the leading time of text into out (cleared first); false when there is none.
bool parse_leading_time(const std::string &text, std::tm &out)
{
    out = std::tm{};
    std::istringstream stream(text);
    stream >> std::get_time(&out, time_format);
    return !stream.fail();
}

bool ends_in_utc(const std::string &text)
{
    return !text.empty() && text.back() == 'Z';
}

// Seconds since the epoch of a local time, with the zone's daylight-saving rule for that date.
time_t local_seconds(std::tm time)
{
    time.tm_isdst = -1;
    return mktime(&time);
}

// Seconds since the epoch of a parsed window bound.
time_t bound_seconds(std::tm time, bool utc)
{
    return utc ? timegm(&time) : local_seconds(time);
}

} // namespace

Log_Archive_Interactor::Log_Archive_Interactor(std::vector<std::string> files, std::string output_path,
                                               ReadFS_Iface *reader_port, Archive_Iface *archiver_port,
                                               const std::string &start_text, const std::string &end_text)
    : log_files(std::move(files)), output(std::move(output_path)), reader(reader_port), archiver(archiver_port)
{
    parse_leading_time(start_text, start);
    start_utc = ends_in_utc(start_text);
    parse_leading_time(end_text, end);
    end_utc = ends_in_utc(end_text);
}

Log_Archive_Interactor::~Log_Archive_Interactor()
{
    reader->close();
}

int Log_Archive_Interactor::run()
{
    time_t start_bound = bound_seconds(start, start_utc);
    time_t end_bound = bound_seconds(end, end_utc);
    int count = 0;
    for (const std::string &file : log_files) {
        std::string line;
        while (reader->read_next_line(file, line) >= 0) {
            // A file of "\r\n" lines reaches us with the '\r' still on (the reader splits at '\n');
            // without this the output would end such lines "\r\r\n".
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            std::tm stamp;
            if (!parse_leading_time(line, stamp)) {
                log_Syslog(LOG_ERR, "Unexpected data encountered. <%s>", line.c_str());
                continue;
            }
            time_t line_time = local_seconds(stamp);
            if (line_time < start_bound || line_time > end_bound) {
                continue;
            }
            if (archiver->archive(output, line + "\r\n") != 0) {
                log_Syslog(LOG_ERR, "Writing parsed-log failed");
                reader->close();
                return -1;
            }
            count += 1;
        }
        reader->close();
    }
    return count;
}

#include "logstream.h"

#include "log.h"

ssize_t log_Stream_Write(void *, const char *bytes, size_t size)
{
    log_Syslog(LOG_DEBUG, "%.*s", static_cast<int>(size), bytes);
    return static_cast<ssize_t>(size);
}

namespace {

ssize_t read_nothing(void *, char *, size_t)
{
    return 0;
}

int seek_nowhere(void *, off64_t *, int)
{
    return 0;
}

int close_nothing(void *)
{
    return 0;
}

} // namespace

void log_Stream_Redirect(FILE **stream)
{
    cookie_io_functions_t functions{read_nothing, log_Stream_Write, seek_nowhere, close_nothing};
    FILE *syslog_stream = fopencookie(nullptr, "w", functions);
    if (!syslog_stream) {
        return;
    }
    setvbuf(syslog_stream, nullptr, _IOLBF, 0);
    *stream = syslog_stream;
}

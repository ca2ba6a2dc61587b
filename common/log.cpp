#include "log.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace {

std::atomic<log_Sink_t> sink{nullptr};

} // namespace

void log_Open(const char *ident)
{
    openlog(ident, LOG_NDELAY, LOG_LOCAL0);
}

void log_VSyslog(int priority, const char *format, va_list args)
{
    log_Sink_t current = sink.load();
    if (!current) {
        vsyslog(priority, format, args);
        return;
    }
    va_list copy;
    va_copy(copy, args);
    char small[512];
    int needed = vsnprintf(small, sizeof small, format, args);
    if (needed < 0) {
        va_end(copy);
        return;
    }
    if (static_cast<size_t>(needed) < sizeof small) {
        va_end(copy);
        current(priority, small);
        return;
    }
    std::string text(static_cast<size_t>(needed) + 1, '\0');
    vsnprintf(&text[0], text.size(), format, copy);
    va_end(copy);
    text.resize(static_cast<size_t>(needed));
    current(priority, text.c_str());
}

void log_Syslog(int priority, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    log_VSyslog(priority, format, args);
    va_end(args);
}

void log_Set_Sink(log_Sink_t new_sink)
{
    sink.store(new_sink);
}

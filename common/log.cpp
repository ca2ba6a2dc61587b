#include "log.h"

#include "boardroot.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

std::atomic<log_Sink_t> sink{nullptr};
std::atomic<int> priority_limit{LOG_DEBUG};

// Under a board root the messages go to the root's own /dev/log (a host run's log sink), never
// to the host's syslog daemon.
std::mutex root_log_mutex;
std::string root_ident;
int root_facility = LOG_USER;
int root_socket = -1;

void send_to_root_log(const std::string &root, int priority, const char *text)
{
    std::lock_guard<std::mutex> guard(root_log_mutex);
    if (root_socket < 0) {
        root_socket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (root_socket < 0) {
            return;
        }
        // A slow reader delays a message a little; a stuck or missing one never blocks the caller
        // for long.
        timeval limit{0, 200000};
        setsockopt(root_socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = root + "/dev/log";
    if (path.size() >= sizeof address.sun_path) {
        return;
    }
    path.copy(address.sun_path, path.size());
    std::string ident = root_ident.empty() ? program_invocation_short_name : root_ident;
    std::string message = "<" + std::to_string(root_facility | (priority & LOG_PRIMASK)) + ">" + ident + ": " + text;
    sendto(root_socket, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&address),
           sizeof address);
}

void deliver(int priority, const char *text)
{
    log_Sink_t current = sink.load();
    if (current) {
        current(priority, text);
        return;
    }
    std::string root = boardroot_Root();
    if (!root.empty()) {
        send_to_root_log(root, priority, text);
        return;
    }
    syslog(priority, "%s", text);
}

} // namespace

void log_Open(const char *ident)
{
    {
        std::lock_guard<std::mutex> guard(root_log_mutex);
        root_ident = ident ? ident : "";
        root_facility = LOG_LOCAL0;
    }
    openlog(ident, LOG_NDELAY, LOG_LOCAL0);
}

void log_Close()
{
    {
        std::lock_guard<std::mutex> guard(root_log_mutex);
        if (root_socket >= 0) {
            close(root_socket);
            root_socket = -1;
        }
    }
    closelog();
}

void log_VSyslog(int priority, const char *format, va_list args)
{
    if (sink.load() == nullptr && (priority & LOG_PRIMASK) > priority_limit.load(std::memory_order_relaxed)) {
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
        deliver(priority, small);
        return;
    }
    std::string text(static_cast<size_t>(needed) + 1, '\0');
    vsnprintf(&text[0], text.size(), format, copy);
    va_end(copy);
    text.resize(static_cast<size_t>(needed));
    deliver(priority, text.c_str());
}

void log_Syslog(int priority, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    log_VSyslog(priority, format, args);
    va_end(args);
}

void log_Set_Priority_Limit(int limit)
{
    priority_limit.store(limit);
}

int log_Priority_Limit()
{
    return priority_limit.load();
}

void log_Set_Sink(log_Sink_t new_sink)
{
    sink.store(new_sink);
}

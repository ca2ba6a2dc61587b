#include "time_sync_interactor.h"

#include "boardroot.h"
#include "clock.h"
#include "log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/timex.h>
#include <unistd.h>

int System_Clock_Setter::set_time(int64_t seconds)
{
    return clock_Set_Realtime_s(seconds);
}

int System_Clock_Setter::mark_synchronised(int *step)
{
    if (!boardroot_Root().empty()) {
        // O_NOFOLLOW: never written through a link planted at the record's place.
        int fd = open(boardroot_Path("/tmp/system-clock-status").c_str(),
                      O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            *step = 2;
            return -1;
        }
        const char text[] = "synchronised\n";
        ssize_t wrote = write(fd, text, sizeof text - 1);
        int saved = errno;
        close(fd);
        if (wrote != static_cast<ssize_t>(sizeof text - 1)) {
            errno = wrote < 0 ? saved : EIO;
            *step = 2;
            return -1;
        }
        return TIME_OK;
    }
    timex state{};
    state.modes = 0;
    if (adjtimex(&state) < 0) {
        *step = 1;
        return -1;
    }
    state.modes = ADJ_STATUS;
    state.status &= ~STA_UNSYNC;
    int result = adjtimex(&state);
    if (result < 0) {
        *step = 2;
        return -1;
    }
    return result;
}

Time_Sync_Interactor::Time_Sync_Interactor(Time_Source_Iface *time_source, Clock_Setter_Iface *clock_setter)
    : source(time_source), setter(clock_setter)
{
}

int Time_Sync_Interactor::sync()
{
    const int64_t now = source->now();
    if (now <= too_old) {
        log_Syslog(LOG_ERR, "network time too far in the past");
        return -1;
    }
    if (setter->set_time(now) != 0) {
        log_Syslog(LOG_ERR, "could not set clock: %s", std::strerror(errno));
        return -1;
    }
    log_Syslog(LOG_DEBUG, "synced system time to %lld", static_cast<long long>(now));
    int step = 0;
    int state = setter->mark_synchronised(&step);
    if (state < 0) {
        log_Syslog(LOG_ERR, "ntp_adjtime: %s", std::strerror(errno));
        return -1;
    }
    // A leap second announced, in progress or just past leaves the clock synchronised.
    if (state == TIME_INS || state == TIME_DEL || state == TIME_OOP || state == TIME_WAIT) {
        return 0;
    }
    return state;
}

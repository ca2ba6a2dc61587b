#include "telemetry.h"

#include "boardproc.h"
#include "boardroot.h"
#include "log.h"
#include "notifysig.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

const char PID_FILE[] = "/run/corvatel.pid";
const char AGENT_NAME[] = "corvatel";

// Reads up to size - 1 bytes of a small file into buffer (NUL-terminated); -1 when it cannot be
// opened or read.
ssize_t read_small_file(const std::string &path, char *buffer, size_t size)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return -1;
    }
    ssize_t got = read(fd, buffer, size - 1);
    close(fd);
    if (got < 0) {
        return -1;
    }
    buffer[got] = '\0';
    return got;
}

enum AgentCheck { AGENT_GONE, AGENT_OTHER, AGENT_FOUND };

AgentCheck check_agent(int pid)
{
    std::string name;
    switch (boardproc_Check(pid, &name)) {
    case BOARDPROC_GONE:
        return AGENT_GONE;
    case BOARDPROC_FOREIGN:
        return AGENT_OTHER;
    case BOARDPROC_BOARD:
        break;
    }
    return name == AGENT_NAME ? AGENT_FOUND : AGENT_OTHER;
}

// True when the process's command name is the agent's; otherwise logs why nothing is sent.
bool is_agent(int pid)
{
    switch (check_agent(pid)) {
    case AGENT_FOUND:
        return true;
    case AGENT_GONE:
        // No such process: the agent died and left its pid file behind.
        log_Syslog(LOG_ERR, "could not signal corvatel: %s", strerror(ESRCH));
        return false;
    case AGENT_OTHER:
        break;
    }
    log_Syslog(LOG_ERR, "could not signal corvatel: process %d is not corvatel", pid);
    return false;
}

} // namespace

int telemetry_Read_Pid(void)
{
    char text[32];
    if (read_small_file(boardroot_Path(PID_FILE), text, sizeof text) < 0) {
        return 0;
    }
    // A number beyond the range of a pid is no pid (read as an int it could wrap to another one).
    char *end = nullptr;
    errno = 0;
    long pid = strtol(text, &end, 10);
    if (end == text || errno == ERANGE || pid <= 0 || pid > INT_MAX) {
        return 0;
    }
    return static_cast<int>(pid);
}

bool telemetry_Pid_Is_Agent(int pid)
{
    return pid > 0 && check_agent(pid) == AGENT_FOUND;
}

int telemetry_Notify(int32_t code)
{
    int pid = telemetry_Read_Pid();
    if (pid == 0) {
        return 0;
    }
    if (!is_agent(pid)) {
        return 0;
    }
    union sigval value;
    value.sival_int = code;
    if (sigqueue(pid, notifysig_Number(), value) != 0) {
        log_Syslog(LOG_ERR, "could not signal corvatel: %s", strerror(errno));
    }
    return 0;
}

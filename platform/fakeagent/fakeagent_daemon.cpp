// Stand-in for the telemetry agent's program file as its installer and its init script see it, for
// the installer's tests and the update crash bench: copies of it are put where the board keeps the
// agent (".../opt/vrd/corvatel") and staged as new agents.
//
//   corvatel -v   appends "<its path> -v" to $BOARD_ROOT/tmp/commands.log (as the fake board's
//                 tools record their runs) and, when there is a file $BOARD_ROOT/tmp/runners, the
//                 user id it runs as to that file; prints its version and ends with 0;
//   corvatel      takes the agent's pid file $BOARD_ROOT/run/corvatel.pid as the agent does: a
//                 write lock held for its whole run ("could not start corvatel, another process is
//                 already running" and status 1 when another process holds it), its pid and a NUL
//                 written into it; then waits for SIGTERM or SIGINT and ends with 0, leaving the
//                 file as the agent does; the machine application's change notifications are
//                 taken in and left alone. A stand-in never outlives a test run: it ends by itself
//                 after 600 s.
//
// What a copy is comes from the end of its own file: after a last line "#fakeagent", a line
// "version <text>" gives the version it prints (else "fakeagent"), a line "start fail" makes it
// end with 1 at once when started as the agent, and a line "lifetime <seconds>" gives the time
// after which it ends by itself (a bench that waits for every process it started). A copy with
// such a tail appended is still the same program.
#include "notifysig.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const int LIFETIME_S = 600;

// The lines after the last "#fakeagent" line at the end of its own file.
std::string own_tail()
{
    int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return "";
    }
    struct stat info {};
    std::string tail;
    if (fstat(fd, &info) == 0) {
        off_t start = info.st_size > 4096 ? info.st_size - 4096 : 0;
        tail.resize(static_cast<size_t>(info.st_size - start));
        ssize_t got = pread(fd, &tail[0], tail.size(), start);
        tail.resize(got > 0 ? static_cast<size_t>(got) : 0);
    }
    close(fd);
    std::string::size_type mark = tail.rfind("\n#fakeagent\n");
    return mark == std::string::npos ? "" : tail.substr(mark + 12);
}

// The value of a tail line "<key> <value>", or "" when there is none; *present whether it is there.
std::string tail_line(const std::string &tail, const std::string &key, bool *present = nullptr)
{
    std::string::size_type at = 0;
    while (at < tail.size()) {
        std::string::size_type end = tail.find('\n', at);
        std::string line = tail.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.compare(0, key.size() + 1, key + " ") == 0) {
            if (present != nullptr) {
                *present = true;
            }
            return line.substr(key.size() + 1);
        }
        if (end == std::string::npos) {
            break;
        }
        at = end + 1;
    }
    if (present != nullptr) {
        *present = false;
    }
    return "";
}

// Appends a line to a board file, when it may.
void record(const std::string &root, const char *file, const std::string &line)
{
    FILE *log = std::fopen((root + file).c_str(), "ae");
    if (log != nullptr) {
        std::fprintf(log, "%s\n", line.c_str());
        std::fclose(log);
    }
}

} // namespace

int main(int argc, char **argv)
{
    const char *root = std::getenv("BOARD_ROOT");
    if (root == nullptr || *root == '\0') {
        std::fprintf(stderr, "fakeagent_daemon: BOARD_ROOT is not set\n");
        return 2;
    }
    const std::string tail = own_tail();
    if (argc > 1 && std::strcmp(argv[1], "-v") == 0) {
        record(root, "/tmp/commands.log", std::string(argv[0]) + " -v");
        if (access((std::string(root) + "/tmp/runners").c_str(), F_OK) == 0) {
            record(root, "/tmp/runners", std::to_string(getuid()));
        }
        bool given = false;
        std::string version = tail_line(tail, "version", &given);
        std::printf("%s\n", given ? version.c_str() : "fakeagent");
        return 0;
    }
    bool fails = false;
    tail_line(tail, "start", &fails);
    if (fails) {
        std::fprintf(stderr, "fakeagent_daemon: made to fail at its start\n");
        return 1;
    }
    // The end is taken by sigtimedwait below, never by a handler; the machine application's change
    // notifications (notifysig.h) are let in as the agent lets them in, and are not looked at.
    sigset_t wanted;
    sigemptyset(&wanted);
    sigaddset(&wanted, SIGINT);
    sigaddset(&wanted, SIGTERM);
    sigset_t blocked = wanted;
    sigaddset(&blocked, notifysig_Number());
    sigaddset(&blocked, SIGUSR1);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);

    int fd = open((std::string(root) + "/run/corvatel.pid").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::perror("fakeagent_daemon: pid file");
        return 1;
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &lock) != 0) {
        std::fprintf(stderr, "could not start corvatel, another process is already running\n");
        return 1;
    }
    std::string pid = std::to_string(getpid());
    if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.c_str(), pid.size() + 1, 0) != static_cast<ssize_t>(pid.size() + 1)) {
        std::perror("fakeagent_daemon: pid file");
        return 1;
    }
    bool given = false;
    long seconds = std::strtol(tail_line(tail, "lifetime", &given).c_str(), nullptr, 10);
    timespec lifetime{given && seconds > 0 && seconds < LIFETIME_S ? seconds : LIFETIME_S, 0};
    while (sigtimedwait(&wanted, nullptr, &lifetime) < 0 && errno == EINTR) {
    }
    return 0;
}

#include "agent_process.h"

#include "notifysig.h"
#include "boardroot.h"
#include "clock.h"
#include "cmdrun.h"
#include "log.h"
#include "provauth.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

const char *const AGENT_VERSION = "0.9.92.251";
const char *const AGENT_PID_FILE = "/run/corvatel.pid";

namespace {

const char COPYRIGHT[] = "Copyright (C) Vorlund. All rights reserved.\n";
const char SERVICE_USER[] = "zenlo";
const char SERVICE_GROUP[] = "i2c";
// Keep-capabilities and its lock: the permitted set survives the change of user id.
const unsigned long SECURE_BITS = 0x30;
// The TPM device's change of owner before each registration: a hung chown must not stop the
// provisioning loop for good.
const int CHOWN_LIMIT_MS = 10000;


[[noreturn]] void fail(const char *what)
{
    log_Syslog(LOG_ERR, "%s, %s", what, strerror(errno));
    agent_exit(1);
}

// Every descriptor the process holds, as its own descriptor table lists them. Nothing is closed
// when the table cannot be read.
void close_all_descriptors()
{
    std::vector<int> open_fds;
    DIR *table = opendir("/proc/self/fd");
    if (table == nullptr) {
        return;
    }
    while (dirent *entry = readdir(table)) {
        char *end = nullptr;
        long fd = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0') {
            open_fds.push_back(static_cast<int>(fd));
        }
    }
    closedir(table); // its own descriptor is in the list and already closed then
    for (int fd : open_fds) {
        close(fd);
    }
}

// Opens, locks and writes the pid file; exits 1 on failure. The descriptor stays open.
void lock_pid_file()
{
    int fd = open(boardroot_Path(AGENT_PID_FILE).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        log_Syslog(LOG_ERR, "could not open pidfile '%s', %s", AGENT_PID_FILE, strerror(errno));
        agent_exit(1);
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    if (fcntl(fd, F_SETLK, &lock) < 0) {
        if (errno == EACCES || errno == EAGAIN) {
            log_Syslog(LOG_ERR, "could not start corvatel, another process is already running");
        } else {
            log_Syslog(LOG_ERR, "could not get lock, %s", strerror(errno));
        }
        close(fd);
        agent_exit(1);
    }
    std::string text = std::to_string(getpid());
    // The pid's digits and their terminating NUL, no newline.
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text.c_str(), text.size() + 1, 0) != static_cast<ssize_t>(text.size() + 1)) {
        log_Syslog(LOG_ERR, "could not write pidfile '%s', %s", AGENT_PID_FILE, strerror(errno));
    }
}

} // namespace

void handle_command_line(int argc, char **argv)
{
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "-v") == 0) {
            std::printf("%s\n%s", AGENT_VERSION, COPYRIGHT);
            std::fflush(stdout);
            std::exit(0);
        }
        if (std::strcmp(argv[i], "-h") == 0) {
            std::printf("corvatel, version %s\n%s-v  Display version information\n-h  Display this screen\n\n",
                        AGENT_VERSION, COPYRIGHT);
            std::fflush(stdout);
            std::exit(0);
        }
    }
}

void agent_exit(int status)
{
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
}

void agent_stop_thread()
{
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    for (;;) {
        int taken = 0;
        if (sigwait(&stop, &taken) == 0 && taken == SIGTERM) {
            log_Syslog(LOG_NOTICE, "corvatel ends (SIGTERM)");
            agent_exit(0);
        }
    }
}

int daemonize()
{
    sigset_t taken;
    sigemptyset(&taken);
    sigaddset(&taken, notifysig_Number());
    sigaddset(&taken, SIGUSR1);
    sigaddset(&taken, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &taken, nullptr);
    // Files the agent makes are never world-writable.
    umask(022);

    pid_t pid = fork();
    if (pid < 0) {
        fail("could not fork");
    }
    if (pid > 0) {
        std::exit(0);
    }
    log_Syslog(LOG_INFO, "started corvatel, pid %d", static_cast<int>(getpid()));
    if (setsid() < 0) {
        fail("could not create session");
    }
    // The working directory of a daemon holds no mount point busy. The board root is fixed first
    // (a relative one against the directory the agent was started in).
    boardroot_Root();
    if (chdir("/") < 0) {
        fail("could not change working directory");
    }

    log_Close();
    close_all_descriptors();
    // The null device is the kernel's on every host, not a board file.
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        int out = dup(null_fd);
        int err = dup(null_fd);
        (void)out;
        (void)err;
    }
    log_Open(nullptr);

    lock_pid_file();

    if (prctl(PR_SET_SECUREBITS, SECURE_BITS, 0, 0, 0) != 0) {
        log_Syslog(LOG_ERR, "can't set secbits");
    }
    errno = 0;
    struct group *group = getgrnam(SERVICE_GROUP);
    if (group == nullptr) {
        log_Syslog(LOG_WARNING, "no such group '%s', %s", SERVICE_GROUP, strerror(errno));
    } else {
        gid_t supplementary = group->gr_gid;
        if (setgroups(1, &supplementary) != 0) {
            fail("could not set supplementary gid");
        }
    }
    struct passwd *user = getpwnam(SERVICE_USER);
    if (user == nullptr) {
        log_Syslog(LOG_WARNING, "no such user '%s', running as '%d'", SERVICE_USER, static_cast<int>(getuid()));
        return drop_capabilities();
    }
    if (setgid(user->pw_gid) != 0) {
        fail("could not set gid");
    }
    if (setuid(user->pw_uid) != 0) {
        fail("could not set uid");
    }
    return drop_capabilities();
}

int drop_capabilities()
{
    cap_t caps = cap_get_proc();
    if (caps == nullptr) {
        log_Syslog(LOG_ERR, "can't get caps");
        return -1;
    }
    const cap_value_t keep[] = {CAP_SYS_TIME};
    const char *failed = nullptr;
    if (cap_clear(caps) != 0) {
        failed = "can't clear caps flags";
    } else if (cap_set_flag(caps, CAP_EFFECTIVE, 1, keep, CAP_SET) != 0) {
        failed = "can't set effective caps flags";
    } else if (cap_set_flag(caps, CAP_PERMITTED, 1, keep, CAP_SET) != 0) {
        failed = "can't set permitted caps flags";
    } else if (cap_set_proc(caps) != 0) {
        failed = "can't set caps";
    }
    if (failed == nullptr) {
        cap_free(caps);
        return 0;
    }
    log_Syslog(LOG_ERR, "%s", failed);
    // The clock's capability is not to be had: the process keeps none rather than what it started
    // with.
    const bool emptied = cap_clear(caps) == 0 && cap_set_proc(caps) == 0;
    cap_free(caps);
    if (!emptied) {
        return -1;
    }
    log_Syslog(LOG_WARNING, "no capability kept, the clock cannot be set");
    return 1;
}

int run_provisioning_loop(const std::function<int()> &ensure_registered)
{
    int result = -1;
    while (result < 0) {
        // A fixed line: run directly, never through a shell.
        cmd_Run({"sudo", "/usr/bin/chown", "zenlo", PROV_TPM_DEVICE}, CHOWN_LIMIT_MS);
        result = ensure_registered();
        clock_Sleep_us(1000000);
    }
    log_Syslog(LOG_INFO, "Registered");
    return result;
}

#include "main_process.h"

#include "boardroot.h"
#include "clock.h"
#include "cmdrun.h"
#include "hooks.h"
#include "hw_devices.h"
#include "hw_sysfs.h"
#include "log.h"
#include "logstream.h"
#include "parameter_accessors.h"
#include "watchdog.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The flush and the reboot request are each stopped after this.
const int SYNC_LIMIT_MS = 30000;
const int REBOOT_LIMIT_MS = 30000;

const char PID_FILE[] = "/tmp/Kestrin.pid";
const char RULE_FILE[] = "/etc/rsyslog.d/vorlund-syslog.conf";
const char PROGRAM_NAME[] = "Kestrin";

// The parent start script is given this long to die before the reboot goes on without it.
const uint64_t PARENT_WAIT_NS = 5000000000ull;

int pid_fd = -1;

// A raw descriptor for the crash report: a datagram socket to the syslog daemon when there is one,
// else the standard error descriptor.
int crash_fd = STDERR_FILENO;

const char *const log_rules[] = {
    "kern.* :omfile:$kestrin;FormatWithPriority\nlocal0.debug :omfile:$kestrin;FormatWithPriority\n",
    "local0.info :omfile:$kestrin;FormatWithPriority\n",
    "local0.notice :omfile:$kestrin;FormatWithPriority\n",
    "local0.warning :omfile:$kestrin;FormatWithPriority\n",
    "local0.err :omfile:$kestrin;FormatWithPriority\n",
    "local0.crit :omfile:$kestrin;FormatWithPriority\n",
    "local0.alert :omfile:$kestrin;FormatWithPriority\n",
    "local0.emerg :omfile:$kestrin;FormatWithPriority\n",
    "",
};

bool is_dotted_ipv4(const std::string &text)
{
    int parts = 0;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('.', pos);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string part = text.substr(pos, end - pos);
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
            std::atoi(part.c_str()) > 255) {
            return false;
        }
        ++parts;
        pos = end + 1;
    }
    return parts == 4;
}

void open_crash_descriptor()
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = boardroot_Path("/dev/log");
    if (path.size() >= sizeof address.sun_path ||
        (std::strcpy(address.sun_path, path.c_str()),
         connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)) {
        close(fd);
        return;
    }
    crash_fd = fd;
}

void *sigterm_thread(void *)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    for (;;) {
        int received = 0;
        if (sigwait(&set, &received) == 0 && received == SIGTERM) {
            main_SIGTERM_Handler(SIGTERM);
        }
    }
}

void segv_trampoline(int signal_number)
{
    main_SIGSEGV_Handler(signal_number);
}

// The back-trace functions load what they need (the unwinder library) on their first call, which
// allocates and takes the loader's lock: done once here, never first in a crashed thread that may
// hold the allocator's lock.
void backtrace_prepare()
{
    void *frames[2];
    int count = backtrace(frames, 2);
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        backtrace_symbols_fd(frames, count, null_fd);
        close(null_fd);
    }
}

} // namespace

void main_Pidfile_Lock()
{
    std::string path = boardroot_Path(PID_FILE);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        log_Syslog(LOG_ERR, "could not open pidfile '%s', %s", path.c_str(), std::strerror(errno));
        std::exit(1);
    }
    errno = 0;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    if (fcntl(fd, F_SETLK, &lock) != 0) {
        if (errno == EACCES || errno == EAGAIN) {
            log_Syslog(LOG_ERR, "could not start machine app, another process is already running");
        } else {
            log_Syslog(LOG_ERR, "could not get lock, %s", std::strerror(errno));
        }
        close(fd);
        std::exit(1);
    }
    if (ftruncate(fd, 0) != 0) {
        log_Syslog(LOG_ERR, "could not get lock, %s", std::strerror(errno));
    }
    char text[256] = {};
    int length = std::snprintf(text, sizeof text, "%d", static_cast<int>(getpid()));
    if (pwrite(fd, text, static_cast<size_t>(length) + 1, 0) != length + 1) {
        log_Syslog(LOG_ERR, "could not write pidfile '%s', %s", path.c_str(), std::strerror(errno));
    }
    pid_fd = fd;
}

void main_Signal_Stack_Init()
{
    void *stack = mmap(nullptr, MAIN_SIGNAL_STACK_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack == MAP_FAILED) {
        return;
    }
    stack_t alternate{};
    alternate.ss_sp = stack;
    alternate.ss_size = MAIN_SIGNAL_STACK_SIZE;
    if (sigaltstack(&alternate, nullptr) != 0) {
        munmap(stack, MAIN_SIGNAL_STACK_SIZE);
    }
}

void main_Signals_Init()
{
    open_crash_descriptor();
    backtrace_prepare();
    main_Signal_Stack_Init();
    struct sigaction segv {};
    segv.sa_handler = segv_trampoline;
    segv.sa_flags = SA_ONSTACK;
    sigemptyset(&segv.sa_mask);
    sigaction(SIGSEGV, &segv, nullptr);
    // A peer that goes away (a web client, the log daemon, a pipe to a program) must not end the
    // machine application: its write fails with EPIPE instead. The command runner gives its
    // children the default action back.
    signal(SIGPIPE, SIG_IGN);

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, sigterm_thread, nullptr) == 0) {
        pthread_detach(thread);
    }
}

void main_SIGTERM_Handler(int)
{
    hook_Shutdown_Save();
    main_Orderly_Exit();
}

void main_Orderly_Exit()
{
    watchdog_Agent_Restart_Await(WATCHDOG_AGENT_RESTART_WAIT_MS);
    hw_Watchdog_Close();
    std::fflush(nullptr);
    _exit(0);
}

void main_SIGSEGV_Handler(int)
{
    // A syslog datagram of its own (local0, debug) when the descriptor is the log socket.
    static const char banner[] = "<135>Kestrin: KaBlam! SIGSEGV in Kestrin! Stack trace follows...\n";
    ssize_t ignored = write(crash_fd, banner, sizeof banner - 1);
    (void)ignored;
    void *frames[10];
    int count = backtrace(frames, 10);
    backtrace_symbols_fd(frames, count, crash_fd);
    _exit(1);
}

// Keeps descriptors 1 and 2 taken after their streams are closed, so that no file opened later
// (the pid file, a device) gets them and receives text written to them directly.
static void hold_standard_descriptors()
{
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) {
        return;
    }
    dup2(null_fd, STDOUT_FILENO);
    dup2(null_fd, STDERR_FILENO);
    if (null_fd > STDERR_FILENO) {
        close(null_fd);
    }
}

void main_TPM_Identity_Read()
{
    // Each step runs whatever the one before it returned; each logs its own failures.
    hook_Tpm_Init();
    hook_Tpm_Read_Endorsement_Key();
    hook_Tpm_Read_Registration_Id();
    hook_Tpm_Deinit();
}

void main_Process_Init()
{
    std::fclose(stdout);
    std::fclose(stderr);
    hold_standard_descriptors();
    log_Stream_Redirect(&stdout);
    log_Stream_Redirect(&stderr);
    main_Signals_Init();
    main_Pidfile_Lock();
    main_TPM_Identity_Read();
    hw_Console_Blank_Disable();
    for (const hw_GPIO_t &line : hw_GPIO_Revision) {
        hw_GPIO_Export(&line, 0);
    }
    hw_GPIO_Export(&hw_GPIO_Board_Id, 0);
    hw_Inputs_Init();
    // Last, once the inputs are set up: the slot that booted is marked active, and a start from a
    // staged ".new" program installs it.
    hook_Boot_Mark_Active_Rootfs();
    hook_Boot_Apply_Self_Update();
}

void main_Model_Check()
{
    if (parameter_Get_Brand() == 0) {
        std::string model = parameter_Get_Model();
        if (model.compare(0, 3, "New") == 0) {
            if (model.compare(0, 8, "New R640") != 0) {
                parameter_Set_Model("New R640");
            }
        } else if (model.compare(0, 4, "R640") != 0) {
            parameter_Set_Model("R640");
        }
    }
    if (parameter_Get_USBPID() != 792) {
        parameter_Set_USBPID(792);
    }
}

void syslog_Config_Write()
{
    std::string path = boardroot_Path(RULE_FILE);
    unlink(path.c_str());
    FILE *rules = std::fopen(path.c_str(), "we");
    if (!rules) {
        std::fputs("could not open config file for writing\n", stderr);
    } else {
        std::string remote = parameter_Get_RemoteLogIP();
        if (is_dotted_ipv4(remote) && remote != "0.0.0.0") {
            std::fputs("# Remote syslog\n", rules);
            std::fprintf(rules, "*.* @%s:%d\n", remote.c_str(), static_cast<int>(parameter_Get_RemoteLogPort()));
            std::fputs("\n", rules);
        }
        std::fputs("# Kestrin uses local0\n", rules);
        int priority = parameter_Get_LogPriority();
        if (priority >= 0 && priority < static_cast<int>(sizeof log_rules / sizeof log_rules[0])) {
            std::fputs(log_rules[priority], rules);
        } else {
            std::fputs("local0.* :omfile:$kestrin;FormatWithPriority\n", rules);
        }
        std::fclose(rules);
        cmd_Spawn({"/etc/init.d/S01rsyslogd", "restart"});
    }
    // On the board what the rules drop is not sent at all. Under a board root the host run's
    // syslog stand-in keeps every line, as its log file promises.
    if (boardroot_Root().empty()) {
        log_Set_Priority_Limit(syslog_Priority_Limit());
    }
    log_Open(PROGRAM_NAME);
}

int syslog_Priority_Limit()
{
    std::string remote = parameter_Get_RemoteLogIP();
    if (is_dotted_ipv4(remote) && remote != "0.0.0.0") {
        return LOG_DEBUG; // the remote server takes every line
    }
    int priority = parameter_Get_LogPriority();
    if (priority < 0 || priority >= static_cast<int>(sizeof log_rules / sizeof log_rules[0])) {
        return LOG_DEBUG;
    }
    return LOG_DEBUG - priority; // Debug (0) keeps LOG_DEBUG (7) and up, Disabled (8) nothing
}

void hw_System_Reboot()
{
    hook_Reboot_Claim(false); // no image starts any more; a waiting new program is kept
    hook_Shutdown_Save();
    pid_t parent = getppid();
    // The parent start script would start the application again: end it first, but never wait
    // long for it, and never signal init.
    if (parent > 1) {
        kill(parent, SIGKILL);
        uint64_t deadline = clock_Monotonic_ns() + PARENT_WAIT_NS;
        while (kill(parent, 0) == 0 && getppid() == parent && clock_Monotonic_ns() < deadline) {
            sched_yield();
        }
    }
    cmd_Run({"sync"}, SYNC_LIMIT_MS);
    cmd_Run({"reboot"}, REBOOT_LIMIT_MS);
    std::fflush(nullptr);
    _exit(0);
}

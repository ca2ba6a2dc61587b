#include "main_process.h"

#include "composition.h"
#include "log.h"
#include "parameter.h"
#include "parameter_accessors.h"
#include "rtos.h"
#include "testsupport.h"
#include "watchdog.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <ostream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

volatile int recursion_stop = 0;

// Recursion without end (the stop word is never set): overflows the stack of the calling thread.
int overflow_stack(int depth)
{
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (recursion_stop) {
        return frame[0];
    }
    return overflow_stack(depth + 1) + frame[0];
}

class ProcessFrame : public ::testing::Test {
protected:
    void SetUp() override
    {
        composition_Hooks_Register(); // the shutdown save of machine control behind the frame's hook
        make_dirs(root.path("/tmp"));
        make_dirs(root.path("/mnt/data"));
        make_dirs(root.path("/etc/rsyslog.d"));
        make_dirs(root.path("/run"));
    }
    void TearDown() override { parameter_Deinit(); }
    TempBoardRoot root;
    LogCapture log;
};

TEST_F(ProcessFrame, PidFileHoldsThePidAndANulAndASecondInstanceIsRefused)
{
    main_Pidfile_Lock();
    std::string expected = std::to_string(getpid());
    expected.push_back('\0');
    // (Reading the file here would drop the lock: any close of the file by the holding process
    // releases its record locks.)
    ChildRun second = run_logged_child([] { main_Pidfile_Lock(); });
    ASSERT_TRUE(WIFEXITED(second.status));
    EXPECT_EQ(WEXITSTATUS(second.status), 1);
    EXPECT_EQ(second.log, "could not start machine app, another process is already running\n");
    EXPECT_EQ(root.read("/tmp/Kestrin.pid"), expected); // untouched
}

TEST_F(ProcessFrame, PidFileBehindASymlinkIsRefused)
{
    root.write("/tmp/elsewhere", "keep");
    ASSERT_EQ(symlink(root.path("/tmp/elsewhere").c_str(), root.path("/tmp/Kestrin.pid").c_str()), 0);
    ChildRun child = run_logged_child([] { main_Pidfile_Lock(); });
    EXPECT_EQ(WEXITSTATUS(child.status), 1);
    EXPECT_EQ(child.log.rfind("could not open pidfile '" + root.path("/tmp/Kestrin.pid") + "', ", 0), 0u);
    EXPECT_EQ(root.read("/tmp/elsewhere"), "keep");
}

struct ModelCase {
    const char *name;
    int brand;
    const char *model_before;
    const char *model_after;
};

void PrintTo(const ModelCase &c, std::ostream *os) { *os << c.name; }

const ModelCase model_cases[] = {
    {"extension_of_r640_stays", 0, "R640 QX5", "R640 QX5"},
    {"new_alone_becomes_new_r640", 0, "New", "New R640"},
    {"new_r640_extension_stays", 0, "New R640 Plus", "New R640 Plus"},
    {"new_other_becomes_new_r640", 0, "New T300", "New R640"},
    {"other_text_becomes_r640", 0, "T380", "R640"},
    {"other_brand_never_touched", 2, "T380", "T380"},
};

class ModelCheck : public ProcessFrame, public ::testing::WithParamInterface<ModelCase> {};

TEST_P(ModelCheck, FixesModelAndUsbProductId)
{
    const ModelCase &c = GetParam();
    ASSERT_EQ(parameter_Init(), 0);
    parameter_Set_Brand(c.brand);
    parameter_Set_Model(c.model_before);
    parameter_Set_USBPID(1234);
    main_Model_Check();
    EXPECT_EQ(parameter_Get_Model(), c.model_after);
    EXPECT_EQ(parameter_Get_USBPID(), 792);
}

INSTANTIATE_TEST_SUITE_P(Table, ModelCheck, ::testing::ValuesIn(model_cases),
                         [](const ::testing::TestParamInfo<ModelCase> &info) { return info.param.name; });

struct RuleCase {
    const char *name;
    const char *priority; // LogPriority text
    const char *remote_ip;
    const char *file;
    int sent_from; // the lowest priority still sent to the syslog daemon (-1: none)
};

void PrintTo(const RuleCase &c, std::ostream *os) { *os << c.name; }

const RuleCase rule_cases[] = {
    {"default_info_no_remote", "Info", "0.0.0.0",
     "# Kestrin uses local0\nlocal0.info :omfile:$kestrin;FormatWithPriority\n", LOG_INFO},
    {"debug_stores_kernel_too", "Debug", "0.0.0.0",
     "# Kestrin uses local0\nkern.* :omfile:$kestrin;FormatWithPriority\n"
     "local0.debug :omfile:$kestrin;FormatWithPriority\n", LOG_DEBUG},
    {"disabled_leaves_comments", "Disabled", "0.0.0.0", "# Kestrin uses local0\n", -1},
    {"remote_valid", "Error", "192.168.1.20",
     "# Remote syslog\n*.* @192.168.1.20:1514\n\n# Kestrin uses local0\n"
     "local0.err :omfile:$kestrin;FormatWithPriority\n", LOG_DEBUG},
    {"remote_disabled_with_remote_lines", "Disabled", "10.0.0.1",
     "# Remote syslog\n*.* @10.0.0.1:1514\n\n# Kestrin uses local0\n", LOG_DEBUG},
    {"remote_octet_too_large", "Emergency", "10.0.0.256",
     "# Kestrin uses local0\nlocal0.emerg :omfile:$kestrin;FormatWithPriority\n", LOG_EMERG},
    {"remote_three_parts", "Critical", "10.0.1",
     "# Kestrin uses local0\nlocal0.crit :omfile:$kestrin;FormatWithPriority\n", LOG_CRIT},
    {"remote_host_name", "Warning", "logs.example",
     "# Kestrin uses local0\nlocal0.warning :omfile:$kestrin;FormatWithPriority\n", LOG_WARNING},
};

class RuleFile : public ProcessFrame, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(RuleFile, WrittenForPriorityAndRemoteAddress)
{
    const RuleCase &c = GetParam();
    root.script("/etc/init.d/S01rsyslogd", "exit 0\n");
    root.write("/etc/rsyslog.d/vorlund-syslog.conf", "stale rules that must go\n");
    ASSERT_EQ(parameter_Init(), 0);
    parameter_Set_LogPriority(parameter_LogPriority_From_String(c.priority));
    parameter_Set_RemoteLogIP(c.remote_ip);
    parameter_Set_RemoteLogPort(1514);
    syslog_Config_Write();
    EXPECT_EQ(root.read("/etc/rsyslog.d/vorlund-syslog.conf"), c.file);
    EXPECT_EQ(syslog_Priority_Limit(), c.sent_from);
    EXPECT_EQ(log_Priority_Limit(), LOG_DEBUG) << "under a board root every line still goes";
}

INSTANTIATE_TEST_SUITE_P(Table, RuleFile, ::testing::ValuesIn(rule_cases),
                         [](const ::testing::TestParamInfo<RuleCase> &info) { return info.param.name; });

TEST_F(ProcessFrame, RuleFileThatCannotBeCreated)
{
    remove_tree(root.path("/etc/rsyslog.d"));
    ASSERT_EQ(parameter_Init(), 0);
    testing::internal::CaptureStderr();
    syslog_Config_Write();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "could not open config file for writing\n");
}

TEST_F(ProcessFrame, SigtermSavesExpectedShutdownClosesWatchdogAndExitsZero)
{
    root.write("/dev/watchdog", "");
    ChildRun child = run_logged_child([] {
        if (parameter_Init() != 0 || parameter_Set_LastShutdownExpected(false) != PARAMETER_OK) {
            _exit(3);
        }
        main_Signals_Init();
        hw_Watchdog_Open();
        kill(getpid(), SIGTERM);
        for (;;) {
            pause();
        }
    });
    ASSERT_TRUE(WIFEXITED(child.status));
    EXPECT_EQ(WEXITSTATUS(child.status), 0);
    EXPECT_NE(root.read("/mnt/data/parameters.json").find("\"LastShutdownExpected\":true"), std::string::npos);
    EXPECT_EQ(root.read("/dev/watchdog"), "V");
}

// A write into a pipe whose reader has gone fails with EPIPE; the process lives on.
TEST_F(ProcessFrame, AWriteToAClosedPeerDoesNotEndTheProcess)
{
    ChildRun child = run_logged_child([] {
        main_Signals_Init();
        int ends[2];
        if (pipe(ends) != 0) {
            _exit(3);
        }
        close(ends[0]);
        errno = 0;
        ssize_t written = write(ends[1], "x", 1);
        _exit(written < 0 && errno == EPIPE ? 0 : 4);
    });
    ASSERT_TRUE(WIFEXITED(child.status)) << "ended by signal " << WTERMSIG(child.status);
    EXPECT_EQ(WEXITSTATUS(child.status), 0);
}

TEST_F(ProcessFrame, AStackOverflowStillReachesTheCrashReport)
{
    // The board's syslog socket, where the crash report goes as datagrams of its own.
    int log_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = root.path("/dev/log");
    make_dirs(root.path("/dev"));
    ASSERT_LT(path.size(), sizeof address.sun_path);
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(bind(log_fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    const struct {
        const char *name;
        void (*body)();
    } cases[] = {
        {"the main thread", [] { overflow_stack(0); }},
        {"a slot thread",
         [] {
             rtos_Thread_Create([] { overflow_stack(0); }, RTOS_SLOT_MAIN, 0);
             for (;;) {
                 pause();
             }
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ChildRun child = run_logged_child([&c] {
            main_Signals_Init();
            c.body();
        });
        ASSERT_TRUE(WIFEXITED(child.status)) << "ended by signal " << WTERMSIG(child.status);
        EXPECT_EQ(WEXITSTATUS(child.status), 1);
        char report[4096] = {};
        ssize_t got = recv(log_fd, report, sizeof report - 1, MSG_DONTWAIT);
        ASSERT_GT(got, 0);
        EXPECT_STREQ(report, "<135>Kestrin: KaBlam! SIGSEGV in Kestrin! Stack trace follows...\n");
        while (recv(log_fd, report, sizeof report, MSG_DONTWAIT) > 0) {
            // the trace lines
        }
    }
    close(log_fd);
}

TEST_F(ProcessFrame, SlotThreadsStartWithASignalStackOfTheirOwn)
{
    static std::promise<size_t> stack_size;
    rtos_Thread_Create(
        [] {
            stack_t current{};
            sigaltstack(nullptr, &current);
            stack_size.set_value((current.ss_flags & SS_DISABLE) ? 0 : current.ss_size);
        },
        RTOS_SLOT_MAIN, 0);
    std::future<size_t> size = stack_size.get_future();
    ASSERT_EQ(size.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(size.get(), size_t{MAIN_SIGNAL_STACK_SIZE});
}

TEST_F(ProcessFrame, RebootEndsTheParentThenSyncsAndReboots)
{
    std::string fifo = root.path("/tmp/rebooted");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    root.script("/bin/sync", "echo sync >> \"$BOARD_ROOT/tmp/commands\"\n");
    root.script("/sbin/reboot", "echo reboot >> \"$BOARD_ROOT/tmp/commands\"\necho done > \"$BOARD_ROOT/tmp/rebooted\"\n");
    // The start script stand-in: a process whose child is the application.
    pid_t start_script = fork();
    if (start_script == 0) {
        pid_t app = fork();
        if (app == 0) {
            if (parameter_Init() != 0 || parameter_Set_LastShutdownExpected(false) != PARAMETER_OK) {
                _exit(3);
            }
            hw_System_Reboot();
        }
        for (;;) {
            pause();
        }
    }
    int status = 0;
    ASSERT_EQ(waitpid(start_script, &status, 0), start_script);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    int fd = open(fifo.c_str(), O_RDONLY);
    char done[8] = {};
    ASSERT_GT(read(fd, done, sizeof done), 0);
    close(fd);
    EXPECT_EQ(root.read("/tmp/commands"), "sync\nreboot\n");
    EXPECT_NE(root.read("/mnt/data/parameters.json").find("\"LastShutdownExpected\":true"), std::string::npos);
}

} // namespace

#include "telemetry.h"

#include "log.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A real child process with a chosen command name. It blocks SIGUSR1 before it says it is ready;
// when told to look, it reports the code of a pending SIGUSR1, or -1 when none is pending (sigqueue
// has made a signal pending before it returns, so no waiting is needed).
class NamedChild {
public:
    explicit NamedChild(const char *name)
    {
        int to_child[2];
        int from_child[2];
        if (pipe(to_child) != 0 || pipe(from_child) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(to_child[1]);
            close(from_child[0]);
            prctl(PR_SET_NAME, name, 0, 0, 0);
            sigset_t usr1;
            sigemptyset(&usr1);
            sigaddset(&usr1, SIGUSR1);
            sigprocmask(SIG_BLOCK, &usr1, nullptr);
            char byte = 'r';
            if (write(from_child[1], &byte, 1) != 1 || read(to_child[0], &byte, 1) != 1) {
                _exit(2);
            }
            int code = -1;
            struct timespec zero = {0, 0};
            siginfo_t info;
            if (sigtimedwait(&usr1, &info, &zero) == SIGUSR1) {
                code = info.si_value.sival_int;
            }
            _exit(write(from_child[1], &code, sizeof code) == sizeof code ? 0 : 2);
        }
        close(to_child[0]);
        close(from_child[1]);
        to_child_ = to_child[1];
        from_child_ = from_child[0];
        char ready = 0;
        EXPECT_EQ(read(from_child_, &ready, 1), 1);
    }

    ~NamedChild()
    {
        close(to_child_);
        close(from_child_);
        if (pid_ > 0) {
            waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }

    // The code of the SIGUSR1 pending in the child, or -1.
    int pending_code()
    {
        char go = 'g';
        EXPECT_EQ(write(to_child_, &go, 1), 1);
        int code = -3;
        EXPECT_EQ(read(from_child_, &code, sizeof code), static_cast<ssize_t>(sizeof code));
        return code;
    }

private:
    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
};

class TelemetryNotify : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The board's /proc is this host's /proc: the child processes are real.
        ASSERT_EQ(symlink("/proc", board.path("/proc").c_str()), 0);
    }

    TempBoardRoot board;
    LogCapture log;
};

struct NameCase {
    const char *name;
    int expected_code; // -1: nothing may arrive
    const char *log_text; // nullptr: nothing logged
};

TEST_F(TelemetryNotify, SignalsOnlyTheAgent)
{
    const NameCase cases[] = {
        {"corvatel", TELEMETRY_NOTIFY_PARAMETERS, nullptr},
        {"sshd", -1, "could not signal corvatel: process %d is not corvatel"},
        {"corvatel2", -1, "could not signal corvatel: process %d is not corvatel"},
    };
    for (const NameCase &c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        NamedChild child(c.name);
        board.write("/run/corvatel.pid", std::to_string(child.pid()) + "\n");
        EXPECT_EQ(telemetry_Notify(TELEMETRY_NOTIFY_PARAMETERS), 0);
        EXPECT_EQ(child.pending_code(), c.expected_code);
        if (c.log_text == nullptr) {
            EXPECT_TRUE(log.texts().empty());
        } else {
            char text[128];
            snprintf(text, sizeof text, c.log_text, static_cast<int>(child.pid()));
            EXPECT_TRUE(log.contains(LOG_ERR, text)) << text;
        }
    }
}

TEST_F(TelemetryNotify, EachCodeArrivesAsSent)
{
    for (int32_t code : {TELEMETRY_NOTIFY_IMAGES, TELEMETRY_NOTIFY_EVENTS}) {
        NamedChild child("corvatel");
        board.write("/run/corvatel.pid", std::to_string(child.pid()));
        telemetry_Notify(code);
        EXPECT_EQ(child.pending_code(), code);
    }
}

TEST_F(TelemetryNotify, NoPidSendsAndLogsNothing)
{
    struct PidCase {
        const char *content; // nullptr: no pid file
    };
    // Numbers beyond a pid's range among them: read as an int, 4294967297 would wrap to 1.
    const PidCase cases[] = {{nullptr}, {""}, {"none\n"}, {"0\n"}, {"-1\n"}, {"2147483648\n"},
                             {"4294967297\n"}, {"-4294967295\n"}, {"99999999999999999999\n"}};
    for (const PidCase &c : cases) {
        if (c.content != nullptr) {
            board.write("/run/corvatel.pid", c.content);
        }
        EXPECT_EQ(telemetry_Read_Pid(), 0);
        EXPECT_EQ(telemetry_Notify(TELEMETRY_NOTIFY_EVENTS), 0);
    }
    EXPECT_TRUE(log.texts().empty());
}

TEST_F(TelemetryNotify, LargestPidIsRead)
{
    board.write("/run/corvatel.pid", std::string("2147483647") + '\0');
    EXPECT_EQ(telemetry_Read_Pid(), 2147483647);
}

TEST_F(TelemetryNotify, StalePidIsLogged)
{
    pid_t gone = fork();
    if (gone == 0) {
        _exit(0);
    }
    ASSERT_GT(gone, 0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    board.write("/run/corvatel.pid", std::to_string(gone));
    EXPECT_EQ(telemetry_Read_Pid(), gone);
    telemetry_Notify(TELEMETRY_NOTIFY_PARAMETERS);
    EXPECT_TRUE(log.contains(LOG_ERR, "could not signal corvatel: No such process"));
}

} // namespace

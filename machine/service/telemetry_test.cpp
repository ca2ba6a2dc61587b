#include "telemetry.h"

#include "agent_child.h"
#include "log.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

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
    const PidCase cases[] = {{nullptr}, {""}, {"none\n"}, {"0\n"}, {"-1\n"}};
    for (const PidCase &c : cases) {
        if (c.content != nullptr) {
            board.write("/run/corvatel.pid", c.content);
        }
        EXPECT_EQ(telemetry_Read_Pid(), 0);
        EXPECT_EQ(telemetry_Notify(TELEMETRY_NOTIFY_EVENTS), 0);
    }
    EXPECT_TRUE(log.texts().empty());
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

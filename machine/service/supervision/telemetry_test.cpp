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
    void TearDown() override { remove_tree(board.root() + "-host"); }

    TempBoardRoot board;
    LogCapture log;
};

struct NameCase {
    const char *program;  // board path of the child's program; "host:" for a host path beside the root
    int expected_code;    // -1: nothing may arrive
    const char *log_text; // nullptr: nothing logged
};

TEST_F(TelemetryNotify, SignalsOnlyTheAgent)
{
    const NameCase cases[] = {
        {"/usr/sbin/corvatel", TELEMETRY_NOTIFY_PARAMETERS, nullptr},
        {"/usr/sbin/sshd", -1, "could not signal corvatel: process %d is not corvatel"},
        {"/usr/sbin/corvatel2", -1, "could not signal corvatel: process %d is not corvatel"},
        // A host program of the agent's name is no board process.
        {"host:/usr/sbin/corvatel", -1, "could not signal corvatel: process %d is not corvatel"},
    };
    for (const NameCase &c : cases) {
        SCOPED_TRACE(c.program);
        log.clear();
        const std::string program = c.program;
        NamedChild child(program.compare(0, 5, "host:") == 0 ? board.root() + "-host" + program.substr(5)
                                                             : board.path(program));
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
        NamedChild child(board.path("/usr/sbin/corvatel"));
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

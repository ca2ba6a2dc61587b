// The agent supervision on the fake clock: passes of the watchdog thread run as steps at chosen
// times, the agent's posts go in as the web service would pass them, and the init scripts and
// tools it runs are recording scripts under a temporary board root.
#include "wd_telem.h"

#include "clock.h"
#include "json_testing.h"
#include "log.h"
#include "parameter.h"
#include "parameter_accessors.h"
#include "testsupport.h"
#include "watchdog.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const uint64_t START_S = 5000;

class AgentSupervision : public ::testing::Test {
protected:
    void SetUp() override
    {
        make_dirs(root.path("/mnt/data"));
        ASSERT_EQ(parameter_Init(), 0);
        const char *recorder = "echo \"$0 $*\" >> \"$BOARD_ROOT/tmp/commands.log\"\n";
        for (const char *script : {"/etc/init.d/S70telemetry", "/etc/init.d/S60cmux.sh", "/usr/bin/poff"}) {
            root.script(script, recorder);
        }
        make_dirs(root.path("/tmp"));
        clock_Fake_Enable(START_S * 1000000000ull);
        watchdog_Reset(); // the machine application's end not begun
        fresh_start();
    }

    // The supervision as start-up leaves it, at the start time, with no command run yet.
    void fresh_start()
    {
        wd_telem_Suspend(false);
        // A pending restart (of an earlier case) is carried out first, on the clock's way on.
        while (wd_telem_Restart_Pending()) {
            clock_Fake_Advance_ns(1000ull * 1000000000ull);
            wd_telem_Step();
        }
        wd_telem_Scripts_Wait();
        clock_Fake_Set_ns(START_S * 1000000000ull);
        wd_telem_Init();
        remove_tree(root.path("/tmp/commands.log"));
        log.clear();
    }

    void TearDown() override
    {
        clock_Fake_Disable();
        parameter_Deinit();
    }

    // A pass of the watchdog thread at this many seconds after the start.
    void pass_at(uint64_t seconds)
    {
        clock_Fake_Set_ns((START_S + seconds) * 1000000000ull);
        wd_telem_Step();
        wd_telem_Scripts_Wait();
    }

    // The commands run so far, one "<script> <arguments>" per line, relative to the board root.
    std::vector<std::string> commands()
    {
        std::vector<std::string> lines;
        std::string text = root.read("/tmp/commands.log");
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            std::string line = text.substr(at, end - at);
            if (line.compare(0, root.root().size(), root.root()) == 0) {
                line = line.substr(root.root().size());
            }
            lines.push_back(line);
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return lines;
    }

    TempBoardRoot root;
    LogCapture log;
};

using Lines = std::vector<std::string>;

std::string pipe_text()
{
    JsonTree pipe(wd_telem_Pipe_Json());
    return print_json(pipe.get());
}
const Lines TRIP = {"/etc/init.d/S70telemetry stop", "/usr/bin/poff ", "/etc/init.d/S60cmux.sh restart"};

// Every other thread posts in time, so only the named thread can miss its deadline.
void feed_all_but(const char *silent)
{
    for (const wd_telem_Thread_Row_t &row : wd_telem_Thread_Table) {
        if (std::string(row.name) != silent) {
            ASSERT_EQ(wd_telem_Set(row.name, true), 0);
        }
    }
}

TEST_F(AgentSupervision, SilentThreadTripsAfterItsDeadline)
{
    const struct {
        const char *thread;
        uint64_t deadline_s;
    } cases[] = {{"sig_hdlr", 480}, {"main", 1350}, {"fota", 1350}, {"net_mgr", 1350}, {"worker", 28800}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.thread);
        fresh_start();
        // The others post every 400 s; the silent one's deadline is checked each second.
        uint64_t t = 0;
        while (t + 400 <= c.deadline_s) {
            t += 400;
            feed_all_but(c.thread);
            pass_at(t);
        }
        pass_at(c.deadline_s);
        EXPECT_EQ(commands(), Lines{}) << "not at exactly the deadline";
        feed_all_but(c.thread);
        pass_at(c.deadline_s + 1);
        EXPECT_TRUE(log.contains(LOG_CRIT, std::string("Telemetry SW watchdog triggered! Thread <") + c.thread + "> pipe"));
        EXPECT_EQ(commands(), TRIP);
        EXPECT_TRUE(wd_telem_Restart_Pending());
    }
}

// An init script that hangs holds neither the watchdog thread's passes nor the agent's posts: it
// runs on a thread of its own, and the scripts after it follow once it has ended.
TEST_F(AgentSupervision, AHungScriptHoldsNeitherThePassesNorThePosts)
{
    ASSERT_EQ(mkfifo(root.path("/tmp/gate").c_str(), 0600), 0);
    root.script("/etc/init.d/S70telemetry", "echo \"$0 $*\" >> \"$BOARD_ROOT/tmp/commands.log\"\n"
                                            "[ \"$1\" = stop ] && read line < \"$BOARD_ROOT/tmp/gate\"\nexit 0\n");
    feed_all_but("sig_hdlr");
    clock_Fake_Set_ns((START_S + 481) * 1000000000ull);
    wd_telem_Step(); // trips: the stop script now hangs on its gate
    EXPECT_TRUE(wd_telem_Restart_Pending());
    // The watchdog thread's next passes and the agent's posts go on meanwhile.
    for (uint64_t s = 482; s < 490; ++s) {
        clock_Fake_Set_ns((START_S + s) * 1000000000ull);
        wd_telem_Step();
        EXPECT_EQ(wd_telem_Set("main", true), 0);
    }
    int gate = open(root.path("/tmp/gate").c_str(), O_WRONLY | O_CLOEXEC); // once the script reads it
    ASSERT_GE(gate, 0);
    ASSERT_EQ(write(gate, "go\n", 3), 3);
    close(gate);
    wd_telem_Scripts_Wait();
    EXPECT_EQ(commands(), TRIP);
}

TEST_F(AgentSupervision, AgentThatPostsInTimeIsNeverTripped)
{
    // Every thread posts every 400 s for a day; posts are consumed within the next pass.
    for (uint64_t t = 1; t <= 86400; ++t) {
        if (t % 400 == 0) {
            feed_all_but("");
        }
        pass_at(t);
    }
    EXPECT_EQ(commands(), Lines{});
    EXPECT_FALSE(log.contains(LOG_CRIT, "Telemetry SW watchdog triggered! Thread <sig_hdlr> pipe"));
}

TEST_F(AgentSupervision, TripThenRestartAfter120SecondsWithFreshDeadlines)
{
    pass_at(481); // nothing posted: sig_hdlr is the first overdue in table order
    ASSERT_EQ(commands(), TRIP);
    EXPECT_FALSE(log.contains(LOG_CRIT, "Telemetry SW watchdog triggered! Thread <azure_sdk> pipe"));
    // While the restart is pending, no deadline is checked and posts change nothing of it.
    pass_at(481 + 60);
    pass_at(481 + 120);
    EXPECT_EQ(commands(), TRIP);
    EXPECT_FALSE(log.contains(LOG_INFO, "corvatel starting"));
    pass_at(481 + 121);
    EXPECT_TRUE(log.contains(LOG_INFO, "corvatel starting"));
    Lines after_start = TRIP;
    after_start.push_back("/etc/init.d/S70telemetry start");
    EXPECT_EQ(commands(), after_start);
    EXPECT_FALSE(wd_telem_Restart_Pending());
    // The deadlines run from the start: sig_hdlr trips again 481 s later, not before.
    pass_at(602 + 480);
    EXPECT_EQ(commands(), after_start);
    pass_at(602 + 481);
    EXPECT_EQ(commands().size(), after_start.size() + TRIP.size());
}

// Once the machine application's end has begun, a pending restart does not start the agent and
// a silent thread does not stop it.
TEST_F(AgentSupervision, NothingIsStartedOrStoppedOnceTheEndHasBegun)
{
    pass_at(481);
    ASSERT_EQ(commands(), TRIP);
    watchdog_Agent_Supervision_End();
    pass_at(481 + 121);
    pass_at(481 + 1000);
    EXPECT_EQ(commands(), TRIP);
    EXPECT_FALSE(log.contains(LOG_INFO, "corvatel starting"));
    watchdog_Reset(); // a new start of the supervision: the pending restart is carried out
    pass_at(481 + 1001);
    EXPECT_TRUE(log.contains(LOG_INFO, "corvatel starting"));
}

TEST_F(AgentSupervision, PostOfFalseRestartsTheDeadlineWithoutSettingTheFlag)
{
    pass_at(400);
    ASSERT_EQ(wd_telem_Set("sig_hdlr", false), 0);
    EXPECT_EQ(pipe_text(), "{\"telem_watchdog\":{\"azure_sdk\":false,\"fota\":false,\"main\":false,\"net_mgr\":false,"
                         "\"sig_hdlr\":false,\"worker\":false}}");
    pass_at(481);
    EXPECT_EQ(commands(), Lines{}) << "the deadline restarted at 400 s";
    pass_at(881);
    EXPECT_EQ(commands(), TRIP);
}

TEST_F(AgentSupervision, PostsAreExactNamesAndShowInThePipeDocument)
{
    EXPECT_EQ(wd_telem_Set("main", true), 0);
    EXPECT_EQ(wd_telem_Set("worker", true), 0);
    EXPECT_EQ(wd_telem_Set("MAIN", true), -1);
    EXPECT_EQ(wd_telem_Set("toaster", true), -1);
    EXPECT_EQ(pipe_text(),
              "{\"telem_watchdog\":{\"azure_sdk\":false,\"fota\":false,\"main\":true,\"net_mgr\":false,"
              "\"sig_hdlr\":false,\"worker\":true}}");
    pass_at(1); // consumed
    EXPECT_EQ(pipe_text(),
              "{\"telem_watchdog\":{\"azure_sdk\":false,\"fota\":false,\"main\":false,\"net_mgr\":false,"
              "\"sig_hdlr\":false,\"worker\":false}}");
}

TEST_F(AgentSupervision, SuspensionLapsesAfter3600Seconds)
{
    pass_at(100);
    wd_telem_Suspend(true);
    EXPECT_TRUE(wd_telem_Is_Suspended());
    pass_at(100 + 3600); // deadlines long past, but suspended
    EXPECT_EQ(commands(), Lines{});
    EXPECT_TRUE(wd_telem_Is_Suspended());
    pass_at(100 + 3601); // lapses: the table is reset now
    EXPECT_FALSE(wd_telem_Is_Suspended());
    EXPECT_EQ(commands(), Lines{});
    pass_at(3701 + 480);
    EXPECT_EQ(commands(), Lines{});
    pass_at(3701 + 481);
    EXPECT_EQ(commands(), TRIP);
}

// The agent's installer suspends the supervision for its own time limit: it lapses then, with
// fresh deadlines, and is never longer than an hour.
TEST_F(AgentSupervision, ASuspensionForAGivenTimeLapsesThen)
{
    pass_at(100);
    wd_telem_Suspend_For(400);
    pass_at(100 + 400); // the deadline of "sig_hdlr" (480 s) long past, but suspended
    EXPECT_TRUE(wd_telem_Is_Suspended());
    EXPECT_EQ(commands(), Lines{});
    pass_at(100 + 401);
    EXPECT_FALSE(wd_telem_Is_Suspended());
    pass_at(501 + 480);
    EXPECT_EQ(commands(), Lines{});
    pass_at(501 + 481);
    EXPECT_EQ(commands(), TRIP);

    wd_telem_Suspend(false);
    wd_telem_Reset();
    pass_at(2000);
    wd_telem_Suspend_For(100000);
    pass_at(2000 + 3600);
    EXPECT_TRUE(wd_telem_Is_Suspended());
    pass_at(2000 + 3601);
    EXPECT_FALSE(wd_telem_Is_Suspended());
}

TEST_F(AgentSupervision, SuspensionAlsoHoldsAPendingRestart)
{
    pass_at(481);
    ASSERT_EQ(commands(), TRIP);
    wd_telem_Suspend(true);
    pass_at(481 + 600);
    EXPECT_EQ(commands(), TRIP);
    wd_telem_Suspend(false);
    pass_at(481 + 601);
    EXPECT_TRUE(log.contains(LOG_INFO, "corvatel starting"));
}

TEST_F(AgentSupervision, AzureSdkDeadlineFollowsTheUploadInterval)
{
    EXPECT_EQ(wd_telem_Timeout("fota"), 1350);
    EXPECT_EQ(wd_telem_Timeout("sig_hdlr"), 480);
    EXPECT_EQ(wd_telem_Timeout("worker"), 28800);
    EXPECT_EQ(wd_telem_Timeout("toaster"), -1);
    const struct {
        int32_t interval_s;
        int32_t deadline_s;
    } cases[] = {
        {21600, 43200}, {3600, 7200}, {675, 1350}, {600, 1350}, {0, 1350}, {2147483647, 2147483647},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(parameter_Set_OperationalDataUploadIntervalSeconds(c.interval_s), PARAMETER_OK);
        wd_telem_Reset();
        EXPECT_EQ(wd_telem_Timeout("azure_sdk"), c.deadline_s) << c.interval_s;
    }
    // A consumed post recomputes it too.
    ASSERT_EQ(parameter_Set_OperationalDataUploadIntervalSeconds(3600), PARAMETER_OK);
    wd_telem_Set("azure_sdk", true);
    pass_at(1);
    EXPECT_EQ(wd_telem_Timeout("azure_sdk"), 7200);
}

TEST_F(AgentSupervision, AzureSdkTripsOnItsComputedDeadline)
{
    ASSERT_EQ(parameter_Set_OperationalDataUploadIntervalSeconds(3600), PARAMETER_OK);
    wd_telem_Reset();
    for (uint64_t t = 400; t <= 7200; t += 400) {
        feed_all_but("azure_sdk");
        pass_at(t);
    }
    feed_all_but("azure_sdk");
    pass_at(7200);
    EXPECT_EQ(commands(), Lines{});
    feed_all_but("azure_sdk");
    pass_at(7201);
    EXPECT_TRUE(log.contains(LOG_CRIT, "Telemetry SW watchdog triggered! Thread <azure_sdk> pipe"));
}

// An upload interval lowered while the flag goes unfed (the hub refusing the agent's logins since)
// shortens its deadline at once: the limit is the one the parameter gives now, not the one of the
// last feed or start.
TEST_F(AgentSupervision, ALoweredUploadIntervalShortensTheUnfedDeadlineAtOnce)
{
    ASSERT_EQ(parameter_Set_OperationalDataUploadIntervalSeconds(21600), PARAMETER_OK);
    wd_telem_Reset();
    EXPECT_EQ(wd_telem_Timeout("azure_sdk"), 43200);
    feed_all_but("azure_sdk");
    pass_at(1000);
    ASSERT_EQ(parameter_Set_OperationalDataUploadIntervalSeconds(60), PARAMETER_OK);
    EXPECT_EQ(wd_telem_Timeout("azure_sdk"), 1350);
    feed_all_but("azure_sdk");
    pass_at(1350);
    EXPECT_EQ(commands(), Lines{});
    feed_all_but("azure_sdk");
    pass_at(1351);
    EXPECT_TRUE(log.contains(LOG_CRIT, "Telemetry SW watchdog triggered! Thread <azure_sdk> pipe"));
}

// After a trip the watchdog task's restart of the dead agent is held for the whole pause, so the
// stopped agent is not started again at once (while its modem link goes down), and after the
// start for the start script's time limit, while the new agent comes up and writes its pid file.
TEST_F(AgentSupervision, ATripHoldsTheDeadAgentRestartUntilThePauseEnds)
{
    watchdog_Agent_Restart_Release();
    EXPECT_FALSE(watchdog_Agent_Restart_Held());
    pass_at(481);
    ASSERT_EQ(commands(), TRIP);
    EXPECT_TRUE(watchdog_Agent_Restart_Held());
    pass_at(481 + 120);
    EXPECT_TRUE(watchdog_Agent_Restart_Held());
    EXPECT_FALSE(log.contains(LOG_INFO, "corvatel starting"));
    pass_at(481 + 121);
    EXPECT_TRUE(log.contains(LOG_INFO, "corvatel starting"));
    EXPECT_TRUE(watchdog_Agent_Restart_Held());
    pass_at(481 + 121 + 59);
    EXPECT_TRUE(watchdog_Agent_Restart_Held());
    pass_at(481 + 121 + 61);
    EXPECT_FALSE(watchdog_Agent_Restart_Held());
}

} // namespace

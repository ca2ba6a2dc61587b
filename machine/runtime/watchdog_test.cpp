#include "watchdog.h"

#include "clock.h"
#include "composition.h"
#include "rtos.h"
#include "testsupport.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

class SoftwareWatchdog : public ::testing::Test {
protected:
    void SetUp() override
    {
        rtos_Reset();
        watchdog_Reset();
        make_dirs(root.path("/tmp"));
        make_dirs(root.path("/run"));
        root.script("/bin/sync", "echo sync >> \"$BOARD_ROOT/tmp/commands\"\n");
        // The slots of a small running system: the watchdog's own thread, one thread, two periodic.
        rtos_Task_Table()[RTOS_SLOT_WATCHDOG].watched.store(1);
        rtos_Task_Table()[RTOS_SLOT_LED].watched.store(1);
        rtos_Task_Register([] {}, RTOS_SLOT_CAN, 10, 5, RTOS_FLAG_ENABLE);
        rtos_Task_Register([] {}, RTOS_SLOT_INPUTS, 5, 10, RTOS_FLAG_ENABLE);
    }
    void TearDown() override { rtos_Reset(); }

    static void check_in(std::initializer_list<unsigned> slots)
    {
        for (unsigned slot : slots) {
            rtos_Task_Checkin(slot, 1);
        }
    }

    // A pass after which every slot of the running system has checked in.
    static int healthy_pass()
    {
        check_in({RTOS_SLOT_LED, RTOS_SLOT_CAN, RTOS_SLOT_INPUTS});
        return watchdog_Pass();
    }

    TempBoardRoot root;
    LogCapture log;
};

TEST_F(SoftwareWatchdog, HealthySlotsNeverTripAndFeedTheHardware)
{
    uint32_t fed_before = hw_Watchdog_Keepalive_Count();
    for (int pass = 0; pass < 400; ++pass) {
        ASSERT_EQ(healthy_pass(), 0) << pass;
    }
    // The first pass misses the watchdog's own check-in; every later pass is complete.
    EXPECT_EQ(hw_Watchdog_Keepalive_Count() - fed_before, 399u);
    EXPECT_TRUE(log.records().empty());
}

TEST_F(SoftwareWatchdog, SlowSlotsAddUpOverPasses)
{
    uint32_t fed_before = hw_Watchdog_Keepalive_Count();
    for (int pass = 0; pass < 400; ++pass) {
        check_in({RTOS_SLOT_CAN, RTOS_SLOT_INPUTS});
        if (pass % 4 == 0) {
            check_in({RTOS_SLOT_LED}); // a thread that checks in once a second
        }
        ASSERT_EQ(watchdog_Pass(), 0) << pass;
    }
    EXPECT_GE(hw_Watchdog_Keepalive_Count() - fed_before, 99u);
}

TEST_F(SoftwareWatchdog, BlockedSlotTripsOnThe76thIncompletePass)
{
    healthy_pass();
    healthy_pass();
    uint32_t fed = hw_Watchdog_Keepalive_Count();
    for (int pass = 1; pass <= 75; ++pass) {
        check_in({RTOS_SLOT_LED, RTOS_SLOT_INPUTS}); // CAN_Task no longer checks in
        ASSERT_EQ(watchdog_Pass(), 0) << pass;
    }
    EXPECT_EQ(hw_Watchdog_Keepalive_Count(), fed); // never fed meanwhile
    EXPECT_TRUE(log.records().empty());
    check_in({RTOS_SLOT_LED, RTOS_SLOT_INPUTS});
    EXPECT_EQ(watchdog_Pass(), 1);
    std::vector<LogRecord> records = log.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].priority, LOG_CRIT);
    EXPECT_EQ(records[0].text, "SW watchdog triggered");
    EXPECT_EQ(records[1].priority, LOG_CRIT);
    EXPECT_EQ(records[1].text, "Watchdog task timed out: CAN_Task");
    EXPECT_EQ(root.read("/tmp/commands"), "sync\n");
}

TEST_F(SoftwareWatchdog, DisabledSlotIsNoLongerExpected)
{
    healthy_pass();
    healthy_pass();
    check_in({RTOS_SLOT_LED, RTOS_SLOT_INPUTS});
    watchdog_Pass(); // CAN_Task missing: incomplete
    EXPECT_EQ(watchdog_Miss_Count(), 1u);
    rtos_Task_Disable(RTOS_SLOT_CAN);
    uint32_t fed = hw_Watchdog_Keepalive_Count();
    check_in({RTOS_SLOT_LED, RTOS_SLOT_INPUTS});
    watchdog_Pass();
    EXPECT_EQ(watchdog_Miss_Count(), 0u);
    EXPECT_EQ(hw_Watchdog_Keepalive_Count(), fed + 1);
}

TEST_F(SoftwareWatchdog, HardwareDeviceClosedWithTheMagicCharacter)
{
    root.write("/dev/watchdog", "");
    hw_Watchdog_Open();
    hw_Watchdog_Keepalive();
    hw_Watchdog_Close();
    EXPECT_EQ(root.read("/dev/watchdog"), "V");
    hw_Watchdog_Close(); // already closed: nothing more
    EXPECT_EQ(root.read("/dev/watchdog"), "V");
}

// The agent's supervision on complete passes.
class AgentRestart : public SoftwareWatchdog {
protected:
    void SetUp() override
    {
        composition_Hooks_Register(); // the service rooms' functions behind the hooks
        SoftwareWatchdog::SetUp();
        fifo = root.path("/tmp/restarts");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        root.script("/etc/init.d/S70telemetry", "echo \"$1\" > \"$BOARD_ROOT/tmp/restarts\"\n");
        healthy_pass(); // the watchdog's own first check-in
    }
    void TearDown() override
    {
        int pid = watchdog_Agent_Restart_Pid();
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        SoftwareWatchdog::TearDown();
    }

    // Reads what the restart command wrote, which lets it end; then waits for its end.
    std::string take_restart(int pid)
    {
        int fd = open(fifo.c_str(), O_RDONLY);
        char text[32] = {};
        ssize_t got = read(fd, text, sizeof text - 1);
        close(fd);
        siginfo_t info{};
        waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
        return got > 0 ? std::string(text, static_cast<size_t>(got)) : "";
    }

    static int dead_pid()
    {
        pid_t child = fork();
        if (child == 0) {
            _exit(0);
        }
        waitpid(child, nullptr, 0);
        return child;
    }

    std::string fifo;
};

TEST_F(AgentRestart, DeadAgentIsRestartedOnce)
{
    root.write("/run/corvatel.pid", std::to_string(dead_pid()) + "\n");
    healthy_pass();
    int pid = watchdog_Agent_Restart_Pid();
    ASSERT_GT(pid, 0);
    healthy_pass(); // the restart still runs (blocked on the fifo): no second one
    EXPECT_EQ(watchdog_Agent_Restart_Pid(), pid);
    EXPECT_EQ(take_restart(pid), "restart\n");
    EXPECT_EQ(watchdog_Agent_Restart_Pid(), 0); // ended and reaped
    healthy_pass(); // the pid file still names a dead process: restart again
    int again = watchdog_Agent_Restart_Pid();
    ASSERT_GT(again, 0);
    EXPECT_EQ(take_restart(again), "restart\n");
}

// A restart script that hangs (here: blocked on the fifo, as one waiting on a lock or on an agent
// that does not end) is stopped once it has run for its limit, and the pass after its end starts
// a new restart: the dead agent is not left dead for good. Until then no second restart starts
// beside it.
TEST_F(AgentRestart, AHungRestartIsStoppedAtItsLimitAndStartedAgain)
{
    // The monotonic clock on the fake clock for the test's time.
    struct Fake_Time {
        Fake_Time() { clock_Fake_Enable(1000000000ull); }
        ~Fake_Time() { clock_Fake_Disable(); }
    } fake_time;
    root.write("/run/corvatel.pid", std::to_string(dead_pid()) + "\n");
    healthy_pass();
    const int hung = watchdog_Agent_Restart_Pid();
    ASSERT_GT(hung, 0);
    clock_Fake_Advance_ns((WATCHDOG_AGENT_RESTART_LIMIT_MS - 1) * 1000000ull);
    healthy_pass();
    EXPECT_EQ(watchdog_Agent_Restart_Pid(), hung);
    EXPECT_EQ(kill(hung, 0), 0);
    EXPECT_FALSE(log.contains(LOG_ERR, "the agent's restart still runs after 60000 ms, stopped"));

    clock_Fake_Advance_ns(1000000ull);
    healthy_pass();
    EXPECT_TRUE(log.contains(LOG_ERR, "the agent's restart still runs after 60000 ms, stopped"));
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(hung), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(info.si_status, SIGKILL);

    healthy_pass(); // reaps the stopped one and starts again
    const int again = watchdog_Agent_Restart_Pid();
    ASSERT_GT(again, 0);
    EXPECT_NE(again, hung);
    EXPECT_EQ(take_restart(again), "restart\n");
}

struct PidCase {
    const char *name;
    bool pid_file;
    const char *content;  // the pid file's text; nullptr: the pid of the program below
    const char *program;  // the running program, a board path ("host:" beside the board root)
    bool restart;
};

TEST_F(AgentRestart, PidFileCases)
{
    const PidCase cases[] = {
        {"no_pid_file", false, "", nullptr, false},
        {"empty_pid_file", true, "", nullptr, false},
        {"garbage_counts_as_zero", true, "abc", nullptr, false},
        {"running_agent", true, nullptr, "/opt/vrd/corvatel", false},
        {"pid_reused_by_another_program", true, nullptr, "/usr/sbin/sshd", true},
        // A host program of the agent's name is not the board's agent.
        {"a_host_program_of_that_name", true, nullptr, "host:/opt/vrd/corvatel", true},
    };
    const std::string host_folder = root.root() + "-host";
    for (const PidCase &c : cases) {
        SCOPED_TRACE(c.name);
        remove_tree(root.path("/run/corvatel.pid"));
        int running = -1;
        if (c.program != nullptr) {
            const std::string program = c.program;
            const std::string path = program.compare(0, 5, "host:") == 0 ? host_folder + program.substr(5)
                                                                          : root.path(program);
            copy_file("/bin/sleep", path);
            running = start_program({path, "1000"});
            ASSERT_GT(running, 0);
        }
        if (c.pid_file) {
            root.write("/run/corvatel.pid", c.content != nullptr ? c.content : std::to_string(running) + "\n");
        }
        healthy_pass();
        int pid = watchdog_Agent_Restart_Pid();
        EXPECT_EQ(pid > 0, c.restart);
        if (pid > 0) {
            EXPECT_EQ(take_restart(pid), "restart\n");
            EXPECT_EQ(watchdog_Agent_Restart_Pid(), 0);
        }
        if (running > 0) {
            kill(running, SIGKILL);
            waitpid(running, nullptr, 0);
        }
    }
    remove_tree(host_folder);
}

// Once the machine application's end has begun, a dead agent is not restarted; a restart already
// in flight is awaited at the end, within its limit, and left running past it.
TEST_F(AgentRestart, NoRestartOnceTheEndHasBegunAndTheOneInFlightIsAwaited)
{
    root.write("/run/corvatel.pid", std::to_string(dead_pid()) + "\n");
    healthy_pass();
    const int in_flight = watchdog_Agent_Restart_Pid();
    ASSERT_GT(in_flight, 0);

    watchdog_Agent_Supervision_End();
    std::thread end([] { watchdog_Agent_Restart_Await(20000); });
    EXPECT_TRUE(log.wait_for(LOG_INFO, "waiting for the agent's restart to end"));
    EXPECT_EQ(take_restart(in_flight), "restart\n");
    end.join();
    EXPECT_EQ(kill(in_flight, 0), -1); // ended and reaped by the wait
    EXPECT_FALSE(log.contains(LOG_ERR, "the agent's restart still runs after 20000 ms, left running"));

    // The pid file still names a dead agent: no restart any more.
    healthy_pass();
    healthy_pass();
    EXPECT_EQ(watchdog_Agent_Restart_Pid(), 0);
    watchdog_Agent_Restart_Await(20000);
    EXPECT_EQ(watchdog_Agent_Restart_Pid(), 0);
}

// The agent's installer holds the restart of a dead agent while it puts the new program in place:
// a restart already in flight is awaited (or reported still running), none starts while the hold
// lasts, and the hold ends when released or at its limit.
TEST_F(AgentRestart, TheInstallersHoldStartsNoRestartAwaitsTheOneInFlightAndLapses)
{
    root.write("/run/corvatel.pid", std::to_string(dead_pid()) + "\n");
    healthy_pass();
    const int in_flight = watchdog_Agent_Restart_Pid();
    ASSERT_GT(in_flight, 0);
    // One still in flight past the wait: reported, left running and watched.
    EXPECT_FALSE(watchdog_Agent_Restart_Hold(10000, 200));
    EXPECT_EQ(watchdog_Agent_Restart_Pid(), in_flight);
    // Awaited to its end.
    std::thread hold([] { EXPECT_TRUE(watchdog_Agent_Restart_Hold(10000, 20000)); });
    EXPECT_EQ(take_restart(in_flight), "restart\n");
    hold.join();
    EXPECT_EQ(watchdog_Agent_Restart_Pid(), 0);
    EXPECT_TRUE(watchdog_Agent_Restart_Held());
    // Held: the dead agent is not restarted, until the release.
    healthy_pass();
    EXPECT_EQ(watchdog_Agent_Restart_Pid(), 0);
    watchdog_Agent_Restart_Release();
    EXPECT_FALSE(watchdog_Agent_Restart_Held());
    healthy_pass();
    const int after_release = watchdog_Agent_Restart_Pid();
    ASSERT_GT(after_release, 0);
    EXPECT_EQ(take_restart(after_release), "restart\n");

    // A hold never released lapses at its limit.
    clock_Fake_Enable(1000000000000ull);
    EXPECT_TRUE(watchdog_Agent_Restart_Hold(1000, 0));
    clock_Fake_Advance_ns(1000000000ull - 1);
    healthy_pass();
    EXPECT_EQ(watchdog_Agent_Restart_Pid(), 0);
    clock_Fake_Advance_ns(1);
    EXPECT_FALSE(watchdog_Agent_Restart_Held());
    healthy_pass();
    const int after_lapse = watchdog_Agent_Restart_Pid();
    clock_Fake_Disable();
    ASSERT_GT(after_lapse, 0);
    EXPECT_EQ(take_restart(after_lapse), "restart\n");
}

TEST_F(AgentRestart, ARestartPastTheLimitIsLeftRunning)
{
    root.write("/run/corvatel.pid", std::to_string(dead_pid()) + "\n");
    healthy_pass();
    const int in_flight = watchdog_Agent_Restart_Pid();
    ASSERT_GT(in_flight, 0);
    watchdog_Agent_Restart_Await(200);
    EXPECT_TRUE(log.contains(LOG_ERR, "the agent's restart still runs after 200 ms, left running"));
    EXPECT_EQ(kill(in_flight, 0), 0);
    EXPECT_EQ(watchdog_Agent_Restart_Pid(), 0);
    healthy_pass(); // supervision ended: nothing new
    EXPECT_EQ(watchdog_Agent_Restart_Pid(), 0);
    EXPECT_EQ(take_restart(in_flight), "restart\n");
    EXPECT_EQ(waitpid(in_flight, nullptr, 0), in_flight);
}

} // namespace

// Parts of the process frame that run inside a process of their own making: the capability drop
// (in a forked child) and the provisioning loop's command on a fake board. The command line and
// the daemon are tested on the program itself (telemetry/main_test.cpp).
#include "agent_process.h"

#include "agent_fixtures.h"
#include "log.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/capability.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string own_status(const std::string &name)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name + ":", 0) == 0) {
            return line.substr(line.find_first_not_of(" \t", name.size() + 1));
        }
    }
    return "";
}

// As root the drop leaves CAP_SYS_TIME alone; without the capability to begin with the step that
// applies the sets fails, is logged, and the process keeps no capability at all.
TEST(AgentProcess, DropCapabilitiesKeepsOnlyTheClock)
{
    if ((std::stoull(own_status("CapPrm"), nullptr, 16) & (1ull << CAP_SYS_TIME)) == 0) {
        GTEST_SKIP() << "needs CAP_SYS_TIME";
    }
    ChildRun child = run_logged_child([] {
        int rc = drop_capabilities();
        log_Syslog(LOG_INFO, "rc %d eff %s prm %s inh %s", rc, own_status("CapEff").c_str(),
                   own_status("CapPrm").c_str(), own_status("CapInh").c_str());
    });
    EXPECT_EQ(child.log, "rc 0 eff 0000000002000000 prm 0000000002000000 inh 0000000000000000\n");

    // Started with every capability but the clock's: the clock's cannot be had, and the process
    // keeps none of the others either.
    child = run_logged_child([] {
        cap_t most = cap_get_proc();
        const cap_value_t clock[] = {CAP_SYS_TIME};
        cap_set_flag(most, CAP_EFFECTIVE, 1, clock, CAP_CLEAR);
        cap_set_flag(most, CAP_PERMITTED, 1, clock, CAP_CLEAR);
        cap_set_proc(most);
        cap_free(most);
        int rc = drop_capabilities();
        log_Syslog(LOG_INFO, "rc %d eff %s prm %s", rc, own_status("CapEff").c_str(), own_status("CapPrm").c_str());
    });
    EXPECT_EQ(child.log, "can't set caps\nno capability kept, the clock cannot be set\n"
                         "rc 1 eff 0000000000000000 prm 0000000000000000\n");
}

// Until registered: the device's owner command (an argument vector, resolved under the board root),
// the registration, a 1 s sleep; then "Registered".
TEST(AgentProcess, ProvisioningLoopRunsTheOwnerCommandUntilRegistered)
{
    TempBoardRoot root;
    LogCapture log;
    Fake_Clock clock;
    root.script("/usr/bin/sudo", "echo \"$0 $*\" >> \"$BOARD_ROOT/tmp/commands.log\"\n");
    make_dirs(root.path("/tmp"));
    int attempts = 0;
    uint64_t start = clock.seconds();
    int result = run_provisioning_loop([&] {
        attempts += 1;
        return attempts < 3 ? -1 : 2;
    });
    EXPECT_EQ(result, 2);
    EXPECT_EQ(attempts, 3);
    EXPECT_EQ(clock.seconds() - start, 3u);
    const std::string sudo = root.path("/usr/bin/sudo");
    const std::string line = sudo + " /usr/bin/chown zenlo /dev/tpmrm0\n";
    EXPECT_EQ(root.read("/tmp/commands.log"), line + line + line);
    EXPECT_TRUE(log.contains(LOG_INFO, "Registered"));

    // A missing command does not stop the loop.
    remove_tree(sudo);
    EXPECT_EQ(run_provisioning_loop([] { return 0; }), 0);
}

} // namespace

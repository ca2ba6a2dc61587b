#include "board_processes.h"
#include "fakeboard.h"

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The agent's init script stops only this board's agent: a pid file that outlived its agent may
// name another process by now, which is left alone.
TEST(FakeBoardAgentScript, StopSignalsOnlyAProcessThatRunsTheBoardsAgent)
{
    FakeBoard board;
    board.root().script("/etc/init.d/S70telemetry", fakeboard_Agent_Init_Script());
    copy_file("/bin/sleep", board.folder() + "/opt/vrd/corvatel");
    copy_file("/bin/sleep", board.folder() + "/usr/sbin/corvatel");
    copy_file("/bin/sleep", board.folder() + "/tmp/other");
    copy_file("/bin/sleep", board.folder() + "/tmp/corvatel-not");
    struct Case {
        const char *program; // the board path of what the pid file's process runs
        int status;          // how it has ended after "stop", 0 while it still runs
    };
    for (const Case &row : {Case{"/tmp/other", 0}, Case{"/tmp/corvatel-not", 0},
                            Case{"/opt/vrd/corvatel", 128 + SIGTERM}, Case{"/usr/sbin/corvatel", 128 + SIGTERM}}) {
        SCOPED_TRACE(row.program);
        const pid_t process = spawn_child(board.folder() + row.program, {"sleep", "60"});
        ASSERT_GT(process, 0);
        // spawn_child returns after the fork: the child runs the program once /proc names it.
        const std::string program = board.folder() + row.program;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::string running;
        while (running != program && std::chrono::steady_clock::now() < deadline) {
            char exe[4096] = {};
            if (readlink(("/proc/" + std::to_string(process) + "/exe").c_str(), exe, sizeof exe - 1) > 0) {
                running = exe;
            }
            sched_yield();
        }
        ASSERT_EQ(running, program);
        board.root().write("/run/corvatel.pid", std::to_string(process) + '\0');
        const Program_Output stop = run_program(board.folder() + "/etc/init.d/S70telemetry",
                                                {"S70telemetry", "stop"}, "", {{"BOARD_ROOT", board.folder()}});
        EXPECT_EQ(stop.status, 0) << stop.text;
        if (row.status == 0) {
            int raw = 0;
            EXPECT_EQ(waitpid(process, &raw, WNOHANG), 0) << "the other process was signalled";
            kill(process, SIGKILL);
            reap_child(process);
        } else {
            EXPECT_EQ(reap_child(process), row.status);
        }
    }
}

// The host run's wpa_supplicant reads the configuration it is given, as the real one does at its
// start: one it cannot read ends it with 255; the networks' names reach the command log, never a
// key or a passphrase.
TEST(FakeBoardWifi, TheSupplicantReadsItsConfigurationAndRecordsOnlyTheNetworksNames)
{
    FakeBoard board;
    board.add_host_run_extras();
    board.root().write("/tmp/corvatel/wpa.conf", "ctrl_interface=/run/wpa_supplicant\nupdate_config=1\n"
                                                 "network={\n\tssid=\"Depot\"\n\tpsk=00ff\n}\n"
                                                 "network={\n  ssid=\"Yard 2\"\n  mode=2\n  psk=\"hotspot-Secret\"\n}\n");
    struct Case {
        const char *name;
        std::vector<std::string> argv;
        int status;
        const char *logged; // after the call's own line
    };
    const Case cases[] = {
        {"both networks", {"wpa_supplicant", "-B", "-i", "wlan0", "-c", "/tmp/corvatel/wpa.conf"}, 0,
         "wpa_supplicant network ssid=\"Depot\"\nwpa_supplicant network ssid=\"Yard 2\"\n"},
        {"no such file", {"wpa_supplicant", "-B", "-i", "wlan0", "-c", "/tmp/corvatel/none.conf"}, 255, ""},
        {"no configuration named", {"wpa_supplicant", "-B", "-i", "wlan0"}, 255, ""},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.name);
        board.root().write("/tmp/commands.log", "");
        const Program_Output run =
            run_program(board.folder() + "/sbin/wpa_supplicant", row.argv, "", {{"BOARD_ROOT", board.folder()}});
        EXPECT_EQ(run.status, row.status) << run.text;
        std::string call = board.folder() + "/sbin/wpa_supplicant";
        for (size_t i = 1; i < row.argv.size(); ++i) {
            call += " " + row.argv[i];
        }
        EXPECT_EQ(board.get("/tmp/commands.log"), call + "\n" + row.logged);
        if (row.status != 0) {
            EXPECT_NE(run.text.find("Failed to read or parse configuration"), std::string::npos) << run.text;
        }
    }
}

} // namespace

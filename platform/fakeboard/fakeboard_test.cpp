#include "board_processes.h"
#include "fakeboard.h"

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <string>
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

} // namespace

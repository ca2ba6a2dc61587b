// The host run's fake agent as a real process, a copy named "corvatel" in the board root: the
// machine application's notification finds it and it prints each code it receives.
#include "telemetry.h"

#include "testsupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class FakeAgent : public ::testing::Test {
protected:
    void SetUp() override
    {
        copy_file(FAKEAGENT_PROGRAM, program);
        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        const Parent_Link link = parent_link();
        pid = fork();
        if (pid == 0) {
            end_with_parent(link, SIGTERM);
            dup2(out[1], STDOUT_FILENO);
            execl(program.c_str(), "corvatel", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(out[1]);
        output = fdopen(out[0], "r");
        ASSERT_EQ(line(), "ready");
    }
    void TearDown() override
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (output != nullptr) {
            fclose(output);
        }
    }

    std::string line()
    {
        char text[256] = {};
        if (output == nullptr || std::fgets(text, sizeof text, output) == nullptr) {
            return "<end>";
        }
        std::string result(text);
        if (!result.empty() && result.back() == '\n') {
            result.pop_back();
        }
        return result;
    }

    TempBoardRoot root;
    const std::string program = root.path("/usr/sbin/corvatel");
    pid_t pid = -1;
    FILE *output = nullptr;
};

TEST_F(FakeAgent, PrintsEachCodeItReceives)
{
    EXPECT_EQ(telemetry_Read_Pid(), pid);
    EXPECT_TRUE(telemetry_Pid_Is_Agent(pid));
    const struct {
        int32_t code;
        const char *printed;
    } cases[] = {
        {TELEMETRY_NOTIFY_PARAMETERS, "corvatel: code 1 (parameters)"},
        {TELEMETRY_NOTIFY_IMAGES, "corvatel: code 2 (images)"},
        {TELEMETRY_NOTIFY_EVENTS, "corvatel: code 3 (events)"},
    };
    for (const auto &c : cases) {
        telemetry_Notify(c.code);
        EXPECT_EQ(line(), c.printed);
    }
}

TEST_F(FakeAgent, RemovesItsFilesWhenStopped)
{
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(root.exists("/run/corvatel.pid"));
    pid = -1;
}

} // namespace

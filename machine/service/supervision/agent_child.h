// Test support: a real child process with a chosen command name (the telemetry agent's
// "corvatel", or another), for tests of the change notification. It runs a copy of the program
// agent_child_main.cpp at the host path given (its file name is the command name), so it is a board
// process when that path lies in the board root and a host process when it does not. It blocks
// the notification signal (notifysig.h) before it says it is ready; each time it is told to look,
// it reports the code of the oldest pending notification (taking it), or -1 when none is pending.
// sigqueue has made a signal pending before it returns, so no waiting is needed; notifications
// queue one by one, each with its code.
#pragma once

#include "testsupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

class NamedChild {
public:
    explicit NamedChild(const std::string &program)
    {
        copy_file(AGENT_CHILD_PROGRAM, program);
        int to_child[2];
        int from_child[2];
        if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        const Parent_Link link = parent_link();
        pid_ = fork();
        if (pid_ == 0) {
            end_with_parent(link, SIGTERM);
            dup2(to_child[0], STDIN_FILENO);
            dup2(from_child[1], STDOUT_FILENO);
            execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        close(to_child[0]);
        close(from_child[1]);
        to_child_ = to_child[1];
        from_child_ = from_child[0];
        // Ready only after its exec: from then on its /proc entries name the copy.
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

    // The code of the oldest notification pending in the child, or -1.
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

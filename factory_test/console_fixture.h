// Test support of the factory test tool: its console (standard input and output) captured in
// strings, runs of code that may end the process (Q, end of input) in a forked child whose
// transcript and exit status come back to the test, and the far end of a serial line.
#pragma once

#include "testsupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <poll.h>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fct_test {

// Feeds std::cin from a text and collects std::cout while it lives.
class ConsoleCapture {
public:
    explicit ConsoleCapture(const std::string &input = "") : in_(input)
    {
        saved_in_ = std::cin.rdbuf(in_.rdbuf());
        saved_out_ = std::cout.rdbuf(out_.rdbuf());
        std::cin.clear();
    }
    ~ConsoleCapture()
    {
        std::cin.rdbuf(saved_in_);
        std::cout.rdbuf(saved_out_);
        std::cin.clear();
    }
    ConsoleCapture(const ConsoleCapture &) = delete;
    ConsoleCapture &operator=(const ConsoleCapture &) = delete;

    std::string output() const { return out_.str(); }

private:
    std::istringstream in_;
    std::ostringstream out_;
    std::streambuf *saved_in_;
    std::streambuf *saved_out_;
};

// How a run in a child ended: the exit status (-1 when a signal ended it, 42 when the body
// returned) and what it wrote to std::cout.
struct Ending {
    int status;
    std::string output;
};

// Runs the body in a forked child with std::cin fed from the input (or the given stream buffer)
// and std::cout written to a file beside the board root's files.
inline Ending run_to_end(const TempBoardRoot &root, const std::string &input, const std::function<void()> &body,
                         std::streambuf *input_buffer = nullptr)
{
    std::string transcript = root.path("/transcript.txt");
    ChildRun run = run_logged_child([&] {
        std::istringstream in(input);
        std::ofstream out(transcript, std::ios::binary | std::ios::trunc);
        std::cin.rdbuf(input_buffer ? input_buffer : in.rdbuf());
        std::cout.rdbuf(out.rdbuf());
        body();
        std::cout.flush();
    });
    return {WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1, root.read("/transcript.txt")};
}

const int FAR_END_WAIT_MS = 30000; // only a broken exchange gets this far

// Whether every process that held the write end of the pipe whose read end is given (a tool and
// the children it started, which inherited it) is gone: the read end sees its end. Closes it.
inline ::testing::AssertionResult holders_gone(int read_end)
{
    pollfd ended{read_end, POLLIN, 0};
    char byte;
    bool gone = poll(&ended, 1, FAR_END_WAIT_MS) == 1 && read(read_end, &byte, 1) == 0;
    close(read_end);
    return gone ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "still there";
}

// The far end of a serial line, in a thread: takes the request and then answers, echoes it back
// or hangs the line up (closes the controlling side).
class FarEnd {
public:
    enum Action { ANSWERS, ECHOES, HANGS_UP };

    FarEnd(int master, size_t request_size, Action action, const std::string &answer)
        : thread_([this, master, request_size, action, answer] {
              while (request_.size() < request_size) {
                  pollfd p{master, POLLIN, 0};
                  char chunk[256];
                  ssize_t got = poll(&p, 1, FAR_END_WAIT_MS) > 0 ? read(master, chunk, sizeof chunk) : -1;
                  if (got <= 0) {
                      return;
                  }
                  request_.append(chunk, size_t(got));
              }
              if (action == HANGS_UP) {
                  close(master);
                  return;
              }
              const std::string &reply = action == ECHOES ? request_ : answer;
              EXPECT_EQ(write(master, reply.data(), reply.size()), ssize_t(reply.size()));
          })
    {
    }
    ~FarEnd() { join(); }
    FarEnd(const FarEnd &) = delete;
    FarEnd &operator=(const FarEnd &) = delete;

    const std::string &request()
    {
        join();
        return request_;
    }

private:
    void join()
    {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    std::string request_;
    std::thread thread_;
};

} // namespace fct_test

// The host run's script, tools/run, as a person drives it from a pipe: the system comes up to the
// agent's login at the fake hub, lines are read whole however they come, and one SIGTERM stops
// every program it started and nothing else.
//
// The script runs the programs of this build on a board folder of the test's own. Its output goes
// to a file that the test reads as it grows; its input is a pipe the test writes.
#include "board_sweep.h"
#include "board_processes.h"
#include "mqtt_broker.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kWaitMs = 120000;

std::string file_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool write_all(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Waits for the child's end within wait_ms on its pidfd; its status as reap_child gives it, or -1
// when it still runs at the deadline.
int wait_end(pid_t pid, int wait_ms) {
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0)
        return -1;
    pollfd ready{pidfd, POLLIN, 0};
    int n = poll(&ready, 1, wait_ms);
    close(pidfd);
    if (n != 1)
        return -1;
    return reap_child(pid);
}

// tools/run on a board folder of its own, its input a pipe and its output a file; the machine
// application and the agent meet on a free port.
class Host_Run {
public:
    explicit Host_Run(const std::string &folder) : folder_(folder), board_(folder + "/board"), output_(folder + "/out.txt") {
        int input[2];
        if (pipe2(input, O_CLOEXEC) != 0)
            return;
        std::string script = std::string(std::getenv("TEST_SOURCE_DIR")) + "/run";
        std::vector<std::string> argv = {script, "--build", BUILD_DIR, "--root", board_};
        std::vector<char *> args;
        for (auto &arg : argv)
            args.push_back(arg.data());
        args.push_back(nullptr);
        int out = open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // The machine application's web service on a free port in place of the board's 8888, which a
        // developer's host run may hold.
        std::string port = std::to_string(loopback_Free_Port());
        pid_ = fork();
        if (pid_ == 0) {
            setenv("KESTRIN_WEB_PORT", port.c_str(), 1);
            dup2(input[0], 0);
            dup2(out, 1);
            dup2(out, 2);
            execv(args[0], args.data());
            _exit(127);
        }
        close(out);
        close(input[0]);
        input_ = input[1];
    }
    ~Host_Run() {
        if (input_ >= 0)
            close(input_);
        if (pid_ > 0 && wait_end(pid_, 0) == -1) {
            kill(pid_, SIGKILL);
            reap_child(pid_);
        }
        // Whatever a failed test leaves of the run.
        sweep_board(board_, {}, 2000, 20000);
    }

    pid_t pid() const { return pid_; }
    const std::string &board() const { return board_; }
    std::string output() const { return file_text(output_); }
    bool say(const std::string &text) { return write_all(input_, text); }
    // Waits until the output holds the text.
    bool await_output(const std::string &text) {
        return wait_in_folder(folder_, [&] { return output().find(text) != std::string::npos; }, kWaitMs);
    }

private:
    std::string folder_;
    std::string board_;
    std::string output_;
    pid_t pid_ = -1;
    int input_ = -1;
};

bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    size_t close_paren = text.rfind(')');
    return close_paren != std::string::npos && close_paren + 2 < text.size() && text[close_paren + 2] != 'Z';
}

TEST(HostRunScript, ReadsLinesInPiecesAndStopsAllItStartedOnOneSignal) {
    TempBoardRoot temp;
    std::string folder = temp.path("/run-test");
    make_dirs(folder);
    // A host process that is none of the run's, whose pid a stale pid file of the board holds.
    pid_t bystander = start_program({"/bin/sleep", "600"});
    ASSERT_GT(bystander, 0);

    Host_Run run(folder);
    ASSERT_GT(run.pid(), 0);
    ASSERT_TRUE(run.await_output("Try it:")) << run.output();
    ASSERT_TRUE(run.await_output("kestrin_start: started")) << run.output();
    // The whole road of the run is up: the agent registered the board's TPM with the fake cloud
    // and logged in to its hub over TLS.
    ASSERT_TRUE(run.await_output("The device client is connected to iothub.")) << run.output();
    {
        std::ofstream pid_file(run.board() + "/run/fakegui.pid");
        pid_file << bystander << "\n";
    }

    // One command line in two pieces, the second after the script's read has given up waiting for
    // the rest of the first: the command runs whole, and no piece runs as a command of its own.
    ASSERT_TRUE(run.say("node-2 g"));
    usleep(1500 * 1000); // longer than the script's one-second read, to split the line there
    ASSERT_TRUE(run.say("et 0x3080 2\n"));
    EXPECT_TRUE(run.await_output("node-2: 0x3080/2 = ")) << run.output();
    EXPECT_EQ(run.output().find("fakekeys"), std::string::npos) << run.output();

    // One SIGTERM, with the input still open: the run ends, and nothing of it is left.
    ASSERT_EQ(kill(run.pid(), SIGTERM), 0);
    int status = wait_end(run.pid(), kWaitMs);
    EXPECT_EQ(status, 0) << run.output();
    std::string output = run.output();
    EXPECT_EQ(output.find("the board rebooted"), std::string::npos) << output;
    std::vector<pid_t> left = board_root_processes(run.board());
    std::string named;
    for (pid_t pid : left)
        named += std::to_string(pid) + " " + command_line_of(pid) + "\n";
    EXPECT_TRUE(left.empty()) << named;
    EXPECT_TRUE(running(bystander)) << "the run signalled a process it did not start";

    kill(bystander, SIGKILL);
    reap_child(bystander);
}

} // namespace

// The command lines of the benches and the tools: each program and script answers --help and -h
// with its usage on standard output and status 0 and does nothing else, and a wrong line ends with
// status 2 before anything runs. Each runs as a child in an empty folder of the test's own (its
// working folder, TMPDIR, HOME and BOARD_ROOT), with a folder in front of PATH whose stand-ins for
// the programs the scripts start (cmake, ninja, ctest, apt-get, stress-ng, ...) record that they
// were started: nothing may be recorded and the folder must stay empty.
#include "bench_usage.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ostream>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// The programs a script of ours may start for real work: a stand-in of each records its start.
const char *const recorded_programs[] = {
    "cmake", "ninja", "ctest", "make", "apt-get", "sudo", "dpkg-query", "stress-ng", "taskset",
    "setsid", "unshare", "curl", "mktemp", "pgrep", "ip", "clang", "clang++", "gcc", "g++",
};

struct Finished {
    int status = -1; // as waitpid reports it; -1 when it could not start or did not end in time
    std::string out;
    std::string err;
};

// Runs argv in folder with the environment given, its standard input empty; a run that has not
// ended within 60 s (a --help answers at once, even under the sanitizers) is killed and counted
// as not ended.
Finished run_in(const std::string &folder, const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
    Finished done;
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        return done;
    }
    std::vector<char *> args;
    for (const std::string &a : argv) {
        args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char *> envp;
    for (const std::string &e : env) {
        envp.push_back(const_cast<char *>(e.c_str()));
    }
    envp.push_back(nullptr);
    const Parent_Link link = parent_link();
    const pid_t pid = fork();
    if (pid == 0) {
        end_with_parent(link, SIGKILL);
        const int none = open("/dev/null", O_RDONLY);
        dup2(none, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (chdir(folder.c_str()) != 0) {
            _exit(126);
        }
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(out[0]);
        close(err[0]);
        return done;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *into[2] = {&done.out, &done.err};
    int open_pipes = 2;
    bool late = false;
    while (open_pipes > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            late = true;
            break;
        }
        const int ready = poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            late = true;
            break;
        }
        for (int i = 0; i < 2 && ready > 0; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                into[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    for (pollfd &p : fds) {
        if (p.fd >= 0) {
            close(p.fd);
        }
    }
    if (late) {
        kill(pid, SIGKILL);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    done.status = late ? -1 : status;
    return done;
}

// An empty folder for one run, with the stand-ins' folder beside it (not in it).
class Run_Folder {
public:
    Run_Folder()
    {
        char pattern[] = "/tmp/bench_usage.XXXXXX";
        if (mkdtemp(pattern) != nullptr) {
            top_ = pattern;
        }
        make_dirs(top_ + "/stand-ins");
        make_dirs(top_ + "/work/board");
        for (const char *name : recorded_programs) {
            const std::string path = top_ + "/stand-ins/" + name;
            std::ofstream(path) << "#!/bin/sh\necho \"$0 $*\" >>'" << record() << "'\nexit 1\n";
            chmod(path.c_str(), 0755);
        }
    }
    ~Run_Folder() { remove_tree(top_); }
    Run_Folder(const Run_Folder &) = delete;
    Run_Folder &operator=(const Run_Folder &) = delete;

    std::string work() const { return top_ + "/work"; }
    std::string record() const { return top_ + "/started"; }
    std::vector<std::string> environment() const
    {
        const char *path = std::getenv("PATH");
        std::vector<std::string> env = {
            "PATH=" + top_ + "/stand-ins:" + (path != nullptr ? path : "/usr/bin:/bin"),
            "HOME=" + work(),
            "TMPDIR=" + work(),
            "BOARD_ROOT=" + work() + "/board",
        };
        // The sanitizers' settings of the test build reach the programs too.
        for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "LD_LIBRARY_PATH"}) {
            if (const char *value = std::getenv(name)) {
                env.push_back(std::string(name) + "=" + value);
            }
        }
        return env;
    }
    // What a run left: every name under the work folder but the empty board folder, and the
    // programs it started.
    std::vector<std::string> traces() const
    {
        std::vector<std::string> left;
        for (const std::string &name : names_in(work())) {
            if (name != "board") {
                left.push_back("made " + name);
            }
        }
        for (const std::string &name : names_in(work() + "/board")) {
            left.push_back("made board/" + name);
        }
        std::ifstream started(record());
        for (std::string line; std::getline(started, line);) {
            left.push_back("started " + line);
        }
        return left;
    }

private:
    std::string top_;
};

struct Command {
    const char *name;    // the row's name
    std::string program; // a built program's path, or a script's in the source tree
    const char *usage;   // the start of its usage line
};

std::vector<Command> commands()
{
    const std::string source = SOURCE_DIR;
    return {
        {"update_restart", UPDATE_RESTART_PROGRAM, "usage: update_restart "},
        {"update_crash", UPDATE_CRASH_PROGRAM, "usage: update_crash "},
        {"agent_crash", AGENT_CRASH_PROGRAM, "usage: agent_crash "},
        {"scheduler_latency", SCHEDULER_LATENCY_PROGRAM, "usage: scheduler_latency "},
        {"webservice_bench", WEBSERVICE_BENCH_PROGRAM, "usage: webservice_bench "},
        {"runtime_bench", RUNTIME_BENCH_PROGRAM, "usage: runtime_bench "},
        {"json_bench", JSON_BENCH_PROGRAM, "usage: json_bench "},
        {"params_bench", PARAMS_BENCH_PROGRAM, "usage: params_bench "},
        {"canopen_bench", CANOPEN_BENCH_PROGRAM, "usage: canopen_bench "},
        {"bench_idle_cost", source + "/bench/idle_cost", "usage: bench/idle_cost"},
        {"bench_soak", source + "/bench/soak", "usage: bench/soak "},
        {"bench_fuzz_speed", source + "/bench/fuzz_speed", "usage: bench/fuzz_speed "},
        {"tools_setup", source + "/tools/setup", "usage: tools/setup "},
        {"tools_test", source + "/tools/test", "usage: tools/test"},
        {"tools_fuzz", source + "/tools/fuzz", "usage: tools/fuzz "},
        {"tools_run", source + "/tools/run", "usage: tools/run "},
    };
}

// A row is named by its name in the test's output (not by its bytes).
void PrintTo(const Command &command, std::ostream *out)
{
    *out << command.name;
}

class Help : public testing::TestWithParam<Command> {};

TEST_P(Help, PrintsTheUsageAndRunsNothing)
{
    const Command &command = GetParam();
    std::string first_answer;
    for (const char *flag : {"--help", "-h"}) {
        SCOPED_TRACE(flag);
        Run_Folder folder;
        const Finished done = run_in(folder.work(), {command.program, flag}, folder.environment());
        ASSERT_NE(done.status, -1) << command.program << " " << flag << " did not end within 60 s";
        EXPECT_TRUE(WIFEXITED(done.status) && WEXITSTATUS(done.status) == 0)
            << "status " << done.status << "\n" << done.out << done.err;
        EXPECT_EQ(done.out.compare(0, std::strlen(command.usage), command.usage), 0) << done.out;
        // A usage tells what the command does, not only its line.
        EXPECT_GE(std::count(done.out.begin(), done.out.end(), '\n'), 2) << done.out;
        EXPECT_EQ(done.err, "");
        EXPECT_EQ(folder.traces(), std::vector<std::string>{});
        if (first_answer.empty()) {
            first_answer = done.out;
        } else {
            EXPECT_EQ(done.out, first_answer) << "-h and --help answer alike";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BenchesAndTools, Help, testing::ValuesIn(commands()),
                         [](const testing::TestParamInfo<Command> &info) { return std::string(info.param.name); });

// Lines that must be refused before anything runs: status 2, nothing on standard output, the
// reason on standard error (with the usage line where the program's own parser refused it).
struct Wrong_Line {
    const char *name;
    std::vector<std::string> argv;
    const char *usage; // expected on standard error; "" for Google Benchmark's own refusal
};

std::vector<Wrong_Line> wrong_lines()
{
    const std::string source = SOURCE_DIR;
    return {
        {"update_restart_no_runs", {UPDATE_RESTART_PROGRAM, "0"}, "usage: update_restart "},
        {"update_restart_runs_not_a_number", {UPDATE_RESTART_PROGRAM, "ten", "app"}, "usage: update_restart "},
        {"update_restart_unknown_kind", {UPDATE_RESTART_PROGRAM, "3", "app", "kernel"}, "usage: update_restart "},
        {"update_crash_runs_with_a_tail", {UPDATE_CRASH_PROGRAM, "12x"}, "usage: update_crash "},
        {"update_crash_unknown_update", {UPDATE_CRASH_PROGRAM, "2", "firmware"}, "usage: update_crash "},
        {"agent_crash_seed_not_a_number", {AGENT_CRASH_PROGRAM, "5", "seed"}, "usage: agent_crash "},
        {"agent_crash_negative_kills", {AGENT_CRASH_PROGRAM, "-1"}, "usage: agent_crash "},
        {"scheduler_latency_no_cycles", {SCHEDULER_LATENCY_PROGRAM, "0"}, "usage: scheduler_latency "},
        {"webservice_bench_no_time", {WEBSERVICE_BENCH_PROGRAM, "0"}, "usage: webservice_bench "},
        {"runtime_bench_unknown_flag", {RUNTIME_BENCH_PROGRAM, "--runs=3"}, ""},
        {"params_bench_unknown_flag", {PARAMS_BENCH_PROGRAM, "--runs=3"}, ""},
        {"bench_idle_cost_argument", {source + "/bench/idle_cost", "30"}, "usage: bench/idle_cost"},
        {"bench_soak_unknown_option", {source + "/bench/soak", "--hours", "3"}, "usage: bench/soak "},
        {"bench_fuzz_speed_no_seconds", {source + "/bench/fuzz_speed", "--seconds", "0"}, "usage: bench/fuzz_speed "},
        {"tools_setup_unknown_option", {source + "/tools/setup", "--all"}, "usage: tools/setup "},
        {"tools_test_argument", {source + "/tools/test", "machine"}, "usage: tools/test"},
        {"tools_fuzz_option", {source + "/tools/fuzz", "--seconds=5"}, "usage: tools/fuzz "},
        {"tools_run_unknown_option", {source + "/tools/run", "--board"}, "usage: tools/run "},
    };
}

void PrintTo(const Wrong_Line &line, std::ostream *out)
{
    *out << line.name;
}

class Refused : public testing::TestWithParam<Wrong_Line> {};

TEST_P(Refused, EndsWithStatus2AndRunsNothing)
{
    const Wrong_Line &line = GetParam();
    Run_Folder folder;
    const Finished done = run_in(folder.work(), line.argv, folder.environment());
    ASSERT_NE(done.status, -1) << line.argv[0] << " did not end within 60 s";
    EXPECT_TRUE(WIFEXITED(done.status) && WEXITSTATUS(done.status) == 2)
        << "status " << done.status << "\n" << done.out << done.err;
    EXPECT_EQ(done.out, "");
    EXPECT_NE(done.err, "");
    EXPECT_NE(done.err.find(line.usage), std::string::npos) << done.err;
    EXPECT_EQ(folder.traces(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(BenchesAndTools, Refused, testing::ValuesIn(wrong_lines()),
                         [](const testing::TestParamInfo<Wrong_Line> &info) { return std::string(info.param.name); });

// The counts the benches read: decimal digits alone, within the range.
TEST(WholeNumber, TakesDigitsWithinTheRangeOnly)
{
    struct Row {
        const char *text;
        long min;
        long max;
        bool taken;
        long value;
    };
    const Row rows[] = {
        {"1", 1, 100, true, 1},
        {"100", 1, 100, true, 100},
        {"0", 1, 100, false, 0},
        {"101", 1, 100, false, 0},
        {"0", 0, 100, true, 0},
        {"007", 1, 100, true, 7},
        {"", 1, 100, false, 0},
        {"12x", 1, 100, false, 0},
        {"+3", 1, 100, false, 0},
        {"-1", -5, 100, false, 0},
        {" 3", 1, 100, false, 0},
        {"99999999999999999999999", 1, LONG_MAX, false, 0},
        {"4294967295", 0, 4294967295L, true, 4294967295L},
    };
    for (const Row &row : rows) {
        long value = -42;
        EXPECT_EQ(whole_number(row.text, row.min, row.max, &value), row.taken) << "'" << row.text << "'";
        EXPECT_EQ(value, row.taken ? row.value : -42) << "'" << row.text << "'";
    }
}

} // namespace

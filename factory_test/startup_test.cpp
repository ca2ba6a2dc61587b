// The start-up of the factory test tool on the fake board: the tries for the web service on the
// fake clock (curl is a script here that answers from a given try on), the commands in their
// order and a stop that hangs, the machine application's pid, the LEDs and the telemetry board's
// revision inputs.
#include "startup.h"

#include "board_io.h"
#include "boardroot.h"
#include "clock.h"
#include "cmdrun.h"
#include "console_fixture.h"
#include "fakeboard.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <regex>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace fct_test;

namespace {

const char PARAMETERS[] = "{\"error\":null,\"data\":{\"General\":{\"Serial\":\"A1\"}}}";

class StartUp : public ::testing::Test {
protected:
    void SetUp() override
    {
        board.add_factory_test_extras();
        clock_Fake_Enable(0);
    }
    void TearDown() override { clock_Fake_Disable(); }

    // curl stands in for the web service: it records its arguments and from try `answer_at` on
    // writes the reply to the file named after -o; before that it fails as curl does without a
    // server, or with `early` writes that text and ends with `early_status`. 0: no curl at all, so
    // no try gets an answer. The script runs shell builtins only, so that each of a test's hundreds
    // of tries starts no program besides the shell.
    void service_answers_at(int answer_at, const std::string &early = "", int early_status = 7)
    {
        if (answer_at == 0) {
            unlink(board.root().path("/bin/curl").c_str());
            return;
        }
        board.root().script("/bin/curl", "echo \"curl $*\" >> \"$BOARD_ROOT/tmp/commands.log\"\n"
                                         "n=0; [ -f \"$BOARD_ROOT/tmp/curl.count\" ] && read n < \"$BOARD_ROOT/tmp/curl.count\"\n"
                                         "n=$((n + 1)); echo $n > \"$BOARD_ROOT/tmp/curl.count\"\n"
                                         "while [ \"$1\" != -o ]; do shift; done\n"
                                         "if [ $n -ge " + std::to_string(answer_at) + " ]; then\n"
                                         "  printf '%s' '" + PARAMETERS + "' > \"$2\"\n"
                                         "elif [ -n '" + early + "' ]; then\n"
                                         "  printf '%s' '" + early + "' > \"$2\"; exit " + std::to_string(early_status) + "\n"
                                         "else\n"
                                         "  echo 'curl: (7) Failed to connect' >&2; exit 7\n"
                                         "fi\n");
    }

    std::string curl_line()
    {
        return "curl --max-time 5 -o " + board.root().path(SAVED_PARAMETERS) + ".tmp 127.0.0.1:8888/parameters";
    }

    std::vector<std::string> command_log()
    {
        std::istringstream log(board.get("/tmp/commands.log"));
        std::vector<std::string> lines;
        for (std::string line; std::getline(log, line);) {
            lines.push_back(line.compare(0, board.folder().size(), board.folder()) == 0
                                ? line.substr(board.folder().size())
                                : line);
        }
        return lines;
    }

    FakeBoard board;
};

TEST_F(StartUp, TheBoardsCurlIsAFileOfItsOwnThatRunsTheHostsCurl)
{
    // Stand-ins written over it (as these tests do) must never reach the host's program.
    struct stat status {};
    ASSERT_EQ(lstat(board.root().path("/bin/curl").c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    std::string version;
    EXPECT_EQ(cmd_Run({"/bin/curl", "--version"}, 10000, &version), 0);
    EXPECT_EQ(version.rfind("curl ", 0), 0u) << version;
}

TEST_F(StartUp, TriesTheWebServiceOnceASecondUntilItAnswers)
{
    const struct {
        int answer_at;
        int tries;
        bool saved;
    } cases[] = {{1, 1, true}, {3, 3, true}, {61, 61, true}, {0, 61, false}};
    const std::string no_answer = "\nThe machine application's web service did not answer: no saved parameters\n";
    for (const auto &c : cases) {
        unlink(board.root().path("/tmp/commands.log").c_str());
        unlink(board.root().path("/tmp/curl.count").c_str());
        unlink(board.root().path(SAVED_PARAMETERS).c_str());
        service_answers_at(c.answer_at);
        clock_Fake_Set_ns(0);
        ConsoleCapture console;
        start_up();
        EXPECT_EQ(console.output(), "\nWait for board first boot (max 60s)" + std::string(size_t(c.tries), '.') +
                                        (c.saved ? "" : no_answer))
            << c.answer_at;
        EXPECT_EQ(clock_Monotonic_ns(), uint64_t(c.tries) * 1000000000ull) << c.answer_at;
        std::vector<std::string> log = command_log();
        size_t curl_runs = c.answer_at == 0 ? 0 : size_t(c.tries);
        ASSERT_EQ(log.size(), curl_runs + 2) << c.answer_at;
        EXPECT_EQ(log[0], curl_runs ? curl_line() : "/usr/bin/killall rcS");
        EXPECT_EQ(board.root().exists(SAVED_PARAMETERS), c.saved) << c.answer_at;
        EXPECT_FALSE(board.root().exists(std::string(SAVED_PARAMETERS) + ".tmp")) << c.answer_at;
        if (c.saved) {
            EXPECT_EQ(board.get(SAVED_PARAMETERS), PARAMETERS);
        }
    }
}

TEST_F(StartUp, AnOldSavedCopyIsReplacedOnlyByAWholeNewOne)
{
    const std::string old_copy = "{\"error\":null,\"data\":{\"General\":{\"MachineAppVersion\":\"1.8.0.200\"}}}";
    const std::string kept = "\nThe machine application's web service did not answer: the parameters saved by an "
                             "earlier start are kept\n";
    const struct {
        const char *name;
        int answer_at;
        std::string early; // what the tries before the answer leave in the new file
        int early_status;
        bool replaced;
    } cases[] = {
        {"no service", 0, "", 7, false},
        {"a transfer cut short", 62, PARAMETERS + std::string(PARAMETERS).substr(0, 20), 18, false},
        {"a reply cut short without an error", 62, std::string(PARAMETERS).substr(0, 30), 0, false},
        {"an error reply", 62, "{\"error\":\"Not found\",\"data\":null}", 0, false},
        {"a whole reply after a cut one", 3, std::string(PARAMETERS).substr(0, 30), 18, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        board.root().write(SAVED_PARAMETERS, old_copy);
        unlink(board.root().path("/tmp/curl.count").c_str());
        service_answers_at(c.answer_at, c.early, c.early_status);
        clock_Fake_Set_ns(0);
        ConsoleCapture console;
        start_up();
        EXPECT_EQ(board.get(SAVED_PARAMETERS), c.replaced ? PARAMETERS : old_copy);
        EXPECT_FALSE(board.root().exists(std::string(SAVED_PARAMETERS) + ".tmp"));
        const std::string waited = "\nWait for board first boot (max 60s)" + std::string(c.replaced ? 3 : 61, '.');
        EXPECT_EQ(console.output(), waited + (c.replaced ? "" : kept));
    }
}

TEST_F(StartUp, StopsTheStartUpScriptsTheMachineApplicationAndTheAgentInOrder)
{
    service_answers_at(2);
    // The machine application: a board process waiting for its end, its pid in the pid file as
    // the application writes it (with a trailing NUL).
    copy_file("/bin/sleep", board.root().path("/opt/vrd/Kestrin"));
    pid_t machine = start_program({board.root().path("/opt/vrd/Kestrin"), "1000"});
    ASSERT_GT(machine, 0);
    board.root().write("/tmp/Kestrin.pid", std::to_string(machine) + std::string(1, '\0'));

    ConsoleCapture console;
    start_up();
    int status = 0;
    ASSERT_EQ(waitpid(machine, &status, 0), machine);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    std::vector<std::string> log = command_log();
    EXPECT_EQ(log, (std::vector<std::string>{
                       curl_line(),
                       curl_line(),
                       "/usr/bin/killall rcS",
                       "/etc/init.d/S70telemetry stop",
                   }));
}

// The agent's init script hangs: it is ended at the tool's limit, and the start-up says so and
// goes on. On the real clock: a command's limit is read on the clock seam, where the fake clock
// would stand still.
TEST_F(StartUp, AStopThatNeverEndsIsEndedAtItsLimitAndSaidSo)
{
    clock_Fake_Disable();
    service_answers_at(1);
    board.root().script("/etc/init.d/S70telemetry", "echo \"$0 $*\" >> \"$BOARD_ROOT/tmp/commands.log\"\n"
                                                    "exec sleep 600\n");
    ConsoleCapture console;
    start_up();
    EXPECT_NE(console.output().find("\n/etc/init.d/S70telemetry stop: no answer within 10 s\n"), std::string::npos)
        << console.output();
    EXPECT_EQ(command_log(), (std::vector<std::string>{curl_line(), "/usr/bin/killall rcS",
                                                       "/etc/init.d/S70telemetry stop"}));
}

// curl itself hangs (its own --max-time never ends it): each try gets only what is left of the
// wait, so the start-up goes on once the wait is over, not after a tool's whole limit per try.
// The wait is the test's own few seconds on the real clock (a command's limit is read on the clock
// seam, where the fake clock would stand still); the board's wait is SERVICE_WAIT_US, its 61 tries
// a second apart (TriesTheWebServiceOnceASecondUntilItAnswers).
TEST_F(StartUp, AClientThatHangsGetsWhatIsLeftOfTheWait)
{
    clock_Fake_Disable();
    EXPECT_EQ(SERVICE_WAIT_US, 61000000u);
    const int WAIT_S = 3; // far under the tool's limit, so a try that took it would show
    board.root().script("/bin/curl", "echo \"curl $*\" >> \"$BOARD_ROOT/tmp/commands.log\"\nexec sleep 600\n");
    int alive[2];
    ASSERT_EQ(pipe(alive), 0); // inherited by curl: it reads as ended once curl is gone
    fcntl(alive[0], F_SETFD, FD_CLOEXEC);
    ConsoleCapture console;
    const auto started = std::chrono::steady_clock::now();
    start_up(uint64_t(WAIT_S) * 1000000u);
    const auto waited = std::chrono::steady_clock::now() - started;
    close(alive[1]);
    EXPECT_EQ(console.output(), "\nWait for board first boot (max 60s)\n/bin/curl: no answer within 3 s\n."
                                "\nThe machine application's web service did not answer: no saved parameters\n");
    EXPECT_GE(waited, std::chrono::seconds(WAIT_S));
    EXPECT_LT(waited, std::chrono::seconds(TOOL_LIMIT_S)) << "the try had the tool's whole limit";
    EXPECT_EQ(command_log(), (std::vector<std::string>{curl_line(), "/usr/bin/killall rcS",
                                                       "/etc/init.d/S70telemetry stop"}));
    ASSERT_TRUE(holders_gone(alive[0])) << "curl";
}

// A client that fails at once on its first try and hangs from the second: the second gets what the
// first and its pause left, and the wait still ends on time.
TEST_F(StartUp, ALaterTryThatHangsGetsOnlyTheRest)
{
    clock_Fake_Disable();
    const int WAIT_S = 4;
    board.root().script("/bin/curl", "echo \"curl $*\" >> \"$BOARD_ROOT/tmp/commands.log\"\n"
                                     "[ -f \"$BOARD_ROOT/tmp/curl.once\" ] && exec sleep 600\n"
                                     ": > \"$BOARD_ROOT/tmp/curl.once\"; exit 7\n");
    ConsoleCapture console;
    const auto started = std::chrono::steady_clock::now();
    start_up(uint64_t(WAIT_S) * 1000000u);
    const auto waited = std::chrono::steady_clock::now() - started;
    const std::regex shown("\nWait for board first boot \\(max 60s\\)\\.\n/bin/curl: no answer within ([0-9]+) s\n\\."
                           "\nThe machine application's web service did not answer: no saved parameters\n");
    std::smatch said;
    const std::string output = console.output();
    ASSERT_TRUE(std::regex_match(output, said, shown)) << output;
    EXPECT_LE(std::stoi(said[1].str()), WAIT_S - 1); // at least the pause of one second was gone
    EXPECT_GE(waited, std::chrono::seconds(WAIT_S));
    EXPECT_LT(waited, std::chrono::seconds(1 + TOOL_LIMIT_S)) << "the try had the tool's whole limit";
    EXPECT_EQ(command_log(), (std::vector<std::string>{curl_line(), curl_line(), "/usr/bin/killall rcS",
                                                       "/etc/init.d/S70telemetry stop"}));
}

TEST_F(StartUp, APidFileThatNamesAHostProcessSignalsNobody)
{
    service_answers_at(1);
    // A program of the same name outside the board root: no process of the board.
    const std::string host_program = board.folder() + "-host/opt/vrd/Kestrin";
    copy_file("/bin/sleep", host_program);
    pid_t host = start_program({host_program, "1000"});
    ASSERT_GT(host, 0);
    board.root().write("/tmp/Kestrin.pid", std::to_string(host));
    ConsoleCapture console;
    start_up();
    // A SIGTERM sent to it would already have ended it (sleep keeps no handler): what ends it is
    // this test's SIGKILL.
    ASSERT_EQ(kill(host, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(host, &status, 0), host);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    remove_tree(board.folder() + "-host");
}

TEST(ServiceAddress, Port8888UnlessATestOrHostRunNamesAnother)
{
    const struct {
        bool board_root;
        const char *port; // nullptr: unset
        const char *url;
    } cases[] = {
        {true, nullptr, "127.0.0.1:8888/parameters"},  {true, "40123", "127.0.0.1:40123/parameters"},
        {true, "", "127.0.0.1:8888/parameters"},       {true, "0", "127.0.0.1:8888/parameters"},
        {true, "65536", "127.0.0.1:8888/parameters"},  {true, "80x", "127.0.0.1:8888/parameters"},
        {false, "40123", "127.0.0.1:8888/parameters"}, // the board itself
    };
    const char *outer = getenv("BOARD_ROOT");
    std::string saved_root = outer ? outer : "";
    for (const auto &c : cases) {
        std::unique_ptr<TempBoardRoot> root(c.board_root ? new TempBoardRoot : nullptr);
        if (!c.board_root) {
            unsetenv("BOARD_ROOT");
            boardroot_Reload();
        }
        if (c.port) {
            setenv("KESTRIN_WEB_PORT", c.port, 1);
        } else {
            unsetenv("KESTRIN_WEB_PORT");
        }
        EXPECT_EQ(parameters_url(), c.url) << (c.port ? c.port : "unset");
    }
    unsetenv("KESTRIN_WEB_PORT");
    if (outer) {
        setenv("BOARD_ROOT", saved_root.c_str(), 1);
    }
    boardroot_Reload();
}

TEST(MachinePid, OnlyAPositiveProcessIdIsTaken)
{
    TempBoardRoot root;
    const struct {
        const char *content; // nullptr: no pid file
        int pid;
    } cases[] = {
        {"1234", 1234},          {"1234\0", 1234}, {"  77\n", 77}, {"12abc", 12}, {"0", 0},
        {"-1", 0},               {"-42", 0},       {"abc", 0},     {"", 0},       {"99999999999", 0},
        {nullptr, 0},
    };
    for (const auto &c : cases) {
        unlink(root.path("/tmp/Kestrin.pid").c_str());
        if (c.content) {
            root.write("/tmp/Kestrin.pid", c.content);
        }
        EXPECT_EQ(machine_application_pid(), c.pid) << (c.content ? c.content : "no file");
    }
}

TEST_F(StartUp, APidOfZeroSignalsNobody)
{
    service_answers_at(1);
    board.root().write("/tmp/Kestrin.pid", "0\n");
    // In a process group of its own: signalling group 0 would end this child, not the tests.
    ChildRun run = run_logged_child([] {
        setpgid(0, 0);
        std::cout.setstate(std::ios::badbit);
        start_up();
    });
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 42);
    EXPECT_EQ(command_log().back(), "/etc/init.d/S70telemetry stop");
}

TEST_F(StartUp, EveryMembraneLedGoesOff)
{
    service_answers_at(1);
    board.add_led("status:green", 1);
    board.root().write("/sys/class/leds/status:green/brightness", "1");
    for (int led : {1, 14, 25, 32}) {
        board.root().write("/sys/class/leds/membrane:led" + std::to_string(led) + "/brightness", "255");
    }
    ConsoleCapture console;
    start_up();
    for (int led = 1; led <= 32; ++led) {
        EXPECT_EQ(board.get("/sys/class/leds/membrane:led" + std::to_string(led) + "/brightness"), "0\n") << led;
    }
    EXPECT_EQ(board.get("/sys/class/leds/status:green/brightness"), "1");
}

TEST_F(StartUp, AnyRevisionInputOfTheTelemetryBoardMeansItIsFitted)
{
    service_answers_at(1);
    const struct {
        int high; // the revision input at 1, 0: none
        bool fitted;
    } cases[] = {{0, false}, {496, true}, {497, true}, {498, true}, {499, true}};
    for (const auto &c : cases) {
        for (int gpio = 496; gpio <= 499; ++gpio) {
            board.add_gpio(unsigned(gpio), "out", gpio == c.high ? "1" : "0");
        }
        ConsoleCapture console;
        EXPECT_EQ(start_up(), c.fitted) << c.high;
        for (int gpio = 496; gpio <= 499; ++gpio) {
            EXPECT_EQ(board.gpio_direction(unsigned(gpio)), "in") << gpio;
        }
    }
    // A board without the inputs at all has no telemetry board.
    for (unsigned gpio = 496; gpio <= 499; ++gpio) {
        board.remove_gpio(gpio);
    }
    ConsoleCapture console;
    EXPECT_FALSE(start_up());
}

} // namespace

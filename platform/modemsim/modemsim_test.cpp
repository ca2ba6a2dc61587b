// The simulated modem over its real pseudo-terminal: the answers the agent's queries parse, the
// description file, the control lines and switches, the program with its fifo and exchange log,
// and the guard against a board folder that leads out of the board.
#include "modemsim.h"

#include "testsupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The agent's end of the channel, opened through the board's link.
class Terminal {
public:
    explicit Terminal(const std::string &path)
    {
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        termios raw{};
        if (fd_ >= 0 && tcgetattr(fd_, &raw) == 0) {
            cfmakeraw(&raw);
            tcsetattr(fd_, TCSANOW, &raw);
        }
    }
    ~Terminal()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    bool is_open() const { return fd_ >= 0; }

    void send(const std::string &text) { ASSERT_EQ(write(fd_, text.data(), text.size()), ssize_t(text.size())); }

    // Everything read until the text ends with one of the endings (or wait_ms passed).
    std::string read_until(const std::vector<std::string> &endings, int wait_ms = 10000)
    {
        std::string text;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        for (;;) {
            for (const auto &ending : endings) {
                if (text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0) {
                    return text;
                }
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return text;
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) > 0) {
                char chunk[256];
                ssize_t n = read(fd_, chunk, sizeof chunk);
                if (n > 0) {
                    text.append(chunk, static_cast<size_t>(n));
                }
            }
        }
    }

    std::string exchange(const std::string &command)
    {
        send(command + "\r");
        return read_until({"OK\r\n", "ERROR\r\n", "ERROR: 10\r\n", "POWERED DOWN\r\n"});
    }

private:
    int fd_ = -1;
};

TEST(ModemSim, AnswersTheAgentsCommands)
{
    TempBoardRoot root;
    ModemDescription description;
    description.network_time = "2021/03/04,05:06:07+04,0";
    ModemSim sim(root.root(), "/dev/chn/2", description);
    Terminal terminal(root.path("/dev/chn/2"));
    ASSERT_TRUE(terminal.is_open());

    const struct {
        const char *command;
        const char *control; // a control line before the command, or nullptr
        const char *answer;
    } cases[] = {
        {"AT", nullptr, "\r\nOK\r\n"},
        {"AT+GSN", nullptr, "\r\n866425041234567\r\n\r\nOK\r\n"},
        {"AT+QCCID", nullptr, "\r\n+QCCID: 89014103211118510720\r\n\r\nOK\r\n"},
        {"AT+GMM", nullptr, "\r\nBG96\r\n\r\nOK\r\n"},
        {"AT+QGMR", nullptr, "\r\nBG96MAR02A07M1G\r\n\r\nOK\r\n"},
        {"AT+CREG?", nullptr, "\r\n+CREG: 0,1\r\n\r\nOK\r\n"},
        {"AT+CREG?", "creg 5", "\r\n+CREG: 0,5\r\n\r\nOK\r\n"},
        {"AT+CREG?", "creg x", "\r\n+CREG: 0,x\r\n\r\nOK\r\n"},
        {"AT+QCSQ", nullptr, "\r\n+QCSQ: \"CAT-M1\",-65,-85,135,-12\r\n\r\nOK\r\n"},
        {"AT+CSQ", nullptr, "\r\n+CSQ: 24,99\r\n\r\nOK\r\n"},
        {"AT+QCSQ", "signal -80", "\r\n+QCSQ: \"CAT-M1\",-80,-100,135,-12\r\n\r\nOK\r\n"},
        {"AT+QCSQ", "signal -70 GSM", "\r\n+QCSQ: \"GSM\",-70\r\n\r\nOK\r\n"},
        {"AT+QCSQ", "signal none", "\r\n+QCSQ: \"NOSERVICE\"\r\n\r\nOK\r\n"},
        {"AT+CSQ", nullptr, "\r\n+CSQ: 99,99\r\n\r\nOK\r\n"},
        {"AT+CSQ", "signal -140 CAT-M1", "\r\n+CSQ: 0,99\r\n\r\nOK\r\n"},
        {"AT+CSQ", "signal -40", "\r\n+CSQ: 31,99\r\n\r\nOK\r\n"},
        {"AT+QLTS=1", nullptr, "\r\n+QLTS: \"2021/03/04,05:06:07+04,0\"\r\n\r\nOK\r\n"},
        {"AT+QENG=\"servingcell\"", nullptr,
         "\r\n+QENG: \"servingcell\",\"NOCONN\",\"CAT-M\",\"FDD\",310,410,2CB7A0B,212,5110,12,5,5,2CB7,-94,-9,-65,14,37"
         "\r\n\r\nOK\r\n"},
        {"AT+QENG=\"servingcell\"", "cell GSM",
         "\r\n+QENG: \"servingcell\",\"NOCONN\",\"GSM\",310,410,2CB7,2CB7A0B,32,75,0,-94,255,33,1\r\n\r\nOK\r\n"},
        {"AT+QENG=\"servingcell\"", "cell SEARCH", "\r\n+QENG: \"servingcell\",\"SEARCH\"\r\n\r\nOK\r\n"},
        {"AT+CFUN?", nullptr, "\r\n+CFUN: 1\r\n\r\nOK\r\n"},
        {"AT+CFUN=0", nullptr, "\r\nOK\r\n"},
        {"AT+CFUN?", nullptr, "\r\n+CFUN: 0\r\n\r\nOK\r\n"},
        {"AT+CFUN=7", nullptr, "\r\nERROR\r\n"},
        {"AT+NOPE", nullptr, "\r\nERROR\r\n"},
        {"AT+GSN", "answer AT+GSN \\r\\n+CME ERROR: 10\\r\\n", "\r\n+CME ERROR: 10\r\n"},
        {"AT+GSN", "answer AT+GSN", "\r\n866425041234567\r\n\r\nOK\r\n"},
    };
    size_t commands = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.command) + (c.control ? std::string(" after ") + c.control : ""));
        if (c.control) {
            EXPECT_EQ(sim.command(c.control), "");
        }
        EXPECT_EQ(terminal.exchange(c.command), c.answer);
        ++commands;
    }
    std::vector<std::string> received = sim.received();
    ASSERT_EQ(received.size(), commands);
    EXPECT_EQ(received.front(), "AT");
    EXPECT_EQ(received.back(), "AT+GSN");
}

TEST(ModemSim, ControlLinesRefused)
{
    TempBoardRoot root;
    ModemSim sim(root.root());
    const struct {
        const char *line;
        const char *reason;
    } cases[] = {
        {"silent maybe", "expected on or off"}, {"split soon", "expected milliseconds or off"},
        {"slow -5", "expected milliseconds or off"}, {"reset", "expected milliseconds"},
        {"signal loud", "expected dBm or none"}, {"creg", "expected a registration state"},
        {"cell", "expected an access technology"}, {"time", "expected a time text or now"},
        {"answer", "expected a command"}, {"dance", "unknown line"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(sim.command(c.line), c.reason) << c.line;
    }
}

TEST(ModemSim, Switches)
{
    TempBoardRoot root;
    ModemSim sim(root.root());
    Terminal terminal(root.path("/dev/chn/2"));

    // Silent: received, never answered; the next answer is the next command's alone.
    EXPECT_EQ(sim.command("silent on"), "");
    terminal.send("AT+GSN\r");
    ASSERT_TRUE(sim.wait_received(1, 10000));
    EXPECT_EQ(sim.command("silent off"), "");
    EXPECT_EQ(terminal.exchange("AT"), "\r\nOK\r\n");

    // Echo: the command line comes back first; ATE0 is still echoed, then no more.
    EXPECT_EQ(sim.command("echo on"), "");
    EXPECT_EQ(terminal.exchange("AT+GMM"), "AT+GMM\r\r\nBG96\r\n\r\nOK\r\n");
    EXPECT_EQ(terminal.exchange("ATE0"), "ATE0\r\r\nOK\r\n");
    EXPECT_EQ(terminal.exchange("ATE1"), "\r\nOK\r\n");
    EXPECT_EQ(terminal.exchange("AT"), "AT\r\r\nOK\r\n");
    EXPECT_EQ(sim.command("echo off"), "");

    // Split and slow answers still arrive whole.
    EXPECT_EQ(sim.command("split 50"), "");
    EXPECT_EQ(sim.command("slow 20"), "");
    EXPECT_EQ(terminal.exchange("AT+QCCID"), "\r\n+QCCID: 89014103211118510720\r\n\r\nOK\r\n");
    EXPECT_EQ(sim.command("split off"), "");
    EXPECT_EQ(sim.command("slow off"), "");

    // A reset: deaf while it lasts, then "RDY" and answers again.
    EXPECT_EQ(sim.command("reset 600000"), "");
    size_t before = sim.received().size();
    terminal.send("AT+GSN\r");
    ASSERT_TRUE(sim.wait_received(before + 1, 10000));
    EXPECT_EQ(sim.command("reset 0"), "");
    EXPECT_EQ(terminal.read_until({"RDY\r\n"}), "\r\nRDY\r\n");
    EXPECT_EQ(terminal.exchange("AT"), "\r\nOK\r\n");

    // Power down: answered, then deaf until a reset.
    EXPECT_EQ(terminal.exchange("AT+QPOWD=1"), "\r\nOK\r\n\r\nPOWERED DOWN\r\n");
    before = sim.received().size();
    terminal.send("AT\r");
    ASSERT_TRUE(sim.wait_received(before + 1, 10000));
    EXPECT_EQ(sim.command("reset 0"), "");
    EXPECT_EQ(terminal.read_until({"RDY\r\n"}), "\r\nRDY\r\n");
    EXPECT_EQ(terminal.exchange("AT"), "\r\nOK\r\n");
}

TEST(ModemSim, Description)
{
    const struct {
        const char *name;
        const char *text;
        const char *reason;
    } cases[] = {
        {"empty", "{}", ""},
        {"members", R"({"imei":"1","registration":5,"signal_dbm":-90,"answers":{"AT+X":"\r\nOK\r\n"}})", ""},
        {"text registration", R"({"registration":"abc"})", ""},
        {"not JSON", "{", nullptr},
        {"not an object", "[]", "not a JSON object"},
        {"unknown", R"({"imie":"1"})", "unknown member imie"},
        {"number as text", R"({"signal_dbm":"-90"})", "signal_dbm: not an integer"},
        {"text as number", R"({"model":96})", "model: not a text"},
        {"answer not text", R"({"answers":{"AT":1}})", "answers/AT: not a text"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ModemDescription d;
        std::string reason = ModemDescription::parse(c.text, d);
        if (c.reason) {
            EXPECT_EQ(reason, c.reason);
        } else {
            EXPECT_EQ(reason.rfind("not JSON: ", 0), 0u) << reason;
        }
        if (reason.empty()) {
            continue;
        }
        // A refused description changes nothing.
        EXPECT_EQ(d.imei, ModemDescription().imei);
    }
    ModemDescription d;
    ASSERT_EQ(ModemDescription::parse(cases[1].text, d), "");
    EXPECT_EQ(d.imei, "1");
    EXPECT_EQ(d.registration, "5");
    EXPECT_EQ(d.signal_dbm, -90);
    EXPECT_EQ(d.answers.at("AT+X"), "\r\nOK\r\n");
    EXPECT_EQ(d.model, "BG96");
}

// A board whose /dev leads to another folder: the simulator refuses to lay its link there.
TEST(ModemSim, LinkStaysInsideTheBoard)
{
    TempBoardRoot root;
    TempBoardRoot elsewhere;
    ASSERT_EQ(symlink(elsewhere.root().c_str(), root.path("/dev").c_str()), 0);
    EXPECT_THROW(ModemSim sim(root.root()), std::runtime_error);
    EXPECT_FALSE(elsewhere.exists("/chn/2"));
}

// The link goes with the simulator; one it does not own stays.
TEST(ModemSim, LinkRemovedAtTheEnd)
{
    TempBoardRoot root;
    {
        ModemSim sim(root.root());
        struct stat info{};
        ASSERT_EQ(lstat(root.path("/dev/chn/2").c_str(), &info), 0);
        EXPECT_TRUE(S_ISLNK(info.st_mode));
    }
    struct stat info{};
    EXPECT_NE(lstat(root.path("/dev/chn/2").c_str(), &info), 0);
}

TEST(ModemSim, Program)
{
    TempBoardRoot root;
    std::string fifo = root.path("/modem.commands");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    root.write("/modem.json", R"({"imei":"111111111111111"})");
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, STDIN_FILENO);
        execl(MODEM_SIM_PROGRAM, "modem_sim", root.root().c_str(), "--config", root.path("/modem.json").c_str(),
              "--commands", fifo.c_str(), "--log", root.path("/modem.log").c_str(), nullptr);
        _exit(127);
    }
    close(out[1]);
    auto read_line = [&]() {
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') {
            line += c;
        }
        return line;
    };
    EXPECT_EQ(read_line(), "modem_sim: serving " + root.path("/dev/chn/2"));
    {
        Terminal terminal(root.path("/dev/chn/2"));
        EXPECT_EQ(terminal.exchange("AT+GSN"), "\r\n111111111111111\r\n\r\nOK\r\n");
        int commands = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(commands, 0);
        std::string lines = "# a comment\n\ncreg 2\nsignal soon\n";
        ASSERT_EQ(write(commands, lines.data(), lines.size()), ssize_t(lines.size()));
        close(commands);
        EXPECT_EQ(read_line(), "modem: creg 2: ok");
        EXPECT_EQ(read_line(), "modem: signal soon: expected dBm or none");
        EXPECT_EQ(terminal.exchange("AT+CREG?"), "\r\n+CREG: 0,2\r\n\r\nOK\r\n");
    }
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(out[0]);
    EXPECT_EQ(root.read("/modem.log"), "> AT+GSN\n< \\r\\n111111111111111\\r\\n\\r\\nOK\\r\\n\n"
                                       "> AT+CREG?\n< \\r\\n+CREG: 0,2\\r\\n\\r\\nOK\\r\\n\n");
    EXPECT_FALSE(root.exists("/dev/chn/2"));
}

} // namespace

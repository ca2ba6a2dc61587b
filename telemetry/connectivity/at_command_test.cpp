// The AT port over the simulated modem's pseudo-terminal behind the board's "/dev/chn/2": whole
// replies (split across reads, ended by their final line or by silence), the 1023-byte cap, a
// silent modem, a missing device, the hold.
#include "at_command.h"

#include "agent_fixtures.h"
#include "modemsim.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <future>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/capability.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace {

const char *const imei_reply = "\r\n866425041234567\r\n\r\nOK\r\n";

int count(const LogCapture &log, int priority, const std::string &text)
{
    int n = 0;
    for (const auto &r : log.records()) {
        n += r.priority == priority && r.text == text;
    }
    return n;
}

TEST(AtCommand, Exchanges)
{
    TempBoardRoot root;
    ModemSim sim(root.root());
    LogCapture log;
    At_Command port("/dev/chn/2");
    EXPECT_TRUE(port.port_open());
    EXPECT_TRUE(log.contains(LOG_DEBUG, "Opened /dev/chn/2"));
    AT_Drv_Iface *at = &port;

    const struct {
        const char *name;
        const char *control; // control line for the simulator first
        const char *command;
        const char *reply;
    } cases[] = {
        {"identity", nullptr, "AT+GSN\r", imei_reply},
        {"error", nullptr, "AT+NOPE\r", "\r\nERROR\r\n"},
        {"equipment error", "answer AT+QCCID \\r\\n+CME ERROR: 10\\r\\n", "AT+QCCID\r", "\r\n+CME ERROR: 10\r\n"},
        {"split across reads", "split 150", "AT+QCCID\r", "\r\n+CME ERROR: 10\r\n"},
        {"split identity", nullptr, "AT+GSN\r", imei_reply},
        {"after a split", "split off", "AT+GMM\r", "\r\nBG96\r\n\r\nOK\r\n"},
        {"echoed", "echo on", "AT+GMM\r", "AT+GMM\r\r\nBG96\r\n\r\nOK\r\n"},
        {"slow", "slow 100", "ATE0\r", "ATE0\r\r\nOK\r\n"},
        {"reply with no final line", "answer AT \\r\\nRDY\\r\\n", "AT\r", "\r\nRDY\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.control) {
            ASSERT_EQ(sim.command(c.control), "");
        }
        log.clear();
        std::string reply = "stale";
        EXPECT_EQ(at->send(c.command, reply), 0);
        EXPECT_EQ(reply, c.reply);
        // A reply ended by its final line is not waited on; only the one without waits out the
        // silence.
        EXPECT_EQ(count(log, LOG_DEBUG, "Timeout from read"), std::string(c.name) == "reply with no final line");
    }
    EXPECT_EQ(sim.received().back(), "AT");
}

// A reply that arrives in pieces is one reply, and the next command gets its own.
TEST(AtCommand, SplitReplyNeverAnswersTheNextCommand)
{
    TempBoardRoot root;
    ModemSim sim(root.root());
    At_Command port("/dev/chn/2");
    ASSERT_EQ(sim.command("split 200"), "");
    const char *const commands[] = {"AT+GSN\r", "AT+GMM\r", "AT+CREG?\r", "AT+GSN\r"};
    const char *const replies[] = {imei_reply, "\r\nBG96\r\n\r\nOK\r\n", "\r\n+CREG: 0,1\r\n\r\nOK\r\n", imei_reply};
    for (int i = 0; i < 4; ++i) {
        std::string reply;
        EXPECT_EQ(port.send(commands[i], reply), 0);
        EXPECT_EQ(reply, replies[i]);
    }
}

// The reply keeps its first 1023 bytes; the rest is dropped and never reaches the next command.
TEST(AtCommand, OverlongReplyCut)
{
    TempBoardRoot root;
    ModemSim sim(root.root());
    At_Command port("/dev/chn/2");
    std::string body;
    for (int i = 0; body.size() < 1500; ++i) {
        body += "+QSCAN: line " + std::to_string(i) + "\\r\\n";
    }
    ASSERT_EQ(sim.command("answer AT+QSCAN " + body + "\\r\\nOK\\r\\n"), "");
    std::string expected;
    for (size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '\\') {
            expected += body[++i] == 'r' ? '\r' : '\n';
        } else {
            expected += body[i];
        }
    }
    std::string reply;
    EXPECT_EQ(port.send("AT+QSCAN\r", reply), 0);
    ASSERT_EQ(reply.size(), 1023u);
    EXPECT_EQ(reply, expected.substr(0, 1023));
    EXPECT_EQ(port.send("AT+GSN\r", reply), 0);
    EXPECT_EQ(reply, imei_reply);
}

// Ten silent reads fail the exchange and close the port; the next exchange opens it again.
// The silence time is scaled down to 20 ms.
TEST(AtCommand, SilentModem)
{
    TempBoardRoot root;
    ModemSim sim(root.root());
    At_Command port("/dev/chn/2", 20);
    ASSERT_EQ(sim.command("silent on"), "");
    LogCapture log;
    std::string reply = "stale";
    EXPECT_EQ(port.send("AT+GSN\r", reply), -1);
    EXPECT_EQ(reply, "");
    EXPECT_EQ(count(log, LOG_DEBUG, "Timeout from read"), 10);
    EXPECT_FALSE(port.port_open());

    // An answer that comes after the exchange gave up is no answer to the next command.
    ASSERT_EQ(sim.command("silent off"), "");
    ASSERT_EQ(sim.command("slow 2000"), "");
    std::promise<void> late_answer;
    sim.set_log([&](const std::string &line) {
        if (line.rfind("< ", 0) == 0) {
            late_answer.set_value();
        }
    });
    EXPECT_EQ(port.send("AT+GSN\r", reply), -1);
    late_answer.get_future().wait();
    sim.set_log(nullptr);
    ASSERT_EQ(sim.command("slow off"), "");
    log.clear();
    EXPECT_EQ(port.send("AT+GMM\r", reply), 0);
    EXPECT_EQ(reply, "\r\nBG96\r\n\r\nOK\r\n");
    EXPECT_TRUE(log.contains(LOG_DEBUG, "Pts not open. Opening now."));
}

// The time a modem has for the first byte of its answer, given apart from the silence time: a late
// answer within it is the reply, however many silence times it came after; a modem silent for all
// of it fails the exchange after the ten parts of that wait, not after ten silence times.
TEST(AtCommand, AnswerTimeApartFromTheSilenceTime)
{
    using std::chrono::milliseconds;
    const struct {
        const char *name;
        const char *disturb;
        milliseconds answer_time;
        int result;
        const char *reply;
    } cases[] = {
        {"late answer", "slow 700", milliseconds(5000), 0, imei_reply},
        {"silent modem", "silent on", milliseconds(300), -1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempBoardRoot root;
        ModemSim sim(root.root());
        At_Command port("/dev/chn/2", milliseconds(50), c.answer_time);
        ASSERT_EQ(sim.command(c.disturb), "");
        LogCapture log;
        std::string reply = "stale";
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(port.send("AT+GSN\r", reply), c.result);
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(reply, c.reply);
        if (c.result == 0) {
            EXPECT_TRUE(port.port_open());
        } else {
            EXPECT_EQ(count(log, LOG_DEBUG, "Timeout from read"), 10);
            EXPECT_GE(waited, c.answer_time);
            EXPECT_FALSE(port.port_open());
        }
    }
}

// Runs the body on a thread of its own without CAP_SYS_ADMIN in its effective set (capabilities
// are per thread): it opens the line as the agent's unprivileged user does.
void unprivileged(const std::function<void()> &body)
{
    std::thread thread([&] {
        cap_t caps = cap_get_proc();
        const cap_value_t admin[] = {CAP_SYS_ADMIN};
        cap_set_flag(caps, CAP_EFFECTIVE, 1, admin, CAP_CLEAR);
        ASSERT_EQ(cap_set_proc(caps), 0);
        cap_free(caps);
        body();
    });
    thread.join();
}

// Whether the line can be opened and locked now (the lock is dropped again).
bool line_free(const TempBoardRoot &root)
{
    const int fd = ::open(root.path("/dev/chn/2").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return locked;
}

// After a modem that fell silent or restarted, the port (closed by the failed exchange) opens the
// line again and goes on: its lock went with its descriptor, though the multiplexer's side keeps
// the line open. The opens are unprivileged, as the agent's are on the board.
TEST(AtCommand, ReopensAfterASilentOrResettingModem)
{
    const struct {
        const char *name;
        const char *disturb;
        const char *restore; // nullptr: wait for the modem's "RDY"
    } cases[] = {{"silent", "silent on", "silent off"}, {"reset", "reset 1000", nullptr}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // What the sink uses outlives the simulator and its serving thread.
        std::mutex mutex;
        std::condition_variable changed;
        bool ready = false;
        TempBoardRoot root;
        ModemSim sim(root.root());
        Fake_Clock clock;
        sim.set_log([&](const std::string &line) {
            std::lock_guard<std::mutex> guard(mutex);
            ready = ready || line.find("RDY") != std::string::npos;
            changed.notify_all();
        });
        unprivileged([&] {
            At_Command port("/dev/chn/2", 50);
            std::string reply;
            ASSERT_EQ(port.send("AT\r", reply), 0);
            ASSERT_EQ(sim.command(c.disturb), "");
            EXPECT_EQ(port.send("AT\r", reply), -1);
            EXPECT_FALSE(port.port_open());
            if (c.restore != nullptr) {
                ASSERT_EQ(sim.command(c.restore), "");
            } else {
                std::unique_lock<std::mutex> lock(mutex);
                ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return ready; }));
            }
            EXPECT_EQ(port.send("AT+GMM\r", reply), 0);
            EXPECT_EQ(reply, "\r\nBG96\r\n\r\nOK\r\n");
        });
        sim.set_log(nullptr);
    }
}

// The port holds the line with a lock of its own descriptor: while it is open, another opener
// (an agent started beside it) cannot take the line, and its own open tries fail with
// EWOULDBLOCK; the lock goes with the port's close, and the waiting port takes the line at its
// next exchange. Another holder's lock keeps the port out the same way.
TEST(AtCommand, HoldsTheLineWithALockThatGoesWithItsDescriptor)
{
    TempBoardRoot root;
    ModemSim sim(root.root());
    auto port = std::make_unique<At_Command>("/dev/chn/2");
    ASSERT_TRUE(port->port_open());
    EXPECT_FALSE(line_free(root));

    Fake_Clock clock;
    LogCapture log;
    At_Command second("/dev/chn/2", 50);
    EXPECT_FALSE(second.port_open());
    EXPECT_TRUE(log.contains(LOG_DEBUG, "Failed to open pts </dev/chn/2>, retry <9>, errno <" + std::to_string(EWOULDBLOCK) + ">."));
    EXPECT_TRUE(log.contains(LOG_ERR, "Error opening /dev/chn/2: " + std::string(std::strerror(EWOULDBLOCK))));
    std::string reply;
    EXPECT_EQ(port->send("AT+GSN\r", reply), 0);
    EXPECT_EQ(reply, imei_reply);

    port.reset();
    EXPECT_TRUE(line_free(root));
    EXPECT_EQ(second.send("AT+GSN\r", reply), 0);
    EXPECT_EQ(reply, imei_reply);
    EXPECT_FALSE(line_free(root));
    // A failed exchange closes the port, and its lock with it.
    ASSERT_EQ(sim.command("silent on"), "");
    EXPECT_EQ(second.send("AT+GSN\r", reply), -1);
    EXPECT_FALSE(second.port_open());
    EXPECT_TRUE(line_free(root));
    ASSERT_EQ(sim.command("silent off"), "");

    // Someone else's lock on the line.
    const int other = ::open(root.path("/dev/chn/2").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(second.send("AT+GSN\r", reply), -1);
    EXPECT_FALSE(second.port_open());
    ::close(other);
    EXPECT_EQ(second.send("AT+GSN\r", reply), 0);
}

// A command longer than the line takes at once waits in its write while the modem reads; a
// signal whose handler does not restart calls cuts that write short. The command still goes out
// whole, and its answer comes back: a cut write once sent half a command and failed the exchange.
std::atomic<int> signals_seen{0};

void count_signal(int)
{
    signals_seen.fetch_add(1);
}

std::string first_line_of(const std::string &path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

TEST(AtCommand, ACommandCutShortByASignalStillGoesOutWhole)
{
    TempBoardRoot root;
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string terminal = ptsname(master);
    const int terminal_held = ::open(terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal_held, 0);
    make_dirs(root.path("/dev/chn"));
    ASSERT_EQ(symlink(terminal.c_str(), root.path("/dev/chn/2").c_str()), 0);

    struct sigaction interrupt {};
    interrupt.sa_handler = count_signal; // no SA_RESTART
    struct sigaction before {};
    ASSERT_EQ(sigaction(SIGUSR1, &interrupt, &before), 0);
    signals_seen = 0;

    At_Command port("/dev/chn/2");
    ASSERT_TRUE(port.port_open());
    // Far more than the terminal's buffers hold while the modem does not read.
    const std::string command = "AT+QSCAN=" + std::string(200000, '7') + "\r";
    std::string reply;
    std::atomic<pid_t> sender_id{0};
    auto result = std::async(std::launch::async, [&] {
        sender_id = static_cast<pid_t>(syscall(SYS_gettid));
        return port.send(command, reply);
    });
    // Whatever ends the test, the modem's side closes before the exchange is waited for: a write
    // still waiting then ends with the line's hang-up.
    struct Hang_Up {
        int &line;
        ~Hang_Up()
        {
            if (line >= 0) {
                ::close(line);
            }
        }
    } hang_up{master};
    // The sender is held in its write (the kernel shows the call it waits in), then interrupted.
    const std::string in_write = std::to_string(SYS_write) + " ";
    bool held = false;
    for (int i = 0; i < 10000 && !held; ++i) {
        const pid_t id = sender_id.load();
        held = id != 0 && first_line_of("/proc/self/task/" + std::to_string(id) + "/syscall").rfind(in_write, 0) == 0;
        if (!held) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ASSERT_TRUE(held) << "the sender never waited in its write";
    ASSERT_EQ(syscall(SYS_tgkill, getpid(), sender_id.load(), SIGUSR1), 0);
    for (int i = 0; i < 10000 && signals_seen.load() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(signals_seen.load(), 1);

    // The modem reads the command line, then answers it; a sender that gave up is seen by its
    // ended exchange and a line that stays silent.
    std::string received;
    for (;;) {
        pollfd ready{master, POLLIN, 0};
        const int waited = poll(&ready, 1, 100);
        if (waited > 0) {
            char chunk[4096];
            const ssize_t got = ::read(master, chunk, sizeof chunk);
            ASSERT_GT(got, 0);
            received.append(chunk, static_cast<size_t>(got));
            if (received.back() == '\r') {
                const std::string answer = "\r\nOK\r\n";
                ASSERT_EQ(::write(master, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
                break;
            }
        } else if (result.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            break;
        }
    }
    EXPECT_EQ(result.get(), 0);
    EXPECT_EQ(received.size(), command.size());
    EXPECT_TRUE(received == command);
    EXPECT_EQ(reply, "\r\nOK\r\n");
    sigaction(SIGUSR1, &before, nullptr);
    ::close(terminal_held);
}

// A device that is not there: 11 tries a second apart on the fake clock, then closed; each
// exchange tries again.
TEST(AtCommand, MissingDevice)
{
    TempBoardRoot root;
    Fake_Clock clock;
    LogCapture log;
    uint64_t start = clock.seconds();
    At_Command port("/dev/chn/2");
    EXPECT_EQ(clock.seconds() - start, 10u);
    EXPECT_FALSE(port.port_open());
    auto texts = log.texts();
    ASSERT_EQ(texts.size(), 11u);
    EXPECT_EQ(texts.front(), "Failed to open pts </dev/chn/2>, retry <9>, errno <2>.");
    EXPECT_EQ(texts[9], "Failed to open pts </dev/chn/2>, retry <0>, errno <2>.");
    EXPECT_EQ(texts.back(), "Error opening /dev/chn/2: No such file or directory");
    EXPECT_TRUE(log.contains(LOG_ERR, "Error opening /dev/chn/2: No such file or directory"));

    log.clear();
    std::string reply = "kept";
    EXPECT_EQ(port.send("AT+GSN\r", reply), -1);
    EXPECT_EQ(reply, "kept");
    EXPECT_TRUE(log.contains(LOG_DEBUG, "Pts not open. Opening now."));
    EXPECT_EQ(clock.seconds() - start, 20u);

    // The modem's channel appears: the next exchange finds it.
    ModemSim sim(root.root());
    EXPECT_EQ(port.send("AT+GSN\r", reply), 0);
    EXPECT_EQ(reply, imei_reply);
}

// Held during an exchange: the exchange ends after its current read with -2 and the port closes;
// held exchanges make one open attempt and one read; released, the port works again.
TEST(AtCommand, Hold)
{
    TempBoardRoot root;
    ModemSim sim(root.root());
    At_Command port("/dev/chn/2");
    ASSERT_EQ(sim.command("silent on"), "");
    std::string reply;
    auto exchange = std::async(std::launch::async, [&] { return port.send("AT+GSN\r", reply); });
    ASSERT_TRUE(sim.wait_received(1, 10000));
    port.set_hold(true);
    EXPECT_EQ(exchange.get(), AT_HOLD);
    EXPECT_FALSE(port.port_open());

    // Held: the command still goes out once, the answer is read, and the result is -2.
    ASSERT_EQ(sim.command("silent off"), "");
    LogCapture log;
    EXPECT_EQ(port.send("AT+GMM\r", reply), AT_HOLD);
    EXPECT_EQ(reply, "\r\nBG96\r\n\r\nOK\r\n");
    EXPECT_FALSE(port.port_open());
    EXPECT_EQ(sim.received().back(), "AT+GMM");

    // Held with the device gone: one open attempt, no retries.
    {
        TempBoardRoot other;
        Fake_Clock clock;
        At_Command missing("/dev/chn/2");
        missing.set_hold(true);
        log.clear();
        uint64_t before = clock.seconds();
        EXPECT_EQ(missing.send("AT+GSN\r", reply), AT_HOLD);
        EXPECT_EQ(clock.seconds(), before);
        EXPECT_EQ(count(log, LOG_ERR, "Error opening /dev/chn/2: No such file or directory"), 1);
    }

    port.set_hold(false);
    EXPECT_FALSE(port.port_open());
    EXPECT_EQ(port.send("AT+GSN\r", reply), 0);
    EXPECT_EQ(reply, imei_reply);
    EXPECT_TRUE(port.port_open());
}

} // namespace

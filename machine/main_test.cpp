// The Kestrin program as a whole: started as a real process on a fake board with the virtual CAN
// bus, its syslog lines read from the board root's /dev/log.
#include "fakeboard.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const int WAIT_MS = 30000; // only a broken program reaches this

class KestrinProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        board.add_host_run_extras();
        // The key device as on the board: nothing to read until a key is pressed (a pipe that this
        // test holds open, as the host run does).
        std::string keys = board.folder() + "/dev/input/event0";
        unlink(keys.c_str());
        ASSERT_EQ(mkfifo(keys.c_str(), 0600), 0);
        key_fd = open(keys.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(key_fd, 0);
        log_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = board.folder() + "/dev/log";
        ASSERT_LT(path.size(), sizeof address.sun_path);
        path.copy(address.sun_path, path.size());
        ASSERT_EQ(bind(log_fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        // Every line is taken off the socket at once, so no sender ever finds it full.
        reader = std::thread([this] {
            char buffer[4096];
            for (;;) {
                ssize_t got = recv(log_fd, buffer, sizeof buffer, 0);
                if (got <= 0) {
                    return; // the socket was shut down
                }
                std::string line(buffer, static_cast<size_t>(got));
                while (!line.empty() && line.back() == '\n') {
                    line.pop_back();
                }
                std::lock_guard<std::mutex> guard(lines_mutex);
                lines.push_back(line);
                lines_changed.notify_all();
            }
        });
    }
    void TearDown() override
    {
        for (pid_t pid : started) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        shutdown(log_fd, SHUT_RDWR);
        reader.join();
        close(log_fd);
        close(key_fd);
    }

    pid_t start()
    {
        pid_t pid = fork();
        if (pid == 0) {
            execl(KESTRIN_PROGRAM, "Kestrin", static_cast<char *>(nullptr));
            _exit(127);
        }
        started.push_back(pid);
        return pid;
    }

    int wait_exit(pid_t pid)
    {
        int status = 0;
        waitpid(pid, &status, 0);
        started.erase(std::remove(started.begin(), started.end(), pid), started.end());
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Waits until a log line ends with the text; false at the deadline.
    bool wait_line(const std::string &text)
    {
        std::unique_lock<std::mutex> lock(lines_mutex);
        return lines_changed.wait_for(lock, std::chrono::milliseconds(WAIT_MS), [&] {
            for (const std::string &line : lines) {
                if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0) {
                    return true;
                }
            }
            return false;
        });
    }

    // Waits until a board file exists (written in place or renamed into place); false at the
    // deadline.
    bool wait_file(const std::string &folder, const std::string &name)
    {
        int watch = inotify_init1(IN_CLOEXEC);
        inotify_add_watch(watch, (board.folder() + folder).c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
        bool found = false;
        while (!(found = access((board.folder() + folder + "/" + name).c_str(), F_OK) == 0) &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{watch, POLLIN, 0};
            if (poll(&p, 1, 200) > 0) {
                char events[4096];
                ssize_t ignored = read(watch, events, sizeof events);
                (void)ignored;
            }
        }
        close(watch);
        return found;
    }

    // Position of the first line that contains the text, or -1.
    int position(const std::string &text)
    {
        std::lock_guard<std::mutex> guard(lines_mutex);
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].find(text) != std::string::npos) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }

    FakeBoard board;
    int log_fd = -1;
    int key_fd = -1;
    std::vector<pid_t> started;
    std::thread reader;
    std::mutex lines_mutex;
    std::condition_variable lines_changed;
    std::vector<std::string> lines;
};

TEST_F(KestrinProcess, StartsInOrderRefusesASecondInstanceAndEndsOnSigterm)
{
    pid_t first = start();
    ASSERT_TRUE(wait_line("CAN1 State: Operational"));

    // Start-up order as the log shows it: process set-up (key device), parameter store, CAN.
    int inputs = position("EVIOCGNAME");
    int params = position("Could not parse settings file");
    int can_init = position("CAN1 State: Initialization");
    ASSERT_GE(inputs, 0);
    EXPECT_LT(inputs, params);
    EXPECT_LT(params, can_init);
    EXPECT_LT(can_init, position("CAN1 State: Operational"));
    // Lines before the syslog configuration carry the default facility, later ones local0.
    {
        std::lock_guard<std::mutex> guard(lines_mutex);
        EXPECT_EQ(lines[static_cast<size_t>(params)].rfind("<11>", 0), 0u);
        EXPECT_EQ(lines[static_cast<size_t>(can_init)].rfind("<135>Kestrin: ", 0), 0u);
    }

    std::string pid_text = std::to_string(first);
    pid_text.push_back('\0');
    EXPECT_EQ(board.get("/tmp/Kestrin.pid"), pid_text);
    EXPECT_EQ(board.get("/etc/rsyslog.d/vorlund-syslog.conf"),
              "# Kestrin uses local0\nlocal0.info :omfile:$kestrin;FormatWithPriority\n");
    EXPECT_TRUE(wait_file("/mnt/data", "vorlund-zoneinfo")); // the time zone step comes after CAN

    pid_t second = start();
    EXPECT_EQ(wait_exit(second), 1);
    EXPECT_TRUE(wait_line("could not start machine app, another process is already running"));
    EXPECT_EQ(board.get("/tmp/Kestrin.pid"), pid_text);

    kill(first, SIGTERM);
    EXPECT_EQ(wait_exit(first), 0);
    EXPECT_EQ(board.get("/dev/watchdog"), "V");
}

TEST_F(KestrinProcess, KeyOnInStandbyEndsCleanlyAndAnUnannouncedEndIsReportedOnce)
{
    board.set_adc_raw(4, "0\n"); // key switch off, no charger: standby power
    pid_t first = start();
    ASSERT_TRUE(wait_line("application transition from 'startup' to 'standby'"));
    // The run is marked as not yet ended before the transition; it dies without an orderly end.
    kill(first, SIGKILL);
    EXPECT_EQ(wait_exit(first), 128 + SIGKILL);
    {
        std::lock_guard<std::mutex> guard(lines_mutex);
        lines.clear();
    }

    pid_t second = start();
    ASSERT_TRUE(wait_line("application transition from 'startup' to 'standby'"));
    board.set_adc_raw(4, "1400\n"); // key on
    EXPECT_EQ(wait_exit(second), 0);
    EXPECT_TRUE(wait_line("=============== KEY ON ==============="));
    {
        std::lock_guard<std::mutex> guard(lines_mutex);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string &line) {
                                    return line.find("app_Check_Powerloss unexpected exit") != std::string::npos;
                                }),
                  1);
    }

    // What the next start finds: an expected end, the reason of the unannounced one, its event,
    // and a watchdog closed with its magic character.
    std::string parameters = board.get("/mnt/data/parameters.json");
    EXPECT_TRUE(std::regex_search(parameters, std::regex("\"LastShutdownExpected\": *true"))) << parameters;
    EXPECT_TRUE(std::regex_search(
        parameters, std::regex("\"RebootReason\": *\"[0-9-]{10}T[0-9:]{8}Z - Unexpected app or board reset\"")))
        << parameters;
    std::string events = board.get("/mnt/data/events.json") + board.get("/mnt/data/active_events.json");
    EXPECT_NE(events.find("\"EventType\":\"UnexpectedPowerLoss\""), std::string::npos) << events;
    std::string watchdog = board.get("/dev/watchdog");
    ASSERT_FALSE(watchdog.empty());
    EXPECT_EQ(watchdog.back(), 'V');
}

} // namespace

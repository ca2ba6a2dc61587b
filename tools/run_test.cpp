// The host run's script, tools/run, as a person drives it: from a pipe (the system comes up to the
// agent's login at the fake hub, lines are read whole however they come, and one SIGTERM stops
// every program it started and nothing else) and from a terminal (lines typed there drive the
// machine; Ctrl-C, or the terminal's close, stops Kestrin and the agent first, then the rest in the
// reverse order of their start). The agent's init script it writes signals the board's agent only, whatever pid its pid
// file holds; killed outright, the run leaves none of the programs it started running.
//
// The script runs the programs of this build on a board folder of the test's own. Its output goes
// to a file that the test reads as it grows (from a pseudo-terminal, through a thread that copies
// what the terminal shows); its input is a pipe or that terminal.
#include "board_sweep.h"
#include "board_processes.h"
#include "mqtt_broker.h"
#include "testsupport.h"
#include "web_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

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

int pidfd_of(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// Whether the process of the pidfd has ended (a zombie counts), waiting up to wait_ms.
bool ended(int pidfd, int wait_ms = 0) {
    pollfd ready{pidfd, POLLIN, 0};
    int n;
    do {
        n = poll(&ready, 1, wait_ms);
    } while (n < 0 && errno == EINTR);
    return n == 1;
}

// Waits for the child's end within wait_ms on its pidfd; its status as reap_child gives it, or -1
// when it still runs at the deadline.
int wait_end(pid_t pid, int wait_ms) {
    int pidfd = pidfd_of(pid);
    if (pidfd < 0)
        return -1;
    bool over = ended(pidfd, wait_ms);
    close(pidfd);
    if (!over)
        return -1;
    return reap_child(pid);
}

bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    size_t close_paren = text.rfind(')');
    return close_paren != std::string::npos && close_paren + 2 < text.size() && text[close_paren + 2] != 'Z';
}

// The file a process runs, as the kernel names it; "" for a zombie or a gone one.
std::string program_of(pid_t pid) {
    char target[PATH_MAX];
    ssize_t length = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<size_t>(length)) : "";
}

std::vector<pid_t> all_pids() {
    std::vector<pid_t> pids;
    DIR *table = opendir("/proc");
    if (table == nullptr)
        return pids;
    while (const dirent *entry = readdir(table)) {
        char *end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && pid > 0)
            pids.push_back(static_cast<pid_t>(pid));
    }
    closedir(table);
    return pids;
}

std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> children;
    for (pid_t pid : all_pids()) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        std::getline(stat, text);
        size_t close_paren = text.rfind(')');
        if (close_paren == std::string::npos)
            continue;
        std::istringstream rest(text.substr(close_paren + 1));
        std::string state;
        pid_t ppid = 0;
        if (rest >> state >> ppid && ppid == parent)
            children.push_back(pid);
    }
    return children;
}

std::string canonical(const std::string &path) {
    char *real = realpath(path.c_str(), nullptr);
    std::string result = real != nullptr ? real : path;
    std::free(real);
    return result;
}

// A process of the test's choosing, held by its pidfd, so that a pid the system has given again
// to another process is never taken for it.
struct Held_Process {
    const char *what;
    pid_t pid;
    int pidfd;
    bool runs() const { return pidfd >= 0 && !ended(pidfd); }
};

// Names the process in a pid file as the agent writes it (the digits and a NUL), only while it
// runs: a script that signals what such a file names unchecked would take "-1" for every process
// of the user, and a pid given again for another process.
bool write_pid_file(const std::string &path, const Held_Process &process) {
    if (process.pid <= 0 || !process.runs())
        return false;
    std::ofstream file(path, std::ios::trunc);
    file << process.pid << '\0';
    return file.good();
}

pid_t pid_in_file(const std::string &path) {
    std::string text = file_text(path);
    return static_cast<pid_t>(std::strtol(text.c_str(), nullptr, 10));
}

// How the test holds the run's terminal.
enum class Terminal {
    PIPE, // input a pipe, output a file
    PTY,  // a pseudo-terminal whose device side is the run's controlling terminal
};

// tools/run on a board folder of its own; the machine application and the agent meet on a free
// port. On a pseudo-terminal the run leads a session of its own, its process group the terminal's
// foreground group, as a shell's job in a terminal window is: what the terminal sends that group
// (Ctrl-C's SIGINT) reaches every process of it.
class Host_Run {
public:
    explicit Host_Run(const std::string &folder, Terminal terminal = Terminal::PIPE)
        : folder_(folder), board_(folder + "/board"), output_(folder + "/out.txt") {
        std::string script = std::string(std::getenv("TEST_SOURCE_DIR")) + "/run";
        std::vector<std::string> argv = {script, "--build", BUILD_DIR, "--root", board_};
        std::vector<char *> args;
        for (auto &arg : argv)
            args.push_back(arg.data());
        args.push_back(nullptr);
        // The machine application's web service on a free port in place of the board's 8888, which
        // a developer's host run may hold.
        web_port_ = loopback_Free_Port();
        std::vector<std::string> variables = {"KESTRIN_WEB_PORT=" + std::to_string(web_port_)};
        for (char **variable = environ; *variable != nullptr; ++variable) {
            if (std::strncmp(*variable, "KESTRIN_WEB_PORT=", 17) != 0)
                variables.emplace_back(*variable);
        }
        std::vector<char *> env;
        for (auto &variable : variables)
            env.push_back(variable.data());
        env.push_back(nullptr);

        int out = open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        int input[2] = {-1, -1};
        char device[64] = "";
        if (terminal == Terminal::PIPE) {
            if (pipe2(input, O_CLOEXEC) != 0)
                return;
        } else {
            master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
            if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
                ptsname_r(master_, device, sizeof device) != 0)
                return;
            // Held while the test runs, so the terminal never reads as hung up before the run opens it.
            device_ = open(device, O_RDWR | O_NOCTTY | O_CLOEXEC);
            stop_reader_ = eventfd(0, EFD_CLOEXEC);
            if (device_ < 0 || stop_reader_ < 0)
                return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            if (terminal == Terminal::PIPE) {
                dup2(input[0], 0);
                dup2(out, 1);
                dup2(out, 2);
            } else {
                // A session of its own whose controlling terminal is the pseudo-terminal; its
                // process group is the terminal's foreground group.
                setsid();
                int tty = open(device, O_RDWR);
                if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0)
                    _exit(126);
                dup2(tty, 0);
                dup2(tty, 1);
                dup2(tty, 2);
            }
            execve(args[0], args.data(), env.data());
            _exit(127);
        }
        if (terminal == Terminal::PIPE) {
            close(out);
            close(input[0]);
            input_ = input[1];
        } else {
            input_ = master_;
            reader_ = std::thread([this, out] { copy_terminal(out); });
        }
    }
    ~Host_Run() {
        if (master_ < 0 && input_ >= 0)
            close(input_);
        if (pid_ > 0 && !reaped_ && wait_end(pid_, 0) == -1) {
            kill(pid_, SIGKILL);
            reap_child(pid_);
        }
        // Whatever a failed test leaves of the run.
        sweep_board(board_, {}, 2000, 20000);
        stop_reading();
        for (int fd : {master_, device_, stop_reader_}) {
            if (fd >= 0)
                close(fd);
        }
    }

    pid_t pid() const { return pid_; }
    const std::string &board() const { return board_; }
    int web_port() const { return web_port_; }
    std::string output() const { return file_text(output_); }
    bool say(const std::string &text) { return write_all(input_, text); }
    // Waits until the output holds the text.
    bool await_output(const std::string &text) {
        return wait_in_folder(folder_, [&] { return output().find(text) != std::string::npos; }, kWaitMs);
    }
    // The run's end within wait_ms: its status as reap_child gives it, -1 when it still runs.
    int await_end(int wait_ms) {
        int status = wait_end(pid_, wait_ms);
        reaped_ = status != -1;
        return status;
    }
    // Ctrl-C typed on the terminal: its interrupt character, which the terminal turns into SIGINT
    // to its foreground process group.
    bool interrupt() {
        termios settings{};
        if (master_ < 0 || tcgetattr(master_, &settings) != 0 || (settings.c_lflag & ISIG) == 0)
            return false;
        return say(std::string(1, static_cast<char>(settings.c_cc[VINTR])));
    }
    // The terminal closed (its window, or the connection it came through): its controlling side
    // goes, and the kernel hangs up the device side, SIGHUP to the session's leader and its
    // foreground group. What the run prints from then on is not kept.
    bool hang_up() {
        if (master_ < 0)
            return false;
        stop_reading();
        close(master_);
        close(device_);
        master_ = device_ = input_ = -1;
        return true;
    }

private:
    void stop_reading() {
        if (!reader_.joinable())
            return;
        uint64_t one = 1;
        ssize_t wrote = write(stop_reader_, &one, sizeof one);
        (void)wrote;
        reader_.join();
    }
    // What the terminal shows, into the output file, until the test ends; whatever is left then is
    // taken in first.
    void copy_terminal(int out) {
        char buffer[4096];
        pollfd sources[2] = {{master_, POLLIN, 0}, {stop_reader_, POLLIN, 0}};
        for (;;) {
            if (poll(sources, 2, -1) < 0 && errno != EINTR)
                break;
            ssize_t n = read(master_, buffer, sizeof buffer);
            if (n > 0) {
                write_all(out, std::string(buffer, static_cast<size_t>(n)));
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN && (sources[1].revents & POLLIN) == 0)
                continue;
            break;
        }
        close(out);
    }

    std::string folder_;
    std::string board_;
    std::string output_;
    int web_port_ = 0;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int input_ = -1;
    int master_ = -1;
    int device_ = -1;
    int stop_reader_ = -1;
    std::thread reader_;
};

// The programs tools/run starts, in the order it starts them, as told apart here: by the name of
// the file the process runs, and by a word of its command line where the file is shared.
struct Started_Program {
    const char *label;
    const char *file;     // the program file's name
    const char *argument; // a text its command line holds ("" for none)
};
const Started_Program kStarted[] = {
    {"logsink", "logsink", ""},
    {"propel_sim", "propel_sim", ""},
    {"usbcable", "usbcable", ""},
    {"swtpm", "swtpm", ""},
    {"dbus-daemon", "dbus-daemon", ""},
    {"tpm2-abrmd", "tpm2-abrmd", ""},
    {"modem_sim", "modem_sim", ""},
    {"fakecloud", "fakecloud", ""},
    {"kestrin_start", "bash", "fakeboard/kestrin_start"},
    {"node-2", "canopen_sim", "/node-2.json"},
    {"node-11", "canopen_sim", "/node-11.json"},
    {"node-13", "canopen_sim", "/node-13.json"},
    {"node-45", "canopen_sim", "/node-45.json"},
};
constexpr size_t kStartedCount = sizeof kStarted / sizeof kStarted[0];

// The processes of a run that is up: the programs the script started (by their label), Kestrin and
// the agent. Missing ones are left out.
std::map<std::string, pid_t> run_processes(const Host_Run &run) {
    std::map<std::string, pid_t> found;
    for (pid_t pid : children_of(run.pid())) {
        std::string program = program_of(pid);
        std::string file = program.substr(program.rfind('/') + 1);
        std::string command_line = command_line_of(pid);
        for (const Started_Program &started : kStarted) {
            if (file == started.file && command_line.find(started.argument) != std::string::npos)
                found[started.label] = pid;
        }
    }
    // Kestrin is the start script's child that runs its program (a child Kestrin forks for a command
    // runs that program too, until its exec).
    const std::string board = canonical(run.board());
    if (found.count("kestrin_start") == 1) {
        for (pid_t pid : children_of(found["kestrin_start"])) {
            if (program_of(pid) == board + "/opt/vrd/Kestrin")
                found["Kestrin"] = pid;
        }
    }
    pid_t agent = pid_in_file(board + "/run/corvatel.pid");
    if (agent > 0 && program_of(agent) == board + "/opt/vrd/corvatel")
        found["corvatel"] = agent;
    return found;
}

// The run's processes once every program the script starts runs its own program and Kestrin runs:
// "Try it:" may come while a node is still on its way through setpriv and setsid to its program.
// Looked at again whenever something in the board's tmp folder is written (each node's lines go
// to its log there once it runs; the pack's every second); whatever is found at the deadline.
std::map<std::string, pid_t> await_run_processes(const Host_Run &run) {
    std::map<std::string, pid_t> processes;
    wait_in_folder(run.board() + "/tmp", [&] {
        processes = run_processes(run);
        for (const Started_Program &started : kStarted) {
            if (processes.count(started.label) == 0)
                return false;
        }
        return processes.count("Kestrin") == 1;
    }, kWaitMs);
    return processes;
}

std::string named(const std::map<std::string, pid_t> &processes) {
    std::string text;
    for (const auto &process : processes)
        text += process.first + "=" + std::to_string(process.second) + " ";
    return text;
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

    // Lines as README.md and docs/ show them: a '#' that begins a word outside quotes ends the line
    // there, as in a shell; one inside quotes or inside a word is part of the line.
    ASSERT_TRUE(run.say("node-2 get 0x30A1 1     # forward (node 2's propel forward input)\n"));
    ASSERT_TRUE(run.say("tap one-step\t# the one-step scrub key\n"));
    ASSERT_TRUE(run.say("   # a line of comment alone\n"));
    ASSERT_TRUE(run.say("cloud twin SC2-4711   # the device's twin\n"));
    ASSERT_TRUE(run.say("cloud desire SC2-4711 {\"General\":{\"LockMode\":\"#2 'x\"}}  # quoted\n"));
    EXPECT_TRUE(run.await_output("node-2: 0x30A1/1 = ")) << run.output();
    EXPECT_TRUE(run.await_output("fakecloud: twin SC2-4711: ok")) << run.output();
    EXPECT_TRUE(run.await_output("fakecloud: desire SC2-4711 {\"General\":{\"LockMode\":\"#2 'x\"}}: ok"))
        << run.output();
    std::string typed = run.output();
    EXPECT_EQ(typed.find("fakekeys"), std::string::npos) << typed;
    EXPECT_EQ(typed.find("is not a value"), std::string::npos) << typed;
    // Its printed help names the board folder and the build it was given, not the defaults.
    EXPECT_EQ(typed.find("build/run/board"), std::string::npos) << typed;
    EXPECT_EQ(typed.find("build/release"), std::string::npos) << typed;
    EXPECT_NE(typed.find("usbhost " + canonical(run.board()) + " param get 3"), std::string::npos) << typed;

    // One SIGTERM, with the input still open: the run ends, and nothing of it is left.
    ASSERT_EQ(kill(run.pid(), SIGTERM), 0);
    int status = run.await_end(kWaitMs);
    EXPECT_EQ(status, 0) << run.output();
    std::string output = run.output();
    EXPECT_EQ(output.find("the board rebooted"), std::string::npos) << output;
    std::vector<pid_t> left = board_root_processes(run.board());
    std::string listed;
    for (pid_t pid : left)
        listed += std::to_string(pid) + " " + command_line_of(pid) + "\n";
    EXPECT_TRUE(left.empty()) << listed;
    EXPECT_TRUE(running(bystander)) << "the run signalled a process it did not start";

    kill(bystander, SIGKILL);
    reap_child(bystander);
}

// The colour display on the host run: the fake GUI, laid as the board's GUI engine, greets the
// machine as the GUI application does when it comes up, so the machine's start-up does not wait out
// the GUI's silence; a GUI image installed on the charger starts the engine again through the
// board's start script, which returns, and ends "pending keycycle", as on the board.
TEST(HostRunScript, TheColourDisplaysGuiStartsAndInstallsAsOnTheBoard) {
    TempBoardRoot temp;
    std::string folder = temp.path("/run-test");
    make_dirs(folder);
    Host_Run run(folder);
    ASSERT_GT(run.pid(), 0);
    ASSERT_TRUE(run.await_output("Try it:")) << run.output();
    // The web service starts late in the machine application's start-up (the agent may have logged
    // in to the hub before it).
    ASSERT_TRUE(run.await_output("web service running on port")) << run.output();
    const std::string board = canonical(run.board());
    auto answer = web_request(run.web_port(), "POST", "/parameters/ColorLCD/Installed/update", "{\"value\": true}");
    ASSERT_EQ(answer.first, 200) << answer.second << run.output();
    ASSERT_NE(answer.second.find("\"OK\""), std::string::npos) << answer.second;

    // The GUI link starts with the machine application: a start that ends (its start script starts it
    // again) brings it up.
    std::map<std::string, pid_t> processes = run_processes(run);
    ASSERT_EQ(processes.count("Kestrin"), 1u) << named(processes);
    ASSERT_EQ(kill(processes["Kestrin"], SIGTERM), 0);
    ASSERT_TRUE(run.await_output("GUI Version host fake GUI")) << run.output();
    ASSERT_TRUE(run.await_output("Crank Tx and Rx ready, msg received Ok")) << run.output();
    // The machine answered the greeting with its identity (message 0x1001).
    EXPECT_TRUE(wait_in_folder(board + "/tmp", [&] {
        std::string gui = file_text(board + "/tmp/gui.log");
        return gui.find("greeted the machine") != std::string::npos &&
               gui.find("msg id=0x1001 len=63") != std::string::npos;
    }, kWaitMs)) << file_text(board + "/tmp/gui.log");

    // A GUI image staged as the agent stages one, applied once the machine stands on its charger.
    const std::string files = folder + "/gui";
    make_dirs(files + "/scripts");
    std::ofstream(files + "/scripts/revision.lua") << "cREVISION_STRING = \"2.0\"\n";
    // The new start's web service.
    ASSERT_TRUE(wait_in_folder(folder, [&] {
        std::string text = run.output();
        size_t first = text.find("web service running on port");
        return first != std::string::npos && text.find("web service running on port", first + 1) != std::string::npos;
    }, kWaitMs)) << run.output();
    ASSERT_EQ(run_program("/bin/tar", {"tar", "czf", board + "/tmp/fotaStage/gui.tar.gz", "-C", files, "."}).status, 0);
    answer = web_request(run.web_port(), "POST", "/images/UIBoardGUI/update",
                         "{\"filename\": \"/tmp/fotaStage/gui.tar.gz\"}");
    ASSERT_EQ(answer.first, 200) << answer.second << run.output();
    ASSERT_NE(answer.second.find("\"OK\""), std::string::npos) << answer.second;
    ASSERT_TRUE(run.say("plug charger\n"));
    ASSERT_TRUE(run.await_output("image 'UIBoardGUI' transition from 'applying' to ")) << run.output();
    std::string output = run.output();
    EXPECT_NE(output.find("image 'UIBoardGUI' transition from 'applying' to 'pending keycycle'"), std::string::npos)
        << output;
    EXPECT_EQ(output.find("gui smoke test fail"), std::string::npos) << output;
    EXPECT_EQ(file_text(board + "/opt/vrd/Velloscreen.new/scripts/revision.lua"), "cREVISION_STRING = \"2.0\"\n");
    // The engine started again by the install greets the running machine in its turn.
    EXPECT_TRUE(wait_in_folder(board + "/tmp", [&] {
        std::string gui = file_text(board + "/tmp/gui.log");
        size_t first = gui.find("greeted the machine");
        return first != std::string::npos && gui.find("greeted the machine", first + 1) != std::string::npos;
    }, kWaitMs)) << file_text(board + "/tmp/gui.log");

    ASSERT_EQ(kill(run.pid(), SIGTERM), 0);
    EXPECT_EQ(run.await_end(kWaitMs), 0) << run.output();
    EXPECT_TRUE(board_root_processes(run.board()).empty());
}

// Kestrin restarts the agent through its init script whenever the pid file names no running agent,
// and stops it through the same script: a pid file left by an agent that died names whatever process
// has that pid since. The script signals that process only while it runs the board's agent.
TEST(HostRunScript, AgentInitScriptSignalsTheBoardsAgentOnly) {
    TempBoardRoot temp;
    std::string folder = temp.path("/run-test");
    make_dirs(folder);
    Host_Run run(folder);
    ASSERT_GT(run.pid(), 0);
    ASSERT_TRUE(run.await_output("Try it:")) << run.output();
    const std::string board = canonical(run.board());
    const std::string pid_file = board + "/run/corvatel.pid";
    const std::string init_script = board + "/etc/init.d/S70telemetry";
    const std::string agent_program = board + "/opt/vrd/corvatel";
    // The agent the pid file names, once one other than `other` runs the board's agent program.
    auto await_agent = [&](pid_t other) {
        pid_t agent = -1;
        wait_in_folder(board + "/run", [&] {
            pid_t pid = pid_in_file(pid_file);
            if (pid <= 0 || pid == other || program_of(pid) != agent_program)
                return false;
            agent = pid;
            return true;
        }, kWaitMs);
        return agent;
    };
    auto script = [&](const std::string &action) {
        return run_program(init_script, {init_script, action}, "", {{"BOARD_ROOT", board}});
    };
    pid_t agent = await_agent(-1);
    ASSERT_GT(agent, 0) << run.output();
    std::map<std::string, pid_t> processes = run_processes(run);
    ASSERT_EQ(processes.count("Kestrin"), 1u) << named(processes);
    const pid_t kestrin = processes["Kestrin"];

    // Processes a stale pid file may name, each with the agent's command name or the run's
    // environment, none running the board's agent program: a host process, a host process whose
    // environment names the run's board folder as the run's programs' do, and the run's Kestrin.
    NamedProcess host_look_alike(folder + "/host/corvatel");
    const pid_t host_pid = host_look_alike.pid;
    ASSERT_GT(host_pid, 0);
    copy_file("/bin/sleep", folder + "/run-environment/corvatel");
    pid_t run_look_alike = spawn_child(folder + "/run-environment/corvatel", {"corvatel", "600"}, {{"BOARD_ROOT", board}});
    ASSERT_GT(run_look_alike, 0);
    const Held_Process cases[] = {
        {"a host process named corvatel", host_pid, pidfd_of(host_pid)},
        {"a process named corvatel with the run's environment", run_look_alike, pidfd_of(run_look_alike)},
        {"the run's Kestrin", kestrin, pidfd_of(kestrin)},
    };
    for (const Held_Process &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(write_pid_file(pid_file, c));
        for (const char *action : {"stop", "restart"}) {
            Program_Output result = script(action);
            EXPECT_EQ(result.status, 0) << action << ": " << result.text;
            EXPECT_TRUE(c.runs()) << action << " signalled it";
        }
        // The agent itself was not named: it still runs.
        EXPECT_TRUE(running(agent));
        // The agent killed with its pid file naming the process (Kestrin has been restarting the
        // agent meanwhile: its pid file names no agent, and every start found the pid file held):
        // Kestrin's restart starts a new agent, and leaves the process alone.
        int agent_fd = pidfd_of(agent);
        ASSERT_GE(agent_fd, 0);
        ASSERT_EQ(kill(agent, SIGKILL), 0);
        EXPECT_TRUE(ended(agent_fd, kWaitMs));
        close(agent_fd);
        pid_t next = await_agent(agent);
        ASSERT_GT(next, 0) << run.output();
        agent = next;
        EXPECT_TRUE(c.runs()) << "Kestrin's restart of the agent signalled it";
    }

    // With the agent named, stop ends it before the script ends, and restart starts a new one.
    int agent_fd = pidfd_of(agent);
    ASSERT_GE(agent_fd, 0);
    Program_Output stopped = script("stop");
    EXPECT_EQ(stopped.status, 0) << stopped.text;
    EXPECT_TRUE(ended(agent_fd)) << "stop ended before the agent";
    close(agent_fd);
    agent = await_agent(agent); // Kestrin starts it again
    ASSERT_GT(agent, 0) << run.output();
    agent_fd = pidfd_of(agent);
    ASSERT_GE(agent_fd, 0);
    Program_Output restarted = script("restart");
    EXPECT_EQ(restarted.status, 0) << restarted.text;
    EXPECT_TRUE(ended(agent_fd)) << "restart started the agent before the old one ended";
    close(agent_fd);
    EXPECT_GT(await_agent(agent), 0) << run.output();

    // "killall rcS" (the factory test tool's) with its pid file naming anything but the run's start
    // script kills nothing.
    for (const Held_Process &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(write_pid_file(board + "/run/rcS.pid", c));
        Program_Output result = run_program(board + "/bin/killall", {board + "/bin/killall", "rcS"}, "",
                                            {{"BOARD_ROOT", board}});
        EXPECT_EQ(result.status, 0) << result.text;
        EXPECT_TRUE(c.runs()) << "killall signalled it";
    }

    for (const Held_Process &c : cases)
        close(c.pidfd);
    kill(run_look_alike, SIGKILL);
    reap_child(run_look_alike);
    ASSERT_EQ(kill(run.pid(), SIGTERM), 0);
    EXPECT_EQ(run.await_end(kWaitMs), 0) << run.output();
    EXPECT_TRUE(board_root_processes(run.board()).empty());
}

// The run's terminal ends it: Ctrl-C (SIGINT to the terminal's foreground process group) or the
// terminal's close (SIGHUP to the same group). Of that group only the script itself may take the
// signal. Each process's end is watched on its pidfd: when one is seen ended, every process that
// must end before it has ended (looked at afterwards, so no process that ended first is ever seen
// running).
struct Terminal_End {
    const char *name;
    bool (Host_Run::*end)();
};

void PrintTo(const Terminal_End &end, std::ostream *os) { *os << end.name; }

class HostRunTerminal : public testing::TestWithParam<Terminal_End> {};

INSTANTIATE_TEST_SUITE_P(HostRunScript, HostRunTerminal,
                         testing::Values(Terminal_End{"CtrlC", &Host_Run::interrupt},
                                         Terminal_End{"Closed", &Host_Run::hang_up}),
                         [](const testing::TestParamInfo<Terminal_End> &info) { return std::string(info.param.name); });

TEST_P(HostRunTerminal, StopsKestrinAndTheAgentFirst) {
    TempBoardRoot temp;
    std::string folder = temp.path("/run-test");
    make_dirs(folder);
    Host_Run run(folder, Terminal::PTY);
    ASSERT_GT(run.pid(), 0);
    ASSERT_TRUE(run.await_output("Try it:")) << run.output();
    ASSERT_TRUE(run.await_output("The device client is connected to iothub.")) << run.output();
    // A line typed on the terminal reaches the script, and not any program it started.
    ASSERT_TRUE(run.say("node-2 get 0x3080 2\n"));
    ASSERT_TRUE(run.await_output("node-2: 0x3080/2 = ")) << run.output();

    std::map<std::string, pid_t> processes = await_run_processes(run);
    struct Watched {
        std::string label;
        int pidfd;
        std::vector<size_t> before; // the indexes of those that end before it
        bool seen_ended;
    };
    std::vector<Watched> watched;
    auto watch = [&](const std::string &label) {
        auto process = processes.find(label);
        if (process == processes.end())
            return false;
        watched.push_back({label, pidfd_of(process->second), {}, false});
        return watched.back().pidfd >= 0;
    };
    ASSERT_TRUE(watch("Kestrin")) << named(processes);
    ASSERT_TRUE(watch("corvatel")) << named(processes);
    // Of the rest, those started later end first; tpm2-abrmd is ended (killed) right after Kestrin
    // and the agent. The start script ends with Kestrin.
    std::vector<size_t> rest;
    for (size_t i = 0; i < kStartedCount; ++i) {
        ASSERT_TRUE(watch(kStarted[i].label)) << kStarted[i].label << " not found: " << named(processes);
        Watched &w = watched.back();
        if (w.label == "kestrin_start")
            continue;
        w.before = {0, 1};
        if (w.label != "tpm2-abrmd")
            rest.push_back(watched.size() - 1);
    }
    for (size_t i = 0; i < rest.size(); ++i) {
        for (size_t later = i + 1; later < rest.size(); ++later)
            watched[rest[i]].before.push_back(rest[later]);
    }

    ASSERT_TRUE((run.*GetParam().end)());
    std::vector<std::string> order;
    std::vector<std::string> faults;
    size_t left = watched.size();
    while (left > 0) {
        std::vector<pollfd> waiting;
        std::vector<size_t> index;
        for (size_t i = 0; i < watched.size(); ++i) {
            if (!watched[i].seen_ended) {
                waiting.push_back({watched[i].pidfd, POLLIN, 0});
                index.push_back(i);
            }
        }
        int n = poll(waiting.data(), waiting.size(), kWaitMs);
        if (n < 0 && errno == EINTR)
            continue;
        ASSERT_GT(n, 0) << "still running after the terminal's end; ended in this order: "
                        << testing::PrintToString(order);
        for (size_t k = 0; k < waiting.size(); ++k) {
            if ((waiting[k].revents & POLLIN) == 0)
                continue;
            Watched &w = watched[index[k]];
            w.seen_ended = true;
            --left;
            order.push_back(w.label);
            for (size_t before : w.before) {
                if (!ended(watched[before].pidfd))
                    faults.push_back(w.label + " ended while " + watched[before].label + " still ran");
            }
        }
    }
    EXPECT_TRUE(faults.empty()) << testing::PrintToString(faults) << " order: " << testing::PrintToString(order);
    for (Watched &w : watched)
        close(w.pidfd);

    EXPECT_EQ(run.await_end(kWaitMs), 0) << run.output();
    // The log sink ran until the end: the agent's last line is in the board's log file.
    EXPECT_NE(file_text(run.board() + "/mnt/media/log/kestrin.log").find("corvatel ends (SIGTERM)"),
              std::string::npos);
    EXPECT_TRUE(board_root_processes(run.board()).empty());
}

// Killed outright (SIGKILL, no stop of its own), the run leaves none of the programs it started
// running: each ends on its parent-death signal, Kestrin with its start script. (The agent, a daemon
// that left the run's tree, stays until the next start finds it.)
TEST(HostRunScript, KilledOutrightLeavesNoneOfItsProgramsRunning) {
    TempBoardRoot temp;
    std::string folder = temp.path("/run-test");
    make_dirs(folder);
    Host_Run run(folder);
    ASSERT_GT(run.pid(), 0);
    ASSERT_TRUE(run.await_output("Try it:")) << run.output();
    ASSERT_TRUE(run.await_output("kestrin_start: started")) << run.output();

    std::map<std::string, pid_t> processes = await_run_processes(run);
    ASSERT_EQ(processes.count("Kestrin"), 1u) << named(processes);
    processes.erase("corvatel");
    std::map<std::string, int> pidfds;
    for (const Started_Program &started : kStarted) {
        ASSERT_EQ(processes.count(started.label), 1u) << started.label << " not found: " << named(processes);
    }
    for (const auto &process : processes) {
        int pidfd = pidfd_of(process.second);
        ASSERT_GE(pidfd, 0) << process.first;
        pidfds[process.first] = pidfd;
    }

    ASSERT_EQ(kill(run.pid(), SIGKILL), 0);
    EXPECT_EQ(run.await_end(kWaitMs), 128 + SIGKILL);
    for (const auto &pidfd : pidfds) {
        EXPECT_TRUE(ended(pidfd.second, kWaitMs)) << pidfd.first << " still runs";
        close(pidfd.second);
    }
}

// A program of the run that ends at its start ends the run with a status that says so and its
// cause on the screen, and leaves nothing of the run behind: here the software TPM (a swtpm first
// on the PATH that refuses its state folder, as a full or read-only disk would have it).
TEST(HostRunScript, AProgramThatEndsAtStartFailsTheRunWithItsCause) {
    TempBoardRoot temp;
    std::string folder = temp.path("/run-test");
    make_dirs(folder + "/bin");
    {
        std::ofstream fake(folder + "/bin/swtpm");
        fake << "#!/bin/sh\necho \"swtpm: Could not write to the state folder: No space left on device\" >&2\nexit 1\n";
    }
    ASSERT_EQ(chmod((folder + "/bin/swtpm").c_str(), 0755), 0);
    const std::string path = std::getenv("PATH");
    ASSERT_EQ(setenv("PATH", (folder + "/bin:" + path).c_str(), 1), 0);
    Host_Run run(folder);
    ASSERT_EQ(setenv("PATH", path.c_str(), 1), 0);
    ASSERT_GT(run.pid(), 0);

    EXPECT_EQ(run.await_end(kWaitMs), 1) << run.output();
    const std::string output = run.output();
    EXPECT_NE(output.find("tools/run: the software TPM ended at start (see " + canonical(run.board()) +
                          "/tmp/swtpm.log):\n  swtpm: Could not write to the state folder: No space left on device\n"),
              std::string::npos) << output;
    EXPECT_EQ(output.find("Try it:"), std::string::npos) << output;
    EXPECT_TRUE(board_root_processes(run.board()).empty());
}

} // namespace

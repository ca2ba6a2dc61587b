// Kills the board's updates at random points (SIGKILL, as a crash ends the machine application)
// and checks what the board holds afterwards and what a start of the program finds:
//   node    a node image (BatteryWatering, node 13 simulated on the virtual CAN bus) installed
//           through the image manager on the charger;
//   rootfs  a root file system archive installed through the image manager into the other slot
//           of the fake board (mkfs, mount, tar, the boot flag);
//   agent   the telemetry agent's program installed through the image manager (the agent's
//           stand-in, fakeagent_daemon, stopped and started by its init script);
//   self    the machine application's self-update at its start (a ".new" program put in place).
// Each run happens in a child process, which the bench kills at a random moment of a window as
// long as a whole installation takes (measured first), some runs ending before the kill. Every
// scenario's state carries over from one run to the next, as on a board that is cut again and
// again; an image left queued is installed by the next run's start as it was posted. The kill
// ends the program only, as a crash does: the tools it runs finish on their own, and the board is
// checked once the last of them has ended. After each run the bench checks: every program's place
// holds a whole program (the old or the new one, never a mix, with its mode), the boot flag names
// a slot that holds a whole system, the node has ended no image but whole staged ones, the staged
// file is untouched, the queue file reads, and the image manager's start finds a state that says
// what happened ("queued" when the run never started the installation, "error" when it was cut
// short, nothing pending when it finished). A run that ends on its own with a failure counts as
// a violation too.
//
// Usage: update_crash [runs per scenario (200)] [scenario ...]. Prints one line per scenario and
// every violation; exits 1 when there was any. Runs on a temporary fake board; the virtual CAN
// bus's driver is found through LD_LIBRARY_PATH, which the program sets and re-executes itself
// with when it is missing.
#include "bench_files.h"
#include "bench_usage.h"
#include "boardroot.h"
#include "boot.h"
#include "canmgr.h"
#include "canopen.h"
#include "fakeboard.h"
#include "imgmgr.h"
#include "imgmgr_apply.h"
#include "parameter.h"
#include "power.h"
#include "sysmgr.h"
#include "testsupport.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

const char SIGNAL_STARTED = 'g'; // the child starts the installation
const char SIGNAL_ENDED = 'e';   // the installation has returned

// A program of the given version: a shell script that prints it, padded so that copying it takes
// a while.
std::string program(const std::string &name, int version, size_t padding)
{
    std::string text = "#!/bin/sh\necho '" + name + " " + std::to_string(version) + "'\nexit 0\n";
    std::string line = "# " + std::string(76, 'p') + "\n";
    while (text.size() < padding) {
        text += line;
    }
    return text;
}

// CRC-16/CCITT (polynomial 0x1021, most significant bit first, from 0xFFFF), as a node reports
// the firmware it has taken.
unsigned crc16_ccitt(const std::string &bytes)
{
    unsigned crc = 0xFFFF;
    for (unsigned char byte : bytes) {
        crc ^= static_cast<unsigned>(byte) << 8;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1) & 0xFFFF;
        }
    }
    return crc;
}

// What one scenario does in its child and checks afterwards.
struct Scenario {
    std::string name;
    std::function<void(int run)> prepare;        // in the bench, before the child
    std::function<int()> child;                  // in the child after the start signal; its exit status
    std::function<void(int run, std::vector<std::string> *violations)> check; // in the bench, after it
    std::string image;                           // the image manager's image, "" for none
};

// The image's entry in the queue file: "applying", "queued" or "" for none; *readable false when
// the file is there but is not a whole array.
std::string queue_entry(const std::string &image, bool *readable = nullptr)
{
    std::string queue = read_file(boardroot_Path(IMGMGR_QUEUE_FILE));
    if (readable != nullptr) {
        *readable = queue.empty() || (queue.front() == '[' && queue.back() == ']');
    }
    const std::string entry = "\"name\":\"" + image + "\",\"status\":\"";
    std::string::size_type at = queue.find(entry);
    if (at == std::string::npos) {
        return "";
    }
    at += entry.size();
    return queue.substr(at, queue.find('"', at) - at);
}

// The image manager's start after a run: the state it finds for the image, and what the queue
// file said before it.
struct Restart {
    std::string queue_entry;
    int32_t status;
    bool queue_readable;
};

Restart restart_image_manager(const std::string &image)
{
    Restart result{"", IMG_STATUS_OFFLINE, true};
    result.queue_entry = queue_entry(image, &result.queue_readable);
    imgmgr_Reset();
    imgmgr_Init();
    result.status = imgmgr_Get_Status(image.c_str());
    return result;
}

// The image manager's state checked against what the queue file said.
void check_image_state(const std::string &image, int child_status, std::vector<std::string> *violations,
                       std::map<std::string, int> *outcomes)
{
    Restart found = restart_image_manager(image);
    if (!found.queue_readable) {
        violations->push_back("the queue file does not read");
    }
    if (child_status > 0) {
        violations->push_back("the installation failed (status " + std::to_string(child_status) + ")");
        return;
    }
    if (child_status == 0) {
        (*outcomes)["finished"] += 1;
        if (!found.queue_entry.empty()) {
            violations->push_back("finished, but the queue file still holds the image as " + found.queue_entry);
        }
        return;
    }
    if (found.queue_entry == "applying") {
        (*outcomes)["cut while applying"] += 1;
        if (found.status != IMG_STATUS_ERROR) {
            violations->push_back(std::string("cut while applying, but the start finds ") +
                                  imgmgr_Status_Text(found.status));
        }
    } else if (found.queue_entry == "queued") {
        (*outcomes)["cut before applying"] += 1;
        if (found.status != IMG_STATUS_QUEUED) {
            violations->push_back(std::string("cut while queued, but the start finds ") +
                                  imgmgr_Status_Text(found.status));
        }
    } else {
        (*outcomes)["cut after the installation ended"] += 1;
    }
}

// The child's side of an image installation: the start's state, the file posted, the apply task
// on the charger, the installation to its end.
int apply_image(const std::string &image, const std::string &staged, int signal_fd)
{
    imgmgr_Reset(); // a fresh start of the program
    imgmgr_Init();
    // A start that finds the image still queued installs it on the charger; otherwise it is posted.
    if (imgmgr_Get_Status(image.c_str()) != IMG_STATUS_QUEUED) {
        imgmgr_Set_Status(image.c_str(), IMG_STATUS_OK);
        if (imgmgr_Queue_Update(image.c_str(), staged.c_str()) != IMGMGR_UPDATE_QUEUED) {
            return 2;
        }
    }
    char started = SIGNAL_STARTED;
    if (write(signal_fd, &started, 1) != 1) {
        return 3;
    }
    imgmgr_Task_Step(POWER_SOURCE_CHARGER);
    imgmgr_Apply_Join();
    char ended = SIGNAL_ENDED;
    if (write(signal_fd, &ended, 1) != 1) {
        return 3;
    }
    int32_t status = imgmgr_Get_Status(image.c_str());
    return status == IMG_STATUS_PENDING_KEYCYCLE || status == IMG_STATUS_OK ? 0 : 4;
}

// ---- The simulated node on the virtual bus ----

class Node_Simulator {
public:
    explicit Node_Simulator(const std::string &description_file)
    {
        int out[2];
        if (pipe(out) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            execl(CANOPEN_SIM_PROGRAM, CANOPEN_SIM_PROGRAM, "--config", description_file.c_str(), "--heartbeat", "20",
                  "--still", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(out[1]);
        output_ = out[0];
        std::string line;
        char c;
        while (read(output_, &c, 1) == 1 && c != '\n') {
            line += c;
        }
        ready_ = line == "ready";
        fcntl(output_, F_SETFL, fcntl(output_, F_GETFL) | O_NONBLOCK);
    }
    ~Node_Simulator()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (output_ >= 0) {
            close(output_);
        }
    }
    bool ready() const { return ready_; }
    // The lines the node has printed since the last call (it is not waited for: a line printed
    // after a cut shows at the next call).
    std::vector<std::string> lines()
    {
        std::vector<std::string> complete;
        char buffer[4096];
        ssize_t got;
        while ((got = read(output_, buffer, sizeof buffer)) > 0) {
            pending_.append(buffer, static_cast<size_t>(got));
        }
        std::string::size_type end;
        while ((end = pending_.find('\n')) != std::string::npos) {
            complete.push_back(pending_.substr(0, end));
            pending_.erase(0, end + 1);
        }
        return complete;
    }

private:
    pid_t pid_ = -1;
    int output_ = -1; // kept open: the node prints a line for every firmware it takes
    bool ready_ = false;
    std::string pending_;
};

// The child's CAN layer: the master brought up, its task run every 2 ms beside the installation.
bool bring_up_can(std::atomic<bool> *stop, std::thread *task)
{
    canopen_Start();
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!canmgr_Node_Is_Known(13) && Clock::now() < deadline) {
        CAN_Task();
        std::this_thread::sleep_for(std::chrono::milliseconds(2)); // the task's own period, as on the board
    }
    if (!canmgr_Node_Is_Known(13)) {
        return false;
    }
    *task = std::thread([stop] {
        while (!stop->load()) {
            CAN_Task();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    return true;
}

// ---- The scenarios ----

Scenario node_scenario(FakeBoard &board, Node_Simulator &node)
{
    auto firmware = std::make_shared<std::string>();
    auto whole = std::make_shared<std::set<std::string>>(); // "<bytes> <crc>" of every image staged
    Scenario s;
    s.name = "node";
    s.image = "BatteryWatering";
    s.prepare = [&board, firmware, whole](int run) {
        *firmware = program("abw", run, 2000); // a few dozen SDO blocks
        board.root().write("/tmp/fotaStage/abw.bin", *firmware, 0644);
        char key[32];
        std::snprintf(key, sizeof key, "%zu 0x%04x", firmware->size(), crc16_ccitt(*firmware));
        whole->insert(key);
    };
    s.child = [] {
        std::atomic<bool> stop{false};
        std::thread task;
        if (!bring_up_can(&stop, &task)) {
            return 5;
        }
        int fd = std::atoi(std::getenv("UPDATE_CRASH_SIGNAL_FD"));
        int status = apply_image("BatteryWatering", "/tmp/fotaStage/abw.bin", fd);
        stop.store(true);
        task.join();
        return status;
    };
    s.check = [&board, &node, firmware, whole](int, std::vector<std::string> *violations) {
        if (board.get("/tmp/fotaStage/abw.bin") != *firmware) {
            violations->push_back("the staged file changed");
        }
        // The node runs what it has taken whole: every image it ends must be one that was staged.
        for (const std::string &line : node.lines()) {
            unsigned long bytes = 0;
            unsigned crc = 0;
            if (std::sscanf(line.c_str(), "firmware %lu bytes, crc 0x%x", &bytes, &crc) != 2) {
                continue;
            }
            char key[32];
            std::snprintf(key, sizeof key, "%lu 0x%04x", bytes, crc);
            if (whole->count(key) == 0) {
                violations->push_back("the node ended an image that is not whole: " + line);
            }
        }
    };
    return s;
}

// The new system of the root file system scenario: its files and their content.
std::map<std::string, std::string> system_files(int run)
{
    std::map<std::string, std::string> files;
    for (int i = 0; i < 150; ++i) {
        files["usr/lib/part" + std::to_string(i) + ".so"] = std::string(2000 + 37 * i, static_cast<char>('a' + i % 26));
    }
    files["VERSION"] = "system " + std::to_string(run) + "\n";
    files["opt/vrd/Velloscreen/movies/intro.mp4"] = "movie";
    return files;
}

Scenario rootfs_scenario(FakeBoard &board)
{
    auto expected = std::make_shared<std::map<std::string, std::string>>();
    auto installed = std::make_shared<std::map<std::string, std::string>>(); // slot 2's last whole system
    Scenario s;
    s.name = "rootfs";
    s.image = "UIBoardRootfs";
    board.root().write("/slot/mmcblk0p1/VERSION", "the running system\n");
    s.prepare = [&board, expected](int run) {
        *expected = system_files(run);
        std::string source = board.root().path("/tmp/rootfs-source");
        remove_tree(source);
        for (const auto &file : *expected) {
            board.root().write("/tmp/rootfs-source/" + file.first, file.second);
        }
        pid_t tar = fork();
        if (tar == 0) {
            execl("/bin/tar", "tar", "czf", board.root().path("/tmp/fotaStage/rootfs.tar.gz").c_str(), "-C",
                  source.c_str(), ".", static_cast<char *>(nullptr));
            _exit(127);
        }
        waitpid(tar, nullptr, 0);
        chmod(board.root().path("/tmp/fotaStage/rootfs.tar.gz").c_str(), 0644);
        remove_tree(source);
    };
    s.child = [] {
        int fd = std::atoi(std::getenv("UPDATE_CRASH_SIGNAL_FD"));
        return apply_image("UIBoardRootfs", "/tmp/fotaStage/rootfs.tar.gz", fd);
    };
    s.check = [&board, expected, installed](int, std::vector<std::string> *violations) {
        std::string env = board.get("/tmp/bootloader.env");
        std::string flag;
        std::string::size_type at = env.find("vrd_bootflag=");
        if (at != std::string::npos) {
            flag = env.substr(at + 13, env.find('\n', at) - at - 13);
        }
        std::map<std::string, std::string> slot2;
        list_tree(board.root().path("/slot/mmcblk0p2"), "", &slot2);
        if (board.get("/slot/mmcblk0p1/VERSION") != "the running system\n") {
            violations->push_back("the running slot was touched");
        }
        if (flag == "try_2") {
            if (slot2 != *expected && slot2 != *installed) {
                violations->push_back("the boot flag names slot 2, which holds no whole system (" +
                                      std::to_string(slot2.size()) + " files)");
            }
            if (slot2 == *expected) {
                *installed = *expected;
            }
        } else if (flag != "active_1") {
            violations->push_back("the boot flag is '" + flag + "'");
        }
    };
    return s;
}

// A program's place holds the old or the new program whole, executable; what it holds.
std::string check_program(FakeBoard &board, const std::string &place, const std::string &old_program,
                          const std::string &new_program, std::vector<std::string> *violations)
{
    std::string installed = board.get(place);
    if (installed != old_program && installed != new_program) {
        violations->push_back(place + " is neither program whole (" + std::to_string(installed.size()) + " bytes)");
    }
    if (mode_of(board.root().path(place)) != 0755) {
        violations->push_back(place + " is not executable");
    }
    return installed;
}

// An agent's program of the given version: the agent's stand-in (it takes the pid file as the
// agent does, so the installer finds the new program running), padded so that copying it takes
// a while. It ends by itself 2 s after its start: a run ends only once every process it started
// has.
std::string agent_program(int version, size_t padding)
{
    std::ifstream stand_in(FAKEAGENT_DAEMON_PROGRAM, std::ios::binary);
    std::stringstream bytes;
    bytes << stand_in.rdbuf();
    std::string text = bytes.str();
    std::string line = "\n# " + std::string(76, 'p');
    while (text.size() < padding) {
        text += line;
    }
    return text + "\n#fakeagent\nversion corvatel " + std::to_string(version) + "\nlifetime 2\n";
}

Scenario agent_scenario(FakeBoard &board)
{
    board.root().script("/etc/init.d/S70telemetry", fakeboard_Agent_Init_Script());
    auto old_program = std::make_shared<std::string>(agent_program(0, 3 << 20));
    auto new_program = std::make_shared<std::string>();
    board.root().write(IMGMGR_CORVATEL_PROGRAM, *old_program, 0755);
    Scenario s;
    s.name = "agent";
    s.image = "UIBoardCorvatel";
    s.prepare = [&board, old_program, new_program](int run) {
        *old_program = board.get(IMGMGR_CORVATEL_PROGRAM);
        *new_program = agent_program(run + 1, 3 << 20);
        board.root().write("/tmp/fotaStage/corvatel", *new_program, 0644);
    };
    s.child = [] {
        int fd = std::atoi(std::getenv("UPDATE_CRASH_SIGNAL_FD"));
        return apply_image("UIBoardCorvatel", "/tmp/fotaStage/corvatel", fd);
    };
    s.check = [&board, old_program, new_program](int, std::vector<std::string> *violations) {
        check_program(board, IMGMGR_CORVATEL_PROGRAM, *old_program, *new_program, violations);
    };
    return s;
}

Scenario self_update_scenario(FakeBoard &board)
{
    auto old_program = std::make_shared<std::string>(program("Kestrin", 0, 4 << 20));
    auto new_program = std::make_shared<std::string>();
    board.root().write(BOOT_PROGRAM, *old_program, 0755);
    board.root().write("/proc/self/cmdline", std::string("/tmp/Kestrin.new") + '\0');
    Scenario s;
    s.name = "self";
    s.prepare = [&board, old_program, new_program](int run) {
        *old_program = board.get(BOOT_PROGRAM);
        *new_program = program("Kestrin", run + 1, 4 << 20);
        board.root().write("/tmp/Kestrin.new", *new_program, 0755);
    };
    s.child = [] {
        int fd = std::atoi(std::getenv("UPDATE_CRASH_SIGNAL_FD"));
        char started = SIGNAL_STARTED;
        if (write(fd, &started, 1) != 1) {
            return 3;
        }
        boot_Apply_Self_Update();
        char ended = SIGNAL_ENDED;
        return write(fd, &ended, 1) == 1 ? 0 : 3;
    };
    s.check = [&board, old_program, new_program](int, std::vector<std::string> *violations) {
        std::string installed = check_program(board, BOOT_PROGRAM, *old_program, *new_program, violations);
        // The copy that ran is removed only once the new program is in place.
        if (!board.root().exists("/tmp/Kestrin.new") && installed != *new_program) {
            violations->push_back("the new program is gone and not installed");
        }
    };
    return s;
}

// The program of one run: the scenario's child with its output quieted; its exit status.
[[noreturn]] void run_program(const Scenario &s, int signal_fd)
{
    // The programs' own output (the agent's version lines, the CAN layer's states) goes; the
    // error lines of a failed installation come through a copy of the standard error.
    FILE *diagnostics = fdopen(dup(STDERR_FILENO), "w");
    int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(quiet, STDOUT_FILENO);
    dup2(quiet, STDERR_FILENO);
    setenv("UPDATE_CRASH_SIGNAL_FD", std::to_string(signal_fd).c_str(), 1);
    LogCapture log;
    int status = s.child();
    if (status != 0) {
        // Why a whole installation failed: its error lines.
        for (const LogRecord &record : log.records()) {
            if (record.priority <= LOG_WARNING) {
                std::fprintf(diagnostics, "%s: %s\n", s.name.c_str(), record.text.c_str());
            }
        }
    }
    std::fflush(nullptr);
    _exit(status);
}

// Runs the child once; the microseconds from its start signal to its end signal when
// kill_after_us is negative, else kills it that long after the start signal. The child's exit
// status (0 finished, 128 + the signal that ended it otherwise), or -1 when the bench killed it.
//
// The kill ends the program only, as a crash does: the tools it was running (tar, mkfs,
// fw_setenv, each in a process group of its own) go on to their end. The program runs under a
// supervisor that is the subreaper of everything the program starts, and that ends only when the
// last of them has ended, so that the board is checked once nothing writes to it any more.
int run_once(const Scenario &s, long kill_after_us, long *duration_us)
{
    int signal_pipe[2];
    int pid_pipe[2];
    if (pipe(signal_pipe) != 0) {
        return 255;
    }
    if (pipe(pid_pipe) != 0) {
        close(signal_pipe[0]);
        close(signal_pipe[1]);
        return 255;
    }
    pid_t supervisor = fork();
    if (supervisor == 0) {
        close(signal_pipe[0]);
        close(pid_pipe[0]);
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        pid_t program = fork();
        if (program == 0) {
            close(pid_pipe[1]);
            run_program(s, signal_pipe[1]);
        }
        close(signal_pipe[1]);
        bool told = program > 0 && write(pid_pipe[1], &program, sizeof program) == sizeof program;
        close(pid_pipe[1]);
        int status = 0;
        if (program < 0 || waitpid(program, &status, 0) != program) {
            _exit(255);
        }
        // Orphans of the program come to this process: wait for every one of them.
        while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
        }
        if (!told) {
            _exit(255);
        }
        _exit(WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status));
    }
    close(signal_pipe[1]);
    close(pid_pipe[1]);
    pid_t program = -1;
    if (supervisor < 0 || read(pid_pipe[0], &program, sizeof program) != sizeof program) {
        program = -1;
    }
    close(pid_pipe[0]);
    char signal = 0;
    bool signalled = program > 0 && read(signal_pipe[0], &signal, 1) == 1;
    Clock::time_point at = Clock::now();
    if (signalled && kill_after_us >= 0) {
        // The moment of the cut is the point of this program: a chosen delay, not a wait.
        std::this_thread::sleep_for(std::chrono::microseconds(kill_after_us));
        kill(program, SIGKILL);
    } else if (signalled && read(signal_pipe[0], &signal, 1) == 1) {
        *duration_us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - at).count();
    }
    close(signal_pipe[0]);
    int status = 0;
    if (supervisor < 0 || waitpid(supervisor, &status, 0) != supervisor || !WIFEXITED(status)) {
        return 255;
    }
    status = WEXITSTATUS(status);
    return status == 128 + SIGKILL && kill_after_us >= 0 ? -1 : status; // our cut, or a crash of its own
}

int run_scenario(Scenario s, int runs)
{
    std::vector<std::string> violations;
    std::map<std::string, int> outcomes;
    // The window: as long as the slowest of three whole installations, a fifth more.
    long window_us = 0;
    for (int i = 0; i < 3; ++i) {
        s.prepare(-1 - i);
        long duration = 0;
        int status = run_once(s, -1, &duration);
        if (status != 0) {
            std::printf("%s: a whole installation did not succeed (status %d)\n", s.name.c_str(), status);
            return 1;
        }
        std::vector<std::string> ignored;
        s.check(-1 - i, &ignored);
        if (!s.image.empty()) {
            check_image_state(s.image, 0, &ignored, &outcomes);
        }
        window_us = std::max(window_us, duration);
    }
    outcomes.clear();
    window_us += window_us / 5;
    std::mt19937_64 random(std::random_device{}());
    std::uniform_int_distribution<long> moment(0, window_us);
    for (int run = 0; run < runs; ++run) {
        // An image still queued is installed by the next start as it was posted.
        if (s.image.empty() || queue_entry(s.image) != "queued") {
            s.prepare(run);
        }
        long duration = 0;
        int status = run_once(s, moment(random), &duration);
        std::vector<std::string> found;
        s.check(run, &found);
        if (!s.image.empty()) {
            check_image_state(s.image, status, &found, &outcomes);
        } else {
            outcomes[status == 0 ? "finished" : status < 0 ? "cut" : "failed"] += 1;
            if (status > 0) {
                found.push_back("the update failed (status " + std::to_string(status) + ")");
            }
        }
        for (const std::string &violation : found) {
            violations.push_back("run " + std::to_string(run) + ": " + violation);
        }
    }
    std::printf("%-7s %d runs, window %ld ms:", s.name.c_str(), runs, window_us / 1000);
    for (const auto &outcome : outcomes) {
        std::printf(" %s %d;", outcome.first.c_str(), outcome.second);
    }
    std::printf(" violations %zu\n", violations.size());
    for (const std::string &violation : violations) {
        std::printf("  %s\n", violation.c_str());
    }
    std::fflush(stdout);
    return violations.empty() ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    static const char usage[] =
        "usage: update_crash [runs] [node|rootfs|agent|self ...]\n"
        "  Kills each named update (every one when none is named) at random points, runs times each\n"
        "  (200 by default), and checks every program's place, the boot flag's slot, the staged file\n"
        "  and what the image manager's start finds.\n";
    if (help_asked(argc, argv)) {
        usage_and_exit(usage);
    }
    long runs = 200;
    if (argc > 1 && !whole_number(argv[1], 1, 1000000, &runs)) {
        usage_error("update_crash", "runs must be a whole number from 1", usage);
    }
    for (int i = 2; i < argc; ++i) {
        const std::string name = argv[i];
        if (name != "node" && name != "rootfs" && name != "agent" && name != "self") {
            usage_error("update_crash", ("unknown update '" + name + "'").c_str(), usage);
        }
    }
    const char *library_path = std::getenv("LD_LIBRARY_PATH");
    if (library_path == nullptr || std::strstr(library_path, CANOPEN_VCAN_LIBRARY_DIR) == nullptr) {
        std::string path = std::string(CANOPEN_VCAN_LIBRARY_DIR) + (library_path ? std::string(":") + library_path : "");
        setenv("LD_LIBRARY_PATH", path.c_str(), 1);
        execv("/proc/self/exe", argv);
        std::perror("update_crash");
        return 1;
    }
    std::vector<std::string> chosen(argv + std::min(argc, 2), argv + argc);
    auto wanted = [&](const char *name) {
        return chosen.empty() || std::find(chosen.begin(), chosen.end(), name) != chosen.end();
    };

    FakeBoard board;
    board.add_update_tools();
    board.root().script("/etc/init.d/S70telemetry", "exit 0\n");
    make_dirs(board.root().path("/mnt/data"));
    make_dirs(board.root().path("/run"));
    board.root().write("/opt/vrd/Velloscreen/movies/intro.mp4", "movie");
    imgmgr_Agent_Version_Reader_Set(sysmgr_Corvatel_Version); // as the program's main sets it
    if (parameter_Init() != 0 || imgmgr_Stage_Prepare() != 0) {
        std::printf("the board could not be laid\n");
        return 1;
    }
    int failed = 0;
    if (wanted("node")) {
        board.root().write("/tmp/node-13.json", read_file(std::string(SOURCE_DIR) + "/tools/nodes/node-13.json"));
        Node_Simulator node(board.root().path("/tmp/node-13.json"));
        if (!node.ready()) {
            std::printf("node: the simulated node did not start\n");
            return 1;
        }
        failed |= run_scenario(node_scenario(board, node), static_cast<int>(runs));
    }
    if (wanted("rootfs")) {
        failed |= run_scenario(rootfs_scenario(board), static_cast<int>(runs));
    }
    if (wanted("agent")) {
        failed |= run_scenario(agent_scenario(board), static_cast<int>(runs));
    }
    if (wanted("self")) {
        failed |= run_scenario(self_update_scenario(board), static_cast<int>(runs));
    }
    return failed;
}

// Kills the real Kestrin (SIGKILL, as a crash ends it) during the board's installations and checks
// what its next start finds, through the program's own start:
//   rootfs  a root file system archive (the other slot of the fake board: mkfs, mount, tar, the
//           boot flag);
//   node    a node image (BatteryWatering, node 13 simulated on the virtual CAN bus);
//   app     the machine application's own program (the ".new" program the start script runs);
//   agent   the telemetry agent's program (a stand-in agent: this program, run as "corvatel").
// One fake board for each scenario, laid as the host run lays it: Kestrin under the board's start
// script (platform/fakeboard/kestrin_start, which starts it again whenever it ends), the simulated
// nodes 2, 11, 13 and 45 and the charger (node 10) on the bus all the time, so the machine stands
// on its charger and an image is applied as soon as it is posted. Each run stages a new file under
// /tmp/fotaStage and posts it to the web service (POST /images/<name>/update, as the agent does),
// waits for "transition from 'queued' to 'applying'" and kills Kestrin at a random moment of a
// window as long as a whole installation (measured first, a fifth more); some runs end before the
// kill. The start script starts Kestrin again. A reboot (charge mode's, after a root file system:
// Kestrin ends the start script first) is finished by the bench: Kestrin is killed, the tools end,
// /tmp is emptied but for the fake board's own files, and the board boots from slot 1 again (the
// bench keeps no model of the boot loader's slots: the flag is checked at the reboot, then laid
// "active_1"). A root file system that a restart left "pending keycycle" is rebooted through its
// image's reboot route (POST /images/UIBoardRootfs/reboot) before the next post, and an image left
// "error" gets an orderly restart (SIGTERM). Every scenario's state carries over from one run to
// the next. The whole installations that measure the window are checked and counted too.
//
// After each restart, once the new Kestrin has started (its web service answers, charge mode
// entered) and the tools the killed one ran have ended, the bench checks:
//   flag      the boot flag is "active_1" or "try_2" with slot 2 holding a whole system;
//   finished  a root file system whose installation had finished before the kill is kept:
//             "try_2" after the restart;
//   program   every program's place holds a whole program (the old or the new one), executable;
//             a finished machine-application install is the installed program after the restart;
//   state     GET /images says what happened: "error" for an installation cut while applying,
//             "ok" (or "pending keycycle") for one that had finished (its entry gone from the queue
//             file "/tmp/images.json"), "ok" for a machine application cut after its ".new" program
//             was in place, which the restart then installed, "pending keycycle" for a root file
//             system cut after its installer had set the boot flag for the new slot (its last
//             step), which the next reboot boots; anything but "error" for one killed
//             after the line of its start but before the queue file had it applying (the next
//             start applies it anew, and the bench waits for that before the next post);
//   state-window  killed after the end's log line but before the queue file dropped the image:
//             what the start shows, counted apart;
//   leftover  nothing is left of a cut installation wherever an installer writes (bench_files.h,
//             installer_leftovers: /tmp/imgmgr.XXXXXX, the temporary names beside
//             /tmp/Kestrin.new, /opt/vrd/corvatel and /opt/vrd/Velloscreen.new, the mount folders,
//             /opt/vrd/Kestrin.new, /mnt/media/.update_archive.temp; each leftover counted once);
//   agent     an agent runs within 10 s of the start (Kestrin starts it again when its pid file
//             names no agent), and it is the installed file (/proc/<pid>/exe);
//   failed    an installation that was not cut ended in "error".
//
// Usage: update_restart [runs per scenario (100)] [scenario ...]. Prints one line per scenario
// (runs, outcomes, violations by kind, time) and every violation; exits 1 when there was any.
// Built with the tests: it runs on their process fixtures. Installations go the web service's road
// only (not the USB link's). The virtual CAN bus's driver is found through LD_LIBRARY_PATH, which
// the program sets and re-executes itself with when it is missing.
#include "bench_files.h"
#include "bench_usage.h"
#include "board_processes.h"
#include "fakeboard.h"
#include "testbus.h"
#include "testsupport.h"
#include "web_request.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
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
#include <poll.h>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const int WAIT_MS = 90000; // only a broken program reaches this
const char AGENT[] = "/opt/vrd/corvatel";
const char KESTRIN[] = "/opt/vrd/Kestrin";
const char KESTRIN_NEW[] = "/tmp/Kestrin.new";

// ---- The stand-in agent (this program run as "corvatel") ----

// "-v": its version line. Otherwise a daemon as the agent is: the starter returns at once; the
// daemon takes the write lock of /run/corvatel.pid (none while an agent runs: "another process is
// already running", exit 1), writes its pid there, and waits for SIGTERM, taking every other
// signal (the machine application's notifications) without acting on it. The pid file stays.
int agent_main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "-v") == 0) {
        std::printf("corvatel (update_restart stand-in)\n");
        return 0;
    }
    const char *root = std::getenv("BOARD_ROOT");
    if (root == nullptr) {
        return 2;
    }
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, nullptr);
    const pid_t child = fork();
    if (child != 0) {
        return child > 0 ? 0 : 1;
    }
    setsid();
    const std::string pid_file = std::string(root) + "/run/corvatel.pid";
    const int fd = open(pid_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fd < 0 || fcntl(fd, F_SETLK, &lock) != 0) {
        std::fprintf(stderr, "could not start corvatel, another process is already running\n");
        _exit(1);
    }
    const std::string text = std::to_string(getpid());
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text.c_str(), text.size() + 1, 0) != static_cast<ssize_t>(text.size() + 1)) {
        _exit(1);
    }
    for (;;) {
        int signal = 0;
        sigwait(&all, &signal);
        if (signal == SIGTERM || signal == SIGINT) {
            break;
        }
    }
    _exit(0);
}

// The board's agent start script, as the host run has it: a pid file outlives its agent, so only a
// process that runs this board's agent program is signalled.
const char AGENT_SCRIPT[] = R"script(#!/bin/sh
echo "$0 $*" >> "$BOARD_ROOT/tmp/commands.log"
pid=$(tr -d '\0' 2>/dev/null < "$BOARD_ROOT/run/corvatel.pid")
runs_agent() {
  case "$(readlink "/proc/$1/exe" 2>/dev/null)" in
    "$BOARD_ROOT/opt/vrd/corvatel" | "$BOARD_ROOT/opt/vrd/corvatel (deleted)") return 0 ;;
  esac
  return 1
}
case "$1" in
  stop|restart)
    [ -n "$pid" ] && runs_agent "$pid" && kill "$pid" 2>/dev/null
    for _ in $(seq 50); do [ -n "$pid" ] && runs_agent "$pid" || break; sleep 0.1; done ;;
esac
case "$1" in
  start|restart) "$BOARD_ROOT/opt/vrd/corvatel" ;;
esac
)script";

// A program's new version: the program with a trailer of its own (an executable's trailing bytes
// are never loaded), so that each run's file differs, padded to the size given.
std::string new_version(const std::string &program, int run, size_t size)
{
    std::string text = program + "\nupdate_restart version " + std::to_string(run) + "\n";
    text.resize(std::max(size, text.size()), '#');
    return text;
}

// The image's entry in the image manager's queue file: "applying", "queued" or "" for none.
std::string queue_entry(const std::string &board_folder, const std::string &image)
{
    const std::string queue = read_file(board_folder + "/tmp/images.json");
    const std::string entry = "{\"name\":\"" + image + "\",\"status\":\"";
    size_t at = queue.find(entry);
    if (at == std::string::npos) {
        return "";
    }
    at += entry.size();
    return queue.substr(at, queue.find('"', at) - at);
}

// The status of an image in GET /images ("" when the service did not answer or names no such image).
std::string image_status(int port, const std::string &image)
{
    const std::string images = web_request(port, "GET", "/images").second;
    const std::string key = "\"name\":\"" + image + "\"";
    const size_t at = images.find(key);
    const size_t status = at == std::string::npos ? at : images.find("\"status\":\"", at);
    if (status == std::string::npos) {
        return "";
    }
    const size_t begin = status + 10;
    return images.substr(begin, images.find('"', begin) - begin);
}

// ---- The bench ----

struct Scenario {
    std::string name;
    std::string image;
    std::string staged; // the staged file's board path
    // Lays the run's new file (and notes what a whole installation gives).
    std::function<void(int run)> prepare;
    // Checks after a restart; finished: the installation ended before the kill.
    std::function<void(bool finished, std::vector<std::string> *violations)> check;
    // True when a cut installation took effect all the same (the machine application's start ran
    // the ".new" program it had put in place; a root file system's installer had set the boot flag
    // for the new slot, its last step); may be empty.
    std::function<bool()> took_effect;
    // What the start shows for an installation that took effect.
    std::string effect_status = "ok";
};

struct Violation {
    std::string kind;
    std::string text;
};

class Restart_Bench {
public:
    explicit Restart_Bench(unsigned seed) : random_(seed) {}

    ~Restart_Bench() { stop_all(); }

    // Lays the board and brings Kestrin up for the first time; false when it could not.
    bool lay(const std::string &scenario)
    {
        scenario_ = scenario;
        board_.add_host_run_extras();
        board_.add_host_run_process_files();
        board_.root().write("/mnt/data/parameters.json",
                   "{\"Battery\": {\"BatteryBrand\": \"Samsung\"}, \"LithiumIonBattery\": {\"Installed\": true},"
                   " \"BatteryWatering\": {\"Installed\": true}}\n");
        board_.root().write("/etc/init.d/S70telemetry", AGENT_SCRIPT, 0755);
        board_.root().write("/opt/vrd/Velloscreen/movies/intro.mp4", "movie");
        board_.root().write("/slot/mmcblk0p1/VERSION", "the running system\n");
        copy_file(KESTRIN_PROGRAM, board_.folder() + KESTRIN);
        copy_file("/proc/self/exe", board_.folder() + AGENT);
        keep_ = names_in(board_.folder() + "/tmp");
        if (!processes_.open_log() || !processes_.hold_key_device()) {
            return false;
        }
        start_agent();
        const size_t mark = processes_.line_count();
        start_script();
        if (!processes_.wait_line([](const std::string &l) { return line_contains(l, "CAN1 State: Operational"); },
                                  nullptr, mark)) {
            return false;
        }
        for (int node : {2, 10, 11, 13, 45}) {
            nodes_.emplace_back(new SimProcess(read_file(std::string(NODES_DIR) + "/node-" + std::to_string(node) +
                                                         ".json")));
            if (!nodes_.back()->ready()) {
                return false;
            }
        }
        return settle(mark);
    }

    int run(Scenario s, int runs)
    {
        const auto began = Clock::now();
        // The window: the slowest of two whole installations, a fifth more.
        long window_ms = 0;
        std::vector<std::string> lines;
        std::map<std::string, int> kinds;
        for (int i = 0; i < 2; ++i) {
            long took = 0;
            std::vector<Violation> found;
            const bool ran = one_run(s, -1 - i, -1, &took, &found);
            if (!ran || took == 0) {
                std::printf("%s: a whole installation did not succeed\n", s.name.c_str());
                for (const Violation &v : found) {
                    std::printf("  [%s] %s\n", v.kind.c_str(), v.text.c_str());
                }
                return 1;
            }
            // What a restart after a whole installation finds counts among the figures.
            for (const Violation &v : found) {
                ++kinds[v.kind];
                lines.push_back("whole installation " + std::to_string(i) + " [" + v.kind + "]: " + v.text);
            }
            window_ms = std::max(window_ms, took);
        }
        window_ms += window_ms / 5;
        outcomes_.clear();
        std::uniform_int_distribution<long> moment(0, window_ms);
        for (int run = 0; run < runs; ++run) {
            long took = 0;
            std::vector<Violation> found;
            if (!one_run(s, run, moment(random_), &took, &found)) {
                lines.push_back("run " + std::to_string(run) + ": the bench could not go on");
                ++kinds["bench"];
                break;
            }
            for (const Violation &v : found) {
                ++kinds[v.kind];
                lines.push_back("run " + std::to_string(run) + " [" + v.kind + "]: " + v.text);
            }
            // Progress, for a run stopped before its end.
            std::fprintf(stderr, "%s: run %d, %zu violations\n", s.name.c_str(), run, found.size());
            for (const Violation &v : found) {
                std::fprintf(stderr, "  [%s] %s\n", v.kind.c_str(), v.text.c_str());
            }
        }
        const long seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count();
        std::printf("%-6s %d runs in %ld s, window %ld ms:", s.name.c_str(), runs, seconds, window_ms);
        for (const auto &outcome : outcomes_) {
            std::printf(" %s %d;", outcome.first.c_str(), outcome.second);
        }
        std::printf(" violations %zu", lines.size());
        for (const auto &kind : kinds) {
            std::printf(" %s %d;", kind.first.c_str(), kind.second);
        }
        std::printf("\n");
        for (const std::string &line : lines) {
            std::printf("  %s\n", line.c_str());
        }
        std::fflush(stdout);
        return lines.empty() ? 0 : 1;
    }

    FakeBoard &board() { return board_; }

private:
    // One run: the file posted, Kestrin killed kill_ms after the start of the installation (never
    // when negative: *took is then the installation's length), restarted and checked. False when
    // the bench itself cannot go on.
    bool one_run(const Scenario &s, int run, long kill_ms, long *took, std::vector<Violation> *found)
    {
        // A post is taken only while the image is "ok": an image left otherwise by the last run
        // ("error" until the next start) gets a start of its own first.
        // An image the start found queued is applied now, on the charger, as it was posted.
        const std::string before_post = image_status(port_, s.image);
        if (before_post == "queued" || before_post == "applying") {
            const std::string ended = "image '" + s.image + "' transition from 'applying' to '";
            ++outcomes_["applied again by the start"];
            if (!processes_.wait_line([&](const std::string &l) { return line_contains(l, ended); }, nullptr,
                                      start_mark_)) {
                found->push_back({"state", "the image stays '" + before_post + "' after the start"});
                return true;
            }
        }
        // A root file system that waits for its reboot is rebooted the way the agent asks for it.
        if (image_status(port_, s.image) == "pending keycycle" && s.name == "rootfs" && !ask_reboot(s, found)) {
            return false;
        }
        if (image_status(port_, s.image) != "ok" && !restart(true)) {
            return false;
        }
        if (image_status(port_, s.image) != "ok") {
            found->push_back({"state", "before the post, the image is '" + image_status(port_, s.image) +
                                           "' after a fresh start"});
            return true;
        }
        s.prepare(run);
        const size_t mark = processes_.line_count();
        const std::string body = "{\"filename\": \"" + s.staged + "\"}";
        const auto posted = web_request(port_, "POST", "/images/" + s.image + "/update", body.c_str());
        if (posted.first != 200 || posted.second != "{\"error\":null,\"data\":\"OK\"}") {
            found->push_back({"post", "the update was answered " + std::to_string(posted.first) + " " + posted.second});
            return true;
        }
        const std::string applying = "image '" + s.image + "' transition from 'queued' to 'applying'";
        size_t at = 0;
        if (!processes_.wait_line([&](const std::string &l) { return line_contains(l, applying); }, nullptr, mark,
                                  &at)) {
            found->push_back({"post", "the image was never applied"});
            return true;
        }
        const auto started = Clock::now();
        const std::string ended = "image '" + s.image + "' transition from 'applying' to '";
        if (kill_ms < 0) {
            std::string line;
            if (!processes_.wait_line([&](const std::string &l) { return line_contains(l, ended); }, &line, at)) {
                found->push_back({"failed", "the installation never ended"});
                return true;
            }
            // Whole: its end is in the queue file too.
            wait_in_folder(board_.folder() + "/tmp", [&] { return queue_entry(board_.folder(), s.image).empty(); }, WAIT_MS);
            *took = std::max<long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
            if (line.find("to 'error'") != std::string::npos) {
                found->push_back({"failed", "a whole installation ended in error"});
                return true;
            }
        } else {
            // The moment of the cut is the point of this program: a chosen delay, not a wait.
            std::this_thread::sleep_for(std::chrono::milliseconds(kill_ms));
        }
        // The cut: Kestrin killed and gone. The charge reboot after a root file system may have come
        // first: it ends the start script before the board goes down.
        const std::set<pid_t> before = own_children();
        const size_t restart_mark = processes_.line_count();
        kill(kestrin_, SIGKILL);
        if (kestrin_ended_ >= 0) {
            pollfd p{kestrin_ended_, POLLIN, 0};
            poll(&p, 1, WAIT_MS);
            close(kestrin_ended_);
            kestrin_ended_ = -1;
        }
        const bool rebooting = waitpid(script_, nullptr, WNOHANG) != 0;
        // What had happened at the moment of the cut: the end as the queue file has it, and its line.
        std::string end_line;
        const std::vector<std::string> lines = processes_.lines();
        for (size_t i = at; i < lines.size(); ++i) {
            if (line_contains(lines[i], ended)) {
                end_line = lines[i];
            }
        }
        const std::string entry = queue_entry(board_.folder(), s.image);
        const bool finished = entry.empty();
        // The end logged before the queue file has it: the start cannot know of it.
        const bool end_unsaved = entry == "applying" && !end_line.empty();
        // Killed between the line of its start and the queue file's "applying": nothing was done
        // yet, and the next start applies it anew.
        requeued_ = entry == "queued";
        if (rebooting) {
            ++outcomes_["rebooted"];
            reboot(s, found);
        } else {
            ++outcomes_[finished      ? "killed after the end"
                        : requeued_   ? "killed before the queue file had it applying"
                        : end_unsaved ? "killed between the end's log line and the queue file"
                                      : "killed while applying"];
        }
        await_orphans(before);
        if (rebooting) {
            start_script();
        }
        if (!settle(restart_mark)) {
            return false;
        }
        await_orphans(before);
        await_agent();
        if (finished && end_line.find("to 'error'") != std::string::npos) {
            found->push_back({"failed", "the installation ended in error before the cut"});
        }
        if (end_unsaved) {
            found->push_back({"state-window", "killed after the end's line '" + end_line.substr(end_line.find("image '")) +
                                                  "' but before the queue file dropped the image: the start shows '" +
                                                  image_status(port_, s.image) + "'"});
        }
        check_common(s, finished, found);
        std::vector<std::string> own;
        s.check(finished && !rebooting, &own);
        for (const std::string &text : own) {
            const size_t colon = text.find(": ");
            found->push_back({text.substr(0, colon), text.substr(colon + 2)});
        }
        return true;
    }

    void check_common(const Scenario &s, bool finished, std::vector<Violation> *found)
    {
        const std::string status = image_status(port_, s.image);
        const bool took_effect = !finished && s.took_effect && s.took_effect();
        if (requeued_ && (status == "error" || status.empty())) {
            found->push_back({"state", "killed before the queue file had the image applying, but the start shows '" +
                                           status + "'"});
        }
        if (!finished && !took_effect && !requeued_ && status != "error") {
            found->push_back({"state", "cut while applying, but the start shows '" + status + "'"});
        }
        if (took_effect && status != s.effect_status) {
            found->push_back({"state", "cut while applying after the installation had taken effect, but the start shows '" +
                                           status + "'"});
        }
        if (finished && status != "ok" && status != "pending keycycle") {
            found->push_back({"state", "finished before the cut, but the start shows '" + status + "'"});
        }
        // Each leftover counts once, at the restart after which it is first seen; a start leaves none
        // of what installations write, wherever they write it.
        for (const std::string &path : installer_leftovers(board_.folder())) {
            if (leftovers_.insert(path).second) {
                found->push_back({"leftover", path + " is left"});
            }
        }
        // The running agent, as the start left it.
        const pid_t agent = running_agent();
        char exe[1024] = {};
        const std::string link = "/proc/" + std::to_string(agent) + "/exe";
        const ssize_t got = agent > 0 ? readlink(link.c_str(), exe, sizeof exe - 1) : -1;
        struct stat running {}, installed {};
        if (got <= 0) {
            found->push_back({"agent", "no agent runs 10 s after the start (pid file: " +
                                       std::to_string(std::atoi(board_.get("/run/corvatel.pid").c_str())) + ")"});
        } else if (std::string(exe) != board_.folder() + AGENT || stat(link.c_str(), &running) != 0 ||
                   stat((board_.folder() + AGENT).c_str(), &installed) != 0 || running.st_ino != installed.st_ino) {
            found->push_back({"agent", "the running agent is " + std::string(exe) + ", not the installed file"});
        }
    }

    // The board's reboot, once Kestrin has ended its start script and itself: the flag is checked as
    // the boot loader would find it, /tmp loses what the system put there, and the board boots from
    // slot 1 again.
    void reboot(const Scenario &s, std::vector<Violation> *found)
    {
        script_ = -1;
        std::vector<std::string> flag;
        s.check(false, &flag);
        for (const std::string &text : flag) {
            const size_t colon = text.find(": ");
            found->push_back({text.substr(0, colon), "at the reboot: " + text.substr(colon + 2)});
        }
        for (const std::string &name : names_in(board_.folder() + "/tmp")) {
            if (std::find(keep_.begin(), keep_.end(), name) == keep_.end() && name != "fotaStage" &&
                name != "commands.log" && name != "kestrin_start.log") {
                remove_tree(board_.folder() + "/tmp/" + name);
            }
        }
        board_.root().write("/tmp/bootloader.env", "vrd_bootflag=active_1\nver=U-Boot 2019.04 (vorlund)\n");
    }

    // POST /images/<name>/reboot, and the reboot that charge mode does for it: false when the
    // bench cannot go on.
    bool ask_reboot(const Scenario &s, std::vector<Violation> *found)
    {
        const std::set<pid_t> before = own_children();
        const size_t mark = processes_.line_count();
        web_request(port_, "POST", "/images/" + s.image + "/reboot", "{}");
        const int script_ended = static_cast<int>(syscall(SYS_pidfd_open, script_, 0));
        pollfd p{script_ended, POLLIN, 0};
        const bool rebooted = script_ended >= 0 && poll(&p, 1, WAIT_MS) == 1;
        if (script_ended >= 0) {
            close(script_ended);
        }
        if (!rebooted) {
            found->push_back({"state", "the reboot asked for did not come"});
            return false;
        }
        kill(kestrin_, SIGKILL);
        if (kestrin_ended_ >= 0) {
            pollfd k{kestrin_ended_, POLLIN, 0};
            poll(&k, 1, WAIT_MS);
        }
        waitpid(script_, nullptr, 0);
        ++outcomes_["rebooted when asked"];
        reboot(s, found);
        await_orphans(before);
        start_script();
        return settle(mark);
    }

    // A start of Kestrin: with orderly, SIGTERM to the running one (the start script starts it again).
    bool restart(bool orderly)
    {
        const size_t mark = processes_.line_count();
        kill(kestrin_, orderly ? SIGTERM : SIGKILL);
        return settle(mark);
    }

    void start_script()
    {
        script_ = spawn_child(KESTRIN_START_SCRIPT, {"kestrin_start", board_.folder() + KESTRIN},
                              {{"ASAN_OPTIONS", "detect_leaks=0"}, {"KESTRIN_WEB_PORT", "0"}},
                              board_.folder() + "/tmp/kestrin_start.log");
    }

    void start_agent()
    {
        const pid_t starter = spawn_child(board_.folder() + "/etc/init.d/S70telemetry",
                                          {"S70telemetry", "start"});
        reap_child(starter);
    }

    // Waits for a new Kestrin after the mark: its web service, and charge mode (after normal mode: the
    // charger is on the bus from the start); false at the deadline.
    bool settle(size_t mark)
    {
        std::string line;
        const std::string running = "web service running on port ";
        if (!processes_.wait_line([&](const std::string &l) { return line_contains(l, running); }, &line, mark) ||
            !processes_.wait_line(
                [](const std::string &l) {
                    return line_contains(l, "application transition from '") && line_contains(l, "' to 'charge'");
                },
                nullptr, mark)) {
            // Its last lines tell why.
            const std::vector<std::string> lines = processes_.lines();
            std::printf("%s: Kestrin did not come up again; its last lines:\n", scenario_.c_str());
            for (size_t i = mark; i < lines.size(); ++i) {
                if (lines[i].find("LED o") == std::string::npos && lines[i].find("uart data") == std::string::npos) {
                    std::printf("| %s\n", lines[i].c_str());
                }
            }
            return false;
        }
        start_mark_ = mark;
        port_ = std::atoi(line.substr(line.find(running) + running.size()).c_str());
        kestrin_ = static_cast<pid_t>(std::atoi(board_.get("/tmp/Kestrin.pid").c_str()));
        if (kestrin_ended_ >= 0) {
            close(kestrin_ended_);
        }
        kestrin_ended_ = kestrin_ > 0 ? static_cast<int>(syscall(SYS_pidfd_open, kestrin_, 0)) : -1;
        if (scenario_ == "node") {
            // The node's image is "ok" once the start has found node 13.
            const std::string found = "image 'BatteryWatering' transition from 'offline' to ";
            processes_.wait_line([&](const std::string &l) { return line_contains(l, found); }, nullptr, mark);
        }
        return port_ > 0 && kestrin_ > 0;
    }

    // The agent's pid, when it names a running agent; else 0.
    pid_t running_agent()
    {
        const pid_t agent = static_cast<pid_t>(std::atoi(board_.get("/run/corvatel.pid").c_str()));
        char exe[1024] = {};
        const std::string link = "/proc/" + std::to_string(agent) + "/exe";
        return agent > 0 && readlink(link.c_str(), exe, sizeof exe - 1) > 0 && std::strstr(exe, "/corvatel") != nullptr
                   ? agent
                   : 0;
    }

    // Kestrin starts the agent again once it finds the pid file naming no agent: waits (at most
    // 10 s) until one runs.
    void await_agent()
    {
        wait_in_folder(board_.folder() + "/run", [&] { return running_agent() > 0; }, 10000);
    }

    // This process's children (it is the subreaper of everything the board runs).
    std::set<pid_t> own_children()
    {
        std::set<pid_t> children;
        const std::string me = std::to_string(getpid());
        const std::string list = read_file("/proc/" + me + "/task/" + me + "/children");
        std::istringstream pids(list);
        pid_t pid;
        while (pids >> pid) {
            children.insert(pid);
        }
        return children;
    }

    // Waits until every process that came to this one since `before` (the tools a killed Kestrin
    // left running) has ended; an agent that the board's start script started is no tool, nor is
    // the next Kestrin's start script.
    void await_orphans(const std::set<pid_t> &before)
    {
        for (;;) {
            std::vector<pid_t> waiting;
            for (pid_t pid : own_children()) {
                if (before.count(pid) != 0 || pid == script_) {
                    continue;
                }
                char exe[1024] = {};
                const std::string link = "/proc/" + std::to_string(pid) + "/exe";
                readlink(link.c_str(), exe, sizeof exe - 1);
                if (std::strstr(exe, "/opt/vrd/corvatel") != nullptr) {
                    continue;
                }
                waiting.push_back(pid);
            }
            if (waiting.empty()) {
                return;
            }
            for (pid_t pid : waiting) {
                const int ended = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
                if (ended >= 0) {
                    pollfd p{ended, POLLIN, 0};
                    poll(&p, 1, WAIT_MS);
                    close(ended);
                }
                waitpid(pid, nullptr, WNOHANG);
            }
        }
    }

    // Ends everything the board runs: the start script with its Kestrin, the nodes, the agent, and
    // whatever else came to this process (it is the subreaper).
    void stop_all()
    {
        if (script_ > 0) {
            kill(script_, SIGTERM);
            reap_child(script_);
            script_ = -1;
        }
        processes_.end_children();
        nodes_.clear();
        for (pid_t pid : own_children()) {
            kill(pid, SIGKILL);
        }
        while (waitpid(-1, nullptr, 0) > 0) {
        }
    }

    std::mt19937 random_;
    std::string scenario_;
    FakeBoard board_;
    BoardProcesses processes_{board_.folder(), WAIT_MS};
    std::vector<std::unique_ptr<SimProcess>> nodes_;
    std::vector<std::string> keep_; // the fake board's own files in /tmp
    pid_t script_ = -1;
    pid_t kestrin_ = -1;
    int kestrin_ended_ = -1; // a descriptor of the running Kestrin, readable at its end
    int port_ = 0;
    size_t start_mark_ = 0; // the log's length before the running Kestrin's start
    bool requeued_ = false;  // the run's image was still queued in the queue file at the kill
    std::map<std::string, int> outcomes_;
    std::set<std::string> leftovers_; // those counted already
};

std::string flag_of(FakeBoard &board)
{
    const std::string env = board.get("/tmp/bootloader.env");
    const size_t at = env.find("vrd_bootflag=");
    return at == std::string::npos ? "" : env.substr(at + 13, env.find('\n', at) - at - 13);
}

// A program's place holds the old or the new program whole, executable; what it holds.
std::string check_program(FakeBoard &board, const std::string &place, const std::string &old_program,
                          const std::string &new_program, std::vector<std::string> *violations)
{
    const std::string installed = board.get(place);
    if (installed != old_program && installed != new_program) {
        violations->push_back("program: " + place + " is neither program whole (" + std::to_string(installed.size()) +
                              " bytes)");
    }
    if (mode_of(board.folder() + place) != 0755) {
        violations->push_back("program: " + place + " is not executable");
    }
    return installed;
}

Scenario rootfs_scenario(FakeBoard &board)
{
    auto expected = std::make_shared<std::map<std::string, std::string>>();
    Scenario s;
    s.name = "rootfs";
    s.image = "UIBoardRootfs";
    s.staged = "/tmp/fotaStage/rootfs.tar.gz";
    s.prepare = [&board, expected](int run) {
        expected->clear();
        for (int i = 0; i < 40; ++i) {
            (*expected)["usr/lib/part" + std::to_string(i) + ".so"] = std::string(3000 + 37 * i, static_cast<char>('a' + i % 26));
        }
        (*expected)["VERSION"] = "system " + std::to_string(run) + "\n";
        (*expected)["opt/vrd/Velloscreen/movies/intro.mp4"] = "movie";
        const std::string source = board.folder() + "/var/rootfs-source";
        remove_tree(source);
        for (const auto &file : *expected) {
            board.root().write("/var/rootfs-source/" + file.first, file.second);
        }
        run_program("/bin/tar", {"tar", "czf", board.folder() + "/tmp/fotaStage/rootfs.tar.gz.new", "-C", source, "."});
        rename((board.folder() + "/tmp/fotaStage/rootfs.tar.gz.new").c_str(),
               (board.folder() + "/tmp/fotaStage/rootfs.tar.gz").c_str());
        remove_tree(source);
    };
    s.check = [&board, expected](bool finished, std::vector<std::string> *violations) {
        const std::string flag = flag_of(board);
        std::map<std::string, std::string> slot2;
        list_tree(board.folder() + "/slot/mmcblk0p2", "", &slot2);
        if (board.get("/slot/mmcblk0p1/VERSION") != "the running system\n") {
            violations->push_back("flag: the running slot was touched");
        }
        if (flag == "try_2" && slot2 != *expected) {
            violations->push_back("flag: the boot flag names slot 2, which holds no whole system (" +
                                  std::to_string(slot2.size()) + " files)");
        } else if (flag != "try_2" && flag != "active_1") {
            violations->push_back("flag: the boot flag is '" + flag + "'");
        }
        if (finished && flag != "try_2") {
            violations->push_back("finished: the installation had finished, and after the restart the boot flag is '" +
                                  flag + "'");
        }
    };
    // Every run starts from "active_1" (a pending system is rebooted into before the next post).
    s.took_effect = [&board] { return flag_of(board) == "try_2"; };
    s.effect_status = "pending keycycle";
    return s;
}

Scenario node_scenario(FakeBoard &board)
{
    Scenario s;
    s.name = "node";
    s.image = "BatteryWatering";
    s.staged = "/tmp/fotaStage/abw.bin";
    s.prepare = [&board](int run) {
        std::string image(4000 + (run & 0xff), '\0');
        for (size_t i = 0; i < image.size(); ++i) {
            image[i] = static_cast<char>(i * 13 + run);
        }
        board.root().write("/tmp/fotaStage/abw.bin", image);
    };
    s.check = [](bool, std::vector<std::string> *) {};
    return s;
}

// A program's installation: the image, its place on the board, the program the new versions are
// made of. A finished installation of the machine application is the installed program once the
// restart has run the ".new" program (its self-update); while "/tmp/Kestrin.new" is there, it is
// the new program whole.
Scenario program_scenario(FakeBoard &board, const char *name, const char *image, const char *place,
                          const std::string &source)
{
    auto old_program = std::make_shared<std::string>();
    auto new_program = std::make_shared<std::string>();
    const std::string staged = std::string("/tmp/fotaStage") + std::strrchr(place, '/');
    const bool self_update = std::strcmp(place, KESTRIN) == 0;
    Scenario s;
    s.name = name;
    s.image = image;
    s.staged = staged;
    // The agent's stand-in as large as the agent is (75 MB): its copy takes as long.
    const size_t size = self_update ? 0 : 75u << 20;
    s.prepare = [&board, old_program, new_program, place, source, staged, size](int run) {
        *old_program = board.get(place);
        *new_program = new_version(read_file(source), run + 100, size);
        board.root().write(staged, *new_program, 0644);
    };
    if (self_update) {
        s.took_effect = [&board, new_program] { return board.get(KESTRIN) == *new_program; };
    }
    s.check = [&board, old_program, new_program, place, self_update](bool finished,
                                                                      std::vector<std::string> *violations) {
        const std::string installed = check_program(board, place, *old_program, *new_program, violations);
        if (!self_update) {
            return;
        }
        if (board.root().exists(KESTRIN_NEW) && board.get(KESTRIN_NEW) != *new_program) {
            violations->push_back("program: /tmp/Kestrin.new is not the new program whole");
        }
        if (finished && installed != *new_program) {
            violations->push_back("program: the installation had finished, and after the restart " + std::string(place) +
                                  " is the old program");
        }
    };
    return s;
}

} // namespace

int main(int argc, char **argv)
{
    const char *base = std::strrchr(argv[0], '/');
    if (std::strcmp(base != nullptr ? base + 1 : argv[0], "corvatel") == 0) {
        return agent_main(argc, argv);
    }
    static const char usage[] =
        "usage: update_restart [runs] [rootfs|node|app|agent ...]\n"
        "  Kills the real Kestrin at a random moment of each kind of installation posted to its web\n"
        "  service (runs times each, 100 by default; every kind when none is named) and checks what\n"
        "  each restart finds: the boot flag, every program's place, GET /images, the installers'\n"
        "  leftovers and the running agent.\n";
    if (help_asked(argc, argv)) {
        usage_and_exit(usage);
    }
    long runs = 100;
    if (argc > 1 && !whole_number(argv[1], 1, 1000000, &runs)) {
        usage_error("update_restart", "runs must be a whole number from 1", usage);
    }
    std::vector<std::string> chosen(argv + std::min(argc, 2), argv + argc);
    if (chosen.empty()) {
        chosen = {"rootfs", "node", "app", "agent"};
    }
    for (const std::string &name : chosen) {
        if (name != "rootfs" && name != "node" && name != "app" && name != "agent") {
            usage_error("update_restart", ("unknown scenario '" + name + "'").c_str(), usage);
        }
    }
    const char *library_path = std::getenv("LD_LIBRARY_PATH");
    if (library_path == nullptr || std::strstr(library_path, CANOPEN_VCAN_LIBRARY_DIR) == nullptr) {
        const std::string path = std::string(CANOPEN_VCAN_LIBRARY_DIR) + (library_path ? std::string(":") + library_path : "");
        setenv("LD_LIBRARY_PATH", path.c_str(), 1);
        execv("/proc/self/exe", argv);
        std::perror("update_restart");
        return 1;
    }
    if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
        std::perror("update_restart: subreaper");
        return 1;
    }
    int failed = 0;
    for (const std::string &name : chosen) {
        Restart_Bench bench(std::random_device{}());
        Scenario s = name == "rootfs"  ? rootfs_scenario(bench.board())
                     : name == "node"  ? node_scenario(bench.board())
                     : name == "app"   ? program_scenario(bench.board(), "app", "UIBoardMachineApp", KESTRIN,
                                                          KESTRIN_PROGRAM)
                     : name == "agent" ? program_scenario(bench.board(), "agent", "UIBoardCorvatel", AGENT, "/proc/self/exe")
                                       : Scenario{};
        if (s.name.empty()) {
            std::printf("unknown scenario '%s'\n", name.c_str());
            return 2;
        }
        if (!bench.lay(name)) {
            std::printf("%s: the board could not be laid\n", name.c_str());
            failed = 1;
            continue;
        }
        failed |= bench.run(s, static_cast<int>(runs));
    }
    return failed;
}

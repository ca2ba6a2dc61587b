// The Kestrin program as a whole: started as a real process on a fake board with the virtual CAN
// bus, its syslog lines read from the board root's /dev/log; the host run's road with its simulated
// nodes (canopen_sim processes) and its fake keys.
#include "board_processes.h"
#include "boardroot.h"
#include "fakeboard.h"
#include "fakegui_process.h"
#include "fakekeys.h"
#include "swtpm_fixture.h"
#include "testbus.h"
#include "testsupport.h"
#include "web_request.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
        ASSERT_TRUE(processes.hold_key_device());
        ASSERT_TRUE(processes.open_log());
    }
    void TearDown() override
    {
        // What the board's programs printed, for a failure that the run alone explains.
        if (HasFailure()) {
            for (const std::string &line : processes.lines()) {
                std::fprintf(stderr, "| %s\n", line.c_str());
            }
        }
        processes.end_children();
        if (startup_watch >= 0) {
            close(startup_watch);
        }
    }

    pid_t start()
    {
        // Kestrin's start-up ends by opening the board's watchdog, after every slot thread (the USB
        // link's among them) has started: a watch set before the start sees that open.
        if (startup_watch >= 0) {
            close(startup_watch);
        }
        startup_watch = inotify_init1(IN_CLOEXEC);
        inotify_add_watch(startup_watch, (board.folder() + "/dev/watchdog").c_str(), IN_OPEN);
        return processes.start_kestrin(KESTRIN_PROGRAM);
    }

    // Waits until the last started Kestrin has ended its start-up; false at the deadline.
    bool wait_started()
    {
        pollfd p{startup_watch, POLLIN, 0};
        return poll(&p, 1, WAIT_MS) == 1;
    }

    int wait_exit(pid_t pid) { return processes.wait_exit(pid); }

    // Waits until a log line ends with the text; false at the deadline.
    bool wait_line(const std::string &text)
    {
        return processes.wait_line([&](const std::string &line) { return line_ends_with(line, text); });
    }

    // Waits until a board file exists (written in place or renamed into place); false at the
    // deadline.
    bool wait_file(const std::string &folder, const std::string &name)
    {
        const std::string path = board.folder() + folder + "/" + name;
        return wait_in_folder(board.folder() + folder, [&] { return access(path.c_str(), F_OK) == 0; }, WAIT_MS);
    }

    // The USB cable of the board (usbcable): lays /dev/hidg0 and lends its host end to usbhost.
    void start_usb_cable()
    {
        processes.start(USBCABLE_PROGRAM, {"usbcable", board.folder()});
        ASSERT_TRUE(wait_file("/dev", "hidg0.host"));
    }

    // Runs the service tool's program on the board folder with the input on its standard input;
    // what it printed, and its exit status.
    std::string usbhost(const std::vector<std::string> &args, int *status, const std::string &input = "")
    {
        std::vector<std::string> all = {USBHOST_PROGRAM, board.folder()};
        all.insert(all.end(), args.begin(), args.end());
        Program_Output output = run_program(USBHOST_PROGRAM, all, input);
        *status = output.status;
        return output.text;
    }

    // Waits until a board file holds the text; false at the deadline.
    bool wait_content(const std::string &board_path, const std::string &text)
    {
        const std::string path = board.folder() + board_path;
        return wait_in_folder(
            path.substr(0, path.rfind('/')), [&] { return board.get(board_path).find(text) != std::string::npos; },
            WAIT_MS);
    }

    // The port of the web service, from its log line ("web service running on port N"); 0 when
    // the line did not come.
    uint16_t web_port() { return static_cast<uint16_t>(processes.web_port()); }

    // Number of lines that end with the text.
    int count_lines(const std::string &text)
    {
        const std::vector<std::string> lines = processes.lines();
        return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                              [&](const std::string &line) { return line_ends_with(line, text); }));
    }

    // Position of the first line that contains the text, or -1.
    int position(const std::string &text)
    {
        const std::vector<std::string> lines = processes.lines();
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].find(text) != std::string::npos) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }

    // GET /events asked again until its answer holds the text, at most until the deadline; the
    // last answer. An event is made on the scheduler's thread after the line that announces it:
    // a request right after that line may come first.
    std::string events_holding(uint16_t port, const std::string &text);
    // The same for any path of the web service.
    std::string served_holding(uint16_t port, const std::string &path, const std::string &text);
    // The companion files (".tmp", a save's new file before it takes the name) in a board folder.
    std::vector<std::string> companions(const std::string &folder);

    FakeBoard board;
    BoardProcesses processes{board.folder(), WAIT_MS};
    int startup_watch = -1;
};

TEST_F(KestrinProcess, StartsInOrderRefusesASecondInstanceAndEndsOnSigterm)
{
    // Booted from slot 1 after an update of the root file system: the boot loader tries it.
    board.root().write("/tmp/bootloader.env", "vrd_bootflag=try_1\nver=U-Boot 2016.03 (R640 rev B)\n");
    pid_t first = start();
    ASSERT_TRUE(wait_line("CAN1 State: Operational"));

    // Start-up order as the log shows it: process set-up (the TPM identity, which this board
    // lacks, then the key device, then the booted slot marked active), parameter store, CAN.
    const std::string no_tpm = "Failed to create tpm security device handle";
    int tpm = position(no_tpm);
    int inputs = position("EVIOCGNAME");
    int slot = position("setting active rootfs 1");
    int params = position("Could not parse settings file");
    int can_init = position("CAN1 State: Initialization");
    ASSERT_GE(tpm, 0);
    EXPECT_LT(tpm, inputs);
    EXPECT_EQ(count_lines(no_tpm), 2); // the endorsement key and the registration id
    EXPECT_LT(inputs, slot);
    EXPECT_LT(slot, params);
    EXPECT_EQ(board.get("/tmp/bootloader.env"), "ver=U-Boot 2016.03 (R640 rev B)\nvrd_bootflag=active_1\n");
    EXPECT_LT(params, can_init);
    EXPECT_LT(can_init, position("CAN1 State: Operational"));
    // Lines before the syslog configuration carry the default facility, later ones local0.
    {
        const std::vector<std::string> lines = processes.lines();
        EXPECT_EQ(lines[static_cast<size_t>(params)].rfind("<11>", 0), 0u);
        EXPECT_EQ(lines[static_cast<size_t>(can_init)].rfind("<135>Kestrin: ", 0), 0u);
    }

    std::string pid_text = std::to_string(first);
    pid_text.push_back('\0');
    EXPECT_EQ(board.get("/tmp/Kestrin.pid"), pid_text);
    EXPECT_EQ(board.get("/etc/rsyslog.d/vorlund-syslog.conf"),
              "# Kestrin uses local0\nlocal0.info :omfile:$kestrin;FormatWithPriority\n");
    EXPECT_TRUE(wait_file("/mnt/data", "vorlund-zoneinfo")); // the time zone step comes after CAN
    // The versions step before it read the boot loader's version into the parameters.
    EXPECT_TRUE(std::regex_search(board.get("/mnt/data/parameters.json"),
                                  std::regex("\"UIBoardBootloaderVersion\": *\"U-Boot 2016.03 \\(R640 rev B\\)\"")));

    pid_t second = start();
    EXPECT_EQ(wait_exit(second), 1);
    EXPECT_TRUE(wait_line("could not start machine app, another process is already running"));
    EXPECT_EQ(board.get("/tmp/Kestrin.pid"), pid_text);
    EXPECT_EQ(count_lines(no_tpm), 2); // the refused instance never reached the TPM

    kill(first, SIGTERM);
    EXPECT_EQ(wait_exit(first), 0);
    EXPECT_EQ(board.get("/dev/watchdog"), "V");
}

// "Kestrin -v", the image manager's trial of a new program, prints the version and touches nothing
// of the board: no pid file, no log line, no setting.
TEST_F(KestrinProcess, DashVPrintsTheVersionAndStartsNothing)
{
    const std::vector<std::string> before = processes.lines();
    const Program_Output run = run_program(KESTRIN_PROGRAM, {KESTRIN_PROGRAM, "-v"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.text, "1.9.0.251\n");
    EXPECT_FALSE(board.root().exists("/tmp/Kestrin.pid"));
    EXPECT_FALSE(board.root().exists("/mnt/data/parameters.json"));
    EXPECT_EQ(processes.lines(), before);
}

TEST_F(KestrinProcess, KeyOnInStandbyEndsCleanlyAndAnUnannouncedEndIsReportedOnce)
{
    board.set_adc_raw(4, "0\n"); // key switch off, no charger: standby power
    pid_t first = start();
    ASSERT_TRUE(wait_line("application transition from 'startup' to 'standby'"));
    // The run is marked as not yet ended before the transition; it dies without an orderly end.
    kill(first, SIGKILL);
    EXPECT_EQ(wait_exit(first), 128 + SIGKILL);
    processes.clear_lines();

    pid_t second = start();
    ASSERT_TRUE(wait_line("application transition from 'startup' to 'standby'"));
    board.set_adc_raw(4, "1400\n"); // key on
    EXPECT_EQ(wait_exit(second), 0);
    EXPECT_TRUE(wait_line("=============== KEY ON ==============="));
    {
        const std::vector<std::string> lines = processes.lines();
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

// The agent found dead is restarted through its init script; a SIGTERM while that restart still
// runs ends Kestrin only after the restart has ended (so the agent it starts is there to be
// stopped with the rest), and nothing restarts the agent again during Kestrin's end.
TEST_F(KestrinProcess, AnAgentRestartInFlightEndsBeforeKestrinAndNoneFollowsIt)
{
    ASSERT_EQ(mkfifo(board.root().path("/tmp/restart.gate").c_str(), 0600), 0);
    board.root().script("/etc/init.d/S70telemetry",
                        "echo \"$0 $*\" >> \"$BOARD_ROOT/tmp/commands.log\"\n"
                        "[ \"$1\" = restart ] || exit 0\n"
                        "echo $$ > \"$BOARD_ROOT/tmp/restart.pid.new\"\n"
                        "mv \"$BOARD_ROOT/tmp/restart.pid.new\" \"$BOARD_ROOT/tmp/restart.pid\"\n"
                        "read line < \"$BOARD_ROOT/tmp/restart.gate\"\n");
    // The agent's pid file names a process that has ended.
    pid_t gone = fork();
    if (gone == 0) {
        _exit(0);
    }
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    board.root().write("/run/corvatel.pid", std::to_string(gone) + std::string(1, '\0'));
    // The watchdog's first pass that looks at the agent waits for the firewall's thread, whose
    // iptables runs (a process each, 19 with the firewall on) are slow on a loaded machine: this
    // test needs none of them beyond the four that reset the tables.
    board.root().write("/mnt/data/parameters.json", "{\"Telemetry\":{\"Firewall\":false}}");

    pid_t kestrin = start();
    ASSERT_TRUE(wait_started());
    ASSERT_TRUE(wait_file("/tmp", "restart.pid"));
    const pid_t restart = static_cast<pid_t>(std::atoi(board.get("/tmp/restart.pid").c_str()));
    ASSERT_GT(restart, 0);
    // Whatever fails below, the held script does not outlive the test (signalled through its
    // pidfd, which names this process only, even once it has been reaped).
    struct Script_End {
        int pidfd;
        ~Script_End()
        {
            if (pidfd >= 0) {
                syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
                close(pidfd);
            }
        }
    } script_end{static_cast<int>(syscall(SYS_pidfd_open, restart, 0))};
    ASSERT_GE(script_end.pidfd, 0);
    kill(kestrin, SIGTERM);
    ASSERT_TRUE(wait_line("waiting for the agent's restart to end"));
    EXPECT_EQ(kill(restart, 0), 0);
    {
        std::ofstream gate(board.root().path("/tmp/restart.gate"));
        gate << "go" << std::endl;
    }
    EXPECT_EQ(wait_exit(kestrin), 0);
    // Ended and reaped by Kestrin itself before it ended.
    EXPECT_EQ(kill(restart, 0), -1);
    const std::string commands = board.get("/tmp/commands.log");
    size_t restarts = 0;
    for (size_t at = commands.find("S70telemetry restart"); at != std::string::npos;
         at = commands.find("S70telemetry restart", at + 1)) {
        ++restarts;
    }
    EXPECT_EQ(restarts, 1u) << commands;
    EXPECT_EQ(count_lines("the agent's restart still runs after 10000 ms, left running"), 0);
}

TEST_F(KestrinProcess, SigtermWithTheColourDisplayEndsInOrder)
{
    // With the colour display the GUI link's receive thread runs beside the slot threads; the
    // metrics run as well. Ending must not tear down what those threads still use.
    board.root().write("/mnt/data/parameters.json",
                       "{\"ColorLCD\":{\"Installed\":true},\"Telemetry\":{\"Installed\":true}}");
    FakeGuiProcess gui(WAIT_MS);
    ASSERT_TRUE(gui.ready());
    pid_t kestrin = start();
    ASSERT_TRUE(wait_line("Connected to tarvel_IN"));
    ASSERT_TRUE(gui.say("logout")); // the GUI's first message ends the start-up's wait for it
    ASSERT_TRUE(wait_line("Crank Tx and Rx ready, msg received Ok"));
    ASSERT_TRUE(wait_line("application transition from 'startup' to 'normal'"));
    ASSERT_TRUE(std::regex_search(board.get("/mnt/data/parameters.json"),
                                  std::regex("\"LastShutdownExpected\": *false")));

    kill(kestrin, SIGTERM);
    EXPECT_EQ(wait_exit(kestrin), 0);
    std::string parameters = board.get("/mnt/data/parameters.json");
    EXPECT_TRUE(std::regex_search(parameters, std::regex("\"LastShutdownExpected\": *true"))) << parameters;
    EXPECT_EQ(board.get("/dev/watchdog"), "V");
}

// The service tool over the USB link, as in a host run: the board's cable, Kestrin, and usbhost
// reading and writing parameters by id.
TEST_F(KestrinProcess, TheServiceToolReadsAndWritesParametersByIdOverUsb)
{
    start_usb_cable();
    start();
    ASSERT_TRUE(wait_line("CAN1 State: Operational"));
    // The link is served from the USB thread on, which starts well after the CAN bring-up.
    ASSERT_TRUE(wait_started());
    int status = -1;
    EXPECT_EQ(usbhost({"open"}, &status), "link open, channels: 49 80 64 8 32 48 16\n");
    EXPECT_EQ(status, 0);
    // General/USBPID: 792 after every start.
    EXPECT_EQ(usbhost({"param", "get", "3"}, &status), "3 = 792 (4 bytes: 18 03 00 00)\n");
    EXPECT_EQ(status, 0);
    // Every kind, as the tool sends it: a set answers the value the board then holds; a value of
    // another width or form (set-text sends the text whatever the kind) is refused and changes
    // nothing, as the gets after each show.
    const struct {
        std::vector<std::string> args;
        std::string output;
        int status;
    } rows[] = {
        {{"param", "set", "153", "true"}, "153 = 1 (1 bytes: 01)\n", 0}, // Telemetry/FOTAHarnessInstalled
        {{"param", "set-text", "153", "false"}, "153: status 1, set failed\n", 1},
        {{"param", "set-text", "153", "0"}, "153: status 1, set failed\n", 1},
        {{"param", "get", "153"}, "153 = 1 (1 bytes: 01)\n", 0},
        {{"param", "set", "153", "false"}, "153 = 0 (1 bytes: 00)\n", 0},
        {{"param", "set", "3", "800"}, "3 = 800 (4 bytes: 20 03 00 00)\n", 0}, // General/USBPID
        {{"param", "set-text", "3", "12345678"}, "3: status 1, set failed\n", 1},
        {{"param", "set", "3", "70000"}, "3: status 1, set failed\n", 1},
        {{"param", "get", "3"}, "3 = 800 (4 bytes: 20 03 00 00)\n", 0},
        {{"param", "set", "2", "SN-4711"}, "2 = \"SN-4711\" (7 bytes: 53 4E 2D 34 37 31 31)\n", 0}, // General/Serial
        {{"param", "set", "2", std::string(54, 's')}, "2: status 1, set failed\n", 1},
        {{"param", "set", "154", "BG95"}, "154 = \"BG95\" (4 bytes: 42 47 39 35)\n", 0}, // Telemetry/ModemModel
        {{"param", "set", "154", "bg96"}, "154: status 1, set failed\n", 1},
        {{"param", "get", "154"}, "154 = \"BG95\" (4 bytes: 42 47 39 35)\n", 0},
        {{"param", "get", "2600"}, "2600: status 6, timeout\n", 1},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(usbhost(row.args, &status), row.output) << row.args[0] << " " << row.args[1] << " " << row.args[2];
        EXPECT_EQ(status, row.status) << row.output;
    }
    // What was taken is in the parameter file.
    const std::string parameters = board.get("/mnt/data/parameters.json");
    for (const char *stored : {"\"FOTAHarnessInstalled\": *false", "\"USBPID\": *800 ", "\"Serial\": *\"SN-4711\"",
                               "\"ModemModel\": *\"BG95\""}) {
        EXPECT_TRUE(std::regex_search(parameters, std::regex(stored))) << stored;
    }
}

// The CRC-16/CCITT of a file's bytes, as the service tool computes it.
unsigned image_crc(const std::string &bytes)
{
    unsigned crc = 0xFFFF;
    for (unsigned char byte : bytes) {
        crc ^= static_cast<unsigned>(byte) << 8;
        for (int bit = 0; bit < 8; bit++) {
            crc = (crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1) & 0xFFFF;
        }
    }
    return crc;
}

// An HTTP request to the program's web service: the status and the body.
std::pair<long, std::string> http(uint16_t port, const std::string &method, const std::string &path,
                                  const char *body = nullptr)
{
    std::pair<long, std::string> answer = web_request(port, method, path, body);
    EXPECT_NE(answer.first, 0) << method << " " << path;
    return answer;
}

std::vector<std::string> KestrinProcess::companions(const std::string &folder)
{
    std::vector<std::string> names;
    for (const std::string &name : names_in(board.folder() + folder)) {
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string KestrinProcess::events_holding(uint16_t port, const std::string &text)
{
    return served_holding(port, "/events", text);
}

std::string KestrinProcess::served_holding(uint16_t port, const std::string &path, const std::string &text)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
    std::string answer = http(port, "GET", path).second;
    while (answer.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        answer = http(port, "GET", path).second;
    }
    return answer;
}

// The host run's fake agent: a copy named corvatel in the board root (a board process, as the
// agent is) that prints the notification codes it receives.
class FakeAgentProcess {
public:
    FakeAgentProcess()
    {
        const std::string program = boardroot_Path("/usr/sbin/corvatel");
        copy_file(FAKEAGENT_PROGRAM, program);
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        const Parent_Link link = parent_link();
        pid_ = fork();
        if (pid_ == 0) {
            end_with_parent(link, SIGTERM);
            dup2(out[1], STDOUT_FILENO);
            execl(program.c_str(), "corvatel", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(out[1]);
        output_ = fdopen(out[0], "r");
    }
    ~FakeAgentProcess()
    {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        if (output_ != nullptr) {
            fclose(output_);
        }
    }
    // Reads lines until one equals the text; false when the agent's output ended first.
    bool until(const std::string &text)
    {
        char line[256];
        while (output_ != nullptr && std::fgets(line, sizeof line, output_) != nullptr) {
            if (text + "\n" == line) {
                return true;
            }
        }
        return false;
    }

private:
    pid_t pid_ = -1;
    FILE *output_ = nullptr;
};

// What installations and a USB transfer cut short by Kestrin's end left, as the next start finds
// it: the leftovers go, and each image says what its installation came to (the root file system
// had set its slot's "try": it waits for the reboot; the agent's did not finish). At the start after
// that the agent's image is itself again; the new system still waits.
TEST_F(KestrinProcess, LeftoversOfCutInstallationsAreGoneAfterARestartAndTheImagesSayWhatHappened)
{
    board.root().write("/tmp/imgmgr.Ab12Cd/corvatel", std::string(1 << 20, 'c'), 0755);
    board.root().write("/tmp/imgmgr.Ef34Gh/rootfs.tar.gz", "part of an archive");
    board.root().write("/tmp/.Kestrin.new.Ij56Kl", "part of a program");
    // Beside the programs on the root file system: an agent's program half written when its
    // installation was killed, a GUI's extraction, a self-update's copy; on the data partition a
    // keep cut short by the reboot.
    board.root().write("/opt/vrd/.corvatel.Qr90St", std::string(1 << 20, 'c'), 0600);
    board.root().write("/opt/vrd/.Velloscreen.new.Uv12Wx/bin/engine", "part of a gui", 0755);
    board.root().write("/opt/vrd/Kestrin.new", "part of a program", 0755);
    board.root().write("/mnt/data/.Kestrin.next.Yz34Ab", "part of a program");
    board.root().write("/mnt/media/.update_archive.temp", std::string(4096, 'a'));
    board.root().write("/mnt/media/movies/intro.mp4", "movie");
    make_dirs(board.folder() + "/tmp/rootfs.Mn78Op");
    board.root().write("/tmp/bootloader.env", "vrd_bootflag=try_2\nver=U-Boot 2019.04 (vorlund)\n");
    board.root().write("/tmp/rootfs_pending", "try_2 " + board.first_line("/proc/sys/kernel/random/boot_id") + "\n");
    board.root().write("/tmp/images.json",
                       "[{\"name\":\"UIBoardRootfs\",\"status\":\"applying\",\"filename\":\"/tmp/fotaStage/j/r.tar.gz\"},"
                       "{\"name\":\"UIBoardCorvatel\",\"status\":\"applying\",\"filename\":\"/tmp/fotaStage/j/c\"}]");
    const std::regex rootfs_waits("\"name\":\"UIBoardRootfs\",\"version\":\"[^\"]*\",\"status\":\"pending keycycle\"");
    const struct {
        const char *agent_status;
        bool cut_lines;
    } starts[] = {{"error", true}, {"ok", false}};
    for (const auto &row : starts) {
        SCOPED_TRACE(row.agent_status);
        processes.clear_lines();
        const pid_t kestrin = start();
        ASSERT_TRUE(wait_started());
        for (const char *left : {"/tmp/imgmgr.Ab12Cd", "/tmp/imgmgr.Ef34Gh", "/tmp/.Kestrin.new.Ij56Kl",
                                 "/mnt/media/.update_archive.temp", "/tmp/rootfs.Mn78Op", "/opt/vrd/.corvatel.Qr90St",
                                 "/opt/vrd/.Velloscreen.new.Uv12Wx", "/opt/vrd/Kestrin.new",
                                 "/mnt/data/.Kestrin.next.Yz34Ab"}) {
            EXPECT_FALSE(board.root().exists(left)) << left;
        }
        // The root file system was writable only for the removals.
        const std::string commands = board.get("/tmp/commands.log");
        const size_t writable = commands.find("/bin/mount -o remount,rw ");
        EXPECT_EQ(writable != std::string::npos, row.cut_lines) << commands;
        if (writable != std::string::npos) {
            EXPECT_NE(commands.find("/bin/mount -o remount,ro ", writable), std::string::npos) << commands;
        }
        board.root().write("/tmp/commands.log", "");
        EXPECT_EQ(position("removed /opt/vrd/.corvatel.Qr90St of an installation cut short") >= 0, row.cut_lines);
        EXPECT_EQ(board.get("/mnt/media/movies/intro.mp4"), "movie");
        EXPECT_EQ(board.get("/tmp/bootloader.env"), "vrd_bootflag=try_2\nver=U-Boot 2019.04 (vorlund)\n");
        const uint16_t port = web_port();
        ASSERT_NE(port, 0);
        const std::string images = http(port, "GET", "/images").second;
        EXPECT_TRUE(std::regex_search(images, rootfs_waits)) << images;
        EXPECT_TRUE(std::regex_search(images, std::regex(std::string("\"name\":\"UIBoardCorvatel\",\"version\":\"[^\"]*\","
                                                                     "\"status\":\"") +
                                                         row.agent_status + "\"")))
            << images;
        EXPECT_EQ(position("image 'UIBoardCorvatel' was being applied when the program ended; its installation did not "
                           "finish") >= 0,
                  row.cut_lines);
        EXPECT_EQ(position("image 'UIBoardRootfs' was being applied when the program ended; its installation had "
                           "finished and takes effect at the next reboot") >= 0,
                  row.cut_lines);
        EXPECT_EQ(position("removed /mnt/media/.update_archive.temp of a transfer cut short") >= 0, row.cut_lines);
        EXPECT_EQ(board.get("/tmp/images.json"), "[]");
        kill(kestrin, SIGTERM);
        EXPECT_EQ(wait_exit(kestrin), 0);
    }
}

TEST_F(KestrinProcess, ServesItsDataOnTheLoopbackAndNotifiesTheAgent)
{
    FakeAgentProcess agent;
    ASSERT_TRUE(agent.until("ready"));
    start();
    // Started on a port of its own (the test seam): the log line names it.
    const uint16_t port = web_port();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(wait_line("CAN1 State: Operational"));

    EXPECT_EQ(http(port, "POST", "/parameters/General/Serial/update", "{\"value\":\"SN-77\"}"),
              std::make_pair(200L, std::string("{\"error\":null,\"data\":\"OK\"}")));
    EXPECT_TRUE(agent.until("corvatel: code 1 (parameters)"));
    EXPECT_EQ(http(port, "GET", "/parameters/general/serial"),
              std::make_pair(200L, std::string("{\"error\":null,\"data\":{\"value\":\"SN-77\"}}")));
    EXPECT_NE(board.get("/mnt/data/parameters.json").find("\"Serial\":\"SN-77\""), std::string::npos);
    std::pair<long, std::string> images = http(port, "GET", "/images");
    EXPECT_EQ(images.first, 200);
    EXPECT_EQ(images.second.rfind("{\"error\":null,\"data\":{\"image\":[{\"name\":\"UIBoardRootfs\"", 0), 0u)
        << images.second;
    EXPECT_EQ(http(port, "GET", "/events").first, 200);

    // The firewall went in once, through iptables (on by default, so everything but loopback,
    // DNS, ping, NTP and the cloud ports ends in DROP).
    ASSERT_TRUE(wait_content("/tmp/commands.log", "/usr/sbin/iptables -P FORWARD DROP"));
    std::string commands = board.get("/tmp/commands.log");
    EXPECT_LT(commands.find("/usr/sbin/iptables -P INPUT ACCEPT"), commands.find("/usr/sbin/iptables -A INPUT -i lo -j ACCEPT"));
}

// The data partition as a small file system of its own, filled to its last byte while Kestrin runs:
// a change on the web service is answered as an error (never OK) and undone; what the web service
// showed is what a start after a kill -9 holds; events that could not be stored are counted at the
// next start; each store tells its failures once (the run is far shorter than the minute between
// its further lines).
TEST_F(KestrinProcess, AFullDataPartitionLosesNoAcceptedChangeAndCountsTheLostEvents)
{
    SmallPartition partition(board.folder() + "/mnt/data", 2 * 1024 * 1024);
    if (!partition.ready()) {
        GTEST_SKIP() << partition.why();
    }
    pid_t first = start();
    uint16_t port = web_port();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(wait_started());
    EXPECT_EQ(http(port, "POST", "/parameters/General/Serial/update", "{\"value\":\"SN-ROOM\"}"),
              std::make_pair(200L, std::string("{\"error\":null,\"data\":\"OK\"}")));
    // Killed once the run is marked as not yet ended: the next start records a power loss, an
    // event made while the partition is full.
    ASSERT_TRUE(wait_content("/mnt/data/parameters.json", "\"LastShutdownExpected\":false"));
    kill(first, SIGKILL);
    EXPECT_EQ(wait_exit(first), 128 + SIGKILL);
    // A kill in the middle of a save leaves its companion file; the next save of that file would
    // take its blocks back and find room. The partition is made full with no such slack.
    for (const std::string &name : companions("/mnt/data")) {
        ASSERT_EQ(unlink((board.folder() + "/mnt/data/" + name).c_str()), 0) << name;
    }
    ASSERT_TRUE(partition.fill()) << partition.why();
    processes.clear_lines();

    pid_t second = start();
    port = web_port();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(wait_started());
    ASSERT_TRUE(wait_line("app_Check_Powerloss unexpected exit"));
    for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_EQ(http(port, "POST", "/parameters/General/Serial/update", "{\"value\":\"SN-FULL\"}"),
                  std::make_pair(404L, std::string("{\"error\":\"parameters not saved: No space left on device\","
                                                   "\"data\":null}")));
    }
    EXPECT_EQ(http(port, "GET", "/parameters/General/Serial"),
              std::make_pair(200L, std::string("{\"error\":null,\"data\":{\"value\":\"SN-ROOM\"}}")));
    const std::string events = events_holding(port, "\"EventType\":\"UnexpectedPowerLoss\"");
    EXPECT_NE(events.find("\"EventType\":\"UnexpectedPowerLoss\""), std::string::npos) << events;
    ASSERT_TRUE(wait_line("event files not saved: No space left on device"));
    EXPECT_EQ(count_lines("parameters not saved: No space left on device"), 1);
    EXPECT_EQ(count_lines("event files not saved: No space left on device"), 1);
    kill(second, SIGKILL);
    EXPECT_EQ(wait_exit(second), 128 + SIGKILL);

    // Space returns; the next start holds what the web service showed, and says what went.
    partition.release();
    processes.clear_lines();
    pid_t third = start();
    port = web_port();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(wait_started());
    EXPECT_EQ(http(port, "GET", "/parameters/General/Serial"),
              std::make_pair(200L, std::string("{\"error\":null,\"data\":{\"value\":\"SN-ROOM\"}}")));
    // Told while the program starts; the line may reach the log after the start is seen.
    ASSERT_TRUE(wait_line("1 events made before this start were not stored: No space left on device"));
    EXPECT_EQ(count_lines("1 events made before this start were not stored: No space left on device"), 1);
    EXPECT_FALSE(board.root().exists("/tmp/events_not_stored"));
    kill(third, SIGTERM);
    EXPECT_EQ(wait_exit(third), 0);
    // The failed saves, the kill and the orderly end leave no companion file behind. (While the
    // program runs, its saver's retry may hold one for the length of a write.)
    EXPECT_EQ(companions("/mnt/data"), std::vector<std::string>{});
}

// An orderly stop while the partition is full: the reserve taken at start gives the last saves
// their room, so the flag of an orderly end is stored and the next start records no power loss.
TEST_F(KestrinProcess, AnOrderlyStopOnAFullDataPartitionIsNoPowerLoss)
{
    SmallPartition partition(board.folder() + "/mnt/data", 2 * 1024 * 1024);
    if (!partition.ready()) {
        GTEST_SKIP() << partition.why();
    }
    pid_t first = start();
    ASSERT_TRUE(wait_started());
    ASSERT_TRUE(wait_content("/mnt/data/parameters.json", "\"LastShutdownExpected\":false"));
    ASSERT_TRUE(board.root().exists("/mnt/data/.reserve"));
    ASSERT_TRUE(partition.fill()) << partition.why();
    kill(first, SIGTERM);
    EXPECT_EQ(wait_exit(first), 0);
    EXPECT_TRUE(std::regex_search(board.get("/mnt/data/parameters.json"),
                                  std::regex("\"LastShutdownExpected\": *true")));

    processes.clear_lines();
    pid_t second = start();
    const uint16_t port = web_port();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(wait_started());
    // The power-loss check is made before the application leaves its start-up.
    ASSERT_TRUE(wait_line("application transition from 'startup' to 'normal'"));
    EXPECT_EQ(count_lines("app_Check_Powerloss unexpected exit"), 0);
    const std::string events = http(port, "GET", "/events").second + board.get("/mnt/data/events.json") +
                               board.get("/mnt/data/active_events.json");
    EXPECT_EQ(events.find("UnexpectedPowerLoss"), std::string::npos) << events;
    kill(second, SIGTERM);
    EXPECT_EQ(wait_exit(second), 0);
}

// A crash after an orderly stop and a new start, on a partition that stays full: the stop gave up
// the reserve for its saves, so the flag of an orderly end is stored; the new start marks its run
// on disk in that freed room before it takes any reserve back, so the kill -9 that follows is
// recorded by the start after it. Every file of the stop is there before the partition fills, so
// that its saves take none of the freed room: the reserve would fit in it again.
TEST_F(KestrinProcess, ACrashAfterAnOrderlyStopAndAStartOnAFullDataPartitionIsRecorded)
{
    SmallPartition partition(board.folder() + "/mnt/data", 2 * 1024 * 1024);
    if (!partition.ready()) {
        GTEST_SKIP() << partition.why();
    }
    const pid_t first = start();
    uint16_t port = web_port();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(wait_started());
    ASSERT_TRUE(wait_content("/mnt/data/parameters.json", "\"LastShutdownExpected\":false"));
    ASSERT_TRUE(board.root().exists("/mnt/data/.reserve"));
    EXPECT_EQ(http(port, "POST", "/histograms/reset", "{}"),
              std::make_pair(200L, std::string("{\"error\":null,\"data\":\"OK\"}")));
    ASSERT_TRUE(board.root().exists("/mnt/data/histograms/runtimedata/faults.json"));
    ASSERT_TRUE(partition.fill()) << partition.why();
    kill(first, SIGTERM);
    EXPECT_EQ(wait_exit(first), 0);
    ASSERT_TRUE(std::regex_search(board.get("/mnt/data/parameters.json"),
                                  std::regex("\"LastShutdownExpected\": *true")));

    const pid_t second = start();
    ASSERT_TRUE(wait_started());
    // Stored before the start-up goes on: the file never says "expected" while this run goes on.
    ASSERT_TRUE(std::regex_search(board.get("/mnt/data/parameters.json"),
                                  std::regex("\"LastShutdownExpected\": *false")));
    kill(second, SIGKILL);
    EXPECT_EQ(wait_exit(second), 128 + SIGKILL);

    processes.clear_lines();
    const pid_t third = start();
    port = web_port();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(wait_started());
    ASSERT_TRUE(wait_line("app_Check_Powerloss unexpected exit"));
    const std::string events = events_holding(port, "\"EventType\":\"UnexpectedPowerLoss\"");
    EXPECT_NE(events.find("\"EventType\":\"UnexpectedPowerLoss\""), std::string::npos) << events;
    EXPECT_EQ(count_lines("app_Check_Powerloss unexpected exit"), 1);
    kill(third, SIGTERM);
    EXPECT_EQ(wait_exit(third), 0);
}

// The histograms' counts through an orderly stop on a full partition that never held their files:
// their folders and files are made in the reserve's room, given up before the saves, the flag of
// an orderly end after them still finds room, and the next start loads every file. The count is a
// fault raised through the service console.
TEST_F(KestrinProcess, HistogramCountsAreKeptThroughAnOrderlyStopOnAFullDataPartition)
{
    SmallPartition partition(board.folder() + "/mnt/data", 2 * 1024 * 1024);
    if (!partition.ready()) {
        GTEST_SKIP() << partition.why();
    }
    start_usb_cable();
    const pid_t first = start();
    uint16_t port = web_port();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(wait_started());
    int status = -1;
    // Monitor_Task starts 1 s after the slot threads: Enter until it answers.
    std::string answer;
    for (int i = 0; i < 40 && answer.find(">") == std::string::npos; i++) {
        answer = usbhost({"console"}, &status, "\n");
        ASSERT_EQ(status, 0);
    }
    ASSERT_NE(answer.find(">"), std::string::npos) << answer;
    // Propel breaker tripped, a fault the fleet is told of and the histogram counts.
    answer = usbhost({"console"}, &status, "fault s=2320\n");
    ASSERT_NE(answer.find("Fault Set: 0x0910"), std::string::npos) << answer;
    // Its bin; the machine may count faults of its own beside it (on a loaded machine the host
    // run's bus may be found offline for a moment: "CAN communication offline").
    const std::string bin = "{\"min\":2320,\"max\":2321,\"count\":1}";
    const std::string served = served_holding(port, "/histograms", bin);
    ASSERT_NE(served.find(bin), std::string::npos) << served;
    ASSERT_FALSE(board.root().exists("/mnt/data/histograms"));
    ASSERT_TRUE(board.root().exists("/mnt/data/.reserve"));
    ASSERT_TRUE(partition.fill()) << partition.why();

    kill(first, SIGTERM);
    EXPECT_EQ(wait_exit(first), 0);
    const std::string saved = board.get("/mnt/data/histograms/faults.json");
    EXPECT_EQ(saved.rfind("{\"min\":1,\"max\":65536,\"bins\":65535,\"name\":\"faults\",\"data\":[", 0), 0u) << saved;
    EXPECT_NE(saved.find(bin), std::string::npos) << saved;
    // Seventeen histograms, each with its runtime record.
    for (const char *folder : {"/mnt/data/histograms", "/mnt/data/histograms/runtimedata"}) {
        size_t files = 0;
        for (const std::string &name : names_in(board.folder() + folder)) {
            files += name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0 ? 1 : 0;
        }
        EXPECT_EQ(files, 17u) << folder;
    }
    for (const std::string &line : processes.lines()) {
        EXPECT_FALSE(line.find("histograms") != std::string::npos && line.find("not saved") != std::string::npos)
            << line;
    }
    EXPECT_TRUE(std::regex_search(board.get("/mnt/data/parameters.json"),
                                  std::regex("\"LastShutdownExpected\": *true")));

    processes.clear_lines();
    const pid_t second = start();
    port = web_port();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(wait_started());
    EXPECT_EQ(position("could not load"), -1);
    EXPECT_EQ(count_lines("app_Check_Powerloss unexpected exit"), 0);
    kill(second, SIGTERM);
    EXPECT_EQ(wait_exit(second), 0);
}

// The service console over the USB link, as in a host run: usbhost's console mode against Kestrin,
// one line per run of the tool (each run ends once the console has been quiet for 500 ms). The
// link is never opened: the console answers all the same.
TEST_F(KestrinProcess, TheServiceConsoleAnswersTypedLines)
{
    start_usb_cable();
    start();
    ASSERT_TRUE(wait_line("CAN1 State: Operational"));
    int status = -1;
    // Monitor_Task starts 1 s after the slot threads: Enter until it answers.
    std::string answer;
    for (int i = 0; i < 40 && answer.find(">") == std::string::npos; i++) {
        answer = usbhost({"console"}, &status, "\n");
        ASSERT_EQ(status, 0);
    }
    ASSERT_NE(answer.find("\r\r\n\r\n>"), std::string::npos) << answer;

    std::string page = usbhost({"console"}, &status, "help\n");
    EXPECT_EQ(page.rfind("help\r\r\n\r\n\r\nR640 QX5 SW Rev: ", 0), 0u) << page;
    EXPECT_NE(page.find("|            Test Monitor: R640 QX5\r\n"), std::string::npos) << page;
    const std::string first_page_end = "| motor ?,v,i              | Motor IL Test \r\n<Enter> to Continue...\r\n";
    EXPECT_EQ(page.substr(page.size() - std::min(page.size(), first_page_end.size())), first_page_end);
    page = usbhost({"console"}, &status, "\n");
    EXPECT_EQ(page.rfind("\r\r\n| machine ?,s,t            | Machine Control \r\n", 0), 0u) << page;
    page = usbhost({"console"}, &status, "\n");
    EXPECT_EQ(page, "\r\r\n"
                    "| fault ?, s, c            | Application Fault Information\r\n"
                    "| bwpump ?,v,b             | Battery Water Pump IL Commands \r\n"
                    "| mach ?                   | Machine Info IL Commands \r\n"
                    "| hdctrl ?,c               | Head Control IL Commands \r\n"
                    "| ppctrl ?,s               | Propel Control IL Commands \r\n"
                    "| h2opump ?,v,b            | H2O Pump IL Commands \r\n"
                    "| bw ?,e                   | Water Battery IL Test \r\n"
                    "| can ?,c,i,s,n,b,w,p,r,l,x,f| Can Module\r\n"
                    "| touch c,v                | Touch Panel Control\r\n"
                    "+--------------------------+-------------------------------------------+\r\n"
                    "\r\n>");

    // No node on this bus: the vacuum's page from the board's empty copies.
    EXPECT_EQ(usbhost({"console"}, &status, "vac ?\n"),
              "vac ?\r\r\n"
              "IL_Vac_Running() = False:0\r\n"
              "IL_Vac_Current_Raw() = 0.00\r\n"
              "IL_Vac_Current_Offset() = 0.00\r\n"
              "IL_Vac_Current() = 0.00\r\n"
              "IL_Vac_Duty_Cycle() = 0.0\r\n"
              "IL_Vac_Clipped_Pulses() = 0\r\n"
              "IL_Vac_Clipped_Pulses_Current_Limit_Threshold() = 0\r\n"
              "IL_Vac_Clipped_Pulses_Short_Threshold() = 0\r\n"
              "IL_Vac_Battery_Voltage() = 0.00\r\n"
              "IL_Vac_Current_Limit_Threshold() = 0.00\r\n"
              "IL_Vac_Fault_Status() = 0\r\n"
              "IL_Vac_State() = VS_POWER_UP:0\r\n"
              "\r\n>");
    page = usbhost({"console"}, &status, "machine ?\n");
    EXPECT_EQ(page.rfind("machine ?\r\r\nmachine_State() = OSM_", 0), 0u) << page;
    EXPECT_NE(page.find("\r\nmachine_One_Step_Enabled() = False:0\r\n\r\n>"), std::string::npos) << page;
    EXPECT_EQ(status, 0);

    // Thirty lines piped at once: each answered, in order, nothing of one in another.
    std::string piped;
    std::string answers;
    for (int i = 1; i <= 30; ++i) {
        piped += "line" + std::to_string(i) + "\n";
        answers += "line" + std::to_string(i) + "\r\r\nUnknown command ->line" + std::to_string(i) + "<-\r\n\r\n>";
    }
    EXPECT_EQ(usbhost({"console"}, &status, piped), answers);
    EXPECT_EQ(status, 0);
}

// The host run's roads as processes: Kestrin (alone or under the board's start script that the
// host run uses), the simulated nodes of tools/nodes (the charger, node 10, is on the bus only
// while a test has the machine plugged in), and the keys and bail that fakekeys writes. The scrub
// controller prints every download it receives; its head moves 1.5 s after a command.
class HostRun : public KestrinProcess {
protected:
    static std::string node_file(int node)
    {
        std::ifstream file(std::string(NODES_DIR) + "/node-" + std::to_string(node) + ".json");
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    // The propel drive simulator on the board's serial port, as the host run starts it.
    void start_propel_drive()
    {
        processes.start(PROPEL_SIM_PROGRAM, {"propel_sim", board.folder()});
        ASSERT_TRUE(wait_file("/dev", "ttyS4"));
    }
    // Once Kestrin's CAN is operational, the simulated nodes join; with until_normal, until the
    // application has left start-up for normal mode.
    void bring_up_nodes(bool until_normal = true)
    {
        ASSERT_TRUE(wait_line("CAN1 State: Operational"));
        start_nodes();
        if (until_normal) {
            ASSERT_TRUE(wait_line("application transition from 'startup' to 'normal'"));
        }
    }
    void start_nodes()
    {
        scrub_controller.reset(new SimProcess(node_file(2), {}, SimProcess::TALK));
        ASSERT_TRUE(scrub_controller->ready());
        for (int node : {11, 13, 45}) {
            others.emplace_back(new SimProcess(node_file(node)));
            ASSERT_TRUE(others.back()->ready()) << node;
        }
    }
    // The lines node 2 printed up to the given one, without it ({"no <line>"} when it did not come).
    std::vector<std::string> node_2_until(const std::string &line)
    {
        std::vector<std::string> before;
        for (size_t i = 0; i < backlog.size(); ++i) {
            if (backlog[i] == line) {
                backlog.erase(backlog.begin(), backlog.begin() + static_cast<long>(i) + 1);
                return before;
            }
            before.push_back(backlog[i]);
        }
        backlog.clear();
        std::vector<std::string> more = scrub_controller->until(line);
        before.insert(before.end(), more.begin(), more.end());
        return before;
    }
    // A command to node 2 and its answer; the reports printed before the answer stay for
    // node_2_until.
    std::string node_2(const std::string &command)
    {
        EXPECT_TRUE(scrub_controller->send(command));
        std::string line;
        while (scrub_controller->line(&line)) {
            if (line.rfind("0x", 0) == 0 || line.rfind("error", 0) == 0) {
                return line;
            }
            backlog.push_back(line);
        }
        return "no answer";
    }
    // Waits until a log line contains the text; false at the deadline.
    bool wait_containing(const std::string &text)
    {
        return processes.wait_line([&](const std::string &line) { return line_contains(line, text); });
    }
    // Waits until count log lines end with the text; false at the deadline.
    bool wait_count(const std::string &text, int count)
    {
        return processes.wait_lines([&](const std::vector<std::string> &lines) {
            return std::count_if(lines.begin(), lines.end(),
                                 [&](const std::string &line) { return line_ends_with(line, text); }) >= count;
        });
    }
    static void key(const std::string &command)
    {
        std::string error;
        EXPECT_EQ(fakekeys_Run(command, 0, &error), 0) << command << ": " << error;
    }
    static bool has(const std::vector<std::string> &lines, const std::string &line)
    {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // Kestrin under the host run's start script (platform/fakeboard/kestrin_start), whose lines go
    // to the board's /tmp/kestrin_start.log.
    void start_under_script()
    {
        script = spawn_child(KESTRIN_START_SCRIPT, {"kestrin_start", KESTRIN_PROGRAM}, {},
                             board.folder() + "/tmp/kestrin_start.log");
    }
    // Ctrl-C's way: SIGTERM to the script, which passes it on to Kestrin and waits for its end.
    // A Kestrin that does not end within a minute fails the test and is killed with its script, so
    // the test ends instead of waiting for ever.
    int stop_script()
    {
        int status = -1;
        if (script > 0) {
            const pid_t kestrin = kestrin_pid();
            const int ended = static_cast<int>(syscall(SYS_pidfd_open, script, 0));
            kill(script, SIGTERM);
            pollfd p{ended, POLLIN, 0};
            if (ended >= 0 && poll(&p, 1, 60000) != 1) {
                ADD_FAILURE() << "Kestrin (pid " << kestrin << ") did not end on SIGTERM within a minute";
                if (kestrin > 0) {
                    kill(kestrin, SIGKILL);
                }
                kill(script, SIGKILL);
            }
            if (ended >= 0) {
                close(ended);
            }
            waitpid(script, &status, 0);
            script = -1;
        }
        return status;
    }
    // The running Kestrin's pid, from its pid file.
    pid_t kestrin_pid() const { return static_cast<pid_t>(std::atoi(board.get("/tmp/Kestrin.pid").c_str())); }
    void TearDown() override
    {
        stop_script();
        charger.reset();
        scrub_controller.reset();
        others.clear();
        KestrinProcess::TearDown();
    }

    pid_t script = -1;
    std::unique_ptr<SimProcess> charger;
    std::unique_ptr<SimProcess> scrub_controller;
    std::vector<std::unique_ptr<SimProcess>> others;
    std::vector<std::string> backlog;
};

TEST_F(HostRun, TheOneStepKeyScrubsOnTheSimulatedScrubController)
{
    start_propel_drive();
    start();
    ASSERT_NO_FATAL_FAILURE(bring_up_nodes());

    // The operator sits down and chooses forward (a button: pressed and let go).
    EXPECT_EQ(node_2("set 0x3080 2 3"), "0x3080/2 = 3");
    ASSERT_TRUE(wait_line("operator presence input active"));
    // Propel control offers the choice of direction once its slot has seen the operator (its first
    // two runs come 930 and 1060 ms into the scheduler's ticks, which start at the end of Kestrin's
    // start-up, about when it logs normal mode); a press before that is not taken, as on the
    // machine, and the operator presses again until one is. Quick presses can all fall before
    // that: how many it takes is not known, only how long a working board may take.
    const auto presses_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
    for (int press = 1;
         position("propel direction set to forward") < 0 && std::chrono::steady_clock::now() < presses_end; ++press) {
        EXPECT_EQ(node_2("set 0x30A1 1 3"), "0x30A1/1 = 3");
        ASSERT_TRUE(wait_count("propel forward input active", press));
        EXPECT_EQ(node_2("set 0x30A1 1 0"), "0x30A1/1 = 0");
        ASSERT_TRUE(wait_count("propel forward input inactive", press));
    }
    ASSERT_TRUE(wait_line("propel direction set to forward"));

    // The one-step key: scrubbing selected, the head sent to its ready position.
    key("press one-step");
    ASSERT_TRUE(wait_line("one step pressed"));
    key("release one-step");
    ASSERT_TRUE(wait_line("one step enabled"));
    std::vector<std::string> lines = node_2_until("follow 0x3036/2 = 5");
    EXPECT_TRUE(has(lines, "write 0x3035/1 = 5")) << ::testing::PrintToString(lines);

    // The bail pulled: the machine propels, the vacuum goes on, the head goes down to scrub, and
    // once it is there the scrub motor goes on at 24.00 V.
    // Released until now: not a line about it since the start.
    EXPECT_LT(position("bail switch input active"), 0);
    key("press bail");
    ASSERT_TRUE(wait_line("bail switch input active"));
    lines = node_2_until("write 0x3000/1 = 2400");
    EXPECT_TRUE(has(lines, "write 0x3040/1 = 486401")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(has(lines, "write 0x3035/1 = 7")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(has(lines, "follow 0x3036/2 = 7")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(wait_line("turn scrub motor on, 24.00V"));

    // The bail let go: the scrub motor goes off after its run-on.
    key("release bail");
    ASSERT_TRUE(wait_line("bail switch input inactive"));
    lines = node_2_until("write 0x3000/1 = 0");
    EXPECT_FALSE(has(lines, "no write 0x3000/1 = 0"));
    EXPECT_TRUE(wait_line("turn scrub motor off now"));
    EXPECT_LT(position("bail switch input inactive"), position("turn scrub motor off now"));
}

// A parameter of the scrub controller by id, through Kestrin to the simulated node 2 and back.
TEST_F(HostRun, TheServiceToolReachesParametersOfTheScrubControllerById)
{
    start_usb_cable();
    start();
    ASSERT_NO_FATAL_FAILURE(bring_up_nodes(false));
    // The parameter channel serves requests once the CAN start-up grace is over: a request of the
    // board's own parameter is answered then, and from then on a forwarded one is forwarded at
    // once (one asked earlier would be forwarded only at the end of the grace, after its time
    // had run out).
    int status = -1;
    EXPECT_EQ(usbhost({"param", "get", "3"}, &status), "3 = 792 (4 bytes: 18 03 00 00)\n");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(usbhost({"param", "get", "1250"}, &status), "1250 = 40 (2 bytes: 28 00)\n");
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(has(node_2_until("parameter get 1250 = 40"), "no parameter get 1250 = 40"));
    EXPECT_EQ(usbhost({"param", "set", "1250", "41"}, &status), "1250 = 41 (2 bytes: 29 00)\n");
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(has(node_2_until("parameter set 1250 = 41"), "no parameter set 1250 = 41"));
}

// A node that stops reading and answering (its process stopped) for 5 s: the bus goes on without
// it, Kestrin notices it is gone and goes on serving and talking to the other nodes, and once the
// node runs again it is back on the bus and answers through Kestrin.
TEST_F(HostRun, ANodeStoppedForFiveSecondsStallsNeitherKestrinNorTheOthersAndRejoins)
{
    start_usb_cable();
    start();
    ASSERT_NO_FATAL_FAILURE(bring_up_nodes());
    int status = -1;
    ASSERT_EQ(usbhost({"param", "get", "3"}, &status), "3 = 792 (4 bytes: 18 03 00 00)\n"); // the grace is over
    ASSERT_EQ(usbhost({"param", "get", "1250"}, &status), "1250 = 40 (2 bytes: 28 00)\n");

    const pid_t node_2 = scrub_controller->pid();
    ASSERT_EQ(kill(node_2, SIGSTOP), 0);
    const auto stopped = std::chrono::steady_clock::now();
    int raw = 0;
    ASSERT_EQ(waitpid(node_2, &raw, WUNTRACED), node_2);
    ASSERT_TRUE(WIFSTOPPED(raw));
    EXPECT_TRUE(wait_line("Heartbeat error: NodeID 02"));
    EXPECT_TRUE(wait_containing("CAN communication offline warning set (0xff20)"));
    // Meanwhile, and on until the node has been stopped for 5 s: Kestrin answers the service tool,
    // and the water-conditioning module's information travels the bus both ways.
    do {
        EXPECT_EQ(usbhost({"param", "get", "3"}, &status), "3 = 792 (4 bytes: 18 03 00 00)\n");
        std::string module = usbhost({"sysinfo", "module", "11"}, &status);
        EXPECT_EQ(module.rfind("module 11 ", 0), 0u) << module;
        EXPECT_EQ(status, 0) << module;
    } while (std::chrono::steady_clock::now() - stopped < std::chrono::seconds(5));
    ASSERT_EQ(kill(node_2, SIGCONT), 0);
    EXPECT_TRUE(wait_containing("CAN communication offline warning cleared (0xff20)"));
    EXPECT_EQ(usbhost({"param", "get", "1250"}, &status), "1250 = 40 (2 bytes: 28 00)\n");
    EXPECT_EQ(status, 0);
    // Only node 2 was missed, and nothing stalled.
    EXPECT_EQ(count_lines("Heartbeat error: NodeID 02"), 1);
    EXPECT_LT(position("Heartbeat error: NodeID 0b"), 0);
    EXPECT_LT(position("Heartbeat error: NodeID 0d"), 0);
    EXPECT_LT(position("SW watchdog triggered"), 0);
}

// The console's broadcast resets as on the board: every node, then the board's own node, whose
// reset is the board's orderly reboot. Under the start script, which the reboot ends first; the
// board's reboot command is the recorder of the fake board.
TEST_F(HostRun, TheConsolesBroadcastResetsRebootTheBoard)
{
    start_usb_cable();
    const struct {
        const char *line;
        const char *answer;
    } rows[] = {
        {"system r", "system r\r\r\nCAN NMT Reset broadcast all\r\n"},
        {"system n=0", "system n=0\r\r\nCAN NMT Reset broadcast all n=0\r\n"},
    };
    for (const auto &row : rows) {
        processes.clear_lines();
        board.root().write("/tmp/commands.log", "");
        start_under_script();
        ASSERT_TRUE(wait_line("CAN1 State: Operational"));
        // Kestrin's end is awaited through a descriptor of the process (it is not this test's child).
        const int kestrin = static_cast<int>(syscall(SYS_pidfd_open, kestrin_pid(), 0));
        ASSERT_GE(kestrin, 0);
        int status = -1;
        // Monitor_Task starts 1 s after the slot threads: Enter until it answers.
        std::string answer;
        for (int i = 0; i < 40 && answer.find(">") == std::string::npos; i++) {
            answer = usbhost({"console"}, &status, "\n");
        }
        ASSERT_NE(answer.find(">"), std::string::npos) << answer;
        // Start-up's own commands are all in (the firewall is the last of them).
        ASSERT_TRUE(wait_content("/tmp/commands.log", "/usr/sbin/iptables -P FORWARD DROP"));
        const size_t before = board.get("/tmp/commands.log").size();

        answer = usbhost({"console"}, &status, std::string(row.line) + "\n");
        EXPECT_EQ(answer, row.answer) << row.line; // no prompt: the board goes down
        int script_status = 0;
        ASSERT_EQ(waitpid(script, &script_status, 0), script);
        script = -1;
        EXPECT_TRUE(WIFSIGNALED(script_status) && WTERMSIG(script_status) == SIGKILL) << row.line;
        pollfd ended{kestrin, POLLIN, 0};
        EXPECT_EQ(poll(&ended, 1, WAIT_MS), 1) << "Kestrin ends with the reboot";
        close(kestrin);
        // The line ran the board's reboot, after a sync, and nothing else.
        const std::string commands = board.get("/tmp/commands.log").substr(before);
        EXPECT_EQ(commands, board.folder() + "/bin/sync \n" + board.folder() + "/sbin/reboot \n") << row.line;
        EXPECT_TRUE(wait_line("CAN1 State: Node Reset")) << row.line;
    }
}

// The service tool's remote command switches the vacuum on at node 2, and the vacuum's data object
// reads back the voltage node 2 reports for it.
TEST_F(HostRun, TheServiceToolSwitchesTheVacuumOnByCommandAndReadsItBackAsADataObject)
{
    start_usb_cable();
    start();
    ASSERT_NO_FATAL_FAILURE(bring_up_nodes());
    int status = -1;
    EXPECT_EQ(usbhost({"command", "150", "1", "1900"}, &status), "command 150 action 1: done (status 0)\n");
    EXPECT_EQ(status, 0);
    // {on, 1900 low, 1900 high, no delay} as the node's 32-bit entry.
    EXPECT_FALSE(has(node_2_until("write 0x3040/1 = 486401"), "no write 0x3040/1 = 486401"));
    EXPECT_TRUE(wait_line("turn vac on, 19.00V"));
    // The node's report of its output voltage comes with its next status PDO: the tool asks again
    // until it is there (each request is a round trip through the board).
    std::string answer;
    for (int attempt = 0; attempt < 100; attempt++) {
        answer = usbhost({"object", "150"}, &status);
        if (answer.find("  voltage = 19.00 (scale 2)\n") != std::string::npos) {
            break;
        }
    }
    EXPECT_EQ(status, 0);
    EXPECT_EQ(answer, "object 150 (format 1, 37 bytes)\n"
                      "  state = 0\n"
                      "  faults = flags 00 00 00 00\n"
                      "  current = 0.00 (scale 2)\n"
                      "  duty = 0.0 (scale 1)\n"
                      "  voltage = 19.00 (scale 2)\n"
                      "  byte 26 = 255\n"
                      "  byte 27 = -500 (scale 0)\n"
                      "  supply = -1 (scale 0)\n"
                      "channel 80: 01 23 00 01 96 00 00 00 00 00 00 02 00 00 00 00 01 00 00 00 00 02 6C 07 00 00 FF 00 "
                      "0C FE FF FF 00 FF FF FF FF\n");
    // An unknown command, and the reserved one.
    EXPECT_EQ(usbhost({"command", "7", "1"}, &status), "command 7 action 1: unrecognised command (status 4)\n");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(usbhost({"command", "40002", "1"}, &status), "command 40002 action 1: failed (status 8)\n");
}

// A firmware file to the scrub controller over the USB link, as the service tool sends it: the
// machine goes into its firmware mode, the node receives the file and confirms it.
TEST_F(HostRun, TheServiceToolsFirmwareReachesTheScrubController)
{
    start_usb_cable();
    start();
    ASSERT_NO_FATAL_FAILURE(bring_up_nodes());
    std::string image;
    for (int i = 0; i < 1000; i++) {
        image.push_back(static_cast<char>(i * 13 + 5));
    }
    board.root().write("/host/scrub.bin", image);
    char crc[8];
    std::snprintf(crc, sizeof crc, "%04X", image_crc(image));
    int status = -1;
    EXPECT_EQ(usbhost({"firmware", "node", "2", board.root().path("/host/scrub.bin")}, &status),
              std::string("node 2: 1000 bytes, crc 0x") + crc + ": done\n");
    EXPECT_EQ(status, 0);
    std::string lower = crc;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    EXPECT_FALSE(has(node_2_until("firmware 1000 bytes, crc 0x" + lower), "no firmware 1000 bytes, crc 0x" + lower));
    EXPECT_TRUE(wait_line("application transition from 'normal' to 'firmware'"));
}

// A root file system over the USB link, which never reboots after its "done" (its image "pending
// keycycle" at once, for charge mode's reboot): the new slot's "try"
// survives Kestrin's restarts without a reboot (killed here, as a crash ends it), and once the board
// has rebooted and the boot loader fell back to the old slot, a start resets it to that slot.
TEST_F(HostRun, AFinishedUsbInstallKeepsItsSlotAcrossRestartsAndAFallBackIsReset)
{
    start_usb_cable();
    pid_t kestrin = start();
    ASSERT_NO_FATAL_FAILURE(bring_up_nodes());
    board.root().write("/host/system/etc/version", "2.0\n");
    const std::string archive = board.folder() + "/host/rootfs.tar.gz";
    ASSERT_EQ(run_program("/bin/tar", {"tar", "czf", archive, "-C", board.folder() + "/host/system", "."}).status, 0);
    int status = -1;
    const std::string answer = usbhost({"firmware", "rootfs", archive}, &status);
    ASSERT_TRUE(line_ends_with(answer, ": done\n")) << answer;
    EXPECT_EQ(board.get("/slot/mmcblk0p2/etc/version"), "2.0\n");
    const std::string tried = "ver=U-Boot 2019.04 (vorlund)\nvrd_bootflag=try_2\n";
    ASSERT_EQ(board.get("/tmp/bootloader.env"), tried);
    // Its image says at once that the new system waits for the reboot, as the web road's does.
    const std::string waits = "\"name\":\"UIBoardRootfs\",\"version\":\"R640 host run\",\"status\":\"pending keycycle\"";
    EXPECT_NE(http(web_port(), "GET", "/images").second.find(waits), std::string::npos);
    EXPECT_TRUE(wait_line("image 'UIBoardRootfs' transition from 'ok' to 'pending keycycle'"));

    // Restarts without a reboot keep it, and say that a new system waits for the reboot.
    for (int restart = 0; restart < 2; ++restart) {
        ASSERT_EQ(kill(kestrin, SIGKILL), 0);
        ASSERT_EQ(wait_exit(kestrin), 128 + SIGKILL);
        processes.clear_lines();
        kestrin = start();
        ASSERT_TRUE(wait_started()) << restart;
        EXPECT_GE(position("keeping rootfs update pending in slot 2"), 0) << restart;
        EXPECT_LT(position("setting active rootfs"), 0) << restart;
        EXPECT_EQ(board.get("/tmp/bootloader.env"), tried) << restart;
        const uint16_t port = web_port();
        ASSERT_NE(port, 0);
        EXPECT_NE(http(port, "GET", "/images").second.find("\"name\":\"UIBoardRootfs\",\"version\":\"R640 host run\","
                                                         "\"status\":\"pending keycycle\""),
                  std::string::npos)
            << restart;
    }

    // The board reboots (its /tmp emptied of the marker), the boot loader tries slot 2 and falls
    // back to slot 1: the start marks slot 1 active again.
    ASSERT_EQ(kill(kestrin, SIGKILL), 0);
    ASSERT_EQ(wait_exit(kestrin), 128 + SIGKILL);
    unlink((board.folder() + "/tmp/rootfs_pending").c_str());
    processes.clear_lines();
    kestrin = start();
    ASSERT_TRUE(wait_started());
    EXPECT_GE(position("setting active rootfs 1"), 0);
    EXPECT_LT(position("keeping rootfs update pending"), 0);
    EXPECT_EQ(board.get("/tmp/bootloader.env"), "ver=U-Boot 2019.04 (vorlund)\nvrd_bootflag=active_1\n");
}

// A node image posted to the web service as the telemetry agent posts it: queued while the machine
// runs on its battery, applied once it stands on its charger, then the node is restarted.
TEST_F(HostRun, AStagedNodeImageIsAppliedOnTheCharger)
{
    // The simulated pack is a lithium-ion pack with its own BMS, whose brand the charge mode's
    // battery profile needs. The pack and the battery watering were found at an earlier start, so
    // the board waits for their nodes however late they join.
    board.root().write("/mnt/data/parameters.json",
                       "{\"Battery\": {\"BatteryBrand\": \"Samsung\"}, \"LithiumIonBattery\": {\"Installed\": true},"
                       " \"BatteryWatering\": {\"Installed\": true}}\n");
    start();
    uint16_t port = web_port();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(wait_line("CAN1 State: Operational"));
    SimProcess watering(node_file(13), {}, SimProcess::TALK);
    ASSERT_TRUE(watering.ready());
    for (int node : {2, 11, 45}) {
        others.emplace_back(new SimProcess(node_file(node)));
        ASSERT_TRUE(others.back()->ready()) << node;
    }
    ASSERT_TRUE(wait_line("image 'BatteryWatering' transition from 'offline' to 'ok'"));

    std::string image(700, '\x5a');
    board.root().write("/tmp/fotaStage/abw.bin", image);
    EXPECT_EQ(http(port, "POST", "/images/BatteryWatering/update", "{\"filename\": \"/tmp/fotaStage/abw.bin\"}"),
              std::make_pair(200L, std::string("{\"error\":null,\"data\":\"OK\"}")));
    EXPECT_TRUE(wait_line("image 'BatteryWatering' transition from 'ok' to 'queued'"));

    SimProcess charger(node_file(10)); // plugged in
    ASSERT_TRUE(charger.ready());
    EXPECT_TRUE(wait_line("image 'BatteryWatering' transition from 'queued' to 'applying'"));
    char line[64];
    std::snprintf(line, sizeof line, "firmware 700 bytes, crc 0x%04x", image_crc(image));
    std::vector<std::string> said = watering.until(line);
    EXPECT_TRUE(said.empty() || said[0] != std::string("no ") + line) << ::testing::PrintToString(said);
    EXPECT_TRUE(wait_line("image 'BatteryWatering' transition from 'applying' to 'pending keycycle'"));
    std::pair<long, std::string> images = http(port, "GET", "/images");
    // The version is still the one the node gave at its set-up: the new one runs after its reset.
    EXPECT_TRUE(std::regex_search(images.second, std::regex("\\{\"name\":\"BatteryWatering\",\"version\":\"[^\"]*\","
                                                            "\"status\":\"pending keycycle\"")))
        << images.second;

    // The image's reboot route resets the node: it boots again.
    EXPECT_EQ(http(port, "POST", "/images/BatteryWatering/reboot", "{}"),
              std::make_pair(200L, std::string("{\"error\":null,\"data\":\"OK\"}")));
    EXPECT_TRUE(wait_count("CAN Slave Bootup: 0x0d", 2));
}

// The board's start script as the host run has it: after an orderly end (key-on in standby)
// Kestrin is started again, and a staged "/tmp/Kestrin.new" is started in its place; Ctrl-C's
// SIGTERM ends the script and the running Kestrin with it.
TEST_F(HostRun, TheStartScriptStartsKestrinAgainAndTheStagedProgramInItsPlace)
{
    board.set_adc_raw(4, "0\n"); // key switch off: standby
    start_under_script();
    ASSERT_TRUE(wait_line("application transition from 'startup' to 'standby'"));
    pid_t first = kestrin_pid();
    std::string staged = board.folder() + "/tmp/Kestrin.new";
    copy_file(KESTRIN_PROGRAM, staged); // the board's own file, never a link to the build's

    board.set_adc_raw(4, "1400\n"); // key on: Kestrin ends itself with status 0
    ASSERT_TRUE(wait_line("=============== KEY ON ==============="));
    ASSERT_TRUE(wait_count("CAN1 State: Operational", 2));
    pid_t second = kestrin_pid();
    EXPECT_NE(second, first);
    std::ifstream cmdline("/proc/" + std::to_string(second) + "/cmdline");
    std::string program;
    std::getline(cmdline, program, '\0');
    EXPECT_EQ(program, staged);

    EXPECT_EQ(stop_script(), 0);
    EXPECT_NE(kill(second, 0), 0) << "Kestrin ended with its start script";
    std::string lines = board.get("/tmp/kestrin_start.log");
    EXPECT_NE(lines.find("kestrin_start: started " KESTRIN_PROGRAM " (pid " + std::to_string(first) + ")\n"
                         "kestrin_start: Kestrin ended with status 0; starting it again\n"
                         "kestrin_start: started " + staged + " (pid " + std::to_string(second) + ")\n"),
              std::string::npos)
        << lines;
}

// A staged "/tmp/Kestrin.new" that dies at its start is tried once: the start script removes it,
// says so, and starts the installed program, which runs.
TEST_F(HostRun, TheStartScriptFallsBackToTheInstalledProgramWhenTheStagedOneDiesAtStart)
{
    board.set_adc_raw(4, "0\n"); // key switch off: standby
    const std::string staged = board.folder() + "/tmp/Kestrin.new";
    board.root().write("/tmp/Kestrin.new", "#!/bin/sh\necho started >> \"$BOARD_ROOT/tmp/staged.runs\"\nexit 3\n",
                       0755);
    start_under_script();
    ASSERT_TRUE(wait_line("application transition from 'startup' to 'standby'"));
    std::ifstream cmdline("/proc/" + std::to_string(kestrin_pid()) + "/cmdline");
    std::string program;
    std::getline(cmdline, program, '\0');
    EXPECT_EQ(program, KESTRIN_PROGRAM);
    EXPECT_EQ(board.get("/tmp/staged.runs"), "started\n"); // once
    EXPECT_FALSE(board.root().exists("/tmp/Kestrin.new"));

    // Key on: the installed program ends and is started again, the failed one never again.
    board.set_adc_raw(4, "1400\n");
    ASSERT_TRUE(wait_line("=============== KEY ON ==============="));
    ASSERT_TRUE(wait_count("CAN1 State: Operational", 2));
    EXPECT_EQ(stop_script(), 0);
    EXPECT_EQ(board.get("/tmp/staged.runs"), "started\n");
    // The lines with the pids taken out.
    const std::string lines = std::regex_replace(board.get("/tmp/kestrin_start.log"), std::regex("pid [0-9]+"), "pid N");
    EXPECT_EQ(lines, "kestrin_start: started " + staged + " (pid N)\n"
                     "kestrin_start: " + staged + " failed to start (status 3); removed, starting " KESTRIN_PROGRAM
                     " instead\n"
                     "kestrin_start: started " KESTRIN_PROGRAM " (pid N)\n"
                     "kestrin_start: Kestrin ended with status 0; starting it again\n"
                     "kestrin_start: started " KESTRIN_PROGRAM " (pid N)\n");
}

// A staged program that got as far as its self-update (it removed "/tmp/Kestrin.new") and crashed
// after a later installation had staged the next one: that next program is no failed start of the
// one that crashed, and the script starts it instead of removing it.
TEST_F(HostRun, TheStartScriptKeepsAProgramStagedWhileTheStagedOneRan)
{
    board.set_adc_raw(4, "0\n"); // key switch off: standby
    const std::string staged = board.folder() + "/tmp/Kestrin.new";
    // The first: removes itself as the self-update does, stages the next as an installation does (a
    // new file renamed into place), and dies by SIGKILL. The next: records its run and removes
    // itself, ending as a self-update's restart does.
    board.root().write("/tmp/next", "#!/bin/sh\necho second >> \"$BOARD_ROOT/tmp/staged.runs\"\nrm \"$0\"\nexit 0\n",
                       0755);
    board.root().write("/tmp/Kestrin.new",
                       "#!/bin/sh\necho first >> \"$BOARD_ROOT/tmp/staged.runs\"\nrm \"$0\"\n"
                       "mv \"$BOARD_ROOT/tmp/next\" \"$BOARD_ROOT/tmp/Kestrin.new\"\nkill -KILL $$\n",
                       0755);
    start_under_script();
    ASSERT_TRUE(wait_line("application transition from 'startup' to 'standby'"));
    EXPECT_EQ(board.get("/tmp/staged.runs"), "first\nsecond\n");
    EXPECT_EQ(stop_script(), 0);
    const std::string lines = std::regex_replace(board.get("/tmp/kestrin_start.log"), std::regex("pid [0-9]+"), "pid N");
    EXPECT_EQ(lines, "kestrin_start: started " + staged + " (pid N)\n"
                     "kestrin_start: Kestrin ended with status 137; starting it again\n"
                     "kestrin_start: started " + staged + " (pid N)\n"
                     "kestrin_start: Kestrin ended with status 0; starting it again\n"
                     "kestrin_start: started " KESTRIN_PROGRAM " (pid N)\n");
}

// /tmp is open to every user of the board: a staged program that another user could have put or
// changed is not run. The installed program starts instead, and the script says why.
TEST_F(HostRun, TheStartScriptRunsNoStagedProgramThatAnotherUserCouldHaveChanged)
{
    board.set_adc_raw(4, "0\n"); // key switch off: standby
    const std::string staged = board.folder() + "/tmp/Kestrin.new";
    const std::string program = "#!/bin/sh\necho ran >> \"$BOARD_ROOT/tmp/staged.runs\"\nexit 0\n";
    struct Case {
        const char *name;
        std::function<void()> stage;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"group-writable", [&] { board.root().write("/tmp/Kestrin.new", program, 0775); },
         "writable by its group or others (mode 775)"},
        {"world-writable", [&] { board.root().write("/tmp/Kestrin.new", program, 0757); },
         "writable by its group or others (mode 757)"},
        {"another user's",
         [&] {
             board.root().write("/tmp/Kestrin.new", program, 0755);
             ASSERT_EQ(chown(staged.c_str(), 65534, 65534), 0) << std::strerror(errno);
         },
         "owned by uid 65534, not " + std::to_string(geteuid())},
        {"a link to a program",
         [&] {
             board.root().write("/tmp/elsewhere", program, 0755);
             ASSERT_EQ(symlink((board.folder() + "/tmp/elsewhere").c_str(), staged.c_str()), 0);
         },
         "a symbolic link"},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.name);
        if (row.why.rfind("owned by", 0) == 0 && geteuid() != 0) {
            std::printf("[ NOTE ] %s: left out, only root can give a file to another user\n", row.name);
            continue;
        }
        unlink(staged.c_str());
        processes.clear_lines();
        row.stage();
        if (HasFatalFailure()) {
            return;
        }
        start_under_script();
        ASSERT_TRUE(wait_line("application transition from 'startup' to 'standby'"));
        std::ifstream cmdline("/proc/" + std::to_string(kestrin_pid()) + "/cmdline");
        std::string running;
        std::getline(cmdline, running, '\0');
        EXPECT_EQ(running, KESTRIN_PROGRAM);
        EXPECT_EQ(stop_script(), 0);
        EXPECT_FALSE(board.root().exists("/tmp/staged.runs"));
        EXPECT_EQ(std::regex_replace(board.get("/tmp/kestrin_start.log"), std::regex("pid [0-9]+"), "pid N"),
                  "kestrin_start: " + staged + " not started: " + row.why + "\n"
                  "kestrin_start: started " KESTRIN_PROGRAM " (pid N)\n");
    }
}

// The charge reboot with a new machine application taken: a new root file system waits for its
// reboot (installed in this boot) and the machine application is queued. The reboot waits until the
// new program is put in place for the next start ("pending keycycle", /tmp/Kestrin.new), keeps it on
// the data partition, and only then reboots. The board's reboot empties /tmp (RAM): the first start
// after it stages the kept program again and ends, the start script starts that program, and its
// self-update installs it.
TEST_F(HostRun, AChargeRebootKeepsANewMachineApplicationAndTheNextStartInstallsIt)
{
    board.add_host_run_process_files(); // a program finds the file it was started from
    board.root().write("/mnt/data/parameters.json",
                       "{\"Battery\": {\"BatteryBrand\": \"Samsung\"}, \"LithiumIonBattery\": {\"Installed\": true},"
                       " \"BatteryWatering\": {\"Installed\": true}}\n");
    std::vector<std::string> board_tmp; // what the fake board itself keeps in /tmp
    if (DIR *listing = opendir((board.folder() + "/tmp").c_str())) {
        while (const dirent *entry = readdir(listing)) {
            board_tmp.push_back(entry->d_name);
        }
        closedir(listing);
    }
    // The new program: the board's program with a tail of its own (never loaded, so it runs).
    std::ifstream build(KESTRIN_PROGRAM, std::ios::binary);
    std::stringstream bytes;
    bytes << build.rdbuf();
    const std::string program = bytes.str() + "\nnew machine application\n";
    board.root().write("/opt/vrd/Kestrin", bytes.str(), 0755);
    board.root().write("/tmp/fotaStage/Kestrin", program, 0644);
    chmod((board.folder() + "/tmp/fotaStage").c_str(), 0700);
    board.root().write("/tmp/images.json",
                       "[{\"name\":\"UIBoardMachineApp\",\"status\":\"queued\",\"filename\":\"/tmp/fotaStage/Kestrin\"}]");
    board.root().write("/tmp/bootloader.env", "vrd_bootflag=try_2\nver=U-Boot 2019.04 (vorlund)\n");
    board.root().write("/tmp/rootfs_pending", "try_2 " + board.first_line("/proc/sys/kernel/random/boot_id") + "\n");

    script = spawn_child(KESTRIN_START_SCRIPT, {"kestrin_start", KESTRIN_PROGRAM}, {{"KESTRIN_WEB_PORT", "0"}},
                         board.folder() + "/tmp/kestrin_start.log");
    ASSERT_TRUE(wait_line("CAN1 State: Operational"));
    const int kestrin = static_cast<int>(syscall(SYS_pidfd_open, kestrin_pid(), 0));
    ASSERT_GE(kestrin, 0);
    ASSERT_NO_FATAL_FAILURE(start_nodes());
    charger.reset(new SimProcess(node_file(10))); // on the charger: the image is applied
    ASSERT_TRUE(charger->ready());

    // The reboot ends the start script first, then Kestrin.
    int script_status = 0;
    ASSERT_EQ(waitpid(script, &script_status, 0), script);
    script = -1;
    EXPECT_TRUE(WIFSIGNALED(script_status) && WTERMSIG(script_status) == SIGKILL);
    pollfd ended{kestrin, POLLIN, 0};
    EXPECT_EQ(poll(&ended, 1, WAIT_MS), 1) << "Kestrin ends with the reboot";
    close(kestrin);
    const int installed = position("image 'UIBoardMachineApp' transition from 'applying' to 'pending keycycle'");
    const int kept = position("machine app update /tmp/Kestrin.new kept over the reboot as /mnt/data/Kestrin.next");
    const int rebooting = position("rebooting into the new root file system (image 'UIBoardRootfs' pending keycycle)");
    EXPECT_GE(installed, 0);
    EXPECT_GT(kept, installed);
    EXPECT_GT(rebooting, kept);
    EXPECT_NE(board.get("/tmp/commands.log").find(board.folder() + "/sbin/reboot"), std::string::npos);
    EXPECT_EQ(board.get("/mnt/data/Kestrin.next"), program);

    // The board's reboot: /tmp loses all the system put there; the boot loader tries slot 2 and
    // falls back to slot 1 (no new system is laid here: the program is what this test follows).
    if (DIR *listing = opendir((board.folder() + "/tmp").c_str())) {
        std::vector<std::string> names;
        while (const dirent *entry = readdir(listing)) {
            names.push_back(entry->d_name);
        }
        closedir(listing);
        for (const std::string &name : names) {
            if (std::find(board_tmp.begin(), board_tmp.end(), name) == board_tmp.end() && name != "commands.log") {
                remove_tree(board.folder() + "/tmp/" + name);
            }
        }
    }
    ASSERT_FALSE(board.root().exists("/tmp/Kestrin.new"));
    board.root().write("/tmp/bootloader.env", "vrd_bootflag=try_2\nver=U-Boot 2019.04 (vorlund)\n");
    processes.clear_lines();
    script = spawn_child(KESTRIN_START_SCRIPT, {"kestrin_start", KESTRIN_PROGRAM}, {{"KESTRIN_WEB_PORT", "0"}},
                         board.folder() + "/tmp/kestrin_start.log");
    ASSERT_TRUE(wait_line("machine app update applied"));
    ASSERT_TRUE(wait_line("CAN1 State: Operational"));
    EXPECT_GE(position("machine app update kept over the reboot staged as /tmp/Kestrin.new; ending so that it starts"), 0);
    EXPECT_EQ(board.get("/opt/vrd/Kestrin"), program);
    EXPECT_FALSE(board.root().exists("/mnt/data/Kestrin.next"));
    std::ifstream cmdline("/proc/" + std::to_string(kestrin_pid()) + "/cmdline");
    std::string running;
    std::getline(cmdline, running, '\0');
    EXPECT_EQ(running, board.folder() + "/tmp/Kestrin.new");
    const uint16_t port = web_port();
    ASSERT_NE(port, 0);
    EXPECT_TRUE(std::regex_search(http(port, "GET", "/images").second,
                                  std::regex("\"name\":\"UIBoardMachineApp\",\"version\":\"[^\"]*\",\"status\":\"ok\"")));
    const std::string lines = std::regex_replace(board.get("/tmp/kestrin_start.log"), std::regex("pid [0-9]+"), "pid N");
    EXPECT_EQ(lines, "kestrin_start: started " KESTRIN_PROGRAM " (pid N)\n"
                     "kestrin_start: Kestrin ended with status 0; starting it again\n"
                     "kestrin_start: started " + board.folder() + "/tmp/Kestrin.new (pid N)\n");
}

// Plugged in with the lithium-ion pack online (once it answers the board's keep-alive, however late
// its node joins), the machine charges: charge mode keeps the battery type it knows from the
// pack's settings and drives the charger; unplugged, it leaves charge mode, ends, and the start
// script starts it again, back on the keyswitch.
TEST_F(HostRun, PluggingTheChargerChargesAndUnpluggingStartsKestrinAgain)
{
    board.add_host_run_settings();
    start_propel_drive();
    start_under_script();
    ASSERT_NO_FATAL_FAILURE(bring_up_nodes());

    charger.reset(new SimProcess(node_file(10))); // plug charger
    ASSERT_TRUE(charger->ready());
    ASSERT_TRUE(wait_line("application transition from 'normal' to 'charge'"));
    // After the charge logic's start delay: the charger is set up for the pack's profile.
    ASSERT_TRUE(wait_line("attempting to set charge profile 187 (attempt 1)"));
    EXPECT_EQ(position("unknown Li Ion battery type"), -1);
    EXPECT_EQ(position("application transition from 'charge'"), -1);

    charger.reset(); // unplug charger
    ASSERT_TRUE(wait_line("application charge mode restart"));
    ASSERT_TRUE(wait_count("CAN1 State: Operational", 2));
    ASSERT_TRUE(wait_count("application transition from 'startup' to 'normal'", 2));
    EXPECT_NE(board.get("/tmp/kestrin_start.log").find("Kestrin ended with status 0; starting it again"),
              std::string::npos);
}

// The board's identity from its TPM (a software TPM under the board root) in the parameters the
// agent reads, the images of the board with their versions, and the service tool's system
// information about the simulated scrub controller, through the service tool's program.
TEST_F(HostRun, TheBoardsIdentityAndSystemInformation)
{
    SwtpmProcess tpm(board.folder());
    tpm.export_environment();
    start_usb_cable();
    start();
    const uint16_t port = web_port();
    ASSERT_NE(port, 0);
    ASSERT_NO_FATAL_FAILURE(bring_up_nodes(false));

    // The identity as the TPM tools read the same key.
    const std::string ek = board.folder() + "/tmp/ek.pub";
    ASSERT_EQ(swtpm_Tool({"tpm2_createek", "-T", tpm.tcti(), "-c", board.folder() + "/tmp/ek.ctx", "-G", "rsa", "-u", ek}),
              0);
    std::string key;
    ASSERT_EQ(swtpm_Tool({"base64", "-w", "0", ek}, &key), 0);
    std::ofstream(board.folder() + "/tmp/ek.txt") << key;
    std::string sum;
    ASSERT_EQ(swtpm_Tool({"md5sum", board.folder() + "/tmp/ek.txt"}, &sum), 0);
    std::string board_id = sum.substr(0, 32);
    std::transform(board_id.begin(), board_id.end(), board_id.begin(), [](unsigned char c) { return std::toupper(c); });
    // The identity is the telemetry option's: shown once the option is installed.
    EXPECT_EQ(http(port, "GET", "/parameters/Telemetry/BoardID").second,
              "{\"error\":\"parameter not found\",\"data\":null}");
    EXPECT_EQ(http(port, "POST", "/parameters/Telemetry/Installed/update", "{\"value\": true}").second,
              "{\"error\":null,\"data\":\"OK\"}");
    EXPECT_EQ(http(port, "GET", "/parameters/Telemetry/BoardID"),
              std::make_pair(200L, "{\"error\":null,\"data\":{\"value\":\"" + board_id + "\"}}"));
    EXPECT_EQ(http(port, "GET", "/parameters/Telemetry/EndorsementKey").second,
              "{\"error\":null,\"data\":{\"value\":\"" + key + "\"}}");
    EXPECT_TRUE(std::regex_search(http(port, "GET", "/parameters/Telemetry/RegistrationID").second,
                                  std::regex("\"value\":\"[a-z2-7]{52}\"")));
    EXPECT_NE(board.get("/tmp/commands.log").find("/usr/sbin/modprobe tpm-tis-spi"), std::string::npos);
    EXPECT_EQ(position("Failed to create tpm security device handle"), -1);

    // The three images running on the board, with their versions.
    const std::string images = http(port, "GET", "/images").second;
    for (const std::string &image :
         {std::string("{\"name\":\"UIBoardRootfs\",\"version\":\"R640 host run\",\"status\":\"ok\""),
          std::string("{\"name\":\"UIBoardMachineApp\",\"version\":\"1.9.0.251\",\"status\":\"ok\""),
          std::string("{\"name\":\"UIBoardCorvatel\",\"version\":\"corvatel (host run stand-in)\",\"status\":\"ok\"")}) {
        EXPECT_NE(images.find(image), std::string::npos) << image << " in " << images;
    }

    int status = -1;
    EXPECT_EQ(usbhost({"sysinfo", "version", "1"}, &status),
              "version: 1.9.0.251\nchannel 16: 0C 3A 01 31 2E 39 2E 30 2E 32 35 31 0A\n");
    EXPECT_EQ(status, 0);
    // While the board sets the nodes up, the scrub controller's reads queue behind theirs; the
    // tool's wait covers that.
    EXPECT_EQ(usbhost({"sysinfo", "module", "5"}, &status),
              "module 5 \"Scrub Controller\": software 1.23, hardware 2.0, serial \"SC2-20240117\"\n"
              "channel 16: 0B 38 04 05 01 17 02 00 00 00 00 00 00 00 00 00 53 43 32 2D 32 30 32 34 30 31 31 "
              "37 00 00 00 53 63 72 75 62 20 43 6F 6E 74 72 6F 6C 6C 65 72\n");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(usbhost({"sysinfo", "version", "5"}, &status), "no answer\n");
    EXPECT_EQ(status, 1);
}

} // namespace

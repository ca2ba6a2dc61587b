// The image installers through the real image manager on a fake board: a staged file posted, the
// apply task on the charger, the installer in its own thread; the board's commands recorded (any
// of them made to fail), archives extracted by the host's tar, a real child process as the GUI
// engine, the fake clock for the node transfer's limit and the modem's pauses. The CAN layer is
// the recording fake, whose SDO queue never runs: a node never answers.
#include "imgmgr_apply.h"

#include "board_processes.h"
#include "boardproc.h"
#include "canfake.h"
#include "clock.h"
#include "cmdrun.h"
#include "composition.h"
#include "fakeboard.h"
#include "fault.h"
#include "fwupdate.h"
#include "imgmgr.h"
#include "parameter.h"
#include "parameter_accessors.h"
#include "power.h"
#include "sdomgr.h"
#include "sysmgr.h"
#include "telemetry.h"
#include "testsupport.h"
#include "watchdog.h"
#include "wd_telem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <poll.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

typedef std::vector<std::string> Lines;

// A recorder that fails when a line of /tmp/failing is part of its command line.
const char failing_recorder[] = "line=\"$0 $*\"\n"
                                "echo \"$line\" >> \"$BOARD_ROOT/tmp/commands.log\"\n"
                                "if [ -f \"$BOARD_ROOT/tmp/failing\" ]; then\n"
                                "  while IFS= read -r f || [ -n \"$f\" ]; do\n"
                                "    [ -n \"$f\" ] || continue\n"
                                "    case \"$line\" in *\"$f\"*) exit 1 ;; esac\n"
                                "  done < \"$BOARD_ROOT/tmp/failing\"\n"
                                "fi\n";

// The agent's init script as the board has it, recording and failing like the other commands.
const std::string agent_init_script = fakeboard_Agent_Init_Script(failing_recorder);

// A copy of the agent's stand-in program (fakeagent_daemon.cpp) with the tail that gives its
// version and, with extra lines, what else it does.
std::string agent_program(const std::string &version, const std::string &extra = "")
{
    std::ifstream program(FAKEAGENT_DAEMON_PROGRAM, std::ios::binary);
    std::stringstream bytes;
    bytes << program.rdbuf();
    return bytes.str() + "\n#fakeagent\nversion " + version + "\n" + extra;
}

class Installers : public ::testing::Test {
protected:
    void SetUp() override
    {
        board.add_update_tools();
        for (const char *path : {"/etc/init.d/S70telemetry", "/etc/init.d/S60cmux.sh", "/bin/mount",
                                 "/opt/vrd/modemUp_bg9596.sh", "/opt/vrd/crank.sh", "/opt/vrd/fota_bg9596.sh"}) {
            board.root().script(path, failing_recorder);
        }
        for (const char *tool : {"cp", "mv"}) {
            board.root().script(std::string("/bin/") + tool,
                                std::string(failing_recorder) + "exec /bin/" + tool + " \"$@\"\n");
        }
        make_dirs(board.root().path("/mnt/data"));
        ASSERT_EQ(imgmgr_Stage_Prepare(), 0);
        ASSERT_EQ(parameter_Init(), 0);
        clock_Fake_Enable(1000000000000ull);
        canfake_Reset();
        sdomgr_Init();
        fault_Reset();
        imgmgr_Reset();
        fwupdate_Node_Image_Abandon();
        imgmgr_Agent_Version_Reader_Set(sysmgr_Corvatel_Version); // as main sets it
    }
    void TearDown() override
    {
        imgmgr_Reset();
        fwupdate_Node_Image_Abandon();
        parameter_Deinit();
        clock_Fake_Disable();
    }

    // The commands run so far, the board root taken out, the private copy's folder named alike.
    Lines commands() const
    {
        Lines lines;
        std::istringstream text(board.get("/tmp/commands.log"));
        std::string line;
        while (std::getline(text, line)) {
            std::string::size_type at;
            while ((at = line.find(board.folder())) != std::string::npos) {
                line.erase(at, board.folder().size());
            }
            line.erase(line.find_last_not_of(' ') + 1); // a command without arguments
            line = std::regex_replace(line, std::regex("imgmgr\\.[A-Za-z0-9]{6}"), "imgmgr.XXXXXX");
            lines.push_back(std::regex_replace(line, std::regex("Velloscreen\\.new\\.[A-Za-z0-9]{6}"),
                                               "Velloscreen.new.XXXXXX"));
        }
        return lines;
    }
    void start_over(const std::string &failing = "")
    {
        board.root().write("/tmp/commands.log", "");
        board.root().write("/tmp/failing", failing);
        log.clear();
        imgmgr_Reset();
    }
    // Stages a file and posts it for the image (made "ok" first).
    void post(const char *name, const std::string &file, const std::string &content, int mode = 0644)
    {
        board.root().write("/tmp/fotaStage/" + file, content, mode);
        imgmgr_Set_Status(name, IMG_STATUS_OK);
        ASSERT_EQ(imgmgr_Queue_Update(name, ("/tmp/fotaStage/" + file).c_str()), IMGMGR_UPDATE_QUEUED) << name;
    }
    // The apply task on the charger starts the image's installer; its status once it has ended.
    int32_t apply(const char *name)
    {
        imgmgr_Task_Step(POWER_SOURCE_CHARGER);
        EXPECT_EQ(imgmgr_Get_Status(name), IMG_STATUS_APPLYING);
        imgmgr_Apply_Join();
        return imgmgr_Get_Status(name);
    }
    int32_t post_and_apply(const char *name, const std::string &file, const std::string &content, int mode = 0644)
    {
        post(name, file, content, mode);
        return apply(name);
    }
    // Temporary names of installations (".<name>.XXXXXX") left in a board folder.
    Lines temporary_names(const std::string &board_folder) const
    {
        Lines names;
        DIR *folder = opendir((board.folder() + board_folder).c_str());
        while (const dirent *entry = folder ? readdir(folder) : nullptr) {
            std::string name = entry->d_name;
            if (name.size() > 8 && name[0] == '.' && name[name.size() - 7] == '.') {
                names.push_back(name);
            }
        }
        if (folder) {
            closedir(folder);
        }
        return names;
    }
    // Private copies left under the board's /tmp.
    int private_copies() const
    {
        int count = 0;
        DIR *folder = opendir((board.folder() + "/tmp").c_str());
        while (const dirent *entry = folder ? readdir(folder) : nullptr) {
            count += std::string(entry->d_name).rfind("imgmgr.", 0) == 0 ? 1 : 0;
        }
        if (folder) {
            closedir(folder);
        }
        return count;
    }
    static unsigned mode_of(const std::string &path)
    {
        struct stat info {};
        return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
    }
    std::string tar_gz(const std::vector<std::pair<std::string, std::string>> &files)
    {
        std::string folder = board.root().path("/archive-source");
        remove_tree(folder);
        for (const auto &file : files) {
            board.root().write("/archive-source/" + file.first, file.second);
        }
        std::string archive = board.root().path("/archive.tar.gz");
        pid_t pid = fork();
        if (pid == 0) {
            execl("/bin/tar", "tar", "czf", archive.c_str(), "-C", folder.c_str(), ".", static_cast<char *>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_EQ(status, 0);
        remove_tree(folder);
        std::string bytes = board.get("/archive.tar.gz");
        unlink(archive.c_str());
        return bytes;
    }

    // The agent the pid file names, when it is one of the board's agents running; 0 when none.
    static int running_agent()
    {
        int pid = telemetry_Read_Pid();
        return telemetry_Pid_Is_Agent(pid) ? pid : 0;
    }
    // The board's agent running the program installed at /opt/vrd/corvatel, through its init
    // script, once its pid file names it.
    int start_agent(const std::string &program)
    {
        make_dirs(board.root().path("/run"));
        board.root().script("/etc/init.d/S70telemetry", agent_init_script);
        board.root().write(IMGMGR_CORVATEL_PROGRAM, program, 0755);
        board.root().write("/tmp/failing", "");
        EXPECT_EQ(cmd_Run({"/etc/init.d/S70telemetry", "start"}, 10000), 0);
        return await_agent(board.root().path(IMGMGR_CORVATEL_PROGRAM));
    }
    // Waits until the pid file names a running agent of the program at the host path; its pid, or 0.
    int await_agent(const std::string &program)
    {
        int pid = 0;
        wait_in_folder(board.root().path("/run"),
                       [&] {
                           pid = running_agent();
                           return pid != 0 && boardproc_Runs_File(pid, program);
                       },
                       10000);
        return pid != 0 && boardproc_Runs_File(pid, program) ? pid : 0;
    }
    // Ends the agent that runs, if any, and waits for its end.
    void end_agent()
    {
        int pid = running_agent();
        if (pid != 0) {
            int ended = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
            kill(pid, SIGTERM);
            pollfd p{ended, POLLIN, 0};
            EXPECT_EQ(poll(&p, 1, 10000), 1);
            close(ended);
        }
    }

    FakeBoard board;
    LogCapture log;
};

// Each test that starts the board's agent ends it.
class AgentInstaller : public Installers {
protected:
    void TearDown() override
    {
        end_agent();
        Installers::TearDown();
    }
    // The supervision is back after the installation, whatever its end.
    void expect_supervision_resumed()
    {
        EXPECT_FALSE(wd_telem_Is_Suspended());
        EXPECT_FALSE(watchdog_Agent_Restart_Held());
    }
};

TEST(ModemManifest, LinesKeysAndLimits)
{
    const std::string long_url = "http://modem.example/" + std::string(179, 'u'); // 200 characters
    const struct {
        const char *name;
        std::string text;
        int result;
        const char *to, *from;
        std::string url;
    } rows[] = {
        {"line feeds", "toVersion: BG96MAR04\nfromVersion: BG96MAR03\nurlPath: http://a/b.zip\n", 0, "BG96MAR04",
         "BG96MAR03", "http://a/b.zip"},
        {"carriage returns and line feeds", "fromVersion: A1\r\nurlPath: http://x\r\ntoVersion: A2\r\n", 0, "A2", "A1",
         "http://x"},
        {"no line end at the end", "toVersion: 2\nfromVersion: 1\nurlPath: u", 0, "2", "1", "u"},
        {"other lines and a key not at the start", "# manifest\n toVersion: no\ntoVersion: 2\nfromVersion: 1\n"
                                                   "x urlPath: no\nurlPath: u\n",
         0, "2", "1", "u"},
        {"a repeated key: the last line counts", "toVersion: 2\ntoVersion: 3\nfromVersion: 1\nurlPath: u\n", 0, "3",
         "1", "u"},
        {"a missing key", "toVersion: 2\nfromVersion: 1\n", -1, "2", "1", ""},
        {"a version kept to 31 characters", "toVersion: " + std::string(40, 'v') + "\nfromVersion: 1\nurlPath: u\n",
         0, "vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv", "1", "u"},
        // Read to 159 characters: the path keeps 150; the rest of the line is no line of its own.
        {"an over-long line", "toVersion: 2\nurlPath: " + long_url.substr(0, 150) + "toVersion: evil\nfromVersion: 1\n",
         0, "2", "1", long_url.substr(0, 150)},
        // A value ends at a NUL; the line still ends at its line feed, and the next one is read.
        {"a NUL inside a line", std::string("urlPath: u\0junk\r\n", 17) + "toVersion: 2\nfromVersion: 1\n", 0, "2", "1",
         "u"},
    };
    for (const auto &row : rows) {
        std::string text = row.text;
        FILE *file = fmemopen(&text[0], text.size(), "r");
        ASSERT_NE(file, nullptr);
        imgmgr_Modem_Manifest_t manifest;
        EXPECT_EQ(imgmgr_Modem_Manifest_Read(file, &manifest), row.result) << row.name;
        std::fclose(file);
        EXPECT_STREQ(manifest.to_version, row.to) << row.name;
        EXPECT_STREQ(manifest.from_version, row.from) << row.name;
        EXPECT_EQ(manifest.url_path, row.url) << row.name;
    }
}

// The agent's installation from its old program running to the new one running, and each step
// that can fail: the old agent is stopped only after the candidate's smoke test, the new program
// put in place only once the old one has ended, and the image is "ok" only when the new program
// runs.
TEST_F(AgentInstaller, TheAgentIsSmokeTestedBeforeItIsStoppedAndPutInPlace)
{
    const Lines all = {"/tmp/imgmgr.XXXXXX/corvatel -v", "/etc/init.d/S70telemetry stop",
                       "/bin/mount -o remount,rw /", "/bin/mount -o remount,ro /", "/etc/init.d/S70telemetry start",
                       "/opt/vrd/corvatel -v"}; // the running agent's version, once it has started
    const Lines up_to_start(all.begin(), all.end() - 1);
    const char *const old_version = "corvatel 1.0.0";
    const char *const new_version = "corvatel 2.0.7";
    enum Runs { OLD_AGENT, NEW_AGENT, NO_AGENT };
    const struct {
        const char *failing;
        Lines commands;
        int32_t status;
        const char *message;
        bool installed;
        const char *version; // of the parameter and the image afterwards
        Runs runs;           // afterwards
    } rows[] = {
        {"", all, IMG_STATUS_OK, nullptr, true, new_version, NEW_AGENT},
        {"corvatel -v", {all[0]}, IMG_STATUS_ERROR, "corvatel smoke test fail", false, old_version, OLD_AGENT},
        {"S70telemetry stop", {all[0], all[1]}, IMG_STATUS_ERROR, "couldn't stop corvatel", false, old_version,
         OLD_AGENT},
        {"remount,rw", {all[0], all[1], all[2], all[4]}, IMG_STATUS_ERROR, "couldn't mount / rw", false, old_version,
         OLD_AGENT},
        // The new agent runs, on a root file system that stays writable: an error, not a warning.
        {"remount,ro", all, IMG_STATUS_ERROR, "couldn't remount / ro, running rw", true, new_version, NEW_AGENT},
        {"S70telemetry start", up_to_start, IMG_STATUS_ERROR, nullptr, true, old_version, NO_AGENT},
    };
    const std::string installed = board.root().path(IMGMGR_CORVATEL_PROGRAM);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.failing);
        end_agent();
        const int old_agent = start_agent(agent_program(old_version));
        ASSERT_NE(old_agent, 0);
        const std::string old_program = board.get(IMGMGR_CORVATEL_PROGRAM);
        start_over(row.failing);
        parameter_Set_CorvatelVersion(old_version);
        imgmgr_Set_Version("UIBoardCorvatel", old_version);
        // A candidate that fails its smoke test is a recorder that fails as told.
        std::string candidate = std::string(row.failing) == "corvatel -v"
                                    ? std::string("#!/bin/sh\n") + failing_recorder + "echo '" + new_version + "'\n"
                                    : agent_program(new_version);
        EXPECT_EQ(post_and_apply("UIBoardCorvatel", "corvatel", candidate), row.status);
        EXPECT_EQ(commands(), row.commands);
        EXPECT_EQ(parameter_Get_CorvatelVersion(), row.version);
        char image_version[256];
        imgmgr_Get_Version("UIBoardCorvatel", image_version, sizeof image_version);
        EXPECT_STREQ(image_version, row.version);
        if (row.message != nullptr) {
            EXPECT_TRUE(log.contains(LOG_ERR, row.message));
        }
        EXPECT_EQ(board.get(IMGMGR_CORVATEL_PROGRAM), row.installed ? candidate : old_program);
        switch (row.runs) {
        case NEW_AGENT: {
            // The agent that runs is the installed file itself (its /proc/<pid>/exe).
            int pid = running_agent();
            EXPECT_NE(pid, 0);
            EXPECT_TRUE(boardproc_Runs_File(pid, installed));
            break;
        }
        case OLD_AGENT:
            // The old program is running again, or was never stopped.
            EXPECT_NE(await_agent(installed), 0);
            break;
        case NO_AGENT:
            EXPECT_EQ(running_agent(), 0);
            break;
        }
        expect_supervision_resumed();
        EXPECT_EQ(private_copies(), 0);
        EXPECT_EQ(temporary_names("/opt/vrd"), Lines{});
    }
    // The installed program is the staged one, executable; the staged file is left as it was.
    EXPECT_EQ(mode_of(installed), 0755u);
    EXPECT_EQ(mode_of(board.root().path("/tmp/fotaStage/corvatel")), 0644u);
}

TEST_F(AgentInstaller, WithoutAReaderOfTheAgentsVersionTheInstalledAgentKeepsTheStoredVersion)
{
    imgmgr_Agent_Version_Reader_Set(nullptr);
    ASSERT_NE(start_agent(agent_program("corvatel 1.0.0")), 0);
    start_over();
    parameter_Set_CorvatelVersion("corvatel 1.0.0");
    imgmgr_Set_Version("UIBoardCorvatel", "corvatel 1.0.0");
    EXPECT_EQ(post_and_apply("UIBoardCorvatel", "corvatel", agent_program("corvatel 2.0.7")), IMG_STATUS_OK);
    EXPECT_TRUE(log.contains(LOG_ERR, "no reader of the agent's version, version kept"));
    // Installed and started, its version never asked for.
    EXPECT_EQ(commands(), (Lines{"/tmp/imgmgr.XXXXXX/corvatel -v", "/etc/init.d/S70telemetry stop",
                                 "/bin/mount -o remount,rw /", "/bin/mount -o remount,ro /",
                                 "/etc/init.d/S70telemetry start"}));
    EXPECT_TRUE(boardproc_Runs_File(running_agent(), board.root().path(IMGMGR_CORVATEL_PROGRAM)));
    EXPECT_EQ(parameter_Get_CorvatelVersion(), "corvatel 1.0.0");
    char image_version[256];
    imgmgr_Get_Version("UIBoardCorvatel", image_version, sizeof image_version);
    EXPECT_STREQ(image_version, "corvatel 1.0.0");
}

// While the new program is put in place, the old one is stopped and nothing of the machine
// application's supervision starts it again: the software watchdog's look at a dead agent restarts
// nothing, the deadlines of the agent's threads trip nothing. Afterwards the new agent runs and the
// supervision watches it with fresh deadlines.
TEST_F(AgentInstaller, TheSupervisionStartsNoAgentWhileTheNewOneIsPutInPlace)
{
    composition_Hooks_Register(); // the software watchdog finds the agent through the hooks
    watchdog_Reset();
    ASSERT_NE(start_agent(agent_program("corvatel 1.0.0")), 0);
    // The remount before the new program's rename waits for this test.
    ASSERT_EQ(mkfifo(board.root().path("/tmp/mount.entered").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(board.root().path("/tmp/mount.go").c_str(), 0600), 0);
    board.root().script("/bin/mount", std::string(failing_recorder) +
                                          "case \"$*\" in *remount,rw*)\n"
                                          "  echo entered > \"$BOARD_ROOT/tmp/mount.entered\"\n"
                                          "  read go < \"$BOARD_ROOT/tmp/mount.go\" ;;\n"
                                          "esac\n");
    start_over();
    // The agent's threads last posted 300 s before the installation: their shortest deadline
    // (480 s) passes while it runs.
    wd_telem_Reset();
    clock_Fake_Advance_ns(300ull * 1000000000ull);
    wd_telem_Step();
    ASSERT_FALSE(wd_telem_Restart_Pending());
    post("UIBoardCorvatel", "corvatel", agent_program("corvatel 2.0.7"));
    imgmgr_Task_Step(POWER_SOURCE_CHARGER);
    {
        std::ifstream entered(board.root().path("/tmp/mount.entered"));
        std::string word;
        ASSERT_TRUE(std::getline(entered, word));
    }
    // The old agent is stopped, its pid file names a dead process, the old program is in place.
    EXPECT_EQ(running_agent(), 0);
    EXPECT_NE(telemetry_Read_Pid(), 0);
    EXPECT_TRUE(wd_telem_Is_Suspended());
    EXPECT_TRUE(watchdog_Agent_Restart_Held());
    hw_Watchdog_Service(); // the software watchdog's look at the agent on a complete pass
    EXPECT_EQ(watchdog_Agent_Restart_Pid(), 0);
    // Past the shortest thread deadline, within the installation's limit.
    static_assert(IMGMGR_AGENT_INSTALL_LIMIT_MS > 200000, "the limit outlasts the advance");
    clock_Fake_Advance_ns(200ull * 1000000000ull);
    wd_telem_Step();
    EXPECT_FALSE(wd_telem_Restart_Pending());
    hw_Watchdog_Service();
    EXPECT_EQ(watchdog_Agent_Restart_Pid(), 0);
    {
        std::ofstream go(board.root().path("/tmp/mount.go"));
        go << "go\n";
    }
    imgmgr_Apply_Join();
    EXPECT_EQ(imgmgr_Get_Status("UIBoardCorvatel"), IMG_STATUS_OK);
    EXPECT_TRUE(boardproc_Runs_File(running_agent(), board.root().path(IMGMGR_CORVATEL_PROGRAM)));
    expect_supervision_resumed();
    // Fresh deadlines: the new agent has its 480 s from now.
    wd_telem_Step();
    EXPECT_FALSE(wd_telem_Restart_Pending());
    EXPECT_EQ(commands(), (Lines{"/tmp/imgmgr.XXXXXX/corvatel -v", "/etc/init.d/S70telemetry stop",
                                 "/bin/mount -o remount,rw /", "/bin/mount -o remount,ro /",
                                 "/etc/init.d/S70telemetry start", "/opt/vrd/corvatel -v"}));
}

// When the agent that runs afterwards is not the installed program, the image says so: "error" with
// the reason, never "ok".
TEST_F(AgentInstaller, ANewAgentThatDiesAtItsStartIsAnError)
{
    const int old_agent = start_agent(agent_program("corvatel 1.0.0"));
    ASSERT_NE(old_agent, 0);
    start_over();
    EXPECT_EQ(post_and_apply("UIBoardCorvatel", "corvatel", agent_program("corvatel 2.0.7", "start fail\n")),
              IMG_STATUS_ERROR);
    EXPECT_TRUE(log.contains(LOG_ERR, "the new agent does not run: process " + std::to_string(old_agent) +
                                          " of /run/corvatel.pid is not running"))
        << ::testing::PrintToString(log.texts());
    EXPECT_EQ(running_agent(), 0);
    expect_supervision_resumed();
}

TEST_F(AgentInstaller, AnotherProgramRunningAsTheAgentIsAnError)
{
    ASSERT_NE(start_agent(agent_program("corvatel 1.0.0")), 0);
    // The init script starts a program of before kept beside the agent's place.
    board.root().write("/opt/vrd/old/corvatel", agent_program("corvatel 0.9"), 0755);
    std::string script = agent_init_script;
    script.replace(script.find("$BOARD_ROOT/opt/vrd/corvatel\""), 29, "$BOARD_ROOT/opt/vrd/old/corvatel\"");
    board.root().script("/etc/init.d/S70telemetry", script);
    start_over();
    EXPECT_EQ(post_and_apply("UIBoardCorvatel", "corvatel", agent_program("corvatel 2.0.7")), IMG_STATUS_ERROR);
    const int pid = running_agent();
    ASSERT_NE(pid, 0);
    EXPECT_TRUE(log.contains(LOG_ERR, "the new agent does not run: process " + std::to_string(pid) +
                                          " of /run/corvatel.pid runs /opt/vrd/old/corvatel, not the installed program"))
        << ::testing::PrintToString(log.texts());
    expect_supervision_resumed();
}

// An old agent that its stop leaves running keeps the new program out of its place.
TEST_F(AgentInstaller, AnAgentThatDoesNotEndIsNotReplaced)
{
    const int old_agent = start_agent(agent_program("corvatel 1.0.0"));
    ASSERT_NE(old_agent, 0);
    const std::string old_program = board.get(IMGMGR_CORVATEL_PROGRAM);
    board.root().script("/etc/init.d/S70telemetry", std::string(failing_recorder) + "exit 0\n");
    start_over();
    EXPECT_EQ(post_and_apply("UIBoardCorvatel", "corvatel", agent_program("corvatel 2.0.7")), IMG_STATUS_ERROR);
    EXPECT_TRUE(log.contains(LOG_ERR, "couldn't stop corvatel: process " + std::to_string(old_agent) + " still runs"));
    EXPECT_EQ(commands(), (Lines{"/tmp/imgmgr.XXXXXX/corvatel -v", "/etc/init.d/S70telemetry stop"}));
    EXPECT_EQ(board.get(IMGMGR_CORVATEL_PROGRAM), old_program);
    EXPECT_EQ(running_agent(), old_agent);
    expect_supervision_resumed();
}

TEST_F(AgentInstaller, TheAgentsCandidateRunsAsTheAgentsUser)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root can run a program as another user";
    }
    ASSERT_NE(start_agent(agent_program("corvatel 1.0.0")), 0);
    // The board's folders are open to the agent's user as on the board; the candidate notes who
    // runs it in a file that user may write.
    chmod(board.folder().c_str(), 0755);
    chmod(board.root().path("/tmp").c_str(), 01777);
    board.root().write("/tmp/runners", "", 0666);
    chmod(board.root().path("/tmp/runners").c_str(), 0666);
    imgmgr_Agent_User_Set(true, 65534, 65534);
    ASSERT_EQ(imgmgr_Stage_Prepare(), 0);
    board.root().write("/tmp/fotaStage/corvatel", agent_program("corvatel 2.0.7"));
    ASSERT_EQ(chown(board.root().path("/tmp/fotaStage/corvatel").c_str(), 65534, 65534), 0);
    imgmgr_Set_Status("UIBoardCorvatel", IMG_STATUS_OK);
    ASSERT_EQ(imgmgr_Queue_Update("UIBoardCorvatel", "/tmp/fotaStage/corvatel"), IMGMGR_UPDATE_QUEUED);
    EXPECT_EQ(apply("UIBoardCorvatel"), IMG_STATUS_OK);
    imgmgr_Agent_User_Set(false, 0, 0);
    // The smoke test as the agent's user; the installed agent's version read afterwards as root.
    EXPECT_EQ(board.get("/tmp/runners"), "65534\n0\n");
}

TEST_F(Installers, AFailedRenameLeavesTheOldProgramInPlace)
{
    const struct {
        const char *image;
        const char *destination;
        Lines commands;
    } rows[] = {
        {"UIBoardMachineApp", IMGMGR_MACHINE_APP_NEXT, {}},
        {"UIBoardCorvatel", IMGMGR_CORVATEL_PROGRAM,
         {"/etc/init.d/S70telemetry stop", "/bin/mount -o remount,rw /", "/bin/mount -o remount,ro /",
          "/etc/init.d/S70telemetry start"}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.image);
        start_over();
        // Something the rename cannot replace stands at the destination: a folder with a file.
        board.root().write(std::string(row.destination) + "/old program", "old");
        std::string file = std::string(row.destination).substr(std::string(row.destination).rfind('/') + 1);
        EXPECT_EQ(post_and_apply(row.image, file, "#!/bin/sh\necho 'new 2.0'\n"), IMG_STATUS_ERROR);
        EXPECT_TRUE(log.contains(LOG_ERR, std::string("could not install ") + row.destination + ": Is a directory"));
        EXPECT_EQ(board.get(std::string(row.destination) + "/old program"), "old");
        EXPECT_EQ(commands(), row.commands); // the agent is started again
        std::string folder = std::string(row.destination).substr(0, std::string(row.destination).rfind('/'));
        EXPECT_EQ(temporary_names(folder), Lines{});
        EXPECT_EQ(private_copies(), 0);
        remove_tree(board.root().path(row.destination));
    }
}

// What the agent's and the GUI's installations cut short left beside their places on the root file
// system goes at start, the root made writable only for it and read-only again; names that are not
// an installer's temporary ones stay. When the root cannot be made writable, all stays, said once.
TEST_F(Installers, WhatInstallationsCutShortLeftOnTheRootFileSystemGoesAtStart)
{
    const Lines left = {"/opt/vrd/.corvatel.Ab12Cd", "/opt/vrd/.Velloscreen.new.Ef34Gh"};
    const Lines kept = {"/opt/vrd/corvatel", "/opt/vrd/.corvatel.short", "/opt/vrd/.corvatel.Ab12Cd7",
                        "/opt/vrd/Velloscreen.new/bin/engine", "/opt/vrd/.Velloscreen.Ef34Gh/x"};
    const struct {
        const char *name;
        bool leftovers;
        const char *failing;
        Lines commands;
        bool removed;
    } rows[] = {
        {"leftovers", true, "", {"/bin/mount -o remount,rw /", "/bin/mount -o remount,ro /"}, true},
        {"nothing left", false, "", {}, false},
        {"the root stays read-only", true, "remount,rw", {"/bin/mount -o remount,rw /"}, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        start_over(row.failing);
        if (row.leftovers) {
            board.root().write(left[0], std::string(1 << 20, 'c'), 0600);
            board.root().write(left[1] + "/bin/engine", "half a gui", 0755);
        }
        for (const std::string &path : kept) {
            board.root().write(path, "kept");
        }
        imgmgr_Apply_Leftovers_Remove();
        EXPECT_EQ(commands(), row.commands);
        for (const std::string &path : left) {
            EXPECT_EQ(board.root().exists(path), row.leftovers && !row.removed) << path;
            EXPECT_EQ(log.contains(LOG_INFO, "removed " + path + " of an installation cut short"), row.removed) << path;
        }
        EXPECT_EQ(log.contains(LOG_ERR, "could not remove what installations cut short left in /opt/vrd: couldn't "
                                        "mount / rw, exit status 1"),
                  std::string(row.failing) == "remount,rw");
        for (const std::string &path : kept) {
            EXPECT_EQ(board.get(path), "kept") << path;
        }
        for (const std::string &path : left) {
            remove_tree(board.root().path(path));
        }
    }
}

TEST_F(Installers, TheMachineApplicationIsWrittenForTheNextStartUnderATemporaryName)
{
    // A temporary file of an installation that was cut short is removed.
    board.root().write("/tmp/.Kestrin.new.Ab12Cd", "half a program");
    const std::string program = std::string("#!/bin/sh\n") + failing_recorder + "echo '1.9.1.300'\n";
    EXPECT_EQ(post_and_apply("UIBoardMachineApp", "Kestrin", program), IMG_STATUS_PENDING_KEYCYCLE);
    EXPECT_EQ(commands(), Lines{"/tmp/imgmgr.XXXXXX/Kestrin -v"}); // tried before it is put in place
    EXPECT_EQ(board.get(IMGMGR_MACHINE_APP_NEXT), program);
    EXPECT_EQ(mode_of(board.root().path(IMGMGR_MACHINE_APP_NEXT)), 0755u);
    EXPECT_EQ(mode_of(board.root().path("/tmp/fotaStage/Kestrin")), 0644u);
    EXPECT_EQ(temporary_names("/tmp"), Lines{});
    EXPECT_EQ(private_copies(), 0);
}

// A new machine application that does not run with "-v" never reaches "/tmp/Kestrin.new", which
// the start script would run at the next start; a program put there before stays as it was.
TEST_F(Installers, AMachineApplicationThatDoesNotRunIsNeverPutInPlace)
{
    const struct {
        const char *name;
        std::string program;
        const char *message;
    } rows[] = {
        {"fails with -v", std::string("#!/bin/sh\n") + failing_recorder + "exit 1\n",
         "Kestrin smoke test fail: exit status 1"},
        {"dies by a signal", "#!/bin/sh\nkill -SEGV $$\n", "Kestrin smoke test fail: exit status 139"},
        {"not a program", "new program", "Kestrin smoke test fail: exit status 127"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        start_over();
        board.root().write(IMGMGR_MACHINE_APP_NEXT, "the program of before", 0755);
        EXPECT_EQ(post_and_apply("UIBoardMachineApp", "Kestrin", row.program), IMG_STATUS_ERROR);
        EXPECT_TRUE(log.contains(LOG_ERR, row.message));
        EXPECT_EQ(board.get(IMGMGR_MACHINE_APP_NEXT), "the program of before");
        EXPECT_EQ(temporary_names("/tmp"), Lines{});
        EXPECT_EQ(private_copies(), 0);
    }
}

TEST_F(Installers, AStagedFileChangedAfterItWasPostedIsNeverInstalled)
{
    const struct {
        const char *name;
        void (*change)(TempBoardRoot &root);
    } rows[] = {
        {"rewritten", [](TempBoardRoot &root) { root.write("/tmp/fotaStage/Kestrin", "other program"); }},
        {"removed", [](TempBoardRoot &root) { unlink(root.path("/tmp/fotaStage/Kestrin").c_str()); }},
        {"replaced by a link",
         [](TempBoardRoot &root) {
             root.write("/elsewhere/program", "other program");
             unlink(root.path("/tmp/fotaStage/Kestrin").c_str());
             EXPECT_EQ(symlink(root.path("/elsewhere/program").c_str(), root.path("/tmp/fotaStage/Kestrin").c_str()), 0);
         }},
        {"replaced by another file",
         [](TempBoardRoot &root) {
             root.write("/tmp/fotaStage/other", "new program");
             EXPECT_EQ(rename(root.path("/tmp/fotaStage/other").c_str(), root.path("/tmp/fotaStage/Kestrin").c_str()), 0);
         }},
    };
    for (const auto &row : rows) {
        start_over();
        unlink(board.root().path(IMGMGR_MACHINE_APP_NEXT).c_str());
        unlink(board.root().path("/tmp/fotaStage/Kestrin").c_str()); // the last row's link among them
        post("UIBoardMachineApp", "Kestrin", "new program");
        row.change(board.root());
        EXPECT_EQ(apply("UIBoardMachineApp"), IMG_STATUS_ERROR) << row.name;
        EXPECT_TRUE(log.contains(LOG_ERR, "staged file '/tmp/fotaStage/Kestrin' of image 'UIBoardMachineApp' is gone "
                                          "or changed since it was posted"))
            << row.name;
        EXPECT_EQ(commands(), Lines{}) << row.name;
        EXPECT_FALSE(board.root().exists(IMGMGR_MACHINE_APP_NEXT)) << row.name;
    }
}

TEST_F(Installers, TheGuiIsExtractedTheEngineStoppedTheScreenBlankedAndStartedAgain)
{
    // The board's engine, and a host program of the same name in a folder beside the board root
    // whose name begins like the root's: only the board's is stopped.
    NamedProcess engine(board.root().path("/opt/vrd/Velloscreen/sbengine"));
    const std::string host_folder = board.folder() + "-host";
    NamedProcess bystander(host_folder + "/usr/bin/sbengine");
    board.root().write(IMGMGR_FRAME_BUFFER, std::string(8192, '\x7f'));
    // A half update of before, with a link that leads out of it.
    board.root().write("/outside/keep", "not to be removed");
    board.root().write("/opt/vrd/Velloscreen.new/old", "old");
    ASSERT_EQ(symlink(board.root().path("/outside").c_str(), board.root().path("/opt/vrd/Velloscreen.new/link").c_str()), 0);

    std::string archive = tar_gz({{"app/gui.bin", "gui"}, {"crank.cfg", "cfg"}});
    EXPECT_EQ(post_and_apply("UIBoardGUI", "gui.tar.gz", archive), IMG_STATUS_PENDING_KEYCYCLE);
    EXPECT_EQ(commands(), (Lines{"/bin/mount -o remount,rw /",
                                 "/bin/tar xzf /tmp/imgmgr.XXXXXX/gui.tar.gz -C /opt/vrd/.Velloscreen.new.XXXXXX",
                                 "/opt/vrd/crank.sh", "/bin/mount -o remount,ro /"}));
    EXPECT_EQ(temporary_names("/opt/vrd"), Lines{});
    EXPECT_EQ(board.get("/opt/vrd/Velloscreen.new/app/gui.bin"), "gui");
    EXPECT_FALSE(board.root().exists("/opt/vrd/Velloscreen.new/old"));
    EXPECT_EQ(board.get("/outside/keep"), "not to be removed");
    EXPECT_EQ(mode_of(board.root().path(IMGMGR_GUI_UPDATE_FOLDER)), 0755u);
    EXPECT_EQ(board.get(IMGMGR_FRAME_BUFFER), std::string(8192, '\0'));
    EXPECT_EQ(engine.ended_by(10000), SIGKILL);
    EXPECT_EQ(bystander.ended_by(), 0);
    remove_tree(host_folder);
}

TEST_F(Installers, AGuiUpdateThatFailsLeavesTheRunningGuiAlone)
{
    NamedProcess engine(board.root().path("/opt/vrd/Velloscreen/sbengine"));
    board.root().write(IMGMGR_FRAME_BUFFER, "screen");
    const struct {
        const char *name;
        const char *failing;
        std::string archive;
        Lines commands;
        const char *message;
    } rows[] = {
        {"an archive that does not extract", "", "not an archive",
         {"/bin/mount -o remount,rw /", "/bin/tar xzf /tmp/imgmgr.XXXXXX/gui.tar.gz -C /opt/vrd/.Velloscreen.new.XXXXXX",
          "/bin/mount -o remount,ro /"},
         "couldn't extract update"},
        {"no read-write root", "remount,rw", tar_gz({{"a", "b"}}), {"/bin/mount -o remount,rw /"},
         "couldn't mount / rw, exit status 1"},
    };
    for (const auto &row : rows) {
        start_over(row.failing);
        EXPECT_EQ(post_and_apply("UIBoardGUI", "gui.tar.gz", row.archive), IMG_STATUS_ERROR) << row.name;
        EXPECT_EQ(commands(), row.commands) << row.name;
        EXPECT_TRUE(log.contains(LOG_ERR, row.message)) << row.name;
        EXPECT_EQ(engine.ended_by(), 0) << row.name;
        EXPECT_EQ(board.get(IMGMGR_FRAME_BUFFER), "screen") << row.name;
    }
    // The new GUI does not start: the engine was stopped, the update stays for the next start.
    start_over("crank.sh");
    EXPECT_EQ(post_and_apply("UIBoardGUI", "gui.tar.gz", tar_gz({{"a", "b"}})), IMG_STATUS_ERROR);
    EXPECT_TRUE(log.contains(LOG_ERR, "gui smoke test fail"));
    EXPECT_EQ(commands().back(), "/bin/mount -o remount,ro /");
}

TEST_F(Installers, TheRootFileSystemGoesIntoTheOtherSlot)
{
    EXPECT_EQ(post_and_apply("UIBoardRootfs", "rootfs.tar.gz", tar_gz({{"etc/version", "5.0\n"}})),
              IMG_STATUS_PENDING_KEYCYCLE);
    Lines run = commands();
    ASSERT_GE(run.size(), 6u);
    EXPECT_EQ(run[3], "/sbin/mkfs.ext4 -F /dev/mmcblk0p2");
    EXPECT_EQ(run[5].substr(0, run[5].find(" -C ")), "/bin/tar xzfm /tmp/imgmgr.XXXXXX/rootfs.tar.gz");
    EXPECT_EQ(board.get("/tmp/bootloader.env"), "ver=U-Boot 2019.04 (vorlund)\nvrd_bootflag=try_2\n");
    EXPECT_EQ(private_copies(), 0);

    start_over();
    board.root().write("/proc/mounts", "/dev/mmcblk0p2 / ext4 ro 0 0\n/dev/mmcblk0p1 /mnt/boot vfat rw 0 0\n");
    board.root().write("/proc/cmdline", "root=/dev/mmcblk0p2\n");
    EXPECT_EQ(post_and_apply("UIBoardRootfs", "rootfs.tar.gz", tar_gz({{"etc/version", "5.0\n"}})), IMG_STATUS_ERROR);
    EXPECT_TRUE(log.contains(LOG_ERR, "/dev/mmcblk0p1 is mounted, not formatting it"));
}

// The host paths the host-run roads come near, as lstat sees them: whether each is there and when it
// last changed.
std::vector<std::string> host_state(const std::vector<std::string> &paths)
{
    std::vector<std::string> state;
    for (const std::string &path : paths) {
        struct stat info {};
        if (lstat(path.c_str(), &info) != 0) {
            state.push_back(path + ": none");
        } else {
            state.push_back(path + ": " + std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec));
        }
    }
    return state;
}

// The links under a folder (not followed) whose targets lie outside it, by their paths in it;
// links to pseudo-terminals (the fake board's serial and HID devices) left out.
std::vector<std::string> links_out_of(const std::string &folder)
{
    std::vector<std::string> found;
    std::vector<std::string> pending = {folder};
    while (!pending.empty()) {
        const std::string current = pending.back();
        pending.pop_back();
        DIR *listing = opendir(current.c_str());
        while (const dirent *entry = listing ? readdir(listing) : nullptr) {
            const std::string name = entry->d_name;
            const std::string path = current + "/" + name;
            struct stat info {};
            if (name == "." || name == ".." || lstat(path.c_str(), &info) != 0) {
                continue;
            }
            if (S_ISDIR(info.st_mode)) {
                pending.push_back(path);
            } else if (S_ISLNK(info.st_mode)) {
                char target[4096] = {};
                ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
                std::string to(target, length > 0 ? static_cast<size_t>(length) : 0);
                if (to.compare(0, folder.size() + 1, folder + "/") != 0 && to.compare(0, 9, "/dev/pts/") != 0) {
                    found.push_back(path.substr(folder.size()) + " -> " + to);
                }
            }
        }
        if (listing) {
            closedir(listing);
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

// The roads of a host run that once reached the host: the board laid as fakeboard_lay lays it
// (zone database, tools, process files), stand-ins written over its files, the GUI engine's stop,
// the agent's notification and a root file system install. Afterwards no host path they come near
// has changed, the only links that leave the board folder are the kernel's read-only files and the
// pseudo-terminals, and the host's processes that carry the board programs' names and pids are
// untouched.
TEST_F(Installers, TheHostRunsRoadsLeaveTheHostAsItWas)
{
    const std::vector<std::string> host_paths = {
        "/usr/share/zoneinfo", "/usr/share/zoneinfo/America/Chicago", "/usr/share/zoneinfo/UTC",
        "/usr/share/zoneinfo/localtime", "/etc/localtime", "/usr/bin/curl", "/bin/tar", "/bin/cp", "/bin/mv",
        "/usr/bin/openssl", "/usr/bin/awk", "/bin/ls", "/bin/cat", "/bin/ps", "/bin/uname", "/bin/sleep",
        "/dev/mmcblk0p1", "/dev/mmcblk0p2", "/sbin/mkfs.ext4", "/sbin/fw_setenv", "/etc/fw_env.config",
    };
    const std::vector<std::string> before = host_state(host_paths);
    // Host processes with the names the board's programs look for, and the board's pid files
    // naming two of them.
    const std::string host_folder = board.folder() + "-host";
    NamedProcess engine(host_folder + "/opt/vrd/sbengine");
    NamedProcess agent(host_folder + "/opt/vrd/corvatel");
    board.root().write("/run/corvatel.pid", std::to_string(agent.pid) + "\n");

    // The host run's board, and stand-ins written over what a test replaces.
    board.add_host_run_extras();
    board.add_factory_test_extras();
    board.add_host_run_process_files();
    board.root().write("/bin/curl", "#!/bin/sh\nexit 7\n");
    board.root().write("/usr/share/zoneinfo/America/Chicago", "not a zone");
    board.root().script("/usr/bin/openssl", "exit 1");
    EXPECT_EQ(links_out_of(board.folder()),
              (std::vector<std::string>{"/proc/self/cmdline -> /proc/self/cmdline", "/proc/uptime -> /proc/uptime"}));

    EXPECT_EQ(tarvel_Engine_Stop(), 0);
    telemetry_Notify(TELEMETRY_NOTIFY_PARAMETERS);
    start_over();
    EXPECT_EQ(post_and_apply("UIBoardRootfs", "rootfs.tar.gz", tar_gz({{"etc/version", "5.0\n"}})),
              IMG_STATUS_PENDING_KEYCYCLE);
    // The slot came from the board's own kernel command line (booted from slot 1).
    const Lines run = commands();
    EXPECT_NE(std::find(run.begin(), run.end(), "/sbin/mkfs.ext4 -F /dev/mmcblk0p2"), run.end());

    EXPECT_EQ(host_state(host_paths), before);
    for (NamedProcess *process : {&engine, &agent}) {
        // A signal sent to it would have ended it already: what ends it is this SIGKILL.
        ASSERT_EQ(kill(process->pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(process->pid, &status, 0), process->pid);
        process->pid = -1;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }
    remove_tree(host_folder);
}

TEST_F(Installers, ANodeThatNeverAnswersFailsAfter300Seconds)
{
    uint64_t start = clock_Monotonic_ns();
    EXPECT_EQ(post_and_apply("BatteryWatering", "abw.bin", "firmware bytes"), IMG_STATUS_ERROR);
    uint64_t waited_ms = (clock_Monotonic_ns() - start) / 1000000;
    EXPECT_GT(waited_ms, 300000u);
    EXPECT_LE(waited_ms, 300000u + IMGMGR_NODE_STEP_PAUSE_US / 1000);
    EXPECT_TRUE(log.contains(LOG_ERR, "firmware transfer to node 13 timed out"));
    EXPECT_TRUE(log.contains(LOG_NOTICE, "Initialize update of node 13"));
    EXPECT_EQ(private_copies(), 0);
}

TEST_F(Installers, ANodesAbortFaultOrAFileThatCannotBeSentEndsTheTransferAtOnce)
{
    const struct {
        const char *image;
        int fault;
        const char *content;
        const char *message;
    } rows[] = {
        {"IonyxWater", 0x0704, "bytes", "firmware transfer to node 11 aborted, fault 0x0704"},
        {"ScrubController", 0xff20, "bytes", "firmware transfer to node 2 aborted, fault 0xff20"},
        {"BatteryWatering", 0x0b04, "bytes", "firmware transfer to node 13 aborted, fault 0x0b04"},
        {"BatteryWatering", 0, "", "is empty"},
    };
    for (const auto &row : rows) {
        start_over();
        fault_Reset();
        if (row.fault != 0) {
            ASSERT_EQ(fault_Set(row.fault), 1) << row.image;
        }
        uint64_t start = clock_Monotonic_ns();
        EXPECT_EQ(post_and_apply(row.image, "node.bin", row.content), IMG_STATUS_ERROR) << row.image;
        EXPECT_LE(clock_Monotonic_ns() - start, IMGMGR_NODE_STEP_PAUSE_US * 1000ull) << row.image;
        bool logged = false;
        for (const std::string &text : log.texts()) {
            logged = logged || text.find(row.message) != std::string::npos;
        }
        EXPECT_TRUE(logged) << row.image << ": " << row.message;
    }
}

TEST_F(Installers, TheModemScriptGetsTheManifestsValuesWithTheAgentStopped)
{
    board.root().script(IMGMGR_MODEM_FOTA, std::string(failing_recorder) + "echo \"downloading $3\"\necho done\n");
    std::string manifest = "toVersion: BG96MAR04\r\nfromVersion: BG96MAR03\r\nurlPath: http://fw.example/a b.zip\r\n";
    uint64_t start = clock_Monotonic_ns();
    EXPECT_EQ(post_and_apply("CellModem", "manifest.txt", manifest), IMG_STATUS_OK);
    EXPECT_GE(clock_Monotonic_ns() - start, 7000000000ull); // the pauses of 2 s and 5 s
    EXPECT_EQ(commands(), (Lines{"/etc/init.d/S70telemetry stop", "/etc/init.d/S60cmux.sh stop",
                                 "/opt/vrd/modemUp_bg9596.sh start",
                                 "/opt/vrd/fota_bg9596.sh BG96MAR03 BG96MAR04 http://fw.example/a b.zip",
                                 "/opt/vrd/modemUp_bg9596.sh stop", "/etc/init.d/S60cmux.sh start",
                                 "/etc/init.d/S70telemetry start"}));
    EXPECT_TRUE(log.contains(LOG_DEBUG, "Modem update script output: downloading http://fw.example/a b.zip"));
    EXPECT_TRUE(log.contains(LOG_DEBUG, "Modem update script output: done"));
    EXPECT_FALSE(wd_telem_Is_Suspended());

    // The script fails, or cannot be started: error, and the agent runs again.
    const struct {
        const char *name;
        const char *script; // nullptr: none
        const char *message;
    } rows[] = {
        {"exit code 3", "exit 3\n", "Modem update failed with exit code 3"},
        {"no script", nullptr, "Modem update failed to run script"},
    };
    for (const auto &row : rows) {
        start_over();
        if (row.script != nullptr) {
            board.root().script(IMGMGR_MODEM_FOTA, row.script);
        } else {
            unlink(board.root().path(IMGMGR_MODEM_FOTA).c_str());
        }
        EXPECT_EQ(post_and_apply("CellModem", "manifest.txt", manifest), IMG_STATUS_ERROR) << row.name;
        EXPECT_TRUE(log.contains(LOG_ERR, row.message)) << row.name;
        EXPECT_EQ(commands().back(), "/etc/init.d/S70telemetry start") << row.name;
        EXPECT_FALSE(wd_telem_Is_Suspended()) << row.name;
    }
}

TEST_F(Installers, AModemScriptThatRunsTooLongIsEndedWithAllItStarted)
{
    // The script says when it runs (a fifo the test reads), starts a helper of its own and goes on
    // printing progress for ever.
    ASSERT_EQ(mkfifo(board.root().path("/tmp/modem.started").c_str(), 0600), 0);
    board.root().script(IMGMGR_MODEM_FOTA, std::string(failing_recorder) +
                                               "sleep 600 &\n"
                                               "echo $! > \"$BOARD_ROOT/tmp/helper.pid\"\n"
                                               "echo started > \"$BOARD_ROOT/tmp/modem.started\"\n"
                                               "while :; do echo flashing; sleep 0.1; done\n");
    post("CellModem", "manifest.txt", "toVersion: 2\nfromVersion: 1\nurlPath: u\n");
    imgmgr_Task_Step(POWER_SOURCE_CHARGER);
    std::ifstream started(board.root().path("/tmp/modem.started"));
    std::string word;
    ASSERT_TRUE(std::getline(started, word));
    EXPECT_TRUE(wd_telem_Is_Suspended());
    // The script's time passes on the board's clock.
    clock_Fake_Advance_ns(static_cast<uint64_t>(IMGMGR_MODEM_SCRIPT_LIMIT_MS) * 1000000ull + 1);
    imgmgr_Apply_Join();
    EXPECT_EQ(imgmgr_Get_Status("CellModem"), IMG_STATUS_ERROR);
    EXPECT_TRUE(log.contains(LOG_ERR, "Modem update script ran longer than 1800 s and was ended"));
    EXPECT_FALSE(wd_telem_Is_Suspended());
    EXPECT_EQ(commands().back(), "/etc/init.d/S70telemetry start");
    // The helper went with the script.
    pid_t helper = static_cast<pid_t>(std::stol(board.get("/tmp/helper.pid")));
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, helper, 0));
    if (pidfd >= 0) {
        pollfd ended{pidfd, POLLIN, 0};
        EXPECT_EQ(poll(&ended, 1, 10000), 1);
        close(pidfd);
    }
}

TEST_F(Installers, AModemManifestWithoutItsPathChangesNothing)
{
    EXPECT_EQ(post_and_apply("CellModem", "manifest.txt", "toVersion: 2\nfromVersion: 1\n"), IMG_STATUS_ERROR);
    EXPECT_TRUE(log.contains(LOG_ERR, "Modem update failed to find file contents"));
    EXPECT_EQ(commands(), Lines{}); // the agent was never stopped
    EXPECT_FALSE(wd_telem_Is_Suspended());
}

} // namespace

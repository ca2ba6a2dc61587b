// The corvatel program as a whole: its command line, the daemon on a fake board (pid file, lock,
// rights, file modes) and, beside a real Kestrin on the same board, the change notification, the
// start-up's application state and identity, and the cloud link end to end: the board's software
// TPM, a broker with the fake hub on a loopback port of its own and the fake cloud, which the
// agent provisions with, connects to and takes commands from. Log lines are read from the board
// root's /dev/log; this test process is the subreaper of the daemons, so it reaps and kills them.
#include "agent_fixtures.h"
#include "board_processes.h"
#include "testsupport.h"
#include "board_sweep.h"
#include "fakeboard.h"
#include "fakecloud.h"
#include "fakegui_process.h"
#include "fota_server.h"
#include "modemsim.h"
#include "mqtt_broker.h"
#include "notifysig.h"
#include "swtpm_fixture.h"
#include "test_ca.h"
#include "web_request.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <set>
#include <sstream>
#include <poll.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const int WAIT_MS = 60000; // only a broken program reaches this

// Runs corvatel with the given argument vector (argv[0] included) and collects its output.
Program_Output run_corvatel(const std::vector<std::string> &args)
{
    return run_program(CORVATEL_PROGRAM, args);
}

const char VERSION_TEXT[] = "0.9.92.251\nCopyright (C) Vorlund. All rights reserved.\n";
const char HELP_TEXT[] = "corvatel, version 0.9.92.251\nCopyright (C) Vorlund. All rights reserved.\n"
                         "-v  Display version information\n-h  Display this screen\n\n";

// The first matching argument decides, the program name included; nothing else is printed.
TEST(CorvatelCommandLine, PrintsVersionOrHelpAndExits)
{
    const struct {
        const char *name;
        std::vector<std::string> args;
        const char *output;
    } cases[] = {
        {"version", {"corvatel", "-v"}, VERSION_TEXT},
        {"help", {"corvatel", "-h"}, HELP_TEXT},
        {"version before help", {"corvatel", "-v", "-h"}, VERSION_TEXT},
        {"unknown, then help, then version", {"corvatel", "-x", "-h", "-v"}, HELP_TEXT},
        {"program name -v", {"-v"}, VERSION_TEXT},
        {"program name -h before -v", {"-h", "-v"}, HELP_TEXT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Program_Output result = run_corvatel(c.args);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.text, c.output);
    }
}

// What the machine application stores as the agent's version: the first output line of "-v"
// without its line feed.
TEST(CorvatelCommandLine, FirstVersionLineIsTheBareVersion)
{
    Program_Output result = run_corvatel({"/opt/vrd/corvatel", "-v"});
    ASSERT_EQ(result.status, 0);
    EXPECT_EQ(result.text.substr(0, result.text.find('\n')), "0.9.92.251");
}

class CorvatelProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Daemons that lose their parent come to this process, which reaps and ends them.
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
        board.add_host_run_extras();
        ASSERT_TRUE(processes.open_log());
    }

    void TearDown() override
    {
        // Whatever the test did, the board's secrets reached neither a log line, nor a command
        // line, nor anything the cloud received.
        expect_no_secret_left_the_board();
        for (pid_t pid : daemons()) {
            kill(pid, SIGKILL);
        }
        processes.end_children();
        // The cloud's side ends and reaps its own processes.
        cloud.reset();
        broker.reset();
        tpm.reset();
        swtpm_End_Bus();
        // Every child of this process, direct or adopted.
        while (waitpid(-1, nullptr, 0) > 0) {
        }
    }

    // Every text that left the agent's keeping: the log lines of every program on the board, the
    // command lines it ran, and what the fake cloud received (messages, reported patches, twin).
    std::vector<std::string> outside_texts()
    {
        std::vector<std::string> texts;
        texts = processes.lines();
        if (board.root().exists("/tmp/commands.log")) {
            texts.push_back(board.get("/tmp/commands.log"));
        }
        if (cloud) {
            for (const Cloud_Message &message : cloud->messages()) {
                texts.push_back(message.body);
                texts.push_back(message.data);
            }
            for (const std::string &patch : cloud->reported_patches(DEVICE)) {
                texts.push_back(patch);
            }
            // The desired side is the test's own writing.
            texts.push_back(cloud->twin(DEVICE)["reported"].dump());
        }
        return texts;
    }

    void expect_no_secret_left_the_board()
    {
        const std::vector<std::string> texts = outside_texts();
        for (const char *secret : SECRETS) {
            for (const std::string &text : texts) {
                EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in: " << text.substr(text.find(secret) > 300 ? text.find(secret) - 300 : 0, 400);
            }
        }
    }

    // Starts corvatel as the init script does, from a copy in the board root (the machine
    // application signals only board processes); returns the launching process's exit status.
    int start_agent() { return reap_child(launch_agent()); }

    // The same start without waiting: the launching process's pid.
    pid_t launch_agent()
    {
        const std::string program = board.folder() + "/usr/sbin/corvatel";
        if (access(program.c_str(), X_OK) != 0) {
            copy_file(CORVATEL_PROGRAM, program);
        }
        Child_Environment environment = {
            // Without a Kestrin of its own the agent finds a port that refuses it, never another
            // program's service.
            {"KESTRIN_WEB_PORT", std::to_string(kestrin_port != 0 ? kestrin_port : no_service.port())},
            // The daemon's rights are reduced: no leak check at an exit.
            {"ASAN_OPTIONS", "detect_leaks=0"},
        };
        if (!time_scale.empty()) {
            // The agent's schedules run faster by this factor.
            environment.push_back({"CORVATEL_TIME_SCALE", time_scale});
        }
        environment.insert(environment.end(), extra_environment.begin(), extra_environment.end());
        if (tpm) {
            // The board's TPM, and the cloud link's waits ten times shorter than on the board.
            environment.push_back({"BOARD_TPM_TCTI", tpm->tcti()});
            environment.push_back({"DBUS_SESSION_BUS_ADDRESS", tpm->bus_address()});
            environment.push_back({"HUBCLIENT_TIME_SCALE", "10"});
        }
        return spawn_child(program, {"corvatel"}, environment);
    }

    // The cloud's side of the board: its software TPM, a broker with the fake hub on a loopback
    // port of its own, the fake cloud on it serving provisioning over HTTPS with its test CA (the
    // board's "/etc/hubclient/ca.pem"), the host map pointing every hub name at the broker's TLS
    // listener (a server identity of the same CA, as the board reaches the hub on 8883) and the
    // provisioning name at the fake cloud, and the endpoint file naming both endpoints without a
    // device id, so the agent takes the one provisioning assigns (DEVICE).
    void start_cloud()
    {
        tpm.reset(new SwtpmProcess(board.folder()));
        ca.reset(new Test_Ca(board.folder() + "/tmp/cloud-ca"));
        broker.reset(new Mqtt_Broker(board.folder() + "/tmp/broker", ca.get()));
        ASSERT_TRUE(broker->start()) << broker->log();
        cloud.reset(new Fake_Cloud(Fake_Cloud_Config{"vorlund-hub.azure-devices.net", DEVICE}));
        ASSERT_TRUE(cloud->connect(*broker));
        const int provisioning = cloud->start_provisioning(*ca);
        ASSERT_GT(provisioning, 0);
        board.root().write("/etc/hubclient/ca.pem", ca->certificate_pem());
        ASSERT_TRUE(hub_Map_Hosts(board.folder(), broker->tls_port(), "/etc/hubclient/ca.pem", provisioning,
                                  "/etc/hubclient/ca.pem"));
        board.root().write("/mnt/data/ZenloConfig.json",
                           nlohmann::json{{"iothub_endpoint_primary", "hub-a.azure-devices.net"},
                                          {"id_scope_primary", "0ne0000000A"},
                                          {"stage_name_primary", "dev-a"},
                                          {"iothub_endpoint_secondary", "hub-b.azure-devices.net"},
                                          {"id_scope_secondary", "0ne0000000B"},
                                          {"stage_name_secondary", "dev-b"},
                                          {"hotspot_passphrase", HOTSPOT_SECRET}}
                               .dump());
    }

    // The cloud, and the machine with the agent installed and its operational reports off.
    void start_cloud_and_installed_machine_without_reports()
    {
        start_cloud();
        start_kestrin();
        EXPECT_EQ(http("POST", "/parameters/Telemetry/Installed/update", "{\"value\":true}").second,
                  "{\"error\":null,\"data\":\"OK\"}");
        EXPECT_EQ(
            http("POST", "/parameters/Telemetry/OperationalDataUploadIntervalSeconds/update", "{\"value\":0}").second,
            "{\"error\":null,\"data\":\"OK\"}");
    }

    // The first message to the cloud that matches, waiting for more while none does; an empty
    // message when none came in time.
    template <class Match> Cloud_Message wait_message(Match match, size_t at_most = 20)
    {
        for (size_t count = 1; count <= at_most && cloud->wait_messages(count); ++count) {
            const std::vector<Cloud_Message> messages = cloud->messages();
            for (const Cloud_Message &message : messages) {
                if (match(message)) {
                    return message;
                }
            }
        }
        return Cloud_Message{};
    }

    // The pid in the pid file (digits up to the NUL), 0 when there is none.
    pid_t agent_pid() { return static_cast<pid_t>(std::atoi(board.get("/run/corvatel.pid").c_str())); }

    std::vector<pid_t> daemons()
    {
        std::vector<pid_t> found;
        if (pid_t pid = agent_pid()) {
            found.push_back(pid);
        }
        return found;
    }

    // Waits for an adopted process to end; its exit status.
    int wait_adopted(pid_t pid)
    {
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) {
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Waits at most limit_ms for an adopted process to end (on its pidfd, so the wait ends with
    // it); its exit status, or -2 when it still runs at the limit.
    int wait_adopted_within(pid_t pid, int limit_ms)
    {
        const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (pidfd < 0) {
            return -1;
        }
        pollfd p{pidfd, POLLIN, 0};
        const int ready = poll(&p, 1, limit_ms);
        close(pidfd);
        return ready == 1 ? wait_adopted(pid) : -2;
    }

    // Any adopted child that ends: its pid and exit status.
    std::pair<pid_t, int> wait_any()
    {
        int status = 0;
        pid_t pid = waitpid(-1, &status, 0);
        return {pid, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
    }

    // before_service runs while Kestrin starts, before its web service is up (the GUI's handshake).
    void start_kestrin(const std::function<void()> &before_service = {})
    {
        // Every machine the agent meets here has a wifi passphrase and a cloud application token set.
        nlohmann::json settings = nlohmann::json::object();
        if (board.root().exists("/mnt/data/parameters.json")) {
            settings = nlohmann::json::parse(board.get("/mnt/data/parameters.json"));
        }
        settings["Telemetry"]["WifiPassphrase"] = WIFI_SECRET;
        settings["Telemetry"]["CloudAppToken"] = TOKEN_SECRET;
        board.root().write("/mnt/data/parameters.json", settings.dump());
        ASSERT_TRUE(processes.hold_key_device());
        processes.start_kestrin(KESTRIN_PROGRAM, kestrin_environment);
        if (before_service) {
            before_service();
        }
        kestrin_port = processes.web_port();
        ASSERT_GT(kestrin_port, 0);
    }

    // Waits for a line from the program (its "ident: " prefix) that holds the text, counting only
    // lines after the first `after` ones; the whole line, "" at the deadline.
    std::string wait_line(const std::string &program, const std::string &text, size_t after = 0)
    {
        std::string found;
        processes.wait_line(
            [&](const std::string &line) { return line_contains(line, program) && line_contains(line, text); },
            &found, after);
        return found;
    }

    size_t line_count() { return processes.line_count(); }

    // The last reported patch that answers the desired document `version`, or null when none came
    // within WAIT_MS of the patch before.
    nlohmann::json wait_desired_answer(int version)
    {
        nlohmann::json answered;
        for (;;) {
            const std::vector<std::string> patches = cloud->reported_patches(DEVICE);
            for (const std::string &patch : patches) {
                const nlohmann::json document = nlohmann::json::parse(patch, nullptr, false);
                if (document.is_object() && document.contains("desiredStatus") &&
                    document["desiredStatus"].is_object() &&
                    document["desiredStatus"].value("version", -1) == version) {
                    answered = document;
                }
            }
            if (!answered.is_null() || !cloud->wait_reported(DEVICE, patches.size() + 1, WAIT_MS)) {
                return answered;
            }
        }
    }

    // Waits for the agent's lines that hold the texts, each after the one before; the position
    // after each line found, up to the first text that did not come (a failure).
    std::vector<size_t> wait_in_order(const std::vector<std::string> &order)
    {
        std::vector<size_t> after;
        size_t at = 0;
        for (const std::string &text : order) {
            size_t index = 0;
            if (!processes.wait_line(
                    [&](const std::string &line) { return line_contains(line, "corvatel: ") && line_contains(line, text); },
                    nullptr, at, &index)) {
                ADD_FAILURE() << "no line with " << text;
                break;
            }
            at = index + 1;
            after.push_back(at);
        }
        return after;
    }

    std::vector<std::string> lines_since(size_t after)
    {
        const std::vector<std::string> all = processes.lines();
        return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(after, all.size())), all.end());
    }

    // The agent's lines after the first `after` ones, one a line (the last 150 at most): what a
    // failed wait for one of them shows.
    std::string agent_lines_since(size_t after)
    {
        std::vector<std::string> agent;
        for (const std::string &line : lines_since(after)) {
            if (line_contains(line, "corvatel: ")) {
                agent.push_back(line);
            }
        }
        std::string text;
        for (size_t i = agent.size() > 150 ? agent.size() - 150 : 0; i < agent.size(); ++i) {
            text += agent[i] + "\n";
        }
        return text;
    }

    bool logged(const std::string &text)
    {
        const std::vector<std::string> lines = processes.lines();
        return std::any_of(lines.begin(), lines.end(), [&](const std::string &line) { return line_contains(line, text); });
    }

    std::string status_line(pid_t pid, const std::string &name)
    {
        std::ifstream file("/proc/" + std::to_string(pid) + "/status");
        std::stringstream text;
        text << file.rdbuf();
        const std::string status = text.str();
        size_t at = status.find("\n" + name + ":");
        if (at == std::string::npos) {
            return "";
        }
        size_t start = status.find_first_not_of(" \t", at + name.size() + 2);
        return status.substr(start, status.find('\n', start) - start);
    }

    std::pair<long, std::string> http(const std::string &method, const std::string &path, const std::string &body = "")
    {
        std::pair<long, std::string> answer =
            web_request(kestrin_port, method, path, method == "POST" ? body.c_str() : nullptr);
        EXPECT_NE(answer.first, 0) << method << " " << path;
        return answer;
    }

    // The kill test's body: the agent killed at each of the moments (ms after a report with an
    // ended event reached the hub) and started again, on a full data partition when one is given.
    void kill_through_the_window(const std::vector<int> &moments, SmallPartition *partition);

    static constexpr const char *DEVICE = "SC2-4711";
    // The board's secrets in these tests: the machine's wifi passphrase, the agent's hotspot
    // passphrase, the signature of a pre-signed upload URL and a passphrase a desired patch sets.
    static constexpr const char *WIFI_SECRET = "wifi-Secret-4711a";
    static constexpr const char *HOTSPOT_SECRET = "hotspot-Secret-4711b";
    static constexpr const char *SIGNATURE_SECRET = "sig-Secret-4711c";
    static constexpr const char *DESIRED_SECRET = "desired-Secret-4711d";
    static constexpr const char *TOKEN_SECRET = "token-Secret-4711e";
    static constexpr const char *SECRETS[] = {WIFI_SECRET, HOTSPOT_SECRET, SIGNATURE_SECRET, DESIRED_SECRET,
                                              TOKEN_SECRET};

    FakeBoard board;
    Dead_Port no_service;
    std::unique_ptr<SwtpmProcess> tpm;
    std::unique_ptr<Test_Ca> ca;
    std::unique_ptr<Mqtt_Broker> broker;
    std::unique_ptr<Fake_Cloud> cloud;
    // The modem behind the board's AT channel.
    ModemSim modem{board.folder()};
    BoardProcesses processes{board.folder(), WAIT_MS};
    int kestrin_port = 0;
    // CORVATEL_TIME_SCALE for the agent (empty: the board's).
    std::string time_scale;
    // More of the agent's environment at its next starts.
    Child_Environment extra_environment;
    // More of Kestrin's environment at its start.
    Child_Environment kestrin_environment;
};

// The daemon: the launcher exits 0, the daemon holds the locked pid file (its pid, a NUL, no
// newline), keeps only CAP_SYS_TIME, makes no world-writable files; a second start ends with 1
// and leaves the pid file's bytes as they were.
TEST_F(CorvatelProcess, BecomesADaemonHoldingThePidFileLock)
{
    ASSERT_EQ(start_agent(), 0);
    ASSERT_FALSE(wait_line("corvatel: ", "App started.").empty());
    pid_t pid = agent_pid();
    ASSERT_GT(pid, 0);
    const std::string bytes = board.get("/run/corvatel.pid");
    EXPECT_EQ(bytes, std::to_string(pid) + std::string(1, '\0'));
    EXPECT_TRUE(logged("started corvatel, pid " + std::to_string(pid)));
    EXPECT_TRUE(logged("no such user 'zenlo', running as '"));

    // Only the clock capability, effective and permitted; nothing inheritable.
    EXPECT_EQ(status_line(pid, "CapEff"), "0000000002000000");
    EXPECT_EQ(status_line(pid, "CapPrm"), "0000000002000000");
    EXPECT_EQ(status_line(pid, "CapInh"), "0000000000000000");
    EXPECT_EQ(status_line(pid, "Umask"), "0022");
    // A session of its own, and no descriptor of its launcher left open (0 to 2 on /dev/null).
    EXPECT_EQ(getsid(pid), pid);
    char target[256] = {};
    ASSERT_GT(readlink(("/proc/" + std::to_string(pid) + "/fd/1").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/dev/null");

    struct stat pid_stat {};
    ASSERT_EQ(stat(board.root().path("/run/corvatel.pid").c_str(), &pid_stat), 0);
    EXPECT_EQ(pid_stat.st_mode & 0777, 0644u);

    // The second agent's daemon finds the lock taken.
    size_t before = line_count();
    EXPECT_EQ(start_agent(), 0);
    std::pair<pid_t, int> second = wait_any();
    EXPECT_NE(second.first, pid);
    EXPECT_EQ(second.second, 1);
    EXPECT_FALSE(wait_line("corvatel: ", "could not start corvatel, another process is already running", before).empty());
    EXPECT_EQ(board.get("/run/corvatel.pid"), bytes);
    EXPECT_EQ(kill(pid, 0), 0);
}

// Starts that come at once (an operator's restart beside the machine application's) leave one
// agent: each daemon takes the pid file's lock without waiting, the others end with 1, and the
// file names the one that runs.
TEST_F(CorvatelProcess, StartsAtOnceLeaveOneAgent)
{
    const int STARTS = 4;
    std::vector<pid_t> launchers;
    for (int i = 0; i < STARTS; ++i) {
        launchers.push_back(launch_agent());
    }
    for (pid_t launcher : launchers) {
        ASSERT_GT(launcher, 0);
        EXPECT_EQ(reap_child(launcher), 0);
    }
    std::vector<pid_t> refused;
    for (int i = 1; i < STARTS; ++i) {
        std::pair<pid_t, int> ended = wait_any();
        ASSERT_GT(ended.first, 0);
        EXPECT_EQ(ended.second, 1);
        refused.push_back(ended.first);
    }
    ASSERT_FALSE(wait_line("corvatel: ", "App started.").empty());
    const pid_t running = agent_pid();
    ASSERT_GT(running, 0);
    EXPECT_EQ(kill(running, 0), 0);
    EXPECT_EQ(std::find(refused.begin(), refused.end(), running), refused.end());
    EXPECT_EQ(board.get("/run/corvatel.pid"), std::to_string(running) + std::string(1, '\0'));
    const auto refusal = [](const std::string &line) {
        return line_contains(line, "corvatel: could not start corvatel, another process is already running");
    };
    size_t at = 0;
    for (int i = 1; i < STARTS; ++i) {
        size_t index = 0;
        ASSERT_TRUE(processes.wait_line(refusal, nullptr, at, &index));
        at = index + 1;
    }
    const std::vector<std::string> lines = processes.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), refusal), STARTS - 1);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string &line) { return line_contains(line, "corvatel: App started."); }),
              1);
}

// Beside a real Kestrin and the cloud: each notification code reaches the signal thread, also a
// burst sent at once (the notification signal is queued), a plain SIGUSR1 reads as code 0, a
// parameter POST arrives as code 1, the feeders' flags reach
// the service, the persisted command queue is restored and its command answered, and the identity
// is read.
TEST_F(CorvatelProcess, TakesTheMachineApplicationsNotifications)
{
    start_cloud();
    // A previous run that started ten minutes ago, with a queued command.
    board.root().write("/mnt/data/corvatel_state.json",
                       "{\"cmd_state\":[{\"command\":\"TEST\",\"metadata\":{\"message_UUID\":"
                       "\"0a1b2c3d-0000-1111-2222-333344445555\"}}],\"time\":{\"check_in\":\"2020-01-01T00:00:00Z\","
                       "\"start_time\":\"" + [] {
                           char text[32];
                           time_t then = time(nullptr) - 600;
                           struct tm broken {};
                           gmtime_r(&then, &broken);
                           strftime(text, sizeof text, "%FT%TZ", &broken);
                           return std::string(text);
                       }() + "\"}}",
                       0644);
    start_kestrin();
    // The Telemetry parameters are served only with telemetry installed.
    EXPECT_EQ(http("POST", "/parameters/Telemetry/Installed/update", "{\"value\":true}").second,
              "{\"error\":null,\"data\":\"OK\"}");
    EXPECT_EQ(http("POST", "/parameters/General/Serial/update", "{\"value\":\"sn-4711\"}").second,
              "{\"error\":null,\"data\":\"OK\"}");

    ASSERT_EQ(start_agent(), 0);
    ASSERT_FALSE(wait_line("corvatel: ", "Main loop started (serial <").empty());
    pid_t pid = agent_pid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(logged("Main loop started (serial <sn-4711>, board id <"));
    EXPECT_TRUE(logged("APPSTATE: uptime was at least 120."));
    EXPECT_TRUE(logged("APPSTATE recovered this command: 1 . "));

    // The restored command runs once the link is up; the file holds this run's start and is the
    // agent's.
    // (The main loop's first operational report may come before or after it.)
    const Cloud_Message reply = wait_message([](const Cloud_Message &m) { return m.property("type") == "commandack"; });
    EXPECT_EQ(reply.property("type"), "commandack");
    nlohmann::json answer = nlohmann::json::parse(reply.data);
    EXPECT_EQ(answer["status"], "COMMAND_STATUS_SUCCESS");
    EXPECT_EQ(answer["metadata"]["message_UUID"], "0a1b2c3d-0000-1111-2222-333344445555");
    nlohmann::json state = nlohmann::json::parse(board.get("/mnt/data/corvatel_state.json"));
    EXPECT_NE(state["time"]["start_time"], "2020-01-01T00:00:00Z");
    struct stat state_stat {};
    ASSERT_EQ(stat(board.root().path("/mnt/data/corvatel_state.json").c_str(), &state_stat), 0);
    EXPECT_EQ(state_stat.st_mode & 0777, 0600u);

    const struct {
        int code;
        bool plain_kill;
        const char *line;
    } cases[] = {
        {1, false, "Signal rec'd parameter updated"},
        {2, false, "Signal rec'd image updated"},
        {3, false, "Signal rec'd event updated"},
        {4, false, "Power loss"},
        {5, false, "Signal rec'd pipe updated"},
        {9, false, "Signal rec'd other updated: 9"},
        {0, true, "Signal rec'd other updated: 0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        size_t before = line_count();
        if (c.plain_kill) {
            ASSERT_EQ(kill(pid, SIGUSR1), 0);
        } else {
            ASSERT_EQ(sigqueue(pid, notifysig_Number(), sigval{c.code}), 0);
        }
        EXPECT_FALSE(wait_line("corvatel: ", c.line, before).empty());
    }

    // Notifications sent while others are still pending are each taken with their own code: the
    // last one's line comes after every other one's.
    size_t burst = line_count();
    const int codes[] = {1, 3, 1, 3, 9, 3, 1, 77};
    for (int code : codes) {
        ASSERT_EQ(sigqueue(pid, notifysig_Number(), sigval{code}), 0);
    }
    ASSERT_FALSE(wait_line("corvatel: ", "Signal rec'd other updated: 77", burst).empty());
    std::map<std::string, int> seen;
    for (const std::string &line : lines_since(burst)) {
        for (const char *text : {"Signal rec'd parameter updated", "Signal rec'd event updated",
                                 "Signal rec'd other updated: 9", "Signal rec'd other updated: 77"}) {
            seen[text] += line.find(text) != std::string::npos ? 1 : 0;
        }
    }
    // The running machine application sends its own parameter and event notifications too (one
    // came inside this window once), so those two are counted at least; codes 9 and 77 are only
    // this test's.
    EXPECT_GE(seen["Signal rec'd parameter updated"], 3);
    EXPECT_GE(seen["Signal rec'd event updated"], 3);
    EXPECT_EQ(seen["Signal rec'd other updated: 9"], 1);
    EXPECT_EQ(seen["Signal rec'd other updated: 77"], 1);

    // The machine application's own notification after a parameter save.
    size_t before = line_count();
    EXPECT_EQ(http("POST", "/parameters/General/Serial/update", "{\"value\":\"sn-4712\"}").second,
              "{\"error\":null,\"data\":\"OK\"}");
    EXPECT_FALSE(wait_line("corvatel: ", "Signal rec'd parameter updated", before).empty());

    // The flags the agent feeds reach the service (which consumes them on its own time).
    EXPECT_FALSE(wait_line("Kestrin: ", "New request POST /pipe/telem_watchdog/main/update").empty());
    EXPECT_FALSE(wait_line("Kestrin: ", "New request POST /pipe/telem_watchdog/sig_hdlr/update").empty());
}

// Beside a real Kestrin and the simulated modem: start-up opens the modem's AT channel after the
// daemon set-up and writes the modem's identity into the machine's parameters.
TEST_F(CorvatelProcess, WritesTheModemIdentityIntoTheMachine)
{
    start_kestrin();
    EXPECT_EQ(http("POST", "/parameters/Telemetry/Installed/update", "{\"value\":true}").second,
              "{\"error\":null,\"data\":\"OK\"}");
    ASSERT_EQ(start_agent(), 0);
    ASSERT_FALSE(wait_line("corvatel: ",
                           R"(Modem Ident report <{"Connection":{"ICCID":"89014103211118510720","IMEI":"866425041234567"}}>)")
                     .empty());
    std::vector<std::string> order = {"App started.", "Opened /dev/chn/2", "Get ident <"};
    ASSERT_EQ(wait_in_order(order).size(), order.size());
    EXPECT_FALSE(logged("Failed to set ICCID/IMEI parameters!"));
    // The network manager's thread shares the channel (AT+CFUN?, the signal and registration
    // queries): the identity's own commands, in their order.
    std::vector<std::string> identity;
    for (const std::string &command : modem.received()) {
        if (command == "AT+GSN" || command == "AT+QCCID" || command == "AT+GMM" || command == "AT+QGMR") {
            identity.push_back(command);
        }
    }
    EXPECT_EQ(identity, (std::vector<std::string>{"AT+GSN", "AT+QCCID", "AT+GMM", "AT+QGMR"}));

    nlohmann::json telemetry = nlohmann::json::parse(http("GET", "/parameters").second)["data"]["Telemetry"];
    EXPECT_EQ(telemetry["IMEI"], "866425041234567");
    EXPECT_EQ(telemetry["ICCID"], "89014103211118510720");
    EXPECT_EQ(telemetry["ModemModel"], "BG96");
    EXPECT_EQ(telemetry["ModemFirmware"], "BG96MAR02A07M1G");
}

// Beside a real Kestrin and the simulated modem, with a PPP link that does not come up by itself:
// the start-up steps in their order on the main thread, the network manager's thread switching the
// cell radio on and starting PPP meanwhile, and start-up held at the wait for a network until the
// link is there.
TEST_F(CorvatelProcess, StartUpWaitsForTheNetworkManagersUplink)
{
    start_cloud();
    board.root().script("/usr/bin/pon", "echo \"$0 $*\" >> \"$BOARD_ROOT/tmp/commands.log\"\n");
    start_kestrin();
    EXPECT_EQ(http("POST", "/parameters/Telemetry/Installed/update", "{\"value\":true}").second,
              "{\"error\":null,\"data\":\"OK\"}");
    ASSERT_EQ(start_agent(), 0);
    ASSERT_FALSE(wait_line("corvatel: ", "Connecting Network Manager...").empty());
    EXPECT_FALSE(logged("Main loop started"));
    EXPECT_FALSE(wait_line("corvatel: ", "Enabling Cell radio").empty());
    std::string commands = board.get("/tmp/commands.log");
    EXPECT_NE(commands.find("/usr/bin/sudo /usr/bin/pon vzw-QBG96\n"), std::string::npos) << commands;
    // The pins the network manager's composition holds are outputs.
    for (unsigned pin : {28u, 58u, 59u}) {
        EXPECT_EQ(board.gpio_direction(pin), "out") << pin;
    }

    // The link comes up: start-up goes on.
    board.root().write("/sys/class/net/ppp0/operstate", "unknown\n");
    ASSERT_FALSE(wait_line("corvatel: ", "Main loop started (serial <").empty());
    std::vector<std::string> order = {"App started.",
                                      "Opened /dev/chn/2",
                                      "Get ident <",
                                      "Connecting Network Manager...",
                                      "Registered",
                                      "APPSTATE: Last app run time < 120s, discard app state.",
                                      "Main loop started"};
    ASSERT_EQ(wait_in_order(order).size(), order.size());
    // The hub reports the connection on its own time.
    EXPECT_FALSE(wait_line("corvatel: ", "The device client is connected to iothub.").empty());
    std::vector<std::string> received = modem.received();
    EXPECT_NE(std::find(received.begin(), received.end(), "AT+CFUN?"), received.end());
    // The network manager feeds its flag.
    EXPECT_FALSE(wait_line("Kestrin: ", "New request POST /pipe/telem_watchdog/net_mgr/update").empty());
}

// The broker's listener ports the client's connections came in on, as its log tells them: "New
// connection from <address> on port <port>." and then "New client connected from <address> as
// <client id> (...".
std::set<int> listener_ports(const std::string &log, const std::string &client)
{
    std::set<int> ports;
    std::map<std::string, int> port_of;
    std::istringstream lines(log);
    std::string line;
    const std::string connection = "New connection from ";
    const std::string client_line = "New client connected from ";
    while (std::getline(lines, line)) {
        size_t at = line.find(connection);
        const size_t on = line.find(" on port ");
        if (at != std::string::npos && on != std::string::npos) {
            at += connection.size();
            port_of[line.substr(at, on - at)] = std::atoi(line.c_str() + on + 9);
            continue;
        }
        at = line.find(client_line);
        const size_t as = line.find(" as " + client + " ");
        if (at != std::string::npos && as != std::string::npos) {
            at += client_line.size();
            ports.insert(port_of[line.substr(at, as - at)]);
        }
    }
    return ports;
}

// The cloud link end to end: the agent registers the board's TPM with the provisioning service
// (TPMRegistered becomes true), takes the device id it assigns and the hub key it hands out (not
// the registration key: the hub takes tokens of the hub key only), connects to the primary
// endpoint over TLS (mirrored into the machine's parameters) and answers a TEST command from the
// cloud with its RECEIVED acknowledgement and its SUCCESS reply.
TEST_F(CorvatelProcess, ProvisionsConnectsAndAnswersATestCommand)
{
    // No operational reports among the command's messages.
    start_cloud_and_installed_machine_without_reports();
    ASSERT_EQ(start_agent(), 0);

    ASSERT_FALSE(wait_line("corvatel: ", "Registered").empty());
    ASSERT_FALSE(wait_line("corvatel: ", "The device client is connected to iothub.").empty());
    EXPECT_TRUE(logged("Registration Information received from service: vorlund-hub.azure-devices.net, deviceId: " +
                       std::string(DEVICE)));
    // Registered at start-up (TPMRegistered), then again for the device id and before the connect,
    // always with the board's own endorsement key, each time a challenge and a signed request; the
    // hub took the device's login at once.
    const std::vector<Cloud_Registration> registrations = cloud->registrations();
    EXPECT_GE(registrations.size(), 6u);
    size_t signed_requests = 0;
    for (const Cloud_Registration &registration : registrations) {
        EXPECT_TRUE(registration.key_matches);
        signed_requests += registration.signed_request ? 1 : 0;
    }
    EXPECT_GE(signed_requests, 3u);
    EXPECT_TRUE(cloud->refusals().empty());
    // The hub key is the device's own, handed out at each assignment.
    size_t hub_keys = 0;
    for (const Cloud_Registration &registration : registrations) {
        hub_keys += registration.hub_key_given ? 1 : 0;
    }
    EXPECT_GE(hub_keys, 3u);
    ASSERT_EQ(cloud->hub_key(DEVICE).size(), 32u);
    EXPECT_NE(cloud->hub_key(DEVICE), cloud->registration_key(registrations.back().registration_id));
    // The device came in on the TLS listener only, the one the board's host map names.
    ASSERT_TRUE(broker->wait_log(" as " + std::string(DEVICE) + " ("));
    EXPECT_EQ(listener_ports(broker->log(), DEVICE), std::set<int>{broker->tls_port()});
    nlohmann::json telemetry = nlohmann::json::parse(http("GET", "/parameters").second)["data"]["Telemetry"];
    EXPECT_EQ(telemetry["TPMRegistered"], true);
    EXPECT_EQ(telemetry["PrimaryEndpointValid"], true);
    EXPECT_EQ(telemetry["SecondaryEndpointValid"], true);
    EXPECT_EQ(telemetry["AzureSDKVersion"], "hubclient-1.0.0");

    const std::string uuid = "7d5e0c1a-2b3c-4d5e-8f90-a1b2c3d4e5f6";
    ASSERT_TRUE(cloud->send_command(DEVICE, "{\"command\":\"TEST\",\"metadata\":{\"message_UUID\":\"" + uuid +
                                                "\"}}"));
    ASSERT_TRUE(cloud->wait_messages(2));
    const std::vector<Cloud_Message> messages = cloud->messages();
    const char *const statuses[] = {"COMMAND_STATUS_RECEIVED", "COMMAND_STATUS_SUCCESS"};
    const char *const details[] = {"COMMAND_STATUS_DETAIL_NONE", "COMMAND_STATUS_DETAIL_HELLO_WORLD"};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(statuses[i]);
        EXPECT_EQ(messages[i].device, DEVICE);
        EXPECT_EQ(messages[i].property("stage"), "dev-a");
        nlohmann::json answer = nlohmann::json::parse(messages[i].data);
        EXPECT_EQ(answer["status"], statuses[i]);
        EXPECT_EQ(answer["StatusDetail"], details[i]);
        EXPECT_EQ(answer["metadata"]["message_UUID"], uuid);
    }
    EXPECT_EQ(messages[1].property("type"), "commandack");
    EXPECT_EQ(messages[1].property("version"), "v2");
    EXPECT_EQ(messages[1].property("compressed"), "false");

    // The connection as the machine shows it (written after the hub reported it).
    ASSERT_FALSE(wait_line("Kestrin: ", "New request POST /parameters/Telemetry/StageConnected/update").empty());
    telemetry = nlohmann::json::parse(http("GET", "/parameters").second)["data"]["Telemetry"];
    EXPECT_EQ(telemetry["EndpointConnected"], "hub-a.azure-devices.net");
    EXPECT_EQ(telemetry["StageConnected"], "dev-a");
}

// The machine application restarts an agent whose logins the hub refuses, and the agent registers
// again. The agent's "azure_sdk" flag is fed only by what proves the hub link works (an accepted
// login, a message the hub confirmed), never by the reports' time-outs, so its deadline (the
// larger of 1350 s and twice the upload interval of 60 s) passes: Kestrin stops the agent through
// its init script and, after its pause, starts it again, and the new agent registers with the
// provisioning service again. Kestrin's supervision runs 30 times faster here (its test seam), the
// agent's schedules 10 times: the deadline is 45 s, the pause 4 s (5 s with the passes a second
// apart), longer than the agent takes to end on the stop. Once the hub takes the device's logins
// again, the new agent logs in.
TEST_F(CorvatelProcess, TheMachineRestartsAnAgentWhoseLoginsTheHubRefusesAndItRegistersAgain)
{
    start_cloud();
    cloud->refuse_logins(true);
    // Installed before Kestrin starts, so that it supervises the agent from its start.
    board.root().write("/mnt/data/parameters.json",
                       nlohmann::json{{"Telemetry", {{"Installed", true}, {"OperationalDataUploadIntervalSeconds", 60}}}}
                           .dump());
    kestrin_environment = {{"KESTRIN_TEST_TELEM_WATCHDOG_SCALE", "30"}};
    time_scale = "10";
    start_kestrin();
    ASSERT_FALSE(wait_line("Kestrin: ", "Telemetry SW watchdog: test seam, its time runs 30 times faster").empty());
    auto watchdog_lines = [this] {
        std::vector<std::string> found;
        for (const std::string &line : processes.lines()) {
            if (line_contains(line, "watchdog") || line_contains(line, "corvatel ends") ||
                line_contains(line, "App started")) {
                found.push_back(line);
            }
        }
        return found;
    };
    // The init script Kestrin restarts the agent with: the agent's program in its board place, run
    // with the environment the test's own start gives it.
    copy_file(CORVATEL_PROGRAM, board.folder() + "/opt/vrd/corvatel");
    std::string exports;
    for (const auto &variable : std::vector<std::pair<std::string, std::string>>{
             {"KESTRIN_WEB_PORT", std::to_string(kestrin_port)},
             {"ASAN_OPTIONS", "detect_leaks=0"},
             {"CORVATEL_TIME_SCALE", time_scale},
             {"BOARD_TPM_TCTI", tpm->tcti()},
             {"DBUS_SESSION_BUS_ADDRESS", tpm->bus_address()},
             {"HUBCLIENT_TIME_SCALE", "10"}}) {
        exports += "export " + variable.first + "='" + variable.second + "'\n";
    }
    board.root().script("/etc/init.d/S70telemetry",
                        exports + "echo \"$0 $*\" >> \"$BOARD_ROOT/tmp/commands.log\"\n" +
                            fakeboard_Agent_Init_Script());

    ASSERT_EQ(start_agent(), 0);
    // Registered, then every login refused; the registrations of this start are over once the
    // client is made.
    ASSERT_FALSE(wait_line("corvatel: ", "Reason <IOTHUB_CLIENT_CONNECTION_BAD_CREDENTIAL>").empty());
    const pid_t first = agent_pid(); // the daemon's pid file is written by now
    ASSERT_GT(first, 0);
    ASSERT_TRUE(cloud->wait_refusals(1));
    EXPECT_EQ(cloud->refusals()[0], std::string(DEVICE) + ": the device \"" + DEVICE + "\" is not registered");
    const size_t registered = cloud->registrations().size();
    ASSERT_GT(registered, 0u);

    // The deadline passes with the reports timing out: the machine stops the agent...
    const std::string tripped = "Telemetry SW watchdog triggered! Thread <azure_sdk> pipe";
    size_t trip_at = 0;
    ASSERT_TRUE(processes.wait_line([&](const std::string &line) { return line_contains(line, tripped); }, nullptr, 0,
                                    &trip_at))
        << "no restart; the watchdog's lines: " << ::testing::PrintToString(watchdog_lines());
    EXPECT_EQ(wait_adopted_within(first, 10000), 0) << "the agent ends on the init script's stop";
    EXPECT_EQ(cloud->registrations().size(), registered);
    // ... and after its pause starts it again, which registers again.
    ASSERT_FALSE(wait_line("Kestrin: ", "corvatel starting", trip_at).empty());
    ASSERT_FALSE(wait_line("corvatel: ", "App started.", trip_at).empty());
    ASSERT_TRUE(cloud->wait_registrations(registered + 1));
    const pid_t second = agent_pid();
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    // No other thread of the agent missed its deadline.
    for (const std::string &line : processes.lines()) {
        if (line_contains(line, "Telemetry SW watchdog triggered!")) {
            EXPECT_TRUE(line_contains(line, tripped)) << line;
        }
    }
    // Started by the supervision's start after its pause (not by the watchdog task's restart of a
    // dead agent, which it holds meanwhile).
    const std::string commands = board.get("/tmp/commands.log");
    const size_t stopped = commands.find("S70telemetry stop");
    EXPECT_NE(stopped, std::string::npos) << commands;
    EXPECT_NE(commands.find("S70telemetry start", stopped), std::string::npos) << commands;
    EXPECT_EQ(commands.find("S70telemetry restart"), std::string::npos) << commands;

    // The hub takes the device again: the new agent logs in.
    cloud->refuse_logins(false);
    ASSERT_TRUE(cloud->wait_logins(1));
    EXPECT_EQ(cloud->logins()[0].device, DEVICE);
    ASSERT_FALSE(wait_line("corvatel: ", "The device client is connected to iothub.", trip_at).empty());
}

// A power loss between a command's arrival and its store: the agent, its intake held right before
// the store (its hold for process tests) while its other threads go on, and killed there, has
// taken nothing from the hub and stored nothing. The next start gets the command again from the
// hub, acknowledges it once and runs it once.
TEST_F(CorvatelProcess, AKillBeforeACommandIsStoredLeavesItToTheHubAndItRunsOnce)
{
    start_cloud_and_installed_machine_without_reports();
    extra_environment = {{"CORVATEL_HOLD_AT_INTAKE", "1"}};
    ASSERT_EQ(start_agent(), 0);
    ASSERT_FALSE(wait_line("corvatel: ", "The device client is connected to iothub.").empty());
    const pid_t first = agent_pid();
    ASSERT_GT(first, 0);

    const std::string uuid = "5c1d2e3f-4a5b-4c6d-8e7f-0a1b2c3d4e5f";
    ASSERT_TRUE(cloud->send_command(DEVICE, "{\"command\":\"TEST\",\"metadata\":{\"message_UUID\":\"" + uuid +
                                                "\"}}"));
    ASSERT_FALSE(wait_line("corvatel: ", "Command <" + uuid + "> arrived: held before its store").empty());
    // A method call is answered by the client's own threads: its answer goes out behind anything
    // the agent sent before, an acknowledgement of the command included.
    const Method_Answer answer = cloud->call_method(DEVICE, "test", "{}");
    ASSERT_TRUE(answer.answered);
    EXPECT_EQ(answer.status, 200);
    ASSERT_EQ(kill(first, SIGKILL), 0);
    EXPECT_EQ(wait_adopted(first), 128 + SIGKILL);
    const auto replies = [this, &uuid] {
        std::vector<std::string> statuses;
        for (const Cloud_Message &message : cloud->messages()) {
            const nlohmann::json reply = nlohmann::json::parse(message.data, nullptr, false);
            if (reply.is_object() && reply.contains("metadata") && reply["metadata"].is_object() &&
                reply["metadata"].value("message_UUID", "") == uuid) {
                statuses.push_back(reply.value("status", ""));
            }
        }
        return statuses;
    };
    EXPECT_TRUE(replies().empty());
    EXPECT_EQ(board.get("/mnt/data/corvatel_state.json").find(uuid), std::string::npos);

    extra_environment.clear();
    const size_t before_restart = line_count();
    ASSERT_EQ(start_agent(), 0);
    // The whole start-up first (on a loaded machine it takes longer than the wait for one message);
    // then the hub delivers the command again.
    ASSERT_FALSE(wait_line("corvatel: ", "The device client is connected to iothub.", before_restart).empty());
    const Cloud_Message success = wait_message([&uuid](const Cloud_Message &message) {
        return message.data.find(uuid) != std::string::npos && message.data.find("COMMAND_STATUS_SUCCESS") != std::string::npos;
    }, 50);
    ASSERT_FALSE(success.data.empty()) << "the command did not come again";
    EXPECT_TRUE(cloud->wait_queue_empty(DEVICE));
    EXPECT_EQ(replies(), (std::vector<std::string>{"COMMAND_STATUS_RECEIVED", "COMMAND_STATUS_SUCCESS"}));
}

// The modem line after a crash: the agent holds the multiplexer's channel with its lock while it
// runs; killed with SIGKILL (no exit path of its own runs), the lock goes with the process, though
// the multiplexer keeps the line open, and the next agent opens the line at its first try and
// talks to the modem.
TEST_F(CorvatelProcess, AKilledAgentsModemLineOpensAtOnceForTheNext)
{
    const auto line_free = [this] {
        const int fd = ::open(board.root().path("/dev/chn/2").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        const bool locked = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (fd >= 0) {
            ::close(fd);
        }
        return locked;
    };
    ASSERT_EQ(start_agent(), 0);
    ASSERT_FALSE(wait_line("corvatel: ", "Opened /dev/chn/2").empty());
    const pid_t first = agent_pid();
    ASSERT_GT(first, 0);
    EXPECT_FALSE(line_free());
    ASSERT_EQ(kill(first, SIGKILL), 0);
    EXPECT_EQ(wait_adopted(first), 128 + SIGKILL);
    EXPECT_TRUE(line_free());

    const size_t before_restart = line_count();
    const size_t received = modem.received().size();
    ASSERT_EQ(start_agent(), 0);
    ASSERT_FALSE(wait_line("corvatel: ", "Opened /dev/chn/2", before_restart).empty());
    for (const std::string &line : lines_since(before_restart)) {
        EXPECT_FALSE(line_contains(line, "Failed to open pts") || line_contains(line, "Error opening")) << line;
    }
    EXPECT_TRUE(modem.wait_received(received + 1, WAIT_MS));
    EXPECT_FALSE(line_free());
}

// The board's secrets in use: the wifi client's passphrase reaches wpa_passphrase on its input, a
// desired patch sets a passphrase, an upload command names a pre-signed URL, and the twin and the
// main loop's first operational report go out: the reported documents show "<hidden>" where a
// passphrase or the cloud application's token stands, and the search after the test (TearDown)
// finds no secret in any log line, command line or document the cloud received.
TEST_F(CorvatelProcess, SecretsStayOnTheBoard)
{
    start_cloud();
    start_kestrin();
    const std::pair<const char *, const char *> settings[] = {
        {"Telemetry/Installed", "true"},
        {"Telemetry/WifiSSID", "\"Depot\""},
        {"Telemetry/WifiMode", "\"Client\""},
        {"Telemetry/Wifi", "true"},
    };
    for (const auto &setting : settings) {
        EXPECT_EQ(http("POST", std::string("/parameters/") + setting.first + "/update",
                       std::string("{\"value\":") + setting.second + "}")
                      .second,
                  "{\"error\":null,\"data\":\"OK\"}")
            << setting.first;
    }
    ASSERT_EQ(start_agent(), 0);

    // The wifi client's configuration: the tool got the SSID as its argument, the passphrase on
    // its input, and the supplicant a configuration with the network (read from the command log:
    // once the link stays down the agent turns to the modem and rewrites the file at once).
    ASSERT_FALSE(wait_line("corvatel: ", "Wifi attempting to connect to <Depot>.").empty());
    ASSERT_FALSE(wait_line("corvatel: ", "Wifi /sys/class/net/wlan0/operstate didn't come").empty());
    const std::string commands = board.get("/tmp/commands.log");
    const size_t passphrase = commands.find("/usr/bin/wpa_passphrase Depot\n");
    EXPECT_NE(passphrase, std::string::npos) << commands;
    EXPECT_NE(commands.find("wpa_supplicant network ssid=\"Depot\"\n", passphrase), std::string::npos) << commands;

    ASSERT_FALSE(wait_line("corvatel: ", "The device client is connected to iothub.").empty());
    // A passphrase set from the cloud is answered, never repeated.
    const int version = cloud->desire(DEVICE, {{"Telemetry", {{"WifiPassphrase", DESIRED_SECRET}}}});
    ASSERT_GT(version, 1);
    const nlohmann::json answered = wait_desired_answer(version);
    ASSERT_FALSE(answered.is_null()) << "no answer to the desired document";
    EXPECT_EQ(answered["desiredStatus"]["status"], "TWIN_STATUS_SUCCESS");
    EXPECT_EQ(answered["Telemetry"]["WifiPassphrase"], "<hidden>");
    EXPECT_NE(board.get("/mnt/data/parameters.json").find(DESIRED_SECRET), std::string::npos);

    // An upload to a pre-signed URL (a port that refuses it): the command ends with its failure.
    const std::string uuid = "7d5e0c1a-2b3c-4d5e-8f90-a1b2c3d4e5f7";
    const nlohmann::json upload = {
        {"command", "UPLOAD_LOG"},
        {"metadata", {{"message_UUID", uuid}}},
        {"uploadDestination", "https://127.0.0.1:" + std::to_string(no_service.port()) + "/share/dir?sv=2020&sig=" +
                                  SIGNATURE_SECRET}};
    ASSERT_TRUE(cloud->send_command(DEVICE, upload.dump()));
    const Cloud_Message failed = wait_message([&](const Cloud_Message &message) {
        const nlohmann::json reply = nlohmann::json::parse(message.data, nullptr, false);
        return reply.is_object() && reply.contains("metadata") && reply["metadata"].is_object() &&
               reply["metadata"].value("message_UUID", "") == uuid && reply.value("status", "") == "COMMAND_STATUS_FAILURE";
    }, 60);
    ASSERT_FALSE(failed.data.empty());

    // The periodic twin report and the operational report went out at the first pass of the main
    // loop, masked as well.
    ASSERT_FALSE(wait_line("corvatel: ", "Main loop started").empty());
    const nlohmann::json reported = cloud->twin(DEVICE)["reported"];
    EXPECT_EQ(reported["Telemetry"]["WifiPassphrase"], "<hidden>");
    EXPECT_EQ(reported["Telemetry"]["CloudAppToken"], "<hidden>");
    const Cloud_Message report =
        wait_message([](const Cloud_Message &message) { return message.property("type") == "recorded"; }, 60);
    const nlohmann::json operational = nlohmann::json::parse(report.data, nullptr, false);
    ASSERT_TRUE(operational.is_object()) << report.data;
    EXPECT_EQ(operational["Telemetry"]["WifiPassphrase"], "<hidden>");
    EXPECT_EQ(operational["Telemetry"]["CloudAppToken"], "<hidden>");
}

// The device twin end to end: a desired patch from the cloud reaches the machine application's
// parameter file through its web service, and the cloud's twin shows the answer in the reported
// "desiredStatus" beside the changed parameters.
TEST_F(CorvatelProcess, DesiredPatchChangesTheMachinesParametersAndIsAnswered)
{
    start_cloud();
    start_kestrin();
    EXPECT_EQ(http("POST", "/parameters/Telemetry/Installed/update", "{\"value\":true}").second,
              "{\"error\":null,\"data\":\"OK\"}");
    ASSERT_EQ(start_agent(), 0);
    ASSERT_FALSE(wait_line("corvatel: ", "The device client is connected to iothub.").empty());
    // The connect's full twin is answered first.
    ASSERT_TRUE(cloud->wait_reported(DEVICE, 1, WAIT_MS));

    const int version = cloud->desire(
        DEVICE, {{"General", {{"LockMode", "2"}}}, {"Telemetry", {{"ShadowUploadIntervalSeconds", 600}}}});
    ASSERT_GT(version, 1);
    const nlohmann::json answered = wait_desired_answer(version);
    ASSERT_FALSE(answered.is_null()) << "no answer to the desired document";
    EXPECT_EQ(answered["desiredStatus"]["status"], "TWIN_STATUS_SUCCESS");
    EXPECT_EQ(answered["desiredStatus"]["StatusDetailCode"], 12);
    EXPECT_EQ(answered["General"]["LockMode"], "2");
    EXPECT_EQ(answered["Telemetry"]["ShadowUploadIntervalSeconds"], 600);

    const std::string saved = board.get("/mnt/data/parameters.json");
    EXPECT_NE(saved.find("\"LockMode\":\"2\""), std::string::npos);
    EXPECT_NE(saved.find("\"ShadowUploadIntervalSeconds\":600"), std::string::npos);
    const nlohmann::json reported = cloud->twin(DEVICE)["reported"];
    EXPECT_EQ(reported["desiredStatus"]["version"], version);
    EXPECT_EQ(reported["General"]["LockMode"], "2");

    // A reconnect brings the applied version again in the full twin: it is known as applied, not
    // applied again and not answered as failed.
    const size_t before_drop = cloud->reported_patches(DEVICE).size();
    const int requests = cloud->twin_requests(DEVICE);
    const size_t lines_before_drop = line_count();
    ASSERT_TRUE(cloud->drop_device(DEVICE));
    ASSERT_FALSE(wait_line("corvatel: ", "The device client is connected to iothub.", lines_before_drop).empty());
    ASSERT_TRUE(cloud->wait_twin_requests(DEVICE, requests + 1, WAIT_MS));
    ASSERT_FALSE(wait_line("corvatel: ",
                           "Desired document version <" + std::to_string(version) + "> applied already",
                           lines_before_drop)
                     .empty());
    EXPECT_EQ(cloud->twin(DEVICE)["reported"]["desiredStatus"]["version"], version);
    EXPECT_EQ(cloud->twin(DEVICE)["reported"]["desiredStatus"]["status"], "TWIN_STATUS_SUCCESS");

    // Forty items the machine refuses are answered within the hub's 4 KB string.
    nlohmann::json many;
    for (int i = 0; i < 40; ++i) {
        many["Telemetry"]["NoSuchKey" + std::to_string(i)] = i;
    }
    const int forty = cloud->desire(DEVICE, many);
    ASSERT_GT(forty, version);
    const nlohmann::json answer = wait_desired_answer(forty);
    ASSERT_FALSE(answer.is_null()) << "no answer to the forty items";
    const nlohmann::json status = answer["desiredStatus"];
    ASSERT_TRUE(status["response_tree"].is_string());
    EXPECT_LE(status["response_tree"].get<std::string>().size(), 4096u);
    EXPECT_TRUE(nlohmann::json::parse(status["response_tree"].get<std::string>()).contains("$leftOut"));
    EXPECT_EQ(cloud->twin(DEVICE)["reported"]["desiredStatus"]["version"], forty) << "the hub took the answer";
    // Nothing reported since the reconnect but the forty items' answer was anything but a success
    // (a refusal of the applied version as inferior carries no version of its own).
    const std::vector<std::string> since = cloud->reported_patches(DEVICE);
    for (size_t i = before_drop; i < since.size(); ++i) {
        const nlohmann::json document = nlohmann::json::parse(since[i], nullptr, false);
        if (document.is_object() && document.contains("desiredStatus") && document["desiredStatus"].is_object() &&
            document["desiredStatus"].value("version", -1) != forty) {
            EXPECT_EQ(document["desiredStatus"].value("status", ""), "TWIN_STATUS_SUCCESS") << since[i];
        }
    }
    EXPECT_EQ(cloud->refusals(), std::vector<std::string>{});
}

// The board's data partition as a small file system of its own, filled to its last byte while
// both programs run: a desired change the machine could not store is answered as failed and the
// reported state does not claim it; the agent's state, which it could not write meanwhile, is in
// its file within seconds of space returning, with no further change.
TEST_F(CorvatelProcess, OnAFullDataPartitionADesiredChangeFailsAndTheStateIsWrittenOnceSpaceReturns)
{
    SmallPartition partition(board.folder() + "/mnt/data", 4 * 1024 * 1024);
    if (!partition.ready()) {
        GTEST_SKIP() << partition.why();
    }
    start_cloud();
    start_kestrin();
    EXPECT_EQ(http("POST", "/parameters/Telemetry/Installed/update", "{\"value\":true}").second,
              "{\"error\":null,\"data\":\"OK\"}");
    const std::string lock_mode = http("GET", "/parameters/General/LockMode").second;
    ASSERT_EQ(start_agent(), 0);
    ASSERT_FALSE(wait_line("corvatel: ", "The device client is connected to iothub.").empty());
    ASSERT_TRUE(cloud->wait_reported(DEVICE, 1, WAIT_MS));
    ASSERT_TRUE(partition.fill()) << partition.why();

    const int version = cloud->desire(DEVICE, {{"General", {{"LockMode", "2"}}}});
    ASSERT_GT(version, 1);
    const nlohmann::json answered = wait_desired_answer(version);
    ASSERT_FALSE(answered.is_null()) << "no answer to the desired document";
    EXPECT_EQ(answered["desiredStatus"]["status"], "TWIN_STATUS_FAIL") << answered.dump();
    const std::string tree = answered["desiredStatus"].value("response_tree", "");
    EXPECT_NE(tree.find("parameters not saved: No space left on device"), std::string::npos) << tree;
    EXPECT_NE(answered.value("General", nlohmann::json::object()).value("LockMode", ""), "2");
    EXPECT_NE(cloud->twin(DEVICE)["reported"]["General"].value("LockMode", ""), "2");
    EXPECT_EQ(http("GET", "/parameters/General/LockMode").second, lock_mode);
    EXPECT_EQ(board.get("/mnt/data/parameters.json").find("\"LockMode\":\"2\""), std::string::npos);

    // The agent kept the answered version in its state but could not write it.
    ASSERT_FALSE(wait_line("corvatel: ", "agent state not saved: No space left on device").empty());
    EXPECT_EQ(board.get("/mnt/data/corvatel_state.json").find("\"version\":" + std::to_string(version)),
              std::string::npos);
    partition.release();
    ASSERT_FALSE(wait_line("corvatel: ", "agent state saved again after ").empty());
    const nlohmann::json state = nlohmann::json::parse(board.get("/mnt/data/corvatel_state.json"), nullptr, false);
    ASSERT_TRUE(state.is_object());
    ASSERT_TRUE(state.contains("desired_state")) << state.dump();
    EXPECT_EQ(state["desired_state"].value("version", -1), version) << state.dump();
    EXPECT_FALSE(board.root().exists("/mnt/data/corvatel_state.json.tmp"));
}

// Reports end to end: an operator log that the machine application records (the GUI's log-in and
// log-out) reaches the fake cloud in a real-time report within seconds, compressed under the
// report properties; once the hub confirmed it, the ended event is deleted from the machine.
TEST_F(CorvatelProcess, RealtimeEventReachesTheCloudAndIsDeletedOnceConfirmed)
{
    board.root().write("/mnt/data/parameters.json",
                       nlohmann::json{{"ColorLCD", {{"Installed", true}}},
                                      {"Telemetry", {{"Installed", true}, {"OperationalDataUploadIntervalSeconds", 0}}},
                                      {"RealtimeEvents", {{"Installed", true}, {"OperatorLog", true}}}}
                           .dump());
    FakeGuiProcess gui(WAIT_MS); // the colour display's GUI engine
    ASSERT_TRUE(gui.ready());
    start_cloud();
    start_kestrin([&] {
        ASSERT_FALSE(wait_line("Kestrin: ", "Connected to tarvel_IN").empty());
        ASSERT_TRUE(gui.say("logout")); // the GUI's first message ends the start-up's wait for it
    });
    ASSERT_EQ(start_agent(), 0);
    ASSERT_FALSE(wait_line("corvatel: ", "Main loop started (serial <").empty());

    ASSERT_TRUE(gui.say("login Ann 42"));
    ASSERT_TRUE(gui.say("logout"));
    // The report that carries the ended operator log.
    std::string uuid;
    const Cloud_Message report = wait_message([&uuid](const Cloud_Message &m) {
        if (m.property("type") != "recorded") {
            return false;
        }
        nlohmann::json document = nlohmann::json::parse(m.data, nullptr, false);
        if (!document.is_object() || !document.contains("RecordedEvents")) {
            return false;
        }
        for (const nlohmann::json &event : document["RecordedEvents"]) {
            if (event.value("EventType", "") == "OperatorLog" && event.value("IsActive", true) == false) {
                uuid = event.value("UUID", "");
                return true;
            }
        }
        return false;
    });
    ASSERT_FALSE(uuid.empty());
    EXPECT_EQ(report.property("version"), "v2");
    EXPECT_EQ(report.property("compressed"), "true");
    EXPECT_EQ(report.property("serial"), "Not Set");
    nlohmann::json document = nlohmann::json::parse(report.data);
    EXPECT_TRUE(document.contains("BoardId#"));
    EXPECT_TRUE(document.contains("CreatedDateTime"));

    // Confirmed by the hub: the agent deletes the ended event (the request, then the machine's
    // deletion, which the service may make after it has served a later request).
    ASSERT_FALSE(wait_line("Kestrin: ", "New request POST /events/" + uuid + "/update").empty());
    ASSERT_FALSE(wait_line("Kestrin: ", "deleted event ID '" + uuid + "'").empty());
    const std::string events = http("GET", "/events").second;
    EXPECT_EQ(events.find(uuid), std::string::npos) << events;
}

// The agent killed at moments of the second after the hub has a report with an ended event (the
// hub's confirmation, the main loop's next pass, the event's deletion), and started again each
// time: the agent never sends the event a second time once it had the confirmation. Its start-up
// report carries every event the machine still has, so an event confirmed and not deleted would go
// again there. Only a kill before the confirmation reached the agent (no "Updated message
// <realtime> status <0>" line yet) may let it go twice: the hub had it, the agent could not know.
//
// moments: each kill's moment in ms after the report reached the hub, spread over the window (the
// main loop passes once a second). partition, when given, is the data partition, filled before
// the first event: each confirmation is then one the state file cannot take.
//
// Each cycle is a whole start of the agent: at the board's pace its start-up waits 10 s after the
// modem's identity, and a new event waits out the real-time cooldown (3 s). Forty times faster,
// both are gone within a pass of the main loop, whose one-second pass (the window the kills spread
// over) is never scaled. The operational report keeps its default period (6 h, 9 minutes at 40,
// counted from each start): only the start-up report carries the events the machine holds, no
// scheduled one. Each cycle's times are printed: the report's way to the hub, the restart up to
// its start-up report's confirmation, and the wait for the machine's deletion.
void CorvatelProcess::kill_through_the_window(const std::vector<int> &moments, SmallPartition *partition)
{
    using Clock = std::chrono::steady_clock;
    const auto ms_since = [](Clock::time_point from) {
        return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count());
    };
    const Clock::time_point began = Clock::now();
    time_scale = "40";
    board.root().write("/mnt/data/parameters.json",
                       nlohmann::json{{"ColorLCD", {{"Installed", true}}},
                                      {"Telemetry", {{"Installed", true}}},
                                      {"RealtimeEvents", {{"Installed", true}, {"OperatorLog", true}}}}
                           .dump());
    FakeGuiProcess gui(WAIT_MS);
    ASSERT_TRUE(gui.ready());
    start_cloud();
    start_kestrin([&] {
        ASSERT_FALSE(wait_line("Kestrin: ", "Connected to tarvel_IN").empty());
        ASSERT_TRUE(gui.say("logout"));
    });
    // The messages that carry the event as ended.
    const auto carriers = [this](const std::string &uuid) {
        int count = 0;
        for (const Cloud_Message &m : cloud->messages()) {
            const nlohmann::json document = nlohmann::json::parse(m.data, nullptr, false);
            if (!document.is_object() || !document.contains("RecordedEvents") || !document["RecordedEvents"].is_array()) {
                continue;
            }
            for (const nlohmann::json &event : document["RecordedEvents"]) {
                count += event.is_object() && event.value("UUID", "") == uuid && event.value("IsActive", true) == false;
            }
        }
        return count;
    };
    const auto has_line = [](const std::vector<std::string> &lines, size_t count, const std::string &text) {
        return std::any_of(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(count, lines.size())),
                           [&](const std::string &line) {
                               return line_contains(line, "corvatel: ") && line_contains(line, text);
                           });
    };
    const Clock::time_point first_start = Clock::now();
    size_t started = line_count();
    ASSERT_EQ(start_agent(), 0);
    ASSERT_FALSE(wait_line("corvatel: ", "Removing message <operational>", started).empty())
        << agent_lines_since(started);
    std::printf("set-up %ld ms, first start to its start-up report %ld ms\n",
                static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(first_start - began).count()),
                ms_since(first_start));
    if (partition != nullptr) {
        ASSERT_TRUE(partition->fill()) << partition->why();
    }

    std::set<std::string> seen;
    int after_confirmation = 0;
    int before_confirmation = 0;
    for (const int moment : moments) {
        SCOPED_TRACE("kill at " + std::to_string(moment) + " ms");
        const size_t cycle = line_count();
        const Clock::time_point cycle_began = Clock::now();
        ASSERT_TRUE(gui.say("login Ann 42"));
        ASSERT_TRUE(gui.say("logout"));
        std::string uuid;
        const Cloud_Message report = wait_message(
            [&](const Cloud_Message &m) {
                const nlohmann::json document = nlohmann::json::parse(m.data, nullptr, false);
                if (!document.is_object() || !document.contains("RecordedEvents")) {
                    return false;
                }
                for (const nlohmann::json &event : document["RecordedEvents"]) {
                    const std::string id = event.value("UUID", "");
                    if (event.value("EventType", "") == "OperatorLog" && event.value("IsActive", true) == false &&
                        seen.count(id) == 0) {
                        uuid = id;
                        return true;
                    }
                }
                return false;
            },
            100000);
        ASSERT_FALSE(uuid.empty()) << agent_lines_since(cycle);
        seen.insert(uuid);
        const long reported_ms = ms_since(cycle_began);
        std::this_thread::sleep_for(std::chrono::milliseconds(moment));
        const pid_t agent = agent_pid();
        ASSERT_EQ(kill(agent, SIGKILL), 0);
        EXPECT_EQ(wait_adopted(agent), 128 + SIGKILL);

        const Clock::time_point restart_began = Clock::now();
        const size_t restarted = line_count();
        ASSERT_EQ(start_agent(), 0);
        // The start-up report delivered: every event still in the machine went with it.
        ASSERT_FALSE(wait_line("corvatel: ", "Removing message <operational>", restarted).empty())
            << agent_lines_since(restarted);
        const long restart_ms = ms_since(restart_began);
        const std::vector<std::string> lines = lines_since(cycle);
        const bool confirmed = has_line(lines, restarted - cycle, "Updated message <realtime>  status <0>");
        if (confirmed) {
            ++after_confirmation;
            EXPECT_EQ(carriers(uuid), 1) << "sent again after its confirmation";
            if (partition != nullptr) {
                // The confirmation was one the state file could not take.
                EXPECT_TRUE(has_line(lines, restarted - cycle,
                                     "kept in /tmp/corvatel/delivered_events until the state is saved"))
                    << agent_lines_since(cycle);
            }
        } else {
            ++before_confirmation;
            EXPECT_LE(carriers(uuid), 2);
        }
        // Deleted from the machine either way (by the agent killed or by the next, after its
        // start-up report when it had no record), as the machine's own line says: the request
        // line alone may be one the killed agent began and never ended (its body never came), and
        // the service takes the next request meanwhile.
        const Clock::time_point deletion_began = Clock::now();
        ASSERT_FALSE(wait_line("Kestrin: ", "deleted event ID '" + uuid + "'", cycle).empty())
            << agent_lines_since(cycle);
        const std::string events = http("GET", "/events").second;
        EXPECT_EQ(events.find(uuid), std::string::npos);
        std::printf("kill at %d ms: report at the hub after %ld ms, restart to its start-up report %ld ms, "
                    "deletion awaited %ld ms\n",
                    moment, reported_ms, restart_ms, ms_since(deletion_began));
    }
    if (partition != nullptr) {
        // Still full to the end: no confirmation of the run found room in the state file.
        EXPECT_EQ(partition->free_bytes(), 0u);
        const size_t released = line_count();
        partition->release();
        ASSERT_FALSE(wait_line("corvatel: ", "agent state saved again after ", released).empty())
            << agent_lines_since(released);
    }
    // The window was hit: kills came after the confirmation (how many of the early ones come before
    // it depends on the machine's load: at 60 on 8 cores one at 220 ms did).
    EXPECT_GT(after_confirmation, 0);
    std::printf("kills after the confirmation %d, before it %d, in all %ld ms\n", after_confirmation,
                before_confirmation, ms_since(began));
}

// One kill test: its kill moments (ms after the report reached the hub) and whether the data
// partition is full.
struct Kill_Run {
    const char *name;
    std::vector<int> moments;
    bool full_partition;
};

// The window's kill moments, 110 ms apart over 1.1 s, in five interleaved pairs: each test kills
// once in each half of the window, and CTest runs the tests side by side (nearly all of a test's
// time is whole starts of the agent, so two kills a test keep each well inside its limit on a
// loaded machine). On a full data partition (a small file system of its own, filled once the agent
// runs) the confirmations are ones the state file cannot take: kept on /tmp, and still no event
// the hub confirmed goes to it twice.
const Kill_Run KILL_RUNS[] = {
    {"From0ms", {0, 550}, false},
    {"From110ms", {110, 660}, false},
    {"From220ms", {220, 770}, false},
    {"From330ms", {330, 880}, false},
    {"From440ms", {440, 990}, false},
    {"FullPartitionFrom0ms", {0, 550}, true},
    {"FullPartitionFrom110ms", {110, 660}, true},
    {"FullPartitionFrom220ms", {220, 770}, true},
    {"FullPartitionFrom330ms", {330, 880}, true},
    {"FullPartitionFrom440ms", {440, 990}, true},
};

// As CTest lists the tests.
void PrintTo(const Kill_Run &run, std::ostream *out)
{
    *out << run.name;
}

class CorvatelKills : public CorvatelProcess, public ::testing::WithParamInterface<Kill_Run> {
};

TEST_P(CorvatelKills, AnEventConfirmedByTheHubIsNeverSentAgainAfterAKill)
{
    if (!GetParam().full_partition) {
        kill_through_the_window(GetParam().moments, nullptr);
        return;
    }
    SmallPartition partition(board.folder() + "/mnt/data", 4 * 1024 * 1024);
    if (!partition.ready()) {
        GTEST_SKIP() << partition.why();
    }
    kill_through_the_window(GetParam().moments, &partition);
}

INSTANTIATE_TEST_SUITE_P(Window, CorvatelKills, ::testing::ValuesIn(KILL_RUNS),
                         [](const ::testing::TestParamInfo<Kill_Run> &info) { return std::string(info.param.name); });

// The device's reported "fotaStatus" in the fake cloud's twin once it ends with the detail; null
// when no reported patch brought it within the wait.
nlohmann::json wait_fota_status(const Fake_Cloud &cloud, const std::string &device, const std::string &detail)
{
    for (;;) {
        const size_t seen = cloud.reported_patches(device).size();
        const nlohmann::json reported = cloud.twin(device)["reported"];
        if (reported.contains("fotaStatus") && reported["fotaStatus"].value("StatusDetail", "") == detail) {
            return reported["fotaStatus"];
        }
        if (!cloud.wait_reported(device, seen + 1, WAIT_MS)) {
            return nullptr;
        }
    }
}

// The text of the status log's last entry (the log's keys count up from "0").
std::string last_log_entry(const nlohmann::json &status)
{
    if (!status.contains("fotaLog") || !status["fotaLog"].is_object() || status["fotaLog"].empty()) {
        return "";
    }
    const nlohmann::json &log = status["fotaLog"];
    const std::string key = std::to_string(log.size() - 1);
    return log.contains(key) && log[key].is_string() ? log[key].get<std::string>() : "";
}

// The names in the stage (files and folders, recursively, as paths below it), sorted.
std::vector<std::string> stage_listing(const std::string &stage)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(stage, error)) {
        names.push_back(entry.path().lexically_relative(stage).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A firmware job end to end: the cloud puts a signed package's job into the twin; the agent
// downloads certificate and package from the cloud's file server, verifies them against the CA
// installed beside the programs, stages the file and hands it to the machine application. A
// tampered package ends in the signature failure with nothing handed over. The cloud's twin shows
// each job's end in the reported "fotaStatus". Of a job, only the file the machine application
// has queued stays in the stage (with the record of its image), and none of the failed jobs': what
// a job of an earlier run left for an image that no longer waits is gone once the agent has
// started.
TEST_F(CorvatelProcess, FirmwareJobFromTheTwinReachesTheMachine)
{
    start_cloud();
    Fota_Server files(board.folder() + "/tmp/cloudfiles");
    board.root().write("/opt/vrd/fota_ca.pem", board.get("/tmp/cloudfiles/fota_ca.pem"));
    // The board trusts the file server's TLS CA among its CAs.
    board.root().write("/etc/ssl/certs/ca-certificates.crt", board.get("/tmp/cloudfiles/tls_ca.pem"));
    board.root().write("/tmp/cloudfiles/scrub.bin", std::string(700, 'Z'));
    start_kestrin();
    EXPECT_EQ(http("POST", "/parameters/Telemetry/Installed/update", "{\"value\":true}").second,
              "{\"error\":null,\"data\":\"OK\"}");
    // What an agent killed before its sweep left: a handed-over job whose image (the modem's,
    // offline) no longer waits, and a job cut short with its package parked.
    const std::string stage = board.folder() + "/tmp/fotaStage";
    ASSERT_EQ(chmod(stage.c_str(), 0700), 0);
    for (const char *folder : {"/tmp/fotaStage/job-0123456789abcdef", "/tmp/fotaStage/job-00000000000000aa"}) {
        ASSERT_EQ(mkdir(board.root().path(folder).c_str(), 0700), 0) << folder;
    }
    board.root().write("/tmp/fotaStage/job-0123456789abcdef/fota_signer.pem", "certificate");
    board.root().write("/tmp/fotaStage/job-0123456789abcdef/modem.bin", "image");
    board.root().write("/tmp/fotaStage/job-0123456789abcdef.images", "CellModem\n");
    board.root().write("/tmp/fotaStage/job-00000000000000aa.partial", "part of a package");
    ASSERT_EQ(start_agent(), 0);
    ASSERT_FALSE(wait_line("corvatel: ", "fota: Removed what job <job-0123456789abcdef> left in the stage").empty());
    ASSERT_FALSE(wait_line("corvatel: ", "fota: Removed what job <job-00000000000000aa> left in the stage").empty());
    EXPECT_EQ(stage_listing(stage), std::vector<std::string>{});
    ASSERT_FALSE(wait_line("corvatel: ", "The device client is connected to iothub.").empty());

    std::string error;
    size_t before = line_count();
    nlohmann::json tampered =
        files.make_job(board.folder() + "/tmp/cloudfiles/scrub.bin", "ScrubController", true, &error);
    ASSERT_GE(cloud->desire(DEVICE, {{"fota", tampered}}), 0);
    ASSERT_FALSE(wait_line("corvatel: ", "fota: Signature verification for FOTA package failed.", before).empty());
    EXPECT_FALSE(logged("New request POST /images/ScrubController/update"));
    nlohmann::json status = wait_fota_status(*cloud, DEVICE, "FOTA_STATUS_DETAIL_PKG_SIGNATURE_FAILED");
    ASSERT_TRUE(status.is_object()) << cloud->twin(DEVICE).dump();
    EXPECT_EQ(status["Status"], "FOTA_STATUS_FAILED");
    EXPECT_EQ(status["StatusCode"], -1);
    EXPECT_EQ(status["StatusDetailCode"], 53);
    std::string last = last_log_entry(status);
    EXPECT_NE(last.find(" Signature verification for FOTA package failed."), std::string::npos) << last;

    // Node 2 is not on the bus: the machine refuses its image, and the job does not end as a success.
    before = line_count();
    nlohmann::json refused =
        files.make_job(board.folder() + "/tmp/cloudfiles/scrub.bin", "ScrubController", false, &error);
    ASSERT_GE(cloud->desire(DEVICE, {{"fota", refused}}), 0);
    ASSERT_FALSE(wait_line("corvatel: ", "fota: Inform failed for <", before).empty());
    EXPECT_TRUE(logged("Image request </images/ScrubController/update> refused: <cannot queue update>"));
    status = wait_fota_status(*cloud, DEVICE, "FOTA_STATUS_DETAIL_INFORM_FAILED");
    ASSERT_TRUE(status.is_object()) << cloud->twin(DEVICE).dump();
    EXPECT_NE(status["Status"], "FOTA_STATUS_SUCCESS");

    // The agent's own image is ready for an update from the start.
    before = line_count();
    nlohmann::json job =
        files.make_job(board.folder() + "/tmp/cloudfiles/scrub.bin", "UIBoardCorvatel", false, &error);
    ASSERT_GE(cloud->desire(DEVICE, {{"fota", job}}), 0);
    ASSERT_FALSE(wait_line("corvatel: ", "fota: Complete.", before).empty());
    EXPECT_TRUE(logged("New request POST /images/UIBoardCorvatel/update"));
    // Staged in the job's own folder of the stage.
    std::vector<std::string> staged;
    std::error_code error_code;
    for (const auto &entry : std::filesystem::directory_iterator(board.folder() + "/tmp/fotaStage", error_code)) {
        if (entry.is_directory() && std::filesystem::exists(entry.path() / "scrub.bin")) {
            staged.push_back(entry.path().filename().string());
        }
    }
    ASSERT_EQ(staged.size(), 1u);
    EXPECT_EQ(staged[0].rfind("job-", 0), 0u);
    EXPECT_EQ(board.get("/tmp/fotaStage/" + staged[0] + "/scrub.bin"), std::string(700, 'Z'));
    // The image waits for the charger: its file and the record of the hand-over stay, the
    // certificate and the package are gone.
    const nlohmann::json images = nlohmann::json::parse(http("GET", "/images").second, nullptr, false);
    ASSERT_TRUE(images.contains("data") && images["data"].contains("image") && images["data"]["image"].is_array())
        << images.dump();
    bool queued = false;
    for (const nlohmann::json &image : images["data"]["image"]) {
        queued = queued || (image.value("name", "") == "UIBoardCorvatel" && image.value("status", "") == "queued");
    }
    EXPECT_TRUE(queued) << images.dump();
    EXPECT_EQ(stage_listing(stage),
              (std::vector<std::string>{staged[0], staged[0] + ".images", staged[0] + "/scrub.bin"}));
    EXPECT_EQ(board.get("/tmp/fotaStage/" + staged[0] + ".images"), "UIBoardCorvatel\n");
    // The second job's log starts afresh: nothing of the failed one is left in the twin.
    status = wait_fota_status(*cloud, DEVICE, "FOTA_STATUS_DETAIL_FOTA_COMPLETE");
    ASSERT_TRUE(status.is_object()) << cloud->twin(DEVICE).dump();
    EXPECT_EQ(status["Status"], "FOTA_STATUS_SUCCESS");
    EXPECT_EQ(status["StatusCode"], 0);
    EXPECT_EQ(status["StatusDetailCode"], 2);
    last = last_log_entry(status);
    EXPECT_NE(last.find(" Complete."), std::string::npos) << last;
    EXPECT_EQ(status["fotaLog"].dump().find("Signature verification for FOTA package failed."), std::string::npos);
    EXPECT_TRUE(status.contains("images")) << status.dump();
}

// The whole agent beside a real Kestrin, the simulated modem and the cloud's side, with a PPP link
// that comes up only when the test says so: the start-up's steps in their order (their log lines,
// from the daemon to the main loop: each report factory reads its schema files while it builds),
// then the operational report in the fake cloud on the period that the machine's parameter sets
// (240 s, the shortest, on the agent's schedule clock forty times faster): two reports, each with
// the machine's serial, compressed, in the report's form. With the parameter's default period only
// the main loop's first pass would send one.
TEST_F(CorvatelProcess, StartsUpInOrderAndReportsOnTheMachinesPeriod)
{
    start_cloud();
    board.root().script("/usr/bin/pon", "echo \"$0 $*\" >> \"$BOARD_ROOT/tmp/commands.log\"\n");
    start_kestrin();
    for (const auto &setting : {std::pair<std::string, std::string>{"Telemetry/Installed", "true"},
                                {"General/Serial", "\"sn-5150\""},
                                {"Telemetry/OperationalDataUploadIntervalSeconds", "240"}}) {
        EXPECT_EQ(http("POST", "/parameters/" + setting.first + "/update", "{\"value\":" + setting.second + "}").second,
                  "{\"error\":null,\"data\":\"OK\"}")
            << setting.first;
    }
    time_scale = "40";
    ASSERT_EQ(start_agent(), 0);
    // The start-up's wait after the modem identity (10 s on the board) is as much shorter as the
    // schedules: a quarter of a second at 40, so the next step comes well within half the board's.
    ASSERT_FALSE(wait_line("corvatel: ", "Modem Ident report <").empty());
    const auto identity_seen = std::chrono::steady_clock::now();
    ASSERT_FALSE(wait_line("corvatel: ", "Connecting Network Manager...").empty());
    EXPECT_LT(std::chrono::steady_clock::now() - identity_seen, std::chrono::seconds(5));
    EXPECT_FALSE(logged("Registered"));
    board.root().write("/sys/class/net/ppp0/operstate", "unknown\n");
    ASSERT_FALSE(wait_line("corvatel: ", "Main loop started (serial <sn-5150>, board id <").empty());

    const std::vector<std::string> order = {
        "started corvatel, pid ",                                  // the daemon
        "no such user 'zenlo', running as '",                      // its rights
        "App started.",                                            //
        "Opened /dev/chn/2",                                       // the AT channel
        "synced system time to ",                                  // the initial time sync
        "Modem Ident report <",                                    // the modem's identity
        "Connecting Network Manager...",                           // the wait for a network
        "Registered",                                              // TPM provisioning
        "APPSTATE: Last app run time < 120s, discard app state.",  // the application state
        "Merged location report <",                                // the operational report's sources
        "Opened json file: /opt/vrd/schema.json",                  //   its schema source
        "Opened json file: /opt/vrd/schema.json",                  //   its validator
        "Merged location report <",                                // the real-time report's sources
        "Opened json file: /opt/vrd/schema.json",                  //
        "Opened json file: /opt/vrd/schema.json",                  //
        "Opened json file: /opt/vrd/TwinSchema.json",              // the twin report
        "Opened json file: /opt/vrd/TwinSchema.json",              //
        "Opened json file: /opt/vrd/schema.json",                  // the schema mediation
        "Main loop started (serial <sn-5150>, board id <",         // the main loop
    };
    const std::vector<size_t> after = wait_in_order(order);
    ASSERT_EQ(after.size(), order.size());
    size_t appstate_at = 0;
    for (size_t i = 0; i < order.size(); ++i) {
        if (order[i].rfind("APPSTATE", 0) == 0) {
            appstate_at = after[i];
        }
    }
    // The connect after the application state starts the command worker; the identity is read.
    EXPECT_FALSE(wait_line("corvatel: ", "Worker thread <", appstate_at).empty());
    for (const char *failure : {"Failed to set ICCID/IMEI parameters!", "Failed to sync time", "Failed to get serial",
                                "Failed to get boardID", "Failed to get schema", "Failed to get Twin schema"}) {
        EXPECT_FALSE(logged(failure)) << failure;
    }

    // Two operational reports on the machine's period: nothing else sends recorded data here
    // (no real-time events are installed, no forced upload is asked for).
    std::vector<Cloud_Message> reports;
    for (size_t count = 1; reports.size() < 2 && count <= 20; ++count) {
        ASSERT_TRUE(cloud->wait_messages(count));
        reports.clear();
        for (const Cloud_Message &message : cloud->messages()) {
            if (message.property("type") == "recorded") {
                reports.push_back(message);
            }
        }
    }
    ASSERT_EQ(reports.size(), 2u);
    for (const Cloud_Message &report : reports) {
        EXPECT_EQ(report.device, DEVICE);
        EXPECT_EQ(report.property("version"), "v2");
        EXPECT_EQ(report.property("compressed"), "true");
        EXPECT_EQ(report.property("serial"), "sn-5150");
        nlohmann::json document = nlohmann::json::parse(report.data, nullptr, false);
        ASSERT_TRUE(document.is_object()) << report.data;
        EXPECT_TRUE(document.contains("BoardId#")) << report.data;
        EXPECT_TRUE(document.contains("CreatedDateTime")) << report.data;
        EXPECT_TRUE(document.contains("Connection")) << report.data;
    }
    EXPECT_FALSE(logged("Requested upload period"));
    EXPECT_FALSE(logged("Operational payload failed"));
}

// The agent's stop waits for nothing: with its hub taking the connection and never answering, or
// gone, and the machine application ended (whose last parameter save the agent was told of, so
// that it reads the machine meanwhile, failing and backing off), SIGTERM ends it within 4 s.
class CorvatelStop : public CorvatelProcess {
protected:
    void expect_prompt_stop(bool silent)
    {
        const int STOP_LIMIT_MS = 4000;
        Silent_Server silent_hub;
        Dead_Port gone_hub;
        start_cloud();
        ASSERT_TRUE(hub_Map_Hosts(board.folder(), silent ? silent_hub.port() : gone_hub.port(), "",
                                  cloud->provisioning_port(), "/etc/hubclient/ca.pem"));
        start_kestrin();
        ASSERT_EQ(http("POST", "/parameters/Telemetry/Installed/update", "{\"value\":true}").second,
                  "{\"error\":null,\"data\":\"OK\"}");
        ASSERT_EQ(start_agent(), 0);
        ASSERT_FALSE(wait_line("corvatel: ", "Registered").empty());
        if (silent) {
            ASSERT_TRUE(silent_hub.take_connection(WAIT_MS));
        } else {
            ASSERT_FALSE(wait_line("corvatel: ", "The device client has been disconnected.").empty());
        }
        const pid_t agent = agent_pid();
        ASSERT_GT(agent, 0);

        const pid_t kestrin = static_cast<pid_t>(std::atoi(board.get("/tmp/Kestrin.pid").c_str()));
        ASSERT_GT(kestrin, 0);
        const size_t after_kestrin = line_count();
        kill(kestrin, SIGTERM);
        ASSERT_EQ(processes.wait_exit(kestrin), 0);
        ASSERT_EQ(sigqueue(agent, notifysig_Number(), sigval{1}), 0);
        // Kestrin's own notification of its last save may come first, and the signal thread takes
        // the next one only after that one's reads of the gone machine have backed off: either
        // line shows the agent reading the machine that is gone.
        ASSERT_FALSE(wait_line("corvatel: ", "Signal rec'd parameter updated", after_kestrin).empty());

        kill(agent, SIGTERM);
        EXPECT_EQ(wait_adopted_within(agent, STOP_LIMIT_MS), 0);
        EXPECT_FALSE(wait_line("corvatel: ", "corvatel ends (SIGTERM)", after_kestrin).empty());
    }
};

TEST_F(CorvatelStop, EndsWithinItsLimitOnSigtermWithASilentHubAndTheMachineGone)
{
    expect_prompt_stop(true);
}

TEST_F(CorvatelStop, EndsWithinItsLimitOnSigtermWithTheHubAndTheMachineGone)
{
    expect_prompt_stop(false);
}

// The parent process of each process on the host, from /proc/<pid>/stat (the field after the
// command name, which may hold spaces and parentheses).
std::vector<pid_t> children_of(pid_t parent)
{
    std::vector<pid_t> found;
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream file(entry.path() / "stat");
        std::stringstream text;
        text << file.rdbuf();
        const std::string stat = text.str();
        const size_t after_name = stat.rfind(')');
        char state = 0;
        int ppid = 0;
        if (after_name != std::string::npos &&
            std::sscanf(stat.c_str() + after_name + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) {
            found.push_back(std::stoi(name));
        }
    }
    return found;
}

std::string command_name(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(file, name);
    return name;
}

// Waits until this process has no child left (it adopts whatever its children leave) and nothing
// runs for the folder: reaps what ends and waits on the pidfds of what runs. What still runs at
// the deadline.
std::vector<pid_t> await_nothing_left(const std::string &folder, int wait_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        std::vector<pid_t> running = children_of(getpid());
        for (pid_t pid : board_root_processes(folder)) {
            if (std::find(running.begin(), running.end(), pid) == running.end()) {
                running.push_back(pid);
            }
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (running.empty() || left <= 0) {
            return running;
        }
        std::vector<pollfd> ends;
        for (pid_t pid : running) {
            const int end = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
            if (end < 0) {
                ends.clear(); // one has gone meanwhile: look again at once
                break;
            }
            ends.push_back(pollfd{end, POLLIN, 0});
        }
        if (ends.size() == running.size()) {
            poll(ends.data(), ends.size(), static_cast<int>(left));
        }
        for (const pollfd &end : ends) {
            close(end.fd);
        }
    }
}

// A test process killed with SIGKILL (CTest's time limit, kill -9) leaves nothing of its board
// running: the programs it started end with it (the parent-death signal), and the board guard ends
// what left its process tree (the agent's daemon) and what those programs started.
TEST(KilledFixture, LeavesNoProgramOfItsBoardRunning)
{
    // Whatever the killed process leaves comes to this one, so nothing escapes the count.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const Parent_Link link = parent_link();
    const pid_t fixture = fork();
    ASSERT_GE(fixture, 0);
    if (fixture == 0) {
        end_with_parent(link, SIGKILL);
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        execl(BOARD_FIXTURE_CHILD_PROGRAM, "board_fixture_child", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    std::string line;
    pollfd output{out[0], POLLIN, 0};
    char c = 0;
    while (poll(&output, 1, WAIT_MS) == 1 && read(out[0], &c, 1) == 1 && c != '\n') {
        line.push_back(c);
    }
    std::istringstream words(line);
    std::string ready, folder, bus_folder;
    words >> ready >> folder >> bus_folder;
    std::vector<std::string> names;
    for (pid_t pid : board_root_processes(folder)) {
        names.push_back(command_name(pid));
    }
    kill(fixture, SIGKILL);
    EXPECT_EQ(reap_child(fixture), 128 + SIGKILL);
    close(in[1]);
    close(out[0]);
    ASSERT_EQ(ready, "ready") << line;

    // Everything was running when the fixture was killed.
    std::string running;
    for (const std::string &name : names) {
        running += " " + name;
    }
    for (const char *program : {"Kestrin", "corvatel", "swtpm", "tpm2-abrmd", "dbus-daemon", "mosquitto", "fakegui",
                                "canopen_sim", "modem_sim", "board_guard"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), program), names.end()) << program << " not among" << running;
    }
    const std::vector<pid_t> left = await_nothing_left(folder, WAIT_MS);
    for (pid_t pid : left) {
        ADD_FAILURE() << "still running: " << pid << " " << command_line_of(pid);
        kill(pid, SIGKILL);
    }
    await_nothing_left(folder, WAIT_MS);
    remove_tree(folder);
    remove_tree(bus_folder);
}

} // namespace

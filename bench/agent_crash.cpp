// Kills the telemetry agent (SIGKILL, as a crash or a power cut ends it) while it works for the
// cloud, again and again, and checks that nothing the cloud handed it is lost and nothing is done
// twice.
//
// One fake board holds everything real: the agent's program started as the init script starts it
// (a daemon with its pid file), Kestrin with its web service, the fake GUI (whose log-in and
// log-out make the operator-log events the agent uploads), the simulated modem, the board's
// software TPM, a mosquitto broker with the fake hub and the fake cloud with its provisioning and
// file services. The agent's state file lives in the board's /mnt/data and carries over from one
// run to the next, as on a board that is cut again and again.
//
// Each cycle starts the agent, waits for its hub connection, hands it one TEST command and one
// piece of work in turn (an event upload, a desired patch, a firmware job), and kills it at a
// random moment of the next few seconds. Before the next start, every other time at random, the
// state file's start time is set ten minutes back, so that the start restores what was stored;
// otherwise the start is a quick restart, which discards it and ends it with a failure. After the
// last kill a final start lets everything settle, then:
//   commands  every command has one final answer (the same text may go again, never a second
//             one); the hub keeps a command until the agent's PUBACK, as the fake hub does, so
//             one sent while the agent was down or delivered as it was killed comes again; an
//             acknowledged command without an answer, or one the hub delivered that never came
//             back, is lost;
//   uploads   every ended operator-log event reached the cloud and was deleted from the machine;
//             an event sent twice is counted (it is deleted only after the hub confirmed it);
//   twin      no desired version was ever answered as failed, the last version is answered
//             as applied and the machine holds its value;
//   firmware  each job ends once: once it reported its end, nothing of it changes until the next
//             job, and the machine is handed at most one image per job; the last job has ended;
//   state     the state file parses after every kill.
//
// Usage: agent_crash [kills (100)] [seed]. Prints the counts and every violation, then the story
// of each command that broke a rule or whose answer went twice (its answers in the cloud, and the
// board's log lines that name it, among the bench's starts and kills) and of a last firmware job
// that never ended; exits 1 when there was any violation. AGENT_CRASH_ECHO=1 copies the whole
// board log to the standard error as it comes. The virtual CAN bus's driver is found through
// LD_LIBRARY_PATH, which the program sets and re-executes itself with when it is missing.
#include "bench_usage.h"
#include "fakeboard.h"
#include "fakecloud.h"
#include "fota_server.h"
#include "modemsim.h"
#include "mqtt_broker.h"
#include "swtpm_fixture.h"
#include "test_ca.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using nlohmann::json;

namespace {

const int WAIT_MS = 90000; // only a broken program reaches this
const char DEVICE[] = "SC2-4711";

// The syslog lines of every program of the board, from the board's /dev/log.
class Board_Log {
public:
    explicit Board_Log(const std::string &folder)
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = folder + "/dev/log";
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            throw std::runtime_error("cannot listen on the board's /dev/log");
        }
        reader_ = std::thread([this] {
            char buffer[8192];
            for (;;) {
                const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
                if (got <= 0) {
                    return;
                }
                std::string line(buffer, static_cast<size_t>(got));
                while (!line.empty() && line.back() == '\n') {
                    line.pop_back();
                }
                if (echo_) {
                    std::fprintf(stderr, "%s\n", line.c_str());
                }
                std::lock_guard<std::mutex> guard(mutex_);
                lines_.push_back(line);
                changed_.notify_all();
            }
        });
    }
    ~Board_Log()
    {
        shutdown(fd_, SHUT_RDWR);
        reader_.join();
        close(fd_);
    }
    Board_Log(const Board_Log &) = delete;
    Board_Log &operator=(const Board_Log &) = delete;

    size_t size()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return lines_.size();
    }

    // Waits for a line of the program that holds the text, after the first `after` lines; the
    // whole line, "" at the deadline.
    std::string wait(const std::string &program, const std::string &text, size_t after, int wait_ms = WAIT_MS)
    {
        std::string found;
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] {
            for (size_t i = after; i < lines_.size(); ++i) {
                if (lines_[i].find(program) != std::string::npos && lines_[i].find(text) != std::string::npos) {
                    found = lines_[i];
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // Lines from `from` up to `to` that hold the text.
    size_t count(const std::string &text, size_t from, size_t to)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        size_t found = 0;
        for (size_t i = from; i < std::min(to, lines_.size()); ++i) {
            found += lines_[i].find(text) != std::string::npos ? 1 : 0;
        }
        return found;
    }

    // A line of the bench's own among the board's: the moments it acted (starts, kills).
    void note(const std::string &text)
    {
        const std::string line = "agent_crash: " + text;
        if (echo_) {
            std::fprintf(stderr, "%s\n", line.c_str());
        }
        std::lock_guard<std::mutex> guard(mutex_);
        lines_.push_back(line);
        changed_.notify_all();
    }

    // The lines from the first that holds `key` (at or after `from`) to the last one that holds
    // it, keeping those that hold `key` or one of the `context` texts: one thing's story.
    std::vector<std::string> story(const std::string &key, const std::vector<std::string> &context, size_t from = 0)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        size_t first = lines_.size(), last = 0;
        for (size_t i = from; i < lines_.size(); ++i) {
            if (lines_[i].find(key) != std::string::npos) {
                first = std::min(first, i);
                last = i;
            }
        }
        std::vector<std::string> told;
        for (size_t i = first; i <= last && i < lines_.size(); ++i) {
            bool wanted = lines_[i].find(key) != std::string::npos;
            for (size_t c = 0; !wanted && c < context.size(); ++c) {
                wanted = lines_[i].find(context[c]) != std::string::npos;
            }
            if (wanted) {
                told.push_back(lines_[i]);
            }
        }
        return told;
    }

    // Every line that holds the text.
    std::vector<std::string> matching(const std::string &text)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        std::vector<std::string> found;
        for (const std::string &line : lines_) {
            if (line.find(text) != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    }

private:
    int fd_ = -1;
    const bool echo_ = std::getenv("AGENT_CRASH_ECHO") != nullptr; // every line to the standard error
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

std::string read_file(const std::string &path)
{
    FILE *file = std::fopen(path.c_str(), "rb");
    std::string text;
    if (file != nullptr) {
        char buffer[65536];
        size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
            text.append(buffer, got);
        }
        std::fclose(file);
    }
    return text;
}

std::string utc_text(time_t when)
{
    struct tm broken {};
    gmtime_r(&when, &broken);
    char text[32];
    std::strftime(text, sizeof text, "%FT%TZ", &broken);
    return text;
}

json parse_object(const std::string &text)
{
    json document = json::parse(text, nullptr, false);
    return document.is_object() ? document : json::object();
}

// A member's text, number or truth, when the member has that type (documents clear members with
// nulls).
std::string text_of(const json &object, const char *key)
{
    const auto found = object.is_object() ? object.find(key) : object.end();
    return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

int number_of(const json &object, const char *key)
{
    const auto found = object.is_object() ? object.find(key) : object.end();
    return found != object.end() && found->is_number_integer() ? found->get<int>() : -1;
}

bool ended_flag(const json &object)
{
    const auto found = object.is_object() ? object.find("IsActive") : object.end();
    return found != object.end() && found->is_boolean() && !found->get<bool>();
}

class Crash_Bench {
public:
    Crash_Bench(int kills, unsigned seed) : kills_(kills), random_(seed) {}

    int run()
    {
        if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
            std::perror("agent_crash: subreaper");
            return 1;
        }
        board_.add_host_run_extras();
        log_.reset(new Board_Log(board_.folder()));
        modem_.reset(new ModemSim(board_.folder()));
        if (!start_cloud() || !start_kestrin()) {
            std::printf("the board could not be set up\n");
            end_all();
            return 1;
        }
        copy_program();
        for (int cycle = 0; cycle < kills_; ++cycle) {
            if (!start_agent()) {
                violation("cycle " + std::to_string(cycle) + ": the agent did not connect");
                break;
            }
            const char *phase = work(cycle);
            std::fprintf(stderr, "agent_crash: cycle %d (%s) at %lds\n", cycle, phase,
                         static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                               std::chrono::steady_clock::now() - began_)
                                               .count()));
            std::uniform_int_distribution<int> delay(0, 4000);
            const int kill_ms = delay(random_);
            std::this_thread::sleep_for(std::chrono::milliseconds(kill_ms)); // the kill's random moment
            kill_agent();
            log_->note("cycle " + std::to_string(cycle) + " (" + phase + "): killed " + std::to_string(kill_ms) +
                       " ms after the work was sent");
            ++kills_per_phase_[phase];
            check_state_file(cycle);
            if (std::uniform_int_distribution<int>(0, 1)(random_) == 1) {
                age_state_file();
                ++restored_starts_;
                log_->note("the next start restores the state");
            } else {
                ++quick_starts_;
                log_->note("the next start is a quick restart");
            }
        }
        log_->note("the final start");
        if (start_agent()) {
            settle();
            check();
        } else {
            violation("the final start did not connect");
        }
        report();
        kill_agent();
        end_all();
        return violations_.empty() ? 0 : 1;
    }

private:
    bool start_cloud()
    {
        tpm_.reset(new SwtpmProcess(board_.folder()));
        ca_.reset(new Test_Ca(board_.folder() + "/tmp/cloud-ca"));
        broker_.reset(new Mqtt_Broker(board_.folder() + "/tmp/broker"));
        if (!broker_->start()) {
            return false;
        }
        cloud_.reset(new Fake_Cloud(Fake_Cloud_Config{"vorlund-hub.azure-devices.net", DEVICE}));
        const int provisioning = cloud_->connect(*broker_) ? cloud_->start_provisioning(*ca_) : -1;
        if (provisioning <= 0) {
            return false;
        }
        board_.root().write("/etc/hubclient/ca.pem", ca_->certificate_pem());
        if (!hub_Map_Hosts(board_.folder(), broker_->port(), "", provisioning, "/etc/hubclient/ca.pem")) {
            return false;
        }
        board_.root().write("/mnt/data/ZenloConfig.json",
                            json{{"iothub_endpoint_primary", "hub-a.azure-devices.net"},
                                 {"id_scope_primary", "0ne0000000A"},
                                 {"stage_name_primary", "dev-a"},
                                 {"iothub_endpoint_secondary", "hub-b.azure-devices.net"},
                                 {"id_scope_secondary", "0ne0000000B"},
                                 {"stage_name_secondary", "dev-b"}}
                                .dump());
        files_.reset(new Fota_Server(board_.folder() + "/tmp/cloudfiles"));
        board_.root().write("/opt/vrd/fota_ca.pem", board_.root().read("/tmp/cloudfiles/fota_ca.pem"));
        board_.root().write("/etc/ssl/certs/ca-certificates.crt", board_.root().read("/tmp/cloudfiles/tls_ca.pem"));
        return true;
    }

    // Kestrin with the telemetry option, the colour display (whose log-ins are operator-log
    // events) and the shortest operational report period (each report carries every event the
    // machine holds), beside the fake GUI.
    bool start_kestrin()
    {
        board_.root().write("/mnt/data/parameters.json",
                            json{{"ColorLCD", {{"Installed", true}}},
                                 {"Telemetry", {{"Installed", true}, {"OperationalDataUploadIntervalSeconds", 240}}},
                                 {"RealtimeEvents", {{"Installed", true}, {"OperatorLog", true}}}}
                                .dump());
        const std::string keys = board_.folder() + "/dev/input/event0";
        unlink(keys.c_str());
        if (mkfifo(keys.c_str(), 0600) != 0) {
            return false;
        }
        key_fd_ = open(keys.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        int gui_input[2];
        if (pipe2(gui_input, O_CLOEXEC) != 0) {
            return false;
        }
        gui_ = fork();
        if (gui_ == 0) {
            dup2(gui_input[0], STDIN_FILENO);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            execl(FAKEGUI_PROGRAM, "fakegui", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(gui_input[0]);
        gui_fd_ = gui_input[1];
        const size_t mark = log_->size();
        kestrin_ = fork();
        if (kestrin_ == 0) {
            setenv("KESTRIN_WEB_PORT", "0", 1);
            execl(KESTRIN_PROGRAM, "Kestrin", static_cast<char *>(nullptr));
            _exit(127);
        }
        // The GUI's first message ends Kestrin's wait for it.
        if (log_->wait("Kestrin: ", "Connected to tarvel_IN", mark).empty() || !gui("logout")) {
            return false;
        }
        const std::string line = log_->wait("Kestrin: ", "web service running on port ", mark);
        kestrin_port_ = line.empty() ? 0 : std::atoi(line.substr(line.rfind(' ') + 1).c_str());
        return kestrin_port_ > 0;
    }

    bool gui(const std::string &action)
    {
        const std::string line = action + "\n";
        return write(gui_fd_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }

    void copy_program()
    {
        board_.root().write("/usr/sbin/corvatel", read_file(CORVATEL_PROGRAM), 0755);
    }

    // Starts the agent as the init script does and waits for its hub connection.
    bool start_agent()
    {
        const size_t mark = log_->size();
        log_->note("start");
        const pid_t launcher = fork();
        if (launcher == 0) {
            setenv("KESTRIN_WEB_PORT", std::to_string(kestrin_port_).c_str(), 1);
            setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
            tpm_->export_environment();
            setenv("HUBCLIENT_TIME_SCALE", "10", 1);
            // The agent's schedules forty times faster: an operational report every 6 s.
            setenv("CORVATEL_TIME_SCALE", "40", 1);
            const std::string program = board_.folder() + "/usr/sbin/corvatel";
            execl(program.c_str(), "corvatel", static_cast<char *>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(launcher, &status, 0);
        // Connected, and subscribed: the twin request follows the subscriptions.
        const int requests = cloud_->twin_requests(DEVICE);
        return !log_->wait("corvatel: ", "The device client is connected to iothub.", mark).empty() &&
               cloud_->wait_twin_requests(DEVICE, requests + 1, WAIT_MS);
    }

    void kill_agent()
    {
        const pid_t pid = static_cast<pid_t>(std::atoi(board_.root().read("/run/corvatel.pid").c_str()));
        if (pid > 0 && kill(pid, SIGKILL) == 0) {
            waitpid(pid, nullptr, 0);
        }
        // The board's kernel frees the modem's channel at its last close, and with it the
        // exclusive flag that the agent set; the simulated modem keeps its terminal open, so the
        // flag is cleared here as the agent's own exit would (a root process may open the line).
        const int line = open(board_.root().path("/dev/chn/2").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (line >= 0) {
            ioctl(line, TIOCNXCL);
            close(line);
        }
        // The programs it ran that ended meanwhile.
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }

    // One TEST command, and the cycle's piece of work; the phase's name.
    const char *work(int cycle)
    {
        char uuid[40];
        std::snprintf(uuid, sizeof uuid, "0a1b2c3d-0000-1111-2222-%012d", cycle);
        commands_.push_back(uuid);
        // The hub keeps it until the agent's PUBACK; its message id names it in the hub's queue.
        cloud_->send_command(DEVICE, json{{"command", "TEST"}, {"metadata", {{"message_UUID", uuid}}}}.dump(),
                             {{"$.mid", uuid}});
        switch (cycle % 3) {
        case 0:
            // One operator log: started at the log-in, ended at the log-out.
            gui("login Ann 42");
            gui("logout");
            ++events_made_;
            return "upload";
        case 1:
            last_value_ = 600 + cycle;
            last_version_ = cloud_->desire(DEVICE, {{"Telemetry", {{"ShadowUploadIntervalSeconds", last_value_}}}});
            return "twin";
        default:
            if (!job_marks_.empty() && !job_ended()) {
                // The previous job still runs (a start resumed it): it is not replaced.
                ++jobs_left_running_;
                return "firmware";
            }
            const std::string file = board_.folder() + "/tmp/cloudfiles/agent-" + std::to_string(cycle) + ".bin";
            board_.root().write("/tmp/cloudfiles/agent-" + std::to_string(cycle) + ".bin",
                                std::string(700 + cycle, 'Z'));
            std::string error;
            const json job = files_->make_job(file, "UIBoardCorvatel", false, &error);
            job_marks_.push_back({cloud_->reported_patches(DEVICE).size(), log_->size()});
            last_version_ = cloud_->desire(DEVICE, {{"fota", job}});
            return "firmware";
        }
    }

    bool job_ended()
    {
        const json reported = cloud_->twin(DEVICE)["reported"];
        if (!reported.contains("fotaStatus") || !reported["fotaStatus"].is_object()) {
            return false;
        }
        const std::string status = text_of(reported["fotaStatus"], "Status");
        return status == "FOTA_STATUS_SUCCESS" || status == "FOTA_STATUS_FAILED";
    }

    void check_state_file(int cycle)
    {
        const std::string path = "/mnt/data/corvatel_state.json";
        if (!board_.root().exists(path)) {
            return;
        }
        if (json::parse(board_.root().read(path), nullptr, false).is_discarded()) {
            violation("cycle " + std::to_string(cycle) + ": the state file does not parse after the kill");
        }
    }

    // The previous run started ten minutes ago: the next start restores its state.
    void age_state_file()
    {
        const std::string path = "/mnt/data/corvatel_state.json";
        json state = parse_object(board_.root().read(path));
        state["time"]["start_time"] = utc_text(time(nullptr) - 600);
        const std::string temp = board_.root().path(path + ".bench");
        board_.root().write(path + ".bench", state.dump(), 0600);
        std::rename(temp.c_str(), board_.root().path(path).c_str());
    }

    std::map<std::string, std::vector<json>> answers()
    {
        std::map<std::string, std::vector<json>> found;
        for (const Cloud_Message &message : cloud_->messages()) {
            const json reply = parse_object(message.data);
            if (reply.contains("metadata") && reply["metadata"].is_object() && reply.contains("status")) {
                found[text_of(reply["metadata"], "message_UUID")].push_back(reply);
            }
        }
        return found;
    }

    std::map<std::string, int> uploaded_events()
    {
        std::map<std::string, int> found;
        for (const Cloud_Message &message : cloud_->messages()) {
            const json report = parse_object(message.data);
            if (!report.contains("RecordedEvents") || !report["RecordedEvents"].is_array()) {
                continue;
            }
            for (const json &event : report["RecordedEvents"]) {
                if (event.is_object() && text_of(event, "EventType") == "OperatorLog" &&
                    ended_flag(event)) {
                    ++found[text_of(event, "UUID")];
                }
            }
        }
        return found;
    }

    std::string http_get(const std::string &path)
    {
        CURL *curl = curl_easy_init();
        std::string reply;
        const std::string url = "http://127.0.0.1:" + std::to_string(kestrin_port_) + path;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char *data, size_t size, size_t count, void *target) {
            static_cast<std::string *>(target)->append(data, size * count);
            return size * count;
        });
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
        curl_easy_perform(curl);
        curl_easy_cleanup(curl);
        return reply;
    }

    // Ended operator logs still on the machine.
    size_t events_left()
    {
        const json events = parse_object(http_get("/events"));
        size_t left = 0;
        if (events.contains("data") && events["data"].is_object() && events["data"].contains("RecordedEvents")) {
            for (const json &event : events["data"]["RecordedEvents"]) {
                left += event.is_object() && text_of(event, "EventType") == "OperatorLog" &&
                                ended_flag(event)
                            ? 1
                            : 0;
            }
        }
        return left;
    }

    bool settled()
    {
        const std::map<std::string, std::vector<json>> replies = answers();
        const std::vector<std::string> waiting = cloud_->queued(DEVICE);
        for (const std::string &uuid : commands_) {
            auto found = replies.find(uuid);
            if (found == replies.end()) {
                continue;
            }
            bool received = false, ended = false;
            for (const json &reply : found->second) {
                received |= text_of(reply, "status") == "COMMAND_STATUS_RECEIVED";
                ended |= text_of(reply, "status") != "COMMAND_STATUS_RECEIVED";
            }
            if (received && !ended) {
                return false;
            }
        }
        const json reported = cloud_->twin(DEVICE)["reported"];
        const bool twin_done = last_version_ < 0 || (reported.contains("desiredStatus") &&
                                                     reported["desiredStatus"].is_object() &&
                                                     number_of(reported["desiredStatus"], "version") == last_version_);
        return twin_done && (job_marks_.empty() || job_ended()) && events_left() == 0;
    }

    // Waits for the work left after the last kill: each new message or reported document is a
    // reason to look again.
    void settle()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
        while (!settled() && std::chrono::steady_clock::now() < deadline) {
            const size_t messages = cloud_->messages().size();
            const size_t patches = cloud_->reported_patches(DEVICE).size();
            if (!cloud_->wait_messages(messages + 1, 1000)) {
                cloud_->wait_reported(DEVICE, patches + 1, 1000);
            }
        }
    }

    void check()
    {
        // Commands.
        const std::map<std::string, std::vector<json>> replies = answers();
        const std::vector<std::string> waiting = cloud_->queued(DEVICE);
        for (const std::string &uuid : commands_) {
            size_t received = 0, finals = 0, discarded = 0;
            std::set<std::string> distinct_finals; // one answer sent again is the same text
            auto found = replies.find(uuid);
            if (found != replies.end()) {
                for (const json &reply : found->second) {
                    const std::string status = text_of(reply, "status");
                    received += status == "COMMAND_STATUS_RECEIVED" ? 1 : 0;
                    finals += status != "COMMAND_STATUS_RECEIVED" ? 1 : 0;
                    if (status != "COMMAND_STATUS_RECEIVED") {
                        distinct_finals.insert(reply.dump());
                    }
                    discarded += text_of(reply, "StatusDetail") == "COMMAND_STATUS_DETAIL_DISCARDED_AT_RESTART" ? 1 : 0;
                }
            }
            commands_answered_again_ += finals > 1 && distinct_finals.size() == 1 ? 1 : 0;
            if (finals > 1 && distinct_finals.size() == 1) {
                answered_again_.push_back(uuid);
            }
            const size_t before = violations_.size();
            if (distinct_finals.size() > 1) {
                violation("command " + uuid + ": " + std::to_string(distinct_finals.size()) +
                          " different final answers (run twice)");
            } else if (finals == 0 && received > 0) {
                violation("command " + uuid + ": acknowledged, never answered");
            } else if (finals == 0 && std::find(waiting.begin(), waiting.end(), uuid) != waiting.end()) {
                violation("command " + uuid + ": still in the hub's queue after the final start");
            } else if (finals == 0) {
                // The agent's PUBACK completed it in the hub, and nothing of it came back.
                violation("command " + uuid + ": taken from the hub, never acknowledged");
            } else if (discarded > 0) {
                ++commands_discarded_;
            } else {
                ++commands_done_;
            }
            if (violations_.size() != before) {
                broken_commands_.push_back(uuid);
            }
        }

        // Uploads.
        const std::map<std::string, int> uploaded = uploaded_events();
        for (const auto &event : uploaded) {
            events_sent_twice_ += event.second > 1 ? 1 : 0;
        }
        events_uploaded_ = uploaded.size();
        if (events_left() != 0) {
            violation(std::to_string(events_left()) + " ended events still on the machine");
        }
        // Deleted from the machine only once the cloud had it.
        for (const std::string &line : log_->matching("New request POST /events/")) {
            const size_t at = line.find("/events/") + 8;
            const std::string uuid = line.substr(at, line.find('/', at) - at);
            ++events_deleted_;
            if (uploaded.find(uuid) == uploaded.end() && uuid.size() == 36) {
                // Other event types than the bench's own reach the cloud too: look for the UUID in
                // every message.
                bool seen = false;
                for (const Cloud_Message &message : cloud_->messages()) {
                    seen |= message.data.find(uuid) != std::string::npos;
                }
                if (!seen) {
                    violation("event " + uuid + " deleted from the machine, never in the cloud");
                }
            }
        }
        if (uploaded.size() != static_cast<size_t>(events_made_)) {
            violation(std::to_string(events_made_) + " events made, " + std::to_string(uploaded.size()) +
                      " reached the cloud");
        }

        // Twin.
        std::set<int> applied;
        for (const std::string &patch : cloud_->reported_patches(DEVICE)) {
            const json document = parse_object(patch);
            if (!document.contains("desiredStatus") || !document["desiredStatus"].is_object()) {
                continue;
            }
            const json &status = document["desiredStatus"];
            ++twin_answers_;
            if (text_of(status, "status") != "TWIN_STATUS_SUCCESS") {
                violation("desired version " + std::to_string(number_of(status, "version")) + " answered " +
                          text_of(status, "status") + " " + text_of(status, "StatusDetail"));
            } else {
                applied.insert(number_of(status, "version"));
            }
        }
        twin_versions_applied_ = applied.size();
        if (last_version_ >= 0) {
            const json reported = cloud_->twin(DEVICE)["reported"];
            if (!reported.contains("desiredStatus") || number_of(reported["desiredStatus"], "version") != last_version_ ||
                text_of(reported["desiredStatus"], "status") != "TWIN_STATUS_SUCCESS") {
                violation("the last desired version " + std::to_string(last_version_) + " is not reported applied: " +
                          reported.value("desiredStatus", json()).dump());
            }
            const json settings = parse_object(board_.root().read("/mnt/data/parameters.json"));
            if (last_value_ >= 0 && !settings.contains("Telemetry")) {
                violation("the machine's settings hold no Telemetry");
            } else if (last_value_ >= 0 &&
                number_of(settings["Telemetry"], "ShadowUploadIntervalSeconds") != last_value_) {
                violation("the machine does not hold the last desired value " + std::to_string(last_value_));
            }
        }

        // Firmware jobs: the reported documents and the machine's image requests between one
        // job's arrival and the next's.
        const std::vector<std::string> patches = cloud_->reported_patches(DEVICE);
        for (size_t job = 0; job < job_marks_.size(); ++job) {
            const size_t from = job_marks_[job].first;
            const size_t to = job + 1 < job_marks_.size() ? job_marks_[job + 1].first : patches.size();
            std::string ended;
            for (size_t i = from; i < to && i < patches.size(); ++i) {
                const json document = parse_object(patches[i]);
                if (!document.contains("fotaStatus") || !document["fotaStatus"].is_object()) {
                    continue;
                }
                const std::string status = text_of(document["fotaStatus"], "Status");
                if (!ended.empty() && status != ended) {
                    violation("firmware job " + std::to_string(job) + " ended " + ended + ", then reported " + status);
                }
                if (ended.empty() && (status == "FOTA_STATUS_SUCCESS" || status == "FOTA_STATUS_FAILED")) {
                    ended = status;
                    ++job_ends_[status + " " + text_of(document["fotaStatus"], "StatusDetail")];
                }
            }
            const size_t log_to = job + 1 < job_marks_.size() ? job_marks_[job + 1].second : SIZE_MAX;
            const size_t handed = log_->count("New request POST /images/UIBoardCorvatel/update", job_marks_[job].second, log_to);
            if (handed > 1) {
                violation("firmware job " + std::to_string(job) + " handed its image " + std::to_string(handed) + " times");
            }
            images_handed_ += handed;
            if (ended.empty() && job + 1 < job_marks_.size()) {
                violation("firmware job " + std::to_string(job) + " never ended");
            }
        }
        if (!job_marks_.empty() && !job_ended()) {
            violation("the last firmware job never ended");
            last_job_open_ = true;
        }
    }

    // The board's lines of each command that broke a rule, with the answers the cloud got, and
    // the last firmware job's lines when it never ended: where to look for the cause.
    void tell_stories()
    {
        const std::map<std::string, std::vector<json>> replies = answers();
        const std::vector<std::string> context = {"agent_crash: ", "APPSTATE: uptime", "discard app state",
                                                  "enqueued for processing", "Worker thread", "cmd_state",
                                                  "The device client", "Publish command"};
        std::vector<std::string> told = broken_commands_;
        told.insert(told.end(), answered_again_.begin(), answered_again_.end());
        for (const std::string &uuid : told) {
            std::printf("--- command %s: the cloud's answers\n", uuid.c_str());
            const auto found = replies.find(uuid);
            for (size_t i = 0; found != replies.end() && i < found->second.size(); ++i) {
                std::printf("    %s\n", found->second[i].dump().c_str());
            }
            std::printf("--- command %s: the board's log\n", uuid.c_str());
            for (const std::string &line : log_->story(uuid, context)) {
                std::printf("    %s\n", line.c_str());
            }
        }
        if (last_job_open_) {
            std::printf("--- the last firmware job: the board's log\n");
            const std::vector<std::string> job_context = {"agent_crash: ", "APPSTATE: uptime", "discard app state",
                                                          "Retry download", "fota_state"};
            for (const std::string &line : log_->story("fota: ", job_context, job_marks_.back().second)) {
                std::printf("    %s\n", line.c_str());
            }
        }
        std::fflush(stdout);
    }

    void report()
    {
        std::printf("kills %d (", kills_);
        for (const auto &phase : kills_per_phase_) {
            std::printf(" %s %d", phase.first.c_str(), phase.second);
        }
        std::printf(" ); starts after a kill: %d restoring the state, %d quick restarts\n", restored_starts_, quick_starts_);
        std::printf("commands %zu: %d answered, %d ended as discarded at a quick restart, %d of them with their "
                    "answer sent again (the same text)\n",
                    commands_.size(), commands_done_, commands_discarded_, commands_answered_again_);
        std::printf("events %d made, %zu reached the cloud, %d of them in two reports or more; %d deletions\n",
                    events_made_, events_uploaded_, events_sent_twice_, events_deleted_);
        std::printf("twin: %zu answers, %zu versions applied, last version %d value %d\n", twin_answers_,
                    twin_versions_applied_, last_version_, last_value_);
        std::printf("firmware: %zu jobs, %zu images handed, %d times a job still ran at the next cycle; ends:",
                    job_marks_.size(), images_handed_, jobs_left_running_);
        for (const auto &end : job_ends_) {
            std::printf(" [%s] %d", end.first.c_str(), end.second);
        }
        std::printf("\n");
        for (const std::string &text : violations_) {
            std::printf("VIOLATION %s\n", text.c_str());
        }
        std::printf("%zu violations\n", violations_.size());
        tell_stories();
    }

    void violation(const std::string &text) { violations_.push_back(text); }

    void end_all()
    {
        if (gui_fd_ >= 0) {
            close(gui_fd_);
        }
        for (pid_t pid : {kestrin_, gui_}) {
            if (pid > 0) {
                kill(pid, SIGKILL);
            }
        }
        files_.reset();
        cloud_.reset();
        broker_.reset();
        tpm_.reset();
        swtpm_End_Bus();
        modem_.reset();
        while (waitpid(-1, nullptr, 0) > 0) {
        }
        log_.reset();
        if (key_fd_ >= 0) {
            close(key_fd_);
        }
    }

    int kills_;
    std::mt19937 random_;
    const std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
    FakeBoard board_;
    std::unique_ptr<Board_Log> log_;
    std::unique_ptr<ModemSim> modem_;
    std::unique_ptr<SwtpmProcess> tpm_;
    std::unique_ptr<Test_Ca> ca_;
    std::unique_ptr<Mqtt_Broker> broker_;
    std::unique_ptr<Fake_Cloud> cloud_;
    std::unique_ptr<Fota_Server> files_;
    pid_t kestrin_ = -1;
    pid_t gui_ = -1;
    int gui_fd_ = -1;
    int key_fd_ = -1;
    int kestrin_port_ = 0;

    std::vector<std::string> commands_;
    int events_made_ = 0;
    int last_version_ = -1; // the last desired version of any kind
    int last_value_ = -1;
    std::vector<std::pair<size_t, size_t>> job_marks_; // reported documents and log lines at each job
    int jobs_left_running_ = 0;

    std::map<std::string, int> kills_per_phase_;
    int restored_starts_ = 0;
    int quick_starts_ = 0;
    int commands_done_ = 0;
    int commands_discarded_ = 0;
    int commands_answered_again_ = 0;
    size_t events_uploaded_ = 0;
    int events_sent_twice_ = 0;
    int events_deleted_ = 0;
    size_t twin_answers_ = 0;
    size_t twin_versions_applied_ = 0;
    size_t images_handed_ = 0;
    std::map<std::string, int> job_ends_;
    std::vector<std::string> violations_;
    std::vector<std::string> broken_commands_; // the commands that broke a rule
    std::vector<std::string> answered_again_;  // and those whose answer went twice (allowed)
    bool last_job_open_ = false;
};

} // namespace

int main(int argc, char **argv)
{
    static const char usage[] =
        "usage: agent_crash [kills] [seed]\n"
        "  Kills the telemetry agent (SIGKILL, kills times, 100 by default) while it works beside a\n"
        "  real Kestrin and the fake cloud, and checks that nothing acknowledged is lost or done\n"
        "  twice; the seed (random by default) repeats a run's choices.\n";
    if (help_asked(argc, argv)) {
        usage_and_exit(usage);
    }
    long kills = 100;
    long seed = -1;
    if (argc > 3 || (argc > 1 && !whole_number(argv[1], 1, 1000000, &kills)) ||
        (argc > 2 && !whole_number(argv[2], 0, 4294967295L, &seed))) {
        usage_error("agent_crash", "kills must be a whole number from 1, the seed one from 0", usage);
    }
    const char *library_path = std::getenv("LD_LIBRARY_PATH");
    if (library_path == nullptr || std::strstr(library_path, CANOPEN_VCAN_LIBRARY_DIR) == nullptr) {
        const std::string path =
            std::string(CANOPEN_VCAN_LIBRARY_DIR) + (library_path ? std::string(":") + library_path : "");
        setenv("LD_LIBRARY_PATH", path.c_str(), 1);
        execv("/proc/self/exe", argv);
        std::perror("agent_crash");
        return 1;
    }
    const unsigned chosen_seed = seed >= 0 ? static_cast<unsigned>(seed) : std::random_device{}();
    std::printf("agent_crash: %ld kills, seed %u\n", kills, chosen_seed);
    std::fflush(stdout);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    Crash_Bench bench(static_cast<int>(kills), chosen_seed);
    return bench.run();
}

#include "startup.h"

#include "board_io.h"
#include "boardproc.h"
#include "boardroot.h"
#include "chip_tests.h"
#include "clock.h"
#include "cmdrun.h"

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <iostream>
#include <unistd.h>
#include <vector>

const char SAVED_PARAMETERS[] = "/tmp/fct-shadow.json";
const uint64_t SERVICE_WAIT_US = 61000000;

namespace {

const char SERVICE_HOST[] = "127.0.0.1";
const long SERVICE_PORT = 8888;
const int SERVICE_TRIES = 61;
const uint64_t TRY_INTERVAL_US = 1000000;
const char CURL_TIME_LIMIT_S[] = "5"; // a service that accepts and never answers ends a try
const char CURL[] = "/bin/curl";

const int telemetry_revision_gpios[] = {496, 497, 498, 499};

long service_port()
{
    // Under a board root (tests and host runs, never on the board) KESTRIN_WEB_PORT may name the
    // port the machine application's web service was started on, as that service takes it.
    const char *text = std::getenv("KESTRIN_WEB_PORT");
    if (boardroot_Root().empty() || text == nullptr || *text == '\0') {
        return SERVICE_PORT;
    }
    char *end = nullptr;
    long port = std::strtol(text, &end, 10);
    if (*end != '\0' || port <= 0 || port > 65535) {
        return SERVICE_PORT;
    }
    return port;
}

// True when the file holds a whole GET /parameters reply: a JSON object with its "data" object (a
// transfer cut short does not parse, an error reply has no data).
bool is_parameters_reply(const std::string &board_path)
{
    cJSON *document = parse_json_file(board_path);
    bool whole = cJSON_IsObject(cJSON_GetObjectItem(document, "data"));
    cJSON_Delete(document);
    return whole;
}

// Asks the web service for the parameters until a whole reply is saved, the tries run out or the
// wait's time is up. Each reply is written beside the saved copy and renamed over it only once it
// is whole, so the copy of an earlier start stays until a new one replaces it. A try's curl gets
// what is left of the wait (at most a tool's limit), so that a client that hangs cannot stretch
// the wait beyond it; one ended at its limit is named. True when a new copy was saved.
bool save_parameters(uint64_t wait_us)
{
    const std::string fresh_path = std::string(SAVED_PARAMETERS) + ".tmp";
    std::string saved = boardroot_Path(SAVED_PARAMETERS);
    std::string fresh = boardroot_Path(fresh_path);
    const uint64_t deadline_ns = clock_Monotonic_ns() + wait_us * 1000u;
    for (int attempt = 0; attempt < SERVICE_TRIES; ++attempt) {
        const uint64_t now_ns = clock_Monotonic_ns();
        if (now_ns >= deadline_ns) {
            break;
        }
        // Whole milliseconds, rounded up so that a try never gets 0 (no limit at all).
        const uint64_t left_ms = (deadline_ns - now_ns + 999999u) / 1000000u;
        const int limit_ms = static_cast<int>(std::min<uint64_t>(left_ms, TOOL_LIMIT_S * 1000ull));
        std::remove(fresh.c_str());
        int status = run_command_quietly_ms({CURL, "--max-time", CURL_TIME_LIMIT_S, "-o", fresh, parameters_url()},
                                            limit_ms);
        if (status == CMD_TIMED_OUT) {
            std::cout << "\n" << command_failure(CURL, status, (limit_ms + 999) / 1000) << "\n";
        }
        bool whole = status == 0 && is_parameters_reply(fresh_path);
        const uint64_t after_ns = clock_Monotonic_ns();
        const uint64_t rest_us = after_ns >= deadline_ns ? 0 : (deadline_ns - after_ns) / 1000u;
        clock_Sleep_us(std::min(TRY_INTERVAL_US, rest_us));
        std::cout << "." << std::flush;
        if (whole && std::rename(fresh.c_str(), saved.c_str()) == 0) {
            return true;
        }
    }
    std::remove(fresh.c_str());
    return false;
}

// SIGTERM to the pid of the machine application's pid file, when that is a process of the board
// (a stale file's pid may belong to anything by now; under a board root, to a host process).
void stop_machine_application()
{
    int pid = machine_application_pid();
    if (pid > 0 && boardproc_Check(pid) == BOARDPROC_BOARD) {
        kill(pid, SIGTERM);
    }
}

// Every membrane LED of the LED class off.
void membrane_leds_off()
{
    const std::string leds = "/sys/class/leds";
    DIR *folder = opendir(boardroot_Path(leds).c_str());
    if (folder == nullptr) {
        return;
    }
    static const std::string prefix = "membrane:led";
    while (dirent *entry = readdir(folder)) {
        std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) == 0) {
            write_board_file(leds + "/" + name + "/brightness", "0\n");
        }
    }
    closedir(folder);
}

// A step that stops what runs on the board. Its exit status is not looked at (there may be nothing
// to stop), but one that was ended at its time limit may have left its part running: that is said.
void stop_step(const std::string &label, const std::vector<std::string> &argv)
{
    int status = run_command(argv);
    if (status == CMD_TIMED_OUT) {
        std::cout << "\n" << command_failure(label, status) << "\n";
    }
}

} // namespace

std::string parameters_url()
{
    return std::string(SERVICE_HOST) + ":" + std::to_string(service_port()) + "/parameters";
}

int machine_application_pid()
{
    long pid = 0;
    if (!read_board_int("/tmp/Kestrin.pid", &pid) || pid <= 0 || pid > INT32_MAX) {
        return 0;
    }
    return static_cast<int>(pid);
}

bool start_up(uint64_t service_wait_us)
{
    std::cout << "\nWait for board first boot (max 60s)" << std::flush;
    if (!save_parameters(service_wait_us)) {
        bool kept = access(boardroot_Path(SAVED_PARAMETERS).c_str(), F_OK) == 0;
        std::cout << "\nThe machine application's web service did not answer: "
                  << (kept ? "the parameters saved by an earlier start are kept" : "no saved parameters") << "\n";
    }
    stop_step("killall rcS", {"killall", "rcS"});
    stop_machine_application();
    stop_step("/etc/init.d/S70telemetry stop", {"/etc/init.d/S70telemetry", "stop"});
    membrane_leds_off();
    bool telemetry_board = false;
    for (int gpio : telemetry_revision_gpios) {
        if (read_gpio(gpio) != 0) {
            telemetry_board = true;
        }
    }
    return telemetry_board;
}

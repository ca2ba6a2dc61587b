#include "startup.h"

#include "board_io.h"
#include "boardroot.h"
#include "clock.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <iostream>
#include <unistd.h>

const char SAVED_PARAMETERS[] = "/tmp/fct-shadow.json";

namespace {

const char SERVICE_HOST[] = "127.0.0.1";
const long SERVICE_PORT = 8888;
const int SERVICE_TRIES = 61;
const uint64_t TRY_INTERVAL_US = 1000000;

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

// Asks the web service for the parameters until a reply is saved or the tries run out.
void save_parameters()
{
    std::string saved = boardroot_Path(SAVED_PARAMETERS);
    std::remove(saved.c_str());
    for (int attempt = 0; attempt < SERVICE_TRIES; ++attempt) {
        run_command_quietly({"/bin/curl", "-o", saved, parameters_url()});
        FILE *file = std::fopen(saved.c_str(), "re");
        clock_Sleep_us(TRY_INTERVAL_US);
        std::cout << "." << std::flush;
        if (file != nullptr) {
            std::fclose(file);
            return;
        }
    }
}

void stop_machine_application()
{
    int pid = machine_application_pid();
    if (pid > 0) {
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

bool start_up()
{
    std::cout << "\nWait for board first boot (max 60s)" << std::flush;
    save_parameters();
    run_command({"killall", "rcS"});
    stop_machine_application();
    run_command({"/etc/init.d/S70telemetry", "stop"});
    membrane_leds_off();
    bool telemetry_board = false;
    for (int gpio : telemetry_revision_gpios) {
        if (read_gpio(gpio) != 0) {
            telemetry_board = true;
        }
    }
    return telemetry_board;
}

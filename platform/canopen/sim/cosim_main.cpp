// canopen_sim: runs one simulated CANopen node on a bus until SIGTERM or SIGINT.
//
//   canopen_sim --config FILE [--bus NAME] [--node ID] [--heartbeat MS] [--driver LIBRARY]
//
// The driver library is loaded by its name ("libcanfestival_can_socket.so", found through
// LD_LIBRARY_PATH: the virtual bus library on a host) unless --driver names another. --node and
// --heartbeat override the file. "ready" is printed on standard output once the node is on the bus.
#include "cosim.h"
#include "cotimer.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

int usage()
{
    std::fprintf(stderr, "usage: canopen_sim --config FILE [--bus NAME] [--node ID] "
                         "[--heartbeat MS] [--driver LIBRARY]\n");
    return 2;
}

bool number(const char *text, long low, long high, long *value)
{
    char *end = nullptr;
    long parsed = std::strtol(text, &end, 0);
    if (end == text || *end != '\0' || parsed < low || parsed > high) {
        return false;
    }
    *value = parsed;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    // A simulated node lives no longer than whoever started it (a test, the host run).
    pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) {
        return 0;
    }
    std::string config_path;
    std::string bus = "0";
    std::string driver = COCAN_DRIVER_LIBRARY;
    long node_id = -1;
    long heartbeat = -1;
    for (int i = 1; i < argc; i++) {
        std::string option = argv[i];
        if (i + 1 >= argc) {
            return usage();
        }
        const char *value = argv[++i];
        if (option == "--config") {
            config_path = value;
        } else if (option == "--bus") {
            bus = value;
        } else if (option == "--driver") {
            driver = value;
        } else if (option == "--node") {
            if (!number(value, 1, 127, &node_id)) {
                return usage();
            }
        } else if (option == "--heartbeat") {
            if (!number(value, 0, 0xFFFF, &heartbeat)) {
                return usage();
            }
        } else {
            return usage();
        }
    }
    if (config_path.empty()) {
        return usage();
    }

    // The stack's threads inherit this mask, so the signals reach only the sigwait below.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    char error[256] = "";
    cosim_Config_t config;
    if (cosim_Config_Load(config_path, &config, error, sizeof(error)) != 0) {
        std::fprintf(stderr, "canopen_sim: %s\n", error);
        return 1;
    }
    if (node_id > 0) {
        config.node_id = static_cast<uint8_t>(node_id);
    }
    if (heartbeat >= 0) {
        config.heartbeat_ms = static_cast<uint16_t>(heartbeat);
    }
    codriver_Library_t library;
    if (codriver_Load(driver.c_str(), &library, error, sizeof(error)) != 0) {
        std::fprintf(stderr, "canopen_sim: %s\n", error);
        return 1;
    }
    cosim_Node_t *sim = cosim_Create(config, error, sizeof(error));
    if (sim == nullptr) {
        std::fprintf(stderr, "canopen_sim: %s\n", error);
        codriver_Unload(&library);
        return 1;
    }
    if (cosim_Start(sim, &library, bus.c_str()) != 0) {
        std::fprintf(stderr, "canopen_sim: cannot open bus %s\n", bus.c_str());
        cosim_Destroy(sim);
        codriver_Unload(&library);
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);

    cosim_Stop(sim);
    cotimer_Stop();
    cosim_Destroy(sim);
    codriver_Unload(&library);
    return 0;
}

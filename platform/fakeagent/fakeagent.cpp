// Host-run stand-in for the telemetry agent's side of the change notification: a process that the
// machine application takes for its agent and signals. Run it as the board runs the agent: a copy
// of it named "corvatel" inside the board root (the machine application signals only board
// processes of that name, boardproc.h). It writes its pid to $BOARD_ROOT/run/corvatel.pid, prints
// "ready", then one line per notification signal (notifysig.h) with the code it carries ("corvatel: code 1 (parameters)"),
// until SIGINT or SIGTERM, when it removes its pid file again.
//
// Usage: BOARD_ROOT=<board root> <board root>/.../corvatel
#include "notifysig.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *code_name(int code)
{
    switch (code) {
    case 1: return "parameters";
    case 2: return "images";
    case 3: return "events";
    case 4: return "power loss";
    case 5: return "pipe";
    default: return "unknown";
    }
}

bool write_file(const std::string &path, const std::string &content)
{
    std::string temporary = path + ".new";
    FILE *file = std::fopen(temporary.c_str(), "w");
    if (file == nullptr) {
        return false;
    }
    bool written = std::fputs(content.c_str(), file) >= 0;
    written = std::fclose(file) == 0 && written;
    return written && std::rename(temporary.c_str(), path.c_str()) == 0;
}

} // namespace

int main()
{
    const char *root = std::getenv("BOARD_ROOT");
    if (root == nullptr || *root == '\0') {
        std::fprintf(stderr, "fakeagent: BOARD_ROOT is not set\n");
        return 2;
    }
    // Every signal of interest is taken by sigwaitinfo below, never by a handler.
    sigset_t wanted;
    sigemptyset(&wanted);
    sigaddset(&wanted, notifysig_Number());
    sigaddset(&wanted, SIGINT);
    sigaddset(&wanted, SIGTERM);
    sigprocmask(SIG_BLOCK, &wanted, nullptr);

    const std::string pid = std::to_string(getpid());
    const std::string pid_file = std::string(root) + "/run/corvatel.pid";
    mkdir((std::string(root) + "/run").c_str(), 0755);
    if (!write_file(pid_file, pid + "\n")) {
        std::perror("fakeagent");
        return 1;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("ready\n");
    for (;;) {
        siginfo_t info;
        int signal = sigwaitinfo(&wanted, &info);
        if (signal == notifysig_Number()) {
            std::printf("corvatel: code %d (%s)\n", info.si_value.sival_int, code_name(info.si_value.sival_int));
        } else if (signal == SIGINT || signal == SIGTERM) {
            break;
        }
    }
    unlink(pid_file.c_str());
    return 0;
}

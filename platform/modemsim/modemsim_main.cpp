// modem_sim: the simulated cellular modem behind a board folder's "/dev/chn/2", until SIGTERM or
// SIGINT.
//
//   modem_sim <board-folder> [--config FILE] [--commands FIFO] [--log FILE]
//
// --config names a JSON description (modemsim.h: ModemDescription; members left out keep their
// defaults). "modem_sim: serving <link>" is printed on standard output once the channel is linked.
// Control lines (modemsim.h: "signal -80", "creg 5", "silent on" ...) are read from the standard
// input, or from the fifo that --commands names (opened for reading and writing, so writers may
// come and go); each is answered by a line "modem: <line>: ok" or "modem: <line>: <reason>". Blank
// lines and lines starting with '#' are skipped. The exchange log ("> AT+GSN", "< \r\n8664...")
// goes to the file --log names, appended, else to the standard output. The end of the standard
// input ends only the control lines, not the modem.
//
// Threads: the main thread reads control lines and waits for the stop signals; the simulator's
// serving thread answers the channel and writes the exchange log. Output lines are whole lines
// under one lock.
#include "modemsim.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

std::mutex output_lock;

void print_line(FILE *stream, const std::string &text)
{
    std::lock_guard<std::mutex> guard(output_lock);
    std::fprintf(stream, "%s\n", text.c_str());
    std::fflush(stream);
}

int usage()
{
    std::fprintf(stderr, "usage: modem_sim <board-folder> [--config FILE] [--commands FIFO] [--log FILE]\n");
    return 2;
}

void run_lines(ModemSim &sim, std::string *pending)
{
    size_t end;
    while ((end = pending->find('\n')) != std::string::npos) {
        std::string line = pending->substr(0, end);
        pending->erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::string reason = sim.command(line);
        print_line(stdout, "modem: " + line + ": " + (reason.empty() ? "ok" : reason));
    }
}

} // namespace

int main(int argc, char **argv)
{
    // The simulated modem lives no longer than whoever started it (a test, the host run).
    pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) {
        return 0;
    }
    if (argc < 2 || argv[1][0] == '-') {
        return usage();
    }
    std::string board = argv[1];
    std::string config_path;
    std::string commands_path;
    std::string log_path;
    for (int i = 2; i < argc; i++) {
        std::string option = argv[i];
        if (i + 1 >= argc) {
            return usage();
        }
        std::string value = argv[++i];
        if (option == "--config") {
            config_path = value;
        } else if (option == "--commands") {
            commands_path = value;
        } else if (option == "--log") {
            log_path = value;
        } else {
            return usage();
        }
    }

    ModemDescription description;
    if (!config_path.empty()) {
        std::ifstream file(config_path);
        if (!file) {
            std::fprintf(stderr, "modem_sim: %s: %s\n", config_path.c_str(), std::strerror(errno));
            return 1;
        }
        std::stringstream text;
        text << file.rdbuf();
        std::string reason = ModemDescription::parse(text.str(), description);
        if (!reason.empty()) {
            std::fprintf(stderr, "modem_sim: %s: %s\n", config_path.c_str(), reason.c_str());
            return 1;
        }
    }
    FILE *exchange_log = stdout;
    if (!log_path.empty()) {
        exchange_log = std::fopen(log_path.c_str(), "ae");
        if (!exchange_log) {
            std::fprintf(stderr, "modem_sim: %s: %s\n", log_path.c_str(), std::strerror(errno));
            return 1;
        }
    }
    int commands = STDIN_FILENO;
    if (!commands_path.empty()) {
        commands = open(commands_path.c_str(), O_RDWR | O_CLOEXEC);
        if (commands < 0) {
            std::fprintf(stderr, "modem_sim: %s: %s\n", commands_path.c_str(), std::strerror(errno));
            return 1;
        }
    }

    // The serving thread inherits this mask, so the signals reach only the main loop's signalfd.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    int signals = signalfd(-1, &stop_signals, SFD_CLOEXEC);
    if (signals < 0) {
        std::perror("modem_sim");
        return 1;
    }

    try {
        ModemSim sim(board, "/dev/chn/2", description);
        sim.set_log([exchange_log](const std::string &line) { print_line(exchange_log, line); });
        print_line(stdout, "modem_sim: serving " + sim.link_path());
        std::string pending;
        for (;;) {
            pollfd fds[2] = {{signals, POLLIN, 0}, {commands, POLLIN, 0}};
            nfds_t count = commands >= 0 ? 2 : 1;
            if (poll(fds, count, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                std::perror("modem_sim: poll");
                break;
            }
            if (fds[0].revents != 0) {
                break;
            }
            if (commands >= 0 && fds[1].revents != 0) {
                char buffer[512];
                ssize_t got = read(commands, buffer, sizeof buffer);
                if (got > 0) {
                    pending.append(buffer, static_cast<size_t>(got));
                    run_lines(sim, &pending);
                } else if (got == 0 || errno != EINTR) {
                    commands = -1; // end of the input: the modem runs on without control lines
                }
            }
        }
        // The simulator's end (leaving this block) joins its serving thread, which logs the
        // answer it is sending before it stops: an answer that went out is always in the log.
    } catch (const std::exception &e) {
        std::fprintf(stderr, "modem_sim: %s\n", e.what());
        return 1;
    }
    if (exchange_log != stdout) {
        std::fclose(exchange_log);
    }
    return 0;
}

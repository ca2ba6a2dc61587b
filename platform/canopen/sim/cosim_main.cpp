// canopen_sim: runs one simulated CANopen node on a bus until SIGTERM or SIGINT.
//
//   canopen_sim --config FILE [--bus NAME] [--node ID] [--heartbeat MS] [--driver LIBRARY]
//               [--commands FIFO] [--still]
//
// The driver library is loaded by its name ("libcanfestival_can_socket.so", found through
// LD_LIBRARY_PATH: the virtual bus library on a host) unless --driver names another. --node and
// --heartbeat override the file; --still drops the file's followers (for tests that move those
// entries themselves, by PDO). "ready" is printed on standard output once the node's boot-up frame
// has gone out: from then on the node answers whatever reaches it (NMT, SDO, its commands); a
// request sent before "ready" may find no node yet and get no answer.
//
// Then it reads command lines (cosim.h: "set <index> <subindex> <value>", "get <index>
// <subindex>") from its standard input, or from the fifo that --commands names (opened for reading
// and writing, so writers may come and go), and prints each answer as a line; blank lines and
// lines starting with '#' are skipped. The node's reports ("write 0x3035/1 = 5", "follow ...")
// are printed as lines too. The end of the standard input ends only the commands, not the node.
// A closed standard output (a reader that went away) silences the printing, not the node.
//
// Threads: the main thread reads the commands, prints and waits for the stop signals, all in one
// poll; the node runs in the stack's threads, whose reports are queued for the main thread, so a
// slow reader of the output never holds up the bus. The output waits in the program (up to 1 MiB,
// then lines are counted, not kept) until the standard output takes it, so a reader that stops
// reading never keeps the program from ending on SIGTERM or SIGINT.
#include "cosim.h"
#include "cotimer.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

enum { REPORTS_KEPT = 10000 }; // queued report lines; beyond that they are counted, not kept

// Report lines from the stack's threads to the main thread.
struct Reports {
    std::mutex mutex;
    std::deque<std::string> lines;
    unsigned long dropped = 0;
    int event = -1; // eventfd, counted up for every line
};

void queue_report(void *user, const std::string &line)
{
    Reports *reports = static_cast<Reports *>(user);
    {
        std::lock_guard<std::mutex> lock(reports->mutex);
        if (reports->lines.size() >= REPORTS_KEPT) {
            reports->dropped++;
        } else {
            reports->lines.push_back(line);
        }
    }
    uint64_t one = 1;
    ssize_t written = write(reports->event, &one, sizeof(one));
    (void)written; // the counter cannot overflow in practice; a lost wake-up only delays a line
}

// What is printed waits here until the standard output takes it: the main loop writes only what
// the output takes at once, so a reader that stops reading never keeps the loop from the stop
// signals. Beyond OUTPUT_KEPT bytes, lines are counted instead.
struct Output {
    std::string pending;
    unsigned long dropped = 0;
    bool closed = false; // the reader went away: nothing more is printed
};

enum { OUTPUT_KEPT = 1 << 20 };

Output output;

void print_line(const std::string &line)
{
    if (output.closed) {
        return;
    }
    if (output.pending.size() + line.size() + 1 > OUTPUT_KEPT) {
        output.dropped++;
        return;
    }
    if (output.dropped != 0) {
        output.pending += "(" + std::to_string(output.dropped) + " lines not shown)\n";
        output.dropped = 0;
    }
    output.pending += line;
    output.pending += '\n';
}

// Writes what the standard output takes now: a pipe or terminal that polls writable takes up to
// PIPE_BUF bytes without waiting.
void write_output()
{
    while (!output.closed && !output.pending.empty()) {
        pollfd fd{STDOUT_FILENO, POLLOUT, 0};
        if (poll(&fd, 1, 0) != 1 || (fd.revents & POLLOUT) == 0) {
            if (fd.revents & (POLLERR | POLLHUP | POLLNVAL)) {
                output.closed = true;
            }
            return;
        }
        size_t size = std::min<size_t>(output.pending.size(), PIPE_BUF);
        ssize_t written = write(STDOUT_FILENO, output.pending.data(), size);
        if (written < 0) {
            if (errno != EINTR && errno != EAGAIN) {
                output.closed = true;
            }
            return;
        }
        output.pending.erase(0, static_cast<size_t>(written));
    }
}

void print_reports(Reports *reports)
{
    uint64_t count = 0;
    ssize_t got = read(reports->event, &count, sizeof(count));
    (void)got;
    std::deque<std::string> lines;
    unsigned long dropped = 0;
    {
        std::lock_guard<std::mutex> lock(reports->mutex);
        lines.swap(reports->lines);
        dropped = reports->dropped;
        reports->dropped = 0;
    }
    for (const std::string &line : lines) {
        print_line(line);
    }
    if (dropped != 0) {
        print_line("(" + std::to_string(dropped) + " reports not shown)");
    }
}

// Runs the complete lines gathered in pending and keeps the unfinished rest.
void run_commands(cosim_Node_t *sim, std::string *pending)
{
    size_t end = 0;
    while ((end = pending->find('\n')) != std::string::npos) {
        std::string line = pending->substr(0, end);
        pending->erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') {
            continue;
        }
        std::string answer;
        cosim_Command(sim, line, &answer);
        print_line(answer);
    }
}

// Serves commands and reports until a stop signal arrives; every wait is in the one poll, which
// always includes the stop signals.
void serve(cosim_Node_t *sim, int commands, int signals, Reports *reports)
{
    std::string pending;
    for (;;) {
        write_output();
        pollfd fds[4] = {{signals, POLLIN, 0}, {reports->event, POLLIN, 0}, {-1, 0, 0}, {-1, 0, 0}};
        nfds_t count = 2;
        if (commands >= 0) {
            fds[count++] = pollfd{commands, POLLIN, 0};
        }
        if (!output.closed && !output.pending.empty()) {
            fds[count++] = pollfd{STDOUT_FILENO, POLLOUT, 0};
        }
        if (poll(fds, count, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::perror("canopen_sim: poll");
            return;
        }
        if (fds[1].revents != 0) {
            print_reports(reports);
        }
        if (commands >= 0 && fds[2].revents != 0) {
            char buffer[512];
            ssize_t got = read(commands, buffer, sizeof(buffer));
            if (got > 0) {
                pending.append(buffer, static_cast<size_t>(got));
                run_commands(sim, &pending);
            } else if (got == 0 || errno != EINTR) {
                commands = -1; // end of the input: the node runs on without commands
            }
        }
        if (fds[0].revents != 0) {
            print_reports(reports);
            write_output(); // what the output takes at once; the rest is dropped
            return;
        }
    }
}

int usage()
{
    std::fprintf(stderr, "usage: canopen_sim --config FILE [--bus NAME] [--node ID] "
                         "[--heartbeat MS] [--driver LIBRARY] [--commands FIFO] [--still]\n");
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
    std::string commands_path;
    bool still = false;
    long node_id = -1;
    long heartbeat = -1;
    for (int i = 1; i < argc; i++) {
        std::string option = argv[i];
        if (option == "--still") {
            still = true;
            continue;
        }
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
        } else if (option == "--commands") {
            commands_path = value;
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

    // The stack's threads inherit this mask, so the signals reach only the main loop's signalfd.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    int signals = signalfd(-1, &stop_signals, SFD_CLOEXEC);
    Reports reports;
    reports.event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (signals < 0 || reports.event < 0) {
        std::perror("canopen_sim");
        return 1;
    }
    int commands = STDIN_FILENO;
    if (!commands_path.empty()) {
        commands = open(commands_path.c_str(), O_RDWR | O_CLOEXEC);
        if (commands < 0) {
            std::fprintf(stderr, "canopen_sim: %s: %s\n", commands_path.c_str(),
                         std::strerror(errno));
            return 1;
        }
    }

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
    if (still) {
        config.follows.clear();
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
    cosim_Report_Set(sim, queue_report, &reports);
    if (cosim_Start(sim, &library, bus.c_str()) != 0) {
        std::fprintf(stderr, "canopen_sim: cannot open bus %s\n", bus.c_str());
        cosim_Destroy(sim);
        codriver_Unload(&library);
        return 1;
    }
    print_line("ready");

    serve(sim, commands, signals, &reports);

    cosim_Stop(sim);
    cotimer_Stop();
    cosim_Destroy(sim);
    codriver_Unload(&library);
    return 0;
}

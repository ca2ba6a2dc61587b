// fakecloud: the fake cloud for a host run. It starts a broker with the fake hub's plugin, points
// every hub and provisioning name of a board folder at it (the board's host map), connects the
// fake cloud and prints, one line each, what devices send and what it answers, until SIGTERM,
// SIGINT or the line "quit".
//
//   fakecloud <board-folder> [--port N] [--tls] [--hub NAME] [--device-id ID] [--id-scope SCOPE]...
//             [--key-name NAME] [--work FOLDER]
//
// It makes a test CA of its own (in the work folder, copied to the board's
// "/etc/hubclient/ca.pem"), serves provisioning over HTTPS with it on a loopback port and points the
// board's HTTPS names there. --port is the broker's plain port to try first (else one the system
// finds free); --tls adds a TLS listener with a certificate of that CA, which the host map then
// names for the hubs; --hub and --device-id are what provisioning assigns (the registration id when
// no device id is given); --id-scope names an ID scope of the provisioning service (each one
// given; without any, the fake cloud's defaults), --key-name the key name of its challenges
// ("registration" by default); --work is the cloud's folder (the CA, and the broker's configuration,
// certificates, sessions, device registry and "mosquitto.log"), by default
// "<board-folder>/tmp/fakecloud".
//
// Start-up prints "fakecloud: broker on 127.0.0.1:<port>" (and "fakecloud: TLS on
// 127.0.0.1:<port>"), "fakecloud: provisioning on https://127.0.0.1:<port>" and then
// "fakecloud: ready". Every login the broker refuses is printed as "fakecloud: refused <client
// id>: <reason>". Control lines on the standard input, each
// answered by "fakecloud: <line>: ok" or "fakecloud: <line>: <reason>":
//   command <device> <body>            a cloud-to-device message
//   desire <device> <JSON object>      a desired patch (the new "$version" is printed)
//   method <device> <name> [<payload>] a direct method; its answer is printed
//   twin <device>                      prints the device's twin
//   fota <device> <file> <module> [tampered]
//                                      a firmware job: the file packed, signed and served, the job
//                                      put under "fota" in the desired properties
//   refuse-provisioning <status>       0: accept again
//   registration-status <status>       "assigned", "disabled", "failed" ...
//   hub-key on|off                     assignments hand out a hub key of the device's own (on, the
//                                      default) or none (the device logs in with its registration key)
//   silent on|off                      no answer to provisioning and twin requests
//   refuse-reported <status>           0: take reported patches again
//   drop <device>                      drops the device's connection
//   quit
// The firmware files are served on a loopback port of their own ("fakecloud: firmware files on
// 127.0.0.1:<port>", over TLS); the CA of their signer is copied to the board's "/opt/vrd/fota_ca.pem",
// the CA of the server's TLS identity to the board's trusted CAs "/etc/ssl/certs/ca-certificates.crt".
// Blank lines and lines starting with '#' are skipped. The end of the standard input ends only the
// control lines.
//
// Threads: the main thread reads control lines and waits for the stop signals; the fake cloud's
// network thread prints arrivals. Output lines are whole lines under one lock.
#include "fakecloud.h"
#include "fota_server.h"
#include "mqtt_broker.h"
#include "test_ca.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::mutex output_lock;
Fota_Server *firmware_server = nullptr;

void print_line(const std::string &text)
{
    std::lock_guard<std::mutex> guard(output_lock);
    std::fprintf(stdout, "%s\n", text.c_str());
    std::fflush(stdout);
}

// What the cloud tells: its refusals in the form of the program's own lines.
void print_cloud_line(const std::string &text)
{
    print_line(text.compare(0, 8, "refused ") == 0 ? "fakecloud: " + text : text);
}

int usage()
{
    std::fprintf(stderr, "usage: fakecloud <board-folder> [--port N] [--tls] [--hub NAME] [--device-id ID] "
                         "[--id-scope SCOPE]... [--key-name NAME] [--work FOLDER]\n");
    return 2;
}

bool to_int(const std::string &text, int *value)
{
    if (text.empty()) {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    const long number = std::strtol(text.c_str(), &end, 10);
    if (*end != '\0' || errno != 0 || number < -99999 || number > 99999) {
        return false;
    }
    *value = static_cast<int>(number);
    return true;
}

// The first word of the text, taken off it.
std::string word(std::string *text)
{
    const size_t start = text->find_first_not_of(' ');
    if (start == std::string::npos) {
        text->clear();
        return "";
    }
    const size_t end = text->find(' ', start);
    std::string first = text->substr(start, end == std::string::npos ? std::string::npos : end - start);
    *text = end == std::string::npos ? "" : text->substr(end + 1);
    return first;
}

// Runs one control line; "" when done, else why not. *quit is set by "quit".
std::string run_line(Fake_Cloud &cloud, const std::string &line, bool *quit)
{
    std::string rest = line;
    const std::string action = word(&rest);
    if (action == "quit") {
        *quit = true;
        return "";
    }
    if (action == "silent" || action == "hub-key") {
        if (rest != "on" && rest != "off") {
            return "expected on or off";
        }
        if (action == "silent") {
            cloud.set_silent(rest == "on");
        } else {
            cloud.set_hub_key(rest == "on");
        }
        return "";
    }
    if (action == "refuse-provisioning" || action == "refuse-reported") {
        int status = 0;
        if (!to_int(rest, &status)) {
            return "expected a status code";
        }
        if (action == "refuse-provisioning") {
            cloud.refuse_provisioning(status);
        } else {
            cloud.refuse_reported(status);
        }
        return "";
    }
    if (action == "registration-status") {
        if (rest.empty() || rest.find(' ') != std::string::npos) {
            return "expected a status";
        }
        cloud.set_registration_status(rest);
        return "";
    }
    const std::string device = word(&rest);
    if (device.empty()) {
        return action == "command" || action == "desire" || action == "method" || action == "twin" ||
                       action == "drop" || action == "fota"
                   ? "expected a device"
                   : "unknown action";
    }
    if (action == "command") {
        return cloud.send_command(device, rest) ? "" : "not sent";
    }
    if (action == "desire") {
        nlohmann::json patch = nlohmann::json::parse(rest, nullptr, false);
        if (!patch.is_object()) {
            return "expected a JSON object";
        }
        const int version = cloud.desire(device, patch);
        return version < 0 ? "not sent" : "";
    }
    if (action == "fota") {
        const std::string file = word(&rest);
        const std::string module = word(&rest);
        const std::string flag = word(&rest);
        if (file.empty() || module.empty() || (!flag.empty() && flag != "tampered")) {
            return "expected a file, an image module and optionally tampered";
        }
        std::string error;
        nlohmann::json job = firmware_server->make_job(file, module, flag == "tampered", &error);
        if (job.is_null()) {
            return error;
        }
        return cloud.desire(device, nlohmann::json{{"fota", job}}) < 0 ? "not sent" : "";
    }
    if (action == "method") {
        const std::string name = word(&rest);
        if (name.empty()) {
            return "expected a method name";
        }
        const Method_Answer answer = cloud.call_method(device, name, rest, 10000);
        return answer.answered ? "" : "no answer";
    }
    if (action == "twin") {
        print_line(device + ": twin " + cloud.twin(device).dump());
        return "";
    }
    if (action == "drop") {
        return cloud.drop_device(device) ? "" : "not sent";
    }
    return "unknown action";
}

void run_lines(Fake_Cloud &cloud, std::string *pending, bool *quit)
{
    size_t end;
    while (!*quit && (end = pending->find('\n')) != std::string::npos) {
        std::string line = pending->substr(0, end);
        pending->erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const std::string reason = run_line(cloud, line, quit);
        print_line("fakecloud: " + line + ": " + (reason.empty() ? "ok" : reason));
    }
}

// Copies a file to a new one (a link at the destination is replaced, never written through).
bool copy_file(const std::string &from, const std::string &to)
{
    unlink(to.c_str());
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    return in && out.good();
}

} // namespace

int main(int argc, char **argv)
{
    // The fake cloud and its broker live no longer than whoever started them (a test, the host run).
    pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) {
        return 0;
    }
    if (argc < 2 || argv[1][0] == '-') {
        return usage();
    }
    const std::string board = argv[1];
    std::string work = board + "/tmp/fakecloud";
    int port = 0;
    bool tls = false;
    Fake_Cloud_Config config;
    std::set<std::string> id_scopes;
    for (int i = 2; i < argc; i++) {
        const std::string option = argv[i];
        if (option == "--tls") {
            tls = true;
            continue;
        }
        if (i + 1 >= argc) {
            return usage();
        }
        const std::string value = argv[++i];
        if (option == "--port") {
            if (!to_int(value, &port) || port < 1 || port > 65535) {
                return usage();
            }
        } else if (option == "--hub") {
            config.hub_host = value;
        } else if (option == "--device-id") {
            config.device_id = value;
        } else if (option == "--id-scope" && !value.empty()) {
            id_scopes.insert(value);
        } else if (option == "--key-name" && !value.empty()) {
            config.key_name = value;
        } else if (option == "--work") {
            work = value;
        } else {
            return usage();
        }
    }
    if (!id_scopes.empty()) {
        config.id_scopes = id_scopes;
    }

    // The stop signals reach only the main loop's signalfd; every thread inherits this mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    const int signals = signalfd(-1, &stop_signals, SFD_CLOEXEC);
    if (signals < 0) {
        std::perror("fakecloud");
        return 1;
    }

    try {
        Test_Ca ca(work + "/ca");
        Mqtt_Broker broker(work, tls ? &ca : nullptr);
        broker.prefer_port(port);
        if (!broker.start()) {
            std::fprintf(stderr, "fakecloud: the broker did not start; its output:\n%s", broker.log().c_str());
            return 1;
        }
        print_line("fakecloud: broker on 127.0.0.1:" + std::to_string(broker.port()));
        if (tls) {
            print_line("fakecloud: TLS on 127.0.0.1:" + std::to_string(broker.tls_port()));
        }
        Fota_Server firmware(work + "/fota");
        firmware_server = &firmware;
        std::string board_ca = board + "/opt/vrd";
        mkdir((board + "/opt").c_str(), 0755);
        mkdir(board_ca.c_str(), 0755);
        // The board trusts the file server's TLS CA as one of its CAs, and the signing CA for the
        // packages.
        for (const char *folder : {"/etc", "/etc/ssl", "/etc/ssl/certs"}) {
            mkdir((board + folder).c_str(), 0755);
        }
        if (!copy_file(firmware.ca_file(), board_ca + "/fota_ca.pem") ||
            !copy_file(firmware.tls_ca_file(), board + "/etc/ssl/certs/ca-certificates.crt")) {
            std::fprintf(stderr, "fakecloud: cannot install the firmware CAs under %s\n", board.c_str());
            return 1;
        }
        print_line("fakecloud: firmware files on 127.0.0.1:" + std::to_string(firmware.port()));
        Fake_Cloud cloud(config);
        cloud.set_printer(print_cloud_line);
        if (!cloud.connect(broker)) {
            std::fprintf(stderr, "fakecloud: the cloud could not connect to its broker\n");
            return 1;
        }
        const int provisioning = cloud.start_provisioning(ca);
        print_line("fakecloud: provisioning on https://127.0.0.1:" + std::to_string(provisioning));
        // The map names the CA once the board has it (the first map makes the board's folders).
        const char *const hub_ca = "/etc/hubclient/ca.pem";
        const int hub_port = tls ? broker.tls_port() : broker.port();
        if (provisioning == 0 || !hub_Map_Hosts(board, hub_port) || !copy_file(ca.certificate_file(), board + hub_ca) ||
            !hub_Map_Hosts(board, hub_port, tls ? hub_ca : "", provisioning, hub_ca)) {
            std::fprintf(stderr, "fakecloud: cannot write the host map under %s\n", board.c_str());
            return 1;
        }
        print_line("fakecloud: ready");
        int commands = STDIN_FILENO;
        std::string pending;
        bool quit = false;
        while (!quit) {
            pollfd fds[2] = {{signals, POLLIN, 0}, {commands, POLLIN, 0}};
            if (poll(fds, commands >= 0 ? 2 : 1, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                std::perror("fakecloud: poll");
                break;
            }
            if (fds[0].revents != 0) {
                break;
            }
            if (commands >= 0 && fds[1].revents != 0) {
                char buffer[4096];
                const ssize_t got = read(commands, buffer, sizeof buffer);
                if (got > 0) {
                    pending.append(buffer, static_cast<size_t>(got));
                    run_lines(cloud, &pending, &quit);
                } else if (got == 0 || errno != EINTR) {
                    commands = -1; // the end of the input: the cloud runs on without control lines
                }
            }
        }
        cloud.set_printer(nullptr);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "fakecloud: %s\n", e.what());
        return 1;
    }
    return 0;
}

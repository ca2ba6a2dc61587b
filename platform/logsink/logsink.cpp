// Host-run stand-in for the board's syslog daemon: receives the datagrams sent to a board root's
// /dev/log and turns each into one line, "<priority> <ident>: <text>". Every line goes to the log
// file when one is given (appended, with the local time in front: the board's log file of a host
// run) and, unless its text begins with one of the --quiet texts, to the standard output. Runs
// until SIGINT or SIGTERM.
//
// Usage: logsink [--file <log file>] [--quiet <text>]... <socket path>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

const char *const priority_names[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};

void usage()
{
    std::fprintf(stderr, "usage: logsink [--file <log file>] [--quiet <text>]... <socket path>\n");
}

// "<pri>ident: text" -> "priority ident: text"; the text's offset in the result goes to *text_at.
std::string format(const std::string &datagram, size_t *text_at)
{
    std::string line = datagram;
    while (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    if (line.size() > 2 && line[0] == '<') {
        size_t end = line.find('>');
        if (end != std::string::npos) {
            int pri = std::atoi(line.substr(1, end - 1).c_str());
            line = std::string(priority_names[pri & 7]) + " " + line.substr(end + 1);
        }
    }
    size_t colon = line.find(": ");
    *text_at = colon == std::string::npos ? 0 : colon + 2;
    return line;
}

bool quiet(const std::string &line, size_t text_at, const std::vector<std::string> &texts)
{
    for (const std::string &text : texts) {
        if (line.compare(text_at, text.size(), text) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    std::string file_path;
    std::vector<std::string> quiet_texts;
    std::string socket_path;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--file" && i + 1 < argc) {
            file_path = argv[++i];
        } else if (arg == "--quiet" && i + 1 < argc) {
            quiet_texts.emplace_back(argv[++i]);
        } else if (socket_path.empty() && arg.rfind("--", 0) != 0) {
            socket_path = arg;
        } else {
            usage();
            return 2;
        }
    }
    if (socket_path.empty()) {
        usage();
        return 2;
    }
    FILE *file = nullptr;
    if (!file_path.empty() && (file = std::fopen(file_path.c_str(), "ae")) == nullptr) {
        std::perror(("logsink: " + file_path).c_str());
        return 1;
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || socket_path.size() >= sizeof address.sun_path) {
        std::perror("logsink");
        return 1;
    }
    socket_path.copy(address.sun_path, socket_path.size());
    unlink(socket_path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        std::perror("logsink: bind");
        return 1;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    char buffer[8192];
    for (;;) {
        ssize_t got = recv(fd, buffer, sizeof buffer - 1, 0);
        if (got < 0) {
            break;
        }
        size_t text_at = 0;
        std::string line = format(std::string(buffer, static_cast<size_t>(got)), &text_at);
        // The file first: a line seen on the terminal is already in the file.
        if (file != nullptr) {
            char stamp[32] = {};
            time_t now = time(nullptr);
            tm local{};
            localtime_r(&now, &local);
            strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
            std::fprintf(file, "%s %s\n", stamp, line.c_str());
            std::fflush(file);
        }
        if (!quiet(line, text_at, quiet_texts)) {
            std::printf("%s\n", line.c_str());
        }
    }
    unlink(socket_path.c_str());
    return 0;
}

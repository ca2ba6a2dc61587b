// Host-run stand-in for the board's syslog daemon: receives the datagrams sent to a board root's
// /dev/log and prints each as one line on the standard output, until SIGINT or SIGTERM.
//
// Usage: logsink <socket path>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const char *const priority_names[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: logsink <socket path>\n");
        return 2;
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || std::strlen(argv[1]) >= sizeof address.sun_path) {
        std::perror("logsink");
        return 1;
    }
    std::strcpy(address.sun_path, argv[1]);
    unlink(argv[1]);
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
        std::string line(buffer, static_cast<size_t>(got));
        while (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
        // "<pri>ident: text" -> "priority ident: text"
        if (line.size() > 2 && line[0] == '<') {
            size_t end = line.find('>');
            if (end != std::string::npos) {
                int pri = std::atoi(line.substr(1, end - 1).c_str());
                line = std::string(priority_names[pri & 7]) + " " + line.substr(end + 1);
            }
        }
        std::printf("%s\n", line.c_str());
    }
    unlink(argv[1]);
    return 0;
}

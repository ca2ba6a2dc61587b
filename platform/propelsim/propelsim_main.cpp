// The propel drive simulator for a host run: propel_sim <board-folder>
// Makes a pseudo-terminal, links <board-folder>/dev/ttyS4 to it and answers the drive's protocol
// until SIGINT or SIGTERM. Every passive tag reads 0; tags 13344 and 8049 read 1.
#include "propelsim.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t stop = 0;

void on_signal(int)
{
    stop = 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: propel_sim <board-folder>\n");
        return 2;
    }
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        std::perror("propel_sim: no pseudo-terminal");
        return 1;
    }
    termios raw{};
    tcgetattr(master, &raw);
    cfmakeraw(&raw);
    tcsetattr(master, TCSANOW, &raw);
    std::string dev = std::string(argv[1]) + "/dev";
    mkdir(dev.c_str(), 0755);
    std::string link = dev + "/ttyS4";
    unlink(link.c_str());
    if (symlink(ptsname(master), link.c_str()) != 0) {
        std::perror("propel_sim: cannot link the port");
        return 1;
    }
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    {
        PropelSim sim(master);
        const struct {
            uint8_t tag_class;
            uint16_t tag;
            uint16_t value;
        } tags[] = {{0, 0, 0}, {0, 32, 0}, {152, 8, 0}, {152, 12, 0}, {152, 20, 0}, {152, 35, 0},
                    {0, 13344, 1}, {0, 8049, 1}};
        for (const auto &t : tags) {
            sim.set_value(t.tag_class, t.tag, t.value);
        }
        std::printf("propel_sim: serving %s\n", link.c_str());
        std::fflush(stdout);
        while (!stop) {
            pause();
        }
    }
    unlink(link.c_str());
    close(master);
    return 0;
}

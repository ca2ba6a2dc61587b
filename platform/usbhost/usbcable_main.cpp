// The USB cable of a host run: usbcable <board-folder>
// Lays the board's HID device <board-folder>/dev/hidg0 (a pseudo-terminal in raw mode) and lends
// its host end to one usbhost at a time through <board-folder>/dev/hidg0.host, until SIGINT or
// SIGTERM. While nobody holds it, what the board sends is dropped.
#include "fakeboard.h"
#include "usbhost.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

int stop_pipe[2] = {-1, -1};

void on_signal(int)
{
    char byte = 's';
    ssize_t ignored = write(stop_pipe[1], &byte, 1);
    (void)ignored;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: usbcable <board-folder>\n");
        return 2;
    }
    std::string folder = argv[1];
    std::string device = folder + "/dev/hidg0";
    int device_side = -1;
    int master = -1;
    try {
        master = fakeboard_Pty_Link(device, &device_side);
    } catch (const std::runtime_error &e) {
        std::fprintf(stderr, "usbcable: %s\n", e.what());
        return 1;
    }
    if (pipe2(stop_pipe, O_CLOEXEC) != 0) {
        std::perror("usbcable");
        return 1;
    }
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    int listener = usbhost_Listen(device + ".host");
    if (listener >= 0) {
        std::printf("usbcable: serving %s\n", device.c_str());
        std::fflush(stdout);
        usbhost_Lend(master, listener, device + ".host", stop_pipe[0]);
    } else {
        std::fprintf(stderr, "usbcable: cannot serve %s.host\n", device.c_str());
    }
    unlink(device.c_str());
    close(master);
    if (device_side >= 0) {
        close(device_side);
    }
    return listener >= 0 ? 0 : 1;
}
